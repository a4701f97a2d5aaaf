#pragma once
// Preparations of a run_command text before any child is built: assume-yes
// flags for package managers (the child has no standard input), the guard
// that answers instead of running (a bare `git init` in the home folder, a
// cat/head/tail/tar/chmod whose target file does not exist), and the name
// check for automatic module installs. Pure apart from reading HOME and
// testing whether target paths exist; nothing is changed on disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::tools {

std::string make_package_commands_noninteractive(std::string_view command);
std::string make_package_segment_noninteractive(std::string_view segment);
std::vector<std::string> add_noninteractive_flags(std::string_view command);

// An answer text replaces running the command; none lets it run.
std::optional<std::string> preflight_command_guard(std::string_view command, const std::filesystem::path& workspace);

bool is_chmod_mode(std::string_view word);
std::optional<std::filesystem::path> resolve_preflight_path(std::string_view target,
                                                            const std::filesystem::path& workspace);

// Whether a module name may be put into an install command line.
bool is_safe_package_name(std::string_view name, bool allow_scoped);

}  // namespace brenwick::tools
