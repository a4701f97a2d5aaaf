#pragma once
// The greetings of an interactive session: the startup banner (small mark
// beside or above nine information lines) followed by the workspace dashboard
// (tagged status lines), or, in a window under 90 columns or 34 rows, the
// compact welcome banner. Every value is read afresh on each call: the
// environment, the window size, the profile folder, the stored login and the
// git branch.
//
// Git runs read-only: no optional locks, no fsmonitor, no hooks, no external
// diff or text conversion, with a short time-out; a slow or broken repository
// only drops the branch or the change count.
//
// Thread-safety: runs on the session loop's thread; no shared state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/credentials_probe.hpp"
#include "hud/brand.hpp"

namespace brenwick::hud {

// What the session loop knows that the banners need but do not look up.
struct BannerInputs {
    std::filesystem::path workspace;
    std::string project_label;
    uint64_t mcp_servers = 0;     // entries of the merged MCP configuration
    uint64_t stored_sessions = 0; // sessions stored for this workspace
};

// The checked-out branch of `dir`; nothing when git fails or names none.
std::optional<std::string> git_current_branch(const std::filesystem::path& dir);
// "git: clean", "git: {n} changed" or "git: none".
std::string git_change_text(const std::filesystem::path& dir);

// The Account row text.
std::string sign_in_summary(const Cli& settings, const std::optional<AuthTokens>& tokens);
// "abcd...wxyz" for a token longer than 8 characters, else one "•" per
// character (at least 4); the token is trimmed first.
std::string mask_token(std::string_view token);

// The workspace as shown: "~" or "~/rest" inside the home folder, else as given.
std::string display_path(const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& home);

// The padded dim label, one space and the value.
std::string format_banner_field(BannerColours colours, std::string_view label, std::string_view value);

std::vector<std::string> build_banner_lines(const BannerInputs& in, const Cli& settings, size_t width,
                                            BannerColours colours);
void print_startup_banner(const BannerInputs& in, const Cli& settings);

std::vector<std::string> welcome_banner_lines(const BannerInputs& in, const Cli& settings, size_t width,
                                              BannerColours colours);
void print_welcome_banner(const BannerInputs& in, const Cli& settings);

// Dashboard lines, each cut to max(columns - 1, 30).
std::vector<std::string> build_dashboard_lines(const Cli& settings, bool gateway_credentials, bool workspace_is_home,
                                               uint64_t stored_sessions, size_t columns, bool no_colour);
void print_workspace_dashboard(const Cli& settings, bool gateway_credentials, bool workspace_is_home,
                               uint64_t stored_sessions);

// The startup banner and dashboard, or the compact banner in a small window
// (a terminal under 90 columns or 34 rows; a failed size query counts as 80x24).
void print_session_greeting(const BannerInputs& in, const Cli& settings);

}  // namespace brenwick::hud
