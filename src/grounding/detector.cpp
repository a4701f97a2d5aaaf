/*
 * Checks a model's answer against what the tool calls have shown and returns a correction message,
 * or nothing when the answer may stand. detect_ungrounded_claims cuts the answer into clauses,
 * asks the recognisers about each once, and works out which directories are confirmed. Four judges
 * then read that shared Detection state and report into its Issues: paths of the answer, code
 * files of the prompt, code symbols, and modules named in prose. If they report nothing, broader
 * tests on the whole answer follow. Clauses, confirmed directories and scopes must be complete
 * before the first judge runs, because caches and views depend on them.
 */
#include "grounding/detector.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "code_facts/imports.hpp"
#include "code_facts/mentions.hpp"
#include "code_facts/paths.hpp"
#include "code_facts/resolvers.hpp"
#include "code_facts/symbol_claims.hpp"
#include "code_facts/symbols.hpp"
#include "grounding/claims.hpp"
#include "grounding/clauses.hpp"
#include "grounding/module_claims.hpp"
#include "grounding/notices.hpp"
#include "grounding/scoped_evidence.hpp"
#include "grounding/tracker_indexes.hpp"
#include "grounding/repo_question.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

namespace cf = code_facts;
using Paths = std::vector<std::string>;

// One clause with its paths and the recognisers' answers. `text` keeps the original case, which
// symbol and module names need, while the phrase tests work on `lower`.
struct ClauseView {
    std::string_view lower;  // held by Detection::lowered_ascii or lowered_other
    std::string text;
    Paths paths;
    // The recognisers' answers for `lower`, asked once: every path and
    // reference of the clause consults them.
    bool emptiness = false;
    bool absence = false;
    bool not_implemented = false;  // the wording, whatever else the clause says
    bool status = false;
    bool assessment = false;
    bool failed_read = false;
};

// Texts in order of first report, each once; answers can name thousands.
struct UniqueTexts {
    Paths items;
    std::unordered_set<std::string> seen;
    // The set decides and the vector keeps the order, so adding stays cheap for long answers.
    // Empty texts are dropped, which lets callers add a name without testing it first.
    void add(std::string_view text) {
        if (!text.empty() && seen.emplace(text).second) items.emplace_back(text);
    }
    bool empty() const { return items.empty(); }
};

// Each list that is not empty becomes one line of the correction message. Judges may report the
// same entry repeatedly; it is listed once.
struct Issues {
    UniqueTexts contradicted_claims;
    UniqueTexts unverified_paths;
    UniqueTexts uninspected_code_files;
    UniqueTexts unverified_symbols;
    bool empty() const {
        return contradicted_claims.empty() && unverified_paths.empty() && uninspected_code_files.empty() &&
               unverified_symbols.empty();
    }
};


