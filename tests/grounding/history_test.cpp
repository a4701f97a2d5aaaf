/*
 * Checks that a ToolCallTracker can be rebuilt from a stored chat transcript. User messages supply
 * attached files and tool output, assistant messages supply the calls that the output is paired
 * with, and a system message supplies compaction notes about earlier failures. A judge callback
 * decides whether an output was a success. The tests then read the tracker's sets and counters, or
 * ask a breaker that relies on them.
 */
#include "grounding/history.hpp"

#include <gtest/gtest.h>

#include "grounding/breakers.hpp"
#include "grounding/intent.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

// Output counts as a failure only when it starts with "error"; the tool name is ignored.
bool judge(std::string_view, std::string_view output) { return !output.starts_with("error"); }

TEST(HistoryReplay, AttachedFilesCountAsInspected) {
    ToolCallTracker t;
    // One message mixes the attachment forms: fenced with a truncation marker, fenced and
    // complete, a header with no body, an unfenced body, an empty name, and a header with no
    // closing bracket.
    rebuild_tracker_from_history(
        t,
        {{"user",
          "look\n[Attached File: src/a.py]\n```python\ndef alpha():\n    pass\n[...truncated 40 lines...]\n```\n"
          "[Attached File: src/b.py]\n```\ndef beta(): pass\n```\n"
          "[Attached File: notes.txt]\n[Attached File: src/c.py]\nplain line\n[Attached File: ]\n```\nx\n```\n"
          "[Attached File: broken.txt\n"}},
        judge);
    for (const char* p : {"src/a.py", "src/b.py", "notes.txt", "src/c.py"}) EXPECT_TRUE(t.inspected_files.contains(p)) << p;
    EXPECT_FALSE(t.inspected_files.contains("broken.txt"));
    EXPECT_TRUE(t.code_identifiers["src/a.py"].contains("alpha"));
    // The truncation marker inside the fence keeps a.py out of the fully read set, though it still
    // counts as inspected.
    EXPECT_FALSE(t.fully_read_files.contains("src/a.py"));
    EXPECT_TRUE(t.fully_read_files.contains("src/b.py"));
    // Four entries, so the empty name was not added either.
    EXPECT_EQ(t.inspected_files.size(), 4u);
}

TEST(HistoryReplay, RuntimeOutputPairsWithThePendingCalls) {
    ToolCallTracker t;
    const std::string calls =
        "<tool_call>{\"name\": \"view_file\", \"arguments\": {\"path\": \"a.rs\"}}</tool_call>\n"
        "<tool_call>{\"name\": \"list_files\", \"arguments\": {\"path\": \"gone\"}}</tool_call>";
    // Three outputs answer two calls; they pair up in order, and the third has no call left and is
    // ignored.
    const std::string results =
        "[System Runtime Output: Tool 'view_file' executed]:\nfn a() {}\n\n"
        "[System Runtime Output: Tool 'list_files' executed]:\nerror: No such file or directory\n\n"
        "[System Runtime Output: Tool 'extra' executed]:\nignored";
    rebuild_tracker_from_history(t,
                                 {{"assistant", calls},
                                  {"user", results},
                                  {"assistant", "no calls here"},
                                  {"user", "[System Runtime Output: Tool 'view_file' executed]:\nfn beta() {}"}},
                                 judge);
    EXPECT_TRUE(t.inspected_files.contains("a.rs"));
    EXPECT_TRUE(t.absent_paths.contains("gone"));
    EXPECT_EQ(t.evidence_events, 3u);  // two results, then the first call again
    // The assistant message without calls leaves the pending calls in place, so the later output
    // pairs with view_file on a.rs and its identifier is filed there.
    EXPECT_TRUE(t.code_identifiers["a.rs"].contains("beta"));
}

TEST(HistoryReplay, CompactionNotesRestoreFailuresAndRefusals) {
    ToolCallTracker t;
    rebuild_tracker_from_history(t,
                                 {{"system",
                                   "[Context Compaction: earlier turns]\n"
                                   "- NEVER retry: [run_command] ls -la -> Security Block: refused\n"
                                   "  - NEVER retry: [run_command] make build -> error: build failed\n"
                                   "- NEVER retry: [run_command] make  build -> error: build failed\n"
                                   "- NEVER retry: [view_file] a.rs -> error\n"
                                   "- NEVER retry: [run_command] no arrow here\n"}},
                                 judge);
    // "ls -la" is stored under its canonical key, the one a live call would get. Its "Security
    // Block" text also marks the call as blocked.
    EXPECT_EQ(t.call_failures["run_command:ls -a -l"], 1u);
    EXPECT_TRUE(t.blocked_calls.contains("run_command:ls -a -l"));
    // The two notes differ in indentation and inner spacing but share one key, so the count is 2.
    EXPECT_EQ(t.call_failures["run_command:make build"], 2u);
    // The view_file note and the line without an arrow add no entry.
    EXPECT_EQ(t.call_failures.size(), 2u);
    // The restored count of 2 is enough to trip the breaker, though this tracker has seen no live
    // call.
    const auto notice = check_call_circuit_breaker(t, "run_command", json::Json{{"command", "make build"}});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(text::contains(*notice, "has already failed 2 times"));
}

TEST(HistoryReplay, PinpointedFramesAreReadFromTheActionCue) {
    ToolCallTracker t;
    // The full stop and the text after the bar are cut off, and ".\/" style prefixes and
    // backslashes are normalised, giving src/b.rs. The second, indented cue contributes nothing.
    record_pinpointed_frames(t,
                             "exit_code: 1\n[Vestrel Action Cue]: Pinpointed source frame(s): src/a.rs, ./src\\b.rs. | "
                             "extra\n  [Vestrel Action Cue]: Pinpointed source frame(s): src/c.rs\n");
    EXPECT_EQ(t.pinpointed_files, (TextSet{"src/a.rs", "src/b.rs"}));
}

}  // namespace
}  // namespace brenwick::grounding
