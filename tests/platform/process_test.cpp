#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_registry.hpp"
#include "platform/process_tree.hpp"
#include "platform/signals.hpp"
#include "support/bash_sandbox.hpp"
#include "support/wait.hpp"
#include "test_support.hpp"

namespace brenwick::platform {
namespace {

using testing::kHangGuard;

SpawnOptions argv_of(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    return o;
}

CaptureResult capture(std::vector<std::string> argv, CaptureOptions c = {}) {
    if (!c.deadline) c.deadline = deadline_after(kHangGuard);
    auto r = run_capture(argv_of(std::move(argv)), c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : CaptureResult{};
}

TEST(RunCapture, SeparatesStdoutAndStderrAndReportsTheExitCode) {
    auto r = capture(shell_argv("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(r.stdout_text, "out");
    EXPECT_EQ(r.stderr_text, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
}

TEST(RunCapture, LargeOutputOnBothPipesAtOnceDoesNotStall) {
    // Each stream is far larger than a pipe buffer and both are written at
    // the same time: reading one pipe to the end first would deadlock.
    auto r = capture(shell_argv("head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait"));
    EXPECT_EQ(r.stdout_text.size(), 3000000u);
    EXPECT_EQ(r.stderr_text.size(), 3000000u);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunCapture, FeedsLargeInputWhileReadingTheEcho) {
    std::string input;
    for (int i = 0; input.size() < 2'000'000; ++i) input += "line " + std::to_string(i) + "\n";
    CaptureOptions c;
    c.input = input;
    auto r = capture({"cat"}, c);
    EXPECT_EQ(r.stdout_text.size(), input.size());
    EXPECT_TRUE(r.stdout_text == input);
}

TEST(RunCapture, InputToAChildThatNeverReadsIsDroppedQuietly) {
    CaptureOptions c;
    c.input = std::string(1'000'000, 'x');
    auto r = capture(shell_argv("exec 0<&-; echo closed"), c);
    EXPECT_EQ(r.stdout_text, "closed\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunCapture, KeepsAtMostMaxBytesAndSaysSo) {
    CaptureOptions c;
    c.max_bytes = 10;
    auto r = capture(shell_argv("head -c 100000 /dev/zero | tr '\\0' a"), c);
    EXPECT_EQ(r.stdout_text, std::string(10, 'a'));
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunCapture, DeadlineKillsTheWholeTree) {
    CaptureOptions c;
    c.deadline = deadline_after(std::chrono::milliseconds(300));
    auto r = run_capture(argv_of(shell_argv("sleep 300 & echo $!; sleep 300")), c);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->exit_code, 137);
    // The background sleep (when the shell got as far as starting it) was
    // part of the tree and went with it.
    if (!r->stdout_text.empty()) {
        pid_t background = std::stoi(r->stdout_text);
        ProcessRef leftover = ProcessRef::open(background);
        EXPECT_TRUE(!leftover.valid() || testing::comm_of(background) != "sleep" ||
                    testing::wait_until_exited(leftover));
    }
}

TEST(RunCapture, StopTokenCancelsAndKills) {
    std::stop_source stop;
    SpawnOptions o = argv_of(shell_argv("echo ready; sleep 300"));
    auto child = spawn([&] {
        o.std_out = Stdio::pipe();
        o.std_err = Stdio::pipe();
        return o;
    }());
    ASSERT_TRUE(child.has_value());
    std::string out;
    PumpOptions p;
    p.deadline = deadline_after(kHangGuard);
    p.stop = stop.get_token();
    p.on_stdout = [&](std::string_view chunk) {
        out += chunk;
        if (out.find("ready") != std::string::npos) stop.request_stop();
    };
    PumpResult r = pump(*child, std::move(p));
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.exit_code(), 137);
    EXPECT_EQ(out, "ready\n");
}

TEST(RunCapture, AlreadyStoppedTokenStillReportsCancellation) {
    std::stop_source stop;
    stop.request_stop();
    CaptureOptions c;
    c.stop = stop.get_token();
    auto r = capture({"sleep", "300"}, c);
    EXPECT_TRUE(r.cancelled);
}

TEST(RunCapture, ReturnsWhenTheChildEndsEvenIfADescendantKeepsThePipesOpen) {
    auto r = capture(shell_argv("sleep 300 & echo $!"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    // The orphan is no longer our descendant: a kill by pid leaves it alone,
    // a kill through a handle opened on it reaches it.
    pid_t orphan = std::stoi(r.stdout_text);
    ProcessRef ref = ProcessRef::open(orphan);
    ASSERT_TRUE(ref.valid());
    // The shell's background child becomes `sleep` once it has exec'd.
    ASSERT_TRUE(::brenwick::testing::eventually([&] { return testing::comm_of(orphan) == "sleep"; }))
        << testing::comm_of(orphan);
    ProcessRegistry().kill_process_tree(orphan);
    EXPECT_FALSE(testing::has_exited(ref));
    kill_process_tree(ref);
    EXPECT_TRUE(testing::wait_until_exited(ref));
}

struct ExitCase {
    const char* script;
    int exit_code;
    int signal;
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, MapToWhatACallerReads) {
    auto r = capture(shell_argv(GetParam().script));
    EXPECT_EQ(r.exit_code, GetParam().exit_code) << GetParam().script;
    EXPECT_EQ(r.status.signal, GetParam().signal) << GetParam().script;
    EXPECT_EQ(r.status.success(), GetParam().exit_code == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodes,
                         ::testing::Values(ExitCase{"true", 0, 0}, ExitCase{"exit 3", 3, 0},
                                           ExitCase{"exit 255", 255, 0}, ExitCase{"kill -SEGV $$", 139, SIGSEGV},
                                           ExitCase{"kill -9 $$", 137, SIGKILL},
                                           ExitCase{"kill -ABRT $$", 134, SIGABRT},
                                           ExitCase{"kill -TERM $$", 143, SIGTERM}));

TEST(Spawn, MissingProgramNamesItAndTheReason) {
    auto r = spawn(argv_of({"brenwick-no-such-program"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Failed to start brenwick-no-such-program: No such file or directory (os error 2)");

    auto by_path = spawn(argv_of({"/nonexistent/tool"}));
    ASSERT_FALSE(by_path.has_value());
    EXPECT_NE(by_path.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Spawn, MissingWorkingFolderFails) {
    SpawnOptions o = argv_of({"true"});
    o.cwd = "/nonexistent/folder";
    auto r = spawn(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("Failed to start true"), std::string::npos);
}

TEST(Spawn, WorkingFolderAndEnvironmentOverrides) {
    SpawnOptions o = argv_of(shell_argv("pwd; printf '%s|%s|%s' \"$BRENWICK_A\" \"${HOME-unset}\" \"$PATH\""));
    o.cwd = "/tmp";
    o.env = {{"BRENWICK_A", "one"}, {"HOME", std::nullopt}, {"BRENWICK_A", "two"}, {"PATH", "/usr/bin:/bin"}};
    auto r = run_capture(o, {deadline_after(kHangGuard), {}, {}, SIZE_MAX});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "/tmp\ntwo|unset|/usr/bin:/bin");
}

TEST(Spawn, ProgramIsLookedUpInTheChildsPath) {
    SpawnOptions o = argv_of({"sh", "-c", "true"});
    o.env = {{"PATH", "/nonexistent"}};
    EXPECT_FALSE(spawn(o).has_value());
    o.env = {{"PATH", "relative/bin::/bin"}};
    EXPECT_TRUE(spawn(o).has_value());
}

TEST(Spawn, ClearEnvStartsEmpty) {
    SpawnOptions o = argv_of({"/usr/bin/env"});
    o.clear_env = true;
    o.env = {{"ONLY", "this"}};
    auto r = run_capture(o, {deadline_after(kHangGuard), {}, {}, SIZE_MAX});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "ONLY=this\n");
}

TEST(Spawn, InvalidEnvironmentNameIsAnError) {
    SpawnOptions o = argv_of({"true"});
    o.env = {{"A=B", "x"}};
    EXPECT_FALSE(spawn(o).has_value());
}

TEST(Spawn, ChildGetsNoInheritedDescriptorsAndDefaultSignals) {
    // A descriptor without close-on-exec, and the write-failure signals
    // ignored here, as the program does it: none may reach the child (a
    // child that ignored SIGXFSZ would run on past `ulimit -f`).
    int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ASSERT_GE(leaked, 200);
    auto old_pipe = ::signal(SIGPIPE, SIG_DFL);
    auto old_size = ::signal(SIGXFSZ, SIG_DFL);
    ignore_write_failure_signals();
    auto r = capture(shell_argv("ls /proc/$$/fd; grep SigIgn /proc/$$/status"));
    ::signal(SIGPIPE, old_pipe);
    ::signal(SIGXFSZ, old_size);
    ::close(leaked);
    EXPECT_EQ(r.stdout_text.find(std::to_string(leaked) + "\n"), std::string::npos) << r.stdout_text;
    auto at = r.stdout_text.find("SigIgn:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(r.stdout_text.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.stdout_text;
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << r.stdout_text;
}

TEST(Spawn, ProcessGroupChoices) {
    auto group_of = [](ProcessGroup g) {
        SpawnOptions o = argv_of(shell_argv("cut -d' ' -f5,6 /proc/$$/stat"));
        o.group = g;
        auto r = run_capture(o, {deadline_after(kHangGuard), {}, {}, SIZE_MAX});
        return r ? r->stdout_text : std::string("spawn failed");
    };
    // Each case prints "pgid sid"; compare against our own.
    std::string own = std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
    auto normal = [](std::string s) {
        std::istringstream in(s);
        std::string a, b;
        in >> a >> b;
        return a + " " + b;
    };
    EXPECT_EQ(normal(group_of(ProcessGroup::Inherit)), own);
    std::string new_group = normal(group_of(ProcessGroup::NewGroup));
    EXPECT_NE(new_group.substr(0, new_group.find(' ')), std::to_string(::getpgrp()));
    EXPECT_EQ(new_group.substr(new_group.find(' ') + 1), std::to_string(::getsid(0)));
    std::string new_session = normal(group_of(ProcessGroup::NewSession));
    EXPECT_NE(new_session.substr(new_session.find(' ') + 1), std::to_string(::getsid(0)));
}

TEST(Child, WaitHonoursDeadlineAndTokenWithoutKilling) {
    auto child = spawn(argv_of({"sleep", "300"}));
    ASSERT_TRUE(child.has_value());
    WaitResult timed = child->wait({deadline_after(std::chrono::milliseconds(50)), {}});
    EXPECT_EQ(timed.outcome, WaitResult::Outcome::TimedOut);

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    WaitResult cancelled = child->wait({deadline_after(kHangGuard), stop.get_token()});
    EXPECT_EQ(cancelled.outcome, WaitResult::Outcome::Cancelled);
    EXPECT_FALSE(child->try_wait().has_value());  // still running

    ProcessRef ref = child->process();
    ExitStatus st = child->kill_tree();
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_TRUE(testing::has_exited(ref));
    EXPECT_FALSE(ref.alive());  // reaped
}

TEST(Child, DroppingAnUnreapedChildKillsItsTree) {
    std::vector<ProcessRef> sleeps;
    {
        auto child = spawn(argv_of(shell_argv("sleep 300 & sleep 300")));
        ASSERT_TRUE(child.has_value());
        sleeps = testing::wait_for_processes(child->pid(), "sleep", 2);
        ASSERT_EQ(sleeps.size(), 2u);
    }
    for (const auto& s : sleeps) EXPECT_TRUE(testing::wait_until_exited(s));
}

TEST(Child, DetachedChildKeepsRunning) {
    ProcessRef ref;
    {
        SpawnOptions o = argv_of({"sleep", "300"});
        o.kill_on_drop = false;
        auto child = spawn(o);
        ASSERT_TRUE(child.has_value());
        ref = child->process();
    }
    EXPECT_FALSE(testing::has_exited(ref));
    kill_process_tree(ref);
    EXPECT_TRUE(testing::wait_until_exited(ref));
}

TEST(ReadWrite, ReadSomeStopsAtDeadlineCancellationAndEof) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::string out;
    auto timed = read_some(r.get(), out, 100, {deadline_after(std::chrono::milliseconds(20)), {}});
    ASSERT_TRUE(timed.has_value());
    EXPECT_TRUE(timed->timed_out);

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    auto cancelled = read_some(r.get(), out, 100, {deadline_after(kHangGuard), stop.get_token()});
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->cancelled);

    auto wrote = write_all(w.get(), "hello", {deadline_after(kHangGuard), {}});
    ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(wrote->bytes, 5u);
    auto got = read_some(r.get(), out, 3, {deadline_after(kHangGuard), {}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out, "hel");
    w.reset();
    read_some(r.get(), out, 100, {deadline_after(kHangGuard), {}});
    auto eof = read_some(r.get(), out, 100, {deadline_after(kHangGuard), {}});
    ASSERT_TRUE(eof.has_value());
    EXPECT_TRUE(eof->eof);
    EXPECT_EQ(out, "hello");
}

// Looking for data before sleeping changes when a read notices it, never what
// the read returns: a spin longer than the deadline still ends at the
// deadline, a stop still cancels, and data is found whether it comes while
// the read spins or after it went to sleep.
TEST(ReadWrite, SpinningReadKeepsDeadlineCancellationAndData) {
    using std::chrono::hours;
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    for (microseconds spin : {microseconds(1), microseconds(hours(1))}) {
        SCOPED_TRACE(spin.count());
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        UniqueFd r(fds[0]), w(fds[1]);
        std::string out;
        auto timed = read_some(r.get(), out, 100, {deadline_after(milliseconds(20)), {}, spin});
        ASSERT_TRUE(timed.has_value());
        EXPECT_TRUE(timed->timed_out);

        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(milliseconds(5));
            stop.request_stop();
        });
        auto cancelled = read_some(r.get(), out, 100, {deadline_after(kHangGuard), stop.get_token(), spin});
        ASSERT_TRUE(cancelled.has_value());
        EXPECT_TRUE(cancelled->cancelled);

        std::jthread writer([&] {
            std::this_thread::sleep_for(milliseconds(5));
            (void)write_all(w.get(), "late");
        });
        auto got = read_some(r.get(), out, 100, {deadline_after(kHangGuard), {}, spin});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(out, "late");
        writer.join();
        w.reset();
        WaitOptions unbounded_spin;
        unbounded_spin.spin = spin;
        auto eof = read_some(r.get(), out, 100, unbounded_spin);
        ASSERT_TRUE(eof.has_value());
        EXPECT_TRUE(eof->eof);
    }
}

TEST(ReadWrite, WriteToAClosedReaderIsEofNotSigpipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    r.reset();
    auto old_pipe = ::signal(SIGPIPE, SIG_DFL);  // would kill the test if raised
    auto wrote = write_all(w.get(), "data", {deadline_after(kHangGuard), {}});
    ::signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(wrote->eof);
}

// With neither deadline nor token the calls go straight to read()/write():
// a descriptor that would block must still wait, and a closed reader is eof
// whatever SIGPIPE's disposition.
TEST(ReadWrite, UnboundedCallsWaitOnNonBlockingPipesAndReportEof) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::string out;
    std::jthread late_writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)write_all(w.get(), "late");
    });
    auto got = read_some(r.get(), out, 100);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(out, "late");
    late_writer.join();

    const std::string big(1 << 20, 'x');  // far more than the pipe holds
    std::string drained;
    std::jthread reader([&] {
        while (drained.size() < big.size())
            if (!read_some(r.get(), drained, 1 << 16)) break;
    });
    auto wrote = write_all(w.get(), big);
    ASSERT_TRUE(wrote.has_value());
    EXPECT_EQ(wrote->bytes, big.size());
    reader.join();
    EXPECT_EQ(drained, big);

    r.reset();
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        auto old_pipe = ::signal(SIGPIPE, disposition);
        auto eof = write_all(w.get(), "data");
        ::signal(SIGPIPE, old_pipe);
        ASSERT_TRUE(eof.has_value());
        EXPECT_TRUE(eof->eof);
    }
}

TEST(Shell, ArgvAndQuoting) {
    auto argv = shell_argv("echo hi");
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "/bin/bash");
    EXPECT_EQ(argv[1], "-c");
    EXPECT_EQ(argv[2], "echo hi");
    EXPECT_EQ(translate_posix_command("ls && cd ~"), "ls && cd ~");

    for (std::string word : {"", "plain", "two words", "it's", "$HOME `id` $(id)", "a\\nb", "'''", "semi;colon|pipe"}) {
        auto r = capture(shell_argv("printf %s " + shell_quote(word)));
        EXPECT_EQ(r.stdout_text, word);
    }
}

TEST(Shell, FindProgram) {
    auto sh = find_program("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_FALSE(find_program("sh", std::string("/nonexistent")).has_value());
    EXPECT_FALSE(find_program("sh", std::string("bin:.")).has_value());
    EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
    EXPECT_FALSE(find_program("/etc/passwd").has_value());
}

}  // namespace
}  // namespace brenwick::platform

namespace brenwick::platform {
namespace {

// A folder of its own for a test, below `parent`, removed at the end.
struct TestFolder {
    std::filesystem::path path;
    explicit TestFolder(const std::filesystem::path& parent, const char* name) {
        std::string tmpl = (parent / (std::string(name) + "-XXXXXX")).native();
        if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~TestFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

Result<CaptureResult> run_in_view(SpawnOptions o) {
    o.read_only_view = true;
    CaptureOptions c;
    c.deadline = deadline_after(kHangGuard);
    return run_capture(std::move(o), c);
}

// A child in a read-only view reads as before and writes nothing, through
// any path; its output, status and streams are those of a plain child.
TEST(ReadOnlyView, TheKernelRefusesEveryWriteAndTheChildRunsOtherwiseAsBefore) {
    if (const std::string problem = ::brenwick::testing::view_problem(); !problem.empty()) GTEST_SKIP() << problem;
    TestFolder folder(std::filesystem::temp_directory_path(), "ro-view");
    const std::filesystem::path dir = folder.path;
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "kept.txt") << "before\n";
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "cat kept.txt; echo x > new.txt; echo after > kept.txt; mkdir sub; rm -f kept.txt; "
              "echo scratch > /tmp/ro-view-scratch-$$ && echo scratch written; echo done; exit 3"};
    o.cwd = dir;
    o.std_out = Stdio::pipe();
    o.std_err = Stdio::pipe();
    auto r = run_in_view(o);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->stdout_text, "before\ndone\n");
    EXPECT_NE(r->stderr_text.find("Read-only file system"), std::string::npos) << r->stderr_text;
    EXPECT_EQ(testing::read_text(dir / "kept.txt"), "before\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

// The capability bits of a /proc status line ("CapBnd:\t000001fffeffffff").
std::uint64_t capability_bits(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

constexpr int kCapSysAdmin = 21;

// The child is the first process of a process namespace of its own, with
// a /proc that shows only its tree: no /proc path leads out of the view
// (pid 1's root, this process's root), and the child keeps no right to
// mount, as root too. In the view and over throwaway layers alike.
TEST(ReadOnlyView, NoProcPathLeadsOutAndTheRightToMountIsGone) {
    if (const std::string problem = ::brenwick::testing::view_problem(true); !problem.empty()) GTEST_SKIP() << problem;
    TestFolder folder(std::filesystem::current_path(), "proc-view");
    const std::filesystem::path dir = folder.path;
    ASSERT_FALSE(dir.empty());
    const std::string self = std::to_string(::getpid());
    for (const bool layers : {false, true}) {
        SCOPED_TRACE(layers ? "over layers" : "in the view");
        SpawnOptions o;
        o.argv = {"/bin/sh", "-c",
                  "echo pid $$; test -e /proc/" + self + " && echo outer visible; "
                  "touch /proc/1/root" + dir.native() + "/one 2>/dev/null; "
                  "touch /proc/" + self + "/root" + dir.native() + "/two 2>/dev/null; "
                  "umount /proc 2>/dev/null && echo lifted; cat /proc/self/status"};
        o.cwd = dir;
        o.std_out = Stdio::pipe();
        o.std_err = Stdio::pipe();
        if (layers) o.scratch_layers = {dir};
        auto r = run_in_view(o);
        ASSERT_TRUE(r.has_value()) << r.error().report();
        EXPECT_TRUE(r->stdout_text.starts_with("pid 1\nName:")) << r->stdout_text << r->stderr_text;
        for (const char* name : {"one", "two"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
        for (const char* field : {"CapBnd", "CapEff", "CapPrm"})
            EXPECT_EQ(capability_bits(r->stdout_text, field) & (1ULL << kCapSysAdmin), 0u) << field << r->stdout_text;
    }
}

// What a child started with `isolate_peers` tries: the host's TCP
// listener, abstract socket and socket file in /tmp, a listener of its
// own on its loopback, /run, its kept working folder, /dev (shared memory
// and a pseudo-terminal of its own), and a daemon that leaves its group.
constexpr const char* kPeerProbe = R"(import os, socket, subprocess, sys, time
def reach(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(address)
        return "reached"
    except OSError:
        return "refused"
own = socket.socket()
own.bind(("127.0.0.1", 0))
own.listen()
print("tcp", reach(socket.AF_INET, ("127.0.0.1", int(sys.argv[1]))))
print("abstract", reach(socket.AF_UNIX, "\0" + sys.argv[2]))
print("file", reach(socket.AF_UNIX, sys.argv[3]))
print("own", reach(socket.AF_INET, own.getsockname()))
print("run", os.listdir("/run") if os.path.isdir("/run") else "none")
print("cwd", open("kept.txt").read().strip())
print("dev", " ".join(sorted(os.listdir("/dev"))))
open("/dev/null", "w").write("x")
import multiprocessing, pty
multiprocessing.Lock()
pty.openpty()
print("shared memory and a terminal of its own")
subprocess.run(["setsid", "-f", "sleep", sys.argv[4]])
while subprocess.run(["pgrep", "-f", "sleep " + sys.argv[4]], stdout=subprocess.DEVNULL).returncode != 0:
    time.sleep(0.05)
print("daemon started")
)";

// A listening socket of this process, closed at the end.
struct Listener {
    int fd = -1;
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether a process whose command line holds `needle` runs anywhere.
bool process_with_argument(const std::string& needle) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmd = testing::read_text(entry.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(needle) != std::string::npos && entry.path().filename() != std::to_string(::getpid())) return true;
    }
    return false;
}

TEST(ReadOnlyView, AnIsolatedChildReachesNoOtherProcessAndLeavesNoneBehind) {
    if (const std::string problem = ::brenwick::testing::view_problem(); !problem.empty()) GTEST_SKIP() << problem;
    if (!find_program("python3") || !find_program("setsid") || !find_program("pgrep"))
        GTEST_SKIP() << "python3, setsid and pgrep are needed";
    // The working folder below /tmp, as a clone there would be: it stays.
    TestFolder folder(std::filesystem::temp_directory_path(), "peer-view");
    ASSERT_FALSE(folder.path.empty());
    std::ofstream(folder.path / "kept.txt") << "kept\n";
    Listener tcp, abstract, file;
    tcp.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ASSERT_EQ(::bind(tcp.fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(::listen(tcp.fd, 4), 0);
    ASSERT_EQ(::getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&in), &len), 0);
    const std::string tag = "brenwick-peer-" + std::to_string(::getpid());
    abstract.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path + 1, tag.data(), tag.size());
    ASSERT_EQ(::bind(abstract.fd, reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t) + 1 + tag.size()), 0);
    ASSERT_EQ(::listen(abstract.fd, 4), 0);
    const std::string socket_file = (std::filesystem::temp_directory_path() / (tag + ".sock")).native();
    file.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    std::memcpy(path.sun_path, socket_file.data(), socket_file.size());
    ASSERT_EQ(::bind(file.fd, reinterpret_cast<sockaddr*>(&path), sizeof path), 0);
    ASSERT_EQ(::listen(file.fd, 4), 0);
    const std::string daemon = "98765." + std::to_string(::getpid());
    const auto probe = [&](bool isolate) {
        SpawnOptions o;
        o.argv = {"python3", "-c", kPeerProbe, std::to_string(ntohs(in.sin_port)), tag, socket_file, daemon};
        o.cwd = folder.path;
        o.std_out = Stdio::pipe();
        o.std_err = Stdio::pipe();
        o.isolate_peers = isolate;
        return run_in_view(o);
    };
    auto r = probe(true);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->stdout_text,
              "tcp refused\nabstract refused\nfile refused\nown reached\nrun []\ncwd kept\n"
              "dev fd full null ptmx pts random shm stderr stdin stdout tty urandom zero\n"
              "shared memory and a terminal of its own\ndaemon started\n")
        << r->stderr_text;
    EXPECT_FALSE(process_with_argument("sleep " + daemon)) << "the daemon outlived the child";
    // The same child in a view that does not isolate reaches them: the
    // fixture shows what the isolation keeps out.
    r = probe(false);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_TRUE(r->stdout_text.starts_with("tcp reached\nabstract reached\nfile reached\n")) << r->stdout_text;
    ::unlink(socket_file.c_str());
}

// A child over throwaway layers writes in the listed folders (a folder and
// one inside it, as a workspace below the home) and in a private /tmp, reads
// back what it wrote, and leaves nothing behind; every other folder stays
// out of its reach, and the child cannot lift the layers to write through.
TEST(ScratchView, WritesLandInLayersThatVanishWithTheChild) {
    if (const std::string problem = ::brenwick::testing::view_problem(true); !problem.empty()) GTEST_SKIP() << problem;
    // In the test's own working folder, not below /tmp where it can help:
    // there a lifted layer would only uncover the private /tmp.
    TestFolder folder(std::filesystem::current_path(), "scratch-view");
    const std::filesystem::path dir = folder.path;
    ASSERT_FALSE(dir.empty());
    const std::filesystem::path home = dir / "home", ws = home / "ws", other = dir / "other";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(other);
    std::ofstream(ws / "kept.txt") << "before\n";
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "echo after > kept.txt && cat kept.txt && mkdir -p build && echo o > build/a.o && cat build/a.o && "
              "echo h > ../.cache && cat ../.cache && echo t > /tmp/t && cat /tmp/t && ls -A /tmp >&2 && "
              "test -d \"$TMPDIR\" && : > \"$TMPDIR/made\" && echo tmpdir && "
              "rm kept.txt && test ! -e kept.txt && echo removed; "
              "echo x > " + other.native() + "/new.txt; "
              "cd /; umount -l " + ws.native() + " 2>/dev/null; umount -l " + home.native() + " 2>/dev/null; mount --bind " +
              ws.native() + " " + ws.native() + " 2>/dev/null; mount -o remount,bind,rw " + ws.native() +
              " 2>/dev/null; echo through > " + ws.native() + "/through.txt; exit 3"};
    o.cwd = ws;
    o.std_out = Stdio::pipe();
    o.std_err = Stdio::pipe();
    o.scratch_layers = {home, ws, "/"};
    // A TMPDIR below /tmp is there, empty, in the private /tmp.
    o.env = {{"TMPDIR", "/tmp/brenwick-scratch-tmpdir/sub"}};
    auto r = run_in_view(o);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->exit_code, 3) << r->stderr_text;
    EXPECT_EQ(r->stdout_text, "after\no\nh\nt\ntmpdir\nremoved\n") << r->stderr_text;
    // The private /tmp holds nothing of the real one: what the child wrote,
    // its TMPDIR, and (where the checkout lies below /tmp) the way down to
    // the layers.
    std::set<std::string> expected = {"brenwick-scratch-tmpdir", "t"};
    const auto below = std::filesystem::canonical(dir).lexically_relative(std::filesystem::canonical("/tmp"));
    if (!below.empty() && *below.begin() != "..") expected.insert(below.begin()->string());
    std::set<std::string> listed;
    std::istringstream names(r->stderr_text);
    for (std::string name; std::getline(names, name);) {
        if (name.find(' ') == std::string::npos) listed.insert(name);
    }
    EXPECT_EQ(listed, expected) << r->stderr_text;
    EXPECT_EQ(testing::read_text(ws / "kept.txt"), "before\n");
    for (const auto& left : {ws / "build", home / ".cache", other / "new.txt", ws / "through.txt"})
        EXPECT_FALSE(std::filesystem::exists(left)) << left;
    EXPECT_FALSE(std::filesystem::exists("/tmp/t") && testing::read_text("/tmp/t") == "t\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/brenwick-scratch-tmpdir"));
}

