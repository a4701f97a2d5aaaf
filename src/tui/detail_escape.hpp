#pragma once
// Private: the extent of one escape sequence for width purposes: ESC and
// every byte after it up to and including the next ASCII letter. An
// unterminated sequence runs to the end of the text.
#include <cstddef>
#include <string_view>

namespace brenwick::tui::detail {

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `pos` is at ESC; returns the index just past the sequence.
inline size_t escape_end(std::string_view text, size_t pos) {
    for (size_t i = pos + 1; i < text.size(); ++i) {
        if (is_ascii_letter(text[i])) return i + 1;
    }
    return text.size();
}

inline bool escape_complete(std::string_view seq) { return seq.size() >= 2 && is_ascii_letter(seq.back()); }

}  // namespace brenwick::tui::detail
