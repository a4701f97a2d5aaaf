/*
 * Resolves tool names and argument keys against the alias table: an index built on the first
 * lookup maps each name to its row, and the spelling must match exactly.
 */
#include "tool_contract/tool_aliases.hpp"

#include <unordered_map>

namespace brenwick::tools {

std::string_view default_arg_key_name(DefaultArgKey key) {
    switch (key) {
        case DefaultArgKey::Command: return "command";
        case DefaultArgKey::Pattern: return "pattern";
        case DefaultArgKey::Query: return "query";
        case DefaultArgKey::Url: return "url";
        case DefaultArgKey::Symbol: return "symbol";
        case DefaultArgKey::Path: break;
    }
    return "path";
}

const ToolAlias* find_tool_alias(std::string_view lower_name) {
    static const std::unordered_map<std::string_view, const ToolAlias*> index = [] {
        std::unordered_map<std::string_view, const ToolAlias*> m;
        // emplace keeps the first row if a name is listed twice; the pointers stay valid because
        // the table is static.
        for (const auto& a : kToolAliases) m.emplace(a.name, &a);
        return m;
    }();
    auto it = index.find(lower_name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace brenwick::tools
