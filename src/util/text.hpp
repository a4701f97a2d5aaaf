#pragma once
// Small text helpers over plain bytes (ASCII semantics unless stated).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::text {

// Hashes a text by its characters, for maps and sets of strings that are
// looked up by a view (with std::equal_to<>): a lookup allocates nothing.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
// The same in any ASCII case, `lowered` being lower-case ASCII; no lowered
// copy of `s` is made.
bool starts_with_any_case(std::string_view s, std::string_view lowered);
bool contains_any_case(std::string_view s, std::string_view lowered);

// ASCII white space trimming (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// One byte as ascii_lower turns it.
constexpr char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// ascii_lower where the text stands, for a caller that keeps its own buffer.
void ascii_lower_in_place(std::span<char> s);

std::vector<std::string> split(std::string_view s, char sep);
// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> split_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Splits at line feeds the way a standard line reader does: a carriage return
// right before a line feed is dropped, a last line without a line feed counts,
// and a final line feed adds no empty line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// How many lines two texts share at their start (`head`) and, after those,
// at their end (`tail`); what lies between is what changed.
struct SharedLineEnds {
    size_t head = 0;
    size_t tail = 0;
};
SharedLineEnds shared_line_ends(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines);

// The words of setting `key` in an ini file or a TOML table, as pytest's
// settings are written: `key = a b` with its indented continuation lines,
// or `key = ["a", "b"]` over as many lines as the list takes; quotes,
// brackets and commas dropped, a "#" word ending the value. Every line
// that sets the key adds its words.
std::vector<std::string> setting_words(std::string_view text, std::string_view key);

// Quote-aware split: white space separates words outside quotes; single and
// double quotes group (and are dropped) without splitting a word; an
// unclosed quote runs to the end. With `backslash_escapes`, inside double
// quotes \" and \\ give the second character; otherwise a backslash is an
// ordinary character everywhere.
std::vector<std::string> split_quoted_words(std::string_view text, bool backslash_escapes = true);

// The text with surrounding Unicode white space and matching pairs of wrapping
// quotes (single, double or back quotes) removed, trimming again after each
// pair; a lone quote becomes empty; unbalanced quotes stay.
std::string_view strip_wrapping_quotes(std::string_view text);

// Strict unsigned decimal: optional leading '+', digits only, no overflow.
std::optional<unsigned long long> parse_u64(std::string_view s);

// A URL fit to show: the credentials of "scheme://user:token@host/..." become
// "***" ("scheme://***@host/..."). Text without a userinfo part is returned
// unchanged.
std::string mask_url_userinfo(std::string_view url);

}  // namespace brenwick::text
