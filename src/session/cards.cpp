/*
 * Prints the session's information pages to the terminal: configuration, recent sessions, help,
 * status, usage and logo. Each function reads the session state it is given, turns it into styled
 * text and hands that to the card or page printers. Text from settings, paths and stored sessions
 * is passed through terminal_safe before colour is added. Most of these functions leave the
 * session unchanged, but the usage page may refresh telemetry from the network and records that
 * the user looked at it.
 */
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "config/autonomy.hpp"
#include "config/config_file.hpp"
#include "config/model_view.hpp"
#include "hud/brand.hpp"
#include "hud/pages.hpp"
#include "prompt_engine/agents.hpp"
#include "http/client.hpp"
#include "streaming/usage_headers.hpp"
#include "telemetry/telemetry_cards.hpp"
#include "session/internal.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace pal = tui::palette;
using tui::paint;

namespace {

// Unlike bright, this does not pass its text through terminal_safe, so callers must do that first
// for a path or a stored preview.
std::string label(std::string_view s) { return paint(s, tui::dimmed()); }
std::string bright(std::string_view s) { return paint(text::terminal_safe(s), tui::fg(pal::kBrightWhite)); }

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge time
    // and make every session look ancient.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string mode_text(const Cli& s) {
    auto mode = parse_autonomy_mode(s.mode);
    // A mode setting that does not parse is shown as "supervised".
    return mode ? autonomy_mode_text(*mode) : "supervised";
}

}  // namespace

void print_config_card(const SessionState& state) {
    const Cli& s = state.settings;
    std::size_t width = tui::card_width();
    tui::write_stdout("\n");
    tui::print_card_title(width, "CONFIG: Active Runtime Configuration");
    tui::print_card_field(width, label("Workspace:"), bright(state.workspace_text));
    tui::print_card_field(width, label("Inference Backend:"), bright(s.backend));
    // Painted directly because bright has no bold form, so the cleaning has to be done here.
    tui::print_card_field(width, label("Model:"), paint(text::terminal_safe(active_model_name(s)), tui::bold(pal::kBrightWhite)));
    tui::print_card_field(width, label("Autonomy Mode:"), paint(mode_text(s), tui::fg(pal::kWhite)));
    tui::print_card_field(width, label("Max Loop:"),
                          bright(s.max_iterations == 0 || s.max_iterations == 25 ? std::string("Unlimited (until resolved)")
                                                                               : std::to_string(s.max_iterations)));
    tui::print_card_field(width, label("Command Timeout:"), bright(fmt::format("{}s", s.timeout)));
    tui::print_card_field(width, label("Auto Rollback:"), bright(s.auto_rollback ? "true" : "false"));
    tui::print_card_heading(width, "CONFIGURATION FILES");
    // The workspace settings file that start-up actually reads.
    std::filesystem::path project = state.workspace / ".brenwick.toml";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as found. A
    // query that fails, for instance for lack of permission, is shown as not found. Only presence
    // is tested; the file is not opened or parsed.
    bool project_found = std::filesystem::symlink_status(project, ec).type() != std::filesystem::file_type::not_found && !ec;
    tui::print_card_field(width, label("Project Config:"),
                          label(project_found ? text::terminal_safe(project.string()) : "Not found (.brenwick.toml)"));
    // When no global path can be worked out the row is left out altogether, which differs from a
    // known path with no file, shown as "Not found".
    if (auto global = config_file_path()) {
        std::error_code gec;
        bool found = std::filesystem::symlink_status(*global, gec).type() != std::filesystem::file_type::not_found && !gec;
        tui::print_card_field(width, label("Global Config:"),
                              label(found ? text::terminal_safe(global->string())
                                          : "Not found (~/.config/brenwick/config.toml)"));
    }
    tui::print_card_rule(width);
    tui::write_stdout("\n");
}

std::string format_session_age(std::uint64_t updated_at, std::uint64_t now) {
    // Guards the unsigned subtraction below: a session stamped in the future, say after the clock
    // was set back, would otherwise wrap to an enormous age.
    if (now <= updated_at) return "just now";
    std::uint64_t d = now - updated_at;
    if (d < 45) return "just now";
    // Ages from 45 to 59 seconds divide to 0 minutes, so they are raised to 1: 50 seconds reads
    // "1m ago" and 3599 reads "59m ago".
    if (d < 3600) return fmt::format("{}m ago", std::max<std::uint64_t>(1, d / 60));
    if (d < 86400) return fmt::format("{}h ago", d / 3600);
    if (d < 604800) return fmt::format("{}d ago", d / 86400);
    // Divisions round down and weeks are the largest unit: 13 days reads "1w ago" and 400 days
    // "57w ago".
    return fmt::format("{}w ago", d / 604800);
}

