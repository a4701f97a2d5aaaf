#include "agent/grounding_link.hpp"

#include <array>
#include <map>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {

// Until the grounding module's tracker is linked in, the state keeps what the
// loops themselves rely on: how often each call key was recorded.
struct GroundingState::Evidence {
    std::map<std::string, uint64_t> call_counts;
};

struct GroundingState::Impl {
    Evidence evidence;
};

namespace {
std::string call_key(std::string_view tool, const json::Json& args) {
    return std::string(tool) + "\x1f" + json::dump(args);
}
}  // namespace

GroundingState::GroundingState() : impl_(std::make_unique<Impl>()) {}
GroundingState::~GroundingState() = default;
GroundingState::GroundingState(GroundingState&&) noexcept = default;
GroundingState& GroundingState::operator=(GroundingState&&) noexcept = default;

void GroundingState::rebuild_from_history(std::span<const ChatMessage>) {}
void GroundingState::record_inspected_file(std::string_view, std::string_view, bool) {}
void GroundingState::record_tool_result(std::string_view tool, const json::Json& args, bool, std::string_view) {
    ++impl_->evidence.call_counts[call_key(tool, args)];
}
void GroundingState::record_pinpointed_frames(std::string_view, std::string_view) {}
uint64_t GroundingState::repeat_count_of_call(std::string_view tool, const json::Json& args) const {
    auto it = impl_->evidence.call_counts.find(call_key(tool, args));
    return it == impl_->evidence.call_counts.end() ? 0 : it->second;
}
std::vector<std::string> GroundingState::untouched_downstream_callers(std::string_view) const { return {}; }
void GroundingState::reset_consecutive_identical_calls() {}
bool GroundingState::mentions_unverified_paths(std::string_view) const { return false; }
bool GroundingState::question_needs_repo_evidence(std::string_view) const { return false; }
std::optional<std::string> GroundingState::detect_ungrounded_claims(std::string_view, std::string_view,
                                                                    std::span<const ParsedToolCall>, bool,
                                                                    bool) const {
    return std::nullopt;
}
std::string GroundingState::unverified_claims_notice(std::string_view, std::string_view enforcement) const {
    return std::string(enforcement);
}
std::optional<std::string> GroundingState::check_edit_failure_breaker(std::span<const ParsedToolCall>) {
    return std::nullopt;
}
std::optional<std::string> GroundingState::check_edit_inspection_gate(std::span<const ParsedToolCall>,
                                                                      std::string_view) {
    return std::nullopt;
}
std::optional<std::string> GroundingState::build_source_frame_cue(std::span<const ParsedToolCall>,
                                                                  std::string_view) {
    return std::nullopt;
}
std::optional<std::string> GroundingState::check_batch_circuit_breaker(std::span<const ParsedToolCall>) {
    return std::nullopt;
}
std::shared_ptr<const GroundingState::Evidence> GroundingState::save_evidence() const {
    return std::make_shared<const Evidence>(impl_->evidence);
}
void GroundingState::restore_evidence(const std::shared_ptr<const Evidence>& saved) {
    if (saved) impl_->evidence = *saved;
}

void append_user_note(std::vector<ChatMessage>& messages, std::string_view note) {
    if (!messages.empty() && messages.back().role == "assistant") messages.pop_back();
    if (!messages.empty() && messages.back().role == "user") {
        if (!text::contains(messages.back().content, note)) {
            messages.back().content += "\n\n";
            messages.back().content += note;
        }
        return;
    }
    messages.push_back({"user", std::string(note)});
}

void inject_circuit_breaker_notice(std::vector<ChatMessage>& messages, std::string_view trip) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != "user") continue;
        if (text::contains(it->content, "[CIRCUIT BREAKER ACTIVATED]")) return;
        break;
    }
    append_user_note(messages, trip);
}

bool tool_output_succeeded(std::string_view tool, std::string_view output) {
    if (output.empty()) return tool != "run_command";
    static constexpr std::array<std::string_view, 14> kFailureStarts = {
        "error",          "Error:",          "Failed to ",         "Approval Gate:",
        "Privilege Gate:", "Security Block", "Security Gate",      "Air-Gapped Privacy Boundary:",
        "[DRY-RUN",       "unknown tool:",   "[Skipped",           "MCP Error",
        "MCP Execution Error", "Scope Error:",
    };
    std::string_view lead = utf8::trim_start(output);
    for (auto p : kFailureStarts)
        if (lead.starts_with(p)) return false;
    if (text::contains(output, "SYNTAX VERIFICATION FAILED")) return false;
    if (tool == "run_command" && lead.starts_with("exit_code: ")) return lead.starts_with("exit_code: 0") &&
                                                                         (lead.size() == 12 || lead[12] < '0' || lead[12] > '9');
    return true;
}

}  // namespace brenwick::agent
