/*
 * Exercises the checks that can refuse a planned batch of tool calls: a breaker on repeated edit
 * failures, a gate on existing files not yet viewed, and a guard on widely used symbols. A
 * ToolCallTracker is filled with recorded results, then a check is given the planned calls; a
 * returned string is the refusal, and an empty optional lets the batch through. The gate and the
 * guard also read a temporary workspace on disk. State builds up in the tracker, so the order of
 * statements within a test matters. The last test covers adding a note to a chat transcript.
 */
#include "grounding/edit_gates.hpp"

#include <gtest/gtest.h>

#include <string>

#include "blast_scanner/tree_fixture.hpp"
#include "grounding/history.hpp"
#include "grounding/recording.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

using blast::testing::TempTree;
using json::Json;

ParsedToolCall call(const char* name, Json args) { return ParsedToolCall{name, std::move(args), false}; }

std::string first_line(const std::optional<std::string>& s) {
    return s ? s->substr(0, s->find('\n')) : std::string("<none>");
}

TEST(EditGates, RepeatedEditFailuresStopFurtherEditsOfThatFile) {
    ToolCallTracker t;
    // The padded " ./a.rs " has to match failures recorded under "a.rs". The message quotes the
    // path trimmed but with its "./" kept.
    const auto edit = call("edit_file", Json{{"path", " ./a.rs "}, {"old_str", "x"}, {"new_str", "y"}});
    record_tool_result(t, "edit_file", Json{{"path", "a.rs"}}, false, "Target content not found in a.rs");
    EXPECT_FALSE(check_edit_failure_breaker(t, {edit}));
    // A failure from a different edit tool adds to the same file's streak: edit_file brings it to
    // 1, which still passes, and apply_patch to 2, which trips the breaker.
    record_tool_result(t, "apply_patch", Json{{"path", "a.rs"}}, false, "Target content not found in a.rs");
    // The edit comes second, behind a view of another file, so the check must look past the first
    // call of the batch.
    const auto text = check_edit_failure_breaker(t, {call("view_file", Json{{"path", "b"}}), edit});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[CIRCUIT BREAKER ACTIVATED] Editing './a.rs' failed 2 consecutive times.\n"
              "STOP blind partial edits and do NOT run './a.rs'.\nAction Required:\n"
              "1. Call `view_file` on './a.rs' to read its actual contents on disk, OR\n"
              "2. Rewrite the complete valid file via `write_file`, OR\n"
              "3. Stop calling tools and concisely explain the blocker to the user.");
    // write_file on the same path still passes; it is the second way out that the message offers.
    EXPECT_FALSE(check_edit_failure_breaker(t, {call("write_file", Json{{"path", "a.rs"}, {"content", ""}})}));
}

TEST(EditGates, InspectionGateRefusesBlindEditsOfExistingFiles) {
    TempTree ws;
    ws.write("a.rs", "fn main() {}\n");
    // Exactly 120 bytes, the size that the refusal for overwriting this file must quote.
    ws.write("big.txt", std::string(120, 'x'));
    ws.write("empty.txt", "");
    ToolCallTracker t;
    const auto view = call("view_file", Json{{"path", "a.rs"}});
    const auto edit = call("edit_file", Json{{"path", "a.rs"}, {"old_str", "main"}, {"new_str", "start"}});

    // A view placed earlier in the same batch counts as inspection even though no result has been
    // recorded. With the order reversed, the edit is refused.
    EXPECT_FALSE(check_edit_inspection_gate(t, {view, edit}, ws.root()));
    EXPECT_EQ(check_edit_inspection_gate(t, {edit, view}, ws.root()),
              "[INSPECTION REQUIRED] Target file 'a.rs' has not been inspected yet in this session.\n"
              "Call `view_file` (or `search_code`) on 'a.rs' first to verify exact lines and indentation before "
              "calling `edit_file`.");
    EXPECT_EQ(first_line(check_edit_inspection_gate(t, {call("write_file", Json{{"path", "big.txt"}, {"content", "y"}})},
                                                    ws.root())),
              "[INSPECTION REQUIRED] Existing file 'big.txt' already exists on disk (120 bytes) and has not been "
              "inspected in this session.");
    // Writes that need no view: a file that does not exist, an existing file of zero bytes, and
    // two paths outside the workspace root.
    for (const char* fresh : {"new.txt", "empty.txt", "../outside.txt", "/etc/passwd"}) {
        EXPECT_FALSE(check_edit_inspection_gate(t, {call("write_file", Json{{"path", fresh}, {"content", "y"}})}, ws.root()))
            << fresh;
    }

    // A file named by a pinpointed source frame may be patched, but not overwritten, without a view.
    record_pinpointed_frames(t, "[Vestrel Action Cue]: Pinpointed source frame(s): a.rs");
    EXPECT_FALSE(check_edit_inspection_gate(t, {call("apply_patch", Json{{"path", "a.rs"}, {"patch", "x"}})}, ws.root()));
    EXPECT_TRUE(check_edit_inspection_gate(t, {call("write_file", Json{{"path", "a.rs"}, {"content", "x"}})}, ws.root()));

    // Once a successful view of a.rs is recorded, the edit passes alone, with no view beside it in
    // the batch.
    record_tool_result(t, "view_file", view.arguments, true, "1 \xE2\x94\x82 fn main() {}");
    EXPECT_FALSE(check_edit_inspection_gate(t, {edit}, ws.root()));
}

