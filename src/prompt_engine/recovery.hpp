#pragma once
// Everything that creates or changes a RepairPromptState during a repair
// run: the constructor, the classifier that turns the worst failure of a
// round into a recovery cue while moving the stage forward, the setters the
// healing loop calls at fixed points, and the language detector.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt_engine/repair_prompt.hpp"
#include "tool_contract/parsed_call.hpp"

namespace brenwick {

// Services of other subsystems, passed in by the healing loop.
struct RepairServices {
    // Secret redaction of a text; identity when empty.
    TextRedactor redact;
    // Whether a tool's output means success (the step tree's rule). Required
    // by derive_recovery_cue.
    std::function<bool(std::string_view tool, std::string_view output)> output_succeeded;
    // The sorted source files of a workspace; the language detector's last
    // fallback is skipped when empty.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& root)> source_files;
};

// Language, project instructions (trusted workspaces only, redacted, cut to
// 1,200 bytes) and the starting stage.
RepairPromptState load_repair_agents_section(const std::filesystem::path& root, bool trusted,
                                             const std::vector<std::string>& known_paths, std::string_view hint,
                                             bool start_at_patch, const RepairServices& services);

// Reads the round's calls and outputs (in call order), sets the pending cue
// (or clears it) and moves the stage.
void derive_recovery_cue(RepairPromptState& state, const std::vector<ParsedToolCall>& calls,
                         const std::vector<std::string>& outputs, bool edit_failed, size_t rounds_without_edit,
                         const RepairServices& services);

void set_malformed_tool_call_cue(RepairPromptState& state, std::string_view reply, bool baseline_passing,
                                 bool edit_applied);
void set_blast_guard_cue(RepairPromptState& state, std::string_view guard_message, const std::vector<ParsedToolCall>& calls);
void set_timeout_cue(RepairPromptState& state, std::string_view output, const std::vector<std::string>& paths);
void set_circuit_breaker_cue(RepairPromptState& state, const std::optional<std::string>& tool);
void enter_verify_stage(RepairPromptState& state);

// By extension (or shebang, with a root), test files outvoted by sources; then
// the hint; then the root's manifests; then the first 64 workspace sources.
RepairLanguage detect_repair_language(const std::vector<std::string>& paths,
                                      const std::optional<std::filesystem::path>& root,
                                      const std::optional<std::string>& hint, const RepairServices& services = {});

// Helpers with fixed rules, shared with tests.
std::vector<std::string> collect_call_paths(const std::vector<ParsedToolCall>& calls);
void add_candidate_path(std::vector<std::string>& list, std::string_view raw);
std::optional<RepairLanguage> majority_language(const std::vector<RepairLanguage>& votes);
std::optional<SchemaViolationCue> parse_schema_violation(std::string_view text);
std::optional<std::string> extract_patch_target_path(std::string_view text);
std::optional<std::string> backtick_value_after(std::string_view text, std::string_view marker);

}  // namespace brenwick
