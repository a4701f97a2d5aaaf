#pragma once
// The zero-model hazard audit of files and trees. One file is judged target by
// target (every function-like unit) as hardened or vulnerable: through the
// syntax-tree scan for the languages it parses, otherwise through a line
// scanner that cuts the text at function and class header lines. A tree is
// walked depth-first (at most 2000 files, build/cache/dependency folders and
// hidden entries never entered, links never followed) and the files are
// audited one after another.
//
// Promises: `audit_source_text` never touches the file system and never
// fails. `audit_file` reads one regular file (size-capped, UTF-8 only).
// The walk and the audit loop stop at the next check once the process-wide
// audit cancel flag is set; the flag is an atomic without a lock and is read
// and written from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/audit_report.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::bug_hunter {

using audit::FileAuditReport;

// Collection cap of one walk.
inline constexpr std::size_t kMaxAuditFiles = 2000;
// The largest file audited; bigger ones are left out like unreadable ones.
inline constexpr std::size_t kMaxAuditFileBytes = 8u << 20;

struct RepositoryAuditReport {
    std::string root_path;
    std::uint64_t files_scanned = 0;
    std::uint64_t total_targets = 0;
    std::uint64_t total_hardened = 0;
    std::uint64_t total_vulnerable = 0;
    std::uint64_t duration_ms = 0;
    std::vector<FileAuditReport> file_reports;
};

json::OrderedJson to_json(const RepositoryAuditReport& report);

// The label the line scanner gives a path ("Rust", "C/C++", ..., "Source").
std::string fallback_language_label(const std::filesystem::path& path);

FileAuditReport audit_source_text(const std::filesystem::path& path, std::string_view text);

// Appends the eligible source files below `dir` to `files` in listing order.
void collect_audit_files(const std::filesystem::path& dir, bool exclude_tests, std::vector<std::filesystem::path>& files);

Result<FileAuditReport> audit_file(const std::filesystem::path& path);

// Called before the file at 1-based position `index` of `count` is audited.
using AuditProgress = std::function<void(std::size_t index, std::size_t count, const std::filesystem::path& file)>;

RepositoryAuditReport audit_repository(const std::filesystem::path& root, bool exclude_tests,
                                       const AuditProgress& progress = {});

// The spinner text for file `index` of `count`, or empty when this position
// shows no progress (only every 15th file and the last one do).
std::string audit_progress_message(std::size_t index, std::size_t count, const std::filesystem::path& file);

bool audit_cancel_requested();
bool take_audit_cancel();     // clears the flag; returns its previous value
bool request_audit_cancel();  // sets the flag; returns its previous value

}  // namespace brenwick::bug_hunter
