#pragma once
// Reading a parsed call's arguments the way both loops do.
#include <optional>
#include <string>
#include <string_view>

#include "tool_contract/parsed_call.hpp"
#include "util/json_args.hpp"

namespace brenwick::agent {

// The argument when it is a text, else the empty text.
inline std::string string_arg(const ParsedToolCall& call, std::string_view key) {
    return json::string_member(call.arguments, key).value_or("");
}

inline bool is_edit_call(const ParsedToolCall& call) {
    return call.name == "edit_file" || call.name == "apply_patch" || call.name == "write_file";
}

// The first of `path`, `file_path`, `file` that holds a text.
inline std::optional<std::string> target_path(const ParsedToolCall& call) {
    if (!call.arguments.is_object()) return std::nullopt;
    for (const char* key : {"path", "file_path", "file"}) {
        auto it = call.arguments.find(key);
        if (it != call.arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace brenwick::agent
