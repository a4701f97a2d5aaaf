/*
 * Checks what the doctor reads from a workspace folder: its project label, its member projects,
 * its Python files and the tools in its virtual environments, as well as the first line a program
 * prints. Each test builds its own TempWorkspace, where a path ending in a slash makes a directory
 * and other paths make files. Missing folders and failing programs are expected to give an empty
 * or generic answer.
 */
#include "doctor/project.hpp"

#include <gtest/gtest.h>

#include "doctor/workspace_fixture.hpp"

namespace brenwick::doctor {
namespace {

using testing_support::TempWorkspace;

struct LabelCase {
    const char* name;
    // Pairs of path and content, written in the order listed.
    std::vector<std::pair<std::string, std::string>> files;
    const char* label;
};

class ProjectLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ProjectLabelTest, LabelFollowsRowOrderAndFallbacks) {
    TempWorkspace ws;
    for (const auto& [path, text] : GetParam().files) ws.put(path, text);
    // Precedence must come from the detector and not from the order of writing: GoBeforeMake
    // writes the Makefile first and still expects Go Module, and in MembersByName api decides
    // before web.
    EXPECT_EQ(detect_project_label(ws.root()), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectLabelTest,
    ::testing::Values(
        LabelCase{"RustBeforeNode", {{"Cargo.toml", ""}, {"package.json", "{}"}}, "Rust (Cargo)"},
        LabelCase{"NodeBeforeBun", {{"package.json", "{}"}, {"bun.lockb", ""}}, "Node.js / TypeScript (npm / yarn / pnpm)"},
        LabelCase{"GoBeforeMake", {{"Makefile", ""}, {"go.mod", "module x\n"}}, "Go Module"},
        LabelCase{"Flutter", {{"pubspec.yaml", "dependencies:\n  x:\n    sdk: flutter\n"}}, "Flutter (Dart)"},
        LabelCase{"Dart", {{"pubspec.yaml", "name: x\n"}}, "Dart (Pub)"},
        LabelCase{"RunDirectory", {{"run/", ""}}, "Platform Monorepo (./run)"},
        LabelCase{"Solution", {{"App.sln", ""}}, "C# / .NET"},
        LabelCase{"ProjectDirIsNotDotNet", {{"App.csproj/", ""}}, "Generic Workspace"},
        LabelCase{"DotOnlyNameIsNotDotNet", {{".sln", ""}}, "Generic Workspace"},
        LabelCase{"PythonVenv", {{"tool.py", ""}, {".venv/", ""}}, "Python (venv)"},
        LabelCase{"PythonPlain", {{"tool.py", ""}}, "Python"},
        LabelCase{"VenvWithoutPython", {{".venv/", ""}}, "Generic Workspace"},
        LabelCase{"UnittestFolder", {{"tests/test_calc.py", "import unittest\n"}}, "Python"},
        LabelCase{"MembersByName", {{"web/package.json", "{}"}, {"api/go.mod", ""}}, "Go Module"},
        LabelCase{"HiddenAndSkippedMembers", {{".hidden/Cargo.toml", ""}, {"node_modules/Cargo.toml", ""}}, "Generic Workspace"},
        LabelCase{"MemberPythonOnlyGivesNothing", {{"pkg/a.py", ""}}, "Generic Workspace"},
        LabelCase{"Empty", {}, "Generic Workspace"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectProbes, MissingWorkspaceIsGeneric) {
    EXPECT_EQ(detect_project_label("/nonexistent/brenwick/ws"), "Generic Workspace");
    EXPECT_TRUE(list_member_projects("/nonexistent/brenwick/ws").empty());
}

TEST(ProjectProbes, MembersSortedBytewiseWithoutSkipNames) {
    TempWorkspace ws;
    // Written out of order on purpose. The result is B, a, b because upper-case letters come
    // before lower-case ones in byte order; dist, scripts and .git are passed over, and file.txt
    // is no directory.
    for (auto d : {"b/", "a/", "B/", "dist/", "scripts/", ".git/"}) ws.put(d);
    ws.put("file.txt");
    std::vector<std::string> names;
    for (const auto& m : list_member_projects(ws.root())) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ProjectProbes, VenvToolPrefersWindowsLayoutThenDotVenv) {
    TempWorkspace ws;
    ws.put("venv/bin/pytest");
    auto only_posix = find_venv_tool(ws.root(), "pytest");
    ASSERT_TRUE(only_posix);
    EXPECT_EQ(only_posix->command, "venv/bin/pytest");
    // With three candidates now present, the Windows layout wins over both bin folders.
    ws.put(".venv/bin/pytest");
    ws.put(".venv/Scripts/pytest.exe");
    auto both = find_venv_tool(ws.root(), "pytest");
    ASSERT_TRUE(both);
    // The command is relative to the workspace, ready to be run from there, while path holds the
    // full location.
    EXPECT_EQ(both->command, ".venv/Scripts/pytest.exe");
    EXPECT_EQ(both->path, ws.root() / ".venv/Scripts/pytest.exe");
    EXPECT_FALSE(find_venv_tool(ws.root(), "python"));
}

TEST(ProjectProbes, FirstOutputLineRules) {
    TempWorkspace ws;
    // With nothing on standard output, the line is taken from standard error.
    ws.put_executable("stderr_only", "#!/bin/sh\necho 'tool 1.2' >&2\n");
    // The line is printed but the exit code is 1, so the output is dropped.
    ws.put_executable("fails", "#!/bin/sh\necho 'tool 9'\nexit 1\n");
    // The doubled backslashes reach the shell as \n and \r. The two empty lines are skipped, and
    // the spaces and the carriage return around "v 3.0" are trimmed.
    ws.put_executable("blank_first", "#!/bin/sh\nprintf '\\n\\n   v 3.0  \\r\\nsecond\\n'\n");
    ws.put_executable("silent", "#!/bin/sh\nexit 0\n");
    ws.put_executable("where", "#!/bin/sh\npwd\n");
    EXPECT_EQ(run_first_output_line((ws.root() / "stderr_only").string(), {}), "tool 1.2");
    EXPECT_EQ(run_first_output_line((ws.root() / "fails").string(), {}), std::nullopt);
    EXPECT_EQ(run_first_output_line((ws.root() / "blank_first").string(), {}), "v 3.0");
    // Success without output gives no value rather than an empty string.
    EXPECT_EQ(run_first_output_line((ws.root() / "silent").string(), {}), std::nullopt);
    EXPECT_EQ(run_first_output_line("brenwick-no-such-program", {"--version"}), std::nullopt);
    // Probes never start inside a workspace, so its plugins and config stay unread.
    EXPECT_EQ(run_first_output_line((ws.root() / "where").string(), {}), "/");
}

TEST(ProjectProbes, PythonFilesMustBeRegularFiles) {
    TempWorkspace dir_only;
    // The name matches, but it belongs to a directory.
    dir_only.put("pkg.py/");
    EXPECT_FALSE(has_python_files(dir_only.root()));
    dir_only.put("a.py");
    EXPECT_TRUE(has_python_files(dir_only.root()));
}

}  // namespace
}  // namespace brenwick::doctor
