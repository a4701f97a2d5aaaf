// Symbol definitions, outlines and occurrence lines on small files.
#include "ast_parser/symbols.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenwick::ast {
namespace {

// "name kind start-end body exported test" per definition.
std::vector<std::string> brief(const std::vector<SymbolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs)
        out.push_back(d.name + " " + d.kind + " " + std::to_string(d.start_line) + "-" + std::to_string(d.end_line) +
                      " " + std::to_string(d.body_line) + (d.exported ? " pub" : " priv") + (d.is_test ? " test" : ""));
    return out;
}

std::vector<std::string> defs(const char* path, const std::string& src) {
    auto d = tree_symbol_definitions(path, src);
    EXPECT_TRUE(d) << path;
    // A missing result is already recorded as a failure; the empty list lets the caller's
    // comparison go on without touching an empty optional.
    return d ? brief(*d) : std::vector<std::string>{};
}

// Same text form as defs, but taken from the outline, so the two can be compared entry by entry.
std::vector<std::string> outline(const char* path, const std::string& src) {
    auto o = outline_file_symbols(path, src);
    EXPECT_TRUE(o) << path;
    return o ? brief(o->definitions) : std::vector<std::string>{};
}

TEST(Symbols, Rust) {
    const std::string src =
        "pub(crate) struct Point { x: i32 }\n"
        "impl Point {\n"
        "    pub fn start(&self) {\n"
        "    }\n"
        "    fn stop(&self) {}\n"
        "}\n"
        "trait Shape { fn area(&self) -> f64; }\n"
        "fn test_parse() {}\n"
        "struct test_data;\n"
        "macro_rules! m { () => {} }\n"
        "pub const MAX: u32 = 3;\n"
        "fn caf\xC3\xA9() {}\n";
    EXPECT_EQ(defs("a.rs", src), (std::vector<std::string>{
                                     "Point struct 1-1 1 pub", "start fn 3-4 3 pub", "stop fn 5-5 5 priv",
                                     "Shape trait 7-7 7 priv", "area fn 7-7 7 priv", "test_parse fn 8-8 8 priv test",
                                     "test_data struct 9-9 9 priv test", "m macro 10-10 10 priv",
                                     "MAX const 11-11 11 pub"}));
    auto o = outline("a.rs", src);
    // Fatal because the next checks index the list. The outline holds the same nine definitions,
    // but functions inside an impl or a trait are called method there instead of fn.
    ASSERT_EQ(o.size(), 9u);
    EXPECT_EQ(o[1], "start method 3-4 3 pub");
    EXPECT_EQ(o[4], "area method 7-7 7 priv");
}

TEST(Symbols, RustTestMarkers) {
    const std::string src =
        "/// doc\n#[inline]\n#[test]\nfn a() {}\n"
        "#[inline]\nfn b() {}\n"
        "#[tokio::test]\nasync fn c() {}\n"
        "#[rstest]\nfn d() {}\n"
        "#[test_case(1)]\nfn e() {}\n"
        "#[test]\nstruct S;\nfn f() {}\n"
        "mod tests { fn g() {} }\n"
        "#[cfg(test)]\nmod more { fn h() {} }\n"
        "fn test() {}\nfn test_x() {}\n";
    auto d = tree_symbol_definitions("a.rs", src);
    ASSERT_TRUE(d);
    std::vector<std::string> tests;
    for (const auto& s : *d)
        if (s.is_test) tests.push_back(s.name);
    // Compared unsorted, so this also fixes document order: S stands between e and h. The
    // functions f, g and test are missing because the struct took the attribute, a module name
    // alone marks nothing, and test lacks the underscore.
    EXPECT_EQ(tests, (std::vector<std::string>{"a", "c", "d", "e", "S", "h", "test_x"}));

    // An inner attribute at the top of the file applies to the whole file, so helper is a test
    // without a mark of its own.
    auto whole = tree_symbol_definitions("a.rs", "#![cfg(test)]\nfn helper() {}\n");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_TRUE((*whole)[0].is_test);
}

TEST(Symbols, Python) {
    const std::string src =
        "class _Cache:\n"
        "    x = 1\n"
        "    def get(self):\n"
        "        def helper():\n"
        "            pass\n"
        "        return 1\n"
        "class TestParser:\n"
        "    def check(self):\n"
        "        pass\n"
        "class ParserTest:\n"
        "    def check(self):\n"
        "        pass\n"
        "def test_it():\n"
        "    pass\n";
    // The body line is that of the first statement, so _Cache starts on 1 with its body on 2. A
    // leading underscore makes a name private. The function helper, nested in a method, is itself
    // reported as a method. TestParser marks its methods as tests but not itself.
    EXPECT_EQ(defs("a.py", src), (std::vector<std::string>{
                                     "_Cache class 1-6 2 priv", "get method 3-6 4 pub", "helper method 4-5 5 priv",
                                     "TestParser class 7-9 8 pub", "check method 8-9 9 pub test",
                                     "ParserTest class 10-12 11 pub", "check method 11-12 12 pub",
                                     "test_it fn 13-14 14 pub test"}));
}

