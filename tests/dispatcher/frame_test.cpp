// The frame around every tool: validation, the approval gate by autonomy
// mode and tool kind, the dispatch table and the common output step.
#include <cstdlib>

#include "dispatcher/dispatch.hpp"
#include "dispatcher/fixture.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::dispatcher::testing {
namespace {

TEST(DispatchFrame, ManualModeWithoutConsoleRefusesEvenReadsAndRunsNothing) {
    Harness h(AutonomyMode::Manual);
    h.ctx.approve = nullptr;  // the real console prompt: no terminal here, so no
    // The file exists, so the refusal below can only come from the gate and not from a failed
    // read.
    h.ws.write("a.txt", "hello\n");
    EXPECT_EQ(h.run("view_file", R"({"path":"a.txt"})"),
              "Approval Gate: Tool 'view_file' (read) blocked under 'manual' autonomy mode (operator approval "
              "required).");
    // A call stopped at the gate does not count as a tool call.
    EXPECT_EQ(h.counters().tool_calls, 0u);
}

// Each row pairs a mode and a call with the one question it should raise, written as "tool/label".
// The label depends on the arguments as well as the tool: git_action with "status" runs unasked
// under Supervised, while "commit" under PlanFirst asks as git_mutation.
TEST(DispatchFrame, ApprovalIsAskedByModeAndCallKind) {
    struct Case {
        AutonomyMode mode;
        std::string tool;
        std::string args;
        std::string expected_question;  // "" when no question may be asked
    };
    const std::vector<Case> cases = {
        {AutonomyMode::Supervised, "view_file", R"({"path":"a.txt"})", ""},
        // A search sends its query off the machine; a memory-only one does not.
        {AutonomyMode::Supervised, "web_search", R"({"query":"x"})", "web_search/network"},
        {AutonomyMode::PlanFirst, "google_search", R"({"query":"x"})", "google_search/network"},
        {AutonomyMode::Supervised, "web_search", R"({"query":"x","cached_only":true})", ""},
        {AutonomyMode::Supervised, "lookup_crystal_memory", R"({"query":"x"})", ""},
        {AutonomyMode::Supervised, "fetch_web_page", R"({"url":"https://example.com"})", "fetch_web_page/network"},
        {AutonomyMode::Supervised, "run_selkra", R"j({"code":"print(1)"})j", ""},
        {AutonomyMode::Supervised, "run_selkra", R"j({"code":"print(1)","allow_net":true})j", "run_selkra/execute"},
        {AutonomyMode::Supervised, "git_action", R"({"action":"status"})", ""},
        {AutonomyMode::PlanFirst, "git_action", R"({"action":"commit"})", "git_action/git_mutation"},
        {AutonomyMode::Supervised, "write_file", R"({"path":"b.txt","content":"x"})", "write_file/write"},
        {AutonomyMode::Manual, "list_files", R"({})", "list_files/read"},
        {AutonomyMode::Auto, "run_command", R"({"command":"true"})", ""},
    };
    // Rows that raise no question go on to run their tool, so they get a fresh state folder and no
    // gateway address from the environment.
    auto state = fs::make_private_temp_dir("dispatch_state_");
    ASSERT_TRUE(state);
    // The earlier state folder (the test program's private one) comes back after.
    ::brenwick::testing::ScopedEnv state_env("BRENWICK_STATE_DIR", state->string());
    ::unsetenv("BRENWICK_GATEWAY_URL");
    for (const auto& c : cases) {
        // A new harness per row keeps the question log from carrying over. The answer is always
        // no, so a row that does ask stops at the gate and its command, commit or fetch never
        // runs.
        Harness h(c.mode, /*approve_answer=*/false);
        h.ws.write("a.txt", "hello\n");
        std::string out = h.run(c.tool, c.args);
        if (c.expected_question.empty()) {
            EXPECT_TRUE(h.asked.empty()) << c.tool << " " << c.args;
            // Only a gate refusal is ruled out here. The tool may still report an error of its
            // own, for example git status in a workspace that is no repository.
            EXPECT_FALSE(out.starts_with("Approval Gate:")) << out;
        } else {
            // Comparing the whole log also proves that the question was asked exactly once.
            EXPECT_EQ(h.asked, std::vector<std::string>{c.expected_question}) << c.args;
            EXPECT_TRUE(out.starts_with("Approval Gate: Tool '" + c.tool + "'")) << out;
        }
    }
    std::filesystem::remove_all(*state);
}

TEST(DispatchFrame, DryRunAsksNothingAndPreviewsWrites) {
    // Manual mode with a refusing operator would block this write if the gate were consulted, so
    // the preview shows that dry run bypasses the question.
    Harness h(AutonomyMode::Manual, false);
    h.ctx.dry_run = true;
    // "a\nb\n" counts as 2 lines: the final line break does not open a third.
    EXPECT_EQ(h.run("write_file", R"({"path":"new.txt","content":"a\nb\n"})"),
              "[DRY-RUN] write_file previewed for 'new.txt' (2 lines). Disk was not modified.");
    EXPECT_TRUE(h.asked.empty());
    EXPECT_FALSE(h.ws.exists("new.txt"));
}

TEST(DispatchFrame, UnknownNamesAliasesAndSchemaErrors) {
    // This harness approves whatever it is asked, so a call that fails here was not stopped by a
    // refusal.
    Harness h(AutonomyMode::Supervised);
    EXPECT_EQ(h.run("frobnicate", R"({"x":1})"), "unknown tool: frobnicate");
    // "bash" is an alias validation accepts, but no arm carries that name; it
    // is still asked about first, as an execute call.
    EXPECT_EQ(h.run("bash", R"({"command":"touch ran"})"), "unknown tool: bash");
    // The log holds the bash question alone, so the unknown name before it was turned down without
    // asking.
    EXPECT_EQ(h.asked, std::vector<std::string>{"bash/execute"});
    EXPECT_FALSE(h.ws.exists("ran"));
    // Cleared so that the check below covers only the two schema errors. write_file normally asks
    // in this mode, so an empty log proves that validation comes before the gate.
    h.asked.clear();
    EXPECT_EQ(h.run("write_file", R"({"path":"x.txt"})"),
              "error: Schema violation in tool 'write_file': missing required property 'content'");
    EXPECT_EQ(h.run("view_file", R"({"path":"a","bogus":1})"),
              "error: Schema violation in tool 'view_file': unknown property 'bogus'");
    EXPECT_TRUE(h.asked.empty());
    // None of the four calls counts, not even bash, which was approved but matched no arm.
    EXPECT_EQ(h.counters().tool_calls, 0u);
}

TEST(DispatchFrame, ScriptsRunInTheVmAndSimulationsInTheSandbox) {
    Harness h;
    // Blanks around the script do not matter, and the printed value follows the exit code line.
    EXPECT_EQ(h.run("run_selkra", R"({"code":"  print 40 + 2  "})"), "exit_code: 0\n42\n");
    // The target climbs out of the workspace with "..". Only the start of the message is compared,
    // leaving the detail after it free to change.
    EXPECT_TRUE(h.run("simulate_trajectory", R"({"target_file":"../outside.py"})")
                    .starts_with("error simulating trajectory: Target file security violation: "));
}

TEST(DispatchFrame, OutputIsRedactedAndCappedAtTheToolsLimit) {
    Harness h;
    // "exit_code: 0\n" is 13 bytes; the payload fills the rest exactly.
    auto fill = [&](int total) {
        // sys.stdout.write adds no line break, unlike print, so the output size is exact: a total
        // of 65536 needs 65523 characters after the 13-byte header.
        return h.run("run_command", args({{"command", "python3 -c \"import sys; sys.stdout.write('x'*" +
                                                          std::to_string(total - 13) + ")\""}}));
    };
    // Output of exactly the limit passes uncut and without a notice.
    std::string exact = fill(65536);
    EXPECT_EQ(exact.size(), 65536u);
    // One byte more triggers the cut. The start of the output survives, and the notice gives the
    // size before cutting.
    std::string over = fill(65537);
    EXPECT_TRUE(over.starts_with(std::string("exit_code: 0\n") + std::string(100, 'x')));
    EXPECT_TRUE(over.ends_with("\n[Vestrel Output Cap: Truncated at 65536 bytes (of 65537 total bytes)]")) << over.substr(65500);

    // A made-up token. The check asks only that it is gone from the output, so the replacement
    // text is not fixed here.
    std::string secret = "ghp_" + std::string(36, 'A');
    std::string out = h.run("run_command", args({{"command", "echo token=" + secret}}));
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST(DispatchFrame, AlternativeNamesRunTheSameArm) {
    Harness h;
    auto dir = fs::make_private_temp_dir("dispatch_state_");
    ASSERT_TRUE(dir);
    ::brenwick::testing::ScopedEnv state_env("BRENWICK_STATE_DIR", dir->string());
    ::unsetenv("BRENWICK_GATEWAY_URL");
    // The state folder is new, so both names must give the same "nothing found" reply, and the
    // counter shows that each call was counted.
    std::string a = h.run("lookup_crystal_memory", R"({"query":"nothing-like-this"})");
    std::string b = h.run("query_crystal_memory", R"({"query":"nothing-like-this"})");
    EXPECT_EQ(a, "No crystallized memory entries found for query: 'nothing-like-this'");
    EXPECT_EQ(a, b);
    EXPECT_EQ(h.counters().tool_calls, 2u);
    std::filesystem::remove_all(*dir);
}

TEST(DispatchFrame, EntryRunsWithoutTheApprovalGate) {
    Harness h(AutonomyMode::Manual, false);
    h.ws.write("a.txt", "hello\n");
    // Calls the entry directly, past execute_tool. The same read through h.run would be refused in
    // this mode, so approval has to be settled before the entry is reached.
    std::string out = execute_tool_entry(ParsedToolCall{"view_file", args({{"path", "a.txt"}}), false}, h.ctx);
    EXPECT_EQ(out, "   1 \u2502 hello");
    EXPECT_TRUE(h.asked.empty());
}

// The second argument is how many lines come before the first one, so numbering starts at offset +
// 1. Numbers are right-aligned to four columns: 9998 and 9999 fit, and 10000 pushes its own row
// one column wider without realigning the others. Tabs and carriage returns in the text stay as
// they are.
TEST(NumberLines, FixedColumnThatWidensForLongNumbers) {
    std::vector<std::string_view> lines = {"a", "", "\tb\r"};
    EXPECT_EQ(number_lines(lines, 0),
              (std::vector<std::string>{"   1 \u2502 a", "   2 \u2502 ", "   3 \u2502 \tb\r"}));
    EXPECT_EQ(number_lines(lines, 9997),
              (std::vector<std::string>{"9998 \u2502 a", "9999 \u2502 ", "10000 \u2502 \tb\r"}));
    // No lines give no rows, whatever the offset.
    EXPECT_TRUE(number_lines({}, 5).empty());
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
