#include "patch_engine/edit_match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "patch_engine/reindent.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

size_t char_len_at(std::string_view text, size_t p) {
    size_t q = p;
    utf8::decode(text, q);
    return q > p ? q - p : 1;
}

std::vector<size_t> line_numbers(std::string_view text, const std::vector<size_t>& offsets) {
    std::vector<size_t> out;
    size_t line = 1, scanned = 0;
    for (size_t off : offsets) {
        for (; scanned < off; ++scanned)
            if (text[scanned] == '\n') ++line;
        if (out.empty() || out.back() != line) out.push_back(line);
    }
    return out;
}

EditMatchError ambiguous(std::string_view text, const std::vector<size_t>& offsets) {
    EditMatchError e;
    e.kind = EditMatchError::Kind::Ambiguous;
    e.match_count = offsets.size();
    e.match_lines = line_numbers(text, offsets);
    return e;
}

EditMatchError simple(EditMatchError::Kind kind) {
    EditMatchError e;
    e.kind = kind;
    return e;
}

std::string normalize_endings(std::string_view s) { return text::replace_all(std::string(s), "\r\n", "\n"); }

// The file's own line ending: CRLF when most of its line feeds follow a
// carriage return, else LF.
std::string_view file_ending(std::string_view content) {
    if (content.find('\r') == std::string_view::npos) return "\n";
    size_t lf = 0, crlf = 0;
    // Jumps from line feed to line feed (memchr) instead of testing every byte.
    for (size_t i = content.find('\n'); i != std::string_view::npos; i = content.find('\n', i + 1)) {
        ++lf;
        if (i > 0 && content[i - 1] == '\r') ++crlf;
    }
    return crlf * 2 > lf ? "\r\n" : "\n";
}

// New text takes the file's ending: bare line feeds become CRLF in a CRLF file.
std::string with_ending(std::string_view text, std::string_view ending) {
    if (ending == "\n") return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// Offset in the original content of an offset in its normalised copy. At a
// line feed that was CRLF it names the carriage return, so a range ending
// there keeps the whole CRLF outside.
class OffsetMap {
public:
    explicit OffsetMap(std::string_view content) {
        size_t removed = 0;
        for (size_t i = 0; i < content.size(); ++i) {
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
                ++removed;
                lf_at_.push_back(i + 1 - removed);
            }
        }
    }
    size_t original(size_t n_offset) const {
        // Removed carriage returns that stood before line feeds at normalised offsets < n_offset.
        size_t before = static_cast<size_t>(std::lower_bound(lf_at_.begin(), lf_at_.end(), n_offset) - lf_at_.begin());
        return n_offset + before;
    }

private:
    std::vector<size_t> lf_at_;  // normalised offsets of line feeds that were CRLF
};

// Replaces the normalised range [a, b) with `middle` in the original
// content, leaving every untouched byte (and line ending) as it was.
std::string splice_original(std::string_view content, const OffsetMap& map, size_t a, size_t b,
                            std::string_view middle) {
    size_t oa = map.original(a), ob = map.original(b);
    std::string out;
    out.reserve(content.size() + middle.size());
    out.append(content.substr(0, oa)).append(with_ending(middle, file_ending(content))).append(content.substr(ob));
    return out;
}

// The range of `content` an edit at `p` replaces, and what goes there.
struct Splice {
    size_t begin = 0, end = 0;
    std::string middle;
};

Splice splice_reindented(std::string_view content, size_t p, std::string_view original, std::string_view replacement) {
    size_t nl = p == 0 ? std::string_view::npos : content.rfind('\n', p - 1);
    size_t s = nl == std::string_view::npos ? 0 : nl + 1;
    std::optional<std::string> target;
    if (p == s) {
        std::string indent = first_line_indent(original);
        if (!indent.empty()) target = indent;
    } else {
        std::string_view before = content.substr(s, p - s);
        if (before.find_first_not_of(" \t") != std::string_view::npos)
            return Splice{p, p + original.size(), std::string(replacement)};
        target = std::string(before);
    }
    return Splice{s, p + original.size(), reindent_block(original, replacement, target)};
}

std::string apply_in_place(std::string_view content, const Splice& sp) {
    std::string out;
    out.reserve(content.size() + sp.middle.size());
    out.append(content.substr(0, sp.begin)).append(with_ending(sp.middle, file_ending(content))).append(content.substr(sp.end));
    return out;
}

