/*
 * Runs tool calls with invented output through record_tool_result and checks which sets and
 * counters of the ToolCallTracker they change. A tracker collects across calls, so where one is
 * used twice the order matters: a later success takes back an absence, an empty directory or a
 * failure count left by an earlier call. Scenarios that must not influence one another get a
 * tracker of their own. The last tests call record_code_facts directly, for the names taken from
 * code and the limits on keeping them.
 */
#include "grounding/recording.hpp"

#include <gtest/gtest.h>

#include <string>

#include "grounding/tracker.hpp"

namespace brenwick::grounding {
namespace {

using json::Json;

TEST(ToolResultRecording, FileViewsAndOutlines) {
    ToolCallTracker t;
    record_tool_result(t, "view_file", Json{{"path", "a.rs"}}, false, "Error: NO SUCH FILE or directory");
    EXPECT_TRUE(t.absent_paths.contains("a.rs"));
    EXPECT_EQ(t.evidence_events, 1u);
    // ./a.rs and a.rs are the same key, so this read takes the absence back. The gutter starts at
    // 1 and no range was asked for, which makes it a full read.
    record_tool_result(t, "view_file", Json{{"path", "./a.rs"}}, true, "1 \xE2\x94\x82 fn main() {}\n");
    EXPECT_FALSE(t.absent_paths.contains("a.rs"));
    EXPECT_TRUE(t.inspected_files.contains("a.rs"));
    EXPECT_TRUE(t.fully_read_files.contains("a.rs"));
    EXPECT_EQ(t.evidence_events, 2u);

    ToolCallTracker o;
    record_tool_result(o, "view_file", Json{{"path", "b.rs"}, {"outline", true}}, true, "Symbol Outline for b.rs\nfn x");
    EXPECT_TRUE(o.outlined_files.contains("b.rs"));
    EXPECT_TRUE(o.known_paths.contains("b.rs"));
    EXPECT_FALSE(o.inspected_files.contains("b.rs"));
    // A real outline lists symbols, not source, and left the file uninspected. When the outline
    // falls back to numbered lines the result counts as a read, and the file moves from
    // outlined_files to inspected_files.
    record_tool_result(o, "view_file", Json{{"path", "b.rs"}, {"outline", true}}, true,
                       "Symbol Outline for b.rs\nno top-level code symbols detected; showing lines\n1 \xE2\x94\x82 x");
    EXPECT_FALSE(o.outlined_files.contains("b.rs"));
    EXPECT_TRUE(o.inspected_files.contains("b.rs"));

    ToolCallTracker d;
    record_tool_result(d, "read_file", Json{{"path", "src"}}, false, "error: src is a directory");
    EXPECT_TRUE(d.known_paths.contains("src"));
}

TEST(ToolResultRecording, ViewCompletenessFollowsTheLineGutter) {
    const std::string bar = "\xE2\x94\x82";
    struct Case {
        Json args;
        std::string output;
        bool complete;
    };
    // A first number above 1 means the top is missing. Two lines under end_line 2 may have been
    // cut there, while two lines under end_line 5 mean the file ended early, so that view is
    // complete. A gutter without a number, or with one too long for an integer, is treated like
    // plain text. A padding or truncation note rules completeness out.
    const Case cases[] = {
        {Json{{"start_line", 1}}, "\n  1 " + bar + " a\n  2 " + bar + " b", true},
        {Json{{"start_line", 2}}, "  2 " + bar + " b", false},
        {Json::object(), "  5 " + bar + " e", false},
        {Json::object(), "plain text without gutter", true},
        {Json::object(), " + " + bar + " x", true},
        {Json::object(), "99999999999999999999999 " + bar + " x", true},
        {Json{{"end_line", 2}}, "1 " + bar + " a\n2 " + bar + " b", false},
        {Json{{"end_line", 5}}, "1 " + bar + " a\n2 " + bar + " b", true},
        {Json::object(), "[Auto-Padding: 3 lines]\n1 " + bar + " a", false},
        {Json::object(), "1 " + bar + " a\n[Vestrel Token Surgery: Truncated 40 lines]", false},
        {Json{{"outline", true}}, "1 " + bar + " a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(view_output_is_complete(c.args, c.output), c.complete) << c.output;
}

TEST(ToolResultRecording, TreeListingsPlaceNamesUnderTheirDirectories) {
    ToolCallTracker t;
    // Depth comes from the tree drawing: a connector at the left edge puts lib.rs and util one
    // level below src, and four blanks before it put mod.rs below util. The [DIR] mark and the
    // size in brackets are not part of the name.
    record_tool_result(t, "list_files", Json{{"path", "."}}, true,
                       "[DIR] src\n\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 lib.rs\n"
                       "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 [DIR] util\n"
                       "    \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 mod.rs (120 bytes)\n");
    for (const char* p : {"src", "src/lib.rs", "src/util", "src/util/mod.rs"}) EXPECT_TRUE(t.known_paths.contains(p)) << p;
    EXPECT_TRUE(t.listed_dirs.contains("."));

    ToolCallTracker capped;
    // The line of dots says the listing was cut. Its entries are still known, but src must not
    // count as completely listed, since a name missing from it would then pass as absent.
    record_tool_result(capped, "list_files", Json{{"path", "src/"}}, true, "a.rs\n...\n");
    EXPECT_TRUE(capped.known_paths.contains("src"));
    EXPECT_TRUE(capped.known_paths.contains("src/a.rs"));
    EXPECT_FALSE(capped.listed_dirs.contains("src"));

    ToolCallTracker empty;
    record_tool_result(empty, "list_files", Json{{"path", "tmp"}}, true,
                       "Directory 'tmp' is empty or contained only ignored files.");
    EXPECT_TRUE(empty.empty_dirs.contains("tmp"));
    record_tool_result(empty, "list_files", Json{{"path", "tmp"}}, true, "[FILE] x.txt");
    EXPECT_FALSE(empty.empty_dirs.contains("tmp"));
    EXPECT_TRUE(empty.known_paths.contains("tmp/x.txt"));

    ToolCallTracker missing;
    record_tool_result(missing, "list_files", Json{{"path", "nope"}}, false, "error: No such file or directory");
    EXPECT_TRUE(missing.absent_paths.contains("nope"));
}

TEST(ToolResultRecording, FindsRecordHitsAndPatternsThatMatchedNothing) {
    ToolCallTracker t;
    // Without a path the search is recorded for ".". The stored pattern loses its star, and since
    // a wildcard names no single file, absent_paths stays empty.
    record_tool_result(t, "find_files", Json{{"pattern", "*.toml"}}, true, "No files matching '*.toml'");
    EXPECT_TRUE(t.absent_patterns.contains({".", ".toml"}));
    EXPECT_TRUE(t.absent_paths.empty());

    ToolCallTracker lit;
    // A pattern without wildcards does name a file, so it also becomes an absent path. Patterns
    // are stored in lower case, while the path keeps its capital.
    record_tool_result(lit, "find_files", Json{{"pattern", "Config.json"}, {"path", "pkg"}}, true, "");
    EXPECT_TRUE(lit.absent_patterns.contains({"pkg", "config.json"}));
    EXPECT_TRUE(lit.absent_paths.contains("pkg/Config.json"));
    EXPECT_TRUE(lit.searched_patterns.contains("config.json"));

    ToolCallTracker hits;
    // A bare name is placed under the searched directory; src/b.rs brings its own directory and
    // stays as printed.
    record_tool_result(hits, "find_files", Json{{"pattern", "*.rs"}, {"path", "pkg"}}, true,
                       "- [FILE] `a.rs`\n- src/b.rs\nnot a path with blanks\n");
    EXPECT_TRUE(hits.known_paths.contains("pkg/a.rs"));
    EXPECT_TRUE(hits.known_paths.contains("src/b.rs"));
}

TEST(ToolResultRecording, SearchHitsArePlacedUnderTheSearchedDirectory) {
    ToolCallTracker t;
    record_tool_result(t, "search_code", Json{{"pattern", "Parse"}, {"path", "pkg"}}, true,
                       "src/a.rs:12: fn parse() {}\na.rs:3: let x = parse();\n");
    EXPECT_TRUE(t.search_hit_files.contains("src/a.rs"));
    EXPECT_TRUE(t.search_hit_files.contains("pkg/a.rs"));
    EXPECT_TRUE(t.search_scopes.contains({"pkg", "parse"}));

    ToolCallTracker rel;
    // With a "Found 2 matches" heading the names are taken as printed, so a.rs is not moved under
    // pkg as it was above.
    record_tool_result(rel, "search_code", Json{{"pattern", "x"}, {"path", "pkg"}}, true,
                       "Found 2 matches\nsrc/a.rs:12: x\na.rs:3: x\n");
    EXPECT_TRUE(rel.search_hit_files.contains("a.rs"));
    EXPECT_FALSE(rel.search_hit_files.contains("pkg/a.rs"));
}

TEST(ToolResultRecording, EditsWritesAndTheirFailures) {
    ToolCallTracker t;
    record_tool_result(t, "apply_patch", Json{{"path", "a.rs"}}, false, "Target content not found in a.rs");
    // Failed edits are counted per file and are no evidence about the workspace, so
    // evidence_events stays at zero.
    record_tool_result(t, "apply_patch", Json{{"path", "a.rs"}}, false, "Target content not found in a.rs");
    EXPECT_EQ(t.edit_failures["a.rs"], 2u);
    EXPECT_EQ(t.evidence_events, 0u);
    record_tool_result(t, "apply_patch", Json{{"path", "a.rs"}, {"patch", "fn fixed_name() {}"}}, true, "ok");
    EXPECT_FALSE(t.edit_failures.contains("a.rs"));
    EXPECT_TRUE(t.touched_files.contains("a.rs"));
    EXPECT_TRUE(t.code_identifiers["a.rs"].contains("fixed_name"));

    ToolCallTracker w;
    // Writing the path takes back its earlier absence. The call carried the whole content, so the
    // file counts as fully read without a view.
    w.absent_paths.insert("new.py");
    record_tool_result(w, "write_file", Json{{"path", "new.py"}, {"content", "def helper():\n    pass\n"}}, true, "ok");
    EXPECT_TRUE(w.created_files.contains("new.py"));
    EXPECT_FALSE(w.absent_paths.contains("new.py"));
    EXPECT_TRUE(w.fully_read_files.contains("new.py"));
    EXPECT_TRUE(w.code_identifiers["new.py"].contains("helper"));
}

TEST(ToolResultRecording, FailureCountersAndGateRefusals) {
    ToolCallTracker t;
    const Json args{{"command", "sudo rm -rf /opt/x"}};
    record_tool_result(t, "run_command", args, false, "Privilege Gate: declined");
    // Failures are kept under the tool name, a colon and the command, so a later success of the
    // same call finds the entry and clears both the count and the block.
    const std::string key = "run_command:sudo rm -rf /opt/x";
    EXPECT_EQ(t.call_failures[key], 1u);
    EXPECT_TRUE(t.blocked_calls.contains(key));
    record_tool_result(t, "run_command", args, true, "");
    EXPECT_FALSE(t.call_failures.contains(key));
    EXPECT_FALSE(t.blocked_calls.contains(key));
}

TEST(ToolResultRecording, CommandsRecordOnlyWhatInspectionShowed) {
    ToolCallTracker t;
    // cat was asked for this very file, so its error proves the absence and counts as evidence.
    // The failed test run below also reports something not found, but proves nothing about a path.
    record_tool_result(t, "run_command", Json{{"command", "cat missing.txt"}}, false,
                       "cat: missing.txt: No such file or directory");
    EXPECT_TRUE(t.absent_paths.contains("missing.txt"));
    EXPECT_EQ(t.evidence_events, 1u);

    ToolCallTracker build;
    record_tool_result(build, "run_command", Json{{"command", "npm test"}}, false, "Error: Cannot find module");
    EXPECT_TRUE(build.absent_paths.empty());
    EXPECT_EQ(build.evidence_events, 0u);

    // A tool that is not installed says nothing about the directory it was pointed at.
    ToolCallTracker norg;
    record_tool_result(norg, "run_command", Json{{"command", "rg foo src"}}, false, "bash: rg: command not found");
    EXPECT_FALSE(norg.absent_paths.contains("src"));
    ToolCallTracker denied;
    // Refused access does not show that the directory is missing.
    record_tool_result(denied, "run_command", Json{{"command", "ls secret/dir"}}, false,
                       "ls: cannot open directory 'secret/dir': Permission denied");
    EXPECT_TRUE(denied.absent_paths.empty());

    // Paths a successful command reports missing or deleted do not become known.
    ToolCallTracker ok;
    record_tool_result(ok, "run_command", Json{{"command", "ls src/a.rs docs/gone.md"}}, true,
                       "ls: cannot access 'docs/gone.md': No such file or directory\nsrc/a.rs\n");
    EXPECT_TRUE(ok.known_paths.contains("src/a.rs"));
    ToolCallTracker git;
    record_tool_result(git, "git_action", Json{{"action", "status"}}, true,
                       "Changes not staged for commit:\n\tmodified:   src/kept.rs\n\tdeleted:    src/old.rs\n");
    EXPECT_TRUE(git.known_paths.contains("src/kept.rs"));
    EXPECT_FALSE(git.known_paths.contains("src/old.rs"));
    // One call adds one event, even when it printed several paths.
    EXPECT_EQ(git.evidence_events, 1u);
}

TEST(ToolResultRecording, CodeFactsAreBoundedPerFileAndInNumberOfFiles) {
    ToolCallTracker t;
    // One file more than fits: f0.py, the first recorded, loses its names and references, and the
    // 64 files f1.py to f64.py remain. fully_read_files is not cut with them, so f0.py still
    // counts as read.
    for (int i = 0; i < 65; ++i) {
        record_code_facts(t, "f" + std::to_string(i) + ".py", "import helper_mod\nvalue_" + std::to_string(i) + " = helper_mod.run()\n", true);
    }
    EXPECT_EQ(t.fact_files.size(), kMaxFactFiles);
    EXPECT_FALSE(t.code_identifiers.contains("f0.py"));
    EXPECT_FALSE(t.referenced_names.contains("f0.py"));
    EXPECT_TRUE(t.code_identifiers.contains("f64.py"));
    EXPECT_TRUE(t.fully_read_files.contains("f0.py"));
    // Recording a known file again keeps its place and merges names.
    record_code_facts(t, "f1.py", "extra_name = 1\n", false);
    EXPECT_EQ(t.fact_files.front(), "f1.py");
    EXPECT_TRUE(t.code_identifiers["f1.py"].contains("extra_name"));
    EXPECT_TRUE(t.code_identifiers["f1.py"].contains("value_1"));

    // Only the first 256 KiB are scanned for names.
    std::string big(300 * 1024, '\n');
    big.replace(0, 12, "early_name=1");
    big.replace(280 * 1024, 11, "late_name=1");
    ToolCallTracker b;
    record_code_facts(b, "big.py", big, true);
    EXPECT_TRUE(b.code_identifiers["big.py"].contains("early_name"));
    EXPECT_FALSE(b.code_identifiers["big.py"].contains("late_name"));

    ToolCallTracker none;
    // Without a path there is no key to record under, so nothing is stored, not even the full
    // read.
    record_code_facts(none, "", "x = 1", true);
    EXPECT_TRUE(none.fact_files.empty());
    EXPECT_TRUE(none.fully_read_files.empty());
}

TEST(ToolResultRecording, ReferencedNamesLeaveOutQualifiersAndEntryFiles) {
    ToolCallTracker t;
    // A name before :: or a dot is a qualifier even with blanks between, so config and parser are
    // left out; load, after the ::, counts, and so does label before a single colon.
    record_code_facts(t, "src/a.rs", "fn run() { config :: load(); parser . go(); label: x }\n", true);
    const auto& refs = t.referenced_names["src/a.rs"];
    EXPECT_FALSE(refs.contains("config"));
    EXPECT_FALSE(refs.contains("parser"));
    EXPECT_TRUE(refs.contains("label"));
    EXPECT_TRUE(refs.contains("load"));
    EXPECT_FALSE(refs.contains("fn"));  // Rust keyword
    EXPECT_FALSE(t.code_identifiers["src/a.rs"].contains("fn"));

    // For an entry file such as index.ts the defined names are kept, but no referenced names.
    record_code_facts(t, "src/index.ts", "export function fn_like() {}\n", true);
    EXPECT_TRUE(t.code_identifiers.contains("src/index.ts"));
    EXPECT_FALSE(t.referenced_names.contains("src/index.ts"));
}

}  // namespace
}  // namespace brenwick::grounding
