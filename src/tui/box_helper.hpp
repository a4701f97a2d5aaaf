#pragma once
// Cards and display width. Every report is printed as a card: a column of
// lines that begin with a frame bar, opened by a title line and usually closed
// by a rule. A caller takes the width once with card_width() and calls the
// printers in order. Each printer has a pure twin returning the lines (without
// line feeds) so the bytes can be checked; the printers write each line to
// standard output under the terminal-output mutex.
//
// Card texts may come from outside and may carry the caller's own colours
// (pieces made with `paint`): every card line neutralises control characters
// and escape sequences in them, keeping only complete colour sequences (see
// `text::terminal_safe_styled`), before the frame's styling is added.
//
// Thread-safety: the pure functions may run on any thread; the printers write
// each line under the terminal-output mutex.
//
// Widths are display columns: escape sequences (ESC up to and including the
// next ASCII letter) and control characters count 0, other characters their
// Unicode display width.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::tui {

// Columns of one character outside escape sequences.
int char_display_width(char32_t cp);
size_t display_width(std::string_view text);

// Cut to at most `max` columns, ending in "..." and the SGR reset, preferring
// a word boundary; "." repeated `max` times when max < 4.
std::string truncate_to_width(std::string_view text, size_t max);

// Word wrap that carries active colours over line breaks. Never empty.
std::vector<std::string> wrap_to_width(std::string_view text, size_t max);

// The SGR sequences seen since the last reset, in order.
struct ActiveSgr {
    std::string sequences;
    bool empty() const { return sequences.empty(); }
};
void update_active_sgr(std::string_view text, ActiveSgr& state);

// Width for a new card, 60..110: the console width (80 when unknown), replaced
// by COLUMNS when that is an unsigned number, minus 2, clamped.
size_t card_width();
// The console width when known and non-zero; else COLUMNS raised to >= 20;
// else 80.
size_t terminal_columns();

// The same rules over given inputs (console columns when the query worked,
// the raw COLUMNS value when set and valid UTF-8).
size_t card_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env);
size_t terminal_columns_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env);

// Pure card lines.
std::string card_title_line(size_t width, std::string_view title);
std::string card_heading_line(size_t width, std::string_view title);
std::vector<std::string> card_field_lines(size_t width, std::string_view label, std::string_view value);
std::string card_field_truncated_line(size_t width, std::string_view label, std::string_view value);
std::vector<std::string> card_paragraph_lines(size_t width, std::string_view text);
std::string card_rule_line(size_t width);
std::string card_divider_line(size_t width);

// The printers: each line to standard output, ending in a line feed.
void print_card_title(size_t width, std::string_view title);
void print_card_heading(size_t width, std::string_view title);
void print_card_field(size_t width, std::string_view label, std::string_view value);
void print_card_field_truncated(size_t width, std::string_view label, std::string_view value);
void print_card_paragraph(size_t width, std::string_view text);
void print_card_rule(size_t width);
void print_card_divider(size_t width);

}  // namespace brenwick::tui