bool contains(const Paths& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// The working state of one call. The references point into the tracker and its indexes, so the
// caller has to keep both alive as long as this object. It is initialised by position, so a new,
// removed or moved field needs the same change in detect_ungrounded_claims.
struct Detection {
    const ToolCallTracker& t;
    const PathLookup& lookup;
    const SymbolEvidence& symbols;
    const std::set<std::string>& module_names;
    std::vector<ClauseView> clauses;
    Paths answer_paths;
    Paths prompt_paths;
    Paths prompt_confirmed_dirs;
    Paths confirmed_dirs;
    // The two lists above, prepared once for the path queries; per-path
    // scopes extend them by the few directories their clauses add.
    std::unique_ptr<ScopeDirs> prompt_scope;
    std::unique_ptr<ScopeDirs> confirmed_scope;
    bool repo_context = false;
    bool explanation_question = false;
    bool prompt_names_unknown_dir = false;
    bool answer_names_unknown_dir = false;
    Issues issues;
    // Verdicts already computed in this call. Every verdict walks all
    // evidence paths, and answers name the same modules again and again. The
    // context paths only narrow a choice between two or more verdicts, so a
    // name with fewer needs one computation whatever the context.
    std::unordered_map<std::string, std::vector<cf::SymbolVerdict>> verdict_cache;

    // The returned reference stays good while more verdicts are added, because growing an
    // unordered_map does not move its elements. The callers rely on this when they hold one result
    // and ask for another.
    const std::vector<cf::SymbolVerdict>& cached_verdicts(std::string key, std::string_view name, const Paths& context) {
        auto it = verdict_cache.find(key);
        if (it == verdict_cache.end()) {
            it = verdict_cache.emplace(std::move(key), symbols.check(name, context)).first;
        }
        return it->second;
    }
    // The context goes into the key only when it could matter, that is with two or more verdicts
    // to choose from.
    const std::vector<cf::SymbolVerdict>& verdicts_for(std::string_view name, const Paths& context) {
        const auto& unnarrowed = cached_verdicts(std::string(name), name, {});
        if (unnarrowed.size() < 2 || context.empty()) return unnarrowed;
        std::string key(name);
        for (const auto& c : context) {
            // The zero byte keeps the parts of the key apart: "a" with "bc" must not share an
            // entry with "ab" and "c".
            key.push_back('\0');
            key += c;
        }
        return cached_verdicts(std::move(key), name, context);
    }
    // Verdicts narrowed by a clause's context: the confirmed directories
    // (the same for every clause) and the clause's own additions, which
    // alone tell two contexts apart.
    std::unordered_set<std::string_view> confirmed_set;
    std::unordered_map<std::string, std::vector<cf::SymbolVerdict>> clause_verdict_cache;
    // The key holds the name and `extra` but not the confirmed directories. That is correct only
    // while confirmed_dirs stays as it was when the first clause was judged; a later change would
    // return stale verdicts.
    const std::vector<cf::SymbolVerdict>& clause_verdicts(std::string_view name, const Paths& extra) {
        const auto& unnarrowed = cached_verdicts(std::string(name), name, {});
        if (unnarrowed.size() < 2 || (confirmed_dirs.empty() && extra.empty())) return unnarrowed;
        std::string key(name);
        for (const auto& e : extra) {
            key.push_back('\0');
            key += e;
        }
        auto it = clause_verdict_cache.find(key);
        if (it == clause_verdict_cache.end()) {
            Paths context = confirmed_dirs;
            context.insert(context.end(), extra.begin(), extra.end());
            it = clause_verdict_cache.emplace(std::move(key), symbols.check(name, context)).first;
        }
        return it->second;
    }
    // The clauses that name each path (by index, with the path's index
    // among the clause's paths), built once.
    struct Naming {
        size_t clause;
        size_t path;
    };
    std::unordered_map<std::string, std::vector<Naming>> clauses_naming;
    // The clauses' lower-cased texts. lower_text keeps an ASCII text's
    // length, so those lie side by side in one buffer sized for them all
    // before the first is added (its views stay put): one allocation per
    // answer instead of one per clause. Any other keeps a string of its own.
    std::string lowered_ascii;
    std::deque<std::string> lowered_other;
    // The ASCII buffer must have been reserved for all clauses before the first call. If an append
    // made it grow, the views handed out earlier would point to freed memory. The deque serves the
    // other texts because adding at its end leaves its elements in place.
    std::string_view lowered(std::string_view clause) {
        if (std::ranges::any_of(clause, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return lowered_other.emplace_back(lower_text(clause));
        const size_t at = lowered_ascii.size();
        lowered_ascii.append(clause);
        // Only the part just appended is lowered; what lies before `at` was done by earlier calls.
        text::ascii_lower_in_place(std::span(lowered_ascii).subspan(at));
        return std::string_view(lowered_ascii).substr(at);
    }

    bool known(std::string_view p) const { return path_directly_known(t, p, &lookup); }
    bool evidenced(std::string_view p) const { return path_has_evidence(t, p, &lookup); }
    bool absence_ok(std::string_view p, const ScopeDirs& scope, const ScopeDirs& search, bool exact) const {
        return path_absence_is_evidenced(t, p, scope, search, exact, &lookup);
    }
    bool content_seen(std::string_view p, const ScopeDirs& scope) const {
        return file_has_content_evidence(t, p, scope, &lookup);
    }
    ScopeDirs widened(const ScopeDirs& base, const Paths& extra) const { return ScopeDirs(t, extra, &lookup, &base); }
    // Whether evidence says a path the answer treats as existing code is in
    // fact gone. The general absence query also counts the path's own
    // existence as evidence, which would make every known file look
    // accounted for; for a known path only a report that it is missing counts.
    bool reported_gone(const std::string& p, const ScopeDirs& scope, const ScopeDirs& search, bool exact) const {
        // The path is normalised first because the tracker's set is searched by exact text.
        if (known(p)) return t.absent_paths.contains(cf::normalize_path_text(p));
        return absence_ok(p, scope, search, exact);
    }
    // No known file extension is taken to mean a directory; it is unknown when there is neither a
    // direct sighting nor other evidence.
    bool unknown_dir(const std::string& p) const {
        return !cf::has_known_file_extension(p) && !known(p) && !evidenced(p);
    }

    // A named path that the tracker knows, with its known parent directories.
    void extend_confirmed(Paths& dirs, const Paths& named) const {
        // Starting from what `dirs` already holds lets the function be run on a list that was
        // filled before, as is done for the confirmed directories, without repeats.
        std::unordered_set<std::string> listed(dirs.begin(), dirs.end());
        auto add = [&](std::string_view d) {
            if (!d.empty() && listed.emplace(d).second) dirs.emplace_back(d);
        };
        for (const auto& p : named) {
            if (!known(p)) continue;
            if (!cf::has_known_file_extension(p)) add(p);
            // Climbs through the parents: for "src/a/b.rs" it tries "src/a" and then "src", and
            // adds those the tracker knows. A slash at the very front ends the climb, so the empty
            // prefix is not tried.
            for (size_t k = p.rfind('/'); k != std::string::npos && k > 0; k = p.rfind('/', k - 1)) {
                const std::string_view prefix = std::string_view(p).substr(0, k);
                if (!prefix.empty() && known(prefix)) add(prefix);
                if (k == 0) break;
            }
        }
    }

    void judge_paths();
    void judge_prompt_code_files();
    void judge_symbols();
    void judge_modules();
    // The directories a clause adds to the confirmed ones as its context.
    Paths clause_context_extra(const ClauseView& c) const;
    bool absence_claim_verified(std::string_view name, const ClauseView& c,
                                const std::vector<cf::SymbolVerdict>& verdicts) const;
    void judge_reference(const ClauseView& c, const Paths& ctx_extra, cf::QualifiedReference ref);
};

// What judge_paths asks of a clause's paths whichever of them it judges,
// each asked once: a clause is visited once for every path it names, and
// asking again on every visit made a clause that lists many paths cost the
// square of their number. Answers are found on first need, like the
// questions they replace; flat tables, as most clauses name a path or two.
class ClausePathFacts {
public:
    // first_ holds running totals, so all paths of all clauses share flat tables. With 2, 0 and 3
    // paths it is 0, 2, 2, 5, and path 1 of the third clause is found at 2 + 1 = 3. The clauses
    // and their paths must not change while this object is used.
    explicit ClausePathFacts(const Detection& d) : d_(d), first_(d.clauses.size() + 1, 0) {
        for (size_t ci = 0; ci < d.clauses.size(); ++ci) first_[ci + 1] = first_[ci] + d.clauses[ci].paths.size();
        known_.assign(first_.back(), kUnasked);
        unknown_.assign(first_.back(), kUnasked);
        unknown_count_.assign(d.clauses.size(), kUnasked);
    }
    bool known(size_t ci, size_t j) {
        int8_t& k = known_[first_[ci] + j];
        if (k == kUnasked) k = d_.known(d_.clauses[ci].paths[j]) ? 1 : 0;
        return k == 1;
    }
    bool known_dir(size_t ci, size_t j) {
        return known(ci, j) && !cf::has_known_file_extension(d_.clauses[ci].paths[j]);
    }
    // Whether a path of the clause other than its j-th is Detection::unknown_dir.
    bool other_unknown_dir(size_t ci, size_t j) {
        const Paths& paths = d_.clauses[ci].paths;
        if (paths.size() < 2) return false;
        // The first question about a clause judges all its paths and stores both the count and the
        // single answers, so later questions about the same clause only compare two numbers.
        int& count = unknown_count_[ci];
        if (count == kUnasked) {
            count = 0;
            for (size_t i = 0; i < paths.size(); ++i) {
                const bool u = d_.unknown_dir(paths[i]);
                unknown_[first_[ci] + i] = u ? 1 : 0;
                count += u ? 1 : 0;
            }
        }
        // The count includes path j itself, so it has to exceed that path's own share. If only j
        // is unknown, 1 > 1 is false; if one other is, 1 > 0 or 2 > 1 is true.
        return count > unknown_[first_[ci] + j];
    }

private:
    static constexpr int8_t kUnasked = -1;
    const Detection& d_;
    std::vector<size_t> first_;  // the index of each clause's first path in the tables
    std::vector<int8_t> known_;
    std::vector<int8_t> unknown_;  // filled with a clause's count
    std::vector<int> unknown_count_;
};

// Judges each path of the answer once, over all clauses that name it. The clauses first set flags
// (called empty, called missing, its code described), and the flags are judged afterwards in that
// order, the first two ending the path's judgement. A path that no clause names still gets the
// general check for being unverified.
void Detection::judge_paths() {
    for (size_t ci = 0; ci < clauses.size(); ++ci) {
        for (size_t j = 0; j < clauses[ci].paths.size(); ++j) {
            auto& list = clauses_naming[clauses[ci].paths[j]];
            // Clauses are visited in order, so looking at the last entry is enough to keep a
            // clause from being listed twice for one path.
            if (list.empty() || list.back().clause != ci) list.push_back({ci, j});
        }
    }
    ClausePathFacts facts(*this);
    const ScopeDirs& confirmed = *confirmed_scope;
    const ScopeDirs& prompt_confirmed = *prompt_scope;
    for (const std::string& p : answer_paths) {
        // Directories the scopes of this path add to the confirmed ones (as
        // sets: the queries ignore order and repeats).
        UniqueTexts absence_extra;         // to confirmed_dirs
        UniqueTexts absence_prompt_extra;  // to prompt_confirmed_dirs
        // Starts from the prompt's own unknown directories and is also set by any clause naming
        // this path beside one. It is handed to the absence queries as their `exact` argument.
        bool names_unknown_dir = prompt_names_unknown_dir;
        bool claims_empty = false, claims_missing = false, describes_code = false;
        const std::vector<Naming>& namings = clauses_naming[p];
        // The known directories among the other paths of the clauses naming
        // `p`, added to confirmed_dirs: the scope in which its contents may
        // have been seen. Asked only by a few claims, so gathered then.
        auto inspection_scope = [&] {
            UniqueTexts dirs;
            for (const Naming& n : namings) {
                for (size_t j = 0; j < clauses[n.clause].paths.size(); ++j) {
                    if (j != n.path && facts.known_dir(n.clause, j)) dirs.add(clauses[n.clause].paths[j]);
                }
            }
            return widened(confirmed, dirs.items);
        };

        for (const Naming& n : namings) {
            const size_t ci = n.clause;
            const ClauseView& c = clauses[ci];
            // The clause's other paths (its paths are distinct): every index but n.path.
            auto each_other = [&](auto&& visit) {
                for (size_t j = 0; j < c.paths.size(); ++j) {
                    if (j != n.path) visit(j);
                }
            };
            const bool clause_unknown = prompt_names_unknown_dir || facts.other_unknown_dir(ci, n.path);
            if (clause_unknown) names_unknown_dir = true;
            // The two answers differ only for a clause whose single path is known. In "no tests in
            // src/core" the strict reading says the directory is not a place, the loose one says
            // it is. Emptiness uses the first, so the directory can still be what is called empty;
            // absence uses the second, so it is not taken as missing.
            const bool named_as_place = path_named_as_location(p, c.lower, c.paths, t, false, &lookup);
            const bool named_as_place_single = path_named_as_location(p, c.lower, c.paths, t, true, &lookup);

            // Absence within the clause's own scope, prepared on first use:
            // the known other paths add to confirmed_dirs (beside the
            // directories of earlier absence claims), the known directories
            // among them to prompt_confirmed_dirs.
            std::unique_ptr<ScopeDirs> clause_known, clause_prompt;
            auto clause_absence_ok = [&](std::string_view q) {
                if (!clause_known) {
                    // Copies what earlier absence claims about this path have gathered, then adds
                    // this clause's own known paths. The scope is fixed at first use, so what the
                    // clause adds to absence_extra later does not change its own answers.
                    Paths known_extra = absence_extra.items, prompt_extra;
                    each_other([&](size_t j) {
                        if (facts.known(ci, j) && !absence_extra.seen.contains(c.paths[j])) known_extra.push_back(c.paths[j]);
                        if (facts.known_dir(ci, j)) prompt_extra.push_back(c.paths[j]);
                    });
                    clause_known = std::make_unique<ScopeDirs>(t, known_extra, &lookup, &confirmed);
                    clause_prompt = std::make_unique<ScopeDirs>(t, prompt_extra, &lookup, &prompt_confirmed);
                }
                return absence_ok(q, *clause_known, *clause_prompt, clause_unknown);
            };

            if (!named_as_place && c.emptiness) claims_empty = true;

            bool clause_describes_code = false;
            const bool failed_read = c.failed_read;
            if (!named_as_place_single) {
                // Wording such as a failed read counts as a claim that the path is missing only if
                // the path is unknown and the evidence already supports its absence. Otherwise a
                // mere report of a failed attempt would be judged as a claim about the disk.
                const bool absent_hint = failed_read && !facts.known(ci, n.path) && clause_absence_ok(p);
                bool missing_here = absent_hint || c.absence;
                // "Not implemented" has two readings. Said of a source file known to exist, it
                // describes the code inside, which needs the contents to have been seen; said of
                // anything else, it is treated as a claim that the thing is missing.
                if (!missing_here && c.not_implemented) {
                    if (facts.known(ci, n.path) && cf::is_source_code_path(p)) {
                        clause_describes_code = true;
                    } else {
                        missing_here = true;
                    }
                }
                if (missing_here) {
                    claims_missing = true;
                    // The known neighbours in the clause say where the thing is supposed to be
                    // missing, so they widen the scope of the absence query made after all clauses
                    // are read.
                    each_other([&](size_t j) {
                        if (facts.known(ci, j)) absence_extra.add(c.paths[j]);
                        if (facts.known_dir(ci, j)) absence_prompt_extra.add(c.paths[j]);
                    });
                }
            }

            bool assesses = c.assessment;
            bool unknown_path_absent = false;
            if (failed_read) {
                for (size_t j = 0; j < c.paths.size() && !unknown_path_absent; ++j) {
                    unknown_path_absent = !facts.known(ci, j) && clause_absence_ok(c.paths[j]);
                }
            }
            // With an absent path in the clause, the failed-read wording is explained by that
            // absence. It is blanked and the rest asked again, so that the wording alone cannot
            // pass for a judgement of code.
            if (unknown_path_absent) assesses = claims_code_assessment(blank_out_failed_read_phrases(c.lower));
            // If the clause itself says nothing about code, the one after it may: "src/a.rs."
            // followed by "It uses a queue." is counted for src/a.rs. The next clause must name no
            // path, and either begin with a word such as "it" or follow a clause that makes no
            // status, absence or not-implemented claim.
            if (clause_describes_code || assesses) {
                describes_code = true;
            } else if (ci + 1 < clauses.size()) {
                const ClauseView& next = clauses[ci + 1];
                const bool plain_clause =
                    !c.status && !c.absence && !c.not_implemented;
                if (next.paths.empty() && (starts_with_deictic_subject(next.lower) || plain_clause) &&
                    next.assessment) {
                    describes_code = true;
                }
            }
        }

        // An emptiness claim holds for a directory seen empty, or for a file whose contents were
        // seen. It ends the judgement of the path, so a path called both empty and missing is
        // judged as empty.
        if (claims_empty) {
            const bool fine = is_empty_dir(t, p) || (cf::has_known_file_extension(p) && content_seen(p, inspection_scope()));
            if (!fine) issues.unverified_paths.add(p);
            continue;
        }
        if (claims_missing) {
            // A known path called missing contradicts the evidence. An unknown one needs evidence
            // of its absence, looked for in the directories the claiming clauses named as well as
            // in the confirmed ones.
            if (known(p)) {
                issues.contradicted_claims.add(p);
            } else if (!absence_ok(p, widened(confirmed, absence_extra.items),
                                   widened(prompt_confirmed, absence_prompt_extra.items), names_unknown_dir)) {
                issues.unverified_paths.add(p);
            }
            continue;
        }
        // Outside a repository context only paths with these marks are checked, so that an example
        // path in a general answer raises no report.
        const bool checked = p.starts_with("engines/") || p.starts_with("apps/") || p.starts_with("tools/") ||
                             text::contains(p, "brenwick") || repo_context;
        if (checked && !known(p) && !absence_ok(p, confirmed, prompt_confirmed, answer_names_unknown_dir)) {
            issues.unverified_paths.add(p);
        }
        // Either side may give the shorter form: "a.rs" in the prompt matches "src/a.rs" in the
        // answer and the other way round. The added slash keeps "a.rs" from matching "data.rs".
        const bool prompt_names_it = std::ranges::any_of(prompt_paths, [&](const std::string& q) {
            return q == p || q.ends_with("/" + p) || p.ends_with("/" + q);
        });
        if (describes_code || (explanation_question && prompt_names_it)) {
            // Reported only when the file is known, its contents were not seen and nothing says it
            // is gone. An unknown file is left to the check above, so it does not appear as
            // uninspected too.
            if (cf::is_source_code_path(p) && known(p) && !content_seen(p, inspection_scope()) &&
                !reported_gone(p, confirmed, prompt_confirmed, names_unknown_dir)) {
                issues.uninspected_code_files.add(p);
            }
        }
    }
}

// A request to explain code needs the files it names to have been read, even if the answer passes
// over them in silence. A file whose contents were seen or that is reported gone is fine. The
// others go to the list that fits: known ones as uninspected, unknown ones as unverified.
void Detection::judge_prompt_code_files() {
    if (!explanation_question) return;
    for (const std::string& q : prompt_paths) {
        if (!cf::is_source_code_path(q) || content_seen(q, *confirmed_scope) ||
            reported_gone(q, *confirmed_scope, *confirmed_scope, prompt_names_unknown_dir)) {
            continue;
        }
        (known(q) ? issues.uninspected_code_files : issues.unverified_paths).add(q);
    }
}

// A known directory counts itself, a known file its parent: "src/net/a.rs" adds "src/net". Files
// at the root add nothing. Directories already confirmed are left out, which keeps the cache keys
// short and lets clauses with the same additions share their verdicts.
Paths Detection::clause_context_extra(const ClauseView& c) const {
    Paths extra;
    auto add = [&](std::string_view d) {
        if (!confirmed_set.contains(d)) push_unique(extra, d);
    };
    for (const auto& p : c.paths) {
        if (!known(p)) continue;
        if (!cf::has_known_file_extension(p)) {
            add(p);
        } else {
            std::string parent = cf::parent_dir_or_dot(p);
            if (parent != ".") add(parent);
        }
    }
    return extra;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

bool Detection::absence_claim_verified(std::string_view name, const ClauseView& c,
                                       const std::vector<cf::SymbolVerdict>& verdicts) const {
    // Every verdict has to pass two tests before the claim counts as verified: none of its
    // candidate files shows the name in any case, and the place was either read in full or
    // searched for exactly this name. Without verdicts there is no place to speak of, so the
    // answer is no.
    if (!c.absence || verdicts.empty()) return false;
    for (const auto& v : verdicts) {
        for (const auto& f : v.candidate_files) {
            auto it = t.code_identifiers.find(f);
            if (it == t.code_identifiers.end()) continue;
            if (std::ranges::any_of(it->second, [&](const std::string& id) { return ascii_iequal(id, name); })) return false;
        }
        const bool read_whole = std::ranges::any_of(v.candidate_files, [&](const std::string& f) {
            return t.fully_read_files.contains(f);
        });
        const bool searched = std::ranges::any_of(t.search_scopes, [&](const TextPair& s) {
            const auto& [dir, pattern] = s;
            // The pattern must equal the name as passed in, and the callers pass it lower-cased.
            if (pattern != name) return false;
            // The search has to cover the module: the whole workspace, the module or its
            // directory, a directory above it ("src" for "src/net"), or one of the candidate files
            // itself.
            return dir == "." || dir == v.module_dir || dir == v.module_key || v.module_dir.starts_with(dir + "/") ||
                   contains(v.candidate_files, dir);
        });
        if (!read_whole && !searched) return false;
    }
    return true;
}

// Leading segments that name a crate or a position in it and not a module to look up.
bool is_crate_head(std::string_view s) {
    return s == "self" || s == "crate" || s == "super" || s == "brenwick" || s == "brenwick_core";
}

// Judges one reference such as net::tcp::Conn in three stages: find the module the first segments
// stand for, walk down to the module that should hold the last segment, then look for that name
// among the identifiers seen there. Returning early means no report, which is the choice wherever
// the reference cannot be tied to a module. `ref` is taken by value because its segments are
// edited on the way.
void Detection::judge_reference(const ClauseView& c, const Paths& ctx_extra, cf::QualifiedReference ref) {
    auto& segs = ref.segments;
    if (segs.size() < 2) return;
    const bool assessment = c.assessment;
    const bool absence = c.absence;
    const bool not_impl = c.not_implemented;

    // With only a crate head and one name, the name is either a module or an item of the crate
    // root. It is tried as a module first.
    if (!ref.is_member_access && segs.size() == 2 && is_crate_head(segs[0])) {
        const auto& verdicts = clause_verdicts(segs[1], ctx_extra);
        if (!verdicts.empty()) {
            if (std::ranges::any_of(verdicts, &cf::SymbolVerdict::contents_seen)) return;
            // Naming an unread module is fine; only describing or judging its code, or calling it
            // unimplemented, requires that its file was read.
            if (assessment || (!absence && not_impl)) {
                for (const auto& v : verdicts) issues.uninspected_code_files.add(v.chosen_file);
            }
            return;
        }
        if (segs[0] != "crate" || cf::is_well_known_rust_name(segs[1])) return;
        Paths roots;
        // Collects the crate root files that could show the name. A created file counts only if
        // its identifiers are recorded or it was also inspected or hit by a search; otherwise
        // nothing is known of what it holds.
        for (const TextSet* s : {&t.inspected_files, &t.search_hit_files, &t.created_files}) {
            for (const auto& f : *s) {
                if (!cf::is_rust_module_root(f)) continue;
                if (t.code_identifiers.contains(f) || t.inspected_files.contains(f) || t.search_hit_files.contains(f)) {
                    push_unique(roots, f);
                }
            }
        }
        // With no root file seen there is nothing to compare the name with, so no report is made.
        if (roots.empty()) return;
        for (const auto& r : roots) {
            auto it = t.code_identifiers.find(r);
            if (it != t.code_identifiers.end() && it->second.contains(segs[1])) return;
        }
        if (absence) {
            const std::string lower_name = text::ascii_lower(segs[1]);
            // An absence claim must hold for all roots: each was read in full or searched for this
            // name, by a search of the workspace, of the file or of its directory. One uncovered
            // root leaves the name unverified.
            const bool covered = std::ranges::all_of(roots, [&](const std::string& r) {
                if (t.fully_read_files.contains(r)) return true;
                const std::string parent = cf::parent_dir_or_dot(r);
                return std::ranges::any_of(t.search_scopes, [&](const TextPair& s) {
                    return s.second == lower_name && (s.first == "." || s.first == r || s.first == parent);
                });
            });
            if (covered) return;
        }
        issues.unverified_symbols.add("crate::" + segs[1]);
        return;
    }

    // Built before the crate head is removed, so that a report quotes the reference as the answer
    // wrote it.
    const std::string ref_text = text::join(segs, ref.is_member_access ? "." : "::");
    if (!ref.is_member_access && segs.size() > 2 && is_crate_head(segs[0])) segs.erase(segs.begin());
    if (cf::is_well_known_rust_name(segs[0])) return;

    size_t resolved = 0;
    // A copy, since the steps below replace the list with narrower ones.
    auto verdicts = clause_verdicts(segs[0], ctx_extra);
    if (verdicts.empty() && ref.is_member_access && segs.size() > 2) {
        bool found = false;
        // The first segment may be a plain directory with no verdicts of its own. For
        // "app.net.open" the loop looks up "net" and keeps the verdicts whose directory is "app"
        // or ends in "/app"; `resolved` becomes 1 and "open" is the name to find. The bound leaves
        // at least one segment after the module.
        for (size_t k = 1; k + 2 <= segs.size() && !found; ++k) {
            std::vector<std::string> head(segs.begin(), segs.begin() + k);
            const std::string prefix = text::ascii_lower(text::join(head, "/"));
            std::vector<cf::SymbolVerdict> narrowed;
            for (auto v : clause_verdicts(segs[k], ctx_extra)) {
                const std::string dir = text::ascii_lower(v.module_dir);
                if (dir == prefix || dir.ends_with("/" + prefix)) narrowed.push_back(std::move(v));
            }
            if (!narrowed.empty()) {
                verdicts = std::move(narrowed);
                resolved = k;
                found = true;
            }
        }
        if (!found) return;
    }
    // Each round takes the next segment as a module lying directly in one of the current ones. For
    // net::tcp::Conn the verdicts of "tcp" are kept if their directory is the key of a "net"
    // module, and then Conn is left to look for. If no such module exists the reference is dropped
    // without a report.
    while (resolved + 2 < segs.size()) {
        Paths keys;
        for (const auto& v : verdicts) keys.push_back(v.module_key);
        std::vector<cf::SymbolVerdict> next;
        for (auto v : verdicts_for(segs[resolved + 1], keys)) {
            if (contains(keys, v.module_dir)) next.push_back(std::move(v));
        }
        if (next.empty()) return;
        verdicts = std::move(next);
        ++resolved;
    }

    const std::string& next_name = segs[resolved + 1];
    Paths members;
    for (size_t i = resolved + 2; i < segs.size(); ++i) {
        if (cf::is_trait_method_name(segs[i])) continue;
        if (ref.is_member_access && cf::is_generic_method_name(segs[i])) continue;
        members.push_back(segs[i]);
    }
    auto ids_hold = [&](const std::string& file, const std::string& name) {
        auto it = t.code_identifiers.find(file);
        return it != t.code_identifiers.end() && it->second.contains(name);
    };

    // Where contents were seen, the name must be among the identifiers found. Several modules can
    // share a name, so one that shows it is enough, and modules not seen are passed over.
    if (std::ranges::any_of(verdicts, &cf::SymbolVerdict::contents_seen)) {
        bool taken_any = false;
        std::optional<std::string> failing;
        for (const auto& v : verdicts) {
            if (!v.contents_seen) continue;
            const bool evidenced_file = std::ranges::any_of(v.candidate_files, [&](const std::string& f) {
                return t.inspected_files.contains(f) || t.search_hit_files.contains(f) || t.created_files.contains(f) ||
                       t.code_identifiers.contains(f);
            });
            if (!evidenced_file) continue;
            taken_any = true;
            Paths scope = v.candidate_files;
            // Once an entry file of the module has been seen, identifiers from any recorded file
            // below the module count too, as the name may be defined in a file beneath it.
            if (std::ranges::any_of(v.entry_files, [&](const std::string& e) { return cf::file_seen_in_evidence(t, e); })) {
                const std::string head = v.module_key + "/";
                for (const auto& [file, ids] : t.code_identifiers) {
                    if (file.starts_with(head)) push_unique(scope, file);
                }
            }
            auto shown = [&](const std::string& name) {
                return std::ranges::any_of(scope, [&](const std::string& f) { return ids_hold(f, name); });
            };
            if (!shown(next_name)) {
                if (!failing) failing = next_name;
                continue;
            }
            auto missing_member = std::ranges::find_if(members, [&](const std::string& m) { return !shown(m); });
            if (missing_member == members.end()) return;
            if (!failing) failing = *missing_member;
        }
        if (!taken_any) return;
        // `failing` is set here: every verdict that reached `taken_any` either returned or left a
        // name in it. A name that was not found is still no fault if the clause says it is absent
        // and the evidence bears that out.
        if (!absence_claim_verified(text::ascii_lower(*failing), c, verdicts)) {
            issues.unverified_symbols.add(ref_text);
        }
        return;
    }

    // An outline shows names but not contents. It can therefore settle a plain mention of a name,
    // but not a clause that judges the code or claims that something is absent or unimplemented.
    std::vector<const cf::SymbolVerdict*> outlined;
    for (const auto& v : verdicts) {
        if (std::ranges::any_of(v.candidate_files, [&](const std::string& f) { return t.outlined_files.contains(f); })) {
            outlined.push_back(&v);
        }
    }
    if (!outlined.empty() && !assessment && !absence && !not_impl && members.empty()) {
        for (const auto* v : outlined) {
            if (std::ranges::any_of(v->candidate_files, [&](const std::string& f) { return ids_hold(f, next_name); })) {
                return;
            }
        }
        issues.unverified_symbols.add(ref_text);
        return;
    }
    if (absence_claim_verified(text::ascii_lower(next_name), c, verdicts)) return;
    // Nothing read bears on the reference, so both the files to open and the symbol are reported.
    // If the module has no verdicts the loop adds nothing, and the symbol stands alone in the
    // report.
    for (const auto& v : verdicts) issues.uninspected_code_files.add(v.chosen_file);
    issues.unverified_symbols.add(ref_text);
}

void Detection::judge_symbols() {
    // What a clause adds follows from its text alone (its recognisers, its
    // paths and the verdicts they lead to), and the issue lists keep the
    // first report of each entry: a text seen before adds nothing new.
    std::unordered_set<std::string_view> judged;
    for (const ClauseView& c : clauses) {
        if (!judged.insert(c.text).second) continue;
        auto refs = cf::extract_qualified_references(c.text);
        if (refs.empty()) continue;
        const Paths ctx_extra = clause_context_extra(c);
        for (auto& ref : refs) judge_reference(c, ctx_extra, std::move(ref));
    }
}

// Whether the text holds at most `limit` words (runs without white space).
bool at_most_words(std::string_view text, size_t limit) {
    // Counts a word at its first character and stops as soon as the limit is passed, so a long
    // text is not read to its end.
    size_t words = 0;
    bool in_word = false;
    for (size_t pos = 0; pos < text.size();) {
        // An ASCII byte is its own code point: decoded only past ASCII.
        const auto byte = static_cast<unsigned char>(text[pos]);
        const bool blank = byte < 0x80 ? utf8::is_whitespace(text[pos++]) : utf8::is_whitespace(utf8::decode(text, pos));
        if (!blank && !in_word && ++words > limit) return false;
        in_word = !blank;
    }
    return true;
}

// A Markdown heading, a line that ends in a colon, or one set wholly in bold.
bool is_heading(std::string_view trimmed) {
    return trimmed.starts_with('#') || trimmed.ends_with(':') ||
           (trimmed.size() > 1 && trimmed.starts_with("**") && trimmed.ends_with("**"));
}

// Handles modules named in prose, without a path or a qualified reference. A claimed name is
// reported only when its clause, or one it introduces, describes code and no verdict for the name
// has seen contents.
void Detection::judge_modules() {
    const std::set<std::string>& names = module_names;
    if (names.empty()) return;
    // The module names each clause claims, found when first needed: most
    // clauses cannot count as describing code whatever they name. They
    // follow from the clause's text (and its paths, found in that text), so
    // a text that recurs is read once.
    std::vector<const std::vector<std::string>*> found(clauses.size(), nullptr);
    std::unordered_map<std::string_view, std::vector<std::string>> claims_by_text;
    auto claims_of = [&](size_t i) -> const std::vector<std::string>& {
        if (!found[i]) {
            const ClauseView& c = clauses[i];
            auto [it, fresh] = claims_by_text.try_emplace(c.text);
            if (fresh) {
                // Names referenced by the files a clause is about only ever
                // remove module claims, so a clause without any claim needs
                // no such names.
                auto claims = extract_module_claims(c.text, names, {});
                if (!claims.empty()) {
                    const std::set<std::string> referenced = cf::referenced_names_for_claim(t, c.text, c.paths, names);
                    if (!referenced.empty()) claims = extract_module_claims(c.text, names, referenced);
                }
                it->second = std::move(claims);
            }
            found[i] = &it->second;
        }
        return *found[i];
    };
    // Whether the claims of clause i count. With `bound`, every test that
    // needs a clause's claims is taken at its most permissive, which gives
    // an upper bound from the clause texts alone.
    auto counts_for = [&](size_t i, bool bound) {
        const ClauseView& c = clauses[i];
        const bool assessment = c.assessment;
        const bool absence = c.absence;
        const bool not_impl_words = c.not_implemented;
        const bool not_implemented = not_impl_words && !absence;
        // A bare clause makes no claim itself and can only introduce what follows, as a heading or
        // a label does.
        const bool bare = !c.status && !assessment && !absence && !not_impl_words;
        const std::string_view trimmed = utf8::trim(c.text);
        const bool heading = is_heading(trimmed);
        const bool short_label = !trimmed.ends_with('.') && at_most_words(trimmed, 10);

        // A heading or short label such as "**net**" takes its meaning from what comes after it,
        // so up to four following clauses are searched for a description of code. The search ends
        // early where another subject begins.
        if (bare && (heading || short_label)) {
            for (size_t j = i + 1; j < clauses.size() && j <= i + 4; ++j) {
                const ClauseView& n = clauses[j];
                const std::string_view nt = utf8::trim(n.text);
                if (utf8::trim_start(n.text).starts_with('#')) break;
                // A clause about another source file already seen, one that does not define a
                // module claimed here, starts a new subject; what follows belongs to that file.
                const bool other_file = !bound && std::ranges::any_of(n.paths, [&](const std::string& p) {
                    return cf::is_source_code_path(p) && !cf::is_module_entry_file(p) && cf::file_seen_in_evidence(t, p) &&
                           std::ranges::none_of(claims_of(i), [&](const std::string& name) {
                               return cf::path_defines_module(p, name);
                           });
                });
                if (other_file) break;
                const bool n_absence = n.absence;
                const bool n_not_impl = n.not_implemented;
                if (n.assessment || (n_not_impl && !n_absence)) return true;
                // Another label that claims modules of its own also ends the search, so a
                // description below it is not counted for this one.
                if (!bound && !n.status && !n_absence && !n_not_impl &&
                    (nt.ends_with(':') || (nt.size() > 1 && nt.starts_with("**") && nt.ends_with("**"))) &&
                    !claims_of(j).empty()) {
                    break;
                }
            }
        }
        if (assessment || not_implemented) return true;
        // A longer bare sentence reaches only the clause right after it, and only if that one
        // names no path, begins with a word such as "it" and claims no module itself.
        if (bare && !heading && !short_label && i + 1 < clauses.size()) {
            const ClauseView& n = clauses[i + 1];
            return n.paths.empty() && starts_with_deictic_subject(n.lower) &&
                   (n.assessment || (!n.absence && n.not_implemented)) && (bound || claims_of(i + 1).empty());
        }
        return false;
    };
    for (size_t i = 0; i < clauses.size(); ++i) {
        // The cheap bound goes first, so module names are extracted only for clauses that could
        // count at all. The exact test comes last, as it may need the claims of neighbouring
        // clauses too.
        if (!counts_for(i, true) || claims_of(i).empty() || !counts_for(i, false)) continue;
        const Paths ctx_extra = clause_context_extra(clauses[i]);
        for (const auto& name : claims_of(i)) {
            const auto& verdicts = clause_verdicts(name, ctx_extra);
            if (std::ranges::any_of(verdicts, &cf::SymbolVerdict::contents_seen)) continue;
            for (const auto& v : verdicts) issues.uninspected_code_files.add(v.chosen_file);
        }
    }
}

// The summary is added only if there are verified observations; the inspection hints come after it
// in either case.
std::string with_summary_and_hints(std::string message, const ToolCallTracker& t, std::string_view summary_lead) {
    if (auto summary = verified_observations_summary(t)) {
        message += summary_lead;
        message += *summary + ".";
    }
    append_inspection_hints(message, t);
    return message;
}

constexpr std::string_view kTurnSummaryLead = "\nAlready verified in this turn/session: ";
constexpr std::string_view kSessionSummaryLead = "\nAlready verified in this session: ";

// Matched as plain substrings. The blank after "repo" keeps "report" from counting as a directory
// word.
constexpr std::array<std::string_view, 14> kDirectoryWords = {
    "directory", "directories", "folder",    "folders", "direktori", "subdirektori", "repository",
    "repo ",     "codebase",    "workspace", "module",  "modules",   "modul",        "crate"};

bool is_directory_clause(std::string_view lower) {
    return std::ranges::any_of(kDirectoryWords, [&](std::string_view w) { return text::contains(lower, w); });
}

// Gives only the inner quotes: "a" and "b" become a`, `b, and the caller sets the outer backticks.
std::string quoted_list(const Paths& items) { return text::join(items, "`, `"); }

}  // namespace

std::optional<std::string> detect_ungrounded_claims(std::string_view prompt, std::string_view answer,
                                                    const std::vector<ParsedToolCall>& answer_tool_calls,
                                                    const ToolCallTracker& t, bool privilege_refused,
                                                    bool breaker_locked) {
    // An answer with tool calls is still gathering evidence, and an empty one claims nothing, so
    // neither is judged.
    if (privilege_refused || breaker_locked || !answer_tool_calls.empty() || utf8::trim(answer).empty()) {
        return std::nullopt;
    }
    // Held to the end of the function because Detection refers to the paths, symbols and module
    // names inside it.
    const std::shared_ptr<const TrackerIndexes> indexes = tracker_indexes(t);
    Detection d{t, indexes->paths, indexes->symbols, indexes->module_names, {}, {}, {}, {}, {}, {}, {}, false, false, false, false, {}, {}, {}, {}, {}, {}, {}};
    const bool prompt_mentions_unverified = mentions_unverified_paths(prompt, t);
    // The clauses repeat the answer's words: each path-like word is judged
    // once, whether the clause cutter or the clauses ask.
    // The recognisers remember their answers in `memo` while it lives: the
    // clause cutter asks them of the pieces that become the clauses read below.
    ClaimMemo memo;
    cf::PathMentionCache& mentions = memo.paths();
    // An answer quoting the request's diff names its files as the diff does.
    const DiffHeaderNames diff_names(prompt, t);
    d.answer_paths = diff_names.read(without_system_headers(answer, cf::extract_path_mentions(answer, mentions)));
    const std::string answer_lower = lower_text(answer);
    const std::string prompt_lower = lower_text(prompt);
    std::vector<std::string> clause_texts = extract_claim_clauses(answer);
    size_t clause_bytes = 0;
    for (const std::string& clause : clause_texts) clause_bytes += clause.size();
    // The total size of all clauses is reserved before the first one is lowered;
    // Detection::lowered depends on it.
    d.lowered_ascii.reserve(clause_bytes);
    for (auto& clause : clause_texts) {
        ClauseView view;
        view.lower = d.lowered(clause);
        view.paths = diff_names.read(without_system_headers(clause, cf::extract_path_mentions(clause, mentions)));
        // Moved only after the lowered copy and the paths have been taken from `clause`, which is
        // left without its text.
        view.text = std::move(clause);
        view.emptiness = claims_emptiness(view.lower);
        view.absence = claims_absence(view.lower);
        view.not_implemented = claims_not_implemented(view.lower);
        view.status = is_status_claim(view.lower);
        view.assessment = claims_code_assessment(view.lower);
        view.failed_read = has_failed_read_phrase(view.lower);
        d.clauses.push_back(std::move(view));
    }

    // Any evidence, or a prompt that names unverified paths, makes this a question about the
    // repository. Failing that, the wording of the answer decides: a clause claiming something
    // empty, missing or unimplemented, or a phrase that speaks of the repository. The result makes
    // judge_paths check all paths of the answer.
    if (t.evidence_events != 0 || prompt_mentions_unverified) {
        d.repo_context = true;
    } else {
        static constexpr std::array<std::string_view, 8> kRepoPhrases = {
            "in this repo", "this repository", "in the codebase", "in this workspace",
            "di repo ini",  "di codebase",     "di workspace",    "direktori "};
        d.repo_context =
            std::ranges::any_of(d.clauses, [](const ClauseView& c) {
                return c.emptiness || c.absence || c.not_implemented;
            }) ||
            std::ranges::any_of(kRepoPhrases, [&](std::string_view p) { return text::contains(answer_lower, p); }) ||
            text::contains(answer_lower, "folder ");
    }

    d.prompt_paths = diff_names.read(without_system_headers(prompt, cf::extract_path_mentions(prompt)));
    d.explanation_question = asks_to_explain_code(prompt);
    d.extend_confirmed(d.prompt_confirmed_dirs, d.prompt_paths);
    // The confirmed directories begin as those of the prompt and then take in those the answer
    // names. The prompt's own list stays separate, since absence queries use it as a second scope.
    d.confirmed_dirs = d.prompt_confirmed_dirs;
    d.extend_confirmed(d.confirmed_dirs, d.answer_paths);
    // Holds views of the strings in confirmed_dirs, so that list must not change from here on.
    d.confirmed_set.insert(d.confirmed_dirs.begin(), d.confirmed_dirs.end());
    d.prompt_scope = std::make_unique<ScopeDirs>(t, d.prompt_confirmed_dirs, &d.lookup);
    d.confirmed_scope = std::make_unique<ScopeDirs>(t, d.confirmed_dirs, &d.lookup);
    d.prompt_names_unknown_dir = std::ranges::any_of(d.prompt_paths, [&](const std::string& p) { return d.unknown_dir(p); });
    d.answer_names_unknown_dir = d.prompt_names_unknown_dir ||
                                 std::ranges::any_of(d.answer_paths, [&](const std::string& p) { return d.unknown_dir(p); });

    // The order of the judges fixes only the order of the entries within a list; none of them
    // reads what another has reported.
    d.judge_paths();
    d.judge_prompt_code_files();
    d.judge_symbols();
    d.judge_modules();

    const Issues& is = d.issues;
    if (!is.empty()) {
        std::vector<std::string> lines;
        if (!is.contradicted_claims.empty()) {
            lines.push_back("Contradicted claim (you stated `" + quoted_list(is.contradicted_claims.items) +
                            "` does not exist / is missing, but [System Runtime Output] already showed it exists on "
                            "disk \xE2\x80\x94 inspect via `view_file`/`list_files` or correct your claim)");
        }
        if (!is.unverified_paths.empty()) {
            lines.push_back("Unverified workspace path(s) `" + quoted_list(is.unverified_paths.items) +
                            "` (not yet confirmed via `list_files`, `find_files`, `search_code`, or `view_file`; "
                            "`[Workspace Radar]` only shows depth-1 root entries \xE2\x80\x94 inspect these paths "
                            "directly or omit unverified path claims)");
        }
        if (!is.uninspected_code_files.empty()) {
            lines.push_back("Uninspected code file(s) `" + quoted_list(is.uninspected_code_files.items) +
                            "` whose internal implementation or module gaps were described without reading their "
                            "contents (entrypoint/barrel files and `list_files` only show module names \xE2\x80\x94 "
                            "emit `view_file` or `search_code` on these files first, or avoid describing their "
                            "internals)");
        }
        if (!is.unverified_symbols.empty()) {
            lines.push_back("Unverified code symbol(s) `" + quoted_list(is.unverified_symbols.items) +
                            "` (never observed in non-import `view_file` or `search_code` outputs \xE2\x80\x94 inspect "
                            "the target module with `view_file` or verify via `search_code`, and remove any invented "
                            "symbol names)");
        }
        std::string message =
            "[Vestrel Grounding Enforcement]: STOP. Fix the following grounding issue(s) before answering:\n- " +
            text::join(lines, "\n- ") +
            "\nEmit ONLY `<tool_call>` block(s) to verify/read the unresolved path(s)/symbol(s) above, OR revise your "
            "answer to rely strictly on verified observations.";
        return with_summary_and_hints(std::move(message), t, kTurnSummaryLead);
    }

    // Reached when no single claim was reported. With no evidence at all and a prompt that names
    // unverified paths, an answer could only come from memory, so it is refused as a whole.
    if (t.evidence_events == 0 && prompt_mentions_unverified) {
        return with_summary_and_hints(
            "[Vestrel Grounding Enforcement]: STOP. Do NOT answer questions about this workspace, repository layout, "
            "existing/missing modules, or uninspected files from memory (depth-1 `[Workspace Radar]` is "
            "insufficient). Emit ONLY `<tool_call>` block(s) now using `list_files`, `find_files`, `search_code`, or "
            "`view_file` and wait for `[System Runtime Output]` before answering.",
            t, kSessionSummaryLead);
    }

    for (const ClauseView& c : d.clauses) {
        if (is_directory_clause(c.lower) && c.emptiness) {
            // One directory seen empty is enough to pass over this test for all clauses; the paths
            // they name have been judged one by one already.
            if (!t.empty_dirs.empty()) break;
            return with_summary_and_hints(
                "[Vestrel Grounding Enforcement]: STOP. Do NOT claim directories or modules are empty without running "
                "`list_files` directly on the target directory and confirming an empty `[System Runtime Output]`. "
                "Failing clause: `" +
                    c.text + "`.",
                t, kTurnSummaryLead);
        }
    }

    static constexpr std::array<std::string_view, 8> kSpecificWords = {"brenwick-core", "subdirektori", "subdirectory",
                                                                       "subdir",        "modul",        "module",
                                                                       "modules",       "worker"};
    // A prompt is general if none of its paths has a slash and it mentions neither a module-like
    // word nor "src". Some evidence of any kind is then enough for the answer to pass below.
    const bool general_prompt =
        std::ranges::none_of(d.prompt_paths, [](const std::string& p) { return text::contains(p, "/"); }) &&
        std::ranges::none_of(kSpecificWords, [&](std::string_view w) { return text::contains(prompt_lower, w); }) &&
        !text::contains(prompt_lower, "src");
    // A listing of the root alone does not count here; it takes a look at some other directory, or
    // a recorded absence.
    const bool listing_evidence =
        !t.absent_patterns.empty() || !t.absent_paths.empty() ||
        std::ranges::any_of(t.listed_dirs, [](const std::string& s) { return s != "."; }) ||
        std::ranges::any_of(t.empty_dirs, [](const std::string& s) { return s != "."; });
    // Each path of the prompt must be either known or shown to be absent. A prompt without paths
    // meets this at once.
    const bool prompt_paths_grounded = std::ranges::all_of(d.prompt_paths, [&](const std::string& p) {
        return d.known(p) ||
               path_absence_is_evidenced_in(t, p, *d.confirmed_scope, d.prompt_names_unknown_dir, &d.lookup);
    });
    if (t.evidence_events != 0 && (general_prompt || (listing_evidence && prompt_paths_grounded))) return std::nullopt;

    // Left for this loop are answers with no evidence at all, or with too little for a specific
    // prompt. The first clause that speaks of a directory or module and calls it missing or
    // unimplemented is quoted in the message; without one the answer stands.
    for (const ClauseView& c : d.clauses) {
        if (!is_directory_clause(c.lower)) continue;
        if (!c.absence && !c.not_implemented) continue;
        return with_summary_and_hints(
            "[Vestrel Grounding Enforcement]: STOP. Do NOT claim directories or modules are empty or missing without "
            "running workspace inspection tools directly on the target directory/path first. Failing clause: `" +
                c.text +
                "`. Emit ONLY `<tool_call>` block(s) (`list_files`, `find_files`, `search_code`, or `view_file`) now "
                "and report only observed `[System Runtime Output]`.",
            t, kTurnSummaryLead);
    }
    return std::nullopt;
}

}  // namespace brenwick::grounding