// Listed itself, /tmp is a layer over the real one instead of an empty
// folder: the child reads what lies there and what it writes is gone.
TEST(ScratchView, AListedTmpIsALayerOverTheRealOne) {
    if (const std::string problem = ::brenwick::testing::view_problem(true); !problem.empty()) GTEST_SKIP() << problem;
    TestFolder ws(std::filesystem::current_path(), "scratch-tmp-ws");
    TestFolder there(std::filesystem::temp_directory_path(), "scratch-tmp-real");
    ASSERT_FALSE(ws.path.empty());
    ASSERT_FALSE(there.path.empty());
    std::ofstream(there.path / "tool.txt") << "found\n";
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              "cat " + (there.path / "tool.txt").native() + " && echo w > " + (there.path / "new.txt").native() +
                  " && echo x > " + (there.path / "tool.txt").native() + " && cat " +
                  (there.path / "new.txt").native()};
    o.cwd = ws.path;
    o.std_out = Stdio::pipe();
    o.std_err = Stdio::pipe();
    o.scratch_layers = {ws.path, "/tmp"};
    auto r = run_in_view(o);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    EXPECT_EQ(r->stdout_text, "found\nw\n") << r->stderr_text;
    EXPECT_EQ(testing::read_text(there.path / "tool.txt"), "found\n");
    EXPECT_FALSE(std::filesystem::exists(there.path / "new.txt"));
}

}  // namespace
}  // namespace brenwick::platform
