#pragma once
// What kind of project a workspace holds, read from the names at its top
// level, and the small probes that test-command detection and the doctor
// share. Nothing here reports an error: what cannot be read counts as absent.
// The file system is looked at afresh on every call; only the answers of
// programs (`first_output_line_once`) are kept, each beside the stamp of the
// program file that gave it.
//
// The label texts are a contract with test-command detection, which picks a
// command by the words a label contains, so they are produced exactly.
//
// Thread-safety: every function may be called from any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::doctor {

namespace stdfs = std::filesystem;

struct MemberProject {
    std::string name;  // the subdirectory's name (lossy text)
    stdfs::path path;  // the directory joined with that name
    bool operator==(const MemberProject&) const = default;
};

// A tool inside the workspace's virtual environment.
struct VenvTool {
    std::string command;  // relative path with forward slashes, e.g. ".venv/bin/pytest"
    stdfs::path path;     // the workspace joined with `command`
    bool operator==(const VenvTool&) const = default;
};

// The label of the first manifest found at the top of `dir`, or "C# / .NET"
// for a solution or project file; none when nothing matches.
std::optional<std::string> manifest_project_label(const stdfs::path& dir);
// "Flutter (Dart)" or "Dart (Pub)" from the text of dir/pubspec.yaml.
std::string pubspec_flavor_label(const stdfs::path& dir);
// A ".py" regular file among the first 1,024 entries of `dir`.
bool has_python_files(const stdfs::path& dir);
// The folder a unittest suite lives in when nothing at the top says Python:
// dir/tests holding a test*.py (among its first 1,024 entries) that imports
// unittest. A layout pytest-free projects use, with no manifest at all.
inline constexpr std::string_view kUnittestFolder = "tests";
bool has_unittest_folder(const stdfs::path& dir);
// dir/.venv or dir/venv is a directory.
bool has_python_venv(const stdfs::path& dir);
// The immediate subdirectories that may be projects of their own, by name.
std::vector<MemberProject> list_member_projects(const stdfs::path& dir);
// Never empty; "Generic Workspace" when nothing is recognised. A unittest
// folder with no manifest and no top-level Python file counts as "Python".
std::string detect_project_label(const stdfs::path& dir);
// The first of the eight venv candidates that is a regular file (Windows
// layouts first, ".venv" before "venv").
std::optional<VenvTool> find_venv_tool(const stdfs::path& workspace, std::string_view tool);

// The first non-blank output line of `program args...` (stdout, else stderr),
// or none when it cannot start, exits non-zero or prints nothing. The child
// runs with no shell, an empty stdin, and the root folder as its working
// directory, so a tool that reads plugins or config from its current folder
// never runs a workspace's code. A child that hangs is killed after
// `kVersionProbeLimit`.
inline constexpr std::chrono::seconds kVersionProbeLimit{20};
std::optional<std::string> run_first_output_line(std::string_view program, const std::vector<std::string>& args);

// The same answer, asked of a program once per process: a runner's version
// does not change under a session, so every turn after the first starts
// nothing. The answer is kept beside a stamp of the program file PATH finds
// now (its resolved path, size and modification time) and the PATH it was
// found on, and asked again only when either changes (an install, a venv
// put first on PATH). A program PATH does not find answers none without
// starting anything. Thread-safe: one lock over the process-wide memo, not
// held while the program runs.
std::optional<std::string> first_output_line_once(std::string_view program, const std::vector<std::string>& args);
// Whether PATH holds an executable `program`, found as a child's start
// finds it; a file answers, no program is started.
bool on_path(std::string_view program);

// Quiet file-system tests: an error counts as "no".
bool path_exists(const stdfs::path& p);  // anything at p, a dangling link included
bool is_regular_path(const stdfs::path& p);
bool is_directory_path(const stdfs::path& p);

// The text after the last "." of a file name; none when the name has no dot,
// its only dot is the first character, or it is "..".
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace brenwick::doctor
