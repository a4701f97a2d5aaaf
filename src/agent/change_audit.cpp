/*
 * Measures what a set of changed files did to a workspace, in hazard counts and in reach.
 * audit_changed_files counts hazards in the files as they are on disk now, while
 * audit_snapshot_files counts them in saved contents of the same paths, which gives the earlier
 * side of the comparison. assess_change_blast_impact starts from the callers already recorded,
 * adds what a symbol scan finds, and keeps the highest risk level seen. Paths are brought to
 * forward slashes before they are compared, because the same file may arrive spelled in two ways.
 */
#include "agent/change_audit.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "ast_parser/source_language.hpp"
#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "blast_scanner/symbols.hpp"
#include "bug_hunter/hazard_audit.hpp"
#include "util/text.hpp"

namespace brenwick::agent {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kSymbolsPerFile = 10;
// The two limits below shorten only the lists in the result; the risk level is worked out from
// everything found.
constexpr size_t kShownSymbols = 8;
constexpr size_t kShownCallers = 15;
constexpr std::array<std::string_view, 4> kLevelNames = {"NONE", "LOW", "MEDIUM", "HIGH"};

std::string slashes(std::string_view p) { return text::replace_all(std::string(p), "\\", "/"); }

// Levels run from 0 to 4: a negative one reads as NONE, and 4 or more never reaches the four-entry
// table.
std::string_view level_name(int level) { return level >= 4 ? "CRITICAL" : kLevelNames[static_cast<size_t>(std::max(level, 0))]; }

// A plain file (not a folder, not a link) that exists.
bool plain_file(const stdfs::path& p) {
    // symlink_status looks at the entry itself, so a link is seen as a link instead of being
    // followed to its target.
    std::error_code ec;
    auto st = stdfs::symlink_status(p, ec);
    return !ec && stdfs::exists(st) && !stdfs::is_directory(st) && !stdfs::is_symlink(st);
}

// Level from the size of the caller set plus the changed files.
int level_for_spread(size_t spread) { return spread < 5 ? 2 : (spread < 10 ? 3 : 4); }

}  // namespace