EditResult window_match(std::string_view content, std::string_view n_content, std::string_view n_original,
                        std::string_view n_replacement) {
    auto orig_lines = split_text_lines(n_original);
    std::vector<std::string_view> trimmed_orig;
    bool any = false;
    for (auto l : orig_lines) {
        trimmed_orig.push_back(utf8::trim(l));
        any = any || !trimmed_orig.back().empty();
    }
    if (!any) return std::unexpected(simple(EditMatchError::Kind::NotFound));
    auto lines = split_text_lines(n_content);
    const size_t L = orig_lines.size(), T = lines.size();
    if (T < L) return std::unexpected(simple(EditMatchError::Kind::NotFound));
    std::vector<size_t> windows;
    for (size_t j = 0; j + L <= T; ++j) {
        bool ok = true;
        for (size_t k = 0; k < L && ok; ++k) ok = utf8::trim(lines[j + k]) == trimmed_orig[k];
        if (ok) windows.push_back(j);
    }
    if (windows.empty()) return std::unexpected(simple(EditMatchError::Kind::NotFound));
    if (windows.size() > 1) {
        EditMatchError e;
        e.kind = EditMatchError::Kind::Ambiguous;
        e.match_count = windows.size();
        for (size_t j : windows) e.match_lines.push_back(j + 1);
        return std::unexpected(std::move(e));
    }
    const size_t j = windows.front();
    std::string indent;
    for (size_t k = 0; k < L; ++k) {
        if (!utf8::trim(lines[j + k]).empty()) {
            indent = std::string(leading_whitespace(lines[j + k]));
            break;
        }
    }
    std::string block = reindent_block(n_original, n_replacement, indent);
    auto block_lines = split_text_lines(block);
    // Offsets in the normalised text of the window's first line and of the
    // line after it (the end when the window reaches the last line).
    std::vector<size_t> starts;
    starts.reserve(T + 1);
    for (size_t i = 0, off = 0; i < T; ++i) {
        starts.push_back(off);
        off += lines[i].size() + 1;
    }
    const bool ends_with_lf = !n_content.empty() && n_content.back() == '\n';
    const size_t a = starts[j];
    const bool has_after = j + L < T;
    size_t b = has_after ? starts[j + L] : n_content.size();
    std::string middle;
    for (size_t k = 0; k < block_lines.size(); ++k) {
        if (k) middle.push_back('\n');
        middle.append(block_lines[k]);
    }
    if (!block_lines.empty() && (has_after || ends_with_lf)) middle.push_back('\n');
    OffsetMap map(content);
    if (block_lines.empty() && !has_after && !ends_with_lf && a > 0) {
        // The window was the tail of a file without a final line feed: the
        // line before it loses its terminator, as it is now the last line.
        size_t oa = map.original(a - 1);
        return std::string(content.substr(0, oa));
    }
    return splice_original(content, map, a, b, middle);
}

}  // namespace

std::string EditMatchError::to_string() const {
    switch (kind) {
        case Kind::EmptyOriginal: return "EmptyOriginal";
        case Kind::NotFound: return "NotFound";
        case Kind::Ambiguous: {
            std::string lines;
            for (size_t i = 0; i < match_lines.size(); ++i) {
                if (i > 0) lines += ", ";
                lines += std::to_string(match_lines[i]);
            }
            return fmt::format("Ambiguous {{ match_count: {}, match_lines: [{}] }}", match_count, lines);
        }
    }
    return "NotFound";
}

std::vector<size_t> find_occurrences(std::string_view text, std::string_view needle) {
    std::vector<size_t> out;
    if (needle.empty()) return out;
    // Edits usually quote whole lines of text whose lines start alike: a
    // skipping search keeps a many-hunk patch from comparing at every line.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    auto find_from = [&](size_t from) -> size_t {
        auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
        return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
    };
    size_t p = find_from(0);
    while (p != std::string_view::npos) {
        out.push_back(p);
        size_t next = p + char_len_at(text, p);
        if (next + needle.size() > text.size()) break;
        p = find_from(next);
    }
    return out;
}

EditResult apply_search_replace_edit(std::string_view content, std::string_view original,
                                     std::string_view replacement) {
    if (original.empty()) return std::unexpected(simple(EditMatchError::Kind::EmptyOriginal));
    auto hits = find_occurrences(content, original);
    if (hits.size() == 1) return apply_in_place(content, splice_reindented(content, hits[0], original, replacement));
    if (hits.size() > 1) return std::unexpected(ambiguous(content, hits));

    std::string n_content = normalize_endings(content);
    std::string n_original = normalize_endings(original);
    std::string n_replacement = normalize_endings(replacement);
    auto n_hits = find_occurrences(n_content, n_original);
    if (n_hits.size() == 1) {
        Splice sp = splice_reindented(n_content, n_hits[0], n_original, n_replacement);
        return splice_original(content, OffsetMap(content), sp.begin, sp.end, sp.middle);
    }
    if (n_hits.size() > 1) return std::unexpected(ambiguous(n_content, n_hits));
    return window_match(content, n_content, n_original, n_replacement);
}

EditResult apply_exact_edit(std::string_view content, std::string_view original, std::string_view replacement) {
    if (original.empty()) return std::unexpected(simple(EditMatchError::Kind::EmptyOriginal));
    auto hits = find_occurrences(content, original);
    if (hits.size() == 1) return apply_in_place(content, Splice{hits[0], hits[0] + original.size(), std::string(replacement)});
    if (hits.size() > 1) return std::unexpected(ambiguous(content, hits));
    std::string n_content = normalize_endings(content);
    std::string n_original = normalize_endings(original);
    std::string n_replacement = normalize_endings(replacement);
    auto n_hits = find_occurrences(n_content, n_original);
    if (n_hits.size() == 1)
        return splice_original(content, OffsetMap(content), n_hits[0], n_hits[0] + n_original.size(), n_replacement);
    if (n_hits.size() > 1) return std::unexpected(ambiguous(n_content, n_hits));
    return std::unexpected(simple(EditMatchError::Kind::NotFound));
}

}  // namespace brenwick