TEST(Symbols, Go) {
    const std::string src =
        "package main\n"
        "type Shape interface{}\n"
        "const limit = 3\n"
        "var Top = 1\n"
        "var (\n"
        "\tGrouped = 2\n"
        "\tother = 3\n"
        ")\n"
        "func (p *Point) Area() float64 { return 0 }\n"
        "func TestMain(m int) {\n"
        "\tvar local = 1\n"
        "}\n"
        "func Benchmar() {}\nfunc BenchmarkX() {}\nfunc Test() {}\n";
    // Export follows the capital first letter. Each entry of the grouped var gets its own line, 6
    // and 7, rather than the line of the group, and local is left out because it sits inside a
    // function. Benchmar falls one letter short of the Benchmark prefix, while the bare name Test
    // is enough.
    EXPECT_EQ(defs("a.go", src), (std::vector<std::string>{
                                     "Shape type 2-2 2 pub", "limit const 3-3 3 priv", "Top var 4-4 4 pub",
                                     "Grouped var 6-6 6 pub", "other var 7-7 7 priv", "Area method 9-9 9 pub",
                                     "TestMain fn 10-12 10 pub test", "Benchmar fn 13-13 13 pub",
                                     "BenchmarkX fn 14-14 14 pub test", "Test fn 15-15 15 pub test"}));
}

TEST(Symbols, JavaScriptExports) {
    const std::string src =
        "function a() {}\n"
        "function b() {}\n"
        "function c() {}\n"
        "function foo() {}\n"
        "const n = 1;\n"
        "const h = () => 1;\n"
        "export const m = 2;\n"
        "export class K {\n"
        "  constructor() {}\n"
        "  run() {}\n"
        "  _hidden() {}\n"
        "  #priv() {}\n"
        "}\n"
        "function testSomething() {}\nfunction test_something() {}\n"
        "function bad$name() {}\n"
        "module.exports = { a, b: c };\n"
        "export { foo as bar };\n";
    // In module.exports the value side counts: b: c exports c and leaves b private. Likewise foo
    // as bar exports foo, under its local name. The unexported n is dropped, but m is kept as an
    // exported constant and h because it holds a function. The constructor, #priv and bad$name
    // give no entries. Only the underscore form test_something is a test.
    EXPECT_EQ(defs("a.js", src), (std::vector<std::string>{
                                     "a fn 1-1 1 pub", "b fn 2-2 2 priv", "c fn 3-3 3 pub", "foo fn 4-4 4 pub",
                                     "h fn 6-6 6 priv", "m const 7-7 7 pub", "K class 8-13 8 pub", "run method 10-10 10 pub",
                                     "_hidden method 11-11 11 priv", "testSomething fn 14-14 14 priv",
                                     "test_something fn 15-15 15 priv test"}));
}

TEST(Symbols, TypeScriptDeclarations) {
    const std::string src =
        "export declare function load(x: number): void;\n"
        "interface Shape { area(): number }\n"
        "export type Id = string;\n"
        "enum Color { Red }\n"
        "export class A { private p() {} protected q() {} r() {} }\n";
    // A declared function without a body still counts as fn. Inside the exported class, private
    // and protected members are priv and the unmarked r is pub; area stays priv in its unexported
    // interface.
    EXPECT_EQ(defs("a.ts", src), (std::vector<std::string>{
                                     "load fn 1-1 1 pub", "Shape interface 2-2 2 priv", "area method 2-2 2 priv",
                                     "Id type 3-3 3 pub", "Color enum 4-4 4 priv", "A class 5-5 5 pub",
                                     "p method 5-5 5 priv", "q method 5-5 5 priv", "r method 5-5 5 pub"}));
}

