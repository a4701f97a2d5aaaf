#pragma once
// Small header helpers shared by the reply readers.
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace brenwick::streaming {

// The first value of a header, name compared without regard to case.
std::optional<std::string_view> first_header(const http::Headers& headers, std::string_view name);

// Only visible ASCII (space to tilde) and tabs.
bool is_visible_ascii(std::string_view value);

// "429 Too Many Requests"; "<unknown status code>" stands in for a missing
// reason phrase.
std::string status_with_reason(int status);

}  // namespace brenwick::streaming
