/*
 * Forwards the agent loops' questions and records to the grounding functions, holding the one
 * tracker they share. Recording calls feed that tracker, and the guards, claim checks and notices
 * then read it, so a result must be recorded before a later check can take it into account. Around
 * a batch that may be rolled back, the list of touched files is saved first and restored
 * afterwards. The two functions at the end work on the message list alone and need no tracker.
 */
#include "agent/grounding_link.hpp"

#include <array>
#include <algorithm>
#include <filesystem>

#include "grounding/breakers.hpp"
#include "grounding/detector.hpp"
#include "grounding/edit_gates.hpp"
#include "grounding/history.hpp"
#include "grounding/notices.hpp"
#include "grounding/recording.hpp"
#include "grounding/repo_question.hpp"
#include "grounding/tracker.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {

// Holds the touched files and nothing else, which is why a restore cannot undo recorded failures
// or inspections. Callers see only an opaque type.
struct GroundingState::Evidence {
    grounding::TextSet touched_files;
};

// Kept out of the header so that the loops don't depend on the tracker's type. The tracker starts
// from the grounding module's own factory, not from a bare default.
struct GroundingState::Impl {
    grounding::ToolCallTracker tracker = grounding::new_tool_call_tracker();
};

namespace {
// The guards take a vector while the loops pass a span, so each check copies the calls. The
// caller's storage need only live until the check returns.
std::vector<ParsedToolCall> to_vector(std::span<const ParsedToolCall> calls) { return {calls.begin(), calls.end()}; }
}  // namespace

GroundingState::GroundingState() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it; defaulting it in the
// header would not compile for users. Declaring it also leaves the class without move operations,
// and the unique_ptr rules out copying.
GroundingState::~GroundingState() = default;

// Takes the shared success rule as an argument, since replayed messages carry only text and no
// success flag. Live results come with their flag through record_tool_result.
void GroundingState::rebuild_from_history(const std::vector<ChatMessage>& messages) {
    grounding::rebuild_tracker_from_history(impl_->tracker, messages, tool_output_succeeded);
}
void GroundingState::record_inspected_file(std::string_view path, std::string_view text, bool complete) {
    grounding::record_inspected_file(impl_->tracker, path, text, complete);
}
void GroundingState::record_tool_result(std::string_view tool, const json::Json& args, bool ok,
                                        std::string_view output) {
    grounding::record_tool_result(impl_->tracker, tool, args, ok, output);
}
void GroundingState::record_pinpointed_frames(std::string_view output) {
    grounding::record_pinpointed_frames(impl_->tracker, output);
}
uint64_t GroundingState::repeat_count_of_call(std::string_view tool, const json::Json& args) const {
    return grounding::repeat_count_of_call(impl_->tracker, tool, args);
}
// Builds a separate map sorted by symbol, so the caller can keep it while the tracker goes on
// changing.
std::map<std::string, std::vector<std::string>> GroundingState::blast_cache() const {
    return {impl_->tracker.downstream_callers.begin(), impl_->tracker.downstream_callers.end()};
}
std::vector<std::string> GroundingState::touched_files() const {
    const grounding::TextSet files = grounding::touched_files_snapshot(impl_->tracker);
    return {files.begin(), files.end()};
}
// Works in two steps: first the callers of the edited path that are still untouched, then the text
// made from them. Record the edit's own result before asking, or the answer rests on older
// evidence.
std::string GroundingState::downstream_callers_notice(std::string_view edited_path) const {
    return grounding::downstream_callers_notice(grounding::untouched_downstream_callers(impl_->tracker, edited_path));
}
// Clears only the streak counter; inspected files, touched files and other evidence stay as they
// were.
void GroundingState::reset_consecutive_identical_calls() { impl_->tracker.repeat_streak = 0; }
bool GroundingState::mentions_unverified_paths(std::string_view prompt) const {
    return grounding::mentions_unverified_paths(prompt, impl_->tracker);
}
// Judged from the prompt's wording alone, so the answer is the same whatever has been inspected so
// far.
bool GroundingState::question_needs_repo_evidence(std::string_view prompt) const {
    return grounding::question_needs_repo_evidence(prompt);
}
std::optional<std::string> GroundingState::detect_ungrounded_claims(std::string_view prompt, std::string_view reply,
                                                                    std::span<const ParsedToolCall> calls,
                                                                    bool privilege_blocked, bool tools_locked) const {
    return grounding::detect_ungrounded_claims(prompt, reply, to_vector(calls), impl_->tracker, privilege_blocked,
                                               tools_locked);
}
std::string GroundingState::unverified_claims_notice(std::string_view prompt, std::string_view) const {
    return grounding::unverified_claims_notice(prompt, impl_->tracker);
}
std::optional<std::string> GroundingState::check_edit_failure_breaker(std::span<const ParsedToolCall> calls) {
    return grounding::check_edit_failure_breaker(impl_->tracker, to_vector(calls));
}
std::optional<std::string> GroundingState::check_edit_inspection_gate(std::span<const ParsedToolCall> calls,
                                                                      std::string_view workspace) {
    return grounding::check_edit_inspection_gate(impl_->tracker, to_vector(calls), std::filesystem::path(workspace));
}
// The cue is whatever the blast guard returns for these calls; the callers that guard records are
// what blast_cache and the downstream notice later report.
std::optional<std::string> GroundingState::build_source_frame_cue(std::span<const ParsedToolCall> calls,
                                                                  std::string_view workspace) {
    return grounding::check_edit_blast_guard(impl_->tracker, to_vector(calls), std::filesystem::path(workspace));
}
std::optional<std::string> GroundingState::check_batch_circuit_breaker(std::span<const ParsedToolCall> calls) {
    return grounding::check_batch_circuit_breaker(impl_->tracker, to_vector(calls));
}
// Looks at a single call by name and arguments, whereas the batch breaker above is given the whole
// list.
std::optional<std::string> GroundingState::check_call_circuit_breaker(const ParsedToolCall& call) {
    return grounding::check_call_circuit_breaker(impl_->tracker, call.name, call.arguments);
}
// The copy is const and shared, so the loop can hold it across the batch and restore from it more
// than once.
std::shared_ptr<const GroundingState::Evidence> GroundingState::save_evidence() const {
    return std::make_shared<const Evidence>(Evidence{grounding::touched_files_snapshot(impl_->tracker)});
}
// A null pointer leaves the tracker alone. Otherwise the saved set replaces the current one
// instead of merging: with a.cpp saved and b.cpp edited in the batch, only a.cpp remains.
void GroundingState::restore_evidence(const std::shared_ptr<const Evidence>& saved) {
    if (saved) grounding::replace_touched_files(impl_->tracker, saved->touched_files);
}

void append_user_note(std::vector<ChatMessage>& messages, std::string_view note) {
    grounding::append_user_note(messages, note);
}

void inject_circuit_breaker_notice(std::vector<ChatMessage>& messages, std::string_view trip) {
    grounding::inject_circuit_breaker_notice(messages, trip);
}

}  // namespace brenwick::agent
