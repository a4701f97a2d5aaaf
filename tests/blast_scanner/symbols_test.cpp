/*
 * Checks how declared names are found, from one line up to a whole workspace. first_declared_name
 * reads a single line, extract_file_symbols ranks and caps the names of one file, file_definitions
 * gives definitions with their line spans, and discover_workspace_symbols picks candidates across
 * a list of files. The tests that need files write them into a TempTree and pass its root along.
 * Most expected lists are compared in order, so they fix the ranking as well as the names.
 */
#include "blast_scanner/symbols.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

using testing::TempTree;

TEST(FirstDeclaredName, PatternsInOrder) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: no declaration
    };
    // The nullptr rows mark the limits: the word `private` is refused as a name, a plain `let` is
    // no declaration, and a typed signature counts only without indentation. The row with U+00A0
    // shows that a no-break space separates words like an ordinary blank.
    for (auto c : std::vector<Case>{{"pub async fn load_config(path: &str)", "load_config"},
                                    {"export default class App", "App"},
                                    {"export const API_URL = 'x'", "API_URL"},
                                    {"def handle(self):", "handle"},
                                    {"func (s *Server) Start() error", "Start"},
                                    {"mixin Loggable", "Loggable"},
                                    {"Future<void> main() async {", "main"},
                                    {"fungsi hitung(x)", "hitung"},
                                    {"abstract class Repo", "Repo"},
                                    {"pub\u00a0fn spaced()", "spaced"},
                                    // Two patterns match: the earlier pattern names it,
                                    // wherever its match lies in the line.
                                    {"type Later = 1; def earlier():", "earlier"},
                                    {"int count_items(void) { class Box", "Box"},
                                    {"fn private()", nullptr},
                                    {"let x = 1", nullptr},
                                    {"  Future<void> indented()", nullptr}}) {
        auto got = first_declared_name(c.line);
        if (c.name) {
            EXPECT_EQ(got, std::optional<std::string>(c.name)) << c.line;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.line;
        }
    }
}

// Folds visibility into the name, `+` for exported and `-` for not, so one vector comparison
// checks names, order and export state together.
std::vector<std::string> names_of(const std::vector<FileSymbol>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols) out.push_back(s.name + (s.exported ? "+" : "-"));
    return out;
}

TEST(ExtractFileSymbols, LinePatternsWithoutAParser) {
    TempTree t;
    // Of the six declarations, x and __Hidden are dropped and the second id merges into the first,
    // which leaves id, build and Later in file order. One line ends in CRLF, and its name must
    // come out the same.
    auto file = t.write("lib/a.dart",
                        "class x {}\nclass __Hidden {}\nclass id {}\r\nWidget build(ctx) {\nclass id {}\nmixin Later\n");
    auto symbols = extract_file_symbols(t.root(), file, 12);
    EXPECT_EQ(names_of(symbols), (std::vector<std::string>{"id+", "build+", "Later+"}));
    EXPECT_EQ(symbols[0].file, "lib/a.dart");
    // The cap counts kept names, not lines read: with 2, id and build still appear although two
    // rejected classes stand before them.
    EXPECT_EQ(names_of(extract_file_symbols(t.root(), file, 2)), (std::vector<std::string>{"id+", "build+"}));
    // A file that does not exist gives an empty list, not an error.
    EXPECT_TRUE(extract_file_symbols(t.root(), t.root() / "missing.dart", 12).empty());
}

TEST(ExtractFileSymbols, TreeDefinitionsPutTestsLastAndExportedFirst) {
    TempTree t;
    auto rs = t.write("src/lib.rs",
                      "fn helper() {}\n"
                      "pub fn api() {}\n"
                      "const LIMIT: u32 = 3;\n"
                      "pub struct Store;\n"
                      "#[cfg(test)]\nmod tests {\n    #[test]\n    fn test_api() {}\n}\n");
    // Exported names come first in source order, then private ones, and the test function last.
    // The private constant LIMIT is not listed.
    EXPECT_EQ(names_of(extract_file_symbols(t.root(), rs, 12)),
              (std::vector<std::string>{"api+", "Store+", "helper-", "test_api-"}));

    auto go = t.write("pkg/x.go", "package x\n\nvar hidden = 1\n\nfunc local() {}\n\nfunc Public() {}\n");
    // Go exports by a capital first letter, so Public moves ahead of local although it is declared
    // later; the lower-case variable is left out.
    EXPECT_EQ(names_of(extract_file_symbols(t.root(), go, 12)), (std::vector<std::string>{"Public+", "local+"}));

    auto py = t.write("app.py", "def _private():\n    pass\n\nclass Shop:\n    def __init__(self):\n        pass\n");
    // A leading underscore makes a Python name unexported, and the method __init__ is not listed
    // at all.
    EXPECT_EQ(names_of(extract_file_symbols(t.root(), py, 12)), (std::vector<std::string>{"Shop+", "_private-"}));
}

