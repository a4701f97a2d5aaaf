/*
 * These tests pin down when repeated tool calls are stopped and how a conversation is rewritten
 * afterwards. A ToolCallTracker carries the state from one check to the next: a check reads the
 * calls seen so far and, when it lets a call pass, adds that call to the history. The assertions
 * within a test therefore depend on the ones before them and cannot be reordered. Failed and
 * blocked results enter through record_tool_result instead. The last test needs no tracker and
 * works on plain message lists.
 */
#include "grounding/breakers.hpp"

#include <gtest/gtest.h>

#include "grounding/recording.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

using json::Json;

ParsedToolCall call(const char* name, Json args) { return ParsedToolCall{name, std::move(args), false}; }

std::string first_line(const std::optional<std::string>& s) {
    return s ? s->substr(0, s->find('\n')) : std::string("<none>");
}

TEST(CircuitBreakers, TheThirdIdenticalCallInARowTrips) {
    ToolCallTracker t;
    const Json ls{{"command", "ls -la"}};
    EXPECT_FALSE(check_call_circuit_breaker(t, "run_command", ls));
    // The flags are spelled differently here, yet the next call reports 3 repeats, so `ls -l -a`
    // and `ls -la` count as identical arguments.
    EXPECT_FALSE(check_call_circuit_breaker(t, "run_command", Json{{"command", "ls -l -a"}}));
    const auto third = check_call_circuit_breaker(t, "run_command", ls);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third,
              "[CIRCUIT BREAKER ACTIVATED] Tool 'run_command' with identical arguments has repeated 3 times.\n"
              "DO NOT execute this command again.\nAction Required:\n"
              "1. If reading code: view broader surrounding context (at least 30-40 lines).\n"
              "2. If diagnosing: synthesize a concrete fix using 'apply_patch' or 'write_file'.\n"
              "3. If testing: execute the test suite once, then analyze the failure output.");

    ToolCallTracker reset;
    EXPECT_FALSE(check_call_circuit_breaker(reset, "run_command", ls));
    EXPECT_FALSE(check_call_circuit_breaker(reset, "run_command", ls));
    // A different call ends the run. The `ls` after it is the third one overall but the first of a
    // new run, so it passes.
    EXPECT_FALSE(check_call_circuit_breaker(reset, "view_file", Json{{"path", "a"}}));
    EXPECT_FALSE(check_call_circuit_breaker(reset, "run_command", ls));
}

TEST(CircuitBreakers, BlockedAndFailedCallsAnswerAtOnce) {
    ToolCallTracker t;
    const Json sudo{{"command", "sudo apt install x"}};
    // Both this result and the build failure below are recorded with ok false. One policy block is
    // enough to stop the next attempt, while an ordinary failure has to happen twice.
    record_tool_result(t, "run_command", sudo, false, "Privilege Gate: declined by operator");
    const auto blocked = check_call_circuit_breaker(t, "run_command", sudo);
    EXPECT_EQ(first_line(blocked),
              "[CIRCUIT BREAKER ACTIVATED] Tool 'run_command' with identical arguments was already blocked by "
              "security or privilege policy.");
    EXPECT_TRUE(t.call_history.empty());  // a blocked call leaves no history entry

    const Json make{{"command", "make build"}};
    record_tool_result(t, "run_command", make, false, "error: build failed");
    EXPECT_FALSE(check_call_circuit_breaker(t, "run_command", make));
    record_tool_result(t, "run_command", make, false, "error: build failed");
    // The count comes from the two recorded failures. The check made between them passed and
    // entered the history, but does not raise it.
    EXPECT_EQ(repeat_count_of_call(t, "run_command", make), 2u);
    EXPECT_EQ(first_line(check_call_circuit_breaker(t, "run_command", make)),
              "[CIRCUIT BREAKER ACTIVATED] Tool 'run_command' with identical arguments has already failed 2 times in "
              "this session.");
}

