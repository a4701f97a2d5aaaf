/*
 * Pins the shell line that runs a workspace's tests, as chosen from its files, its label and an
 * optional override. The tables write small file trees and compare whole lines, through
 * detect_test_command for a root with its members and through node_test_command for the Node rules
 * alone. Further tests bring in what plain files cannot show: commits in a repository, programs on
 * PATH and the CTest version. Those that change PATH change it for the whole process, so they save
 * it first and put it back at the end. DetectedCommands checks that security::is_test_command
 * agrees with detection.
 */
#include "doctor/runner_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "doctor/project.hpp"
#include "doctor/workspace_fixture.hpp"
#include "security/command_class.hpp"

namespace brenwick::doctor {
namespace {

using testing_support::TempWorkspace;

struct CommandCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // std::nullopt means that no test command is offered, as for a folder with just a README.
    std::optional<std::string> expected;
};

// Many cases turn on whether the root's line already reaches the members. In a Cargo manifest with
// just [workspace], cargo test covers them, so nothing is added. A root that is a package as well
// tests itself alone by default, hence "cargo test --workspace" when the manifest lists members. A
// root package without a workspace needs the member appended: "cargo test && (cd tool && cargo
// test)".
class TestCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TestCommandTest, CombinesRootAndMembers) {
    TempWorkspace ws;
    for (const auto& [path, text] : GetParam().files) ws.put(path, text);
    // The label comes from the same files, so a case covers detection and the choice of command
    // together. A wrong label would pick another rule and show up as a wrong line.
    std::string label = detect_project_label(ws.root());
    EXPECT_EQ(detect_test_command(ws.root(), label, std::nullopt), GetParam().expected);
}

// A test script that does not say "no test specified", so it counts as a real one;
// NoTestSpecifiedAnyCase shows the placeholder being passed over.
const std::string kRealTest = R"({"scripts":{"test":"jest"}})";

