/*
 * Turns a user's target into a ranked impact report, and reduces such a report to a single score.
 * The target is resolved in a fixed order: no target means the repository's discovered symbols, a
 * target that names a collected file means that file's symbols, and anything else is measured as a
 * symbol. The three routes fill the same report, which is then sorted and cut to the cap of its
 * route. The tool entry wraps this with argument reading and the path guard, and the score entry
 * reuses the same scan. The stop token is handed down to the scans.
 */
#include "blast_scanner/blast_tool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ast_parser/source_language.hpp"
#include "blast_scanner/collect.hpp"
#include "blast_scanner/coupling.hpp"
#include "blast_scanner/symbols.hpp"
#include "security/path_policy.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

constexpr std::string_view kRepositoryMode = "Repository architectural symbols scan";
constexpr size_t kScoreCandidates = 10;

bool has_parser(const stdfs::path& file) { return ast::detect_source_language(path_text(file)).has_value(); }

// Component-wise equality, so an absolute target names its file whichever
// separator it was written with.
bool same_components(const stdfs::path& a, std::string_view b_text) {
    std::string b(b_text);
    std::replace(b.begin(), b.end(), '\\', '/');
    return a.lexically_normal() == stdfs::path(b).lexically_normal();
}

// Returns the first file in collection order that fits by relative path, by bare file name or by
// full path. With "a/mod.rs" and "b/mod.rs" collected in that order, the target "mod.rs" means the
// first one.
std::optional<stdfs::path> named_file(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                      std::string_view t) {
    for (const auto& f : files) {
        auto rel = strip_component_prefix(f, root);
        if ((rel && path_text(*rel) == t) || path_text(f.filename()) == t || same_components(f, t)) return f;
    }
    return std::nullopt;
}

// Moves the impacts out of the scans that produced one and keeps their order. The scans are spent
// afterwards.
std::vector<SymbolImpact> kept(std::vector<std::optional<ImpactScan>>& scans) {
    std::vector<SymbolImpact> out;
    for (auto& s : scans) {
        if (s) out.push_back(std::move(s->impact));
    }
    return out;
}

std::optional<SymbolImpact> measure_one(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                        std::string_view name, std::stop_token stop) {
    auto scan = scan_symbol_impact(root, files, name, std::nullopt, stop);
    if (!scan) return std::nullopt;
    return std::move(scan->impact);
}

// Requires that `sep` occurs in `t`, which the callers check first. In "io::load" the last "::" is
// at 2, so the text from 4 on, "load", is returned.
std::string_view after_last(std::string_view t, std::string_view sep) {
    return utf8::trim(t.substr(t.rfind(sep) + sep.size()));
}

}  // namespace

