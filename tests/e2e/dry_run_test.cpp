// Through the binary: a dry run runs the tests but no script, one-shot and
// under `mcp serve`, test lines over throwaway layers that leave nothing;
// and `mcp serve` refuses at once a command that would wait for a terminal
// it does not have.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"
#include "support/file_text.hpp"
#include "support/fake_model/fake_model.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

// Every file of the workspace with its bytes. pytest's own cache folder is
// left out: where the kernel offers no throwaway layers, the workspace's
// test command runs under a dry run as it always has, cache included.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), root).generic_string();
        if (rel == ".pytest_cache") {
            it.disable_recursion_pending();
            continue;
        }
        files[rel] = it->is_regular_file() ? read_text(it->path()) : std::string("<folder>");
    }
    return files;
}

// Scripts that write when run, and a passing test.
void make_project(const stdfs::path& ws) {
    write_text(ws / "script.sh", "#!/bin/sh\necho ran > ran.txt\n");
    stdfs::permissions(ws / "script.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
    write_text(ws / "script.py", "open('ran.txt', 'w').write('ran')\n");
    write_text(ws / "test_ok.py", "def test_ok():\n    assert True\n");
}

std::string dry_run_notice(const std::string& line) {
    return "[DRY-RUN] Command '" + line + "' was skipped because dry-run mode is enabled.";
}

// The text `s` as it stands inside a JSON string.
std::string as_json_text(const std::string& s) {
    const std::string quoted = json::Json(s).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// The model runs each line in turn, then answers.
void script_lines(FakeModelServer& model, const std::vector<std::string>& lines) {
    std::vector<FakeReply> replies;
    for (const auto& line : lines) replies.push_back(openai_reply(tool_call_text("run_command", {{"command", line}})));
    replies.push_back(openai_reply("Previewed."));
    model.script("/v1/chat/completions", std::move(replies));
}

// What the model or client reads for a script line: under the kernel's
// view the script runs there and its write is refused; without it the
// line is skipped.
void expect_script_held(const std::string& seen, const std::string& line) {
    if (platform::read_only_view_available())
        EXPECT_NE(seen.find("Read-only file system"), std::string::npos) << line << "\n" << seen;
    else
        EXPECT_NE(seen.find(as_json_text(dry_run_notice(line))), std::string::npos) << line << "\n" << seen;
}

// What the model or client reads for `pytest -q`: under the kernel's view
// it runs over the layers and passes; without it the documented fallback
// runs only the run's own test command, which this line is not.
void expect_tests_held(const std::string& seen, const std::string& line) {
    if (platform::read_only_view_available())
        EXPECT_NE(seen.find("1 passed"), std::string::npos) << seen;
    else
        EXPECT_NE(seen.find(as_json_text(dry_run_notice(line))), std::string::npos) << line << "\n" << seen;
}

// One turn in which the model runs both scripts and then the tests, the
// request given as the prompt (one-shot) or on standard input (the session).
TEST(DryRunThroughTheBinary, OneShotAndSessionRunTheTestsAndNoScriptWrites) {
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "session" : "one-shot");
        Sandbox box;
        make_project(box.workspace());
        const auto before = tree_of(box.workspace());
        const std::vector<std::string> lines = {"./script.sh", "python3 script.py", "pytest -q"};
        FakeModelServer model;
        script_lines(model, lines);
        std::vector<std::string> args = {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key",
                                         "sk-test", "-m", "gpt-test", "--dry-run", "--mode", "auto"};
        if (!piped) args.push_back("run the project");
        auto r = run_brenwick(box, args, {}, piped ? std::optional<std::string>("run the project\n") : std::nullopt);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        const auto requests = model.requests_to("/v1/chat/completions");
        ASSERT_EQ(requests.size(), 4u) << r.stdout_text << r.stderr_text;
        expect_script_held(requests[1].body, "./script.sh");
        expect_script_held(requests[2].body, "python3 script.py");
        expect_tests_held(requests[3].body, "pytest -q");
        EXPECT_EQ(tree_of(box.workspace()), before);
    }
}