// A workspace where `do_work`, defined in src/lib.rb, is called from five other files.
struct CoupledWorkspace {
    TempTree tree;
    CoupledWorkspace() {
        tree.write("src/lib.rb", "def do_work\n  1\nend\n");
        // Five callers, app/c0.rb to app/c4.rb, plus the defining file give the 6 files quoted in
        // the guard's message.
        for (int i = 0; i < 5; ++i) tree.write("app/c" + std::to_string(i) + ".rb", "x = do_work()\n");
    }
};

TEST(EditGates, BlastGuardInterceptsEditsOfWidelyUsedSymbolsOnce) {
    CoupledWorkspace ws;
    ToolCallTracker t;
    const auto edit =
        call("apply_patch", Json{{"path", "src/lib.rb"}, {"original", "def do_work\n  1\n"}, {"replacement", "def do_work\n  2\n"}});
    const auto text = check_edit_blast_guard(t, {edit}, ws.tree.root());
    ASSERT_TRUE(text);
    const auto lines = text::split_lines(*text);
    EXPECT_EQ(lines.front(), "BLAST-RADIUS GUARD INTERCEPTED `apply_patch` ON `src/lib.rb` (1 high-coupling symbol(s) impacted):");
    EXPECT_TRUE(lines[1].starts_with("- [HIGH] ")) << lines[1];
    EXPECT_TRUE(text::contains(lines[1], "`do_work` referenced across 6 files")) << lines[1];
    EXPECT_TRUE(lines.back().starts_with("Action required: inspect the caller files above"));
    EXPECT_TRUE(t.blast_symbols.contains("do_work"));
    // The tracker keeps just the callers, so the defining file is left out and the count is 5, not
    // 6.
    ASSERT_EQ(t.downstream_callers["do_work"].size(), 5u);

    // The same symbol is not intercepted again in this turn.
    EXPECT_FALSE(check_edit_blast_guard(t, {edit}, ws.tree.root()));

    // Callers not yet changed are reported after an edit; touched ones and the edited file are left out.
    t.touched_files.insert("app/c0.rb");
    const auto left = untouched_downstream_callers(t, "app/c1.rb");
    ASSERT_EQ(left.size(), 1u);
    // Five callers minus the touched c0 and the edited c1 leave c2, c3 and c4.
    EXPECT_EQ(left[0].second.size(), 3u);
    EXPECT_EQ(downstream_callers_notice(left),
              "\n[BLAST GUARD NOTICE] Untouched downstream caller files remaining in turn: `do_work` -> app/c2.rb, "
              "app/c3.rb, app/c4.rb");
    EXPECT_TRUE(untouched_downstream_callers(ToolCallTracker{}, "x").empty());
    // With nothing left the notice is an empty string, and otherwise it starts with its own
    // newline, so it can be appended to other text without a check.
    EXPECT_EQ(downstream_callers_notice({}), "");
}

TEST(EditGates, BlastGuardSkipsDryRunsAuditedTargetsAndUnplaceableEdits) {
    CoupledWorkspace ws;
    // The changed text never names do_work. The guard has to find where "  1" sits in the file to
    // tell which symbol the edit falls in.
    const Json change{{"file_path", "src/lib.rb"}, {"original", "  1\n"}, {"replacement", "  2\n"}};
    ToolCallTracker t;
    Json dry = change;
    dry["dry_run"] = true;
    EXPECT_FALSE(check_edit_blast_guard(t, {call("edit_file", dry)}, ws.tree.root()));
    // The original text does not occur in src/lib.rb, so the edit cannot be tied to a symbol and
    // passes.
    EXPECT_FALSE(check_edit_blast_guard(
        t, {call("edit_file", Json{{"path", "src/lib.rb"}, {"original", "absent text"}, {"replacement", "y"}})},
        ws.tree.root()));
    EXPECT_FALSE(check_edit_blast_guard(t, {call("write_file", Json{{"path", "new.rb"}, {"content", "x"}})}, ws.tree.root()));

    ToolCallTracker audited;
    // A recorded successful scan of the path lets the edit through. It uses its own tracker so
    // that the result depends on the scan alone.
    record_tool_result(audited, "scan_blast_radius", Json{{"path", "src/lib.rb"}}, true, "{}");
    EXPECT_FALSE(check_edit_blast_guard(audited, {call("edit_file", change)}, ws.tree.root()));

    // "file_path" is read when "path" is absent.
    ToolCallTracker fresh;
    // The same change with a new tracker is intercepted, which shows that the passes above came
    // from the dry_run flag and the recorded scan.
    EXPECT_TRUE(check_edit_blast_guard(fresh, {call("edit_file", change)}, ws.tree.root()));
}

TEST(EditGates, UserNotesAreAppendedOnce) {
    // The trailing assistant message is dropped and the note joins the user message before it
    // after a blank line, so four messages become three. The second call finds the note already
    // there and changes nothing.
    std::vector<ChatMessage> m{{"user", "q"}, {"assistant", "a"}, {"user", "out"}, {"assistant", "calls"}};
    append_user_note(m, "NOTE");
    append_user_note(m, "NOTE");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.back().content, "out\n\nNOTE");
    // With no user message at the end to extend, the note goes into a new one.
    std::vector<ChatMessage> s{{"system", "s"}};
    append_user_note(s, "NOTE");
    EXPECT_EQ(s.back().role, "user");
}

}  // namespace
}  // namespace brenwick::grounding
