#include "agent/step_lines.hpp"

#include <iterator>

#include <fmt/format.h>

#include "agent/history_pruning.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

std::string main_argument(const ParsedToolCall& call) {
    if (!call.arguments.is_object()) return {};
    for (const char* key : {"command", "path", "file_path", "query", "pattern", "url", "action"}) {
        auto it = call.arguments.find(key);
        if (it != call.arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string first_line(std::string_view output) {
    for (std::string_view l : text::split_lines(output)) {
        std::string_view t = utf8::trim(l);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

}  // namespace

void begin_step_line(const ParsedToolCall& call, bool quiet, const std::function<void(std::string_view)>& out) {
    if (quiet) return;
    const std::string arg = truncate_chars(text::terminal_safe(main_argument(call)), 80);
    std::string line = fmt::format("  {} {}", tui::paint("\xE2\x97\x8F", tui::bold(tui::palette::kBrightWhite)),
                                   tui::paint(text::terminal_safe(call.name), tui::bold(tui::palette::kBrightText)));
    if (!arg.empty()) fmt::format_to(std::back_inserter(line), " {}", tui::paint(arg, tui::fg(tui::palette::kMutedText)));
    out(line);
}

void finish_step_line(const ParsedToolCall&, std::string_view output, bool ok, bool quiet,
                      const std::function<void(std::string_view)>& out) {
    if (quiet) return;
    std::string summary = truncate_chars(text::terminal_safe(first_line(output)), 100);
    out(fmt::format("    {} {}", ok ? tui::paint("\xE2\x86\xB3", tui::fg(tui::palette::kMutedText))
                                   : tui::paint("\xE2\x9C\x97", tui::bold(tui::palette::kAlertRed)),
                    tui::paint(summary, tui::dimmed())));
}

}  // namespace brenwick::agent
