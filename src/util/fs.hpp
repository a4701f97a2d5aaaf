#pragma once
// File helpers. Files that must survive a crash are written through a
// temporary file in the same folder, flushed and renamed over the target.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::fs {

namespace stdfs = std::filesystem;

// Writes `data` to `path` atomically with permission bits `mode` (the
// temporary file is created with that mode, so a secret is never readable by
// others, even briefly). Creates no parent folders.
Status atomic_write(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

// Reads a whole file as bytes.
Result<std::string> read_file(const stdfs::path& path);

// Creates the folder and its parents with `mode` for the folders it creates.
Status create_dirs(const stdfs::path& path, unsigned mode = 0755);

}  // namespace brenwick::fs
