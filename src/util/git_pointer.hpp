#pragma once
// git's pointer files, read as git reads them: a gitfile ("gitdir: <path>")
// standing where a work tree's `.git` folder would be, and the one-line
// `gitdir` and `commondir` files inside a git dir. Each is the whole file
// with its final line breaks removed; a relative path in it is relative to
// the folder holding the file. The repository chooser and the write gate
// both read them, so they agree on where a `.git` entry leads.
// Reads one small regular file per call (FIFOs and devices refused); no
// shared state.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brenwick::git_pointer {

// git's own pointer files are one short line; anything past this is not one.
inline constexpr std::size_t kMaxPointerFileBytes = 4096;

// The text of a pointer file, final line breaks removed; none when it cannot
// be read as a regular file of at most kMaxPointerFileBytes.
std::optional<std::string> read(const std::filesystem::path& file);

// A pointer text with its final line breaks removed (for text that git
// printed rather than a file).
std::string trimmed(std::string text);

// The path a gitfile names, as written (after "gitdir: "); none when the
// file is not a readable gitfile.
std::optional<std::string> gitfile_target(const std::filesystem::path& gitfile);

}  // namespace brenwick::git_pointer
