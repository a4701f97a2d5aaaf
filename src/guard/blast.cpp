#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "security/path_policy.hpp"

namespace brenwick::guard::detail {

namespace {

constexpr std::uint8_t kMinimumBlastRank = 3;  // HIGH and above
constexpr std::uint8_t kCriticalRank = 4;
constexpr std::size_t kCallersShown = 3;

std::string caller_list(const std::vector<std::string>& callers) {
    std::string shown;
    for (std::size_t i = 0; i < callers.size() && i < kCallersShown; ++i) {
        if (i > 0) shown += ", ";
        shown += callers[i];
    }
    std::string more = callers.size() > kCallersShown ? fmt::format(" (+{} more)", callers.size() - kCallersShown) : "";
    return fmt::format("Callers: {}{}", shown, more);
}

}  // namespace

std::vector<GuardFinding> untested_high_blast_findings(BlobReader& reader, const std::filesystem::path& work_dir,
                                                       const std::filesystem::path& root,
                                                       const std::vector<DiffFile>& files, bool all) {
    std::vector<GuardFinding> out;
    // Each source list is walked at most once per scan, however many files changed.
    std::optional<std::vector<std::filesystem::path>> work_files, root_files;
    for (const DiffFile* f : blast_check_candidates(files)) {
        std::string path = f->path;
        std::replace(path.begin(), path.end(), '\\', '/');
        std::filesystem::path joined = root / std::filesystem::path(path);
        std::error_code ec;
        auto canon = std::filesystem::canonical(joined, ec);
        std::filesystem::path target = security::simplify_verbatim_path(ec ? joined : canon);

        const bool in_workspace = blast::strip_component_prefix(target, work_dir).has_value();
        const std::filesystem::path& scan_root = in_workspace ? work_dir : root;
        auto& list = in_workspace ? work_files : root_files;
        if (!list) list = blast::collect_source_files(scan_root);

        std::optional<std::string> current;
        if (!all) current = show_text(reader, root, ":" + path);
        std::vector<blast::LineRange> ranges;
        for (const auto& h : f->hunks) ranges.push_back({h.start, h.end});
        auto report = blast::scan_symbol_coupling(
            scan_root, *list, target, blast::ChangedLines::ranges(std::move(ranges)), kMinimumBlastRank,
            current ? std::optional<std::string_view>(*current) : std::nullopt);
        for (const auto& e : report.entries) {
            out.push_back(GuardFinding{
                e.risk_rank >= kCriticalRank ? GuardSeverity::Critical : GuardSeverity::High,
                GuardCategory::UntestedHighBlast, path, std::nullopt,
                fmt::format("{}-blast symbol `{}` ({}) edited without test changes ({} affected files, {} refs)",
                            e.risk_level, e.symbol_name, e.symbol_kind, e.affected_files_count, e.total_occurrences),
                caller_list(e.caller_files), "Add or update unit/integration tests covering this symbol before committing."});
        }
    }
    return out;
}

}  // namespace brenwick::guard::detail
