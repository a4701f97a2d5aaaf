#include "doctor/runner_command.hpp"

#include <gtest/gtest.h>

#include "doctor/project.hpp"
#include "doctor/workspace_fixture.hpp"
#include "security/command_class.hpp"

namespace brenwick::doctor {
namespace {

using testing_support::TempWorkspace;

struct CommandCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
};

class TestCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TestCommandTest, CombinesRootAndMembers) {
    TempWorkspace ws;
    for (const auto& [path, text] : GetParam().files) ws.put(path, text);
    std::string label = detect_project_label(ws.root());
    EXPECT_EQ(detect_test_command(ws.root(), label, std::nullopt), GetParam().expected);
}

const std::string kRealTest = R"({"scripts":{"test":"jest"}})";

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
                    "(cd a && .venv/bin/pytest) && (cd b && .venv/bin/pytest) && (cd c && .venv/bin/pytest)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestCommandOverride, TrimmedOverrideWinsBlankIgnored) {
    TempWorkspace ws;
    ws.put("Cargo.toml");
    EXPECT_EQ(detect_test_command(ws.root(), "Rust (Cargo)", "  make check \n"), "make check");
    EXPECT_EQ(detect_test_command(ws.root(), "Rust (Cargo)", "   "), "cargo test");
}

TEST(TestCommandOverride, PythonWithoutPytestFallsBackToVenvUnittest) {
    TempWorkspace ws;
    ws.put("setup.py");
    ws.put(".venv/Scripts/python.exe");
    // The answer depends on whether pytest is installed here; either rule must
    // name a runner, and the venv interpreter only when no pytest answers.
    auto cmd = test_command_for_label(ws.root(), "Python (Setuptools)");
    ASSERT_TRUE(cmd);
    bool pytest_here = run_first_output_line("pytest", {"--version"}) ||
                       run_first_output_line("python3", {"-m", "pytest", "--version"});
    if (!pytest_here) EXPECT_EQ(*cmd, ".venv/Scripts/python.exe -m unittest discover -v");
    else EXPECT_TRUE(*cmd == "pytest" || *cmd == "python3 -m pytest") << *cmd;
}

// CMake runs its tests in the configured build folder, rebuilt first; only
// without one does the line configure build/.
TEST(CMakeTestCommand, RunsWhereTheBuildIs) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        const char* version;
        std::string expected;
    } cases[] = {
        {"none", {}, "ctest version 3.25.1",
         "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"},
        {"build", {"build/CMakeCache.txt", "cmake-build-debug/CMakeCache.txt"}, "ctest version 3.25.1",
         "cmake --build build && ctest --test-dir build --output-on-failure"},
        {"build without cache", {"build/", "cmake-build-release/CMakeCache.txt", "cmake-build-debug/CMakeCache.txt"},
         "ctest version 3.20.0", "cmake --build cmake-build-debug && ctest --test-dir cmake-build-debug --output-on-failure"},
        {"preset", {"out/build/x64-debug/CMakeCache.txt", "out/build/a b/"}, "ctest version 3.28.3",
         "cmake --build out/build/x64-debug && ctest --test-dir out/build/x64-debug --output-on-failure"},
        {"old ctest", {"build/CMakeCache.txt"}, "ctest version 3.16.3",
         "cmake --build build && cd build && ctest --output-on-failure"},
        {"old ctest, none", {}, "ctest version 2.8.12",
         "cmake -S . -B build && cmake --build build && cd build && ctest --output-on-failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkspace ws;
        ws.put("CMakeLists.txt");
        for (const auto& f : c.files) ws.put(f);
        EXPECT_EQ(cmake_test_command(ws.root(), c.version), c.expected);
    }
    TempWorkspace ws;
    ws.put("CMakeLists.txt");
    EXPECT_EQ(cmake_test_command(ws.root(), std::nullopt),
              "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure");
}

// A setting or AGENTS.md line from before runs ctest in the source folder;
// in a CMake project it is read as the CMake rule, elsewhere kept as it is.
TEST(CMakeTestCommand, OldSourceFolderLineIsReadAsTheRule) {
    TempWorkspace ws;
    ws.put("CMakeLists.txt");
    ws.put("build/CMakeCache.txt");
    EXPECT_EQ(detect_test_command(ws.root(), "C / C++ (CMake)", " ctest --output-on-failure "),
              "cmake --build build && ctest --test-dir build --output-on-failure");
    EXPECT_EQ(detect_test_command(ws.root(), "C / C++ (CMake)", "ctest --test-dir out -j4"), "ctest --test-dir out -j4");
    TempWorkspace other;
    other.put("Makefile");
    EXPECT_EQ(detect_test_command(other.root(), "Make Project", "ctest --output-on-failure"), "ctest --output-on-failure");
}

// Every line detection can produce is a test run to the turn's test-run
// decision, read against the same workspace; the fallbacks that only check
// types, lint, build or analyse are not.
TEST(DetectedCommands, AreTestRuns) {
    const std::string venv_cfg = "home = /usr/bin\n";
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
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
        const auto cmd = detect_test_command(ws.root(), detect_project_label(ws.root()), std::nullopt);
        ASSERT_TRUE(cmd) << c.files.front().first;
        SCOPED_TRACE(*cmd);
        EXPECT_EQ(security::is_test_command(*cmd, ws.root()), c.runs_tests);
    }
    // Before the first build, the CMake line is one as well (its ctest then
    // finds the folder it configured).
    EXPECT_TRUE(security::is_test_command(
        "cmake -S . -B build && cmake --build build && ctest --test-dir build --output-on-failure"));
}

struct NodeCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> expected;
};

class NodeCommandTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NodeCommandTest, ChoosesByScriptsLocksAndMembers) {
    TempWorkspace ws;
    for (const auto& [path, text] : GetParam().files) ws.put(path, text);
    EXPECT_EQ(node_test_command(ws.root()), GetParam().expected);
}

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
    EXPECT_EQ(shell_word("test/a.test.js"), "test/a.test.js");
    EXPECT_EQ(shell_word("my app"), "'my app'");
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_word("-rf"), "./-rf");
}

}  // namespace
}  // namespace brenwick::doctor
