#pragma once
// What a self-update leaves behind next to the executable.
#include <filesystem>

namespace brenwick {

// Removes the previous binary ("<exe>.old") and an unfinished download
// ("<exe>.new") that a self-update left beside `exe`. Failures are ignored.
void cleanup_update_leftovers(const std::filesystem::path& exe);

// The same for the running executable.
void cleanup_update_leftovers();

}  // namespace brenwick
