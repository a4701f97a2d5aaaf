#pragma once
// Change detection for watch mode by polling: a snapshot of the workspace's
// watchable source files (last-write time and size of each), the comparison
// of two snapshots, and the refresh of entries the program wrote itself.
//
// Promises: a snapshot reads metadata only (never file contents) and is
// bounded: at most 2000 files of at most 1,000,000 bytes each, only source and
// configuration extensions, never under a hidden, ignored or already visited
// folder, never through a link, never a credential file. Nothing here fails:
// what cannot be read counts as absent. Pure functions of the file system;
// thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenwick::watch {

struct FileStamp {
    std::uint64_t modified_ns = 0;  // last write, ns since the Unix epoch (0 before it)
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Keyed by the path relative to the workspace root, '/'-separated.
using WorkspaceSnapshot = std::unordered_map<std::string, FileStamp>;

inline constexpr std::size_t kMaxSnapshotFiles = 2000;
inline constexpr std::uint64_t kMaxWatchedFileBytes = 1'000'000;

WorkspaceSnapshot snapshot_workspace(const std::filesystem::path& workspace);

// Added, modified and deleted paths, sorted component by component, each once.
std::vector<std::filesystem::path> diff_snapshots(const WorkspaceSnapshot& old_snapshot,
                                                  const WorkspaceSnapshot& new_snapshot);

// Re-stamps the listed paths (relative, or absolute) that are regular files
// now, so the program's own writes are not taken for saves. A vanished file
// keeps its old entry, so its deletion is still reported later.
void refresh_snapshot_entries(const std::filesystem::path& workspace, WorkspaceSnapshot& snapshot,
                              const std::vector<std::filesystem::path>& paths);

// Whether a file name's extension (any case) is one that watch mode follows.
bool is_watched_extension(std::string_view file_name);

}  // namespace brenwick::watch
