#include "init_agents/hubs.hpp"

#include <gtest/gtest.h>

namespace brenwick::init_agents {
namespace {

FileSummary file(std::string path, std::vector<SymbolRecord> symbols, std::string content = "",
                 bool is_test = false) {
    FileSummary f;
    f.path = std::move(path);
    f.symbols = std::move(symbols);
    f.content = std::move(content);
    f.line_count = 10;
    f.is_test = is_test;
    return f;
}

SymbolRecord exported(std::string name, std::string kind = "fn") { return {std::move(name), std::move(kind), true, false}; }

TEST(KeySymbolName, Rules) {
    struct Case {
        const char* name;
        const char* kind;
        bool key;
    };
    const Case cases[] = {
        {"run", "fn", false},        {"Path", "struct", false},     {"is_empty", "fn", false},
        {"parse_config_file", "fn", true}, {"load_x", "fn", true},  {"go_x", "fn", false},
        {"handler", "fn", false},    {"Data", "struct", false},     {"Dto", "struct", true},
        {"Widget", "fn", true},      {"doThing", "fn", true},       {"__init__", "fn", false},
        {"RenderAll", "method", false}, {"ab", "struct", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_key_symbol_name(c.name, c.kind), c.key) << c.name;
}

TEST(WholeWord, IdentifierBoundaries) {
    EXPECT_EQ(count_whole_word("Config ConfigLoader Config( x::Config:: _Config Config9 é Config", "Config"), 4u);
    EXPECT_EQ(count_whole_word("aaaa", "aa"), 0u);
    EXPECT_EQ(count_whole_word("aa aa", "aa"), 2u);
}

TEST(Hubs, DefiningFileCountsAndRiskGrowsWithFiles) {
    // "Config" itself is a stop word, so the hub here is a settings type.
    std::vector<FileSummary> files{file("src/settings.rs", {exported("Settings", "struct"), exported("Config", "struct")},
                                        "pub struct Settings; Config"),
                                   file("src/main.rs", {}, "use Settings; SettingsLoader Config")};
    auto [hubs, coupling] = compute_symbol_hubs(files);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0], (HighBlastSymbol{"Settings", "struct", "src/settings.rs", 2, 2, "MEDIUM"}));
    for (int i = 0; i < 9; ++i) files.push_back(file("src/m" + std::to_string(i) + ".rs", {}, "Settings"));
    EXPECT_EQ(compute_symbol_hubs(files).first[0].risk_level, "CRITICAL");
    EXPECT_EQ(compute_symbol_hubs(files).first[0].affected_files, 11u);
}

TEST(Hubs, IdentifierCountsBeatTextSearchAndTestsTakeNoPart) {
    FileSummary parsed = file("a.rs", {exported("Engine", "struct")}, "Engine Engine Engine");
    parsed.identifier_counts = ast::IdentifierCounts{{"Engine", 1}};
    std::vector<FileSummary> files{parsed, file("b.rs", {}, "Engine"), file("tests/t.rs", {}, "Engine Engine", true)};
    auto [hubs, coupling] = compute_symbol_hubs(files);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].total_refs, 2u);
    EXPECT_EQ(hubs[0].affected_files, 2u);
}

TEST(Hubs, SingleNonTestFileHasNoHubsAndKeysCountOne) {
    std::vector<FileSummary> files{file("lib.rs", {exported("Engine", "struct")}, "Engine"),
                                   file("tests/x.rs", {}, "Engine", true)};
    auto [hubs, coupling] = compute_symbol_hubs(files);
    EXPECT_TRUE(hubs.empty());
    EXPECT_TRUE(coupling.empty());
    auto modules = summarize_modules(files, coupling);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0], (ModuleSummary{".", 1, 10, {"Engine"}}));
}

TEST(Hubs, FirstDefinitionWinsAndTopTenByReferences) {
    std::vector<FileSummary> files;
    std::vector<SymbolRecord> defs;
    std::string uses;
    for (int i = 0; i < 11; ++i) {
        std::string name = "Sym" + std::string(1, static_cast<char>('A' + i));
        defs.push_back(exported(name, "struct"));
        for (int k = 0; k <= i % 3; ++k) uses += name + " ";
    }
    files.push_back(file("a.rs", defs, uses));
    files.push_back(file("b.rs", {exported("SymA", "trait")}, uses));
    files.push_back(file("c.rs", {}, uses));
    auto [hubs, coupling] = compute_symbol_hubs(files);
    ASSERT_EQ(hubs.size(), 10u);
    EXPECT_EQ(hubs[0].name, "SymC");  // most references; ties broken by name
    EXPECT_EQ(hubs[1].name, "SymF");
    auto syma = std::find_if(hubs.begin(), hubs.end(), [](const auto& h) { return h.name == "SymA"; });
    ASSERT_NE(syma, hubs.end());
    EXPECT_EQ(syma->kind, "struct");
    EXPECT_EQ(syma->source_file, "a.rs");
    EXPECT_EQ(coupling.size(), 11u);
}

TEST(Modules, KeysAndOrder) {
    EXPECT_EQ(module_key("main.rs"), ".");
    EXPECT_EQ(module_key("src/lib.rs"), "src/");
    EXPECT_EQ(module_key("src/tools/mod.rs"), "src/tools/");
    EXPECT_EQ(module_key("src/tools/web/fetch.rs"), "src/tools/");

    std::vector<SymbolRecord> many;
    for (const char* n : {"AlphaOne", "BetaTwo", "GammaThree", "DeltaFour"}) many.push_back(exported(n, "struct"));
    // Five files: at most two names from the one file that has them all.
    std::vector<FileSummary> big{file("big/a.rs", many)};
    for (int i = 0; i < 4; ++i) big.push_back(file("big/f" + std::to_string(i) + ".rs", {}));
    big.push_back(file("small/a.rs", many));
    big.push_back(file("small/b.rs", {}));
    auto modules = summarize_modules(big, {});
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].module_path, "big/");
    EXPECT_EQ(modules[0].key_symbols, (std::vector<std::string>{"AlphaOne", "BetaTwo"}));
    EXPECT_EQ(modules[1].key_symbols.size(), 4u);
}

}  // namespace
}  // namespace brenwick::init_agents
