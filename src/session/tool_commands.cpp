// The commands that hand the user a tool the model otherwise calls: /search
// runs the web_search tool once and shows its text in a card, /bg inspects or
// stops the background processes that run_command started. The user typed
// the request, so the call runs as a single tool run (autonomy Auto) with no
// step line; neither command leaves a note in the conversation.
#include <charconv>

#include <fmt/format.h>

#include "dispatcher/dispatch.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "session/internal.hpp"
#include "tools/background.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace {

constexpr std::string_view kBackgroundOkPrefix = "exit_code: 0\n";

void print_search_card(std::string_view query, std::string_view output) {
    const std::size_t width = tui::card_width();
    tui::write_stdout("\n");
    tui::print_card_title(width, fmt::format("SEARCH: {}", text::terminal_safe(query)));
    std::string_view rest = output;
    for (;;) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        tui::print_card_paragraph(width, tui::paint(text::terminal_safe(line), tui::dimmed()));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    tui::print_card_rule(width);
}

}  // namespace

namespace detail {

std::optional<std::string> run_single_tool(const SessionState& state, const ParsedToolCall& call) {
    auto done = platform::race_ctrl_c([&](std::stop_token stop) {
        dispatcher::ToolCallContext context;
        context.workspace_root = state.workspace;
        context.timeout_secs = state.settings.timeout;
        context.telemetry = state.telemetry;
        context.dry_run = state.settings.dry_run;
        context.test_cmd = state.settings.test_cmd;
        context.interactive_approval = !state.piped;
        context.stop = stop;
        return dispatcher::execute_tool_entry(call, context);
    });
    if (!done) {
        platform::ProcessRegistry::instance().kill_all_tracked_processes();
        return std::nullopt;
    }
    return std::move(*done);
}

}  // namespace detail

Status run_web_search(const SessionState& state, std::string_view query) {
    auto output = detail::run_single_tool(state, ParsedToolCall{"web_search", json::Json{{"query", std::string(query)}}});
    if (!output) {
        detail::print_interrupt_notice("[INTERRUPTED] Search cancelled by user.", true);
        return fail(Error(ErrorKind::Cancelled, "Search cancelled by user."));
    }
    print_search_card(query, *output);
    return {};
}

namespace detail {

int handle_search(SessionState& state, std::string_view query) {
    if (query.empty()) {
        if (state.piped) {
            tui::write_stdout_line("Usage: brenwick \"/search <query>\"");
        } else {
            tui::print_tip("Usage: `/search <query>` (e.g. `/search rust tokio broadcast channel`)");
        }
        return 0;
    }
    return run_web_search(state, query) ? 0 : 1;
}

int handle_background(std::string_view args) {
    std::string_view rest = utf8::trim(args);
    std::string_view action = first_word(rest);
    rest = utf8::trim(rest.substr(std::min(rest.size(), static_cast<std::size_t>(action.data() - rest.data()) +
                                                             action.size())));
    std::string_view target = first_word(rest);
    std::optional<std::uint64_t> id;
    if (!target.empty()) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), value);
        const std::string verb = text::ascii_lower(action);
        if (ec == std::errc() && end == target.data() + target.size()) {
            id = value;
        } else if ((verb == "kill" || verb == "stop") && !tools::BackgroundTasks::instance().snapshot().empty()) {
            // Read as no target, the word would stop every task: a target
            // that is no task number matches no task. The other actions only
            // show, so for them it is simply no target.
            tui::write_stdout_line(fmt::format("  error: No background task found matching ID/PID {}.",
                                               text::terminal_safe(target)));
            return 1;
        }
    }
    std::string text = tools::handle_background_action(action.empty() ? "status" : action, id);
    std::string_view shown = text;
    if (shown.starts_with(kBackgroundOkPrefix)) shown.remove_prefix(kBackgroundOkPrefix.size());
    std::string indented;
    for (char c : text::terminal_safe_styled(shown)) {
        indented += c;
        if (c == '\n') indented += "  ";
    }
    tui::write_stdout_line(fmt::format("  {}", indented));
    return text.starts_with(kBackgroundOkPrefix) || !text.starts_with("error") ? 0 : 1;
}

}  // namespace detail

}  // namespace brenwick::session
