/*
 * Renders a blast report in two forms: a styled card for the terminal and a plain note that
 * records the event as text. The card is first built as a list of blocks, which are lines plus a
 * pause, and nothing is printed while building. The printer then writes the blocks in order and
 * waits between them if the output is a terminal. Both forms take the symbols in the order the
 * report holds them and read the risk wording from one shared table. A report with a single symbol
 * gets more detail than a list of several.
 */
#include "blast_scanner/card.hpp"

#include <array>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/terminal.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

using namespace std::chrono_literals;

constexpr size_t kCodeChars = 50;
// Leaves room for the three dots: 47 + 3 gives the 50 characters allowed above.
constexpr size_t kCodeCutChars = 47;
constexpr size_t kNoteSymbols = 10;

// The label and styles serve the card, while `note` is the unstyled wording of the event note. The
// two texts can differ, as they do for the critical level.
struct RiskLook {
    std::string_view label;
    tui::Style label_style;
    tui::Style name_style;
    std::string_view note;
};

// Indexed by the numeric value of the risk level, so the rows must stay in the order of the
// enumerators, and a new level needs a row here.
const std::array<RiskLook, 4> kRiskLooks{{
    {"LOW RISK", tui::Style{std::nullopt, true, true}, tui::fg(tui::palette::kWhite), "LOW RISK"},
    {"MEDIUM RISK", tui::bold(tui::palette::kWhite), tui::bold(tui::palette::kSoftText), "MEDIUM RISK"},
    {"HIGH RISK", tui::bold(tui::palette::kAlertRed), tui::bold(tui::palette::kWhite), "HIGH RISK"},
    {"CRITICAL RISK", tui::bold(tui::palette::kBrightWhite), tui::bold(tui::palette::kBrightWhite), "CRITICAL"},
}};

const RiskLook& look(BlastRiskLevel level) { return kRiskLooks[static_cast<size_t>(level)]; }

// An unknown match type is shown as it is, so a new one appears in the card without a change here.
std::string mode_label(std::string_view match_type) {
    if (match_type == "exact_symbol_trace") return "Symbol Trace";
    if (match_type == "approximate_textual_ast") return "Static AST";
    if (match_type == "tree_sitter_ast") return "Tree-sitter AST";
    return std::string(match_type);
}

std::string strategy_label(PatchStrategy s) {
    return s == PatchStrategy::ParallelBridgeShim ? tui::paint("Parallel-Bridge Shim", tui::fg(tui::palette::kBrightWhite))
                                                  : tui::paint("Direct Patch", tui::dimmed());
}

// Measures characters and not bytes, so a multi-byte character is never split. After trimming, a
// line of 50 characters stays whole, and one of 51 becomes its first 47 plus "...".
std::string cut_code(std::string_view code) {
    code = utf8::trim(code);
    if (utf8::char_count(code) <= kCodeChars) return std::string(code);
    return std::string(utf8::take_chars(code, kCodeCutChars)) + "...";
}

std::string dim(std::string_view s) { return tui::paint(s, tui::dimmed()); }

