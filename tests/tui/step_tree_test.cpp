#include "tui/step_tree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "util/text.hpp"

namespace brenwick::tui {
namespace {

using namespace std::chrono_literals;
using testing::ScopedColorMode;
using testing::kNoColor;

json::Json J(const char* text) { return json::Json::parse(text); }

TEST(ToolResult, SuccessClassification) {
    struct Case {
        const char* name;
        const char* output;
        bool ok;
    } cases[] = {
        {"run_command", "", false},
        {"read_file", "   ", true},
        {"read_file", "errors found: none", false},  // any "error" prefix
        {"read_file", "warning: x", true},
        {"read_file", "  Error: missing", false},
        {"run_command", "exit_code: 0\nok", true},
        {"run_command", "out\n  exit_code: +0", true},
        {"run_command", "exit_code: 1", false},
        {"run_command", "exit_code: -3", false},
        {"run_command", "exit_code: zero", false},
        {"run_command", "exit_code:", false},
        {"run_command", "exit_code: 99999999999", false},
        {"run_command", "no code here", false},
        {"run_command", "test result: ok. 3 passed", true},
        {"run_selkra", "[DRY-RUN] would run", true},
        {"write_file", "wrote it\nSYNTAX VERIFICATION FAILED", false},
        {"read_file", "SYNTAX VERIFICATION FAILED", true},
        {"mcp__srv__t", "MCP Tool Error: boom", false},
        {"mcp__srv__t", "anything else", true},
        {"edit_file", "Approval Gate: denied", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_output_succeeded(c.name, c.output), c.ok) << c.name << " " << c.output;
    EXPECT_EQ(canonical_tool_name("view_file"), "read_file");
    EXPECT_EQ(canonical_tool_name("mcp__a__b"), "mcp__a__b");
}

TEST(StepTree, SummariesAndLabels) {
    struct Case {
        const char* tool;
        const char* args;
        std::string summary;
        std::optional<std::string> label;
    } cases[] = {
        {"read_file", R"({"path":"a.rs","start_line":10})", "a.rs:10+", std::nullopt},
        {"read_file", R"({"path":"a.rs","end_line":20})", "a.rs:1-20", std::nullopt},
        {"read_file", R"({"path":"a.rs","outline":true,"start_line":1,"end_line":2})", "a.rs (outline)", std::nullopt},
        {"read_file", R"({"path":"a.rs","start_line":-1,"end_line":4})", "a.rs:1-4", std::nullopt},
        {"view_file", R"({"path":7,"file":"b"})", "", std::nullopt},
        {"list_dir", R"({})", ".", std::nullopt},
        {"find_files", R"({"pattern":"*.rs","path":"."})", "*.rs", std::nullopt},
        {"find_files", R"({"pattern":"*.rs","path":"src"})", "*.rs in src", std::nullopt},
        {"run_command", R"({"command":"CARGO TEST -q"})", "CARGO TEST -q", "verifying test suite"},
        {"run_command", R"({"command":"git log -3"})", "git log -3", "inspecting git state"},
        {"run_command", R"({"command":"ls -la"})", "ls -la", std::nullopt},
        {"run_command", R"({"command":"ls","reason":"'look around'"})", "ls", "look around"},
        {"search_code", R"({"pattern":"fn main","reason":5,"purpose":"ignored"})", "fn main", "locating matching symbols"},
        {"edit_file", R"({"path":"\"x.py\"","edits":[]})", "x.py", "patching 0 hunk(s)"},
        {"run_selkra", R"({"code":"  print(1)  \r\nmore"})", "print(1)", std::nullopt},
        {"mcp__s__t", R"({"query":"q","command":"c"})", "q", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto args = J(c.args);
        const std::string summary = step_summary(c.tool, args);
        EXPECT_EQ(summary, c.summary) << c.tool << c.args;
        EXPECT_EQ(step_label(canonical_tool_name(c.tool), summary, args, false), c.label) << c.tool << c.args;
    }
    const auto long_reason = step_label("read_file", "", J(R"({"reason":"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij"})"), false);
    ASSERT_TRUE(long_reason);
    EXPECT_TRUE(long_reason->ends_with("..."));
    EXPECT_EQ(long_reason->size(), 48u);
    EXPECT_EQ(step_label("write_file", "x", J("{}"), true), "updating file on disk");
}

TEST(StepTree, WidthFromColumnsOrConsole) {
    EXPECT_EQ(step_tree_width_from(std::nullopt, "200"), 140u);
    EXPECT_EQ(step_tree_width_from(std::nullopt, "50"), 68u);
    EXPECT_EQ(step_tree_width_from(120, "wide"), 110u);
    EXPECT_EQ(step_tree_width_from(std::nullopt, "wide"), 86u);
    EXPECT_EQ(ellipsize_to_width("中文中文", 6), "中...");
}

std::vector<std::string> summary_lines(const char* tool, const char* summary, std::string_view output,
                                       std::chrono::nanoseconds elapsed = 5ms, bool test_run = false) {
    ScopedColorMode plain(kNoColor);
    testing::ScopedEnv cols("COLUMNS", "100");
    return summarize_tool_output(tool, summary, output, elapsed, test_run).lines;
}

using Lines = std::vector<std::string>;

TEST(ToolSummary, SuccessfulCalls) {
    EXPECT_EQ(summary_lines("read_file", "a", "1\n2\n" + std::string(1496, 'x')), Lines{"    ↳ 3 lines (1.5 KB) · 5ms"});
    EXPECT_EQ(summary_lines("read_file", "a", "", 400us), Lines{"    ↳ 0 lines (0 B) · 1ms"});
    EXPECT_EQ(summary_lines("read_file", "a", "x", 999ms), Lines{"    ↳ 1 lines (1 B) · 999ms"});
    EXPECT_EQ(summary_lines("read_file", "a", "x", 1260ms), Lines{"    ↳ 1 lines (1 B) · 1.3s"});
    EXPECT_EQ(summary_lines("list_dir", ".", "Directory structure of .\n[DIR] a\n  nested\n[FILE] b\nc\nd\ne\nf\ng"),
              (Lines{"    ↳ 8 items indexed · 5ms", "      │ a  b  c  d  e ..."}));
    EXPECT_EQ(summary_lines("find_files", "*.rs in src",
                            "Found 2 matching files for '*.rs' (0 in 'src', auto-expanded to workspace root)\nx/a.rs"),
              (Lines{"    ↳ 0 in 'src' · 2 at root · 5ms", "      │ x/a.rs"}));
    EXPECT_EQ(summary_lines("find_files", "*.rs in src/", "Found 2 matching files\nsrc/a.rs\nsrc/b.rs"),
              (Lines{"    ↳ 2 matches found · 5ms", "      │ a.rs  b.rs"}));
    EXPECT_EQ(summary_lines("search_code", "x", "No occurrences of x"), Lines{"    ↳ 0 matches found · 5ms"});
    EXPECT_EQ(summary_lines("search_code", "x", "Found 3 matches\na.rs:1: x\nb.rs:2: x\nc.rs:3: x"),
              (Lines{"    ↳ 3 matches found · 5ms", "      │ a.rs:1: x", "      │ b.rs:2: x"}));
    EXPECT_EQ(summary_lines("run_command", "ls", "exit_code: 0"), Lines{"    ↳ ✔ exit 0 · 5ms"});
    EXPECT_EQ(summary_lines("run_command", "ls", "exit_code: 0\nonly line"), Lines{"    ↳ ✔ exit 0 · only line · 5ms"});
    EXPECT_EQ(summary_lines("run_command", "ls", "exit_code: 0\none\ntwo\nthree"),
              (Lines{"    ↳ ✔ exit 0 · 5ms", "      │ one", "      │ two"}));
    EXPECT_EQ(summary_lines("run_command", "pytest", "exit_code: 0\n12 passed in 0.1s"), Lines{"    ↳ ✔ 12 passed · 5ms"});
    // A command that exits 0 over failing tests (`pytest || true`) names the
    // failures; a "0 failed" tally is no failure.
    EXPECT_EQ(summary_lines("run_command", "pytest -q || true", "exit_code: 0\nF.\n1 failed, 1 passed in 0.05s"),
              Lines{"    ↳ ✖ 1 failed, 1 passed · 5ms"});
    EXPECT_EQ(summary_lines("run_command", "mocha || true", "exit_code: 0\n  0 passing\n  2 failing"),
              Lines{"    ↳ ✖ 2 failed · 5ms"});
    EXPECT_EQ(summary_lines("run_command", "cargo test",
                            "exit_code: 0\nrunning 3 tests\ntest result: ok. 3 passed; 0 failed; 0 ignored"),
              Lines{"    ↳ ✔ 3 passed · 5ms"});
    // A pytest-looking line beside unittest's "Ran 0 tests" ran no test; a
    // count too large to hold is a failure, never the top number shown.
    EXPECT_EQ(summary_lines("run_command", "t", "exit_code: 0\n=== 3 passed in 0.1s ===\n\nRan 0 tests in 0.000s\n\nOK"),
              Lines{"    ↳ ✖ no tests ran · 5ms"});
    EXPECT_EQ(summary_lines("run_command", "t", "exit_code: 0\n18446744073709551616 failed, 1 passed in 0.1s"),
              Lines{"    ↳ ✖ a test count does not fit 64 bits · 5ms"});
    EXPECT_EQ(summary_lines("write_file", "f", "(+3 lines, -1 lines) [Syntax verified]"),
              Lines{"    ↳ +3 -1 lines applied · syntax ok · 5ms"});
    EXPECT_EQ(summary_lines("write_file", "f", "(+7 lines written)"), Lines{"    ↳ +7 lines written · 5ms"});
    EXPECT_EQ(summary_lines("apply_patch", "f", "done"), Lines{"    ↳ changes applied · 5ms"});
    EXPECT_EQ(summary_lines("web_search", "q", "[1] a\n[2] b\nx [3]"), Lines{"    ↳ 2 sources analyzed · 5ms"});
    EXPECT_EQ(summary_lines("git_action", "'status'", "ok"), Lines{"    ↳ ✔ git status completed · 5ms"});
    EXPECT_EQ(summary_lines("mcp__s__t", "", "ok"), Lines{"    ↳ ✔ completed · 5ms"});
}

// The head line of a test run, from runs captured from the real runners:
// the failed count whenever the output has one, tests rather than suites,
// every "test result:" line summed, no raw tab.
TEST(ToolSummary, TestRunHeadsFromCapturedRuns) {
    auto captured = [](const char* name) {
        std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_contract/fixtures/runner_report/" + name + ".txt");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const struct {
        const char* fixture;
        int status;
        const char* head;
    } cases[] = {
        {"node_fail", 1, "    ↳ ✖ exit 1 · 1 failed · 5ms"},
        {"node_fail", 0, "    ↳ ✖ 1 failed, 1 passed · 5ms"},
        {"unittest_fail", 1, "    ↳ ✖ exit 1 · 1 failed · 5ms"},
        {"ctest_fail", 8, "    ↳ ✖ exit 8 · 1 failed · 5ms"},
        {"ctest_fail", 0, "    ↳ ✖ 1 failed, 1 passed · 5ms"},
        {"go_fail", 0, "    ↳ ✖ 1 failed · 5ms"},
        {"jest_pass", 0, "    ↳ ✔ 2 passed · 5ms"},
        {"jest_none", 0, "    ↳ ✖ no tests ran · 5ms"},
        {"cargo_pass", 0, "    ↳ ✔ 2 passed · 5ms"},
        {"cargo_none", 0, "    ↳ ✖ no tests ran · 5ms"},
        {"go_none", 0, "    ↳ ✖ no tests ran · 5ms"},
        {"pytest_pass", 0, "    ↳ ✔ 2 passed · 5ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string output = "exit_code: " + std::to_string(c.status) + "\n" + captured(c.fixture);
        const Lines lines = summary_lines("run_command", "t", output);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.head);
    }
    EXPECT_EQ(summary_lines("run_command", "mvn test",
                            "exit_code: 1\n[ERROR] Tests run: 3, Failures: 1, Errors: 1, Skipped: 0")[0],
              "    ↳ ✖ exit 1 · 2 failed · 5ms");
    // go's package line without -v: shown as it is, its tabs as blanks.
    const Lines go = summary_lines("run_command", "go test", "exit_code: 0\n" + captured("go_pass"));
    EXPECT_EQ(go, (Lines{"    ↳ ✔ exit 0 · 5ms", "      │ ok   example.com/calc (cached)",
                         "      │ ?    example.com/calc/empty [no test files]"}));
    for (const auto& line : go) EXPECT_EQ(line.find('\t'), std::string::npos);
    for (const auto& line : summary_lines("run_command", "go test", "exit_code: 1\n" + captured("go_fail")))
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
}

// The line claims a pass only where the judge of test runs has one: a
// status of 0 over a unit that never reported, or a test run that printed
// no runner's summary, says what the judge found. Other commands keep their
// plain exit line.
TEST(ToolSummary, TestRunHeadClaimsOnlyTheJudgesPass) {
    const struct {
        const char* output;
        bool test_run;
        const char* head;
    } cases[] = {
        {"exit_code: 0\nrunning 2 tests\ntest result: ok. 2 passed; 0 failed; 0 ignored\nrunning 1 test\n", false,
         "    ↳ ⚠ exit 0 · not verified: a cargo test binary printed no test result (1 of 2 did) · 5ms"},
        {"exit_code: 0\nall tests passed", true, "    ↳ ⚠ exit 0 · not verified: the run printed no test result · 5ms"},
        {"exit_code: 0", true, "    ↳ ⚠ exit 0 · not verified: the run printed nothing · 5ms"},
        {"exit_code: 0\nall tests passed", false, "    ↳ ✔ exit 0 · all tests passed · 5ms"},
        {"exit_code: 0\n2 passed in 0.01s", true, "    ↳ ✔ 2 passed · 5ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const Lines lines = summary_lines("run_command", "t", c.output, 5ms, c.test_run);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.head);
    }
}

TEST(ToolSummary, FailedCalls) {
    std::string twenty = "exit_code: 2";
    for (int i = 1; i <= 20; ++i) twenty += "\n" + std::string(i == 12 ? "error[E0308]: mismatched" : "line ") + std::to_string(i);
    EXPECT_EQ(summary_lines("run_command", "cargo build", twenty),
              (Lines{"    ↳ ✖ exit 2 · 5ms", "        error[E0308]: mismatched12", "        line 13", "        line 14",
                     "        line 15"}));
    EXPECT_EQ(summary_lines("run_command", "pytest -q", "exit_code: 1\nF.\n1 failed, 1 passed in 0.05s"),
              (Lines{"    ↳ ✖ exit 1 · 1 failed · 5ms", "        F.", "        1 failed, 1 passed in 0.05s"}));
    EXPECT_EQ(summary_lines("run_command", "x", "exit_code: 3"),
              (Lines{"    ↳ ✖ exit 3 · 5ms", "        command exited with status 3 (no stdout/stderr)"}));
    EXPECT_EQ(summary_lines("edit_file", "x", "Approval Gate: operator said no"),
              (Lines{"    ↳ ✖ blocked · 5ms", "        Approval Gate: operator said no"}));
    EXPECT_EQ(summary_lines("read_file", "x", "Error: NO SUCH FILE OR DIRECTORY"),
              (Lines{"    ↳ ✖ failed (not found) · 5ms", "        path not found in workspace"}));
    EXPECT_EQ(summary_lines("send_email", "x", "SMTP delivery failed:"),
              (Lines{"    ↳ ✖ failed · 5ms", "        SMTP delivery failed:"}));
}

TEST(ToolSummary, EscapeSequencesInOutputShowAsText) {
    ScopedColorMode colour(testing::kTrueColor);
    testing::ScopedEnv cols("COLUMNS", "100");
    const auto lines = summarize_tool_output("run_command", "x", "exit_code: 1\n\x1b]0;pwned\x07\x1b[2J boom", 5ms).lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].find("\x1b]"), std::string::npos);
    EXPECT_EQ(lines[1].find("\x1b[2J"), std::string::npos);
    EXPECT_NE(lines[1].find("␛]0;pwned"), std::string::npos);
}

std::string numbered(int n, int changed = 0, const char* with = "") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i == changed ? std::string(with) : "line " + std::to_string(i)) + "\n";
    return out;
}