// Members are joined in byte order of their names, so 'b$(x)' comes before 'my app', and && stops
// the line at the first failure. The parentheses give each part its own subshell, so a cd in one
// does not move the next; a lone member without a root command needs none. In GoWork the entries
// "./svc/api // the server", "lib" and "./tools/" lose the comment and the closing slash, gain
// "./" where it is missing and become ./svc/api/..., ./lib/... and ./tools/....
INSTANTIATE_TEST_SUITE_P(
    Cases, TestCommandTest,
    ::testing::Values(
        CommandCase{"RustWorkspaceAlone",
                    {{"Cargo.toml", "[workspace]\nmembers=[\"a\"]\n"}, {"a/Cargo.toml", ""}},
                    "cargo test"},
        CommandCase{"RustRootPlusMember", {{"Cargo.toml", "[package]\n"}, {"tool/Cargo.toml", ""}},
                    "cargo test && (cd tool && cargo test)"},
        CommandCase{"SingleMemberNoParens", {{"app/Cargo.toml", ""}}, "cd app && cargo test"},
        CommandCase{"TwoMembers", {{"a/go.mod", ""}, {"b/Cargo.toml", ""}},
                    "(cd a && go test ./...) && (cd b && cargo test)"},
        CommandCase{"RootMakeIgnoresMembers", {{"Makefile", ""}, {"x/Cargo.toml", ""}}, "make test"},
        CommandCase{"RootCMake", {{"CMakeLists.txt", ""}, {"x/Cargo.toml", ""}},
                    "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"},
        CommandCase{"Justfile", {{"justfile", ""}}, "just core-test"},
        CommandCase{"RunDir", {{"run/", ""}}, "./run core-test"},
        CommandCase{"MakeInMemberRunsAtRoot", {{"sub/Makefile", ""}}, "make test"},
        CommandCase{"NodeRootSkipsNodeMembers",
                    {{"package.json", R"({"scripts":{"test":"turbo run test"}})"},
                     {"web/package.json", kRealTest},
                     {"plain/x.test.js", ""},
                     {"py/pytest.ini", ""},
                     {"py/tests/test_app.py", ""},
                     {"py/.venv/bin/pytest", ""}},
                    "npm test && (cd py && .venv/bin/pytest)"},
        CommandCase{"ManifestlessMemberWithNodeTests", {{"lib/test/a.test.mjs", ""}, {"lib/test/b.spec.js", ""}},
                    "cd lib && node --test test/a.test.mjs test/b.spec.js"},
        CommandCase{"MemberNameIsQuoted", {{"my app/go.mod", ""}, {"b$(x)/Cargo.toml", ""}},
                    "(cd 'b$(x)' && cargo test) && (cd 'my app' && go test ./...)"},
        CommandCase{"FlutterTestsOneLevelDown",
                    {{"pubspec.yaml", "flutter:\n"}, {"test/unit/a_test.dart", ""}}, "flutter test"},
        CommandCase{"FlutterTooDeep", {{"pubspec.yaml", "flutter:\n"}, {"test/a/b/c_test.dart", ""}}, "flutter analyze"},
        CommandCase{"DartNoTests", {{"pubspec.yaml", "name: x\n"}}, "dart analyze"},
        CommandCase{"PythonVenvPosix", {{"setup.py", ""}, {".venv/bin/pytest", ""}}, ".venv/bin/pytest"},
        CommandCase{"Gradlew", {{"build.gradle", ""}, {"gradlew", ""}}, "./gradlew test"},
        CommandCase{"Generic", {{"README.md", ""}}, std::nullopt},
        // A unittest suite with no manifest: discovery from the root skips a
        // tests folder that is no package.
        CommandCase{"UnittestFolder", {{"src/calc.py", ""}, {"tests/test_calc.py", "import os, unittest\n"}},
                    "python3 -m unittest discover -v -s tests"},
        CommandCase{"UnittestPackage",
                    {{"tests/__init__.py", ""}, {"tests/test_calc.py", "from unittest import TestCase\n"}},
                    "python3 -m unittest discover -v"},
        CommandCase{"TestsFolderWithoutUnittest", {{"tests/test_calc.py", "import pytest\n"}}, std::nullopt},
        // A Python member takes part only when pytest would find tests there.
        CommandCase{"PythonMemberWithoutTestsLeftOut",
                    {{"setup.py", ""}, {".venv/bin/pytest", ""}, {"tests/test_a.py", ""},
                     {"docs/requirements.txt", ""}, {"docs/conf.py", ""}, {"docs/tests/helper.py", ""}},
                    ".venv/bin/pytest"},
        CommandCase{"PythonMembersWithTests",
                    {{"a/requirements.txt", ""}, {"a/.venv/bin/pytest", ""}, {"a/test/test_x.py", ""},
                     {"b/setup.py", ""}, {"b/.venv/bin/pytest", ""}, {"b/calc_test.py", ""},
                     {"c/pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = [\"checks\"]\n"},
                     {"c/.venv/bin/pytest", ""}},
                    "(cd a && .venv/bin/pytest) && (cd b && .venv/bin/pytest) && (cd c && .venv/bin/pytest)"},
        // The root's pytest collects tests/ itself: one run, not two.
        CommandCase{"PythonTestsMemberRunOnceByTheRoot",
                    {{"pytest.ini", "[pytest]\n"}, {".venv/bin/pytest", ""}, {"tests/conftest.py", ""},
                     {"tests/test_a.py", ""}, {"tests/.venv/bin/pytest", ""}},
                    ".venv/bin/pytest"},
        // ...unless the root's testpaths leave the member out.
        CommandCase{"PythonMemberOutsideTheRootsTestpaths",
                    {{"pytest.ini", "[pytest]\ntestpaths = unit\n"}, {".venv/bin/pytest", ""},
                     {"integration/conftest.py", ""}, {"integration/test_b.py", ""},
                     {"integration/.venv/bin/pytest", ""}},
                    ".venv/bin/pytest && (cd integration && .venv/bin/pytest)"},
        CommandCase{"PythonMemberOutsideTomlTestpathsList",
                    {{"pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = [\n  \"unit\",\n]\n"},
                     {".venv/bin/pytest", ""}, {"integration/conftest.py", ""}, {"integration/test_b.py", ""},
                     {"integration/.venv/bin/pytest", ""}},
                    ".venv/bin/pytest && (cd integration && .venv/bin/pytest)"},
        CommandCase{"CargoWorkspaceWithRootPackage",
                    {{"Cargo.toml", "[package]\nname=\"app\"\n[workspace]\nmembers=[\"crates/*\"]\n"},
                     {"crates/core/Cargo.toml", ""}},
                    "cargo test --workspace"},
        CommandCase{"GoWork",
                    {{"go.work", "go 1.19\n\nuse (\n\t./svc/api // the server\n\tlib\n)\nuse ./tools/\n"},
                     {"svc/api/go.mod", ""}, {"lib/go.mod", ""}, {"tools/go.mod", ""}},
                    "go test ./svc/api/... ./lib/... ./tools/..."},
        CommandCase{"GoWorkWithRootModule", {{"go.work", "use .\nuse ./b\n"}, {"go.mod", ""}, {"b/go.mod", ""}},
                    "go test ./... ./b/..."},
        CommandCase{"GoWorkOfTopFolders", {{"go.work", "use (\n\t./a\n\t./b\n)\n"}, {"a/go.mod", ""}, {"b/go.mod", ""}},
                    "(cd a && go test ./...) && (cd b && go test ./...)"},
        CommandCase{"NpmWorkspaces",
                    {{"package.json", R"({"private":true,"workspaces":["packages/*"]})"},
                     {"packages/a/package.json", kRealTest}},
                    "npm test --workspaces --if-present"},
        // Members at the top keep the member rule's line.
        CommandCase{"NpmWorkspacesOfTopFolders",
                    {{"package.json", R"({"private":true,"workspaces":["a","b"],"scripts":{}})"},
                     {"a/package.json", kRealTest}, {"b/package.json", kRealTest}},
                    "(cd a && npm test) && (cd b && npm test)"},
        CommandCase{"NpmWorkspacesObjectForm",
                    {{"package.json", R"({"workspaces":{"packages":["apps/*"]},"scripts":{"lint":"eslint"}})"}},
                    "npm test --workspaces --if-present"},
        CommandCase{"PnpmWorkspace",
                    {{"package.json", R"({"private":true})"}, {"pnpm-lock.yaml", ""},
                     {"pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n"}},
                    "pnpm -r test"},
        CommandCase{"YarnClassicWorkspaces",
                    {{"package.json", R"({"workspaces":["packages/*"]})"}, {"yarn.lock", ""}},
                    "yarn workspaces run test"},
        CommandCase{"YarnBerryWorkspaces",
                    {{"package.json", R"({"workspaces":["packages/*"]})"}, {"yarn.lock", ""}, {".yarnrc.yml", ""}},
                    "yarn workspaces foreach --all run test"},
        // A root test script of its own still decides.
        CommandCase{"WorkspacesRootScriptWins",
                    {{"package.json", R"({"workspaces":["packages/*"],"scripts":{"test":"jest"}})"}},
                    "npm test"},
        // A script that HEAD does not hold is not the project's word (this
        // folder is no repository).
        CommandCase{"UncommittedScriptIgnored", {{"scripts/test", "#!/bin/sh\nexec pytest\n"}, {"go.mod", ""}},
                    "go test ./..."}),
    [](const auto& info) { return std::string(info.param.name); });

// A script the project committed is its way to run the suite; one written
// since, or changed, is asked about again.
TEST(TestCommandScripts, CommittedScriptIsTheCommand) {
    TempWorkspace ws;
    // Without a usable script the label leads to "go test ./...", so that answer shows that both
    // scripts below were passed over.
    ws.put("go.mod");
    ws.put_executable("scripts/test", "#!/bin/sh\nexec go test ./...\n");
    // Written without the executable bit, which is why the expected line starts it through bash
    // instead of "./".
    ws.put("run_tests.sh", "#!/bin/bash\ngo test ./...\n");
    // Returns the result of std::system, so 0 means that git succeeded. The arguments go through a
    // shell as one string: the workspace path is quoted, while args is split into words.
    auto git = [&](const std::string& args) {
        return std::system(("git -C '" + ws.root().string() + "' -c user.email=t@t -c user.name=t " + args +
                            " >/dev/null 2>&1")
                               .c_str());
    };
    ASSERT_EQ(git("init -q"), 0);
    // The repository has no commit yet, so neither script is held by HEAD and the label decides.
    EXPECT_EQ(detect_test_command(ws.root(), "Go Module", std::nullopt), "go test ./...");
    ASSERT_EQ(git("add run_tests.sh go.mod"), 0);
    ASSERT_EQ(git("commit -q -m init"), 0);
    // Only run_tests.sh is committed, and it is not executable.
    std::filesystem::last_write_time(ws.root() / "scripts/test", std::filesystem::file_time_type::clock::now());
    EXPECT_EQ(detect_test_command(ws.root(), "Go Module", std::nullopt), "bash run_tests.sh");
    ASSERT_EQ(git("add scripts/test"), 0);
    ASSERT_EQ(git("commit -q -m script"), 0);
    // Changes the committed script and commits again before asking, so that the file and HEAD
    // agree once more.
    ws.put_executable("scripts/test", "#!/bin/sh\nexec go test -v ./...\n");
    ASSERT_EQ(git("commit -q -a -m v"), 0);
    // With both scripts committed, scripts/test comes before run_tests.sh, and its executable bit
    // lets it be started directly.
    EXPECT_EQ(detect_test_command(ws.root(), "Go Module", std::nullopt), "./scripts/test");
    // A configured command beats even a committed script.
    EXPECT_EQ(detect_test_command(ws.root(), "Go Module", "make check"), "make check");
}

// The Python rule by what the environment holds: PATH is a folder of
// stand-in programs, so each answer is known.
TEST(TestCommandPython, PoetryToxAndPathPytest) {
    // Stands first on PATH, so a program placed here hides one of the same name in /usr/bin or
    // /bin.
    TempWorkspace bin;
    TempWorkspace ws;
    const char* old_path = std::getenv("PATH");
    // A copy is needed: the pointer from getenv need not survive the setenv below.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (bin.root().string() + ":/usr/bin:/bin").c_str(), 1);
    auto restore = [&] { ::setenv("PATH", saved.c_str(), 1); };
    // Declares pytest under a Poetry group, which makes "poetry run pytest" the fitting line once
    // a poetry that works can be found.
    ws.put("pyproject.toml", "[tool.poetry]\nname = \"x\"\n[tool.poetry.group.dev.dependencies]\npytest = \"*\"\n");
    ws.put("tox.ini", "[testenv]\ncommands = pytest\n");
    // No poetry: a pytest found on PATH (the one in /usr/bin, where there is one).
    const bool system_pytest = on_path("pytest");
    const auto without = test_command_for_label(ws.root(), "Python (PEP 517 / Poetry / Hatch)");
    if (system_pytest) {
        EXPECT_EQ(without, "pytest");
    }
    // Answers any arguments with a version line and exit code 0, which is enough to count as an
    // installed poetry.
    bin.put_executable("poetry", "#!/bin/sh\necho 'Poetry (version 1.8.2)'\n");
    EXPECT_EQ(test_command_for_label(ws.root(), "Python (PEP 517 / Poetry / Hatch)"), "poetry run pytest");
    // A poetry that does not run is no poetry.
    bin.put_executable("poetry", "#!/bin/sh\nexit 1\n");
    // The file was rewritten since the last question, so the answer kept from the working poetry
    // must not be used again.
    EXPECT_NE(test_command_for_label(ws.root(), "Python (PEP 517 / Poetry / Hatch)"), "poetry run pytest");
    // The venv's own pytest comes first.
    ws.put(".venv/bin/pytest");
    // Asked with the tox label, yet the pytest in .venv decides before tox or a program on PATH is
    // considered.
    EXPECT_EQ(test_command_for_label(ws.root(), "Python (tox)"), ".venv/bin/pytest");
    // The checks above are EXPECTs, which do not leave the test on failure, so this line is still
    // reached.
    restore();
}

// Version answers are kept: a second look-up starts nothing, until the
// program file changes.
TEST(TestCommandPython, ProgramAnswersAreKeptUntilTheProgramChanges) {
    TempWorkspace bin;
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", bin.root().c_str(), 1);
    const auto count = bin.root() / "count";
    // Adds one line to the count file per start, so the number of lines is the number of runs. The
    // script needs no other program, because /bin/sh is named by its full path and echo is built
    // in; that matters with PATH reduced to this folder.
    bin.put_executable("probe", "#!/bin/sh\necho x >> '" + count.string() + "'\necho 'probe 1.0'\n");
    EXPECT_EQ(first_output_line_once("probe", {"--version"}), "probe 1.0");
    EXPECT_EQ(first_output_line_once("probe", {"--version"}), "probe 1.0");
    // Counts line feeds, and gives 0 when the file cannot be read, as before the first run.
    auto runs = [&] { auto t = fs::read_regular_file(count, 1 << 10); return t ? std::count(t->begin(), t->end(), '\n') : 0; };
    // Two questions, one start: the second answer came from memory.
    EXPECT_EQ(runs(), 1);
    // The new answer is longer, so the file differs in size as well as in content, even where both
    // writes fall on the same file time.
    bin.put_executable("probe", "#!/bin/sh\necho x >> '" + count.string() + "'\necho 'probe 2.0 (a longer answer)'\n");
    EXPECT_EQ(first_output_line_once("probe", {"--version"}), "probe 2.0 (a longer answer)");
    EXPECT_EQ(runs(), 2);
    std::filesystem::remove(bin.root() / "probe");
    // A kept answer must not outlive its program: once the file is gone the result is empty,
    // although "probe 2.0" was stored a moment ago.
    EXPECT_EQ(first_output_line_once("probe", {"--version"}), std::nullopt);
    EXPECT_FALSE(on_path("probe"));
    ::setenv("PATH", saved.c_str(), 1);
}

// Detection asked again (every turn asks) starts no program: ctest's
// version, python3's pytest and git's list of committed scripts are each
// asked once while the files they rest on stay as they were.
TEST(TestCommandDetection, AskedAgainStartsNothing) {
    TempWorkspace bin;
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", bin.root().c_str(), 1);
    const auto log = bin.root() / "calls";
    for (const char* program : {"ctest", "python3", "git"})
        bin.put_executable(program, std::string("#!/bin/sh\necho \"") + program + " $*\" >> '" + log.string() +
                                        "'\necho '" + program + " version 3.25.1'\n");
    TempWorkspace cmake, python;
    cmake.put("CMakeLists.txt");
    cmake.put_executable("scripts/test", "#!/bin/sh\n");
    python.put("setup.py");
    auto calls = [&] {
        auto text = fs::read_regular_file(log, 1 << 16);
        return text ? *text : std::string();
    };
    std::string first;
    // The first round may start programs, and its log is kept in first. Rounds two and three must
    // add nothing, or the comparison after the loop fails.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(detect_test_command(cmake.root(), "C / C++ (CMake)", std::nullopt),
                  "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure");
        EXPECT_EQ(detect_test_command(python.root(), "Python (Setuptools)", std::nullopt), "python3 -m pytest");
        if (i == 0) first = calls();
    }
    // These three checks give the comparison below its meaning: had the programs not been asked at
    // all, two empty logs would be equal too.
    EXPECT_NE(first.find("ctest --version"), std::string::npos) << first;
    EXPECT_NE(first.find("python3 -m pytest --version"), std::string::npos) << first;
    EXPECT_NE(first.find("git ls-tree"), std::string::npos) << first;
    EXPECT_EQ(calls(), first);
    // A script changed since is asked about again.
    cmake.put_executable("scripts/test", "#!/bin/sh\nexit 0\n");
    (void)detect_test_command(cmake.root(), "C / C++ (CMake)", std::nullopt);
    // The script now has other content, so the kept answer no longer applies and at least one more
    // call is logged.
    EXPECT_NE(calls(), first);
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(TestCommandOverride, TrimmedOverrideWinsBlankIgnored) {
    TempWorkspace ws;
    ws.put("Cargo.toml");
    EXPECT_EQ(detect_test_command(ws.root(), "Rust (Cargo)", "  make check \n"), "make check");
    // Spaces alone count as no override, so the label decides.
    EXPECT_EQ(detect_test_command(ws.root(), "Rust (Cargo)", "   "), "cargo test");
}

TEST(TestCommandOverride, PythonWithoutPytestFallsBackToVenvUnittest) {
    TempWorkspace ws;
    ws.put("setup.py");
    // The Windows layout of a virtual environment with an interpreter but no pytest, so unittest
    // is the last resort.
    ws.put(".venv/Scripts/python.exe");
    // The answer depends on whether pytest is installed here; either rule must
    // name a runner, and the venv interpreter only when no pytest answers.
    auto cmd = test_command_for_label(ws.root(), "Python (Setuptools)");
    ASSERT_TRUE(cmd);
    // Asks the same two questions the expected lines rest on: a pytest program, then pytest as a
    // module of python3. An answer from either rules out the unittest line.
    bool pytest_here = run_first_output_line("pytest", {"--version"}) ||
                       run_first_output_line("python3", {"-m", "pytest", "--version"});
    if (!pytest_here) EXPECT_EQ(*cmd, ".venv/Scripts/python.exe -m unittest discover -v");
    else EXPECT_TRUE(*cmd == "pytest" || *cmd == "python3 -m pytest") << *cmd;
}

// CMake runs its tests in the configured build folder (build/ when there is
// none), configured and rebuilt first: the folder is ignored, so where the
// line runs it may not be there yet.
TEST(CMakeTestCommand, RunsWhereTheBuildIs) {
    const struct {
        const char* name;
        // Created next to CMakeLists.txt. A folder counts as configured when it holds
        // CMakeCache.txt: an empty build/ is passed over in favour of cmake-build-debug, which
        // comes before cmake-build-release, while a build/ with a cache beats both.
        std::vector<std::string> files;
        // The text that ctest --version would print. CTest knows --test-dir from 3.20 on, so
        // 3.20.0 still gets it, while 3.16.3 and 2.8.12 get "cd build && ctest" instead. Passing
        // the text in means that no ctest has to be installed.
        const char* version;
        std::string expected;
    } cases[] = {
        {"none", {}, "ctest version 3.25.1",
         "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"},
        {"build", {"build/CMakeCache.txt", "cmake-build-debug/CMakeCache.txt"}, "ctest version 3.25.1",
         "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"},
        {"build without cache", {"build/", "cmake-build-release/CMakeCache.txt", "cmake-build-debug/CMakeCache.txt"},
         "ctest version 3.20.0",
         "cmake -S . -B cmake-build-debug && cmake --build cmake-build-debug && ctest --test-dir cmake-build-debug --output-on-failure"},
        {"preset", {"out/build/x64-debug/CMakeCache.txt", "out/build/a b/"}, "ctest version 3.28.3",
         "cmake -S . -B out/build/x64-debug && cmake --build out/build/x64-debug && ctest --test-dir out/build/x64-debug --output-on-failure"},
        {"old ctest", {"build/CMakeCache.txt"}, "ctest version 3.16.3",
         "cmake -S . -B build && cmake --build build && cd build && ctest --output-on-failure"},
        {"old ctest, none", {}, "ctest version 2.8.12",
         "cmake -S . -B build && cmake --build build && cd build && ctest --output-on-failure"},
    };
    for (const auto& c : cases) {
        // The expected lines look much alike, so a failure needs the case name to be found in the
        // table.
        SCOPED_TRACE(c.name);
        TempWorkspace ws;
        ws.put("CMakeLists.txt");
        for (const auto& f : c.files) ws.put(f);
        EXPECT_EQ(cmake_test_command(ws.root(), c.version), c.expected);
    }
    TempWorkspace ws;
    ws.put("CMakeLists.txt");
    // Without a version to go by, the newer form with --test-dir is chosen.
    EXPECT_EQ(cmake_test_command(ws.root(), std::nullopt),
              "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure");
}

// A setting or AGENTS.md line from before runs ctest in the source folder;
// in a CMake project it is read as the CMake rule, elsewhere kept as it is.
TEST(CMakeTestCommand, OldSourceFolderLineIsReadAsTheRule) {
    TempWorkspace ws;
    ws.put("CMakeLists.txt");
    ws.put("build/CMakeCache.txt");
    // The surrounding spaces are trimmed before the line is recognised, and the build folder then
    // comes from the CMake rule.
    EXPECT_EQ(detect_test_command(ws.root(), "C / C++ (CMake)", " ctest --output-on-failure "),
              "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure");
    // A ctest line that names its own folder says where to run, so it is kept word for word.
    EXPECT_EQ(detect_test_command(ws.root(), "C / C++ (CMake)", "ctest --test-dir out -j4"), "ctest --test-dir out -j4");
    TempWorkspace other;
    other.put("Makefile");
    // The same words as in the first check, but neither the label nor the files speak of CMake
    // here, so they stand.
    EXPECT_EQ(detect_test_command(other.root(), "Make Project", "ctest --output-on-failure"), "ctest --output-on-failure");
}

// Every line detection can produce is a test run to the turn's test-run
// decision, read against the same workspace; the fallbacks that only check
// types, lint, build or analyse are not.
TEST(DetectedCommands, AreTestRuns) {
    // Content for pyvenv.cfg, the file by which Python recognises a folder as a virtual
    // environment.
    const std::string venv_cfg = "home = /usr/bin\n";
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        // True unless a case says otherwise. The false ones are layouts whose tests cannot be
        // found, where detection falls back to a line such as "flutter analyze" or a lint or
        // typecheck script.
        bool runs_tests = true;
    } cases[] = {
        {{{"Cargo.toml", ""}}},
        {{{"Cargo.toml", ""}, {"tool/Cargo.toml", ""}, {"web/go.mod", ""}}},
        {{{"pubspec.yaml", "flutter:\n"}, {"test/a_test.dart", ""}}},
        {{{"pubspec.yaml", "name: x\n"}, {"test/a_test.dart", ""}}},
        {{{"pubspec.yaml", "flutter:\n"}}, false},
        {{{"pubspec.yaml", "name: x\n"}}, false},
        {{{"setup.py", ""}, {".venv/bin/pytest", ""}, {".venv/pyvenv.cfg", venv_cfg}}},
        {{{"setup.py", ""}, {".venv/bin/python", ""}, {".venv/pyvenv.cfg", venv_cfg}}},
        {{{"setup.py", ""}}},
        {{{"bun.lockb", ""}}},
        {{{"deno.json", "{}"}}},
        {{{"package.json", kRealTest}}},
        {{{"package.json", kRealTest}, {"pnpm-lock.yaml", ""}}},
        {{{"package.json", kRealTest}, {"yarn.lock", ""}}},
        {{{"package.json", kRealTest}, {"pkg-a/package.json", kRealTest}}},
        {{{"package.json", R"({"scripts":{}})"}, {"ui/package.json", kRealTest}, {"ui/yarn.lock", ""}}},
        {{{"package.json", R"({"scripts":{}})"}, {"test/a.test.js", ""}}},
        {{{"test/a.test.mjs", ""}}},
        {{{"lib/test/a.test.mjs", ""}, {"b/go.mod", ""}}},
        {{{"package.json", R"({"scripts":{"typecheck":"tsc"}})"}}, false},
        {{{"package.json", R"({"scripts":{"lint":"eslint"}})"}, {"yarn.lock", ""}}, false},
        {{{"go.mod", ""}}},
        {{{"CMakeLists.txt", ""}, {"build/CMakeCache.txt", ""}, {"build/CTestTestfile.cmake", ""}}},
        {{{"meson.build", ""}}},
        {{{"build.zig", ""}}},
        {{{"pom.xml", ""}}},
        {{{"build.gradle", ""}, {"gradlew", ""}}},
        {{{"build.gradle.kts", ""}}},
        {{{"build.sbt", ""}}},
        {{{"composer.json", "{}"}, {"vendor/bin/phpunit", ""}}},
        {{{"composer.json", "{}"}}},
        {{{"Gemfile", ""}, {"bin/rails", ""}}},
        {{{"Gemfile", ""}}},
        {{{"mix.exs", ""}}},
        {{{"Package.swift", ""}}},
        {{{"stack.yaml", ""}}},
        {{{"cabal.project", ""}}},
        {{{"App.csproj", ""}}},
        {{{"run", ""}}},
        {{{"justfile", ""}}},
        {{{"Makefile", ""}}},
        {{{"sub/Makefile", ""}}},
    };
    for (const auto& c : cases) {
        TempWorkspace ws;
        for (const auto& [path, text] : c.files) ws.put(path, text);
        // Takes the whole path from files to label to command, without an override, so a change in
        // either step is also held against the test-run decision.
        const auto cmd = detect_test_command(ws.root(), detect_project_label(ws.root()), std::nullopt);
        // Even the fallback cases must give a command, as it is dereferenced below. The message
        // uses the first path to name the case, so a case needs at least one file.
        ASSERT_TRUE(cmd) << c.files.front().first;
        SCOPED_TRACE(*cmd);
        // The decision gets the workspace too, so it can look at the files the line depends on;
        // the lines further down are judged by their text alone.
        EXPECT_EQ(security::is_test_command(*cmd, ws.root()), c.runs_tests);
    }
    // The lines of the layouts whose detection needs a repository or a
    // program on PATH.
    for (const char* line : {"poetry run pytest", "go test ./svc/api/... ./lib/...", "npm test --workspaces --if-present",
                             "pnpm -r test", "yarn workspaces run test", "yarn workspaces foreach --all run test",
                             "cargo test --workspace", "./scripts/test", "bash run_tests.sh", "./run_tests.sh"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(security::is_test_command(line));
    }
    // Before the first build, the CMake line is one as well (its ctest then
    // finds the folder it configured).
    EXPECT_TRUE(security::is_test_command(
        "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"));
}

struct NodeCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // std::nullopt is for a manifest that declares nothing to test or check, such as one with just
    // a start script.
    std::optional<std::string> expected;
};

class NodeCommandTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NodeCommandTest, ChoosesByScriptsLocksAndMembers) {
    TempWorkspace ws;
    for (const auto& [path, text] : GetParam().files) ws.put(path, text);
    EXPECT_EQ(node_test_command(ws.root()), GetParam().expected);
}

// The lock file picks the tool, with pnpm ahead of yarn. A test script counts unless it is the "no
// test specified" placeholder in any case of letters; after that come checks such as lint or
// typecheck, where a blank script is skipped. Members are added unless the root script covers
// them, by --workspaces or by name as in "jest pkg-a". Without a manifest the files directly in
// test/ are listed in order, leaving out x.test.ts and deep/c.test.js. A package.json that does
// not parse still lets bun.lockb give "bun test".
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeCommandTest,
    ::testing::Values(
        NodeCase{"Yarn", {{"package.json", kRealTest}, {"yarn.lock", ""}}, "yarn test"},
        NodeCase{"PnpmBeatsYarn", {{"package.json", kRealTest}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}}, "pnpm test"},
        NodeCase{"NoTestSpecifiedAnyCase",
                 {{"package.json", R"({"scripts":{"test":"echo \"Error: NO TEST SPECIFIED\"","lint":"eslint"}})"}},
                 "npm run lint"},
        NodeCase{"RunnerMarkerKeepsRootAlone",
                 {{"package.json", R"({"scripts":{"test":"npm test --workspaces"}})"}, {"pkg-a/package.json", kRealTest}},
                 "npm test"},
        NodeCase{"RootPlusMembers",
                 {{"package.json", kRealTest}, {"pkg-a/package.json", kRealTest}, {"pkg-b/package.json", kRealTest}},
                 "npm test && (cd pkg-a && npm test) && (cd pkg-b && npm test)"},
        NodeCase{"RootScriptNamesMember",
                 {{"package.json", R"({"scripts":{"test":"jest pkg-a"}})"}, {"pkg-a/package.json", kRealTest}},
                 "npm test"},
        NodeCase{"OneMemberWithOwnLock",
                 {{"package.json", R"({"scripts":{}})"}, {"ui/package.json", kRealTest}, {"ui/yarn.lock", ""}},
                 "cd ui && yarn test"},
        NodeCase{"TypecheckFallbackYarn",
                 {{"package.json", R"({"scripts":{"check":"  ","typecheck":"tsc"}})"}, {"yarn.lock", ""}},
                 "yarn typecheck"},
        NodeCase{"NoManifestTestFiles", {{"test/b.test.js", ""}, {"test/a.spec.mjs", ""}, {"test/x.test.ts", ""}, {"test/deep/c.test.js", ""}},
                 "node --test test/a.spec.mjs test/b.test.js"},
        NodeCase{"InvalidJson", {{"package.json", "{nope"}, {"bun.lockb", ""}}, "bun test"},
        NodeCase{"NothingDeclared", {{"package.json", R"({"scripts":{"start":"node ."}})"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellWord, QuotesAnythingBeyondPlainPathCharacters) {
    EXPECT_EQ(shell_word("pkg-a"), "pkg-a");
    // Slashes, dots and hyphens within a word mean nothing special to the shell, so ordinary paths
    // stay readable without quotes.
    EXPECT_EQ(shell_word("test/a.test.js"), "test/a.test.js");
    EXPECT_EQ(shell_word("my app"), "'my app'");
    // A single quote cannot stand inside single quotes: the word is closed, an escaped quote is
    // added and the quoting starts again, giving 'it'\''s'.
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    // Quotes would not help here, since the program would still see a leading hyphen and take the
    // name for options; "./" turns it into a path.
    EXPECT_EQ(shell_word("-rf"), "./-rf");
}

}  // namespace
}  // namespace brenwick::doctor