void print_sessions_card(const SessionState& state, bool show_tip) {
    auto sessions = list_sessions_in_dir(state.sessions_dir, state.workspace_text);
    // With nothing to list, a single line replaces the card, and the tip is not printed even if
    // asked for.
    if (sessions.empty()) {
        tui::write_stdout_line(fmt::format(
            "  {}", label("No previous sessions found for this workspace in state store (~/.local/state/brenwick/sessions).")));
        return;
    }
    std::size_t width = tui::card_width();
    // Read once, so that the rows are all aged against the same moment.
    std::uint64_t now = unix_now();
    tui::write_stdout("\n");
    tui::print_card_title(width, "SESSIONS: Recent Workspace Sessions");
    // Shows at most five sessions in the order the list came in, numbered from 1; these are the
    // numbers the tip offers for /resume.
    for (std::size_t i = 0; i < sessions.size() && i < 5; ++i) {
        const StoredSession& s = sessions[i];
        tui::print_card_field(width,
                              paint(fmt::format("[{}] {}", i + 1, text::terminal_safe(s.id)), tui::bold(pal::kBrightWhite)),
                              label(fmt::format("{} ({} turns)", format_session_age(s.updated_at, now), s.turns)));
        // Cleaned before it is measured, so the count below is of the text that will be printed.
        std::string preview = text::terminal_safe(s.preview);
        // Avoids an unsigned wrap on a very narrow card, where the preview shrinks to the dots
        // alone.
        std::size_t limit = width > 13 ? width - 13 : 0;
        // Ten columns are set aside for the indent, quotes and frame. At width 80 a preview of 70
        // characters is kept whole, while one of 71 is cut to 67 plus three dots, again 70.
        // Counting characters rather than bytes keeps multi-byte text from being split.
        if (utf8::char_count(preview) + 10 > width) preview = fmt::format("{}...", utf8::take_chars(preview, limit));
        tui::print_card_paragraph(width, label(fmt::format("    \"{}\"", preview)));
    }
    tui::print_card_rule(width);
    if (show_tip) {
        tui::print_tip("Type `/resume <number>` or `/resume <session_id>` to restore.");
    } else {
        tui::write_stdout("\n");
    }
}

void print_help(const SessionState& state) { hud::print_help_cockpit(detail::cockpit_custom_commands(state.custom_commands)); }

namespace detail {

// Shared by the help and status pages, so both list the same commands in the same order.
std::vector<tui::CustomCommand> cockpit_custom_commands(const std::vector<CustomCommand>& commands) {
    std::vector<tui::CustomCommand> custom;
    for (const CustomCommand& c : commands) custom.push_back({c.name, c.description, c.project});
    return custom;
}


}  // namespace detail

void print_status(const SessionState& state) {
    const std::vector<tui::CustomCommand> custom = detail::cockpit_custom_commands(state.custom_commands);
    const auto instructions = load_agents_instructions(state.workspace, state.trusted);
    // A snapshot fixes the figures for the whole page, even if telemetry is updated while it
    // prints.
    const telemetry::SessionTelemetry t = state.telemetry.snapshot();
    hud::print_status_page({state.settings, state.workspace, instructions, custom, t});
}

void print_usage(SessionState& state) {
    const Cli& s = state.settings;
    // The gateway's own figures first; a failed fetch leaves the card with
    // what the telemetry already holds.
    if (s.backend == "cloudflare") {
        const http::HttpClient client;
        (void)streaming::fetch_gateway_usage(detail::gateway_base_url(s), s.cf_key, client, state.telemetry);
    }
    const std::string model = active_model_name(s);
    const telemetry::SessionTelemetry t = state.telemetry.snapshot();
    telemetry::print_usage_quota_card(state.conversation, t, model);
    // Estimated before the event is recorded, so that recording cannot alter the count it reports.
    const uint64_t used = telemetry::estimate_messages_tokens(state.conversation);
    // Passes a short marker and a fuller text; the fuller one repeats the marker and adds the
    // model, context use and remaining quotas from the same snapshot as the card.
    record_local_ui_event(state, "[Local UI Event: User checked /usage]",
                          fmt::format("[Local UI Event: User checked /usage]\nModel: {} | Context: {}/{} tokens | 5h "
                                      "Quota Left: {}/{} | Weekly Quota Left: {}/{}",
                                      model, used, t.context_window, t.session_requests_remaining,
                                      t.session_request_limit, t.weekly_requests_remaining, t.weekly_request_limit));
}

void print_logo() {
    tui::write_stdout("\n");
    hud::print_logo();
    tui::write_stdout("\n");
}

}  // namespace brenwick::session
