#include "doctor/test_command.hpp"

#include <gtest/gtest.h>

#include "doctor/project.hpp"
#include "doctor/workspace_fixture.hpp"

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
        CommandCase{"RootCMake", {{"CMakeLists.txt", ""}, {"x/Cargo.toml", ""}}, "ctest --output-on-failure"},
        CommandCase{"Justfile", {{"justfile", ""}}, "just core-test"},
        CommandCase{"RunDir", {{"run/", ""}}, "./run core-test"},
        CommandCase{"MakeInMemberRunsAtRoot", {{"sub/Makefile", ""}}, "make test"},
        CommandCase{"NodeRootSkipsNodeMembers",
                    {{"package.json", R"({"scripts":{"test":"turbo run test"}})"},
                     {"web/package.json", kRealTest},
                     {"plain/x.test.js", ""},
                     {"py/pytest.ini", ""},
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
        CommandCase{"Generic", {{"README.md", ""}}, std::nullopt}),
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