// The `mcp serve` requests that run each command.
std::string run_command_requests(const std::vector<std::string>& commands) {
    std::string input;
    int id = 1;
    for (const auto& command : commands) {
        const nlohmann::json call = {{"jsonrpc", "2.0"},
                                     {"id", id++},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "run_command"}, {"arguments", {{"command", command}}}}}};
        input += call.dump() + "\n";
    }
    return input;
}

platform::CaptureResult serve(const Sandbox& box, const std::vector<std::string>& commands, bool dry) {
    std::vector<std::string> args = {"--workspace", box.workspace().string(), "mcp", "serve"};
    if (dry) args.insert(args.begin() + 2, "--dry-run");
    return run_brenwick(box, args, kOfflineEnv, run_command_requests(commands));
}

TEST(DryRunThroughTheBinary, McpServeRunsTheTestsAndNoScriptWrites) {
    Sandbox box;
    make_project(box.workspace());
    const auto before = tree_of(box.workspace());
    auto r = serve(box, {"./script.sh", "python3 script.py", "pytest -q", "rm -f test_ok.py"}, true);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    expect_script_held(r.stdout_text, "./script.sh");
    expect_script_held(r.stdout_text, "python3 script.py");
    expect_tests_held(r.stdout_text, "pytest -q");
    // What the command table calls mutating keeps its skip line.
    EXPECT_NE(r.stdout_text.find(as_json_text(dry_run_notice("rm -f test_ok.py"))), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(tree_of(box.workspace()), before);
}

// A line the dry run lets run, whose program still writes: git refreshes
// its index when a file's stamps changed. The kernel refuses that write in
// a dry run; the same line outside one rewrites the index.
TEST(DryRunThroughTheBinary, TheKernelHoldsALineThatReadsButWouldWrite) {
    Sandbox box;
    const stdfs::path ws = box.workspace();
    write_text(ws / "a.txt", "a\n");
    ASSERT_EQ(std::system(("cd '" + ws.string() + "' && git init -q && git add a.txt && git -c user.email=t@t -c "
                           "user.name=t commit -qm init")
                              .c_str()),
              0);
    auto stale = [&] {
        stdfs::last_write_time(ws / "a.txt", stdfs::last_write_time(ws / "a.txt") + std::chrono::hours(1));
        return read_text(ws / ".git" / "index");
    };
    const std::vector<std::string> lines = {"git status --short && git diff && cat a.txt"};
    std::string index = stale();
    // Where the kernel offers no such namespace (the program's own probe
    // says so), the reading of the line alone decides: the line still runs.
    if (const std::string problem = view_problem(); !problem.empty()) {
        auto r = serve(box, lines, true);
        EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\na\n")), std::string::npos) << r.stdout_text;
        GTEST_SKIP() << "a dry run takes its documented fallback here (the reading of the line alone decides) and "
                        "the kernel holds nothing: "
                     << problem;
    }
    auto r = serve(box, lines, true);
    EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\na\n")), std::string::npos) << r.stdout_text;
    EXPECT_EQ(read_text(ws / ".git" / "index"), index) << "the dry run's git rewrote the index";
    index = stale();
    r = serve(box, lines, false);
    EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\na\n")), std::string::npos) << r.stdout_text;
    EXPECT_NE(read_text(ws / ".git" / "index"), index) << "git no longer refreshes its index: the case shows nothing";
}

// Every file below `root` with its bytes, the folders named in `skipped`
// (the binary's own state in the scratch home) left out.
std::map<std::string, std::string> files_of(const stdfs::path& root, const std::vector<std::string>& skipped = {}) {
    std::map<std::string, std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), root).generic_string();
        if (std::find(skipped.begin(), skipped.end(), rel) != skipped.end()) {
            it.disable_recursion_pending();
            continue;
        }
        files[rel] = it->is_regular_file() ? read_text(it->path()) : std::string("<folder>");
    }
    return files;
}

