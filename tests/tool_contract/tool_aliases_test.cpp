// The alias table feeds the parser, the example suppression, the live
// display and the default argument keys at once, so a bad row would go wrong
// in four places.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tool_contract/tool_aliases.hpp"
#include "tool_contract/tool_spec.hpp"

namespace brenwick::tools {
namespace {

TEST(ToolAliases, EveryNameOnceLowerCaseAndFoundByLookup) {
    std::set<std::string_view> seen;
    for (const auto& a : kToolAliases) {
        EXPECT_TRUE(seen.insert(a.name).second) << "repeated: " << a.name;
        for (char c : a.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << a.name;
        EXPECT_EQ(find_tool_alias(a.name), &a) << a.name;
    }
    EXPECT_EQ(find_tool_alias("RUN_COMMAND"), nullptr);  // callers lower-case first
    EXPECT_EQ(find_tool_alias("no_such_tool"), nullptr);
}

TEST(ToolAliases, EachCanonicalNameIsABuiltInToolAndNamesItself) {
    std::set<std::string_view> canonical;
    for (const auto& a : kToolAliases) canonical.insert(a.canonical);
    for (auto name : canonical) {
        const ToolAlias* self = find_tool_alias(name);
        ASSERT_NE(self, nullptr) << name;
        EXPECT_EQ(self->canonical, name);
        EXPECT_EQ(self->implies, AliasImplies::None) << name;
        EXPECT_NE(find_tool_spec(name), nullptr) << name;
    }
}

TEST(ToolAliases, PlainStringArgumentKeys) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"bash", "command"}, {"ripgrep", "pattern"}, {"glob", "pattern"}, {"duckduckgo_search", "query"},
        {"browse_url", "url"}, {"get_web_page", "path"}, {"scan_blast_radius", "symbol"}, {"blast_scan", "path"},
        {"cat", "path"},
    };
    for (const auto& [name, key] : cases) {
        const ToolAlias* a = find_tool_alias(name);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(default_arg_key_name(a->default_key), key) << name;
    }
}

}  // namespace
}  // namespace brenwick::tools
