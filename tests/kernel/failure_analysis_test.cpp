/*
 * Follows a failed run from its output to a repaired line: extract_failure_frames picks a file and
 * line inside the workspace, build_line_mutations lists rewrites of a line, and
 * propose_line_mutations tries them on disk against a command. The tests use copied sample
 * projects and real gcc and pytest runs, along with small literal outputs for the edges. Each
 * mutation test compares the file with its earlier bytes, because a rewrite may stay only after a
 * verified pass with keeping switched on. Budgets and cancellation enter through MutationOptions,
 * so those tests can choose the moment a run is cut off.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kernel/failure_frames.hpp"
#include "kernel/line_mutations.hpp"
#include "platform/process.hpp"
#include "session_store/temp_dir.hpp"
#include "support/trace_fixtures.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"

namespace brenwick::kernel {
namespace {

namespace stdfs = std::filesystem;
using brenwick::testing::TempDir;
using brenwick::testing::trace_fixture_at;

// A failed read turns into a marker text, so a comparison with the expected source fails with a
// readable message instead of touching an empty result.
std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kSourceFileCap).value_or("<missing>"); }

class Projects : public ::testing::Test {
protected:
    stdfs::path project(const std::string& name) {
        // The temp path is made canonical first because the tests compare frame paths with paths
        // built from this one; a symlink in the temp root would make equal files look different. A
        // second request for the same name within a test reuses the copy, along with edits made to
        // it.
        auto dest = stdfs::canonical(tmp_.path()) / name;
        if (!stdfs::exists(dest)) brenwick::testing::copy_trace_project(name, dest);
        return dest;
    }
    TempDir tmp_;
};

TEST_F(Projects, FramesFromRealFailures) {
    struct Case {
        const char* project;
        const char* fixture;
        const char* file;
        uint64_t line;
    };
    const Case cases[] = {
        {"py", "pytest_native.txt", "src/calc.py", 2},   // traceback: the innermost non-test frame
        {"py", "pytest_verbose.txt", "src/calc.py", 2},  // the test file's own frame comes first but ranks last
        {"rs", "cargo_test.txt", "src/lib.rs", 2},
        {"go", "go_test.txt", "mathy.go", 4},  // the toolchain's own files lie outside the workspace
        {"js", "node_throw.txt", "src/cart.js", 2},
    };
    for (const auto& c : cases) {
        auto ws = project(c.project);
        auto frame = extract_failure_frames(ws, trace_fixture_at(c.fixture, ws));
        ASSERT_TRUE(frame) << c.fixture;
        EXPECT_EQ(frame->path.lexically_relative(ws), stdfs::path(c.file)) << c.fixture;
        EXPECT_EQ(frame->line, c.line) << c.fixture;
        // No symbol is expected from these runners' outputs, in contrast to the sanitizer stack
        // further down.
        EXPECT_FALSE(frame->symbol);
    }
}

TEST_F(Projects, FrameEdges) {
    auto ws = project("py");
    // This file sits beside the workspace and does exist, so the two cases that name it, one by
    // absolute path and one through "..", are turned down for its location and not for its
    // absence.
    std::ofstream(tmp_.path() / "outside.py") << "x\n";
    struct Case {
        std::string output;
        std::optional<std::pair<std::string, uint64_t>> want;
    };
    const Case cases[] = {
        {"nothing here", std::nullopt},
        {"missing.py:3", std::nullopt},
        {"src/calc.py:0", std::pair{"src/calc.py", 1}},
        {"src/calc.py:99999999999999999999999 src/calc.py:5", std::pair{"src/calc.py", 5}},
        {(tmp_.path() / "outside.py").string() + ":1", std::nullopt},
        {"../outside.py:1", std::nullopt},
        {"tests/test_calc.py:5", std::pair{"tests/test_calc.py", 5}},  // only test frames: chosen among all
        {"src/calc.mjs:3", std::nullopt},
        {"lib/node_modules/x/src/calc.py:2", std::nullopt},
        {"File \"<stdin>\", line 1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = extract_failure_frames(ws, c.output);
        ASSERT_EQ(f.has_value(), c.want.has_value()) << c.output;
        if (!f) continue;
        EXPECT_EQ(f->path.lexically_relative(ws).string(), c.want->first) << c.output;
        EXPECT_EQ(f->line, c.want->second) << c.output;
    }
    // A test frame is known by a .spec. file name or by a tests directory in its path; a plain
    // file called tests.py does not count.
    EXPECT_TRUE(is_test_frame({"/w/src/a.spec.ts", 1, {}}));
    EXPECT_TRUE(is_test_frame({"/w/tests/a.py", 1, {}}));
    EXPECT_FALSE(is_test_frame({"/w/tests.py", 1, {}}));
}

// A crashing C program names its line only in the sanitizer's stack; the
// report comes from a real build, so the frame form is the compiler's own.
TEST_F(Projects, SanitizerFramesFromARealBuild) {
    if (!platform::find_program("gcc")) GTEST_SKIP() << "gcc is not installed";
    const auto ws = stdfs::canonical(tmp_.path());
    std::ofstream(ws / "sum.c") << "#include <stdlib.h>\n"
                                   "int sum(const int *v, int n) {\n"
                                   "    int s = 0;\n"
                                   "    for (int i = 0; i <= n; i++) s += v[i];\n"
                                   "    return s;\n"
                                   "}\n"
                                   "int main(void) {\n"
                                   "    int *v = calloc(4, sizeof(int));\n"
                                   "    return sum(v, 4);\n"
                                   "}\n";
    platform::SpawnOptions build;
    // The -g flag is needed for the stack to carry file names and line numbers.
    build.argv = {"gcc", "-g", "-fsanitize=address", "-o", "sum", "sum.c"};
    build.cwd = ws;
    auto built = platform::run_capture(std::move(build));
    ASSERT_TRUE(built && built->exit_code == 0) << (built ? built->stderr_text : built.error().message());
    platform::SpawnOptions run;
    run.argv = {(ws / "sum").string()};
    run.cwd = ws;
    // The program never frees v, so leak detection is turned off to leave the out-of-bounds read
    // as the one thing reported.
    run.env = {{"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    auto crashed = platform::run_capture(std::move(run));
    ASSERT_TRUE(crashed);
    ASSERT_NE(crashed->exit_code, 0);
    // Making sure a stack was printed at all keeps a failed sanitizer run apart from a failure to
    // parse its frames.
    ASSERT_NE(crashed->stderr_text.find("#0 0x"), std::string::npos) << crashed->stderr_text;
    auto frame = extract_failure_frames(ws, crashed->stderr_text);
    ASSERT_TRUE(frame) << crashed->stderr_text;
    EXPECT_EQ(frame->path, ws / "sum.c");
    EXPECT_EQ(frame->line, 4u);
    EXPECT_EQ(frame->symbol, "sum");
    // Relative paths and C++ signatures; the runtime's own files do not exist here.
    std::ofstream(ws / "lib.cpp") << "x\n";
    // Frame #0 names a path that does not resolve to a file in the workspace, so the choice falls
    // to frame #1. Its function is a full C++ signature with spaces and an argument list, and no
    // symbol is reported for it, while the plain C name above is.
    auto cpp = extract_failure_frames(
        ws, "    #0 0x7f in __interceptor_memcpy ../../../../src/libsanitizer/asan/asan_interceptors.cpp:827\n"
            "    #1 0x55 in ns::Buf::put(char const*, unsigned long) lib.cpp:31\n");
    ASSERT_TRUE(cpp);
    EXPECT_EQ(cpp->path, ws / "lib.cpp");
    EXPECT_EQ(cpp->line, 31u);
    EXPECT_FALSE(cpp->symbol);
}

// npm runs a workspace member's script inside the member, so its runner's
// paths are relative to that member, not to the root fix was started in.
TEST_F(Projects, NpmWorkspaceFramesResolveInTheMemberThatRan) {
    const auto ws = stdfs::canonical(tmp_.path());
    // Parent directories are made first, since an ofstream does not create them and would fail
    // without a word.
    auto put = [&](const std::string& rel, const std::string& text) {
        stdfs::create_directories((ws / rel).parent_path());
        std::ofstream(ws / rel) << text;
    };
    // Members are declared both by a glob and by a literal path, so both forms have to be expanded
    // to find them.
    put("package.json", R"({"private":true,"workspaces":["packages/*","tools/lint"]})");
    put("packages/calc/package.json", R"({"name":"calc","version":"1.0.0"})");
    put("packages/calc/src/math.js", "x\n");
    // The directory name differs from the package name here, so the announced "@x/ui" can be
    // matched only through the name in package.json.
    put("packages/@x-ui/package.json", R"({"name":"@x/ui","version":"2.0.0"})");
    put("packages/@x-ui/src/math.js", "x\n");
    put("tools/lint/package.json", R"({"name":"lint"})");
    put("tools/lint/rules.js", "x\n");
    put("src/math.js", "x\n");
    put("src/root_only.js", "x\n");
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    // The root and two members all hold src/math.js, so the path alone cannot settle which is
    // meant. The nearest announcement before the frame decides: in the second case calc is
    // announced first, but @x/ui comes later and wins. In the last case calc is announced and
    // neither it nor the root has rules.js, so the copy in tools/lint is not used.
    const Case cases[] = {
        {"> calc@1.0.0 test\n> jest\n\n    at add (src/math.js:2:10)\n", "packages/calc/src/math.js"},
        {"> calc@1.0.0 test\n> jest\nok\n> @x/ui@2.0.0 test\n> jest\n    at f (src/math.js:7:1)\n",
         "packages/@x-ui/src/math.js"},
        // An announced member that lacks the file leaves the root's.
        {"> calc@1.0.0 test\n    at g (src/app.js:1:1) at h (src/root_only.js:3:1)\n", "src/root_only.js"},
        // Before any member's announcement the root's file stands.
        {"at top (src/math.js:4:1)\n> calc@1.0.0 test\n", "src/math.js"},
        // No announcement: a file only one member holds.
        {"    at rule (rules.js:5:3)\n", "tools/lint/rules.js"},
        {"> calc@1.0.0 test\n    at rule (rules.js:5:3)\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = extract_failure_frames(ws, c.output);
        ASSERT_EQ(f.has_value(), c.want.has_value()) << c.output;
        if (f) {
            EXPECT_EQ(f->path, ws / *c.want) << c.output;
        }
    }
}

TEST(LineMutations, Candidates) {
    using Rules = std::vector<std::pair<std::string, std::string>>;
    // A closing semicolon selects the brace form of the guard, and a return without one selects
    // the two Python forms. Comparison operators are matched with spaces around them, so "a<b"
    // yields nothing, and "i < n and j > 0" has only its first comparison shifted. The order of
    // the results matters as well, because the repair test below expects the zero-return form to
    // win on the first attempt.
    const std::pair<const char*, Rules> cases[] = {
        {"    let z = total / count;",
         {{"ZeroDivisionGuard", "    let z = total / if count != 0 { count } else { 1 };"}}},
        {"    return total / count",
         {{"ZeroDivisionGuardZeroReturn", "    return 0 if count == 0 else total / count"},
          {"ZeroDivisionGuard", "    return total / (count if count != 0 else 1)"}}},
        {"    x = total / count", {}},
        {"if n / d == 0", {}},
        {"a / (b + c);", {}},
        {"a / 2;", {{"ZeroDivisionGuard", "a / if 2 != 0 { 2 } else { 1 };"}}},
        {"while i < n and j > 0", {{"BoundaryShiftStrictToInclusive", "while i <= n and j > 0"}}},
        {"a<b", {}},
        {"x >= y", {{"BoundaryShiftGteToGt", "x > y"}}},
        {"r = s / n if i <= k", {{"BoundaryShiftInclusiveToStrict", "r = s / n if i < k"}}},
    };
    for (const auto& [line, want] : cases) {
        Rules got;
        for (const auto& m : build_line_mutations(line)) got.emplace_back(m.rule, m.replacement_line);
        EXPECT_EQ(got, want) << line;
    }
}

// Turning off the cache provider keeps pytest from leaving a .pytest_cache directory in the
// workspace.
constexpr const char* kPytest = "/usr/bin/python3 -m pytest -q -p no:cacheprovider";

TEST_F(Projects, MutationRepairsARealPytestFailure) {
    auto ws = project("py");
    const auto calc = ws / "src" / "calc.py";
    const std::string before = read(calc);
    // A run that exits 0 without showing a pass is no win: a filter that
    // selects no test under a swallowed status, a failing summary, silence.
    for (const std::string& command : {std::string(kPytest) + " -k no_such_test; exit 0",
                                      std::string("echo '1 failed, 1 passed in 0.01s'"), std::string("true")}) {
        SCOPED_TRACE(command);
        auto empty = propose_line_mutations(ws, calc, 2, command, std::chrono::seconds(120), true);
        ASSERT_TRUE(empty) << empty.error().message();
        EXPECT_EQ(empty->label, "Exhausted");
        EXPECT_FALSE(empty->verified);
        EXPECT_EQ(read(calc), before);
    }
    // The last argument says whether a winning line stays in the file. With false the win is still
    // reported in full, but the old bytes are put back.
    auto probe = propose_line_mutations(ws, calc, 2, kPytest, std::chrono::seconds(120), false);
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(probe->label, "ZeroDivisionGuardZeroReturn");
    EXPECT_TRUE(probe->verified);
    EXPECT_TRUE(probe->probe_passed);
    EXPECT_EQ(probe->attempts, 1u);
    EXPECT_EQ(read(calc), before);

    auto kept = propose_line_mutations(ws, calc, 2, kPytest, std::chrono::seconds(120), true);
    ASSERT_TRUE(kept);
    // Comparing the whole file also shows that the second function was left alone.
    EXPECT_EQ(read(calc), "def ratio(total, count):\n    return 0 if count == 0 else total / count\n\n\n"
                          "def clamp(i, n):\n    return i if i < n else n\n");
}

TEST_F(Projects, MutationOutcomesWithoutAWin) {
    auto ws = project("py");
    const auto calc = ws / "src" / "calc.py";
    // CRLF endings: a failed search gives every byte back.
    ASSERT_TRUE(fs::atomic_write(calc, "def ratio(total, count):\r\n    return total / count\r\n"));
    const std::string before = read(calc);
    auto exhausted = propose_line_mutations(ws, calc, 2, "exit 1", std::chrono::seconds(60), true);
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->label, "Exhausted");
    EXPECT_EQ(exhausted->attempts, 2u);
    EXPECT_EQ(read(calc), before);

    EXPECT_EQ(propose_line_mutations(ws, calc, 9, "exit 0", {}, true)->label, "OutOfBounds");
    EXPECT_EQ(propose_line_mutations(ws, calc, 1, "exit 0", {}, true)->label, "Exhausted");  // nothing to try
    EXPECT_EQ(propose_line_mutations(ws, calc, 2, "  ", {}, true)->label, "None");
    EXPECT_EQ(propose_line_mutations(ws, ws / "nope.py", 2, "exit 0", {}, true)->label, "None");
    std::ofstream(tmp_.path() / "outside.py") << "x = a / b\n";
    EXPECT_EQ(propose_line_mutations(ws, tmp_.path() / "outside.py", 1, "exit 0", {}, true)->label, "None");
    // The outside file holds a division, so its unchanged text shows that the refusal came before
    // any write.
    EXPECT_EQ(read(tmp_.path() / "outside.py"), "x = a / b\n");

    // The budget is read from the injected clock: spent before the first run.
    MutationOptions late;
    int calls = 0;
    // The first reading gives 0 and later ones give 99 seconds. A budget of one second is
    // therefore gone by the second reading, which leaves 0 attempts and an elapsed time of 99000
    // ms.
    late.now = [&] { return MutationOptions::Clock::time_point{} + std::chrono::seconds(calls++ ? 99 : 0); };
    auto spent = propose_line_mutations(ws, calc, 2, "exit 0", std::chrono::seconds(1), true, late);
    EXPECT_EQ(spent->label, "Exhausted");
    EXPECT_EQ(spent->attempts, 0u);
    EXPECT_EQ(spent->elapsed_ms, 99000u);
}

// The grandchild's pid, written whole by the mutant run (see pid_from_file).
constexpr const char* kGrandchild = "sleep 30 & echo $! > grandchild.tmp && mv grandchild.tmp grandchild.pid; ";

// Whether the process named in `pid_file` has gone (a zombie awaiting its
// reaper counts as gone).
bool ended(const stdfs::path& pid_file) {
    // With no waiting time, the pid file must already be there. If no pid can be read the answer
    // is false, so a missing file cannot pass for a process that ended.
    auto pid = ::brenwick::testing::pid_from_file(pid_file, std::chrono::seconds(0));
    return pid && ::brenwick::testing::process_ends(*pid);
}

TEST_F(Projects, TimedOutAndCancelledRunsLeaveNoProcessAndNoMutant) {
    auto ws = project("py");
    const auto calc = ws / "src" / "calc.py";
    const std::string before = read(calc);
    // The shell starts a grandchild: the whole tree must go.
    const std::string slow = std::string(kGrandchild) + "wait";
    // The budget runs out on the injected clock once the grandchild exists
    // (or, should it never appear, at the limit).
    MutationOptions clock;
    const auto give_up = std::chrono::steady_clock::now() + ::brenwick::testing::kWaitLimit;
    // Time stands at 0 until the pid file exists and then jumps to 99 seconds, past the budget of
    // one. The timeout thus cannot strike before there is a grandchild to clean up, however slow
    // the machine, and the attempt count is exactly 1.
    clock.now = [&] {
        const bool spent = stdfs::exists(ws / "grandchild.pid") || std::chrono::steady_clock::now() > give_up;
        return MutationOptions::Clock::time_point{} + std::chrono::seconds(spent ? 99 : 0);
    };
    auto timed_out = propose_line_mutations(ws, calc, 2, slow, std::chrono::seconds(1), false, clock);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->label, "Exhausted");
    EXPECT_EQ(timed_out->attempts, 1u);
    EXPECT_EQ(read(calc), before);
    ASSERT_TRUE(stdfs::exists(ws / "grandchild.pid")) << "the mutant run never started its grandchild";
    EXPECT_TRUE(ended(ws / "grandchild.pid"));
    // The second half waits for this same file to appear. If the old one were left, the stop would
    // be requested at once, perhaps before the new run had started.
    stdfs::remove(ws / "grandchild.pid");

    // Ctrl+C once the run has started (or, should it never start, at the
    // limit, so a broken run fails instead of hanging).
    std::stop_source ctrl_c;
    bool saw_start = false;
    std::thread presser([&] {
        saw_start = ::brenwick::testing::file_appears(ws / "grandchild.pid");
        ctrl_c.request_stop();
    });
    MutationOptions options;
    options.stop = ctrl_c.get_token();
    auto cancelled = propose_line_mutations(ws, calc, 2, slow, std::chrono::seconds(60), true, options);
    // The join comes before the assertions because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program. It also makes the thread's
    // write to saw_start visible here.
    presser.join();
    ASSERT_TRUE(saw_start) << "the mutant run never started its grandchild";
    // Cancellation comes back as an error, unlike a spent budget, which is an ordinary result
    // labelled Exhausted. In both cases the file must be restored and the process tree gone.
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
    EXPECT_EQ(read(calc), before);
    EXPECT_TRUE(ended(ws / "grandchild.pid"));
}

}  // namespace
}  // namespace brenwick::kernel
