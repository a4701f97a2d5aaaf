#pragma once
// The staged system prompt of the autonomous repair loop: a fixed core block,
// the project's AGENTS.md section, one stage module (probe, localise, patch,
// verify), a language module, a one-shot example and at most one recovery
// hint. Built anew from a RepairPromptState for every request; also the two
// readers that recognise a repair prompt later by its stage lines.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenwick {

enum class RepairStage : uint8_t { Probes = 0, Localize = 1, Patch = 2, Verify = 3 };
enum class RepairLanguage : uint8_t { Rust = 0, Python = 1, TypeScript = 2, JavaScript = 3, Go = 4, Generic = 5 };
enum class VuredEreroKind : uint8_t { MissingSelfPrefix = 0, MissingImport = 1, UndefinedSymbol = 2 };

// The ten recovery-hint kinds.
struct VuredEreroCue {
    std::string symbol, function;
    VuredEreroKind kind = VuredEreroKind::UndefinedSymbol;
    bool operator==(const VuredEreroCue&) const = default;
};
struct AntiHackingCue {
    std::string detail;
    bool operator==(const AntiHackingCue&) const = default;
};
struct SyntaxCheckCue {
    std::string checker;
    bool operator==(const SyntaxCheckCue&) const = default;
};
struct PathSecurityCue {
    std::string detail;
    bool operator==(const PathSecurityCue&) const = default;
};
struct BlastGuardCue {
    std::string detail;
    bool operator==(const BlastGuardCue&) const = default;
};
struct SchemaViolationCue {
    std::string tool, detail;
    bool operator==(const SchemaViolationCue&) const = default;
};
struct PatchMatchCue {
    std::optional<std::string> path;
    bool ambiguous = false;
    bool operator==(const PatchMatchCue&) const = default;
};
struct CircuitBreakerCue {
    std::string tool;
    bool operator==(const CircuitBreakerCue&) const = default;
};
struct TimeoutDeadlockCue {
    bool operator==(const TimeoutDeadlockCue&) const = default;
};
struct MalformedToolCallCue {
    bool operator==(const MalformedToolCallCue&) const = default;
};

using RecoveryCue = std::variant<VuredEreroCue, AntiHackingCue, SyntaxCheckCue, PathSecurityCue, BlastGuardCue,
                                 SchemaViolationCue, PatchMatchCue, CircuitBreakerCue, TimeoutDeadlockCue,
                                 MalformedToolCallCue>;

// Which cue wins when several are found in one round (higher wins).
int cue_priority(const RecoveryCue& cue);
// "recovery:scope_guard", "recovery:anti_hacking", ...
std::string_view cue_module_key(const RecoveryCue& cue);

struct RepairPromptState {
    std::optional<std::string> agents_section;  // already redacted and cut
    std::optional<RecoveryCue> pending_cue;
    bool all_sources_inlined = false;
    RepairStage stage = RepairStage::Probes;
    RepairLanguage language = RepairLanguage::Generic;
};

struct RepairPrompt {
    std::string text;
    std::vector<std::string> module_keys;  // in text order
    size_t core_bytes = 0;
    size_t prefix_bytes = 0;  // core block + AGENTS.md section: the part stable across rounds
    uint64_t total_tokens = 0;
    uint64_t prefix_tokens = 0;
    uint64_t dynamic_tokens = 0;
    RepairStage stage = RepairStage::Probes;
    RepairLanguage language = RepairLanguage::Generic;
};

// Masks secrets in a text (the security module's redaction). An empty
// function leaves the text as it is.
using TextRedactor = std::function<std::string(std::string_view)>;

// Reads the state only; the recovery hint passes through `redact`.
RepairPrompt build_repair_system_prompt(const RepairPromptState& state, const TextRedactor& redact = {});

// The core block (six lines).
std::string_view repair_core_block();

// The stage of the last stage line of a repair prompt, or none.
std::optional<RepairStage> detect_prompt_stage(std::string_view text);
// The last stage line is PATCH or VERIFY and is followed by the inlined-sources line.
bool prompt_has_inlined_sources(std::string_view text);
// Begins with the core block, or (not the chat prompt) holds "[Autonomous Repair Mode]".
bool is_repair_system_prompt(std::string_view text);

// Only ASCII letters, digits and _ - . : kept, at most `limit` of them.
std::string keep_ascii_alphanumerics(std::string_view text, size_t limit);
// keep_ascii_alphanumerics(text, 64), or "symbol" when nothing is kept.
std::string symbol_slug(std::string_view text);
// White space collapsed to single spaces; longer than `limit` characters is
// cut to limit-3 characters plus "...".
std::string compact_detail(std::string_view text, size_t limit);

}  // namespace brenwick