// Takes `more` by value and moves its strings out, so passing a temporary copies no text.
void append(std::vector<std::string>& out, std::vector<std::string> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// The order is header, section heading, then a heading, references and tail per symbol, and
// finally the closing block. The layout helpers get the same `width`, which keeps the frame
// aligned, so one call must not mix widths.
std::vector<CardBlock> blast_card_blocks(const BlastReport& report, size_t width) {
    std::vector<CardBlock> blocks;
    CardBlock header;
    header.lines.push_back("");
    header.lines.push_back(tui::card_title_line(width, "BLAST RADIUS · ARCHITECTURAL IMPACT AUDIT"));
    append(header.lines, tui::card_field_lines(width, dim("Workspace:"),
                                               tui::paint(report.workspace, tui::bold(tui::palette::kBrightWhite))));
    append(header.lines,
           tui::card_field_lines(width, dim("Scanned:"),
                                 tui::paint(fmt::format("{} files (.gitignore excluded)", report.scanned_files_count),
                                            tui::fg(tui::palette::kWhite))));
    append(header.lines, tui::card_field_lines(
                             width, dim("Mode:"),
                             dim(fmt::format("{} · {}", report.target_mode, mode_label(report.match_type)))));
    // The pause belongs to the block it is set on and is waited after that block's lines have been
    // written.
    header.pause = 60ms;
    blocks.push_back(std::move(header));

    // Returns early with its own closing rule, because the closing block at the end is not reached
    // on this path.
    if (report.reports.empty()) {
        CardBlock empty;
        empty.lines.push_back(tui::card_divider_line(width));
        append(empty.lines, tui::card_paragraph_lines(
                                width, tui::paint("✔ No high-coupling symbol blast radius detected in workspace.",
                                                  tui::fg(tui::palette::kBrightWhite))));
        empty.lines.push_back(tui::card_rule_line(width));
        empty.lines.push_back("");
        blocks.push_back(std::move(empty));
        return blocks;
    }

    const bool single = report.reports.size() == 1;
    // A lone symbol has room for more references; in a list the card would grow too long.
    const size_t shown_refs = single ? 4 : 2;
    blocks.push_back({{tui::card_heading_line(width, fmt::format("COUPLED SYMBOLS (Top {})", report.reports.size()))}});
    for (size_t i = 0; i < report.reports.size(); ++i) {
        const SymbolImpact& s = report.reports[i];
        const RiskLook& risk = look(s.risk_level);
        CardBlock heading;
        // Separates neighbouring symbols. The first one already follows the section heading.
        if (i > 0) heading.lines.push_back(tui::card_divider_line(width));
        // The rank is padded to two places so that 9 and 10 line up. It counts from 1, while the
        // index counts from 0.
        append(heading.lines,
               tui::card_field_lines(width, fmt::format("{:>2}. {}", i + 1, tui::paint(s.symbol_name, risk.name_style)),
                                     fmt::format("{} · {} · {} refs / {} files",
                                                 tui::paint(risk.label, risk.label_style),
                                                 strategy_label(s.recommended_strategy), s.total_occurrences,
                                                 s.affected_files_count)));
        append(heading.lines, tui::card_paragraph_lines(width, dim(fmt::format("   Source: {}", s.source_file))));
        heading.pause = 35ms;
        blocks.push_back(std::move(heading));
        // Also covers a symbol with fewer references than the limit, including none, where the
        // loop does not run.
        const size_t shown = std::min(shown_refs, s.references.size());
        for (size_t r = 0; r < shown; ++r) {
            const auto& ref = s.references[r];
            blocks.push_back({tui::card_paragraph_lines(
                                  width, fmt::format("   {} {}:{}  {}", dim("•"),
                                                     tui::paint(ref.file_path, tui::fg(tui::palette::kWhite)),
                                                     dim(std::to_string(ref.line_number)), dim(cut_code(ref.code_line)))),
                              15ms});
        }
        CardBlock tail;
        // Counts the references stored in the report, not the total occurrences in the heading.
        // With 9 stored and 4 shown it says "+5 more".
        if (s.references.size() > shown) {
            append(tail.lines, tui::card_paragraph_lines(
                                   width, dim(fmt::format("   ... +{} more reference(s)", s.references.size() - shown))));
        }
        if (single && s.bridge_snippet_hint) {
            tail.lines.push_back(tui::card_heading_line(width, "PARALLEL-BRIDGE RECOMMENDED SHIM"));
            // The shim holds line breaks, and a card line must be a single line, so it is split
            // and each part gets its own frame and bar.
            for (const auto& line : text::split(*s.bridge_snippet_hint, '\n')) {
                append(tail.lines, tui::card_paragraph_lines(width, dim(fmt::format("│ {}", line))));
            }
        }
        // The tail is added even when it has no lines; then it contributes just the pause before
        // the next symbol.
        tail.pause = 65ms;
        blocks.push_back(std::move(tail));
    }
    CardBlock end;
    // The hint leads from a list to the single-symbol card, where the shim is shown, so it would
    // be pointless on that card itself.
    if (!single) {
        end.lines.push_back(tui::card_divider_line(width));
        append(end.lines, tui::card_field_lines(width, dim("Next:"), dim("/blast <symbol> for callers & bridge shim")));
    }
    end.lines.push_back(tui::card_rule_line(width));
    end.lines.push_back("");
    blocks.push_back(std::move(end));
    return blocks;
}

// Blocks the calling thread for the sum of the pauses when writing to a terminal. Piped or
// redirected output gets the same lines without waiting.
void print_blast_card(const BlastReport& report) {
    const bool console = platform::stdout_is_tty();
    for (const auto& block : blast_card_blocks(report, tui::card_width())) {
        for (const auto& line : block.lines) tui::write_stdout_line(line);
        if (console && block.pause.count() > 0) {
            // Must come before the sleep, or buffered lines could stay invisible until a later
            // flush and the paced display would be lost.
            std::fflush(stdout);
            std::this_thread::sleep_for(block.pause);
        }
    }
    std::fflush(stdout);
}

// Contains no styling of its own, so it can be stored or passed on as text. The empty report has
// its own short form without the mode, and both forms start with the same event line.
std::string blast_ui_event_note(const BlastReport& report) {
    if (report.reports.empty()) {
        return fmt::format(
            "[Local UI Event: User ran /blast]\nWorkspace: {}\nScanned Files: {}\nResult: No coupled symbols found.",
            report.workspace, report.scanned_files_count);
    }
    std::vector<std::string> lines{
        "[Local UI Event: User ran /blast]",
        fmt::format("Workspace: {} | Scanned Files: {} | Mode: {}", report.workspace, report.scanned_files_count,
                    report.target_mode),
        "Discovered Symbols:",
    };
    // Longer reports are cut to ten symbols without a remark, so the note may list fewer than the
    // report holds.
    for (size_t i = 0; i < std::min(kNoteSymbols, report.reports.size()); ++i) {
        const auto& s = report.reports[i];
        lines.push_back(fmt::format("{}. `{}` ({}) in `{}` — {} occurrences across {} files ({})", i + 1, s.symbol_name,
                                    look(s.risk_level).note, s.source_file, s.total_occurrences,
                                    s.affected_files_count,
                                    s.recommended_strategy == PatchStrategy::ParallelBridgeShim
                                        ? "Parallel-Bridge Shim Required"
                                        : "Direct Patch"));
    }
    // Joining puts breaks between the lines and none after the last, so the caller adds its own if
    // it needs one.
    return text::join(lines, "\n");
}

}  // namespace brenwick::blast
