#pragma once
// Error signatures: a failing test output reduced to a kind, a normalised text
// of its most telling lines, a short hash and keywords. Two runs of the same
// failure give the same signature although line numbers, columns, addresses
// and timings differ. Secrets are redacted before anything else.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick {

struct ErrorSignature {
    std::string error_kind;        // never empty
    std::string normalized_error;  // up to 4 lines joined by " | "
    std::string error_sig_hash;    // 16 lower-case hex digits
    std::string preview;           // normalized_error cut to 140 bytes
    std::vector<std::string> keywords;  // at most 18
};

ErrorSignature build_error_signature(std::string_view output);
std::string normalize_error_text(std::string_view text);
std::string normalize_frame_line(std::string_view text);
std::vector<std::string> extract_error_keywords(std::string_view text);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_on_boundary(std::string_view text, size_t max);

}  // namespace brenwick
