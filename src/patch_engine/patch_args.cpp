/*
 * Reads edits and error hints out of loosely formed input. JSON edit lists and unified diffs both
 * become original/replacement pairs, the form in which edit_match takes its text. Hunk line
 * numbers are ignored, so a pair has to be located by its text alone. Malformed input is never
 * reported: it yields empty strings, fewer pairs or no value.
 */
#include "patch_engine/patch_args.hpp"

#include "patch_engine/reindent.hpp"

namespace brenwick {

std::vector<EditPair> collect_edit_pairs(const json::Json& elements) {
    std::vector<EditPair> out;
    if (!elements.is_array()) return out;
    auto text_of = [](const json::Json& obj, const char* key) -> std::string {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& e : elements) {
        // A non-object still adds an empty pair, so result i always belongs to element i.
        if (e.is_object())
            out.push_back({text_of(e, "original"), text_of(e, "replacement")});
        else
            out.push_back({});
    }
    return out;
}

// Context goes to both sides, `-` lines to the old and `+` lines to the new: " a", "-b", "+c"
// gives "a\nb" -> "a\nc", without a final line feed. A hunk of context alone yields no pair.
std::vector<EditPair> parse_unified_diff_hunks(std::string_view patch) {
    std::vector<EditPair> out;
    std::vector<std::string_view> old_lines, new_lines;
    bool in_hunk = false, has_changes = false;
    auto join = [](const std::vector<std::string_view>& lines) {
        std::string s;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) s.push_back('\n');
            s.append(lines[i]);
        }
        return s;
    };
    auto emit = [&] {
        if (has_changes) out.push_back({join(old_lines), join(new_lines)});
    };
    for (std::string_view line : split_text_lines(patch)) {
        const bool at_hunk = line.starts_with("@@");
        if (at_hunk || (line.size() >= 11 && line.starts_with("diff --git "))) {
            emit();
            old_lines.clear();
            new_lines.clear();
            has_changes = false;
            // After "diff --git" this turns false, so the file headers that follow are skipped
            // rather than taken as changes.
            in_hunk = at_hunk;
            continue;
        }
        if (!in_hunk && (line.starts_with("index ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
                         line == "---" || line == "+++"))
            continue;
        if (in_hunk && !has_changes && (line.starts_with("--- ") || line.starts_with("+++ "))) continue;
        if (line == "\\ No newline at end of file") continue;
        if (line.empty()) {
            old_lines.push_back(line);
            new_lines.push_back(line);
        } else if (line.front() == ' ') {
            old_lines.push_back(line.substr(1));
            new_lines.push_back(line.substr(1));
        } else if (line.front() == '-') {
            old_lines.push_back(line.substr(1));
            has_changes = true;
        } else if (line.front() == '+') {
            new_lines.push_back(line.substr(1));
            has_changes = true;
        } else {
            // Unmarked text counts as context and is kept whole, as there is no marker to strip.
            old_lines.push_back(line);
            new_lines.push_back(line);
        }
    }
    // No marker follows the last hunk, so it is emitted here.
    emit();
    return out;
}

std::optional<std::string> find_missing_module_name(std::string_view output) {
    for (std::string_view prefix : {"ModuleNotFoundError: No module named '", "Cannot find module '"}) {
        size_t p = output.find(prefix);
        if (p == std::string_view::npos) continue;
        std::string_view rest = output.substr(p + prefix.size());
        size_t q = rest.find('\'');
        if (q == std::string_view::npos) continue;
        std::string_view name = rest.substr(0, q);
        // Relative names and those with a slash are passed over: 'requests' is returned, './util'
        // is not.
        if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos) continue;
        return std::string(name);
    }
    return std::nullopt;
}

}  // namespace brenwick
