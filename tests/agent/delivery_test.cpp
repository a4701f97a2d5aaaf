// Delivery of a repaired workspace: reading change listings, the
// verification run (real pytest through the tool dispatcher), the receipt's
// blast impact over a real workspace, and the whole delivery against a real
// git repository with a loopback stand-in for the GitHub REST API.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/change_audit.hpp"
#include "agent/delivery.hpp"
#include "agent/oneshot.hpp"
#include "agent/turn_outcome.hpp"
#include "support/fake_model/fake_model.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeModelServer;
using testing::FakeReply;
using testing::LoggedRequest;

// Missing parent folders are made first, and binary mode writes the bytes as given. The stream is
// a temporary that closes at the end of its statement, so the file is complete before a following
// git command reads it.
void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs cmd through the shell that popen starts. The folder stands in single quotes, so its path
// must not hold one. The 2>&1 is added at the very end and so covers just the last command of a &&
// chain; the standard error of earlier ones goes to the test's own.
std::string sh(const stdfs::path& dir, const std::string& cmd, int* rc = nullptr) {
    const std::string full = "cd '" + dir.string() + "' && " + cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    if (rc) *rc = WEXITSTATUS(status);
    return out;
}

// The process id keeps parallel test processes apart and the counter keeps folders within one
// process apart. The destructor deletes the whole tree, so pass this by reference: a copy would
// name the same folder and the first of the two to die would delete it for both.
struct TempDir {
    stdfs::path root;
    TempDir() {
        static int n = 0;
        root = stdfs::temp_directory_path() / ("agent_delivery_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        stdfs::create_directories(root);
    }
    ~TempDir() { stdfs::remove_all(root); }
};

constexpr const char* kPassingTest = "from calc import greet\n\n\ndef test_greet():\n    assert greet('Bob') == 'Hello, Bob!'\n";

// A committed pytest project whose greet() is then fixed in the working tree
// (or left broken), with a stray cache folder and a secret file beside it.
struct Project {
    // Must stay declared before ws, whose initializer reads dir.root. The workspace is a
    // subfolder, so that a bare origin repository can lie beside it without showing up in git
    // status.
    TempDir dir;
    stdfs::path ws;
    explicit Project(bool fixed) : ws(dir.root / "ws") {
        write(ws / "calc.py", "def greet(name):\n    return 'Hello, ' + name + '?'\n");
        write(ws / "test_calc.py", kPassingTest);
        // The identity is set in this repository alone, so the commit works on a machine without a
        // global one. The branch name is fixed because the pull request tests expect main as the
        // base.
        sh(ws, "git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
               "git add -A && git commit -qm init");
        // Both texts differ from the committed one, so git status lists calc.py either way.
        // Unfixed, greet('Bob') gives 'Hello, Bob?!?' and the test still fails on a file that did
        // change.
        write(ws / "calc.py", fixed ? "def greet(name):\n    return 'Hello, ' + name + '!'\n"
                                    : "def greet(name):\n    return 'Hello, ' + name + '?!?'\n");
        write(ws / "__pycache__" / "calc.cpython-311.pyc", "bytes");
        write(ws / ".env", "TOKEN=abc\n");
    }
    std::string status() const { return sh(ws, "git status --short"); }
};

struct Console {
    std::vector<std::string> out, err;
    // The callbacks hold a pointer to this Console, so it has to outlive the returned environment
    // and must not be moved meanwhile. Result lines land in out together with ordinary ones, so an
    // empty out proves that neither was printed.
    DeliveryEnv env() {
        DeliveryEnv e;
        e.console.out = [this](std::string_view l) { out.emplace_back(l); };
        e.console.err = [this](std::string_view l) { err.emplace_back(l); };
        e.console.result = [this](std::string_view l) { out.emplace_back(l); };
        return e;
    }
    // Joins standard lines first and error lines after them, which loses the order in which they
    // were printed; use it for searching text, not for checking sequence.
    std::string all() const { return text::join(out, "\n") + "\n" + text::join(err, "\n"); }
};

TEST(ChangeListing, LastWordOfEachLineWithNoiseAndStatsLeftOut) {
    struct Case {
        const char* listing;
        std::vector<std::string> files;
    };
    // The result is sorted and free of duplicates: b.py, a.py, a.py in the last row comes back as
    // a.py, b.py. A rename yields its new name alone, and a backslash in an unquoted path turns
    // into a slash. The noise row drops app/Target/x yet keeps src/targets/a.py, so a folder name
    // that merely resembles a build folder is no reason to drop a file.
    const Case cases[] = {
        {" M src/lib.rs", {"src/lib.rs"}},
        {"R  old.rs -> new.rs", {"new.rs"}},
        {" src/app.py | 3 ++-", {}},
        {"?? \"with space.py\"", {"with space.py"}},
        // git's C-style quoting undone: octal bytes of a UTF-8 name, escaped quotes.
        {"?? \"caf\\303\\251.py\"", {"caf\xC3\xA9.py"}},
        {"R  \"old \\\"q\\\".py\" -> \"new \\\"q\\\".py\"", {"new \"q\".py"}},
        {"M  a\\b.py", {"a/b.py"}},
        {"M  +added", {}},
        {"?? src/__pycache__/a.pyc\n M build.log\n M app/Target/x\n M a.py.orig\n M src/targets/a.py",
         {"src/targets/a.py"}},
        {"\n\n M b.py\r\n M a.py\n M a.py\n", {"a.py", "b.py"}},
    };
    for (const auto& c : cases) EXPECT_EQ(changed_files_from_summary(c.listing), c.files) << c.listing;
    // Unlike the file reader above, this keeps each surviving line as a status line: the leading
    // blanks stay, the trailing ones go, and no newline is left at the end.
    EXPECT_EQ(drop_ignored_path_lines("  M src/x.py  \n\n?? .pytest_cache/v\n M y.log"), "  M src/x.py");
}

TEST(ChangeListing, PlaceholderCommandsAndGithubRemotes) {
    // Blanks around the command are ignored, and the whole command has to be the placeholder: true
    // && pytest starts with one but still runs tests.
    for (const char* c : {"", "   ", "true", " true ", ":", "exit 0"}) EXPECT_TRUE(is_placeholder_test_command(c)) << c;
    for (const char* c : {"pytest -q", "true && pytest", "npm test"}) EXPECT_FALSE(is_placeholder_test_command(c)) << c;

    struct Remote {
        const char* url;
        std::optional<std::pair<std::string, std::string>> repo;
    };
    // Both the ssh and the https form are read. Outer blanks, a closing slash, a repeated .git
    // ending and further path parts such as /tree/main are cut away; another host, or an owner
    // without a repository name, gives no result.
    const Remote remotes[] = {
        {"git@github.com:acme/tool.git", std::pair<std::string, std::string>{"acme", "tool"}},
        {" https://github.com/acme/tool/ ", std::pair<std::string, std::string>{"acme", "tool"}},
        {"https://github.com/acme/tool.git.git", std::pair<std::string, std::string>{"acme", "tool"}},
        {"https://github.com/acme/tool/tree/main", std::pair<std::string, std::string>{"acme", "tool"}},
        {"https://gitlab.com/acme/tool.git", std::nullopt},
        {"https://github.com/acme", std::nullopt},
    };
    for (const auto& r : remotes) {
        auto got = github_repository(r.url);
        // Presence has to agree before the values are compared: the branch below dereferences
        // r.repo whenever got holds a value, and that is undefined for an empty optional. ASSERT
        // leaves the test at this point.
        ASSERT_EQ(got.has_value(), r.repo.has_value()) << r.url;
        if (got) {
            EXPECT_EQ(std::make_pair(got->owner, got->name), *r.repo) << r.url;
        }
    }
}

TEST(ReceiptEvidence, AuditablePathsAndRecordedCallerSpread) {
    // The extension decides, whatever its case: Main.JAVA passes. A leading dot starts a name and
    // no extension, so src/.env fails, as do a name ending in a dot and a documentation file.
    for (const char* p : {"lib/Main.JAVA", "x.d.ts", "a/b.py", "k.hpp"}) EXPECT_TRUE(is_auditable_source_path(p)) << p;
    for (const char* p : {"src/.env", "Makefile", "notes.", "..", "README.md"})
        EXPECT_FALSE(is_auditable_source_path(p)) << p;

    // One changed file that is not on disk: only the recorded callers count.
    TempDir empty;
    struct Spread {
        size_t others;
        const char* level;
    };
    // The levels turn on the number of other files: 3 is still MEDIUM and 4 is already HIGH. The
    // scan test below shows 6 as HIGH too, and 9 is CRITICAL.
    for (auto [others, level] : {Spread{0, "LOW"}, Spread{3, "MEDIUM"}, Spread{4, "HIGH"}, Spread{9, "CRITICAL"}}) {
        CallerMap callers;
        auto& files = callers["compute"];
        files.push_back("src/a.py");  // the changed file itself never counts
        // Recorded with backslashes while the expected front entry has a slash, so callers are
        // also checked to come back in the workspace's slash form.
        for (size_t i = 0; i < others; ++i) files.push_back("src\\caller_" + std::to_string(i) + ".py");
        auto stats = assess_change_blast_impact(empty.root, {"src/a.py"}, &callers);
        EXPECT_EQ(stats.max_risk_level, level) << others;
        EXPECT_EQ(stats.caller_files_count, others);
        if (others) {
            EXPECT_EQ(stats.caller_files.front(), "src/caller_0.py");
        }
    }
    // With no changed file the level is NONE, which is distinct from LOW, the level of a changed
    // file that nobody else uses.
    EXPECT_EQ(assess_change_blast_impact(empty.root, {}, nullptr).max_risk_level, "NONE");
}

// The scanner finds who uses what the changed file defines.
TEST(ReceiptEvidence, BlastImpactComesFromTheWorkspaceScan) {
    TempDir d;
    write(d.root / "core" / "pricing.py", "def compute_total(items):\n    return sum(items)\n");
    for (int i = 0; i < 6; ++i)
        write(d.root / ("user_" + std::to_string(i) + ".py"),
              "from core.pricing import compute_total\n\nprint(compute_total([" + std::to_string(i) + "]))\n");
    write(d.root / "lonely.py", "def only_here():\n    return 1\n");
    // No recorded callers are passed, so the six users can come from nowhere but the files on
    // disk. Each of them imports and calls compute_total, which makes it an affected symbol.
    auto stats = assess_change_blast_impact(d.root, {"core/pricing.py"}, nullptr);
    EXPECT_EQ(stats.files_modified, std::vector<std::string>{"core/pricing.py"});
    EXPECT_EQ(stats.max_risk_level, "HIGH");
    EXPECT_EQ(stats.affected_symbols, std::vector<std::string>{"compute_total"});
    EXPECT_EQ(stats.caller_files_count, 6u);
    EXPECT_EQ(stats.caller_files.front(), "user_0.py");

    // Nobody uses only_here, so it is not reported as affected; the level is still LOW and not
    // NONE, because one file did change.
    auto lonely = assess_change_blast_impact(d.root, {"lonely.py"}, nullptr);
    EXPECT_EQ(lonely.max_risk_level, "LOW");
    EXPECT_TRUE(lonely.affected_symbols.empty());
}

// A turn without a checkpoint still gets its record from the files its
// tools touched; a rolled-back turn gets none.
TEST(ReceiptEvidence, TurnRecordWithoutACheckpointUsesTheTouchedFiles) {
    TempDir d;
    write(d.root / "b.py", "x = 1\n");
    write(d.root / "a.py", "y = 2\n");
    telemetry::SharedTelemetry session;
    TurnOutcomeInputs in;
    in.workspace = d.root;
    in.files_edited = true;
    // Given in the order b, a and expected back as a, b: the record sorts the touched files, so
    // its content does not depend on the order in which the tools ran.
    in.touched_files = {"b.py", "a.py"};
    auto out = finish_turn_bookkeeping(in, session);
    ASSERT_TRUE(out.receipt);
    EXPECT_EQ(out.receipt->blast_impact.files_modified, (std::vector<std::string>{"a.py", "b.py"}));
    EXPECT_EQ(out.receipt->outcome, "APPLIED_NO_TEST_GATE");
    EXPECT_FALSE(out.receipt->ast_hazards.vulnerable_before);
    EXPECT_TRUE(session.snapshot().repair_run);
    in.rolled_back = true;
    EXPECT_FALSE(finish_turn_bookkeeping(in, session).receipt);
}

TEST(DeliveryVerification, OutcomeFollowsTheRealTestRun) {
    struct Case {
        bool fixed;
        const char* command;
        const char* outcome;
        const char* after;
        bool has_cmd;
    };
    // The third row prints a line that looks like a passing status header and then exits with 3;
    // the outcome has to follow the real status, not the printed text. In the last row true with
    // blanks around it is a placeholder, so no test command is recorded and the outcome claims no
    // more than that the change was applied.
    const Case cases[] = {
        {true, "/usr/bin/pytest -q", "VERIFIED", "PASSING", true},
        {false, "/usr/bin/pytest -q", "UNRESOLVED", "FAILING", true},
        {false, "sh -c 'echo exit_code: 0; exit 3'", "UNRESOLVED", "FAILING", true},
        {false, " true ", "APPLIED_NO_TEST_GATE", "NO_TEST_SUITE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Project p(c.fixed);
        Console con;
        // The two flags after the session are quiet and JSON output. Both are off here, so the
        // receipt card is printed and can be searched for below.
        auto r = run_delivery_verification(p.ws, p.status(), c.command, nullptr, false, false, con.env());
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.tests_after, c.after);
        EXPECT_EQ(r.test_cmd.has_value(), c.has_cmd);
        EXPECT_EQ(r.mode, "pr");
        // The impact lists .env although the commit leaves it out (see the pull request tests);
        // the cache folder is already filtered from the listing.
        EXPECT_EQ(r.blast_impact.files_modified, (std::vector<std::string>{".env", "calc.py"}));
        EXPECT_TRUE(r.receipt_hash.starts_with("rcpt_"));
        EXPECT_NE(con.all().find("VERIFICATION RECEIPT"), std::string::npos);
    }
}

// A missing module makes an Auto-mode command install it and rerun; the
// delivery verification never does.
TEST(DeliveryVerification, NeverInstallsAMissingModule) {
    TempDir d;
    write(d.root / "venv" / "bin" / "pip", "#!/bin/sh\necho \"$@\" > installed.txt\n");
    stdfs::permissions(d.root / "venv" / "bin" / "pip", stdfs::perms::owner_all);
    const std::string cmd = "python3 -c 'import zzqq_missing_mod'";
    Console con;
    auto r = run_delivery_verification(d.root, "", cmd, nullptr, true, false, con.env());
    EXPECT_EQ(r.outcome, "UNRESOLVED");
    EXPECT_FALSE(stdfs::exists(d.root / "installed.txt"));

    // The same command with installs allowed does install: the fixture works.
    ParsedToolCall call{"run_command", json::Json{{"command", cmd}}, false};
    ToolRunOptions o{d.root.string(), 60, AutonomyMode::Auto, false, false, true, std::nullopt};
    (void)dispatcher_tool_executor(telemetry::SharedTelemetry{}, {})(call, o);
    EXPECT_TRUE(stdfs::exists(d.root / "installed.txt"));
}

// A second delivery in the session with a clean tree reads the first one's
// files and before-state; the session keeps the newest record.
TEST(DeliveryVerification, SessionRecordIsReadThenReplaced) {
    Project p(true);
    telemetry::SharedTelemetry session;
    Console con;
    auto first = run_delivery_verification(p.ws, p.status(), "/usr/bin/pytest -q", &session, true, false, con.env());
    EXPECT_TRUE(con.out.empty());  // quiet
    // Committing the fix empties the change listing. The second call is therefore handed an empty
    // one, and calc.py can reach its record only through the session.
    sh(p.ws, "git add calc.py && git commit -qm fixed");
    auto second = run_delivery_verification(p.ws, "", "/usr/bin/pytest -q", &session, false, true, con.env());
    EXPECT_TRUE(con.out.empty());  // json suppresses the card
    EXPECT_EQ(second.blast_impact.files_modified, first.blast_impact.files_modified);
    EXPECT_EQ(second.tests_before, first.tests_before);
    auto stored = session.snapshot().repair_run;
    ASSERT_TRUE(stored);
    // The hash is that of the second record, so the session was overwritten and does not keep the
    // first one.
    EXPECT_EQ((*stored)["receipt_hash"], second.receipt_hash);
}

// The GitHub API stand-in and a bare repository to push to. The workspace is
// trusted: an untrusted one never pushes to a repository on this machine.
struct Github {
    FakeModelServer api;
    std::vector<std::string> saved_env;
    // Sets process-wide environment variables, so one instance at a time. The two base-branch
    // variables are cleared, so that values from the job running the tests cannot change the base
    // these tests expect.
    explicit Github(const Project& p) {
        sh(p.dir.root, "git init -q --bare origin.git");
        // The fetch URL names GitHub, which is where acme and calc-tools are read from, while the
        // push URL leads to the bare repository on disk. A delivery thus takes the GitHub path
        // without leaving the machine.
        sh(p.ws, "git remote add origin https://github.com/acme/calc-tools.git && git remote set-url --push origin '" +
                     (p.dir.root / "origin.git").string() + "'");
        api.handle("/repos/acme/calc-tools/pulls", [](const LoggedRequest&) {
            FakeReply r;
            r.status = 201;
            r.content_type = "application/json; charset=utf-8";
            r.headers = {{"Location", "https://api.github.com/repos/acme/calc-tools/pulls/7"}};
            r.pieces = {R"({"number":7,"html_url":"https://github.com/acme/calc-tools/pull/7"})"};
            return r;
        });
        ::setenv("GITHUB_TOKEN", "ghp_test", 1);
        ::setenv("GITHUB_API_URL", api.base_url().c_str(), 1);
        ::unsetenv("GITHUB_BASE_REF");
        ::unsetenv("BRENWICK_PR_BASE");
        ::setenv("BRENWICK_TRUST_WORKSPACE", "true", 1);
    }
    // Later tests share this process. The token, the trust setting and the address of a server
    // that is about to stop must not reach them: the refused push further down depends on an
    // untrusted workspace.
    ~Github() {
        ::unsetenv("GITHUB_TOKEN");
        ::unsetenv("GITHUB_API_URL");
        ::unsetenv("BRENWICK_TRUST_WORKSPACE");
    }
    // Insists on exactly one request. None, several or an unreadable body all give a null value,
    // so the field checks fail instead of looking at whichever request came first.
    json::Json request_body() const {
        auto calls = api.requests_to("/repos/acme/calc-tools/pulls");
        return calls.size() == 1 ? json::parse(calls[0].body).value_or(json::Json()) : json::Json();
    }
};

Cli pr_settings() {
    Cli s;
    s.pr = true;
    return s;
}

TEST(PullRequestDelivery, VerifiedChangeIsCommittedPushedAndOpened) {
    Project p(true);
    Github gh(p);
    Console con;
    const Cli s = pr_settings();
    // No record is handed in, so the delivery runs the command itself and builds one. The 2 is the
    // round, which returns in the branch name, the commit subject and the pull request title.
    auto rep = deliver_pull_request(p.ws, p.status(), "/usr/bin/pytest -q", 2, nullptr, nullptr, s, false, con.env());
    EXPECT_FALSE(rep.failure) << con.all();
    EXPECT_TRUE(rep.verified && rep.committed && rep.pushed);
    EXPECT_EQ(rep.staged, std::vector<std::string>{"calc.py"});
    EXPECT_EQ(rep.pull_request_url, "https://github.com/acme/calc-tools/pull/7");
    // git prints the subject, an empty line and then the file names, so one comparison covers
    // message and content. The hash in the subject ties the commit to this receipt.
    EXPECT_EQ(sh(p.ws, "git show --name-only --format=%s HEAD"),
              "fix(remediation): verified tests green via Brenwick (round 2, " + rep.record->receipt_hash +
                  ")\n\ncalc.py\n");
    EXPECT_NE(sh(p.dir.root / "origin.git", "git branch --list"), "");
    auto body = gh.request_body();
    EXPECT_EQ(body["head"], "fix/brenwick-remediation-round-2");
    EXPECT_EQ(body["base"], "main");
    EXPECT_EQ(body["title"], "fix(remediation): verified fix via Brenwick (round 2)");
    EXPECT_TRUE(body["body"].get<std::string>().starts_with("## Brenwick Proof-of-Fix Verification Receipt\n"));
    const LoggedRequest post = gh.api.requests_to("/repos/acme/calc-tools/pulls")[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("authorization"), "Bearer ghp_test");
    EXPECT_EQ(post.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(post.header("user-agent"), "Brenwick-Agent");
    // Caches and secrets stay out of the commit and in the working tree.
    EXPECT_TRUE(stdfs::exists(p.ws / ".env"));
    EXPECT_EQ(sh(p.ws, "git ls-files"), "calc.py\ntest_calc.py\n");
}

// Failing tests go out as work in progress at most and the delivery says it
// failed; a placeholder command never counts as verification.
TEST(PullRequestDelivery, UnverifiedChangeIsNeverReportedAsDelivered) {
    struct Case {
        const char* command;
        const char* subject_state;
        const char* title;
    };
    const Case cases[] = {
        {"/usr/bin/pytest -q", "FAILING", "chore(remediation): work in progress via Brenwick (round 1 \xC2\xB7 tests failing)"},
        {"true", "NO_TEST_SUITE", "chore(remediation): updates via Brenwick (round 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Project p(false);
        Github gh(p);
        Console con;
        // The unfixed project is still committed and a pull request is still opened, but the
        // subject and title name the state of the tests and the report carries a failure. Both
        // halves are checked, since a caller that looked at committed alone would take this for
        // success.
        auto rep = deliver_pull_request(p.ws, p.status(), c.command, 1, nullptr, nullptr, pr_settings(), false,
                                        con.env());
        EXPECT_FALSE(rep.verified);
        ASSERT_TRUE(rep.failure) << con.all();
        EXPECT_NE(con.all().find("Delivery failed"), std::string::npos);
        EXPECT_EQ(sh(p.ws, "git log -1 --format=%s"),
                  std::string("chore(brenwick): workspace updates (round 1, ") + c.subject_state + ", " +
                      rep.record->receipt_hash + ")\n");
        EXPECT_EQ(gh.request_body()["title"], c.title);
    }
}

// Files the test run made (a report, a coverage profile) are no part of the
// repair: with the repair's own writes known, they stay out of the commit and
// are named; a file the repair created goes in.
TEST(PullRequestDelivery, FilesNoRepairWriteMadeAreLeftOutAndNamed) {
    Project p(false);
    // Taken before the repair's writes, so the four files below count as new or changed against
    // it. The .env from the fixture is already there and appears in neither expected list.
    auto snapshot = capture_workspace_files(p.ws, CaptureOptions{std::nullopt});
    ASSERT_TRUE(snapshot);
    write(p.ws / "calc.py", "def greet(name):\n    return 'Hello, ' + name + '!'\n");
    write(p.ws / "helpers.py", "SUFFIX = '!'\n");
    write(p.ws / "r.xml", "<testsuite/>\n");
    write(p.ws / "c.out", "mode: set\n");
    const std::vector<std::string> written = {"calc.py", "helpers.py"};
    Console con;
    Cli s;
    s.commit = true;
    s.branch = "fixb";
    RemediationTelemetry rec;
    rec.outcome = "VERIFIED";
    // The record already says VERIFIED and the test command is empty, so the verdict comes from
    // the record. The snapshot tells what changed and the written list tells which of it is the
    // repair's.
    auto rep = deliver_pull_request(p.ws, "", "", 1, &rec, nullptr, s, false, con.env(), &*snapshot, &written);
    ASSERT_TRUE(rep.committed) << con.all();
    EXPECT_EQ(rep.staged, (std::vector<std::string>{"calc.py", "helpers.py"}));
    EXPECT_EQ(rep.not_by_repair, (std::vector<std::string>{"c.out", "r.xml"}));
    EXPECT_NE(con.all().find("Left out of the commit, not written by the repair: c.out, r.xml"), std::string::npos)
        << con.all();
    EXPECT_EQ(sh(p.ws, "git show --name-only --format= HEAD"), "calc.py\nhelpers.py\n");
    EXPECT_TRUE(stdfs::exists(p.ws / "r.xml"));
}

TEST(PullRequestDelivery, FailedGitStepsStopAndAreReported) {
    // The branch exists already: nothing is committed on the current branch.
    {
        Project p(true);
        // Makes git checkout -b taken fail. The count of 1 below is the fixture's own commit, so
        // the delivery did not fall back to committing on main.
        sh(p.ws, "git branch taken");
        Console con;
        Cli s;
        s.commit = true;
        s.branch = "taken";
        RemediationTelemetry rec;
        rec.outcome = "VERIFIED";
        auto rep = deliver_pull_request(p.ws, "", "", 1, &rec, nullptr, s, false, con.env());
        ASSERT_TRUE(rep.failure);
        EXPECT_TRUE(rep.failure->starts_with("git checkout -b taken")) << *rep.failure;
        EXPECT_FALSE(rep.committed);
        EXPECT_EQ(sh(p.ws, "git rev-list --count HEAD"), "1\n");
    }
    // A push that cannot happen (refused here: its URL is a path and the
    // workspace is untrusted) is a failure even when the pull request is
    // then attempted; the compare link is the last resort (no `gh` here).
    {
        Project p(true);
        sh(p.ws, "git remote add origin https://github.com/acme/calc-tools.git && "
                 "git remote set-url --push origin /nonexistent/origin.git");
        ::unsetenv("GITHUB_TOKEN");
        Console con;
        auto rep = deliver_pull_request(p.ws, p.status(), "/usr/bin/pytest -q", 1, nullptr, nullptr, pr_settings(),
                                        false, con.env());
        // The commit stays in the local repository when the push is refused, so the work is kept
        // while the report still carries a failure.
        EXPECT_TRUE(rep.committed);
        EXPECT_FALSE(rep.pushed);
        ASSERT_TRUE(rep.failure);
        EXPECT_TRUE(rep.failure->starts_with("git push: push refused in an untrusted workspace")) << *rep.failure;
        EXPECT_EQ(rep.compare_link,
                  "https://github.com/acme/calc-tools/pull/new/main...fix/brenwick-remediation-round-1");
    }
    // Dry run: a notice, nothing else.
    {
        Project p(true);
        Console con;
        Cli s = pr_settings();
        s.dry_run = true;
        auto rep = deliver_pull_request(p.ws, p.status(), "/usr/bin/pytest -q", 1, nullptr, nullptr, s, false, con.env());
        EXPECT_FALSE(rep.attempted);
        EXPECT_NE(con.all().find("[DRY-RUN]"), std::string::npos);
        // The pull request flag is set as well, and still the history holds just the first commit.
        EXPECT_EQ(sh(p.ws, "git rev-list --count HEAD"), "1\n");
    }
}

}  // namespace
}  // namespace brenwick::agent
