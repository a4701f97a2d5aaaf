/*
 * Looks up reply headers, vets header text and words a status for messages, by plain passes over
 * the input with no stored state.
 */
#include "streaming/http_support.hpp"

#include "util/text.hpp"

namespace brenwick::streaming {

std::optional<std::string_view> first_header(const http::Headers& headers, std::string_view name) {
    // Lengths are compared first, so the lower-case copies are made only for names of equal
    // length.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && text::ascii_lower(k) == text::ascii_lower(name)) return std::string_view(v);
    return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string status_with_reason(int status) {
    const std::string_view reason = http::status_reason(status);
    return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace brenwick::streaming
