#pragma once
// The `hunt` command: audit a file or a directory for hazards without a model
// and show the verdicts as a card (or JSON). A directory with vulnerable
// targets also gets the Markdown report "reports/audit-report.md", written
// atomically and passed through secret redaction.
//
// Cancellation: the repository audit runs on a worker thread; when `stop`
// fires the audit cancel flag is set, the worker stops before its next file
// and the hunt returns nothing without printing a card. The flag is cleared
// when a hunt starts and again once an interrupted hunt's worker has ended,
// so neither the next hunt nor another audit is stopped by an old interrupt.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "bug_hunter/hazard_audit.hpp"
#include "util/error.hpp"

namespace brenwick::bug_hunter {

inline constexpr std::string_view kHuntEventTag = "[Local UI Event: User ran /hunt]";

enum class HazardCategory { ResourceLeaks, Arithmetic, Panics, Boundary, Concurrency, Other };
inline constexpr std::size_t kHazardCategoryCount = 6;

struct HazardCategoryCounts {
    std::array<std::uint64_t, kHazardCategoryCount> counts{};
    std::uint64_t& operator[](HazardCategory c) { return counts[static_cast<std::size_t>(c)]; }
    std::uint64_t operator[](HazardCategory c) const { return counts[static_cast<std::size_t>(c)]; }
};

// The category of one vulnerable reason (first keyword group that matches
// the lower-cased reason).
HazardCategory classify_reason(std::string_view reason);
HazardCategoryCounts classify_hazard_categories(const RepositoryAuditReport& report);

// The report file's text (before redaction) and its writer.
std::string audit_markdown_report(const RepositoryAuditReport& report, const HazardCategoryCounts& counts);
Status write_audit_markdown_report(const RepositoryAuditReport& report, const HazardCategoryCounts& counts,
                                   const std::filesystem::path& path);

// `path` shown relative to `root` with '/' separators.
std::string hunt_display_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The trimmed text of 1-based line `line` of the file, cut to 85 characters
// and "..." when it has 89 or more; none for line 0, a blank line or an
// unreadable file.
std::optional<std::string> source_line_preview(const std::filesystem::path& file, std::uint64_t line);

// The hunt: returns the conversation note, or nothing (JSON mode, failures,
// an interrupted repository hunt).
std::optional<std::string> run_hunt_audit(const std::string& target, bool json, std::stop_token stop = {});
void run_hunt_command(const std::string& target, bool json, std::stop_token stop = {});

}  // namespace brenwick::bug_hunter