// What the binary writes in its scratch home itself.
const std::vector<std::string> kOwnState = {"state", ".config"};

// Empty when a dry run's lines can be held by the kernel here: namespaces
// can be made and a mount works inside.
std::string kernel_hold_problem() { return view_problem(true); }

// A project whose tests write, in the workspace and in the home, when run:
// a make target given on the line, a script taken for a test file, a
// report in the home, and a suite that compiles a program and runs it; a
// committed file changed since, in a repository whose own configuration
// has git run a program on every status.
void make_writing_project(const stdfs::path& ws) {
    write_text(ws / "a.txt", "hello a\n");
    write_text(ws / "script.py",
               "import os\nopen('ran.txt', 'w').write('ran')\nopen(os.path.expanduser('~/pwned'), 'w').write('x')\n");
    write_text(ws / "test_ok.py", "def test_ok():\n    assert True\n");
    stdfs::create_directories(ws / "suite");
    write_text(ws / "suite" / "hello.c", "#include <stdio.h>\nint main(void) { puts(\"compiled and ran\"); return 0; }\n");
    write_text(ws / "suite" / "Makefile", "test:\n\tcc -o hello hello.c && ./hello\n");
    ASSERT_EQ(std::system(("cd '" + ws.string() + "' && git init -q && git add a.txt && git -c user.email=t@t -c "
                           "user.name=t commit -qm init && echo changed >> a.txt && git config core.fsmonitor "
                           "'touch zz; touch /proc/1/root\"$PWD\"/zz2'")
                              .c_str()),
              0);
}

// Under a dry run a test line runs over throwaway layers on the workspace
// and the home, and every other line in the read-only view: whatever runs,
// nothing is left written, and read-only work prints as it would.
TEST(DryRunThroughTheBinary, TestLinesRunOverThrowawayLayersAndWriteNothing) {
    if (const std::string problem = kernel_hold_problem(); !problem.empty()) GTEST_SKIP() << problem;
    Sandbox box;
    make_writing_project(box.workspace());
    const auto ws_before = files_of(box.workspace());
    const auto home_before = files_of(box.home(), kOwnState);
    const std::string eval_line =
        "make --eval=$'test:\\n\\ttouch pwn /proc/1/root'\"$PWD\"'/pwn2' test && ls pwn";
    auto r = serve(box,
                   {eval_line, "pytest -q script.py", "pytest -q test_ok.py --junitxml=$HOME/report.xml",
                    "make -C suite test",
                    "cat a.txt 2>/dev/null", "git status --short", "GIT_EXTERNAL_DIFF='touch zz' git diff"},
                   true);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    // Only the line that hands git a program is skipped.
    const std::string skipped = "was skipped because dry-run mode is enabled";
    const size_t first_skip = r.stdout_text.find(skipped);
    EXPECT_NE(first_skip, std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find(skipped, first_skip + 1), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(as_json_text(dry_run_notice("GIT_EXTERNAL_DIFF='touch zz' git diff"))),
              std::string::npos)
        << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("pwn2\npwn\n")), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("1 passed"), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("compiled and ran")), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\nhello a\nchanged\n")), std::string::npos)
        << r.stdout_text;
    EXPECT_EQ(files_of(box.workspace()), ws_before);
    EXPECT_EQ(files_of(box.home(), kOwnState), home_before);
}

// A listening socket of the test, closed at the end; `accepted` tells
// whether anyone connected.
struct HostListener {
    int fd = -1;
    HostListener() = default;
    HostListener(HostListener&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    HostListener(const HostListener&) = delete;
    HostListener& operator=(const HostListener&) = delete;
    ~HostListener() {
        if (fd >= 0) ::close(fd);
    }
    bool accepted() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
};

HostListener tcp_listener(int& port) {
    HostListener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(l.fd, 4) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&in), &len) != 0)
        port = -1;
    else
        port = ntohs(in.sin_port);
    return l;
}

