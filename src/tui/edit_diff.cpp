// The short coloured diff shown under a successful file edit, built from the
// call's arguments and the file's text before the edit (never re-read).
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "quillstrip/redact.hpp"
#include "tui/step_tree.hpp"
#include "tui/style.hpp"
#include "util/regex.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"

namespace brenwick::tui {
namespace {

// Upper bound on the comparison table of diff_lines. Middles of 200 by 200 lines still get a
// table; 201 by 200 makes 40,200 cells and falls back to listing all removals, then all additions.
constexpr size_t kMaxCells = 40'000;
// A marker line must hold BEGIN or END together with kPrivateKeyMarkerEnd, so a "-----BEGIN
// CERTIFICATE-----" line does not start the masking.
constexpr std::string_view kPrivateKeyBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKeyEnd = "-----END ";
constexpr std::string_view kPrivateKeyMarkerEnd = "PRIVATE KEY-----";
constexpr std::string_view kPrivateKeyTag = "[PRIVATE_KEY_REDACTED]";
constexpr size_t kShownLines = 12;

// The view points into `args`, which must outlive it. A missing key, a value that is not a string
// and an empty string all come back empty, so callers cannot tell them apart.
std::string_view string_arg(const json::Json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

void append(std::vector<DiffLine>& out, std::vector<DiffLine> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Diffs one replacement pair. Line numbers start where the old text first occurs in the snapshot:
// with four line feeds before it, base is 5. Without a snapshot, or when the text is not found,
// numbering starts at 1.
std::vector<DiffLine> pair_diff(std::string_view old_text, std::string_view new_text,
                                const std::optional<std::string>& snapshot) {
    uint64_t base = 1;
    if (snapshot && !old_text.empty()) {
        if (const size_t at = snapshot->find(old_text); at != std::string::npos)
            base = 1 + static_cast<uint64_t>(std::count(snapshot->begin(), snapshot->begin() + at, '\n'));
    }
    return diff_lines(text::split_lines(old_text), text::split_lines(new_text), base);
}

// Turns a unified patch into diff lines without consulting the file. A header such as "@@ -10,3
// +12,4 @@" sets the old counter to 10 and the new one to 12; the lines after it advance them.
std::vector<DiffLine> parse_unified(std::string_view patch) {
    static const auto header = rx::compile_or_abort(R"(^@@\s+-(\d+)(?:,\d+)?\s+\+(\d+)(?:,\d+)?\s+@@)");
    std::vector<DiffLine> out;
    uint64_t old_n = 1, new_n = 1;
    bool in_hunk = false;
    for (std::string_view line : text::split_lines(patch)) {
        std::string a, b;
        if (RE2::PartialMatch(line, *header, &a, &b)) {
            // The pattern admits digit runs of any length, so a number that parse_u64 rejects
            // becomes 1.
            const auto num = [](const std::string& s) {
                const auto v = text::parse_u64(s);
                return v ? static_cast<uint64_t>(*v) : uint64_t{1};
            };
            old_n = num(a);
            new_n = num(b);
            in_hunk = true;
        } else if (line.size() >= 3 && (line.starts_with("---") || line.starts_with("+++"))) {
        } else if (line.starts_with('+')) {
            out.push_back({DiffLine::Kind::Added, new_n++, std::string(line.substr(1))});
        } else if (line.starts_with('-')) {
            out.push_back({DiffLine::Kind::Removed, old_n++, std::string(line.substr(1))});
        } else if (in_hunk && line.starts_with(' ')) {
            // A context line exists on both sides, so both counters advance, but it is shown under
            // its old number. Space-led lines before the first header are skipped as preamble.
            out.push_back({DiffLine::Kind::Context, old_n, std::string(line.substr(1))});
            ++old_n;
            ++new_n;
        }
    }
    return out;
}

}  // namespace

// Trims the lines shared at both ends, diffs the middle, and keeps at most one shared line on each
// side as context. Context and removed lines carry old numbers, added lines new ones, both counted
// from `base`. Equal inputs give an empty result.
std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines, uint64_t base) {
    std::vector<DiffLine> out;
    if (old_lines == new_lines) return out;
    const auto [p, s] = text::shared_line_ends(old_lines, new_lines);
    if (p > 0) out.push_back({DiffLine::Kind::Context, base + p - 1, std::string(old_lines[p - 1])});
    const size_t m = old_lines.size() - s - p, n = new_lines.size() - s - p;
    const uint64_t at = base + p;
    if (m > 0 && n > 0 && m * n <= kMaxCells) {
        // Longest common subsequence of the middles, filled from the end.
        std::vector<uint32_t> table((m + 1) * (n + 1), 0);
        // cell(i, j) is the length of the longest common subsequence of the old middle from i and
        // the new middle from j. The extra last row and column stay 0 and end the recurrence,
        // which is why the loops run backwards.
        const auto cell = [&](size_t i, size_t j) -> uint32_t& { return table[i * (n + 1) + j]; };
        for (size_t i = m; i-- > 0;)
            for (size_t j = n; j-- > 0;)
                cell(i, j) = old_lines[p + i] == new_lines[p + j] ? cell(i + 1, j + 1) + 1
                                                                  : std::max(cell(i + 1, j), cell(i, j + 1));
        std::vector<DiffLine> walk;
        size_t i = 0, j = 0;
        // Follows the table from the front. On a tie the removal is taken first, so a replaced
        // line shows its old text above its new text.
        while (i < m && j < n) {
            if (old_lines[p + i] == new_lines[p + j]) {
                walk.push_back({DiffLine::Kind::Context, at + i, std::string(old_lines[p + i])});
                ++i;
                ++j;
            } else if (cell(i + 1, j) < cell(i, j + 1)) {
                walk.push_back({DiffLine::Kind::Added, at + j, std::string(new_lines[p + j])});
                ++j;
            } else {
                walk.push_back({DiffLine::Kind::Removed, at + i, std::string(old_lines[p + i])});
                ++i;
            }
        }
        // The walk stops when one side runs out; whatever is left on the other side is purely
        // removed or purely added.
        for (; i < m; ++i) walk.push_back({DiffLine::Kind::Removed, at + i, std::string(old_lines[p + i])});
        for (; j < n; ++j) walk.push_back({DiffLine::Kind::Added, at + j, std::string(new_lines[p + j])});
        const auto changed = [&](size_t k) { return k < walk.size() && walk[k].kind != DiffLine::Kind::Context; };
        // Keeps each change and only those shared lines directly next to one. The look back at k -
        // 1 reads just the kind, as that line's text may already have been moved out.
        for (size_t k = 0; k < walk.size(); ++k) {
            if (walk[k].kind != DiffLine::Kind::Context || (k > 0 && changed(k - 1)) || changed(k + 1))
                out.push_back(std::move(walk[k]));
        }
    } else {
        for (size_t k = 0; k < m; ++k) out.push_back({DiffLine::Kind::Removed, at + k, std::string(old_lines[p + k])});
        for (size_t k = 0; k < n; ++k) out.push_back({DiffLine::Kind::Added, at + k, std::string(new_lines[p + k])});
    }
    if (s > 0) {
        out.push_back({DiffLine::Kind::Context, base + old_lines.size() - s,
                       std::string(old_lines[old_lines.size() - s])});
    }
    return out;
}

// Picks the source of the diff by tool. For edit_file a non-empty "edits" array wins, then the
// original/replacement pair, then "patch"; other tools, or arguments with none of these, give an
// empty diff.
std::vector<DiffLine> build_edit_diff(std::string_view display_name, const json::Json& args,
                                      const std::optional<std::string>& snapshot) {
    const std::string name = canonical_tool_name(display_name);
    if (name == "write_file") {
        const auto new_lines = text::split_lines(string_arg(args, "content"));
        if (snapshot) return diff_lines(text::split_lines(*snapshot), new_lines, 1);
        // With no earlier text to compare against, the whole content counts as added, numbered
        // from 1.
        std::vector<DiffLine> out;
        for (size_t i = 0; i < new_lines.size(); ++i)
            out.push_back({DiffLine::Kind::Added, i + 1, std::string(new_lines[i])});
        return out;
    }
    if (name != "edit_file") return {};
    if (args.is_object()) {
        if (const auto edits = args.find("edits"); edits != args.end() && edits->is_array() && !edits->empty()) {
            std::vector<DiffLine> out;
            // Each pair is located in the same snapshot, so the numbers of later pairs are not
            // shifted by earlier ones. An element without the expected strings compares empty with
            // empty and adds nothing.
            for (const auto& e : *edits) append(out, pair_diff(string_arg(e, "original"), string_arg(e, "replacement"), snapshot));
            return out;
        }
    }
    const auto original = string_arg(args, "original"), replacement = string_arg(args, "replacement");
    // One side may be empty: an empty original is a pure insertion numbered from 1, an empty
    // replacement a pure deletion.
    if (!original.empty() || !replacement.empty()) return pair_diff(original, replacement, snapshot);
    if (args.is_object() && args.contains("patch") && args["patch"].is_string()) return parse_unified(string_arg(args, "patch"));
    return {};
}

// Renders at most kShownLines rows. Only those rows decide the width of the number column, so a
// large number further down does not widen it.
std::vector<std::string> render_edit_diff(const std::vector<DiffLine>& lines) {
    std::vector<std::string> out;
    if (lines.empty()) return out;
    const size_t shown = std::min(lines.size(), kShownLines);
    uint64_t largest = 0;
    for (size_t i = 0; i < shown; ++i) largest = std::max(largest, lines[i].number);
    const size_t digits = std::max<size_t>(2, fmt::format("{}", largest).size());
    const size_t tree = step_tree_width();
    // The comparison keeps the unsigned subtraction from wrapping: a tree width of 80 with 2
    // digits leaves 72 cells, a width of 8 leaves 0.
    const size_t text_width = tree > digits + 6 ? tree - digits - 6 : 0;
    const std::string bar = "      " + paint("│", dimmed()) + " ";
    // A private key's block is masked line by line, from its BEGIN line to
    // its END line: no one line of it is a secret the redactor knows alone.
    bool in_private_key = false;
    for (size_t i = 0; i < shown; ++i) {
        const auto& l = lines[i];
        std::string t = l.text;
        while (t.ends_with('\r')) t.pop_back();
        const bool key_marker = text::contains(t, kPrivateKeyMarkerEnd);
        const bool begins_key = key_marker && text::contains(t, kPrivateKeyBegin);
        const bool ends_key = key_marker && text::contains(t, kPrivateKeyEnd);
        if (begins_key || in_private_key) {
            // A one-line block (escaped line breaks) is the redactor's to mask.
            const bool whole_block = begins_key && ends_key;
            // The END line clears the state but is itself still replaced by the tag; normal text
            // resumes on the line after it.
            in_private_key = !ends_key;
            t = whole_block ? quillstrip::redact_text(t).text : std::string(kPrivateKeyTag);
        } else {
            // A credential an edit adds or removes is shown masked, as the guard shows it.
            t = quillstrip::redact_text(t).text;
        }
        // The cut to width comes after redaction, so the redactor sees the entire line and not a
        // shortened secret. Tabs become two spaces first, so the measured width counts them.
        t = ellipsize_to_width(text::terminal_safe(text::replace_all(t, "\t", "  ")), text_width);
        const std::string number = paint(fmt::format("{:>{}}", l.number, digits), fg(palette::kDimText));
        switch (l.kind) {
            // Three spaces take the place of the changed rows' space, sign and space, which keeps
            // all texts in one column.
            case DiffLine::Kind::Context: out.push_back(bar + number + "   " + paint(t, fg(palette::kMutedText))); break;
            case DiffLine::Kind::Removed:
                out.push_back(bar + number + " " + paint("- " + t, fg(palette::kAlertRed)));
                break;
            case DiffLine::Kind::Added:
                out.push_back(bar + number + " " + paint("+ " + t, fg(palette::kAdditionGreen)));
                break;
        }
    }
    // Fifteen diff lines show twelve rows and "+3 more".
    if (lines.size() > kShownLines)
        out.push_back(bar + paint(fmt::format("... +{} more diff line(s)", lines.size() - kShownLines),
                                  fg(palette::kDimText)));
    return out;
}

}  // namespace brenwick::tui
