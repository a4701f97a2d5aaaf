/*
 * Follows a doctor run from a temporary workspace and a loopback gateway to its three outputs: the
 * JSON document, the printed card and the summary text handed back to the caller.
 * gather_doctor_report collects the state, build_doctor_json and print_doctor_card present it, and
 * run_doctor_diagnostics and run_doctor_blocking cover the whole run. The later tests check the
 * pieces alone: tool probes, their wording and the shortening of long text. Standard output is
 * captured for the whole process, so one capture must be read out before the next begins.
 */
#include "doctor/doctor.hpp"

#include <gtest/gtest.h>

#include "doctor/loopback_server.hpp"
#include "doctor/project.hpp"
#include "doctor/workspace_fixture.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "tui/style.hpp"

namespace brenwick::doctor {
namespace {

using testing_support::LoopbackServer;
using testing_support::TempWorkspace;

// Passes an identity on the command line so that commits work on a machine with no git user
// configured. A failing command marks the test as failed, but ASSERT_TRUE returns from this helper
// alone and the calling test runs on.
void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"git", "-c", "user.email=t@e", "-c", "user.name=t"};
    // The -c options belong to git itself and must stand before the subcommand, so the caller's
    // arguments go at the end.
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = platform::run_capture(o);
    ASSERT_TRUE(r && r->exit_code == 0) << args.front();
}

class DoctorTest : public ::testing::Test {
protected:
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{}); }
    // The mode is set through a global function, so without this reset the override would carry
    // over into later tests of the same process.
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    // The cloudflare back end is the one probed through /health. JSON output is switched on here,
    // so tests that read the card from a full run must turn it off again.
    Cli gateway_settings(const LoopbackServer& server) {
        Cli s;
        s.backend = "cloudflare";
        s.cf_url = server.base();
        s.json = true;
        return s;
    }
    TempWorkspace ws;
};

TEST_F(DoctorTest, HealthyGatewayGivesHealthyJsonAndOperationalCard) {
    LoopbackServer server;
    server.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    ws.put("Cargo.toml", "[package]\nname='x'\n");
    Cli s = gateway_settings(server);
    DoctorInputs in{ws.root().string(), true};

    ::testing::internal::CaptureStdout();
    // The run answers twice: the JSON document goes to standard output and the summary is the
    // return value, so the captured text holds just the document.
    auto summary = run_doctor_diagnostics(in, http::HttpClient{}, s);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(summary);
    auto doc = json::parse(out);
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ((*doc)["status"], "healthy");
    EXPECT_EQ((*doc)["backend"]["status"], "online");
    EXPECT_EQ((*doc)["backend"]["endpoint"], server.base());
    EXPECT_EQ((*doc)["workspace"]["project_type"], "Rust (Cargo)");
    EXPECT_EQ((*doc)["workspace"]["git"], false);
    EXPECT_EQ((*doc)["workspace"]["branch"], "none");
    // The JSON carries the configured command, and none was set. The detected one shows up in the
    // summary instead, marked "(auto: cargo test)".
    EXPECT_TRUE((*doc)["config"]["test_cmd"].is_null());
    // Sorted keys, two-space indent, one document and a line feed.
    EXPECT_TRUE(out.starts_with("{\n  \"backend\": {\n    \"endpoint\""));
    EXPECT_TRUE(out.ends_with("}\n"));
    EXPECT_NE(summary->find("| Git: none |"), std::string::npos);
    EXPECT_NE(summary->find("Test Cmd: (auto: cargo test)"), std::string::npos);
    EXPECT_TRUE(summary->starts_with("[Local UI Event: User ran /doctor]\nWorkspace: "));

    s.json = false;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_doctor_diagnostics(in, http::HttpClient{}, s));
    std::string card = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(card.find("✔ cloudflare ("), std::string::npos) << card;
    EXPECT_NE(card.find("✔ All systems operational. Ready for autonomous remediation."), std::string::npos);
    EXPECT_NE(card.find("[!] Non-git directory"), std::string::npos);
    // The corner is drawn for the last row, so this also fixes docker as the end of the tool list.
    EXPECT_NE(card.find("└─ docker"), std::string::npos);
}