TEST(CircuitBreakers, BatchChecks) {
    ToolCallTracker t;
    const auto v = call("view_file", Json{{"path", "a.rs"}});
    // Three copies inside one batch trip on a fresh tracker, and the batch is turned away before
    // it reaches the history.
    EXPECT_EQ(first_line(check_batch_circuit_breaker(t, {v, v, v})),
              "[CIRCUIT BREAKER ACTIVATED] Tool 'view_file' was duplicated 3 times in a single batch.");
    EXPECT_TRUE(t.call_history.empty());

    // Two identical calls in one reply go through the other steps.
    EXPECT_FALSE(check_batch_circuit_breaker(t, {v, v}));
    // A batch of several calls is one history entry labelled with its size, while recent_calls
    // gets one entry per call.
    EXPECT_EQ(t.call_history.back().first, "batch[2]");
    EXPECT_EQ(t.recent_calls.size(), 2u);
    // Now the pair is twice among the recent calls: repeated across batches, and still recorded.
    const auto w = call("list_files", Json{{"path", "src"}});
    // Only `v` is named, because `w` is new. The tripped batch still adds its two calls, taking
    // recent_calls from 2 to 4.
    EXPECT_EQ(first_line(check_batch_circuit_breaker(t, {w, v})),
              "[CIRCUIT BREAKER ACTIVATED] Tool 'view_file' with identical arguments repeated across recent batches.");
    EXPECT_EQ(t.recent_calls.size(), 4u);

    ToolCallTracker r;
    const auto a = call("view_file", Json{{"path", "x"}});
    const auto b = call("view_file", Json{{"path", "y"}});
    // Emptying recent_calls before each batch keeps the check across batches quiet. Otherwise the
    // third round would find `a` twice among the recent calls, and the message about the whole
    // batch repeating could not be tested.
    r.recent_calls.clear();
    EXPECT_FALSE(check_batch_circuit_breaker(r, {a, b}));
    r.recent_calls.clear();
    EXPECT_FALSE(check_batch_circuit_breaker(r, {a, b}));
    r.recent_calls.clear();
    EXPECT_EQ(first_line(check_batch_circuit_breaker(r, {a, b})),
              "[CIRCUIT BREAKER ACTIVATED] Batched tool execution [view_file, view_file] with identical arguments "
              "has repeated 3 times.");

    // A batch of one is the single-call check, labelled with the tool name.
    ToolCallTracker one;
    EXPECT_FALSE(check_batch_circuit_breaker(one, {a}));
    EXPECT_EQ(one.call_history.back().first, "view_file");
    EXPECT_FALSE(check_batch_circuit_breaker(one, {}));
    EXPECT_EQ(one.repeat_streak, 0u);
}

TEST(CircuitBreakers, MemoryWindowsStayBounded) {
    ToolCallTracker t;
    // Every path differs, so no call repeats and only the size limits are at work. The 80 rounds
    // must be at least as many as either limit, or the sizes below could not be reached. The
    // oldest entries are the ones dropped, as path 79 is still at the back.
    for (int i = 0; i < 80; ++i) check_call_circuit_breaker(t, "view_file", Json{{"path", std::to_string(i)}});
    EXPECT_EQ(t.call_history.size(), kMaxCallHistory);
    EXPECT_EQ(t.recent_calls.size(), kMaxRecentCalls);
    EXPECT_EQ(t.recent_calls.back().second, R"(view_file:{"path":"79"})");
}

std::vector<std::string> roles(const std::vector<ChatMessage>& m) {
    std::vector<std::string> out;
    for (const auto& x : m) out.push_back(x.role);
    return out;
}

TEST(CircuitBreakers, NoticeInjectionReplacesTheModelsLastTurn) {
    using V = std::vector<ChatMessage>;
    V a{{"user", "q"}, {"assistant", "calls"}};
    inject_circuit_breaker_notice(a, "[CIRCUIT BREAKER ACTIVATED] N");
    EXPECT_EQ(roles(a), (std::vector<std::string>{"user"}));
    EXPECT_EQ(a[0].content, "q\n\n[CIRCUIT BREAKER ACTIVATED] N");
    // The second notice has another ending and is still not appended, so the test for an earlier
    // notice does not compare the whole text.
    inject_circuit_breaker_notice(a, "[CIRCUIT BREAKER ACTIVATED] other");
    EXPECT_EQ(a[0].content, "q\n\n[CIRCUIT BREAKER ACTIVATED] N");

    // The user message after the assistant turn goes as well, and the notice joins the question
    // that came before both.
    V b{{"system", "s"}, {"user", "q"}, {"assistant", "x"}, {"user", "out"}};
    inject_circuit_breaker_notice(b, "N");
    EXPECT_EQ(roles(b), (std::vector<std::string>{"system", "user"}));
    EXPECT_EQ(b[1].content, "q\n\nN");

    V c{{"user", "q"}, {"assistant", "x"}, {"user", "out"}, {"assistant", "y"}};
    inject_circuit_breaker_notice(c, "N");
    EXPECT_EQ(roles(c), (std::vector<std::string>{"user"}));

    // With a tool message at the end there is no assistant turn to drop and no user message to
    // extend, so the notice becomes a user message of its own. An empty conversation likewise gets
    // a single new message.
    V d{{"user", "q"}, {"tool", "r"}};
    inject_circuit_breaker_notice(d, "N");
    EXPECT_EQ(roles(d), (std::vector<std::string>{"user", "tool", "user"}));
    V e;
    inject_circuit_breaker_notice(e, "N");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].content, "N");
}

}  // namespace
}  // namespace brenwick::grounding