TEST(EditDiff, CollectsChangedLinesWithNumbers) {
    using K = DiffLine::Kind;
    const auto ten = numbered(10);
    const auto replaced = build_edit_diff("write_file", json::Json{{"content", numbered(10, 5, "five")}}, ten);
    EXPECT_EQ(replaced, (std::vector<DiffLine>{{K::Context, 4, "line 4"}, {K::Removed, 5, "line 5"},
                                               {K::Added, 5, "five"}, {K::Context, 6, "line 6"}}));
    EXPECT_TRUE(build_edit_diff("write_file", json::Json{{"content", ten}}, ten).empty());
    const auto created = build_edit_diff("write_file", json::Json{{"content", numbered(5)}}, std::nullopt);
    ASSERT_EQ(created.size(), 5u);
    EXPECT_EQ(created[4], (DiffLine{K::Added, 5, "line 5"}));

    const auto fifty = numbered(50);
    const json::Json edit = {{"edits", json::Json::array({{{"original", "line 41\n"}, {"replacement", "new 41\n"}}})}};
    EXPECT_EQ(build_edit_diff("edit_file", edit, fifty),
              (std::vector<DiffLine>{{K::Removed, 41, "line 41"}, {K::Added, 41, "new 41"}}));
    EXPECT_EQ(build_edit_diff("edit_file", edit, std::nullopt)[0].number, 1u);

    const json::Json patch = {{"patch", "--- a/x\n+++ b/x\n-old\n+new\n"}};
    EXPECT_EQ(build_edit_diff("apply_patch", patch, std::nullopt),
              (std::vector<DiffLine>{{K::Removed, 1, "old"}, {K::Added, 1, "new"}}));
    const json::Json hunk = {{"patch", "@@ -7,2 +7,2 @@\n keep\n-gone\n+here\n"}};
    EXPECT_EQ(build_edit_diff("edit_file", hunk, std::nullopt),
              (std::vector<DiffLine>{{K::Context, 7, "keep"}, {K::Removed, 8, "gone"}, {K::Added, 8, "here"}}));
}