TEST_F(DoctorTest, BrokenGatewayIsDegradedEverywhere) {
    LoopbackServer server;
    server.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.status = 502;
        res.set_content(R"({"message":"upstream gone"})", "application/json");
    });
    Cli s = gateway_settings(server);
    s.test_cmd = "make check";
    // Gathering prints nothing, so the same report can be checked first as JSON and then as a
    // card.
    DoctorReport r = gather_doctor_report({ws.root().string(), false}, http::HttpClient{}, s);
    json::Json doc = build_doctor_json(r, s);
    EXPECT_EQ(doc["status"], "degraded");
    EXPECT_EQ(doc["backend"]["status"], "degraded");
    EXPECT_EQ(doc["backend"]["notice"], "upstream gone");
    EXPECT_EQ(doc["config"]["test_cmd"], "make check");
    // A configured command appears as it is, without the "(auto: ...)" wrapping given to a
    // detected one.
    EXPECT_EQ(r.test_command_text, "make check");

    ::testing::internal::CaptureStdout();
    print_doctor_card(r, s);
    std::string card = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(card.find("[FAIL] cloudflare (degraded)"), std::string::npos) << card;
    EXPECT_NE(card.find("HTTP 502"), std::string::npos);
    EXPECT_NE(card.find("Platform Notice:"), std::string::npos);
    EXPECT_NE(card.find("[!] Gateway or dependencies degraded. Review diagnostics above."), std::string::npos);
}

TEST_F(DoctorTest, MaintenanceHasItsOwnVerdict) {
    DoctorReport r;
    // Filled in by hand as status, detail, latency and notice, so no server is needed to reach the
    // maintenance wording.
    r.backend = {"maintenance", "deploying", 12, "deploying"};
    r.tools.push_back({"docker", probe::Missing{}});
    Cli s;
    ::testing::internal::CaptureStdout();
    print_doctor_card(r, s);
    std::string card = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(card.find("[MAINTENANCE] Active gateway maintenance"), std::string::npos);
    EXPECT_NE(card.find("[MAINTENANCE] Gateway in maintenance mode. Retry once operations resume."), std::string::npos);
    // This mark comes from the docker row, the one tool in the report; the back end's own row says
    // [MAINTENANCE].
    EXPECT_NE(card.find("[FAIL]"), std::string::npos);
    EXPECT_NE(card.find("Not installed in PATH"), std::string::npos);
    // The card has a separate verdict for maintenance, but the overall JSON status folds it into
    // degraded.
    EXPECT_EQ(build_doctor_json(r, s)["status"], "degraded");
    EXPECT_TRUE(build_doctor_json(r, s)["toolchains"]["docker"].is_null());
}

TEST_F(DoctorTest, GitStateOfARepositoryWithUntrackedFilesAndDetachedHead) {
    auto git_found = run_first_output_line("git", {"--version"});
    ASSERT_TRUE(git_found) << "git is a test peer";
    // Naming the branch keeps the test independent of the machine's default branch setting. The
    // first report is made before any commit exists, and the branch must be known even then.
    git(ws.root(), {"init", "-q", "-b", "trunk"});
    ws.put("a.txt", "x");
    Cli s;
    // A back end the doctor does not know gives unknown at 0 ms without a server to ask, which
    // keeps these tests about git.
    s.backend = "none-such";
    DoctorReport r = gather_doctor_report({ws.root().string(), false}, http::HttpClient{}, s);
    EXPECT_TRUE(r.is_git_repo);
    EXPECT_EQ(r.branch, "trunk");
    EXPECT_FALSE(r.clean);
    EXPECT_EQ(r.backend.status, "unknown");
    // The toolchain rows reflect this machine: git answers here.
    EXPECT_TRUE(std::holds_alternative<probe::Found>(r.tools.front().probe));

    git(ws.root(), {"add", "."});
    git(ws.root(), {"commit", "-q", "-m", "one"});
    git(ws.root(), {"checkout", "-q", "--detach"});
    r = gather_doctor_report({ws.root().string(), false}, http::HttpClient{}, s);
    EXPECT_EQ(r.branch, "");
    EXPECT_TRUE(r.clean);
    // The two spaces after "Git:" enclose the empty branch name of a detached head; a folder
    // outside a repository says none there.
    EXPECT_NE(r.summary.find("| Git:  | Backend: none-such (unknown, 0ms)"), std::string::npos) << r.summary;
}