// CommonJS exports by assignment: each exported name, with the lines its
// statement spans, whether or not the tree defines it.
TEST(FileDefinitions, CommonJsAssignmentsExport) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> want;  // name+/- start-end, exported names only
    };
    const Case cases[] = {
        {"MemberArrow", "exports.clamp = (lo, hi) => hi + 1;\n", {"clamp 1-1"}},
        {"ModuleMemberFunction",
         "const x = 1;\nmodule.exports.wrap = function (v) {\n  return { v: [v, ';'] };\n};\n", {"wrap 2-4"}},
        {"NoSemicolonChain", "exports.total = items\n  .map(i => i.n)\n  .reduce((a, b) => a + b, 0)\nexports.k = 2\n",
         {"total 1-3", "k 4-4"}},
        {"ObjectOfDefinedAndInline",
         "function add(a, b) {\n  return a + b;\n}\nmodule.exports = {\n  add,\n  sub: (a, b) => a - b,\n"
         "  mul(a, b) {\n    return a * b; // {\n  },\n  'quoted': 1,\n};\n",
         {"add 1-3", "sub 6-6", "mul 7-9"}},
        {"NotAnExport", "if (exports.ready == true) run();\nconst exportsx = 1;\nfunction local() {}\n", {}},
    };
    for (const auto& c : cases) {
        auto defs = file_definitions("lib/calc.js", c.text);
        ASSERT_TRUE(defs) << c.name;
        std::vector<std::string> got;
        for (const auto& d : *defs)
            if (d.exported) got.push_back(d.name + " " + std::to_string(d.start_line) + "-" + std::to_string(d.end_line));
        // Both sides are sorted, so this test says nothing about the order in which definitions
        // are returned.
        std::sort(got.begin(), got.end());
        auto want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.name;
    }
    // Only modules of the JavaScript family export this way.
    auto py = file_definitions("calc.py", "exports.clamp = 1\n");
    ASSERT_TRUE(py);
    // The result is present but empty: the Python text was handled, and the assignment gave no
    // definition.
    EXPECT_TRUE(py->empty());
}

TEST(DiscoverWorkspaceSymbols, StopListLengthAndFileCountRules) {
    TempTree t;
    auto few = t.write("a.rb", "def get\ndef id\ndef Config\ndef test_login\ndef checkout\n");
    std::vector<stdfs::path> files{few};
    auto names = [](const std::vector<SymbolCandidate>& c) {
        std::vector<std::string> out;
        for (const auto& s : c) out.push_back(s.name);
        return out;
    };
    EXPECT_EQ(names(discover_workspace_symbols(t.root(), files, 20)), (std::vector<std::string>{"get", "checkout"}));

    // The eight empty files declare nothing, yet they raise the count from one to nine and change
    // the outcome: `get` is now dropped and `test_login` is accepted. id and Config stay out in
    // both cases.
    for (int i = 0; i < 8; ++i) files.push_back(t.write("f" + std::to_string(i) + ".rb", ""));
    EXPECT_EQ(names(discover_workspace_symbols(t.root(), files, 20)),
              (std::vector<std::string>{"test_login", "checkout"}));
}

TEST(DiscoverWorkspaceSymbols, OrdinarySourcesFirstAndBounded) {
    TempTree t;
    std::vector<stdfs::path> files;
    files.push_back(t.write("test_first.rb", "def from_test_file\n"));
    files.push_back(t.write("native.c", "def from_c_file\n"));
    files.push_back(t.write("main.rb", "def from_main_file\n"));
    auto got = discover_workspace_symbols(t.root(), files, 20);
    ASSERT_EQ(got.size(), 3u);
    // The files were passed as test, C, main, so this order cannot come from the list: main.rb
    // leads, the C file follows and the test file ends up last.
    EXPECT_EQ(got[0].name, "from_main_file");
    EXPECT_EQ(got[1].name, "from_c_file");
    EXPECT_EQ(got[2].file, "test_first.rb");

    std::string many;
    for (int i = 0; i < 100; ++i) many += "def symbol_" + std::to_string(i) + "\n";
    // A hundred valid names are on offer, so only the limit of 20 can shorten the result.
    EXPECT_EQ(discover_workspace_symbols(t.root(), {t.write("many.rb", many)}, 20).size(), 20u);

    std::stop_source stopped;
    // The stop is requested before the call, so the same files that gave three names above must
    // now give none.
    stopped.request_stop();
    EXPECT_TRUE(discover_workspace_symbols(t.root(), files, 20, stopped.get_token()).empty());
}

}  // namespace
}  // namespace brenwick::blast
