#pragma once
// The built-in tool table: the fifteen tools the agent offers a model, with
// their descriptions, argument schemas, accepted and required arguments,
// time budgets, output caps and effect kinds. Everything else that deals
// with built-in tools takes its facts from here. Only canonical names are
// known; aliases are resolved earlier by the tool-call parser.
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace brenwick {

// What a tool (or one validated call) may change.
enum class ToolKind : uint8_t { Read = 0, Write = 1, Execute = 2, GitMutation = 3, Network = 4, Sandbox = 5 };

// "read", "write", "execute", "git_mutation", "network", "sandbox".
std::string_view tool_kind_name(ToolKind kind);

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    json::Json parameters;  // JSON Schema object; keys serialise in byte order
    std::vector<std::string_view> required_args;  // same order as the schema's "required"
    std::vector<std::string_view> allowed_args;   // in the order of the schema's properties
    uint64_t timeout_secs = 0;
    uint64_t max_output_bytes = 0;
    ToolKind kind = ToolKind::Read;
    bool idempotent = false;
};

// The whole table in its fixed order (run_command first, simulate_trajectory
// last). Built once on first use and never changed; safe to share.
const std::vector<ToolSpec>& builtin_tool_specs();

// The entry whose name equals `name` byte for byte, or nullptr. No trimming,
// case folding or alias resolution.
const ToolSpec* find_tool_spec(std::string_view name);

}  // namespace brenwick
