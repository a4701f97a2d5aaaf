// Not built yet: every entry point answers "nothing to report".
#include "grounding/breakers.hpp"
#include "grounding/claims.hpp"
#include "grounding/clauses.hpp"
#include "grounding/detector.hpp"
#include "grounding/edit_gates.hpp"
#include "grounding/history.hpp"
#include "grounding/intent.hpp"
#include "grounding/module_claims.hpp"
#include "grounding/notices.hpp"
#include "grounding/recording.hpp"
#include "grounding/repo_question.hpp"
#include "grounding/tracker.hpp"

namespace brenwick::grounding {

// The parameters are unnamed because the result does not depend on them.
bool contains_whole_word(std::string_view, std::string_view) { return false; }
bool contains_ascii_whole_word(std::string_view, std::string_view) { return false; }
// Returns an owned copy of the whole text with no phrase blanked, so length and offsets equal
// those of the input.
std::string blank_out_phrases(std::string_view text, const std::vector<std::string_view>&) { return std::string(text); }
// The list stays as it was passed in; its size tells a caller nothing about the text.
void push_unique(std::vector<std::string>&, std::string_view) {}
bool contains_any_phrase(std::string_view, const std::vector<std::string_view>&) { return false; }
bool claims_emptiness(std::string_view) { return false; }
bool claims_absence(std::string_view) { return false; }
bool claims_not_implemented(std::string_view) { return false; }
bool claims_absence_or_not_implemented(std::string_view) { return false; }
bool is_status_claim(std::string_view) { return false; }
// Hands back its argument as a new string, so the result does not borrow from the caller's buffer.
std::string blank_out_failed_read_phrases(std::string_view lower) { return std::string(lower); }
bool has_failed_read_phrase(std::string_view) { return false; }
std::string blank_out_tool_usage_verbs(std::string_view lower) { return std::string(lower); }
bool claims_code_behaviour(std::string_view) { return false; }
bool claims_code_assessment(std::string_view) { return false; }

// An empty vector, so a loop over the clauses runs zero times.
std::vector<std::string> extract_claim_clauses(std::string_view) { return {}; }
// The false result and the untouched output vector agree: no clause was split and none was added.
bool split_concessive_clause(std::string_view, std::vector<std::string>&) { return false; }
// Has no return value, so the unchanged vector is the only sign that nothing was split.
void split_conjoined_claims(std::string_view, std::vector<std::string>&) {}
bool clause_has_predicate(std::string_view, bool) { return false; }
bool starts_with_deictic_subject(std::string_view) { return false; }
bool path_named_as_location(std::string_view, std::string_view, const std::vector<std::string>&,
                            const ToolCallTracker&, bool) {
    return false;
}

// nullopt says there is no token at all, which a caller can tell apart from a token with empty
// fields.
std::optional<ClaimToken> parse_symbol_token(std::string_view, const NameSet&) { return std::nullopt; }
// The result is empty even for a non-empty input, so its size must not be taken to match the
// number of claims.
std::vector<ClaimToken> normalize_claim_tokens(const std::vector<std::string>&, const NameSet&) { return {}; }
bool is_module_word(std::string_view) { return false; }
bool is_generic_module_stem(std::string_view) { return false; }
std::vector<std::string> extract_module_claims(std::string_view, const NameSet&, const NameSet&) { return {}; }

bool question_needs_repo_evidence(std::string_view) { return false; }
bool mentions_unverified_paths(std::string_view, const ToolCallTracker&) { return false; }
bool asks_to_explain_code(std::string_view) { return false; }

// Here nullopt stands for no summary, so a caller has to test the optional before reading it.
std::optional<std::string> verified_observations_summary(const ToolCallTracker&) { return std::nullopt; }
// Appends nothing: text already in the string is kept as it is.
void append_inspection_hints(std::string&, const ToolCallTracker&) {}
// The return type has no optional, so the absence of a notice shows as an empty string.
std::string unverified_claims_notice(std::string_view, const ToolCallTracker&) { return {}; }

// Answers nullopt for every combination of texts, calls, tracker and the two flags.
std::optional<std::string> detect_ungrounded_claims(std::string_view, std::string_view,
                                                    const std::vector<ParsedToolCall>&, const ToolCallTracker&,
                                                    bool, bool) {
    return std::nullopt;
}

}  // namespace brenwick::grounding