TEST(EditDiff, LargeChangesFallBackToRemovalsThenAdditions) {
    std::vector<std::string> old_store, new_store;
    for (int i = 0; i < 300; ++i) old_store.push_back("old " + std::to_string(i));
    for (int i = 0; i < 200; ++i) new_store.push_back("new " + std::to_string(i));
    std::vector<std::string_view> o(old_store.begin(), old_store.end()), n(new_store.begin(), new_store.end());
    const auto d = diff_lines(o, n, 1);
    ASSERT_EQ(d.size(), 500u);
    EXPECT_EQ(d[299].kind, DiffLine::Kind::Removed);
    EXPECT_EQ(d[300], (DiffLine{DiffLine::Kind::Added, 1, "new 0"}));
}

TEST(EditDiff, RendersTwelveLinesAndAWideNumberColumn) {
    ScopedColorMode plain(kNoColor);
    testing::ScopedEnv cols("COLUMNS", "100");
    std::vector<DiffLine> lines;
    for (uint64_t i = 0; i < 20; ++i) lines.push_back({DiffLine::Kind::Added, 1230 + i, "x\ty\x1b[2J"});
    const auto shown = render_edit_diff(lines);
    ASSERT_EQ(shown.size(), 13u);
    EXPECT_EQ(shown[0], "      │ 1230 + x  y␛[2J");
    EXPECT_EQ(shown[12], "      │ ... +8 more diff line(s)");
    EXPECT_EQ(render_edit_diff({{DiffLine::Kind::Context, 3, "c"}})[0], "      │  3   c");
}

