#pragma once
// Canonicalisation of a path that need not exist yet: "." and ".." are
// resolved by text first, then the longest existing ancestor is resolved by
// the operating system (following links) and the missing tail appended again.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace brenwick::security {

// The resolved path, or the operating system's error text when an existing
// ancestor cannot be canonicalised. A path of which nothing exists comes back
// lexically normalised.
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// Where the link at `link` leads, as the operating system's canonicalisation
// answers for it, given that the folder holding the link is already canonical
// (no links, no dots). The walk goes on from that folder and reads each link it
// meets once, so following a link costs the components of its target, not a
// fresh walk from "/" (a chain of folder links stays linear instead of cubic).
// None when the walk cannot finish (a missing or unreadable component, more
// than 40 links, a file where a folder is needed): the caller then asks the
// operating system, whose answer decides. Reads metadata and link targets only.
std::optional<std::filesystem::path> follow_link_in_canonical_folder(const std::filesystem::path& link);

// "." dropped, ".." removing the previous component (dropped at the start).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// How an operating-system error is shown: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace brenwick::security
