#pragma once
// Canonicalisation of a path that need not exist yet: "." and ".." are
// resolved by text first, then the longest existing ancestor is resolved by
// the operating system (following links) and the missing tail appended again.
#include <filesystem>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace brenwick::security {

// The resolved path, or the operating system's error text when an existing
// ancestor cannot be canonicalised. A path of which nothing exists comes back
// lexically normalised.
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// "." dropped, ".." removing the previous component (dropped at the start).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// How an operating-system error is shown: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace brenwick::security
