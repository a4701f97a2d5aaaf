#pragma once
// The prompt box: the line editor on which every interactive request arrives.
//
// Entry point for the session loop, once per input line:
//
//     auto outcome = tui::run_prompt_box(continuation, history, entries);
//
// It puts the terminal in raw mode (left again on every return, and on exit,
// SIGTERM or a crash through the platform's clean-up), draws a shaded box with
// up to six visible rows of text, an inline slash-command palette and a footer
// with the status texts stored by `set_prompt_status`, and returns what the
// user decided: a submitted text, a request to leave (Ctrl+C twice on an empty
// box) or the end of input (Ctrl+D on an empty box). When standard input is
// not a terminal it reads one plain line instead. The caller owns the history
// list (oldest first) and records submitted lines with `append_prompt_history`.
//
// Widths are display columns throughout (wide characters count two, combining
// marks none), so no row of the box or the palette is wider than the terminal.
// Text shown in the box (typed, pasted, recalled from a history file that other
// code writes too) has its control characters shown as visible stand-ins.
//
// Thread-safety: `run_prompt_box` runs on the session loop's thread and blocks
// it while waiting for keys. The status slot is process-wide behind its own
// lock; the pure functions may run anywhere.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/key_input.hpp"
#include "util/error.hpp"

namespace brenwick::tui {

// One row of the session loop's slash-command table.
struct PaletteEntry {
    std::string name;  // with its leading "/"
    std::string description;
};

struct PromptOutcome {
    enum class Kind { Submitted, Interrupted, EndOfInput };
    Kind kind = Kind::EndOfInput;
    std::string text;  // Submitted: not trimmed; may hold line feeds
};

Result<PromptOutcome> run_prompt_box(bool continuation, const std::vector<std::string>& history,
                                     const std::vector<PaletteEntry>& entries);

// Bracketed paste off, cursor shown, raw mode left, standard output flushed.
// Raw mode is left whatever standard output is; the escape sequences go only
// to a terminal. Leaves the alternate screen alone.
void leave_raw_input_mode();

// ---- text operations (character positions; lines split at line feeds) ------

// Keeps tab and line feed; drops other C0 controls, DEL and C1 controls.
std::string sanitize_pasted_text(std::string_view text);
// The editor keeps its text as characters, so these take and give the
// characters themselves.
std::pair<size_t, size_t> cursor_line_and_column(std::u32string_view text, size_t cursor);
size_t cursor_index_for(std::u32string_view text, size_t line, size_t column);
std::pair<std::u32string, size_t> kill_to_line_end(std::u32string text, size_t cursor);
std::pair<std::u32string, size_t> kill_to_line_start(std::u32string text, size_t cursor);

// ---- drawing ----------------------------------------------------------------

struct PromptLayout {
    size_t visible_rows = 0;
    size_t cursor_row = 0;
    size_t offset = 0;
    std::array<size_t, 7> row_widths{};  // top edge, then the visible text rows
    size_t cursor_column = 0;            // within its row, prefix included
    size_t width = 0;                    // terminal width of the drawing
    bool operator==(const PromptLayout&) const = default;
};

// The lines of a text split at line feeds, a trailing empty line included,
// one trailing carriage return removed from each.
std::vector<std::string_view> split_lines(std::string_view text);

// Cut to `max` columns: whole when it fits; below 4 the leading characters
// that fit; otherwise those that fit in max - 3 and "...".
std::string fit_to_width(std::string_view text, size_t max);

size_t rows_above_cursor(const PromptLayout& layout, size_t width);
std::vector<std::string> exit_hint_lines();
std::pair<std::string, size_t> prompt_box_edge(size_t row_width, std::optional<std::string_view> label, bool plain);

// The bytes of one drawing and the layout it leaves. `below` empty: footer.
struct PromptFrame {
    std::string bytes;
    PromptLayout layout;
};
PromptFrame render_prompt_box(std::string_view text, size_t cursor, size_t width, bool first_draw,
                              const std::vector<std::string>& below, const PromptLayout& previous);
std::string render_continuation_line(std::string_view text, size_t cursor, size_t width);

// Renders a drawing and hands it to the console's write, which flushes (the
// terminal's goes to standard output); the write's error, if any. Every
// redraw of the editor goes through these two.
struct PromptConsole;
Result<PromptLayout> draw_prompt_box(const PromptConsole& console, std::string_view text, size_t cursor,
                                     size_t width, bool first_draw, const std::vector<std::string>& below,
                                     const PromptLayout& previous);
Status draw_continuation_line(const PromptConsole& console, std::string_view text, size_t cursor, size_t width);

// Plain drawing: NO_COLOR set to a non-empty value.
bool prompt_plain_mode();

// ---- status slot --------------------------------------------------------------

void set_prompt_status(std::string left, std::string right);
// The stored pair, or the defaults when never set.
std::pair<std::string, std::string> prompt_status();

enum class QuotaKind { None, Single, Split };
std::pair<std::string, std::string> build_prompt_status_line(std::string_view mode_label, std::string_view model,
                                                             std::string_view workspace,
                                                             std::optional<std::string_view> branch,
                                                             uint64_t crystals, uint32_t context_percent,
                                                             QuotaKind quota, uint32_t quota_percent,
                                                             uint32_t weekly_percent);

// ---- history file -------------------------------------------------------------

// Non-blank lines, untrimmed; empty when missing, unreadable or not UTF-8.
std::vector<std::string> load_prompt_history(const std::string& path);
// Appends the trimmed entry and a line feed (file created 0600, parents made);
// blank entries and failures write nothing.
void append_prompt_history(const std::string& path, std::string_view entry);

// ---- inline palette -------------------------------------------------------------

struct PromptPalette {
    std::vector<std::string> lines;
    std::vector<PaletteEntry> matches;
    size_t match_count = 0;
    size_t selection = 0;
};

PromptPalette build_prompt_palette(std::string_view text, const std::vector<PaletteEntry>& entries, size_t selection,
                                   size_t width);
bool prompt_palette_entry_matches(std::string_view query, const PaletteEntry& entry);
std::vector<PaletteEntry> score_prompt_palette(std::string_view query, std::vector<PaletteEntry> matches);
bool fuzzy_match(std::string_view query, std::string_view candidate);
bool is_exact_command(const std::vector<PaletteEntry>& entries, std::string_view text);
// The palette shows while the text is "/" and a word: no space, no line feed.
bool is_slash_word(std::string_view text);

// ---- the editor, for the terminal loop and for tests ------------------------------

// What the editor needs of the console: events, the size, a clock and output.
struct PromptConsole {
    std::function<platform::InputEvent(std::optional<std::chrono::milliseconds>)> next_event;
    std::function<std::optional<std::pair<size_t, size_t>>()> size;  // columns, rows
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::string_view)> write;  // writes and flushes; false on failure
};

// The process's terminal: keys from standard input through one decoder shared
// by every widget, output to standard output.
PromptConsole terminal_console();

// Runs one editor call against `console` (raw mode is the caller's).
Result<PromptOutcome> run_prompt_editor(bool continuation, const std::vector<std::string>& history,
                                        const std::vector<PaletteEntry>& entries, const PromptConsole& console);

}  // namespace brenwick::tui