// The repository reported is the one git uses: the larger repository a
// folder sits in, named; a git dir kept apart that git may not use here is
// reported as git's refusal, not as a detached repository.
TEST_F(DoctorTest, GitStateIsTheRepositoryGitUses) {
    Cli s;
    s.backend = "none-such";
    git(ws.root(), {"init", "-q", "-b", "trunk"});
    ws.put("pkg/lib/a.txt", "x");
    git(ws.root(), {"add", "."});
    git(ws.root(), {"commit", "-q", "-m", "one"});
    // This folder has no .git of its own, so the report has to find the repository two levels up.
    const std::filesystem::path sub = ws.root() / "pkg" / "lib";
    DoctorReport r = gather_doctor_report({sub.string(), false}, http::HttpClient{}, s);
    EXPECT_TRUE(r.is_git_repo);
    EXPECT_EQ(r.branch, "trunk");
    EXPECT_TRUE(r.clean);
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved before it is compared.
    EXPECT_EQ(r.repository_root, std::filesystem::canonical(ws.root()).string());
    ::testing::internal::CaptureStdout();
    print_doctor_card(r, s);
    const std::string card = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(card.find("✔ trunk (Clean) in " + std::filesystem::canonical(ws.root()).string()), std::string::npos)
        << card;

    const std::filesystem::path apart = ws.root() / "apart";
    std::filesystem::create_directories(apart);
    // This leaves a .git file in apart that points to store.git. The folder also lies inside the
    // trunk repository, and the refusal must not make the report fall back to that outer one.
    git(apart, {"init", "-q", "--separate-git-dir", (ws.root() / "store.git").string()});
    r = gather_doctor_report({apart.string(), false}, http::HttpClient{}, s);
    EXPECT_FALSE(r.is_git_repo);
    ASSERT_TRUE(r.git_refusal.has_value());
    EXPECT_NE(r.git_refusal->find("core.worktree"), std::string::npos) << *r.git_refusal;
    EXPECT_NE(r.summary.find("| Git: refused |"), std::string::npos) << r.summary;
}

TEST_F(DoctorTest, InteractiveCtrlCDuringTheBackEndCheckPrintsTheInterruptLine) {
    LoopbackServer slow;
    // The back end answers only after the doctor was interrupted (or at the
    // wait's limit), so the interrupt always lands during the check.
    std::atomic<bool> asked{false}, interrupted{false};
    slow.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        // The steps hang together in a ring: this flag lets the presser interrupt, the interrupt
        // ends the blocking call, and the flag set after that call releases this handler.
        asked = true;
        ::brenwick::testing::eventually([&] { return interrupted.load(); });
        res.status = 200;
    });
    Cli s = gateway_settings(slow);
    s.json = false;
    // Needs a thread of its own, started beforehand, because run_doctor_blocking holds the test's
    // thread until the check ends.
    std::thread presser([&] {
        // Ctrl+C once the check is under way (or at the wait's limit).
        ::brenwick::testing::eventually([&] { return asked.load(); });
        platform::CtrlC::interrupt();
    });
    ::testing::internal::CaptureStdout();
    auto summary = run_doctor_blocking({ws.root().string(), false}, http::HttpClient{}, s);
    interrupted = true;
    std::string out = ::testing::internal::GetCapturedStdout();
    // Joined before the first ASSERT: leaving the test with the thread still joinable would end
    // the whole process through std::terminate.
    presser.join();
    EXPECT_FALSE(summary);
    EXPECT_NE(out.find("[INTERRUPTED] Doctor cancelled by user."), std::string::npos) << out;
    EXPECT_EQ(out.find("DOCTOR: Environment"), std::string::npos);

    // Both flags are still true, so the handler now answers at once. The second run must finish
    // normally, which also shows that the earlier Ctrl+C does not carry over.
    s.json = true;
    ::testing::internal::CaptureStdout();
    summary = run_doctor_blocking({ws.root().string(), false}, http::HttpClient{}, s);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->starts_with(kDoctorEventPrefix));
}

