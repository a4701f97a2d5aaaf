/*
 * Checks the text shown while a request is running: the opening phase message, the context line
 * and rotating tips, the progress lines for streamed output, and the test for reasoning chunks
 * that tells thinking from answering. These functions are called directly with fixed times and
 * counters, so no waiting is needed. The last test starts a real spinner and captures its drawing
 * through a sink.
 */
#include "streaming/progress.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "tui/spinner.hpp"

namespace brenwick::streaming {
namespace {

TEST(Progress, PhaseMessages) {
    std::vector<ChatMessage> c = {{"system", "s"}, {"user", "first"}};
    EXPECT_EQ(request_phase_message(std::nullopt, c), "Analyzing prompt & mapping workspace context...");
    // The message is chosen from the last user entry. The leading blanks before [OBSERVATION] are
    // ignored, so this counts as tool output; once the content is plain text again, having two
    // user messages makes it a follow-up. A named phase overrides both.
    c.push_back({"user", "  [OBSERVATION] ok"});
    EXPECT_EQ(request_phase_message(std::nullopt, c), "Evaluating tool execution output & verifying workspace state...");
    c.back().content = "again";
    EXPECT_EQ(request_phase_message(std::nullopt, c), "Analyzing follow-up prompt & updating execution plan...");
    EXPECT_EQ(request_phase_message("lightweight_followup", c), "Synthesizing final verification summary...");
}

TEST(Progress, ContextLineAndTips) {
    telemetry::SessionTelemetry t = telemetry::new_session_telemetry();
    // With no known window, 128k is shown, and a request limit of zero must give 0% instead of a
    // division by zero. The 400 characters count as 0.1k tokens.
    t.context_window = 0;
    t.session_request_limit = 0;
    t.session_requests_remaining = 0;
    telemetry::SharedTelemetry shared(t);
    const std::vector<ChatMessage> c = {{"user", std::string(400, 'a')}};
    const SpinnerLines lines = compose_spinner_lines("brenwick-core", c, shared);
    EXPECT_EQ(lines.context_line,
              "Context: 0.1k / 128k tok (0%) \xC2\xB7 5h Quota: 0% \xC2\xB7 Route: brenwick-core");
    EXPECT_FALSE(lines.savings_line);
    EXPECT_EQ(tips_message_at(1.0, 2, 0, "r", lines), std::nullopt);
    EXPECT_EQ(tips_message_at(3.0, 7, 0, "r", lines), lines.context_line);
    // The tip counter wraps: 8 gives the same text as 0.
    EXPECT_EQ(tips_message_at(5.0, 12, 8, "r", lines), tips_message_at(5.0, 12, 0, "r", lines));
    EXPECT_EQ(*tips_message_at(7.0, 18, 1, "r", lines),
              "Reasoning deeply via r (7.0s) \xC2\xB7 Tip: Run /status for a full cockpit view of workspace & git state");
}

TEST(Progress, StreamLines) {
    // apply_patch is chosen although write_file stands first in the text. The time 1.25 is exact
    // in binary, and formatting rounds this tie to the even digit, 1.2.
    EXPECT_EQ(stream_progress_line("write_file then apply_patch", 3, 1.25, 0),
              "Streaming surgical code patch (apply_patch \xC2\xB7 3 tok \xC2\xB7 1.2s)...");
    EXPECT_EQ(thinking_progress_line(2, 2.5, 5),
              "Thinking (2 tok \xC2\xB7 2.5s) \xC2\xB7 Tip: Run /doctor to verify gateway latency & local toolchains");
    EXPECT_TRUE(thinking_progress_line(2, 1.0, 5).starts_with("Thinking deeply (2 tok"));
}

TEST(Progress, ReasoningDelta) {
    auto chunk = [](std::string delta) { return *json::parse("{\"choices\":[{\"delta\":" + delta + "}]}"); };
    // An empty reasoning_content settles the answer, so the filled reasoning field is not
    // consulted. A status other than "thinking" does not settle it, and the next line still finds
    // the reasoning.
    EXPECT_FALSE(is_reasoning_delta(chunk(R"({"reasoning_content":"","reasoning":"x"})")));
    EXPECT_TRUE(is_reasoning_delta(chunk(R"({"brenwick_status":"busy","reasoning":"x"})")));
    EXPECT_TRUE(is_reasoning_delta(chunk(R"({"brenwick_status":"thinking"})")));
    EXPECT_FALSE(is_reasoning_delta(*json::parse(R"({"choices":[]})")));
}

}  // namespace
}  // namespace brenwick::streaming

namespace brenwick::streaming {
namespace {

TEST(RequestSpinnerLifecycle, ShowsThePhaseAndStopsItsTask) {
    // Drawing can happen on the spinner's own task, so the mutex guards the string there and in
    // the final check.
    std::mutex mu;
    std::string drawn;
    tui::set_spinner_sink_for_tests([&](std::string_view s) {
        std::lock_guard lock(mu);
        drawn.append(s);
    });
    const std::vector<ChatMessage> c = {{"user", "hello"}};
    auto spinner = start_request_spinner("brenwick-core", std::nullopt, c, telemetry::SharedTelemetry());
    spinner->set_message("Preparing tool call: read_file...");
    spinner->received().store(true);
    spinner->clear();
    EXPECT_TRUE(spinner->cleared());
    spinner->clear();  // twice is harmless
    // The sink refers to the local mutex and string, so it must be removed before they go out of
    // scope.
    tui::set_spinner_sink_for_tests(nullptr);
    std::lock_guard lock(mu);
    EXPECT_NE(drawn.find("Analyzing prompt & mapping workspace context..."), std::string::npos);
}

}  // namespace
}  // namespace brenwick::streaming
