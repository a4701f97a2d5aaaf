#pragma once
// User-defined slash commands: every "*.md" file under a commands folder is a
// prompt for the model. Folders, in order: `.brenwick/commands` of the
// workspace (only when it is trusted), then the global one
// ($BRENWICK_CONFIG_DIR/commands, else <roaming config>/brenwick/commands).
//
// Promises: a file larger than 64 KiB, a file reached through a link that
// leaves its commands folder, and a name that equals a built-in command are
// refused with one line on standard error each; linked folders that lead back
// into a folder already walked are walked once (device and inode pairs are
// remembered), so a link loop cannot make the walk run forever. Missing or
// unreadable folders and unreadable or non-UTF-8 files are skipped silently.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::session {

struct CustomCommand {
    std::string name;  // no leading "/"; nested folders joined with ":"
    std::string description;
    std::string prompt;
    std::filesystem::path path;
    bool project = false;
};

inline constexpr std::uintmax_t kCustomCommandMaxBytes = 64 * 1024;

// The global commands folder, or none when no configuration folder is known.
std::optional<std::filesystem::path> global_commands_dir();

// Project commands first (trusted only), then the global ones; names unique.
// `builtin_names` carry their leading "/".
std::vector<CustomCommand> load_custom_commands(const std::filesystem::path& workspace,
                                                std::span<const std::string_view> builtin_names, bool trusted);

// Walks one commands folder into `out` (exposed for tests with a chosen folder).
void walk_custom_commands_dir(const std::filesystem::path& root, bool project,
                              std::span<const std::string_view> builtin_names, std::vector<CustomCommand>& out);

std::optional<CustomCommand> parse_custom_command_file(const std::filesystem::path& path, std::string_view name,
                                                       bool project);

const CustomCommand* find_custom_command(const std::vector<CustomCommand>& list, std::string_view name);

// The prompt with "$ARGUMENTS" replaced, or the arguments appended after an
// empty line when the prompt has no placeholder.
std::string expand_custom_command(const CustomCommand& command, std::string_view args);

// The names of the built-in table, for the loader.
std::vector<std::string_view> builtin_command_names();

}  // namespace brenwick::session
