// The prompt box's status line: mode, model, workspace and branch on the
// left; stored fixes, free context and the gateway's quota on the right.
#include <cmath>
#include <limits>

#include "config/autonomy.hpp"
#include "config/model_view.hpp"
#include "fix_crystal/fix_match.hpp"
#include "hud/banners.hpp"
#include "platform/folders.hpp"
#include "session/session.hpp"
#include "tui/prompt_box.hpp"

namespace brenwick::session {

namespace {

// remaining / total as a whole percentage, halves away from zero.
uint32_t percent_of(uint64_t part, uint64_t total) {
    if (total == 0) return 100;
    const double p = std::round(static_cast<double>(part) * 100.0 / static_cast<double>(total));
    return p >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(p);
}

// The workspace as "~" or "~/rest" when it lies in the home folder.
std::string workspace_label(const std::filesystem::path& workspace) {
    auto home = platform::profile_dir();
    if (!home || home->empty()) return workspace.string();
    auto rel = workspace.lexically_relative(*home);
    if (rel.empty() || *rel.begin() == "..") return workspace.string();
    if (rel == ".") return "~";
    return "~/" + rel.generic_string();
}

}  // namespace

void refresh_status_line(const SessionState& state) {
    const Cli& s = state.settings;
    auto mode = parse_autonomy_mode(s.mode);
    std::string mode_label = autonomy_mode_label(mode ? *mode : AutonomyMode::Supervised);
    if (s.dry_run) mode_label += "·DRY";
    const telemetry::SessionTelemetry t = state.telemetry.snapshot();
    const uint64_t window = t.context_window;
    const uint32_t context = percent_of(window - std::min(window, t.last_request_tokens), window);
    tui::QuotaKind quota = tui::QuotaKind::None;
    uint32_t session_share = 0;
    uint32_t weekly_share = 0;
    if (s.backend == "cloudflare" && t.session_request_limit != 0) {
        session_share = percent_of(t.session_requests_remaining, t.session_request_limit);
        quota = tui::QuotaKind::Single;
        if (t.weekly_request_limit != 0) {
            weekly_share = percent_of(t.weekly_requests_remaining, t.weekly_request_limit);
            quota = tui::QuotaKind::Split;
        }
    }
    const auto branch = hud::git_current_branch(state.workspace);
    auto [left, right] = tui::build_prompt_status_line(
        mode_label, active_model_name(s), workspace_label(state.workspace),
        branch ? std::optional<std::string_view>(*branch) : std::nullopt, list_fix_crystals(state.workspace), context,
        quota, session_share, weekly_share);
    tui::set_prompt_status(std::move(left), std::move(right));
}

}  // namespace brenwick::session
