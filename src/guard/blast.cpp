#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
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
// Blast scans of separate files run on a few threads; more would only fight
// over the same disk cache.
constexpr std::size_t kBlastWorkers = 4;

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
    struct Job {
        std::string path;
        std::filesystem::path target;
        const std::vector<std::filesystem::path>* sources = nullptr;
        const std::filesystem::path* scan_root = nullptr;
        std::optional<std::string> current;
        std::vector<blast::LineRange> ranges;
        std::vector<GuardFinding> findings;
    };
    // Everything that touches git or walks the tree is prepared here, in diff
    // order; each source list is walked at most once per scan.
    std::optional<std::vector<std::filesystem::path>> work_files, root_files;
    std::vector<Job> jobs;
    for (const DiffFile* f : blast_check_candidates(files)) {
        Job job;
        job.path = forward_slashes(f->path);
        std::filesystem::path joined = root / std::filesystem::path(job.path);
        std::error_code ec;
        auto canon = std::filesystem::canonical(joined, ec);
        job.target = security::simplify_verbatim_path(ec ? joined : canon);
        const bool in_workspace = blast::strip_component_prefix(job.target, work_dir).has_value();
        job.scan_root = in_workspace ? &work_dir : &root;
        auto& list = in_workspace ? work_files : root_files;
        if (!list) list = blast::collect_source_files(*job.scan_root);
        job.sources = &*list;
        if (!all) job.current = show_text(reader, root, ":" + job.path);
        for (const auto& h : f->hunks) job.ranges.push_back({h.start, h.end});
        jobs.push_back(std::move(job));
    }

    // The coupling scans only read files: they run side by side, each job
    // keeping its own findings so the report keeps diff order.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            Job& job = jobs[i];
            auto report = blast::scan_symbol_coupling(
                *job.scan_root, *job.sources, job.target, blast::ChangedLines::ranges(std::move(job.ranges)),
                kMinimumBlastRank, job.current ? std::optional<std::string_view>(*job.current) : std::nullopt);
            for (const auto& e : report.entries) {
                job.findings.push_back(GuardFinding{
                    e.risk_rank >= kCriticalRank ? GuardSeverity::Critical : GuardSeverity::High,
                    GuardCategory::UntestedHighBlast, job.path, std::nullopt,
                    fmt::format("{}-blast symbol `{}` ({}) edited without test changes ({} affected files, {} refs)",
                                e.risk_level, e.symbol_name, e.symbol_kind, e.affected_files_count,
                                e.total_occurrences),
                    caller_list(e.caller_files), "Add or update unit/integration tests covering this symbol before committing."});
            }
        }
    };
    std::size_t threads = std::min<std::size_t>(kBlastWorkers, jobs.size());
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    std::vector<GuardFinding> out;
    for (auto& job : jobs)
        for (auto& f : job.findings) out.push_back(std::move(f));
    return out;
}

}  // namespace brenwick::guard::detail
