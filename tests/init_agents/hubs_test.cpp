/*
 * Checks how symbol hubs and module rows are worked out from file summaries. compute_symbol_hubs
 * takes the summaries and returns ranked hubs together with a coupling map of counts per name, and
 * summarize_modules takes the same summaries plus that map. Several cases build their summaries in
 * memory, while one reads a small source tree from disk and recounts its coupling by a second
 * route. The order of the summaries matters, because the first file to define a name becomes its
 * source.
 */
#include "init_agents/hubs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "blast_scanner/collect.hpp"
#include "doctor/workspace_fixture.hpp"

namespace brenwick::init_agents {
namespace {

// Every summary gets ten lines, so module totals are easy to predict. The identifier table stays
// unset, which leaves the text as the source of the counts unless a test fills the table in.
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
    // Near pairs mark the edges of the rule: load_x is key but go_x is not, and the struct Dto is
    // key but ab is not.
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
    // The four hits are the first word, the one before "(", the one between the colons and the
    // last. ConfigLoader, _Config and Config9 are refused because an identifier character touches
    // the name.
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
    // Each file holds the whole word Settings once, the defining file included, which gives two
    // references in two files. SettingsLoader adds nothing.
    EXPECT_EQ(hubs[0], (HighBlastSymbol{"Settings", "struct", "src/settings.rs", 2, 2, "MEDIUM"}));
    // Nine more users and the two files above make eleven affected files.
    for (int i = 0; i < 9; ++i) files.push_back(file("src/m" + std::to_string(i) + ".rs", {}, "Settings"));
    EXPECT_EQ(compute_symbol_hubs(files).first[0].risk_level, "CRITICAL");
    EXPECT_EQ(compute_symbol_hubs(files).first[0].affected_files, 11u);
}

TEST(Hubs, IdentifierCountsBeatTextSearchAndTestsTakeNoPart) {
    FileSummary parsed = file("a.rs", {exported("Engine", "struct")}, "Engine Engine Engine");
    // The table says one while the text has three. Using the table, a.rs and b.rs give 1 + 1 = 2;
    // reading the text would give 4, and letting the test file in would add two more.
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
    // Only one of the two files is not a test, and that is too few for any coupling.
    auto [hubs, coupling] = compute_symbol_hubs(files);
    EXPECT_TRUE(hubs.empty());
    EXPECT_TRUE(coupling.empty());
    auto modules = summarize_modules(files, coupling);
    ASSERT_EQ(modules.size(), 1u);
    // The test file adds neither a row nor lines, and Engine is still listed as a key symbol
    // although the coupling map is empty.
    EXPECT_EQ(modules[0], (ModuleSummary{".", 1, 10, {"Engine"}}));
}

TEST(Hubs, FirstDefinitionWinsAndTopTenByReferences) {
    std::vector<FileSummary> files;
    std::vector<SymbolRecord> defs;
    std::string uses;
    for (int i = 0; i < 11; ++i) {
        std::string name = "Sym" + std::string(1, static_cast<char>('A' + i));
        defs.push_back(exported(name, "struct"));
        // The names SymA to SymK are repeated one, two or three times per file in rotation. Over
        // three files SymC, SymF and SymI reach nine references each, and SymA, SymD, SymG and
        // SymJ reach three.
        for (int k = 0; k <= i % 3; ++k) uses += name + " ";
    }
    files.push_back(file("a.rs", defs, uses));
    files.push_back(file("b.rs", {exported("SymA", "trait")}, uses));
    files.push_back(file("c.rs", {}, uses));
    auto [hubs, coupling] = compute_symbol_hubs(files);
    // Eleven names compete for ten places. SymJ drops out as the last by name among those with
    // three references, so SymA stays in and can be checked below.
    ASSERT_EQ(hubs.size(), 10u);
    EXPECT_EQ(hubs[0].name, "SymC");  // most references; ties broken by name
    EXPECT_EQ(hubs[1].name, "SymF");
    auto syma = std::find_if(hubs.begin(), hubs.end(), [](const auto& h) { return h.name == "SymA"; });
    ASSERT_NE(syma, hubs.end());
    // b.rs defines SymA as a trait, but a.rs comes first in the list and its struct wins.
    EXPECT_EQ(syma->kind, "struct");
    EXPECT_EQ(syma->source_file, "a.rs");
    // The limit of ten applies to the hubs alone; the coupling map keeps every candidate.
    EXPECT_EQ(coupling.size(), 11u);
}

// Files without a syntax tree are counted from one cut into whole words; the
// coupling of every candidate must equal a text search of each name in each
// file (and the identifier table where there is one), on a tree whose texts
// put names next to digits, underscores, other names, non-ASCII letters and
// the ends of the file, with one name ("$Store") that is not all identifier
// bytes.
TEST(Hubs, WordTableCountsEqualTheTextSearch) {
    testing_support::TempWorkspace ws;
    ws.put("src/buffer.c",
           "int Buffer_Read(int n) { return n; }\nvoid BufferPool(void) {}\nint ParseToken(char *s);\n"
           "Buffer_Read");
    ws.put("src/lexer.c",
           "Buffer_Read(1); Buffer_Read2(2); _Buffer_Read; xBuffer_Read; éBuffer_Readé\n"
           "BufferPoolBufferPool BufferPool(); ParseToken ParseTokenParseToken $Store $Store_x x$Store\n");
    ws.put("src/io/stream.h", "ParseToken(\"ParseToken\"); /* BufferPool */ int Stream_Open(void);\n$Store");
    ws.put("src/io/stream.c", "void Stream_Open(void) { ParseToken(0); }\n");
    ws.put("web/store.js", "export function Stream_Open() { return new $Store(); }\n");
    ws.put("tests/t.c", "Buffer_Read Buffer_Read BufferPool\n");

    std::vector<FileSummary> summaries = summarize_source_files(ws.root(), ws.root(), blast::collect_source_files(ws.root()));
    // No outline or line pattern yields a name with other bytes, so that
    // definition is added by hand.
    summaries.push_back(file("web/a_store.js", {exported("$Store", "class")}, "class $Store {}"));
    // The summary added by hand sits at the end until this sort. Order decides which file owns a
    // name defined more than once, such as Stream_Open.
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    auto [hubs, coupling] = compute_symbol_hubs(summaries);

    CouplingMap searched;
    for (const auto& [name, c] : coupling) {
        // Indexing creates a zero entry, so a name without any match is still compared, as 0
        // against the reported count.
        SymbolCoupling& s = searched[name];
        for (const auto& f : summaries) {
            if (f.is_test) continue;
            std::uint64_t n = 0;
            if (f.identifier_counts) {
                auto it = f.identifier_counts->find(name);
                n = it == f.identifier_counts->end() ? 0 : it->second;
            } else {
                n = count_whole_word(f.content, name);
            }
            // A file counts once towards affected files however often it uses the name, while the
            // references grow by n.
            if (n > 0) ++s.affected_files, s.total_refs += n;
        }
        EXPECT_EQ(c.affected_files, s.affected_files) << name;
        EXPECT_EQ(c.total_refs, s.total_refs) << name;
    }
    // The fixture reaches every path: identifier names in C files and in the
    // parsed file, and a name the C files only match as text.
    for (const char* name : {"Buffer_Read", "BufferPool", "ParseToken", "Stream_Open", "$Store"})
        EXPECT_TRUE(coupling.contains(name)) << name;
    // Two come from buffer.c and two from lexer.c, where the call and the copy between the
    // accented letters count. The forms with 2, _ or x attached do not, nor do the two uses in the
    // test file.
    EXPECT_EQ(coupling["Buffer_Read"].total_refs, 4u);
    // lexer.c, stream.h, store.js and a_store.js hold it once each; $Store_x and x$Store are
    // refused.
    EXPECT_EQ(coupling["$Store"].affected_files, 4u);
    EXPECT_EQ(coupling["$Store"].total_refs, 4u);
    ASSERT_FALSE(hubs.empty());
    // ParseToken has five references: one in buffer.c, one in lexer.c, two in stream.h, where the
    // quoted one counts, and one in stream.c. Buffer_Read follows with four.
    EXPECT_EQ(hubs[0].name, "ParseToken");
}

TEST(Modules, KeysAndOrder) {
    EXPECT_EQ(module_key("main.rs"), ".");
    EXPECT_EQ(module_key("src/lib.rs"), "src/");
    EXPECT_EQ(module_key("src/tools/mod.rs"), "src/tools/");
    // A key keeps at most two directories, so the deeper web/ folds into src/tools/. A file at the
    // root gets a dot.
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
    // With two files the module keeps all four names, where the five-file module above was held to
    // two.
    EXPECT_EQ(modules[1].key_symbols.size(), 4u);
}

}  // namespace
}  // namespace brenwick::init_agents
