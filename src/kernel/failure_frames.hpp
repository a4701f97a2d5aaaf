#pragma once
// Pinpoints the one source location a failing test or build run most likely
// failed at: Python traceback frames and "path:line" references, minus
// package and dependency folders, preferring code files over test files.
//
// Promises: only file metadata is queried; nothing is read or written. A
// returned frame names an existing regular file inside the workspace (links
// resolved), so callers may read or change it. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::kernel {

struct FailureFrame {
    std::filesystem::path path;  // as written when absolute, else root / text
    uint64_t line = 1;           // never 0
    std::optional<std::string> symbol;
};

std::optional<FailureFrame> extract_failure_frames(const std::filesystem::path& workspace_root, std::string_view output);
std::vector<FailureFrame> candidate_frame_paths(const std::vector<FailureFrame>& frames);
bool is_test_frame(const FailureFrame& frame);

// True when `path` resolves (links followed) to a place inside `root`.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace brenwick::kernel
