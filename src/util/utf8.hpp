#pragma once
// UTF-8 helpers shared by every module that measures, cuts or cleans text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenwick::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD (the "lossy" conversion every reader of foreign text uses).
std::string lossy(std::string_view bytes);

// Decodes one code point at `pos` and advances `pos`. Invalid input yields
// U+FFFD and advances past the maximal invalid subpart.
char32_t decode(std::string_view s, size_t& pos);

// Appends the UTF-8 form of `cp` to `out`.
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// The largest character boundary <= idx (idx clamped to size).
size_t floor_boundary(std::string_view s, size_t idx);

// The first `n` characters of s (all of s when it has fewer).
std::string_view take_chars(std::string_view s, size_t n);
size_t char_count(std::string_view s);
// The last `max` characters of s, behind "..." when s is longer and max is
// above 3 (the dots count among the max); with the result's character count.
// An empty s or max 0 gives ("", 0). Cuts fall on character boundaries.
std::pair<std::string, size_t> tail_with_ellipsis(std::string_view s, size_t max);

// A Unicode letter or number (general categories L* and N*).
bool is_alphanumeric(char32_t cp);

// Unicode White_Space property.
bool is_whitespace(char32_t cp);

// A copy of s without its White_Space characters; every other byte is kept
// as it was (invalid sequences too). One body for the syntax-tree names and
// the display filter's tool-call test, which both compare text this way.
std::string remove_whitespace(std::string_view s);
// The same, or none once the copy would pass `limit` bytes: a caller that
// compares it only with texts of at most `limit` bytes stops reading early.
std::optional<std::string> remove_whitespace_within(std::string_view s, size_t limit);

// Trims Unicode White_Space from both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mapping (ß -> SS in upper case, and the other specials).
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// to_lower's text without a copy where it is `s` itself (ASCII holding no
// capital, as most program names are); else written into `storage`, which
// the view then points into.
std::string_view lowered(std::string_view s, std::string& storage);

}  // namespace brenwick::utf8