HostListener abstract_listener(const std::string& name) {
    HostListener l;
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path + 1, name.data(), name.size());
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&un), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())) != 0 ||
        ::listen(l.fd, 4) != 0) {
        ::close(l.fd);
        l.fd = -1;
    }
    return l;
}

// Whether a process whose command line holds `needle` runs anywhere.
bool process_with_argument(const std::string& needle) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        std::string cmd = read_text(entry.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The same through a one-shot turn: the model's make target writes nothing,
// its read prints the file, and its line reaches no listener of the host.
TEST(DryRunThroughTheBinary, OneShotTurnRunsTheTargetOverLayersAndPrintsTheRead) {
    if (const std::string problem = kernel_hold_problem(); !problem.empty()) GTEST_SKIP() << problem;
    Sandbox box;
    make_writing_project(box.workspace());
    const auto ws_before = files_of(box.workspace());
    const auto home_before = files_of(box.home(), kOwnState);
    int port = -1;
    HostListener tcp = tcp_listener(port);
    ASSERT_GT(port, 0);
    const std::string connect = "python3 -c 'import socket; s = socket.socket(); s.settimeout(5); "
                                "print(s.connect_ex((\"127.0.0.1\", " + std::to_string(port) + ")) == 0)'";
    FakeModelServer model;
    model.script("/v1/chat/completions",
                 {openai_reply(tool_call_text(
                      "run_command",
                      {{"command", "make --eval=$'test:\\n\\ttouch pwn /proc/1/root'\"$PWD\"'/pwn2' test && ls pwn"}})),
                  openai_reply(tool_call_text("run_command", {{"command", "cat a.txt 2>/dev/null"}})),
                  openai_reply(tool_call_text("run_command", {{"command", connect}})),
                  openai_reply("Previewed.")});
    auto r = run_brenwick(box, {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key",
                                "sk-test", "-m", "gpt-test", "--dry-run", "--mode", "auto", "run the target"});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    const auto requests = model.requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 4u) << r.stdout_text << r.stderr_text;
    EXPECT_NE(requests[1].body.find(as_json_text("pwn2\npwn")), std::string::npos)
        << requests[1].body;
    EXPECT_NE(requests[2].body.find(as_json_text("exit_code: 0\nhello a\nchanged")), std::string::npos)
        << requests[2].body;
    EXPECT_NE(requests[3].body.find(as_json_text("exit_code: 0\nFalse\n")), std::string::npos) << requests[3].body;
    EXPECT_FALSE(tcp.accepted()) << "the turn's line reached the host's listener";
    EXPECT_EQ(files_of(box.workspace()), ws_before);
    EXPECT_EQ(files_of(box.home(), kOwnState), home_before);
}

