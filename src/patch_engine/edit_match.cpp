#include "patch_engine/edit_match.hpp"

#include <fmt/format.h>

#include <optional>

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

// A file written with CRLF throughout gets CRLF back after a normalised match.
std::string restore_endings(std::string_view content, std::string result) {
    if (content.find("\r\n") == std::string_view::npos) return result;
    std::string stripped = text::replace_all(std::string(content), "\r\n", "");
    if (stripped.find('\n') != std::string::npos) return result;
    return text::replace_all(std::move(result), "\n", "\r\n");
}

std::string splice_plain(std::string_view content, size_t p, size_t len, std::string_view replacement) {
    std::string out;
    out.reserve(content.size() - len + replacement.size());
    out.append(content.substr(0, p)).append(replacement).append(content.substr(p + len));
    return out;
}

std::string splice_reindented(std::string_view content, size_t p, std::string_view original,
                              std::string_view replacement) {
    size_t nl = p == 0 ? std::string_view::npos : content.rfind('\n', p - 1);
    size_t s = nl == std::string_view::npos ? 0 : nl + 1;
    std::optional<std::string> target;
    if (p == s) {
        std::string indent = first_line_indent(original);
        if (!indent.empty()) target = indent;
    } else {
        std::string_view before = content.substr(s, p - s);
        if (before.find_first_not_of(" \t") != std::string_view::npos)
            return splice_plain(content, p, original.size(), replacement);
        target = std::string(before);
    }
    std::string out(content.substr(0, s));
    out += reindent_block(original, replacement, target);
    out.append(content.substr(p + original.size()));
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
    std::vector<std::string_view> out_lines(lines.begin(), lines.begin() + static_cast<long>(j));
    for (auto l : split_text_lines(block)) out_lines.push_back(l);
    for (size_t i = j + L; i < T; ++i) out_lines.push_back(lines[i]);
    std::string out;
    for (size_t i = 0; i < out_lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(out_lines[i]);
    }
    if (!n_content.empty() && n_content.back() == '\n') out.push_back('\n');
    return restore_endings(content, std::move(out));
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
    size_t p = text.find(needle);
    while (p != std::string_view::npos) {
        out.push_back(p);
        size_t next = p + char_len_at(text, p);
        if (next + needle.size() > text.size()) break;
        p = text.find(needle, next);
    }
    return out;
}

EditResult apply_search_replace_edit(std::string_view content, std::string_view original,
                                     std::string_view replacement) {
    if (original.empty()) return std::unexpected(simple(EditMatchError::Kind::EmptyOriginal));
    auto hits = find_occurrences(content, original);
    if (hits.size() == 1) return splice_reindented(content, hits[0], original, replacement);
    if (hits.size() > 1) return std::unexpected(ambiguous(content, hits));

    std::string n_content = normalize_endings(content);
    std::string n_original = normalize_endings(original);
    std::string n_replacement = normalize_endings(replacement);
    auto n_hits = find_occurrences(n_content, n_original);
    if (n_hits.size() == 1)
        return restore_endings(content, splice_reindented(n_content, n_hits[0], n_original, n_replacement));
    if (n_hits.size() > 1) return std::unexpected(ambiguous(n_content, n_hits));
    return window_match(content, n_content, n_original, n_replacement);
}

EditResult apply_exact_edit(std::string_view content, std::string_view original, std::string_view replacement) {
    if (original.empty()) return std::unexpected(simple(EditMatchError::Kind::EmptyOriginal));
    auto hits = find_occurrences(content, original);
    if (hits.size() == 1) return splice_plain(content, hits[0], original.size(), replacement);
    if (hits.size() > 1) return std::unexpected(ambiguous(content, hits));
    std::string n_content = normalize_endings(content);
    std::string n_original = normalize_endings(original);
    std::string n_replacement = normalize_endings(replacement);
    auto n_hits = find_occurrences(n_content, n_original);
    if (n_hits.size() == 1)
        return restore_endings(content, splice_plain(n_content, n_hits[0], n_original.size(), n_replacement));
    if (n_hits.size() > 1) return std::unexpected(ambiguous(n_content, n_hits));
    return std::unexpected(simple(EditMatchError::Kind::NotFound));
}

}  // namespace brenwick