TEST(Symbols, DuplicatesOnOneLineAndNothingCases) {
    EXPECT_EQ(defs("a.js", "function f() {} function f() {}\nfunction f() {}\n"),
              (std::vector<std::string>{"f fn 1-1 1 priv", "f fn 2-2 2 priv"}));
    // An unsupported path gives no result at all, which callers can tell apart from a supported
    // file that has no definitions, as with x = 1 below.
    EXPECT_FALSE(tree_symbol_definitions("notes.txt", "fn a() {}"));
    EXPECT_FALSE(outline_file_symbols("notes.txt", "fn a() {}"));
    auto empty = tree_symbol_definitions("a.py", "x = 1\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Symbols, OutlineCountsIdentifiers) {
    auto o = outline_file_symbols("a.py", "def run(value):\n    # value value\n    return value + value.size + 'value'\n");
    ASSERT_TRUE(o);
    // The three are the parameter, the first operand and the object of value.size.
    EXPECT_EQ(o->identifier_counts.at("value"), 3u);  // not in the comment or the string
    EXPECT_EQ(o->identifier_counts.at("run"), 1u);
    // Attribute names are counted too, not just free-standing variables.
    EXPECT_EQ(o->identifier_counts.count("size"), 1u);
}

// Covers how mentions are grouped by line and when a line is flagged as a definition.
TEST(Occurrences, LinesAndDefinitionFlags) {
    auto occ = find_definition_in_file("a.py",
                                       "def parse(x):\r\n"
                                       "    return parse(x)  # parse\r\n"
                                       "def go(): return parse(1) if parse else 'parse'\r\n"
                                       "def parse2(): parse.x = 1; parse = 2\r\n",
                                       "parse");
    ASSERT_TRUE(occ);
    EXPECT_EQ(*occ, (std::vector<SymbolOccurrence>{{"def parse(x):", 1, true},
                                                   {"return parse(x)  # parse", 2, false},
                                                   {"def go(): return parse(1) if parse else 'parse'", 3, false},
                                                   {"def parse2(): parse.x = 1; parse = 2", 4, false}}));
    auto recursive = find_definition_in_file("a.rs", "fn f(n: u32) -> u32 { f(n) }\n", "f");
    ASSERT_TRUE(recursive);
    ASSERT_EQ(recursive->size(), 1u);
    // The line both defines f and calls it, and the merged entry is not flagged as a definition.
    EXPECT_FALSE((*recursive)[0].is_definition);

    auto js = find_definition_in_file("a.js", "class A {\n  run() {}\n}\nobj.run();\n", "run");
    ASSERT_TRUE(js);
    EXPECT_EQ(*js, (std::vector<SymbolOccurrence>{{"run() {}", 2, true}, {"obj.run();", 4, false}}));
    auto go = find_definition_in_file("a.go", "package p\ntype Shape struct{}\n", "Shape");
    ASSERT_TRUE(go);
    EXPECT_TRUE((*go)[0].is_definition);
    auto rs = find_definition_in_file("a.rs", "struct Point;\n// Point\n", "Point");
    ASSERT_TRUE(rs);
    EXPECT_EQ(*rs, (std::vector<SymbolOccurrence>{{"struct Point;", 1, true}}));

    auto none = find_definition_in_file("a.py", "# parse\nx = 'parse'\n", "parse");
    // A supported file without a mention gives an empty list, whereas the unsupported path at the
    // end gives no result.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(find_definition_in_file("a.txt", "parse", "parse"));
}

// The blast scan asks every name of a file through one index: each answer
// must be the one a fresh call gives, also when the index meets another file.
TEST(Occurrences, OneIndexAnswersLikeFreshCalls) {
    const std::string a = "fn run() { helper(); }\nfn helper() {}\n// run\nstruct Run;\n";
    const std::string b = "fn helper() { run() }\n";
    // One index serves the whole test, so each later question meets whatever the earlier ones left
    // in it.
    OccurrenceIndex index;
    // Asking run twice checks that the first answer did not use up or alter the index, absent
    // checks a name with no entry, and Run against run checks that case matters.
    for (std::string_view name : {"run", "helper", "Run", "absent", "run"})
        EXPECT_EQ(find_definition_in_file("a.rs", a, name, &index), find_definition_in_file("a.rs", a, name)) << name;
    // Both path and source change here, so answers kept for a.rs must not be returned; run occurs
    // in both files and would expose a stale index.
    EXPECT_EQ(find_definition_in_file("b.rs", b, "run", &index), find_definition_in_file("b.rs", b, "run"));
    EXPECT_FALSE(find_definition_in_file("b.txt", b, "run", &index));
    // The text is the same as for b.rs but the path selects Python, so the index may not rely on
    // the source alone.
    EXPECT_EQ(find_definition_in_file("b.py", b, "run", &index), find_definition_in_file("b.py", b, "run"));
    // Back to the first file after several others, whose entries must not show up in its answer.
    EXPECT_EQ(find_definition_in_file("a.rs", a, "helper", &index), find_definition_in_file("a.rs", a, "helper"));
}

}  // namespace
}  // namespace brenwick::ast
