#pragma once
// The setup wizard's two input widgets and the pieces they share with their
// callers: the six wizard styles, the option record, the masked key display
// and the no-terminal help text.
//
// Both widgets draw a small block of lines, redraw it in place after every
// change, and on an answer replace it with a two-line summary. They block the
// calling thread in raw mode (bracketed paste on, cursor hidden) and give the
// terminal back on every way out. A masked input never shows its text; its
// summary shows only `mask_api_key` of it.
//
// Thread-safety: nothing else may draw on the terminal while one runs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brenwick::setup {

enum class WizardStyle { Accent, Dim, Error, Light, BoldLight, Muted };

// ESC, the style's SGR parameters, the text (neutralised for the terminal)
// and ESC "[0m" when `color`; the neutralised text alone otherwise.
std::string styled(bool color, WizardStyle style, std::string_view text);

// "  A  B\n", "  A  B C\n" and the bar line "  │\n".
void print_two_part(std::string_view a, std::string_view b);
void print_three_part(std::string_view a, std::string_view b, std::string_view c);
void print_bar_line(bool color);

struct SelectItem {
    std::string label;
    std::optional<std::string> hint;  // absent when the given text is blank

    static SelectItem make(std::string_view label, std::string_view hint);
    bool operator==(const SelectItem&) const = default;
};

// Model ids: hint "default" for the first, "curated" for the others.
std::vector<SelectItem> model_id_items(const std::vector<std::string>& ids);

// The chosen index; none when cancelled (an empty list cancels at once).
Result<std::optional<size_t>> run_select_list(bool color, std::string_view title,
                                              std::optional<std::string_view> step_label,
                                              const std::vector<SelectItem>& items, size_t preselected);
// The trimmed answer (the default when nothing was typed); none when cancelled.
Result<std::optional<std::string>> run_text_input(bool color, std::string_view title, std::string_view hint,
                                                  const std::optional<std::string>& default_value, bool masked);

// The drawn lines, each cut to `columns` - 1.
std::vector<std::string> render_select_list(bool color, std::string_view title,
                                            std::optional<std::string_view> step_label,
                                            const std::vector<SelectItem>& items, size_t cursor, size_t columns);
std::vector<std::string> render_text_input(bool color, std::string_view title, std::string_view hint,
                                           const std::optional<std::string>& default_value, bool masked,
                                           std::string_view value, size_t columns);

// The two summary lines left after an answer.
void print_widget_answer(bool color, std::string_view title, std::string_view answer, size_t columns);

// First 3 characters, "****", last 4 when longer than 8; else one "*" each.
std::string mask_api_key(std::string_view key);

// How to configure a provider without an interactive terminal.
void print_setup_requires_tty();

}  // namespace brenwick::setup
