#pragma once
// Cutting a model answer into claim clauses so that separate claims land in
// separate clauses while a predicate shared by a list of subjects stays with
// the list; plus the single-clause tests the detector uses. Nothing that
// could be a claim is dropped. Pure functions (the tracker is only read).
#include <string>
#include <string_view>
#include <vector>

#include "code_facts/mentions.hpp"
#include "grounding/claims.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

// The recognisers' answers on the pieces it tests, and its path verdicts on
// the answer's words, go to the thread's ClaimMemo when the caller made one
// (reading the clauses afterwards finds them there).
std::vector<std::string> extract_claim_clauses(std::string_view answer);
bool split_concessive_clause(std::string_view text, std::vector<std::string>& clauses);
void split_conjoined_claims(std::string_view text, std::vector<std::string>& clauses);
// Whether a lower-cased text says something on its own.
bool clause_has_predicate(std::string_view lower, bool allow_copula);
// "it ", "this file ", "modul ini " ... at the start (after white space).
bool starts_with_deictic_subject(std::string_view lower);
// Whether `path` is named in `clause` as the place of something else. The
// clause's prepared text is kept (per thread) for the next call on the same
// clause: the detector asks about every path of a clause, both ways.
bool path_named_as_location(std::string_view path, std::string_view clause,
                            const std::vector<std::string>& clause_paths, const ToolCallTracker& t,
                            bool single_path_allowed, const PathLookup* lookup = nullptr);

}  // namespace brenwick::grounding
