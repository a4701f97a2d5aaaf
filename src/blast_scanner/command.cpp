/*
 * Runs one scan for the commands and sorts its ending into report, failure or interrupt. The
 * session route strips the command word, scans with a spinner, prints the card and returns the
 * redacted note; without a report it prints no card and returns none. The prompt parser runs
 * nothing and keeps "blast without a target" (empty text) apart from "not a blast command" (none).
 */
#include "blast_scanner/command.hpp"

#include <cstdio>
#include <exception>

#include "blast_scanner/blast_tool.hpp"
#include "blast_scanner/card.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "tui/term.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

BlastScanOutcome run_blast_scan(std::optional<std::string> symbol, const std::string& workspace, bool show_spinner) {
    std::optional<tui::Spinner> spinner;
    if (show_spinner) spinner = tui::start_spinner(kBlastSpinnerMessage);
    // Two optionals are nested here: the outer one is empty when the race was interrupted, the
    // inner one when the scan threw. A failed scan therefore leaves `report` empty and
    // `interrupted` false.
    auto raced = platform::race_ctrl_c([&](std::stop_token stop) -> std::optional<BlastReport> {
        try {
            return scan_blast_radius_for_target(workspace, symbol ? std::optional<std::string_view>(*symbol) : std::nullopt,
                                                stop);
        } catch (const std::exception&) {
            return std::nullopt;  // a failed scan shows nothing
        }
    });
    if (spinner) spinner->finish_and_clear();
    tui::stop_all_spinners();
    BlastScanOutcome out;
    if (!raced) {
        out.interrupted = true;
        tui::restore_terminal();
        tui::write_stdout("\r\x1b[2K");
        std::fflush(stdout);
        tui::write_stdout_line(
            "  " + tui::paint("[INTERRUPTED] Blast radius scan cancelled by user.", tui::bold(tui::palette::kMutedText)));
        return out;
    }
    out.report = std::move(*raced);
    return out;
}

std::optional<std::string> blast_target_from_prompt(const std::optional<std::string>& option,
                                                    const std::optional<std::string>& prompt) {
    if (option) return option;
    if (!prompt) return std::nullopt;
    const std::string_view p = *prompt;
    if (p == "blast" || p == "/blast") return std::string();
    // The blank in the prefix keeps a prompt such as "blastoff" from naming the command; "/blast
    // Foo " gives "Foo".
    if (p.starts_with("/blast ")) return std::string(utf8::trim(p.substr(7)));
    if (p.starts_with("blast ")) return std::string(utf8::trim(p.substr(6)));
    return std::nullopt;
}

std::optional<std::string> handle_blast_command(std::string_view line, const std::string& workspace) {
    const std::string_view word = line.starts_with("/blast") ? "/blast" : "blast";
    // The cut is limited to the line's own length because substr throws when it starts past the
    // end.
    const std::string_view rest = utf8::trim(line.substr(std::min(line.size(), word.size())));
    std::optional<std::string> target;
    if (!rest.empty()) target = std::string(rest);
    auto outcome = run_blast_scan(std::move(target), workspace, true);
    if (!outcome.report) return std::nullopt;
    print_blast_card(*outcome.report);
    return quillstrip::redacted(blast_ui_event_note(*outcome.report));
}

}  // namespace brenwick::blast
