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

ToolCallTracker new_tool_call_tracker() { return {}; }
bool path_directly_known(const ToolCallTracker&, std::string_view) { return false; }
bool path_has_evidence(const ToolCallTracker&, std::string_view) { return false; }
bool is_empty_dir(const ToolCallTracker&, std::string_view) { return false; }
bool file_has_content_evidence(const ToolCallTracker&, std::string_view, const std::vector<std::string>&) { return false; }
bool file_has_content_evidence_unscoped(const ToolCallTracker&, std::string_view) { return false; }
bool path_absence_is_evidenced(const ToolCallTracker&, std::string_view, const std::vector<std::string>&,
                               const std::vector<std::string>&, bool) { return false; }
bool path_absence_is_evidenced_in(const ToolCallTracker&, std::string_view, const std::vector<std::string>&, bool) {
    return false;
}
void replace_touched_files(ToolCallTracker& t, TextSet files) { t.touched_files = std::move(files); }
TextSet touched_files_snapshot(const ToolCallTracker& t) { return t.touched_files; }

void record_tool_result(ToolCallTracker&, std::string_view, const json::Json&, bool, std::string_view) {}
bool view_output_is_complete(const json::Json&, std::string_view) { return false; }
void mark_file_inspected(ToolCallTracker&, std::string_view) {}
void record_inspected_file(ToolCallTracker&, std::string_view, std::string_view, bool) {}
void record_code_facts(ToolCallTracker&, std::string_view, std::string_view, bool) {}

std::string tool_call_key(std::string_view tool_name, const json::Json&) { return std::string(tool_name) + ":"; }
std::string canonical_command_intent(std::string_view) { return {}; }
bool is_gate_refusal(std::string_view) { return false; }
std::string normalize_call_path(std::string_view text) { return std::string(text); }
std::string normalize_path_arg(std::string_view text) { return std::string(text); }
std::string canonicalize_home_refs(std::string_view text, bool, bool) { return std::string(text); }
std::vector<NormalizedWord> normalize_intent_paths(const std::vector<IntentWord>&) { return {}; }
std::string resolve_against_cwd(std::string_view text, const std::optional<std::string>&, bool&, bool) {
    return std::string(text);
}
std::string join_cwd_path(std::string_view, std::string_view path) { return std::string(path); }
bool short_option_takes_value(std::string_view, char) { return false; }

uint32_t repeat_count_of_call(const ToolCallTracker&, std::string_view, const json::Json&) { return 0; }
std::optional<std::string> check_call_circuit_breaker(ToolCallTracker&, std::string_view, const json::Json&) {
    return std::nullopt;
}
std::optional<std::string> check_batch_circuit_breaker(ToolCallTracker&, const std::vector<ParsedToolCall>&) {
    return std::nullopt;
}
void record_recent_call(ToolCallTracker&, std::string_view, std::string_view) {}
std::optional<std::string> failed_call_notice(const ToolCallTracker&, std::string_view, std::string_view) {
    return std::nullopt;
}
void inject_circuit_breaker_notice(std::vector<ChatMessage>&, std::string_view) {}

void rebuild_tracker_from_history(ToolCallTracker&, const std::vector<ChatMessage>&, const OutputSucceeded&) {}
void record_pinpointed_frames(ToolCallTracker&, std::string_view) {}

std::optional<std::string> check_edit_failure_breaker(const ToolCallTracker&, const std::vector<ParsedToolCall>&) {
    return std::nullopt;
}
std::optional<std::string> check_edit_inspection_gate(const ToolCallTracker&, const std::vector<ParsedToolCall>&,
                                                      const std::filesystem::path&) {
    return std::nullopt;
}
std::optional<std::string> check_edit_blast_guard(ToolCallTracker&, const std::vector<ParsedToolCall>&,
                                                  const std::filesystem::path&, std::stop_token) {
    return std::nullopt;
}
DownstreamCallers untouched_downstream_callers(const ToolCallTracker&, std::string_view) { return {}; }
std::string downstream_callers_notice(const DownstreamCallers&) { return {}; }
void append_user_note(std::vector<ChatMessage>&, std::string_view) {}

bool contains_whole_word(std::string_view, std::string_view) { return false; }
bool contains_ascii_whole_word(std::string_view, std::string_view) { return false; }
std::string blank_out_phrases(std::string_view text, const std::vector<std::string_view>&) { return std::string(text); }
void push_unique(std::vector<std::string>&, std::string_view) {}
bool contains_any_phrase(std::string_view, const std::vector<std::string_view>&) { return false; }
bool claims_emptiness(std::string_view) { return false; }
bool claims_absence(std::string_view) { return false; }
bool claims_not_implemented(std::string_view) { return false; }
bool claims_absence_or_not_implemented(std::string_view) { return false; }
bool is_status_claim(std::string_view) { return false; }
std::string blank_out_failed_read_phrases(std::string_view lower) { return std::string(lower); }
bool has_failed_read_phrase(std::string_view) { return false; }
std::string blank_out_tool_usage_verbs(std::string_view lower) { return std::string(lower); }
bool claims_code_behaviour(std::string_view) { return false; }
bool claims_code_assessment(std::string_view) { return false; }

std::vector<std::string> extract_claim_clauses(std::string_view) { return {}; }
bool split_concessive_clause(std::string_view, std::vector<std::string>&) { return false; }
void split_conjoined_claims(std::string_view, std::vector<std::string>&) {}
bool clause_has_predicate(std::string_view, bool) { return false; }
bool starts_with_deictic_subject(std::string_view) { return false; }
bool path_named_as_location(std::string_view, std::string_view, const std::vector<std::string>&,
                            const ToolCallTracker&, bool) {
    return false;
}

std::optional<ClaimToken> parse_symbol_token(std::string_view, const NameSet&) { return std::nullopt; }
std::vector<ClaimToken> normalize_claim_tokens(const std::vector<std::string>&, const NameSet&) { return {}; }
bool is_module_word(std::string_view) { return false; }
bool is_generic_module_stem(std::string_view) { return false; }
std::vector<std::string> extract_module_claims(std::string_view, const NameSet&, const NameSet&) { return {}; }

bool question_needs_repo_evidence(std::string_view) { return false; }
bool mentions_unverified_paths(std::string_view, const ToolCallTracker&) { return false; }
bool asks_to_explain_code(std::string_view) { return false; }

std::optional<std::string> verified_observations_summary(const ToolCallTracker&) { return std::nullopt; }
void append_inspection_hints(std::string&, const ToolCallTracker&) {}
std::string unverified_claims_notice(std::string_view, const ToolCallTracker&) { return {}; }

std::optional<std::string> detect_ungrounded_claims(std::string_view, std::string_view,
                                                    const std::vector<ParsedToolCall>&, const ToolCallTracker&,
                                                    bool, bool) {
    return std::nullopt;
}

}  // namespace brenwick::grounding
