#pragma once
// Recovery when a command's program is missing, and the offline switch of the
// network-using tools. Reads the environment and the file system; the one
// piece of state is the back-end choice behind the offline switch (an atomic
// flag); safe on any thread.
//
// A workspace's own programs (.venv/bin/<tool> and the like) are offered only
// for a trusted workspace: an untrusted checkout must not be able to plant a
// program that the agent then runs in place of a system one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::tools {

struct MissingToolMatch {
    std::string invocation;  // what replaces the program word
    std::string location;    // where it was found
};

// A missing program: exit status 127 (or 9009), or a not-found phrase. "No such
// file or directory" counts only together with 127, so a script's own
// FileNotFoundError is not taken for a missing program.
bool is_command_not_found(std::optional<std::int32_t> exit_code, std::string_view output);

// Looks for a stand-by program. `workspace_trusted` gates the workspace's
// virtualenv folders; ~/.local/bin and the alias names on PATH are always tried.
// The invocation, when spliced into a shell line, must be quoted by the caller
// (`platform::shell_quote`).
std::optional<MissingToolMatch> locate_missing_tool(std::string_view program, const std::filesystem::path& workspace,
                                                    bool workspace_trusted);

std::optional<std::string_view> language_for_extension(std::string_view extension);

// Offline: BRENWICK_AIR_GAPPED or BRENWICK_OFFLINE set, or a local model
// back end chosen (BRENWICK_BACKEND, the command line or the configuration,
// as `note_backend_choice` was last told). Nothing then goes to the hosted
// gateway or the web.
bool is_air_gapped_mode();
// Records the run's settled back end; called at start-up and whenever the
// session's settings are reloaded. Safe on any thread.
void note_backend_choice(std::string_view backend);

// Refusal texts of the network-using tools in offline mode.
inline constexpr std::string_view kAirGappedWebSearch =
    "Air-Gapped Privacy Boundary: web_search is disabled in air-gapped/offline mode. Network access blocked.";
inline constexpr std::string_view kAirGappedFetch =
    "Air-Gapped Privacy Boundary: fetch_web_page is disabled in air-gapped/offline mode. Network access blocked.";
inline constexpr std::string_view kAirGappedWebhook =
    "Air-Gapped Privacy Boundary: send_email webhook dispatch is disabled in air-gapped/offline mode. Network "
    "access blocked.";
inline constexpr std::string_view kAirGappedSmtp =
    "Air-Gapped Privacy Boundary: send_email external SMTP dispatch is disabled in air-gapped/offline mode. Network "
    "access blocked.";

}  // namespace brenwick::tools
