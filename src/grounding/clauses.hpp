#pragma once
// Cutting a model answer into claim clauses so that separate claims land in
// separate clauses while a predicate shared by a list of subjects stays with
// the list; plus the single-clause tests the detector uses. Nothing that
// could be a claim is dropped. Pure functions (the tracker is only read).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_facts/mentions.hpp"
#include "grounding/claims.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

std::vector<std::string> extract_claim_clauses(std::string_view answer);
// The same, remembering the recognisers' answers for the pieces it tests in
// `memo`, where reading the clauses afterwards finds them, and the path
// verdicts on the words it reads in `paths`.
std::vector<std::string> extract_claim_clauses(std::string_view answer, ClaimMemo& memo,
                                               code_facts::PathMentionCache& paths);
bool split_concessive_clause(std::string_view text, std::vector<std::string>& clauses);
void split_conjoined_claims(std::string_view text, std::vector<std::string>& clauses);
// Whether a lower-cased text says something on its own.
bool clause_has_predicate(std::string_view lower, bool allow_copula);
// "it ", "this file ", "modul ini " ... at the start (after white space).
bool starts_with_deictic_subject(std::string_view lower);
// Whether `path` is named in `clause` as the place of something else.
bool path_named_as_location(std::string_view path, std::string_view clause,
                            const std::vector<std::string>& clause_paths, const ToolCallTracker& t,
                            bool single_path_allowed, const PathLookup* lookup = nullptr);
// A clause as path_location_naming reads it: lower-cased (by lower_text)
// and, made on first need and kept for the clause's other paths, without
// its quotes and backticks.
class LocationClause {
public:
    explicit LocationClause(std::string_view lower) : lower_(lower) {}
    std::string_view text();

private:
    std::string_view lower_;
    std::optional<std::string> text_;
};
// The answers of path_named_as_location without and with
// `single_path_allowed`, from one reading of the clause: the detector asks
// both for every path of every clause.
struct LocationNaming {
    bool among_several = false;      // single_path_allowed false
    bool lone_path_allowed = false;  // single_path_allowed true
};
LocationNaming path_location_naming(std::string_view path, LocationClause& clause,
                                    const std::vector<std::string>& clause_paths, const ToolCallTracker& t,
                                    const PathLookup* lookup = nullptr);

}  // namespace brenwick::grounding
