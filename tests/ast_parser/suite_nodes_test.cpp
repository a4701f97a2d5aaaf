// Test-code recognition of single definitions: the same answers without a
// memo and with one memo asked in document order, on leaving each node, and
// backwards.
#include "ast_parser/suite_nodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace brenwick::ast {
namespace {

using testing::parse;

// Node kinds from several grammars share one list: the items are Rust's, function_definition is
// Python's, and function_declaration serves both Go and JavaScript.
constexpr std::string_view kDefinitionKinds[] = {"function_item", "struct_item", "function_definition",
                                                 "function_declaration"};

struct Definition {
    TSNode node;
    // Kept as a copy because the question is asked after the walk has ended, and test status can
    // come from an enclosing module, class or function.
    std::vector<TSNode> ancestors;
    std::string name;
};

// The named definitions of the file in document order, and the same ones in
// the order a walk leaves them.
struct Definitions {
    std::vector<Definition> in_order;
    std::vector<Definition> on_leave;
};

Definitions definitions_of(const testing::Parsed& p) {
    Definitions out;
    // Gives nothing for other kinds and for definitions without a name field, so both callbacks
    // below can filter through it.
    auto definition = [&](TSNode n, Ancestors anc) -> std::optional<Definition> {
        if (std::find(std::begin(kDefinitionKinds), std::end(kDefinitionKinds), kind_of(n)) ==
            std::end(kDefinitionKinds))
            return std::nullopt;
        auto name = field(n, "name");
        if (!name) return std::nullopt;
        return Definition{n, {anc.begin(), anc.end()}, std::string(p.text(*name))};
    };
    PreorderWalk walk(p.root());
    // The first callback fires on entering a node and the second on leaving it, so a nested
    // function comes after its parent in in_order but before it in on_leave.
    walk.run(
        [&](TSNode n, Ancestors anc) {
            if (auto d = definition(n, anc)) out.in_order.push_back(*d);
            return true;
        },
        [&](TSNode n, Ancestors anc) {
            if (auto d = definition(n, anc)) out.on_leave.push_back(*d);
        });
    return out;
}

std::vector<std::string> tests_among(const std::vector<Definition>& defs, SourceLanguage lang,
                                     std::string_view source, TestCodeMemo* memo) {
    std::vector<std::string> out;
    for (const auto& d : defs)
        if (is_test_function(lang, d.ancestors, d.node, d.name, source, memo)) out.push_back(d.name);
    // Sorting removes the order of asking from the result, so forward, leaving and backward runs
    // can be compared with one expected list.
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    SourceLanguage lang;
    std::string source;
    // Byte order puts capitals first, so S comes before a.
    std::vector<std::string> tests;  // sorted
};

TEST(TestCode, SameAnswerWithOrWithoutMemoInAnyOrder) {
    // The Rust source covers the ways an attribute can reach a function: past other attributes and
    // comments, from an enclosing module, or from an enclosing function as with nested. The struct
    // S takes the attribute above it, so f gets none, and a module merely named tests does not
    // mark g. The invalid byte in the last attribute leaves j unmarked. By name, test_x counts but
    // test does not; in Python a class must start with Test, so ParserTest fails.
    const Case cases[] = {
        {SourceLanguage::Rust,
         "/// doc\n#[inline]\n#[test]\nfn a() {}\n"
         "#[test]\n// note\n#[inline]\nfn a2() {}\n"
         "#[inline]\nfn b() {}\n"
         "#[tokio::test]\nasync fn c() {}\n"
         "#[rstest]\nfn d() {}\n"
         "#[test_case(1, 2)]\nfn e() {}\n"
         "#[test]\nstruct S;\nfn f() {}\n"
         "mod tests { fn g() {} }\n"
         "#[cfg(test)]\nmod more { fn h() { fn inner() {} } }\n"
         "mod inline { #![cfg(test)]\n fn i() {} }\n"
         "#[test]\nfn outer() { fn nested() {} }\n"
         "fn test() {}\nfn test_x() {}\n"
         "#[test_case(\"\xff\")]\nfn j() {}\n",
         {"S", "a", "a2", "c", "d", "e", "h", "i", "inner", "nested", "outer", "test_x"}},
        {SourceLanguage::Rust, "#![cfg(test)]\nfn helper() {}\nmod m { fn deep() {} }\n", {"deep", "helper"}},
        {SourceLanguage::Python,
         "class TestParser:\n    def check(self): pass\n    class Inner:\n        def deep(self): pass\n"
         "class ParserTest:\n    def check2(self): pass\n"
         "def test_it(): pass\ndef Test_x(): pass\ndef test(): pass\n",
         {"check", "deep", "test_it"}},
        {SourceLanguage::Go,
         "package p\nfunc TestMain() {}\nfunc Test() {}\nfunc Benchmar() {}\nfunc BenchmarkX() {}\n"
         "func testLower() {}\n",
         {"BenchmarkX", "Test", "TestMain"}},
        {SourceLanguage::JavaScript, "function testSomething() {}\nfunction test_something() {}\n",
         {"test_something"}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.lang, c.source);
        auto defs = definitions_of(p);
        SCOPED_TRACE(c.source);
        EXPECT_EQ(tests_among(defs.in_order, c.lang, p.source, nullptr), c.tests);
        // Each order starts with an empty memo; a shared one would answer the later runs from what
        // the first had stored.
        TestCodeMemo forward, leaving, backward;
        EXPECT_EQ(tests_among(defs.in_order, c.lang, p.source, &forward), c.tests);
        EXPECT_EQ(tests_among(defs.on_leave, c.lang, p.source, &leaving), c.tests);
        // Reversed only after the forward runs, since it changes in_order in place. The memo now
        // meets later siblings and inner functions first.
        std::reverse(defs.in_order.begin(), defs.in_order.end());
        EXPECT_EQ(tests_among(defs.in_order, c.lang, p.source, &backward), c.tests);
    }
}

// The use item sits between the first attribute and a, so it takes the attribute; the block
// comment before b is skipped.
TEST(TestCode, AttributeRunStopsAtOtherItems) {
    auto p = parse(SourceLanguage::Rust, "#[test]\nuse x;\nfn a() {}\n#[test]\n/* c */\nfn b() {}\n");
    auto defs = definitions_of(p);
    // Fatal, because the loop indexes both definitions.
    ASSERT_EQ(defs.in_order.size(), 2u);
    TestCodeMemo memo;
    // The null pass gives the plain answer, and the second pass asks both questions of one memo,
    // so a result stored for a must not leak to b.
    for (TestCodeMemo* m : {static_cast<TestCodeMemo*>(nullptr), &memo}) {
        EXPECT_FALSE(has_test_attribute(defs.in_order[0].ancestors, defs.in_order[0].node, p.source, m));
        EXPECT_TRUE(has_test_attribute(defs.in_order[1].ancestors, defs.in_order[1].node, p.source, m));
    }
    EXPECT_FALSE(has_test_attribute({}, p.root(), p.source));  // the root has no siblings
}

}  // namespace
}  // namespace brenwick::ast
