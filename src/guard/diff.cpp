/*
 * Turns the text of a unified git diff into one DiffFile per section. parse_diff_files reads line
 * by line and carries three things between lines: the open record, whether a hunk has begun, and
 * the current line number in the new file. Header lines fill in paths and status until the first
 * hunk; after that the first character of a line decides. The helpers report numbers and hunk
 * headers they cannot read as none, so parsing goes on.
 */
#include <charconv>
#include <limits>

#include "guard/guard.hpp"
#include "util/text.hpp"

namespace brenwick::guard {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Comparing against max - b keeps the test itself from wrapping: with a at the maximum and b =
    // 1 the result stays at the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits: "12x" stops early and a value over 64 bits sets ec, and both
    // give none.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string strip_side_prefix(std::string name, std::string_view prefix) {
    if (name.size() >= 2 && name.starts_with(prefix)) name.erase(0, 2);
    return name;
}

// The new side of a hunk header: (start, count), none when unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> new_side(std::string_view line) {
    // The caller has matched "@@ ", so at least three characters are there; substr would throw on
    // a shorter line.
    std::string_view rest = line.substr(3);
    auto close = rest.find(" @@");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view header = rest.substr(0, close);
    while (!header.empty()) {
        auto start = header.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        header.remove_prefix(start);
        auto end = header.find_first_of(" \t");
        std::string_view word = header.substr(0, end);
        header.remove_prefix(end == std::string_view::npos ? header.size() : end);
        if (!word.starts_with('+')) continue;
        word.remove_prefix(1);
        auto comma = word.find(',');
        auto s = parse_count(word.substr(0, comma));
        // A side without a comma covers one line: "+7" gives (7, 1), while "+7,0" gives (7, 0).
        auto c = comma == std::string_view::npos ? std::optional<std::uint64_t>(1) : parse_count(word.substr(comma + 1));
        if (!s || !c) return std::nullopt;
        return std::pair{*s, *c};
    }
    return std::nullopt;
}

}  // namespace

std::string unquote_git_path(std::string_view path) {
    std::string_view t = text::trim_ascii(path);
    // A lone quote is both front and back, so the length test leaves it as it stands.
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
    std::string_view inner = t.substr(1, t.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\' || i + 1 == inner.size()) {
            out.push_back(c);
            continue;
        }
        char n = inner[++i];
        switch (n) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            // An escape outside this list keeps both its backslash and the character after it.
            default:
                out.push_back('\\');
                out.push_back(n);
        }
    }
    return out;
}

std::vector<DiffFile> parse_diff_files(std::string_view diff) {
    std::vector<DiffFile> files;
    std::optional<DiffFile> open;
    bool in_hunk = false;
    std::uint64_t counter = 0;
    size_t pos = 0;
    while (pos < diff.size()) {
        auto nl = diff.find('\n', pos);
        std::string_view line = diff.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? diff.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.starts_with("diff --git ")) {
            if (open) files.push_back(std::move(*open));
            open.emplace();
            in_hunk = false;
            std::string_view rest = line.substr(11);
            auto b = rest.rfind(" b/");
            // A first guess: "a/x.c b/x.c" gives "x.c". A later "rename to" line or a "+++" line
            // with a name replaces it; sections without either keep it.
            open->path = unquote_git_path(b == std::string_view::npos ? rest : rest.substr(b + 3));
            continue;
        }
        if (!open) continue;
        if (line.starts_with("@@ ")) {
            in_hunk = true;
            if (auto side = new_side(line)) {
                auto [start, count] = *side;
                std::uint64_t low = std::max<std::uint64_t>(start, 1);
                // "+10,3" covers 10 to 12, "+4,0" covers 4 to 4, and "+0,0" is raised to 1 to 1.
                std::uint64_t high = count == 0 ? low : std::max(saturating_add(start, count - 1), low);
                open->hunks.push_back({low, high});
                counter = start;
            }
            continue;
        }
        // File headers count only before the first hunk: inside one, "--- x" is the deleted line
        // "-- x".
        if (!in_hunk) {
            if (line.starts_with("Binary files ")) {
                open->binary = true;
            } else if (line.starts_with("new file mode")) {
                open->status = 'A';
            } else if (line.starts_with("deleted file mode")) {
                open->status = 'D';
            } else if (line.starts_with("rename from ")) {
                open->status = 'R';
                open->old_path = unquote_git_path(line.substr(12));
            } else if (line.starts_with("rename to ")) {
                open->status = 'R';
                open->path = unquote_git_path(line.substr(10));
            } else if (line.starts_with("--- ")) {
                std::string_view rest = line.substr(4);
                if (text::trim_ascii(rest) == "/dev/null") {
                    open->status = 'A';
                } else {
                    std::string name = strip_side_prefix(unquote_git_path(rest), "a/");
                    if (open->status == 'D') open->path = name;
                    // A "rename from" line may have set the old path already, and that one is
                    // kept.
                    if (!open->old_path) open->old_path = std::move(name);
                }
            } else if (line.starts_with("+++ ")) {
                std::string_view rest = line.substr(4);
                if (text::trim_ascii(rest) == "/dev/null") {
                    open->status = 'D';
                } else {
                    open->path = strip_side_prefix(unquote_git_path(rest), "b/");
                }
            }
            continue;
        }
        if (line.empty()) continue;
        switch (line.front()) {
            case ' ': counter = saturating_add(counter, 1); break;
            case '+':
                ++open->insertions;
                open->added_lines.push_back({std::max<std::uint64_t>(counter, 1), std::string(line.substr(1))});
                counter = saturating_add(counter, 1);
                break;
            case '-': ++open->deletions; break;
            default: break;
        }
    }
    // No further header follows the last section, so it is stored here.
    if (open) files.push_back(std::move(*open));
    return files;
}

}  // namespace brenwick::guard
