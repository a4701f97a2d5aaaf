#pragma once
// Applying one text edit (original -> replacement) to a file's full text.
// Pure text processing: nothing is read or written.
//
// apply_search_replace_edit: exact unique match, then with line endings
// normalised, then a whitespace-tolerant match of whole lines; the
// replacement takes on the indentation of the place it lands.
// apply_exact_edit: exact, then line-ending-normalised; never re-indents.
// A file written with CRLF throughout keeps CRLF after a normalised match.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick {

struct EditPair {
    std::string original;
    std::string replacement;
    bool operator==(const EditPair&) const = default;
};

struct EditMatchError {
    enum class Kind { EmptyOriginal, NotFound, Ambiguous };
    Kind kind = Kind::NotFound;
    size_t match_count = 0;           // Ambiguous only
    std::vector<size_t> match_lines;  // 1-based, ascending, no repeats

    // "EmptyOriginal", "NotFound", "Ambiguous { match_count: 2, match_lines: [3, 9] }"
    std::string to_string() const;
};

using EditResult = std::expected<std::string, EditMatchError>;

EditResult apply_search_replace_edit(std::string_view content, std::string_view original,
                                     std::string_view replacement);
EditResult apply_exact_edit(std::string_view content, std::string_view original, std::string_view replacement);

// Byte offsets of every occurrence, overlapping ones included.
std::vector<size_t> find_occurrences(std::string_view text, std::string_view needle);

}  // namespace brenwick
