/*
 * Looks for the stored fix of the same repository that best fits a failing test output, and words
 * it for a prompt. The output is reduced to a signature, the crystals under the repository's topic
 * are unpacked into records, and each record is scored on hash, error kind, file names, keywords
 * and normalised text. Only the best accepted candidate is returned, and its score becomes the
 * percentage in the prompt block.
 */
#include "fix_crystal/fix_match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "crystal/crystal_table.hpp"
#include "fix_crystal/error_signature.hpp"
#include "session_store/state.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

constexpr uint64_t kMatchLimit = 100;
constexpr uint64_t kCountLimit = 500;

// Compares only the last path component, in lower case, so `src/App/Main.py` is looked for as
// `main.py`. The caller must pass the output already lower-cased.
bool file_named_in(const std::vector<std::string>& files, const std::string& lower_output) {
    for (const auto& f : files) {
        std::string_view name = f;
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        size_t slash = name.find_last_of('/');
        if (slash != std::string_view::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
        std::string lower = text::ascii_lower(name);
        if (!lower.empty() && lower_output.find(lower) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<VerifiedFixRecord> record_from_facts(const std::vector<std::string>& facts) {
    for (const auto& fact : facts) {
        // A fact that has the prefix but is refused by the strict parser is passed over too, so it
        // does not hide a later good one.
        if (fact.size() < 25 || fact.rfind(kFixRecordFactPrefix, 0) != 0) continue;
        std::string_view rest = std::string_view(fact).substr(kFixRecordFactPrefix.size());
        auto rec = parse_fix_record(rest);
        if (rec) return std::move(*rec);
    }
    return std::nullopt;
}

std::optional<FixCrystalMatch> find_matching_fix_crystal(const std::filesystem::path& workspace,
                                                         std::string_view failing_output) {
    auto db = open_state_db();
    if (!db) return std::nullopt;
    if (utf8::trim(failing_output).empty()) return std::nullopt;
    RepoIdentity id = derive_repo_identity(workspace);
    auto crystals = crystals_by_topic(*db, "repo_fix:" + id.repo_scope, kMatchLimit);
    if (!crystals || crystals->empty()) return std::nullopt;

    ErrorSignature sig = build_error_signature(failing_output);
    std::string lower_output = text::ascii_lower(failing_output);
    std::set<std::string> current(sig.keywords.begin(), sig.keywords.end());

    std::optional<FixCrystalMatch> best;
    for (const auto& [seed, payload] : *crystals) {
        auto rec = record_from_facts(payload.verified_facts);
        // The topic and the record are separate data, so the record's own scope must agree as
        // well.
        if (!rec || rec->repo_scope != id.repo_scope) continue;
        bool exact = rec->error_sig_hash == sig.error_sig_hash;
        bool kind = rec->error_kind == sig.error_kind ||
                    lower_output.find(text::ascii_lower(rec->error_kind)) != std::string::npos;
        bool file = file_named_in(rec->files_modified, lower_output);
        double score = 0.0;
        bool accepted = false;
        if (exact) {
            // Both values lie above the 0.95 cap of the other branch, so an exact hash match beats
            // every inexact one.
            score = file ? 1.0 : 0.96;
            accepted = true;
        } else {
            std::set<std::string> stored(rec->keywords.begin(), rec->keywords.end());
            size_t shared = 0;
            for (const auto& k : current) shared += stored.count(k);
            // The number of distinct keywords in both sets together. With 6 current, 8 stored and
            // 4 shared it is 10, which scores 0.65 * 0.4 = 0.26; kind and file together raise that
            // to 0.76.
            size_t uni = current.size() + stored.size() - shared;
            // Two empty sets would otherwise divide by zero.
            if (uni == 0) uni = 1;
            score = 0.65 * static_cast<double>(shared) / static_cast<double>(uni);
            if (kind) score += 0.25;
            if (file) score += 0.25;
            if (kind && file) score = std::max(score, 0.75);
            // An empty string is found in every text, hence the two checks. Containment lifts the
            // score but does not by itself get a record accepted.
            if (!rec->normalized_error.empty() && !sig.normalized_error.empty() &&
                (rec->normalized_error.find(sig.normalized_error) != std::string::npos ||
                 sig.normalized_error.find(rec->normalized_error) != std::string::npos))
                score = std::max(score, 0.85);
            score = std::min(score, 0.95);
            // In the example above, kind without file or containment reaches only 0.51 and is
            // refused.
            accepted = (kind && file) || (kind && shared >= 1 && score >= 0.58) || (shared >= 2 && score >= 0.62);
        }
        if (!accepted) continue;
        // The strict comparison keeps the earlier crystal on equal scores.
        if (!best || score > best->score) best = FixCrystalMatch{seed.seed_id, std::move(*rec), score, exact};
    }
    return best;
}

std::string format_crystal_reuse_block(const FixCrystalMatch& m) {
    const auto& r = m.record;
    std::string tail;
    // At most two hunks are shown, each side cut to 600 bytes, which bounds the code put into the
    // prompt.
    size_t shown = std::min<size_t>(r.hunks.size(), 2);
    if (shown > 0) {
        std::vector<std::string> blocks;
        for (size_t i = 0; i < shown; ++i) {
            const auto& h = r.hunks[i];
            blocks.push_back(fmt::format("File `{}`:\n- Before:\n```\n{}\n```\n- Verified Replacement:\n```\n{}\n```",
                                         h.rel_path, cut_on_boundary(h.original, 600),
                                         cut_on_boundary(h.replacement, 600)));
        }
        tail = "\n" + text::join(blocks, "\n");
    }
    double percent = std::nearbyint(m.score * 100.0);
    return fmt::format(
        "[KNOWLEDGE CRYSTAL REUSED ({}) \u00b7 {:.0f}% match]:\nA previously test-verified fix exists for this "
        "repository (`{}` \u00b7 `{}`):\nSummary: {}\nPrefer adapting or applying this verified fix pattern if "
        "applicable to the current source on disk.{}\n",
        m.seed_id, percent, r.error_kind, r.verified_test_cmd, r.summary, tail);
}

size_t list_fix_crystals(const std::filesystem::path& workspace) {
    auto db = open_state_db();
    if (!db) return 0;
    RepoIdentity id = derive_repo_identity(workspace);
    auto crystals = crystals_by_topic(*db, "repo_fix:" + id.repo_scope, kCountLimit);
    // Counts by topic without parsing the records, so a crystal that the search would skip is
    // counted too.
    return crystals ? crystals->size() : 0;
}

}  // namespace brenwick
