// Which value expressions are proven non-empty collection literals.
#include "ast_parser/collection_values.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace brenwick::ast {
namespace {

using testing::parse;

// Wraps expr as the initializer of one variable in a minimal program, takes the value node out of
// that declaration and asks is_nonempty_collection_value about it. Python's assignment keeps its
// value under "right", hence the separate value_field.
bool nonempty(SourceLanguage lang, const std::string& expr) {
    std::string src;
    const char* kind = nullptr;
    const char* value_field = "value";
    switch (lang) {
        case SourceLanguage::Python: src = "x = " + expr + "\n"; kind = "assignment"; value_field = "right"; break;
        case SourceLanguage::Rust: src = "fn f() { let x = " + expr + "; }\n"; kind = "let_declaration"; break;
        case SourceLanguage::Go: src = "package p\nvar x = " + expr + "\n"; kind = "var_spec"; break;
        default: src = "const x = " + expr + ";\n"; kind = "variable_declarator"; break;
    }
    auto p = parse(lang, src);
    auto value = field(p.first(kind), value_field);
    // A missing value node is a test failure of its own, so a row that expects false cannot pass
    // merely because its snippet did not parse as intended.
    EXPECT_TRUE(value) << expr;
    if (!value) return false;
    TSNode v = *value;
    // Go wraps even a single initializer in an expression_list; the literal under test is its
    // first named child.
    if (kind_is(v, "expression_list")) v = *first_named_child(v);
    return is_nonempty_collection_value(lang, v, p.source);
}

TEST(CollectionValues, Table) {
    struct Case {
        SourceLanguage lang;
        const char* expr;
        bool nonempty;
    };
    using L = SourceLanguage;
    // A true row has an element whatever its names hold at run time: [...a, 1] keeps the 1 when a
    // is empty, and [3]int{} has three zero values from its type. A lone spread, a repeat count
    // that is a name, or a comment between the brackets proves nothing.
    const Case cases[] = {
        {L::JavaScript, "[...a /* c */]", false}, {L::JavaScript, "[...a, 1]", true},
        {L::TypeScript, "([1] as number[])", true}, {L::JavaScript, "new Array(3)", false},
        {L::Python, "[*a]", false},              {L::Python, "{'k': 1}", true},
        {L::Python, "(1,)", true},               {L::Python, "{**d}", false},
        {L::Go, "[]int{}", false},               {L::Go, "[3]int{}", true},
        {L::Go, "[0]int{}", false},              {L::Go, "[...]int{}", false},
        {L::Go, "[]int{1}", true},               {L::Rust, "[0; 0]", false},
        {L::Rust, "[0; 3]", true},               {L::Rust, "[0; n]", false},
        {L::Rust, "vec![1]", true},              {L::Rust, "vec!(1)", true},
        {L::Rust, "vec!{1}", true},              {L::Rust, "vec![]", false},
        {L::Rust, "vec![/* none */]", false},    {L::Rust, "vec![\"a;b\"]", true},
        {L::Rust, "vec![0; 3usize]", true},      {L::Rust, "vec![0; 0x0]", false},
        {L::Rust, "vec![0; n]", false},          {L::Rust, "&[1]", true},
        {L::Rust, "&mut [1]", true},             {L::Rust, "std::vec![1]", true},
        {L::Rust, "other![1]", false},           {L::Rust, "Vec::new()", false},
    };
    for (const auto& c : cases) EXPECT_EQ(nonempty(c.lang, c.expr), c.nonempty) << c.expr;
}

}  // namespace
}  // namespace brenwick::ast