std::optional<std::string> normalise_blast_target(std::optional<std::string_view> target) {
    if (!target) return std::nullopt;
    std::string_view t = utf8::trim(*target);
    if (t.empty() || t == "." || t == "./") return std::nullopt;
    while (t.starts_with("./")) t.remove_prefix(2);
    // Needed a second time because stripping can use up the text: "././" passes the first check
    // and is empty after the loop.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

BlastReport scan_blast_radius_for_target(const stdfs::path& root, std::optional<std::string_view> raw_target,
                                         std::stop_token stop) {
    const auto files = collect_source_files(root, stop);
    BlastReport report;
    report.workspace = path_text(root);
    report.scanned_files_count = files.size();
    const auto target = normalise_blast_target(raw_target);
    const bool any_parser = std::any_of(files.begin(), files.end(), has_parser);
    // The label says whether at least one collected file is in a language the parser knows. The
    // file route replaces it with the answer for its own file.
    report.match_type = any_parser ? "tree_sitter_ast" : "approximate_textual_ast";
    // The symbol route keeps this value, as it measures one name. The other two raise it.
    size_t cap = 1;

    if (!target) {
        report.target_mode = std::string(kRepositoryMode);
        cap = kMaxRepositoryReports;
        std::vector<ImpactQuery> queries;
        // The defining file travels with the name, so the scan is told which file the symbol came
        // from.
        for (auto& c : discover_workspace_symbols(root, files, kRepositoryCandidates, stop)) {
            queries.push_back({std::move(c.name), std::move(c.file)});
        }
        auto scans = scan_symbol_impacts(root, files, queries, stop);
        report.reports = kept(scans);
    } else if (auto file = named_file(root, files, *target)) {
        report.target_mode = fmt::format("File symbol blast audit: `{}`", *target);
        report.match_type = has_parser(*file) ? "tree_sitter_ast" : "approximate_textual_ast";
        cap = kMaxFileTargetReports;
        // Exported symbols are measured across the workspace, the others in
        // their own file; both batches share their reads.
        const auto symbols = extract_file_symbols(root, *file, kFileTargetSymbols);
        std::vector<ImpactQuery> exported, local;
        for (const auto& s : symbols) (s.exported ? exported : local).push_back({s.name, s.file});
        auto wide = scan_symbol_impacts(root, files, exported, stop);
        auto narrow = scan_symbol_impacts(root, {*file}, local, stop);
        // Puts the two batches back into the order of `symbols`. This relies on the split above
        // keeping that order and on the scans giving one slot per query, empty ones included, so
        // both counters must advance even when a slot holds nothing.
        size_t w = 0, l = 0;
        for (const auto& s : symbols) {
            auto& slot = s.exported ? wide[w++] : narrow[l++];
            if (slot) report.reports.push_back(std::move(slot->impact));
        }
    } else {
        report.target_mode = fmt::format("Explicit symbol query: `{}`", *target);
        const std::string_view t = *target;
        // The whole text goes first and shorter forms follow only while nothing is found.
        // "src/lib.rs::load" is tried as written, then as "rs::load" after the last dot, then as
        // "load".
        auto found = measure_one(root, files, t, stop);
        // A qualified name measures its last part: "Parser.parse" measures
        // "parse", "app::io::read_all" and "src/lib.rs::load" their names.
        if (!found && t.find('.') != std::string_view::npos) found = measure_one(root, files, after_last(t, "."), stop);
        if (!found && t.find("::") != std::string_view::npos) found = measure_one(root, files, after_last(t, "::"), stop);
        if (found) report.reports.push_back(std::move(*found));
    }
    // Sorting has to come before the cut, so that the cap drops the end of the report order and
    // not arbitrary entries.
    sort_in_report_order(report.reports);
    if (report.reports.size() > cap) report.reports.resize(cap);
    return report;
}

// The risk level picks the base and must stay a valid index into the four values. Use adds up to
// 0.15, full at 50 occurrences, and spread up to 0.25, full at 10 files. Base 0.42 with 25
// occurrences in 5 files gives 0.42 + 0.075 + 0.125 = 0.62.
double blast_score_of(const SymbolImpact& impact) {
    static constexpr double kBase[] = {0.06, 0.24, 0.42, 0.57};
    const double occurrences = std::min(static_cast<double>(impact.total_occurrences) / 50.0, 1.0);
    const double spread = std::min(static_cast<double>(impact.affected_files_count) / 10.0, 1.0);
    return std::min(kBase[static_cast<size_t>(impact.risk_level)] + 0.15 * occurrences + 0.25 * spread, 1.0);
}

double blast_radius_score(const stdfs::path& root, std::optional<std::string_view> symbol,
                          std::optional<std::string_view> target_file, std::stop_token stop) {
    constexpr double kNothingMeasured = 0.1;
    if (symbol && !utf8::trim(*symbol).empty()) {
        // A blank symbol skips this step, and a symbol without a report falls through to the file
        // instead of ending the search.
        auto report = scan_blast_radius_for_target(root, utf8::trim(*symbol), stop);
        if (!report.reports.empty()) return blast_score_of(report.reports.front());
    }
    if (target_file && !utf8::trim(*target_file).empty()) {
        const std::string_view wanted = utf8::trim(*target_file);
        const auto files = collect_source_files(root, stop);
        for (const auto& c : discover_workspace_symbols(root, files, kScoreCandidates, stop)) {
            // Containment is accepted in both directions, so a full path matches a candidate's
            // shorter relative path and a bare file name matches a longer one.
            if (c.file.find(wanted) == std::string::npos && wanted.find(c.file) == std::string_view::npos) continue;
            // A candidate that cannot be measured does not end the loop; the next one from the
            // same file gets its turn.
            if (auto scan = scan_symbol_impact(root, files, c.name, c.file, stop)) return blast_score_of(scan->impact);
        }
    }
    return kNothingMeasured;
}

std::string scan_blast_radius_tool(const json::Json& args, const stdfs::path& workspace_root, std::stop_token stop) {
    std::optional<std::string> symbol;
    std::string path = ".";
    // Missing arguments and ones of the wrong type are ignored rather than reported, leaving a
    // repository scan of the workspace root.
    if (args.is_object()) {
        if (auto it = args.find("symbol"); it != args.end() && it->is_string()) {
            auto s = it->get<std::string>();
            if (!utf8::trim(s).empty()) symbol = std::move(s);
        }
        if (auto it = args.find("path"); it != args.end() && it->is_string()) path = it->get<std::string>();
    }
    const std::string_view trimmed = utf8::trim(path);
    stdfs::path root = workspace_root;
    if (!trimmed.empty() && trimmed != ".") {
        auto resolved = security::resolve_guarded_path(trimmed, workspace_root);
        if (!resolved) return resolved.error();
        std::error_code ec;
        if (stdfs::is_directory(*resolved, ec)) {
            root = *resolved;
        } else {
            // A path that is not a directory selects the folder around it: "src/a.rs" scans "src",
            // not the single file. A path that does not exist takes this branch too, because the
            // error code makes the check false instead of throwing.
            root = resolved->has_parent_path() ? resolved->parent_path() : workspace_root;
        }
    }
    auto report = scan_blast_radius_for_target(root, symbol ? std::optional<std::string_view>(*symbol) : std::nullopt,
                                               stop);
    // Serialisation may throw, and the caller expects a text either way, so the failure becomes
    // the result.
    try {
        return serialize_blast_report(report);
    } catch (const std::exception& e) {
        return fmt::format("error serializing blast scan report: {}", e.what());
    }
}

}  // namespace brenwick::blast
