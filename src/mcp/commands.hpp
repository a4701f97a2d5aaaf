#pragma once
// The `mcp` commands: list, add, remove and create, reachable as the `mcp`
// subcommand, as a prompt naming the command on the command line, as piped
// "/mcp" text and as the "/mcp" slash command of the interactive session.
// Output goes to standard output as cards and tag lines; errors are returned
// to the caller, which reports them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

#include "util/text.hpp"

namespace brenwick::mcp {

struct McpAddRequest {
    std::string name;
    std::vector<std::string> command;  // the words after "--"
    std::optional<std::string> preset;
    std::optional<std::string> url;
    bool global = false;
};

Status run_mcp_list_command(const std::filesystem::path& workspace, bool include_project, bool json_output);
// The project file is read only in a trusted workspace, so adding to it in
// an untrusted one says when it takes effect. Without `trusted`, the trust
// store decides.
Status run_mcp_add_command(const McpAddRequest& request, const std::filesystem::path& workspace);
Status run_mcp_add_command(const McpAddRequest& request, const std::filesystem::path& workspace, bool trusted);
Status run_mcp_remove_command(const std::filesystem::path& workspace, std::string_view name, bool global);

using text::split_quoted_words;
bool has_global_flag(const std::vector<std::string>& words);
std::optional<McpAddRequest> parse_mcp_add_args(std::string_view text);
void print_mcp_help_card();

// What a "/mcp ..." line of the interactive session did.
enum class McpSlashOutcome { Shown, Changed, Failed };

// The text after "/mcp" (trimmed inside). Errors are printed here as the
// session's "[ERROR] Failed to ..." lines. `Changed` tells the session loop to
// clear the client cache and rebuild its system prompt.
McpSlashOutcome run_mcp_slash_command(std::string_view rest, const std::filesystem::path& workspace, bool trusted);

// A command-line prompt naming the command ("mcp list", "/mcp add x ..."):
// none when the prompt is not taken, else the command's outcome.
std::optional<Status> run_mcp_prompt_command(std::string_view prompt, const std::filesystem::path& workspace,
                                             bool json_output);

// Piped text whose first word is "/mcp": none when not taken.
std::optional<Status> run_mcp_piped_command(std::string_view piped, const std::filesystem::path& workspace,
                                            bool json_output);

}  // namespace brenwick::mcp
