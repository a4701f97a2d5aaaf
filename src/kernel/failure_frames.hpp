#pragma once
// Pinpoints the one source location a failing test or build run most likely
// failed at: Python traceback frames, "path:line" references and sanitizer
// stack frames ("#0 0x... in f file.c:12", which also name the symbol),
// minus package and dependency folders, preferring code files over test
// files. In an npm workspaces root a relative path is read against the
// member whose script npm announced last ("> name@version script"), where
// the member's runner printed it; output that announces no member takes a
// file that exactly one member holds.
//
// Promises: extract_failure_frames only queries file metadata;
// extract_repair_frame also reads the frames' files to find their test code.
// Nothing is written. A returned frame names an existing regular file inside
// the workspace (links resolved), so callers may read or change it.
// Thread-safe.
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
// The frame a zero-model repair may rewrite: found and chosen as above, but
// never in test code (kernel/suite_code), since a repair that changes the test
// proves nothing. When every frame is test code, `frame` is empty and
// `test_only` holds the frame extract_failure_frames picks; without any
// frame both are empty.
struct RepairFrame {
    std::optional<FailureFrame> frame;
    std::optional<FailureFrame> test_only;
};
RepairFrame extract_repair_frame(const std::filesystem::path& workspace_root, std::string_view output);

// What a zero-model pass says when it skips a failure whose only frames are
// in test code: "Zero-LLM mutation pass skipped: the failure's only frames
// are in test code (<path>:<line>)." with the workspace-relative path.
std::string test_frame_skip_note(const std::filesystem::path& workspace_root, const FailureFrame& frame);

// `path` relative to `root` with "/" separators (links resolved when both
// exist); the path itself when it lies elsewhere.
std::string workspace_relative_text(const std::filesystem::path& root, const std::filesystem::path& path);

std::vector<FailureFrame> candidate_frame_paths(const std::vector<FailureFrame>& frames);
bool is_test_frame(const FailureFrame& frame);

// True when `path` resolves (links followed) to a place inside `root`.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace brenwick::kernel
