#pragma once
// Reads back a repair system prompt: whether a system text is the staged
// repair prompt, which stage it names and whether all sources are inlined.
// (The prompt itself is built by the repair prompt engine; these readers
// only look at its fixed lines.)
#include <optional>
#include <string_view>

namespace brenwick::streaming {

enum class RepairStage { Probes, Localize, Patch, Verify };

inline constexpr std::string_view kRepairCoreBlock =
    "You are Brenwick, an autonomous bug remediation engine by Quillstrip Labs (never "
    "Amazon/AWS/Anthropic/Google/OpenAI).\n"
    "\n"
    "[Autonomous Repair Mode]\n"
    "Core CLI Execution Rules:\n"
    "- Emit ONLY double-quoted JSON `<tool_call>{\"name\":\"<tool>\",\"arguments\":{...}}</tool_call>` (max "
    "4/turn), zero prose or fences.\n"
    "- Relative paths only. Edit ONLY defect lines; fix all failing tests together; never weaken tests or start dev "
    "servers.";

bool is_repair_system_prompt(std::string_view text);
std::optional<RepairStage> detect_prompt_stage(std::string_view text);
bool prompt_has_inlined_sources(std::string_view text);

}  // namespace brenwick::streaming