TEST(ToolchainText, SummaryAndJsonForms) {
    struct Case {
        ToolProbe probe;
        const char* summary;
        // std::nullopt stands for a tool that is missing, which the document shows as null.
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {probe::Found{"git 2.39"}, "git=OK(git 2.39)", "git 2.39"},
        {probe::FoundInVenv{"pytest 8", ".venv/Scripts/pytest.exe"}, "git=OK(pytest 8, .venv/Scripts/pytest.exe)",
         "pytest 8 (.venv/Scripts/pytest.exe)"},
        {probe::FoundOffPath{"cargo 1.7", "~/.cargo/bin"}, "git=WARN(cargo 1.7, ~/.cargo/bin; add to PATH)",
         "cargo 1.7 (in ~/.cargo/bin; not in PATH)"},
        {probe::Missing{}, "git=MISSING", std::nullopt},
    };
    for (const auto& c : cases) {
        // The label is git for each case although some probes speak of pytest or cargo: the name
        // comes from the argument, not from the probe.
        EXPECT_EQ(toolchain_summary_entry("git", c.probe), c.summary);
        EXPECT_EQ(toolchain_json_value(c.probe), c.json);
    }
}

TEST(ToolchainProbe, UserBinFolderAndVenvOnlyWhenTrusted) {
    TempWorkspace home;
    home.put_executable(".cargo/bin/bw-fake-tool", "#!/bin/sh\necho 'fake 1.0'\n");
    home.put(".local/bin/bw-fake-tool.exe/");  // a directory of that name does not count
    home.put_executable(".venv/bin/bw-venv-tool", "#!/bin/sh\necho 'venv 2.0'\n");
    const char* old_home = getenv("HOME");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string saved = old_home ? old_home : "";
    // One folder serves as both the home and the workspace, so the .cargo and .venv tools can be
    // looked up from the same tree.
    setenv("HOME", home.root().c_str(), 1);
    ToolProbe off = probe_toolchain(home.root(), "bw-fake-tool", {"--version"}, false, true);
    ToolProbe venv_trusted = probe_toolchain(home.root(), "bw-venv-tool", {"--version"}, true, true);
    // Differs from the call above in the last flag alone, and that is enough to turn a tool that
    // is there into a missing one.
    ToolProbe venv_untrusted = probe_toolchain(home.root(), "bw-venv-tool", {"--version"}, true, false);
    unsetenv("HOME");
    ToolProbe no_home = probe_toolchain(home.root(), "bw-fake-tool", {"--version"}, false, true);
    // Put back before the assertions, since a failed ASSERT leaves the test at once and would skip
    // it.
    if (old_home) setenv("HOME", saved.c_str(), 1);

    ASSERT_TRUE(std::holds_alternative<probe::FoundOffPath>(off));
    EXPECT_EQ(std::get<probe::FoundOffPath>(off).dir_label, "~/.cargo/bin");
    EXPECT_EQ(std::get<probe::FoundOffPath>(off).version, "fake 1.0");
    ASSERT_TRUE(std::holds_alternative<probe::FoundInVenv>(venv_trusted));
    EXPECT_EQ(std::get<probe::FoundInVenv>(venv_trusted).command, ".venv/bin/bw-venv-tool");
    EXPECT_TRUE(std::holds_alternative<probe::Missing>(venv_untrusted));
    EXPECT_TRUE(std::holds_alternative<probe::Missing>(no_home));
}

TEST(DoctorCard, ShortensLongDetailToWidthLessEight) {
    std::string detail(200, 'x');
    // The dots count towards the limit: 49 characters and 3 dots make 52.
    EXPECT_EQ(shorten_chars(detail, 52), std::string(49, 'x') + "...");
    EXPECT_EQ(shorten_chars("short", 52), "short");
    // Six letters of two bytes each: the limit counts characters, so 2 letters and 3 dots make 5
    // and no letter is cut in half.
    EXPECT_EQ(shorten_chars("éééééé", 5), "éé...");
    // A limit of 3 has room for the dots alone, so the text comes back whole and longer than the
    // limit.
    EXPECT_EQ(shorten_chars("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace brenwick::doctor
