// The inline slash-command palette of the prompt box, and the matching rule it
// shares with the popup palette.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "tui/box_helper.hpp"
#include "tui/detail_rank.hpp"
#include "tui/prompt_box.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace detail {
namespace {

// Drops one slash at most, so "//x" keeps its second. The result is a view into the argument and
// must not outlive it.
std::string_view without_slash(std::string_view name) {
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

}  // namespace

// The query is compared as given, so callers must pass it in lower case and without its slash;
// only the item's side is lowered here.
bool command_matches(std::string_view query, const RankItem& item) {
    if (query.empty()) return true;
    const std::string name = utf8::to_lower(without_slash(item.name));
    // The loose, gapped match applies to the name alone. A description has to contain the query as
    // one unbroken run.
    if (name.find(query) != std::string::npos || fuzzy_match(query, name)) return true;
    return utf8::to_lower(item.description).find(query) != std::string::npos;
}

// Returns indices into `items`, best match first, leaving out the items that do not match.
std::vector<size_t> rank_commands(std::string_view query, const std::vector<RankItem>& items) {
    std::vector<size_t> matches;
    for (size_t i = 0; i < items.size(); ++i)
        if (command_matches(query, items[i])) matches.push_back(i);
    // With an empty query each name would count as a prefix match and be sorted by length;
    // returning here keeps the table order instead.
    if (query.empty() || matches.size() < 2) return matches;
    using Key = std::tuple<int, size_t, std::string, size_t>;
    // Keys compare field by field: score, then name length in bytes, then the name, then table
    // position. For the query "he", "help" and "hello" both score 1, and "help" comes first with 4
    // bytes against 5.
    std::vector<std::pair<Key, size_t>> keyed;
    for (size_t pos = 0; pos < matches.size(); ++pos) {
        std::string name = utf8::to_lower(without_slash(items[matches[pos]].name));
        // Stays at 4 for an item that matched through its description only, which puts it below
        // every name match.
        int score = 4;
        if (name == query) {
            score = 0;
        } else if (name.starts_with(query)) {
            score = 1;
        } else if (name.find(query) != std::string::npos) {
            score = 2;
        } else if (fuzzy_match(query, name)) {
            score = 3;
        }
        const size_t len = name.size();
        keyed.push_back({Key{score, len, std::move(name), pos}, matches[pos]});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<size_t> out;
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
}

}  // namespace detail

namespace {

constexpr size_t kVisibleRows = 5;
constexpr std::string_view kHint = "↑/↓ navigate · tab complete · enter run · esc close";

// Gives the first word after the slash, in lower case: "/Help" becomes "help" and "/" becomes "".
// The text must not be empty, because substr(1) would throw; build_prompt_palette ensures this by
// checking is_slash_word first.
std::string prompt_query(std::string_view text) {
    std::string_view rest = text.substr(1);
    std::string lowered = utf8::to_lower(utf8::trim(rest));
    std::string_view q = lowered;
    size_t pos = 0;
    while (pos < q.size()) {
        const size_t start = pos;
        // decode moves `pos` past the character, so `start` is where the word ends. is_slash_word
        // refuses only spaces and newlines, so a tab can still reach this loop.
        if (utf8::is_whitespace(utf8::decode(q, pos))) return std::string(q.substr(0, start));
    }
    return lowered;
}

// Keeps the order of the entries, so an index from rank_commands is also an index into `entries`.
std::vector<detail::RankItem> rank_items(const std::vector<PaletteEntry>& entries) {
    std::vector<detail::RankItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back({e.name, e.description});
    return items;
}

}  // namespace

// Tests whether the query's characters occur in the candidate in the same order, with gaps
// allowed: "gst" is found in "git-status", "tsg" is not. Case is ignored.
bool fuzzy_match(std::string_view query, std::string_view candidate) {
    if (query.empty()) return true;
    if (candidate.empty()) return false;
    const std::string q = utf8::to_lower(query);
    const std::string c = utf8::to_lower(candidate);
    size_t qi = 0, ci = 0;
    while (qi < q.size()) {
        const char32_t want = utf8::decode(q, qi);
        bool found = false;
        // `ci` carries on from the last match rather than restarting, so one candidate character
        // serves one query character: "ll" does not match "list".
        while (ci < c.size()) {
            if (utf8::decode(c, ci) == want) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// A lone "/" qualifies. The first space or newline ends the match, which empties the palette once
// an argument is being typed.
bool is_slash_word(std::string_view text) {
    return !text.empty() && text.front() == '/' && text.find(' ') == std::string_view::npos &&
           text.find('\n') == std::string_view::npos;
}

// Compares the whole text, case and slash included, unlike the matching used for the list.
bool is_exact_command(const std::vector<PaletteEntry>& entries, std::string_view text) {
    return std::any_of(entries.begin(), entries.end(), [&](const PaletteEntry& e) { return e.name == text; });
}

bool prompt_palette_entry_matches(std::string_view query, const PaletteEntry& entry) {
    return detail::command_matches(utf8::to_lower(query), {entry.name, entry.description});
}

// rank_commands filters again, so a list that still holds non-matching entries comes back without
// them.
std::vector<PaletteEntry> score_prompt_palette(std::string_view query, std::vector<PaletteEntry> matches) {
    const auto order = detail::rank_commands(utf8::to_lower(query), rank_items(matches));
    std::vector<PaletteEntry> out;
    for (size_t i : order) out.push_back(matches[i]);
    return out;
}

// Returns an empty palette when the text is no slash word or nothing matches. Otherwise `lines`
// holds up to five entry rows followed by the hint, while `matches` keeps the full ranked list.
PromptPalette build_prompt_palette(std::string_view text, const std::vector<PaletteEntry>& entries, size_t selection,
                                   size_t width) {
    PromptPalette out;
    if (!is_slash_word(text)) return out;
    const std::string query = prompt_query(text);
    // Filter in table order, then rank what is listed.
    for (const auto& e : entries)
        if (prompt_palette_entry_matches(query, e)) out.matches.push_back(e);
    out.matches = score_prompt_palette(query, std::move(out.matches));
    out.match_count = out.matches.size();
    if (out.matches.empty()) return out;
    // Relies on the empty check above: with no matches, `match_count - 1` would wrap around.
    out.selection = std::min(selection, out.match_count - 1);

    const bool plain = prompt_plain_mode();
    // Both widths guard the unsigned subtraction and have a floor. At width 80 the row is 79 and
    // the description limit 54; at width 10 they are 20 and 10.
    const size_t row = std::max<size_t>(width > 0 ? width - 1 : 0, 20);
    const size_t desc_max = std::max<size_t>(width > 26 ? width - 26 : 0, 10);
    // Scrolls just far enough to keep the selection on the last visible row: selection 6 starts at
    // 2 and shows 2 to 6, selection 3 starts at 0.
    const size_t first = out.selection >= kVisibleRows - 1 ? out.selection - (kVisibleRows - 1) : 0;
    for (size_t i = first; i < std::min(out.match_count, first + kVisibleRows); ++i) {
        const auto& e = out.matches[i];
        // Cleaned before it is measured, so the padding counts the text that is really printed.
        std::string name = text::terminal_safe(e.name);
        const size_t name_w = display_width(name);
        if (name_w < 15) name.append(15 - name_w, ' ');
        std::string desc = text::terminal_safe(e.description);
        if (display_width(desc) > desc_max) desc = fit_to_width(desc, desc_max);
        // Never wider than the row, whatever the name's length.
        const size_t lead = (plain ? 3 : 2) + display_width(name);
        // At width 80 a 15-column name leaves 62 columns, so the earlier limit of 54 decides; a
        // 30-column name leaves 47 and the description is cut again.
        desc = fit_to_width(desc, row > lead ? row - lead : 0);
        const bool highlighted = i == out.selection;
        if (plain) {
            std::string line = fmt::format("{}  {}{}", highlighted ? ">" : "|", name, desc);
            const size_t w = lead + display_width(desc);
            if (w < row) line.append(row - w, ' ');
            out.lines.push_back(std::move(line));
        } else if (highlighted) {
            // The reset after the name also drops the background, so it is set again for the
            // description, and the erase to end of line carries it across the rest of the row.
            out.lines.push_back(fmt::format(
                "\x1b[48;2;32;32;38m\x1b[1;38;2;245;244;240m▎ \x1b[1;38;2;245;244;240m{}\x1b[0m"
                "\x1b[48;2;32;32;38m\x1b[38;2;212;212;216m{}\x1b[K\x1b[0m",
                name, desc));
        } else {
            out.lines.push_back(fmt::format(
                "\x1b[38;2;82;82;91m▎ \x1b[38;2;212;212;216m{}\x1b[38;2;161;161;170m{}\x1b[0m", name, desc));
        }
    }
    // Cut by characters, not bytes, since the arrows and dots take several bytes each.
    const std::string hint(utf8::take_chars(kHint, std::max<size_t>(width > 6 ? width - 6 : 0, 8)));
    out.lines.push_back(plain ? "  " + hint : fmt::format("  \x1b[38;2;113;113;122m{}\x1b[0m", hint));
    return out;
}

}  // namespace brenwick::tui
