#pragma once
// What watch mode needs to know about the workspace beyond its own files: the
// project label and test command, whether a path names test code, and the top
// of the git work tree. Each sits behind one function so that the shared
// project detection and git queries can take over without touching callers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::watch {

std::string detect_project_label(const std::filesystem::path& workspace);

// The override when it is not blank, else the command the project's files
// suggest; none when nothing is recognised.
std::optional<std::string> detect_test_command(const std::filesystem::path& workspace, std::string_view label,
                                               const std::optional<std::string>& override_command);

// Test folders and test file names ("tests/", "test_x.py", "x_test.go",
// "a.spec.ts"); '/'-separated relative text.
bool is_test_path(std::string_view path);

// The top of the git work tree holding `dir`, canonical; none outside git.
std::optional<std::filesystem::path> git_repository_root(const std::filesystem::path& dir);

}  // namespace brenwick::watch
