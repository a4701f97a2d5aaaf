#pragma once
// The shell line that runs a workspace's tests, chosen by rule from the
// project label and a few files, never by running the tests. A monorepo gets
// one combined line: the root's command, then each member's command inside
// its own folder ("(cd member && ...)"). Member names are single-quoted when
// they hold anything beyond plain path characters, so a folder name never
// changes what the line does.
//
// Programs started: the pytest, poetry and python3 probes of the Python rule
// and ctest's version of the CMake rule, which run outside the workspace
// (see run_first_output_line), and git's list of the committed scripts; each
// answer is kept for the process and asked again only when the files it
// rests on change (first_output_line_once), so a session's later turns
// start nothing.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace brenwick::doctor {

namespace stdfs = std::filesystem;

struct ScopedTestCommand {
    std::optional<std::string> dir;  // member directory name; none for the root
    std::string command;
};

// An override that is not blank wins (trimmed); otherwise a committed test
// script, a Go workspace, then detection by label and members. The
// line older settings hold for a CMake project, "ctest --output-on-failure"
// (which finds no tests in the source folder), is read as the CMake rule.
std::optional<std::string> detect_test_command(const stdfs::path& workspace, std::string_view project_label,
                                               const std::optional<std::string>& override_cmd);
// The scripts a project commits as its way to run its suite, in the order
// they are preferred; only one HEAD holds counts (a script the session wrote
// is not the project's word). Run as `./name` when executable, else through
// bash when it is a shell script.
inline constexpr std::array<std::string_view, 4> kProjectTestScripts{"scripts/test", "scripts/test.sh", "run_tests.sh",
                                                                    "run-tests.sh"};
std::optional<std::string> project_test_script_command(const stdfs::path& workspace);
// A go.work's modules in one run: "go test ./a/... ./svc/b/..." from its
// `use` lines (`go test ./...` at a workspace root that is no module finds
// none), where a module lies deeper than the top's folders or the root is
// one; modules that are all top folders are left to the member rule, which
// runs each in its folder. None without a go.work.
std::optional<std::string> go_work_command(const stdfs::path& workspace);
// The single-project rule for one directory whose kind `label` names.
std::optional<std::string> test_command_for_label(const stdfs::path& dir, std::string_view label);
bool dir_has_dart_file(const stdfs::path& dir);

// CMake projects run their tests where they were built: the first configured
// build folder (one holding CMakeCache.txt: build/, else the first
// cmake-build-*, else the first out/build/*), rebuilt first so the tests see
// the sources as they are; with none, the line configures build/ first.
// ctest older than 3.20 (by `ctest_version_line`, "ctest version X.Y.Z")
// is run from inside that folder. ctest never runs in the source folder,
// where it finds no tests, exits 0 and leaves a Testing/ folder.
std::optional<std::string> configured_cmake_build_dir(const stdfs::path& dir);
std::string cmake_test_command(const stdfs::path& dir, std::optional<std::string_view> ctest_version_line);

// Node.js projects.
std::optional<std::string> node_test_command(const stdfs::path& dir);
std::string detect_node_package_manager(const stdfs::path& dir);  // "npm" by default
// A root with no test script of its own whose package.json declares
// workspaces (or pnpm's pnpm-workspace.yaml), where no member at the top
// says how it tests (node_test_command asks this only then): the package
// manager's own
// run over every member holding a test script ("npm test --workspaces
// --if-present", "pnpm -r test", yarn's "workspaces run test", or with a
// .yarnrc.yml, yarn 2's "workspaces foreach --all run test").
std::optional<std::string> node_workspaces_command(const stdfs::path& dir, std::string_view package_manager);
// The "scripts" object of a package.json, when it is one.
std::optional<json::Json> read_package_scripts(const stdfs::path& package_json);
bool has_real_test_script(const json::Json& scripts);
std::string package_script_command(std::string_view package_manager, std::string_view script);
// Relative paths of node:test files in dir, src, test and tests; sorted.
std::vector<std::string> find_node_test_files(const stdfs::path& dir);
std::vector<std::pair<std::string, std::string>> workspace_member_node_commands(
    const stdfs::path& dir, std::string_view package_manager, const std::optional<std::string>& root_test_script);
std::vector<std::string> cd_wrapped_commands(const std::vector<std::pair<std::string, std::string>>& pairs);

// A directory or file name as one shell word: unchanged when it holds only
// letters, digits and "._-/+@", else single-quoted.
std::string shell_word(std::string_view name);

}  // namespace brenwick::doctor
