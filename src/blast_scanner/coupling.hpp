#pragma once
// How far a change to a symbol reaches. `scan_symbol_impact` measures one
// symbol across the scanned files; `scan_symbol_coupling` finds which symbols
// of a changed file the change touches and keeps those coupled to other
// files at or above a minimum risk, strongest first.
//
// Both are offline and deterministic: they read files, never write, ask no
// model, and never fail (problems give empty answers). Work is bounded by the
// caps of report.hpp and the file limits of collect.hpp. Each takes the stop
// token of its run; a stopped coupling scan reports the entries it has.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "blast_scanner/report.hpp"

namespace brenwick::blast {

namespace stdfs = std::filesystem;

// At most this many symbols of one changed file are measured.
inline constexpr size_t kMaxTargetSymbols = 8;

// A symbol of the changed file selected for measurement.
struct TargetSymbol {
    std::string name;
    std::string kind;  // the definition's kind, or "symbol" from the line patterns
    bool exported = true;
    bool signature_touched = true;  // a changed range reaches the definition's header
    bool operator==(const TargetSymbol&) const = default;
};

struct ImpactScan {
    SymbolImpact impact;
    std::vector<std::string> caller_files;  // display paths, in order first seen
};

// None when the trimmed name is empty, nothing uses it, or the run stopped.
// `defining_file` (a display path) names the defining file when known.
std::optional<ImpactScan> scan_symbol_impact(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                             std::string_view name, std::optional<std::string> defining_file,
                                             std::stop_token stop = {});

// Several symbols measured together: each file is read once and parsed at
// most once for all of them. Results in query order, each as
// scan_symbol_impact would give it; all none when the run stopped.
struct ImpactQuery {
    std::string name;
    std::optional<std::string> defining_file;
};
std::vector<std::optional<ImpactScan>> scan_symbol_impacts(const stdfs::path& root,
                                                          const std::vector<stdfs::path>& files,
                                                          const std::vector<ImpactQuery>& queries,
                                                          std::stop_token stop = {});

// Threads the file scans may use: 0 (the default) for every core; benchmarks
// set 1 to measure the single-threaded cost. Process-wide.
// Benchmark seam: blast_scanner_bench (the program always uses every core).
void set_scan_threads(unsigned threads);

// The impact without the caller files.
std::optional<SymbolImpact> symbol_blast_entry(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                               std::string_view name, std::optional<std::string> defining_file,
                                               std::stop_token stop = {});

// Source files a coupling scan needs at a minimum rank (2, 5, 10 for ranks
// 2, 3, 4; 1 otherwise); with fewer the scan reports nothing.
size_t minimum_files_for_rank(uint8_t min_rank);

// The target's symbols whose spans a change overlaps, in measuring order
// (signature touched first, then exported), each name once, at most
// kMaxTargetSymbols.
std::vector<TargetSymbol> select_target_symbols(std::string_view target_path, std::string_view text,
                                                const std::vector<LineRange>& ranges);

// The line range of `current` that differs from the other version: the span
// between the equal leading and trailing lines; none when the two
// texts have the same lines.
std::optional<LineRange> changed_range_between(std::string_view current, std::string_view other);

// The coupling of a changed file. `target` may be relative to `root`;
// `content` is its current text (read from disk when absent).
CouplingReport scan_symbol_coupling(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                    const stdfs::path& target, const ChangedLines& changes, uint8_t min_rank,
                                    std::optional<std::string_view> content, std::stop_token stop = {});

CouplingReport scan_symbol_coupling_on_disk(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                            const stdfs::path& target, const ChangedLines& changes, uint8_t min_rank,
                                            std::stop_token stop = {});

// The edit guard's entry: collects the workspace's source files and runs the
// coupling scan at rank 3 (High and above) with the target read from disk.
CouplingReport scan_blast_radius_for_symbols(const stdfs::path& root, const stdfs::path& target,
                                             const ChangedLines& changes, std::stop_token stop = {});

}  // namespace brenwick::blast