// A private key an edit adds is masked on every line of its block, and
// the lines after its END line are shown again.
TEST(StepTree, EditPreviewMasksAPrivateKeysBodyLines) {
    ScopedColorMode plain(kNoColor);
    testing::ScopedEnv cols("COLUMNS", "100");
    const std::string label = std::string("RSA PRIVATE") + " KEY-----";
    const std::vector<DiffLine> lines = {{DiffLine::Kind::Added, 1, "-----BEGIN " + label},
                                         {DiffLine::Kind::Added, 2, "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0t"},
                                         {DiffLine::Kind::Added, 3, "-----END " + label},
                                         {DiffLine::Kind::Added, 4, "after = 1"}};
    const auto shown = render_edit_diff(lines);
    ASSERT_EQ(shown.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(shown[i], fmt::format("      │ {:>2} + [PRIVATE_KEY_REDACTED]", i + 1));
    EXPECT_EQ(shown[3], "      │  4 + after = 1");
}

TEST(StepTree, PlainOutputPrintsTheStepLineAtOnceAndTheResultAtTheEnd) {
    ScopedColorMode plain(kNoColor);
    testing::ScopedEnv cols("COLUMNS", "100");
    const auto dir = std::filesystem::temp_directory_path() / ("step-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "f.txt") << "a\nb\nc\n";
    ParsedToolCall call{"write_file", json::Json{{"path", "f.txt"}, {"content", "a\nB\nc\n"}}, false};
    std::string begun, finished;
    std::optional<ToolStep> step;
    begun = testing::capture_stdout([&] { step.emplace(begin_tool_step(call, dir)); });
    EXPECT_EQ(begun, "  ◆ write_file f.txt  · updating file on disk\n");
    EXPECT_EQ(step->mode, ToolStep::Mode::Plain);
    finished = testing::capture_stdout([&] { finish_tool_step(std::move(*step), "(+1 lines, -1 lines)"); });
    EXPECT_TRUE(finished.starts_with("    ↳ +1 -1 lines applied · ")) << finished;
    EXPECT_NE(finished.find("      │  1   a\n      │  2 - b\n      │  2 + B\n      │  3   c\n"), std::string::npos)
        << finished;
    std::filesystem::remove_all(dir);

    const std::string silent = testing::capture_stdout([&] {
        auto s = begin_tool_step(ParsedToolCall{"read_file", json::Json{{"path", "x"}}, false}, std::nullopt, true);
        finish_tool_step(std::move(s), "data");
    });
    EXPECT_EQ(silent, "");
}

TEST(StepTree, DroppingAnUnfinishedStepClearsItsSpinner) {
    testing::capture_stderr([] {
        set_spinner_sink_for_tests([](std::string_view) {});
        {
            ToolStep step;
            step.spinner = Spinner::start("x", SpinnerLayout::Step);
            set_active_spinner(*step.spinner);
            ASSERT_TRUE(active_spinner().has_value());
        }
        EXPECT_FALSE(active_spinner().has_value());
        set_spinner_sink_for_tests(nullptr);
    });
}

}  // namespace
}  // namespace brenwick::tui