// Judges the last path component only: `src/Foo.HPP` passes as `hpp`, while `.cpp` is a name that
// starts with a dot and has no extension.
bool is_auditable_source_path(std::string_view path) {
    static constexpr std::array<std::string_view, 20> kExtensions = {
        "c",  "h",   "rs",  "py", "pyw", "ts",   "tsx", "mts", "cts", "js",
        "jsx", "mjs", "cjs", "go", "kt",  "java", "dart", "cc", "cpp", "hpp",
    };
    const std::string name = stdfs::path(std::string(path)).filename().string();
    if (name == "..") return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = text::ascii_lower(std::string_view(name).substr(dot + 1));
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// A changed file that is now gone, is a link or has another extension adds nothing to the counts,
// yet the scope label still includes it, as it gives the size of `changed`.
AstHazardStats audit_changed_files(const stdfs::path& root, const std::vector<std::string>& changed,
                                   std::optional<uint64_t> vulnerable_before) {
    AstHazardStats stats;
    stats.vulnerable_before = vulnerable_before;
    bool tree_language = false;
    if (changed.empty()) {
        auto report = bug_hunter::audit_repository(root, false);
        stats.scope_label = fmt::format("{} workspace file(s)", report.files_scanned);
        stats.vulnerable_after = report.total_vulnerable;
        stats.hardened_after = report.total_hardened;
        for (const auto& f : report.file_reports)
            if (ast::detect_source_language(f.file_path)) tree_language = true;
        stats.engine = tree_language ? "Tree-sitter AST" : "Static AST";
        // No file changed: the workspace before is the workspace now, so
        // both sides count the same scope (a count taken over another scope
        // would show a change that did not happen).
        stats.vulnerable_before = stats.vulnerable_after;
        return stats;
    }
    for (const auto& rel : changed) {
        const stdfs::path full = root / rel;
        if (!plain_file(full) || !is_auditable_source_path(rel)) continue;
        // One file in a detected language is enough to name the tree-sitter engine for the whole
        // audit.
        if (ast::detect_source_language(rel)) tree_language = true;
        auto report = bug_hunter::audit_file(full);
        if (!report) continue;
        stats.vulnerable_after += report->vulnerable_targets;
        stats.hardened_after += report->hardened_targets;
    }
    stats.engine = tree_language ? "Tree-sitter AST" : "Static AST";
    stats.scope_label = fmt::format("{} modified file(s)", changed.size());
    return stats;
}

uint64_t audit_snapshot_files(const std::vector<std::string>& changed, const FileMap& snapshot) {
    uint64_t total = 0;
    for (const auto& rel : changed) {
        if (!is_auditable_source_path(rel)) continue;
        auto it = snapshot.find(stdfs::path(rel));
        // The exact key is tried first; the slower walk over the snapshot then lets `src\a.cpp`
        // find an entry stored as `src/a.cpp`.
        if (it == snapshot.end()) {
            const std::string want = slashes(rel);
            it = std::find_if(snapshot.begin(), snapshot.end(),
                              [&](const auto& entry) { return slashes(entry.first.generic_string()) == want; });
        }
        // A file the snapshot does not hold, such as one created afterwards, has no earlier
        // hazards to count.
        if (it == snapshot.end()) continue;
        total += bug_hunter::audit_source_text(it->first, it->second).vulnerable_targets;
    }
    return total;
}

BlastImpactStats assess_change_blast_impact(const stdfs::path& root, const std::vector<std::string>& changed,
                                            const CallerMap* callers, std::stop_token stop) {
    BlastImpactStats stats;
    for (const auto& f : changed) stats.files_modified.push_back(slashes(f));
    // A reference into `stats`, not a copy, so files_modified must not change from here on.
    const auto& mine = stats.files_modified;
    auto is_changed = [&](const std::string& p) { return std::find(mine.begin(), mine.end(), p) != mine.end(); };
    if (mine.empty() && (!callers || callers->empty())) return stats;

    std::set<std::string> affected;
    std::set<std::string> caller_set;
    int level = mine.empty() ? 0 : 1;
    if (callers) {
        for (const auto& [symbol, files] : *callers) {
            affected.insert(symbol);
            for (const auto& f : files)
                if (std::string p = slashes(f); !is_changed(p)) caller_set.insert(std::move(p));
        }
        // The spread counts recorded callers plus changed files: 3 callers and 1 changed file make
        // 4, MEDIUM; 4 and 1 make 5, HIGH; 9 and 1 make 10, CRITICAL. Callers found by the scan
        // below do not enter this sum and raise the level only through their symbol's own rank.
        if (!caller_set.empty()) level = level_for_spread(caller_set.size() + mine.size());
    }
    const std::vector<stdfs::path> files = blast::collect_source_files(root, stop);
    for (const auto& rel : mine) {
        // A stop ends the work between files and returns what has been gathered so far, so the
        // figures may then be partial.
        if (stop.stop_requested()) break;
        const stdfs::path full = root / rel;
        if (!plain_file(full)) continue;
        for (const auto& sym : blast::extract_file_symbols(root, full, kSymbolsPerFile)) {
            // A symbol other files cannot use is measured in its own file only.
            const std::vector<stdfs::path> own = {full};
            auto entry = blast::symbol_blast_entry(root, sym.exported ? files : own, sym.name, rel, stop);
            if (!entry) continue;
            const int count = blast::risk_rank(entry->risk_level);
            // A low-risk symbol is left out of the affected list, but its rank and its references
            // still count below.
            if (entry->risk_level != blast::BlastRiskLevel::Low) affected.insert(sym.name);
            level = std::max(level, count);
            for (const auto& ref : entry->references)
                if (std::string p = slashes(ref.file_path); !is_changed(p)) caller_set.insert(std::move(p));
        }
    }
    stats.max_risk_level = std::string(level_name(level));
    // The set is sorted by name, so the symbols kept are the first 8 in that order, not the 8
    // riskiest.
    for (const auto& s : affected) {
        if (stats.affected_symbols.size() == kShownSymbols) break;
        stats.affected_symbols.push_back(s);
    }
    for (const auto& c : caller_set) {
        if (stats.caller_files.size() == kShownCallers) break;
        stats.caller_files.push_back(c);
    }
    // Takes the full size, not that of the shortened list: 20 callers give 15 listed files and a
    // count of 20.
    stats.caller_files_count = caller_set.size();
    return stats;
}

// Makes the same audit call as audit_changed_files does for an empty list, so the two totals cover
// the same scope.
uint64_t count_vulnerable_targets(const stdfs::path& root) {
    return bug_hunter::audit_repository(root, false).total_vulnerable;
}

}  // namespace brenwick::agent
