// The newcomer's path through the Makefile and the bootstrap, run for real:
// `make run` from another folder with -C, the README's quoting of ARGS, and
// the bootstrap of a user who has no sudo. The program make runs is a stub
// that reports its folder and arguments, so nothing is built here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/run_brenwick.hpp"

using namespace brenwick;
using namespace brenwick::testing;
namespace stdfs = std::filesystem;

namespace {

const stdfs::path kSource = BRENWICK_SOURCE_DIR;

void put_script(const stdfs::path& p, const std::string& body) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), 0755);
}

platform::CaptureResult run(std::vector<std::string> argv, const stdfs::path& cwd,
                            std::vector<platform::EnvOverride> env = {}) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    o.env = std::move(env);
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    platform::CaptureOptions cap;
    cap.deadline = platform::deadline_after(std::chrono::seconds(60));
    auto r = platform::run_capture(std::move(o), cap);
    if (!r) {
        platform::CaptureResult failed;
        failed.exit_code = -1;
        failed.stderr_text = r.error().report();
        return failed;
    }
    return *r;
}

// `make run` with the build step taken as done and ROOT/RUN_DIR naming the
// stub: what the recipe's own cd and word splitting give the program.
struct StubRun {
    Sandbox box;
    stdfs::path stub_root = box.root / "stub";
    StubRun() {
        put_script(stub_root / "bin" / "brenwick",
                   "#!/bin/sh\npwd > \"$STUB_OUT\"\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\" >> \"$STUB_OUT\"; done\n"
                   // make's own variables would reach a `make test` the program runs.
                   "for v in MAKEFLAGS MFLAGS MAKELEVEL; do eval \"[ -z \\\"\\${$v+x}\\\" ] || echo $v >> \\\"$STUB_OUT\\\"\"; done\n");
    }
    std::string operator()(const stdfs::path& from, std::vector<std::string> make_args,
                           std::vector<platform::EnvOverride> env = {}) {
        std::vector<std::string> argv{"make", "-s"};
        argv.insert(argv.end(), make_args.begin(), make_args.end());
        for (std::string a : std::vector<std::string>{"run", "-o", "build", "ROOT=" + stub_root.string(), "RUN_DIR=bin"})
            argv.push_back(a);
        env.push_back({"STUB_OUT", (box.root / "out.txt").string()});
        stdfs::remove(box.root / "out.txt");
        auto r = run(argv, from, env);
        EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
        return read_text(box.root / "out.txt");
    }
};

bool installed(const char* program) { return platform::find_program(program).has_value(); }

}  // namespace

TEST(Newcomer, MakeRunUsesTheFolderMakeWasCalledFrom) {
    if (!installed("make")) GTEST_SKIP() << "make is not installed";
    StubRun make_run;
    const stdfs::path elsewhere = stdfs::canonical(make_run.box.workspace());
    const stdfs::path odd = elsewhere / "it's $HOME";
    stdfs::create_directories(odd);
    struct Case {
        const char* name;
        stdfs::path from;
        std::vector<std::string> args;
        std::vector<platform::EnvOverride> env;
        stdfs::path workspace;
    };
    const std::vector<Case> cases = {
        {"DashC", elsewhere, {"-C", kSource.string()}, {{"PWD", elsewhere.string()}}, elsewhere},
        {"DirectoryOption", elsewhere, {"--directory=" + kSource.string()}, {{"PWD", elsewhere.string()}}, elsewhere},
        {"QuotesAndDollarsInTheName", odd, {"-C", kSource.string()}, {{"PWD", odd.string()}}, odd},
        // Without -C the folder make runs in decides, whatever PWD claims.
        {"StalePwdWithoutDashC", kSource, {}, {{"PWD", elsewhere.string()}}, kSource},
    };
    for (const auto& c : cases) {
        std::string out = make_run(c.from, c.args, c.env);
        EXPECT_EQ(out.substr(0, out.find('\n')), c.workspace.string()) << c.name << "\n" << out;
    }
}