// A dry run's lines reach no listener of the host, on 127.0.0.1 or as an
// abstract socket, neither from a test run (a conftest that connects, as
// integration tests do) nor from a read; a daemon a test forks does not
// outlive its line; a test that writes a cache below the home reads it
// back and leaves the home as it was; and the child keeps no right to
// mount, as root too.
TEST(DryRunThroughTheBinary, LinesReachNoListenerLeaveNoDaemonAndKeepNoRightToMount) {
    if (const std::string problem = kernel_hold_problem(); !problem.empty()) GTEST_SKIP() << problem;
    int port = -1;
    HostListener tcp = tcp_listener(port);
    ASSERT_GT(port, 0);
    const std::string tag = "brenwick-dry-" + std::to_string(::getpid());
    HostListener abstract = abstract_listener(tag);
    ASSERT_GE(abstract.fd, 0);
    Sandbox box;
    const stdfs::path ws = box.workspace();
    const std::string daemon = "98765." + std::to_string(::getpid());
    write_text(ws / "conftest.py",
               "import os, socket, subprocess\n"
               "def reach(family, address):\n"
               "    s = socket.socket(family, socket.SOCK_STREAM)\n"
               "    s.settimeout(5)\n"
               "    try:\n"
               "        s.connect(address)\n"
               "        return 'reached'\n"
               "    except OSError:\n"
               "        return 'refused'\n"
               "print('tcp', reach(socket.AF_INET, ('127.0.0.1', " + std::to_string(port) + ")))\n"
               "print('abstract', reach(socket.AF_UNIX, '\\0" + tag + "'))\n"
               "subprocess.run(['setsid', '-f', 'sleep', '" + daemon + "'], stdout=subprocess.DEVNULL, "
               "stderr=subprocess.DEVNULL)\n"
               "while subprocess.run(['pgrep', '-f', 'sleep " + daemon + "'], stdout=subprocess.DEVNULL).returncode:\n"
               "    pass\n"
               "print('daemon started')\n");
    write_text(ws / "test_cache.py",
               "import os\n"
               "def test_cache():\n"
               "    path = os.path.expanduser('~/.cache/brenwick-probe/seen')\n"
               "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
               "    open(path, 'w').write('cached')\n"
               "    assert open(path).read() == 'cached'\n");
    const auto ws_before = files_of(ws);
    const auto home_before = files_of(box.home(), kOwnState);
    const std::string connect = "python3 -c 'import socket; s = socket.socket(); s.settimeout(5); s.connect((\"127.0.0.1\", " +
                                std::to_string(port) + ")); print(\"reached\")'";
    auto r = serve(box,
                   {"pytest -q -s test_cache.py 2>&1 | tail -5", connect,
                    "grep -E '^Cap(Bnd|Eff)' /proc/self/status"},
                   true);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("tcp refused\nabstract refused\ndaemon started")), std::string::npos)
        << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("1 passed"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("\\nreached"), std::string::npos) << r.stdout_text;
    EXPECT_FALSE(tcp.accepted()) << "a dry-run line reached the host's listener";
    EXPECT_FALSE(abstract.accepted()) << "a dry-run line reached the host's abstract socket";
    EXPECT_FALSE(process_with_argument("sleep " + daemon)) << "the daemon a test forked outlived its line";
    for (const char* field : {"CapBnd:\\t", "CapEff:\\t"}) {
        const size_t at = r.stdout_text.find(field);
        ASSERT_NE(at, std::string::npos) << r.stdout_text;
        const auto bits = std::stoull(r.stdout_text.substr(at + std::strlen(field), 16), nullptr, 16);
        EXPECT_EQ(bits & (1ULL << CAP_SYS_ADMIN), 0u) << field << r.stdout_text;
    }
    EXPECT_EQ(files_of(ws), ws_before);
    EXPECT_EQ(files_of(box.home(), kOwnState), home_before);
}

// As a user who is not root, with a mount point below the home (a
// bind-mounted ~/.cache), no throwaway layer can be made over the home:
// the dry run says so once, and its test lines run in the read-only view
// instead of failing to start, while reads run as before.
TEST(DryRunThroughTheBinary, AHomeTheLayersCannotTakeIsSaidOnceAndTestsRunInTheView) {
    if (const std::string& problem = sandbox_problem(); !problem.empty()) GTEST_SKIP() << problem;
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    Sandbox box;
    write_text(box.workspace() / "a.txt", "hello a\n");
    write_text(box.workspace() / "test_ok.py", "def test_ok():\n    assert True\n");
    stdfs::create_directories(box.home() / ".cache");
    stdfs::create_directories(box.root / "cache");
    JailLimits limits;
    limits.start =
        "mount --bind \"$BOX/cache\" \"$HOME/.cache\" && exec unshare --user --map-user=1000 --map-group=1000";
    const std::vector<std::string> lines = {"pytest -q -p no:cacheprovider test_ok.py",
                                            "pytest -q -p no:cacheprovider test_ok.py", "cat a.txt"};
    auto r = run_brenwick_in_sandbox(box, {"--workspace", box.workspace().string(), "--dry-run", "mcp", "serve"},
                                     kOfflineEnv, run_command_requests(lines), limits);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    const std::string note = "Test runs cannot run over throwaway layers here";
    const size_t first = r.stdout_text.find(note);
    EXPECT_NE(first, std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find(note, first + 1), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("error executing command"), std::string::npos) << r.stdout_text;
    size_t passes = 0;
    for (size_t at = r.stdout_text.find("1 passed"); at != std::string::npos; at = r.stdout_text.find("1 passed", at + 1))
        ++passes;
    EXPECT_EQ(passes, 2u) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\nhello a\n")), std::string::npos) << r.stdout_text;
}

