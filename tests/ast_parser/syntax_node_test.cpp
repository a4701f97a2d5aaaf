// Node helpers: literal values, wrappers, exits, white space.
#include "ast_parser/syntax_node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ast_parser/source_language.hpp"
#include "helpers.hpp"

namespace brenwick::ast {
namespace {

using testing::parse;

// The value of the literal bound to `x` in the language.
std::optional<double> literal(SourceLanguage lang, const std::string& expr) {
    // An empty result has two sources: no value bound to x was found, or the value is not a
    // numeric literal. Outer parentheses are removed before the value is read.
    auto v = testing::assigned_value(lang, expr);
    if (!v.value) return std::nullopt;
    return numeric_literal_value(unwrap_parentheses(*v.value), v.parsed.source);
}

// The rows cover signs, digit separators, type suffixes and number bases, also combined: "1_0u32"
// loses its underscore and its suffix and gives 10. A sign is applied through parentheses, so
// "-(3)" is -3, but "-x" has no value because x is a name, and a quoted "5" is a string.
TEST(SyntaxNode, NumericLiteralValues) {
    struct Case {
        SourceLanguage lang;
        const char* expr;
        std::optional<double> value;
    };
    using L = SourceLanguage;
    const Case cases[] = {
        {L::Python, "0", 0},        {L::Python, "-1", -1},       {L::Python, "+2.5", 2.5},
        {L::Python, "1_000_000", 1000000}, {L::Rust, "10u8", 10}, {L::Rust, "10usize", 10},
        {L::Rust, "1.5f32", 1.5},   {L::JavaScript, "100n", 100}, {L::Python, "0x10", 16},
        {L::JavaScript, "0xff", 255}, {L::Rust, "0x1F", 31},     {L::Go, "0b101", 5},
        {L::Python, "0o17", 15},    {L::JavaScript, "1e3", 1000}, {L::Rust, "1_0u32", 10},
        {L::Python, "'5'", std::nullopt}, {L::Python, "-x", std::nullopt}, {L::Go, "-(3)", -3},
    };
    // Comparing the optionals checks presence and value together. Exact equality is fine for these
    // doubles, since the whole numbers, 1.5 and 2.5 are represented without rounding.
    for (const auto& c : cases) EXPECT_EQ(literal(c.lang, c.expr), c.value) << c.expr;
}

// This helper takes text, not a node, and gives an unsigned result. Surrounding spaces and a plus
// sign are accepted, a minus sign is not, and a base prefix needs digits after it. The last row is
// 2 to the power 64, one more than 64 bits can hold, and gives no value instead of wrapping to 0.
TEST(SyntaxNode, IntegerLiteralValues) {
    EXPECT_EQ(integer_literal_value("42"), 42u);
    EXPECT_EQ(integer_literal_value("0xFF"), 255u);
    EXPECT_EQ(integer_literal_value("1_024usize"), 1024u);
    EXPECT_EQ(integer_literal_value(" +7 "), 7u);
    EXPECT_EQ(integer_literal_value("-1"), std::nullopt);
    EXPECT_EQ(integer_literal_value(""), std::nullopt);
    EXPECT_EQ(integer_literal_value("0x"), std::nullopt);
    EXPECT_EQ(integer_literal_value("18446744073709551616"), std::nullopt);
}

TEST(SyntaxNode, WrappersAndParentheses) {
    auto py = parse(SourceLanguage::Python, "y = ((x))\nz = ()\n");
    auto parens = py.all("parenthesized_expression");
    ASSERT_FALSE(parens.empty());
    EXPECT_EQ(py.text(unwrap_parentheses(parens[0])), "x");
    auto ts = parse(SourceLanguage::TypeScript, "let y = (x as number) satisfies T;\n");
    // Three layers come off in one call: the satisfies expression, the parentheses and the "as"
    // cast, which leaves the bare x.
    EXPECT_EQ(ts.text(strip_expression_wrappers(ts.first("satisfies_expression"))), "x");
}

TEST(SyntaxNode, AlwaysExits) {
    struct Case {
        SourceLanguage lang;
        const char* src;
        const char* kind;
        bool exits;
    };
    using L = SourceLanguage;
    const Case cases[] = {
        {L::JavaScript, "function f() { { return 1; } }", "statement_block", true},
        {L::JavaScript, "function f(c) { if (c) return; }", "if_statement", false},
        {L::JavaScript, "function f(c) { if (c) return; else throw e; }", "if_statement", true},
        {L::Python, "def f(c):\n    if c:\n        return\n    else:\n        raise E\n", "if_statement", true},
        {L::Python, "def f(c):\n    if c:\n        return\n    elif d:\n        pass\n    else:\n        raise E\n",
         "if_statement", false},
        {L::Python, "def f(c):\n    while c:\n        return\n", "while_statement", false},
        {L::Rust, "fn f() { panic!(\"x\"); }", "macro_invocation", true},
        {L::Rust, "fn f() { bail!(\"x\"); }", "macro_invocation", true},
        {L::Rust, "fn f() { todo!(); }", "macro_invocation", false},
    };
    for (const auto& c : cases) {
        auto p = parse(c.lang, c.src);
        // The source goes along with the node because a syntax tree node holds positions, not the
        // text itself.
        EXPECT_EQ(always_exits(p.first(c.kind), p.source), c.exits) << c.src;
    }
}

TEST(SyntaxNode, AncestorsAndWhitespace) {
    auto p = parse(SourceLanguage::Python, "def f():\n    return g(x)\n");
    TSNode call = p.first("call");
    // The list runs from the root downwards, so front() is the root and the parent of the call
    // comes last.
    auto anc = ancestors_of(p.root(), call);
    ASSERT_FALSE(anc.empty());
    EXPECT_TRUE(same_node(anc.front(), p.root()));
    EXPECT_TRUE(std::any_of(anc.begin(), anc.end(), [](TSNode a) { return kind_is(a, "function_definition"); }));
    EXPECT_FALSE(std::any_of(anc.begin(), anc.end(), [](TSNode a) { return kind_is(a, "call"); }));  // never the node itself
    // The literal is split after the byte A0 and after 80 because a hex escape takes in as many
    // hex digits as follow, and "e" and "f" are hex digits. The three byte groups are U+00A0,
    // U+3000 and U+2028, so white space beyond ASCII is removed as well.
    EXPECT_EQ(remove_whitespace("a b\tc\nd\xC2\xA0" "e\xE3\x80\x80" "f\xE2\x80\xA8g"), "abcdefg");
    // Bounded: a text exactly at the limit is given, one byte past it is not.
    auto q = parse(SourceLanguage::Python, "f(a +\n  bc)\n");
    TSNode sum = q.first("binary_operator");
    // The limit counts what is left after stripping: the node text is 8 bytes long with its spaces
    // and line break, but "a+bc" is 4.
    EXPECT_EQ(stripped_text_within(sum, q.source, 4), "a+bc");
    EXPECT_EQ(stripped_text_within(sum, q.source, 3), std::nullopt);
}

}  // namespace
}  // namespace brenwick::ast
