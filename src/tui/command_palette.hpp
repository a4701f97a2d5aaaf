#pragma once
// The command palette popup: a small list that drops down under the prompt
// line when the user enters a bare "/" (or "/?", "/menu"). It offers every
// slash command and every custom command, filters and ranks them as the user
// types (the same rule as the prompt box's inline palette) and returns the
// chosen name, which the session loop then runs as if typed.
//
// It draws inline with plain escape sequences (no alternate screen), erases
// its lines when it closes, and always leaves raw mode with the cursor shown.
// Returns nothing at once when standard input is not a terminal.
//
// Thread-safety: runs on the session loop's thread and blocks it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/prompt_box.hpp"

namespace brenwick::tui {

struct CustomCommand {
    std::string name;  // without the leading "/"
    std::string description;
    bool from_project = false;
};

struct PaletteItem {
    std::string name;
    std::string description;
    bool custom = false;
};

std::optional<std::string> run_command_palette(const std::vector<PaletteEntry>& table,
                                               const std::vector<CustomCommand>& custom,
                                               std::string_view initial_query);

// The items in display order for a query (trimmed, lower-cased, one leading
// "/" removed before matching).
std::vector<PaletteItem> rank_palette_items(const std::vector<PaletteItem>& items, std::string_view query);
std::vector<PaletteItem> palette_items(const std::vector<PaletteEntry>& table, const std::vector<CustomCommand>& custom);

// One pass of drawing, for the loop and for tests: the bytes written and the
// number of list lines drawn.
struct PaletteFrame {
    std::string bytes;
    size_t lines = 0;
};
PaletteFrame render_command_palette(const std::vector<PaletteItem>& ranked, std::string_view query, size_t selected,
                                    size_t lines_drawn, size_t width);

// The loop against an injected console (raw mode is the caller's).
std::optional<std::string> run_command_palette_loop(const std::vector<PaletteItem>& items,
                                                    std::string_view initial_query, const PromptConsole& console);

}  // namespace brenwick::tui
