#pragma once
// The system prompt of an interactive chat session: the fixed instruction
// text, the ground-truth block about the host and the program's own commands,
// the one-line workspace radar and the AGENTS.md instructions, each cut to
// its byte budget; and its join with the MCP tools block.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prompt_engine/agents.hpp"

namespace brenwick {

// Byte budgets, markers included.
inline constexpr size_t kGroundTruthBudget = 2900;
inline constexpr size_t kRadarBudget = 3500;
inline constexpr size_t kAgentsBudget = 6500;
inline constexpr size_t kMcpBlockBudget = 6500;
inline constexpr size_t kSystemPromptBudget = 23500;

// The constant instruction text (no trailing line feed).
std::string_view chat_prompt_text();

// The ground-truth block before cutting.
std::string ground_truth_block();

// "[Workspace Radar — project `x` top-level entries]: a/, b/, c.txt" or none
// (listing failed, or nothing worth showing). Hidden, secret-looking and
// linked entries are never listed.
std::optional<std::string> workspace_radar_line(const std::filesystem::path& workspace);

// Never fails; parts that cannot be built are left out. At most 23,500 bytes.
std::string build_chat_system_prompt(const std::filesystem::path& workspace,
                                     const std::vector<AgentsInstruction>& instructions);

// Appends a non-blank MCP block (cut to its budget) and caps the whole.
std::string compose_system_prompt_with_mcp(std::string_view system_prompt, const std::optional<std::string>& mcp_block);

}  // namespace brenwick