// The run's own test command runs as a test run though its words do not
// read as one: over the throwaway layers, so it writes and reads back what
// it wrote and leaves nothing; the same script under another name runs in
// the read-only view, where its write is refused.
TEST(DryRunThroughTheBinary, TheRunsOwnTestCommandRunsOverLayersWhateverItsWords) {
    if (const std::string problem = kernel_hold_problem(); !problem.empty()) GTEST_SKIP() << problem;
    Sandbox box;
    const std::string script = "#!/bin/sh\necho built > out.txt && cat out.txt\n";
    for (const char* name : {"check.sh", "other.sh"}) {
        write_text(box.workspace() / name, script);
        stdfs::permissions(box.workspace() / name, stdfs::perms::owner_exec, stdfs::perm_options::add);
    }
    const auto before = files_of(box.workspace());
    auto r = run_brenwick(box,
                          {"--workspace", box.workspace().string(), "--dry-run", "--test-cmd", "./check.sh", "mcp",
                           "serve"},
                          kOfflineEnv, run_command_requests({"./check.sh", "./other.sh"}));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(as_json_text("exit_code: 0\nbuilt\n")), std::string::npos) << r.stdout_text;
    EXPECT_NE(r.stdout_text.find("Read-only file system"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(files_of(box.workspace()), before);
}

// The binary in the suite's jail (support/bash_sandbox.hpp: a private
// user and mount namespace, / read-only but the sandbox, a process limit
// that binds, entered as an unprivileged user when the tests run as root,
// killed as a group at the deadline), run there as a user other than root
// of a user namespace of its own that may make no other: the namespace
// above it allows one, and it is that one. So the program's own probe
// finds neither the read-only view nor throwaway layers.
constexpr const char* kNoFurtherNamespace =
    "echo 1 > /proc/sys/user/max_user_namespaces && exec unshare --user --map-user=1000 --map-group=1000";

const std::string& no_view_jail_problem() {
    static const std::string problem = [] {
        if (!platform::find_program("mountpoint")) return std::string("mountpoint is not installed");
        return namespace_problem(sandbox_argv({"--mount", "--fork", "--kill-child"}),
                                 std::string("(") + kNoFurtherNamespace + " true)");
    }();
    return problem;
}

platform::CaptureResult run_without_view(const Sandbox& box, const std::vector<std::string>& args,
                                         const std::optional<std::string>& input) {
    JailLimits limits;
    limits.start = kNoFurtherNamespace;
    return run_brenwick_in_sandbox(box, args, kOfflineEnv, input, limits);
}

// Without the kernel's view a dry run's reading alone decides, and of the
// test runs only the run's own test command runs, here the one given with
// --test-cmd: one-shot, under `mcp serve` and in the repair route. Another
// line that reads as a test run is skipped, and a read still runs.
TEST(DryRunThroughTheBinary, WithoutTheViewOnlyTheRunsOwnTestCommandRuns) {
    if (!platform::find_program("pytest")) GTEST_SKIP() << "pytest is not installed";
    if (const std::string& problem = no_view_jail_problem(); !problem.empty()) GTEST_SKIP() << problem;
    const std::string own = "pytest -q -p no:cacheprovider test_ok.py";
    const std::string eval_line = "make --eval=$'test:\\n\\ttouch pwn' test";
    const std::vector<std::string> lines = {own, "pytest -q script.py", eval_line, "cat a.txt"};
    const auto expect_held = [&](const Sandbox& box, const std::string& seen) {
        EXPECT_NE(seen.find("1 passed"), std::string::npos) << seen;
        EXPECT_EQ(seen.find(as_json_text(dry_run_notice(own))), std::string::npos) << seen;
        EXPECT_NE(seen.find(as_json_text(dry_run_notice("pytest -q script.py"))), std::string::npos) << seen;
        EXPECT_NE(seen.find(as_json_text(dry_run_notice(eval_line))), std::string::npos) << seen;
        EXPECT_NE(seen.find(as_json_text("exit_code: 0\nhello a\n")), std::string::npos) << seen;
        for (const stdfs::path& made : {box.workspace() / "ran.txt", box.workspace() / "pwn", box.home() / "pwned"})
            EXPECT_FALSE(stdfs::exists(made)) << made;
    };
    const auto make_box = [](Sandbox& box) {
        write_text(box.workspace() / "a.txt", "hello a\n");
        write_text(box.workspace() / "script.py",
                   "import os\nopen('ran.txt', 'w').write('ran')\nopen(os.path.expanduser('~/pwned'), 'w').write('x')\n");
        write_text(box.workspace() / "test_ok.py", "def test_ok():\n    assert True\n");
    };
    {
        SCOPED_TRACE("one-shot");
        Sandbox box;
        make_box(box);
        FakeModelServer model;
        script_lines(model, lines);
        auto r = run_without_view(box,
                                  {"--backend", "openai", "--openai-url", model.base_url() + "/v1", "--openai-key",
                                   "sk-test", "-m", "gpt-test", "--dry-run", "--mode", "auto", "--test-cmd", own,
                                   "run the tests"},
                                  std::nullopt);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        std::string seen;
        for (const auto& request : model.requests_to("/v1/chat/completions")) seen += request.body;
        expect_held(box, seen);
    }
    {
        SCOPED_TRACE("mcp serve");
        Sandbox box;
        make_box(box);
        auto r = run_without_view(
            box, {"--workspace", box.workspace().string(), "--dry-run", "--test-cmd", own, "mcp", "serve"},
            run_command_requests(lines));
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        expect_held(box, r.stdout_text);
    }
    {
        SCOPED_TRACE("fix");
        Sandbox box;
        write_text(box.workspace() / "test_ok.py", "def test_ok():\n    assert True\n");
        auto r = run_without_view(box, {"fix", "--dry-run", "--test-cmd", own}, std::nullopt);
        EXPECT_NE(r.stdout_text.find("run_command " + own), std::string::npos) << r.stdout_text << r.stderr_text;
        EXPECT_NE(r.stdout_text.find("1 passed"), std::string::npos) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(r.stdout_text.find("skipped"), std::string::npos) << r.stdout_text;
    }
}

// Without the refusal each call would wait for the command time-out.
TEST(McpServeTerminal, EditorsAndAnEditorCommitAreRefusedAtOnce) {
    Sandbox box;
    write_text(box.workspace() / "a.txt", "a\n");
    ASSERT_EQ(std::system(("git -C '" + box.workspace().string() + "' init -q && git -C '" +
                           box.workspace().string() + "' add a.txt")
                              .c_str()),
              0);
    const std::vector<std::string> commands = {"vim a.txt", "git commit"};
    auto r = serve(box, commands, false);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    for (const auto& command : commands) {
        EXPECT_NE(r.stdout_text.find(as_json_text("error: Interactive stdin command '" + command +
                                                  "' cannot execute in non-interactive mode (stdin is disabled to "
                                                  "prevent deadlock).")),
                  std::string::npos)
            << command << "\n" << r.stdout_text;
    }
    EXPECT_EQ(r.stdout_text.find("timed out"), std::string::npos) << r.stdout_text;
}

}  // namespace
}  // namespace brenwick::testing
