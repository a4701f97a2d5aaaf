#pragma once
// Private to the code_facts module: word-table lookups and byte classes the
// readers share. Not part of the interface.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/text.hpp"

namespace brenwick::code_facts::detail {

template <std::size_t N>
constexpr bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

// A table turned into a hash set once, for the long word lists.
template <std::size_t N>
std::unordered_set<std::string_view> table_set(const std::array<std::string_view, N>& table) {
    return {table.begin(), table.end()};
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ident_start(char c) { return is_ascii_alpha(c) || c == '_'; }
constexpr bool is_ident_char(char c) { return is_ascii_alnum(c) || c == '_'; }
// Tab, line feed, form feed, carriage return, space: the white space of the
// token scanners (vertical tab excluded on purpose).
constexpr bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The characters that may follow a statement keyword such as "require".
inline constexpr std::string_view kStatementBreaks = " \t\n\f\r(";

// `t` starts with `word` directly followed by one of `followers`.
constexpr bool starts_followed_by(std::string_view t, std::string_view word, std::string_view followers) {
    return t.size() > word.size() && t.starts_with(word) && followers.find(t[word.size()]) != std::string_view::npos;
}

// Count of `open` minus count of `close`.
constexpr int bracket_delta(std::string_view t, char open, char close) {
    int d = 0;
    for (char c : t) {
        if (c == open) ++d;
        if (c == close) --d;
    }
    return d;
}

// The text after the last "/" (the whole text without one).
constexpr std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// text::ascii_lower(text), viewing `text` itself when it has no capital
// (most paths), else held in `storage`.
inline std::string_view ascii_lowered(std::string_view text, std::string& storage) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return text;
    storage = text::ascii_lower(text);
    return storage;
}

}  // namespace brenwick::code_facts::detail