// The README's first lines show the quoting that keeps a question one argument.
TEST(Newcomer, TheReadmesQuotedQuestionReachesTheProgramAsOneArgument) {
    if (!installed("make")) GTEST_SKIP() << "make is not installed";
    const std::string quoted = "'why does test_parse fail?'";
    const std::string readme = read_text(kSource / "README.md");
    const auto line = readme.find("make run ARGS=\"" + quoted + "\"\n");
    ASSERT_NE(line, std::string::npos) << "README lost its quoted example";
    EXPECT_LT(line, readme.find("\n## ")) << "the example is no longer among the README's first lines";
    StubRun make_run;
    const stdfs::path from = stdfs::canonical(make_run.box.workspace());
    std::string out = make_run(from, {"-C", kSource.string(), "ARGS=" + quoted}, {{"PWD", from.string()}});
    EXPECT_EQ(out, from.string() + "\n<why does test_parse fail?>\n");
    out = make_run(from, {"-C", kSource.string(), "ARGS=blast --json"}, {{"PWD", from.string()}});
    EXPECT_EQ(out, from.string() + "\n<blast>\n<--json>\n");
    // The README's JOBS example: the program gets no MAKEFLAGS (" -- JOBS=2").
    out = make_run(from, {"-C", kSource.string(), "JOBS=2", "ARGS=--version"}, {{"PWD", from.string()}});
    EXPECT_EQ(out, from.string() + "\n<--version>\n");
}

// What the build prints (cmake's and ninja's lines, here a stub cmake's)
// goes to standard error under `make -s run`: standard output holds the
// program's own output alone, so its JSON can be piped or saved.
TEST(Newcomer, MakeRunPutsTheBuildsLinesOnStandardError) {
    if (!installed("make")) GTEST_SKIP() << "make is not installed";
    Sandbox box;
    const stdfs::path tools = box.root / "tools";
    put_script(tools / "cmake", "#!/bin/sh\necho \"-- cmake $1\"\necho '[1/1] Linking CXX executable brenwick'\n");
    const stdfs::path stub = box.root / "stub";
    const std::string json = "{\"findings\":[]}\n";
    put_script(stub / "out" / "brenwick", "#!/bin/sh\nprintf '%s\\n' '{\"findings\":[]}'\n");
    const char* path = std::getenv("PATH");
    const std::string searched = tools.string() + ":" + (path ? path : "/usr/bin:/bin");
    auto r = run({"make", "-s", "-C", kSource.string(), "run", "-o", "bootstrap", "ROOT=" + stub.string(),
                  "RUN_DIR=out", "ARGS=blast --json"},
                 box.workspace(), {{"PATH", searched}, {"PWD", box.workspace().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text, json) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("[1/1] Linking CXX executable brenwick"), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("-- cmake --build"), std::string::npos) << r.stderr_text;
}

// The README's line that links the program onto PATH works where
// ~/.local/bin does not exist yet: run as written, in a fresh HOME.
TEST(Newcomer, TheReadmesLinkLineMakesItsFolder) {
    const std::string readme = read_text(kSource / "README.md");
    const auto start = readme.find("`mkdir -p ~/.local/bin && ln -s");
    ASSERT_NE(start, std::string::npos) << "README lost its link line";
    std::string line = readme.substr(start + 1, readme.find('`', start + 1) - start - 1);
    std::replace(line.begin(), line.end(), '\n', ' ');
    Sandbox box;
    const stdfs::path checkout = box.root / "checkout";
    put_script(checkout / "build" / "release" / "brenwick", "#!/bin/sh\necho linked\n");
    auto r = run({"/bin/sh", "-c", line}, checkout, {{"HOME", box.home().string()}, {"PWD", checkout.string()}});
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.stderr_text;
    EXPECT_EQ(stdfs::read_symlink(box.home() / ".local" / "bin" / "brenwick"), checkout / "build/release/brenwick");
}

// A user without sudo, with packages missing: the bootstrap names them for
// root and stops, without trying an installer it cannot run. The PATH holds
// only what the script needs, so no real installer is reachable.
TEST(Newcomer, BootstrapWithoutSudoSaysWhatToInstallAsRoot) {
    Sandbox box;
    const stdfs::path bin = box.root / "bin";
    stdfs::create_directories(bin);
    for (const char* tool : {"bash", "dirname", "grep"}) {
        auto real = platform::find_program(tool);
        ASSERT_TRUE(real) << tool;
        stdfs::create_symlink(*real, bin / tool);
    }
    put_script(bin / "id", "#!/bin/sh\necho 1000\n");
    put_script(bin / "dpkg-query", "#!/bin/sh\ncase \"$*\" in *libre2-dev*) exit 1;; esac\necho 'install ok installed'\n");
    const stdfs::path tried = box.root / "installer-ran";
    put_script(bin / "apt-get", "#!/bin/sh\ntouch '" + tried.string() + "'\n");
    auto r = run({(kSource / "scripts" / "bootstrap").string()}, box.root, {{"PATH", bin.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "bootstrap: missing packages: libre2-dev nodejs npm\n"
                             "bootstrap: install them as root (apt-get install -y libre2-dev nodejs npm), then rerun\n");
    EXPECT_FALSE(stdfs::exists(tried));
}
