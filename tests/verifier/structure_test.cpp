/*
 * Exercises a bracket and string checker that works on characters and tokens without a full
 * parser, so most cases are about telling code from text: comments, strings, regexes, templates,
 * lifetimes and markup. A table gives source, mode, status and exact message. Separate tests pin
 * the depth limit with its counts, and the small look-around helpers that decide what a slash, a
 * quote prefix or a word means at a given byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "verifier/structure.hpp"

namespace brenwick::verifier {
namespace {

struct StructureCase {
    const char* name;
    // Selects the lexical rules. In the cases below, mode 0 ends a double-quoted string at a line
    // break and takes `#` as a comment, mode 1 allows that break, mode 2 reads backticks as raw
    // text, and mode 3 accepts `@\"` strings with doubled quotes.
    uint32_t mode;
    std::string source;
    uint32_t status;
    const char* message;  // "" for none
};

class StructureCases : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureCases, StatusAndMessage) {
    const auto& c = GetParam();
    auto r = validate_ast({64, c.mode}, c.source);
    EXPECT_EQ(r.status, c.status) << c.source << "\n" << r.message.value_or("");
    // The flag and the status must agree: valid exactly when the status is 0.
    EXPECT_EQ(r.valid, c.status == 0);
    EXPECT_EQ(r.message.value_or(""), c.message);
}

// Positions are byte offsets from 0, and an unclosed bracket is reported innermost first: in `f(a,
// [b` the `[` at byte 5 is named, not the `(` at byte 1. For a broken string the offset is that of
// the line break, as 7 in the Python case. An interpolation's brace counts as a delimiter, so the
// open template case points at byte 14, the `{` after the dollar sign.
INSTANTIATE_TEST_SUITE_P(
    Lexer, StructureCases,
    ::testing::Values(
        StructureCase{"mismatch", 1, "(]", 1, "Mismatched closing ']' at byte 1, expected '(' opened at 0"},
        StructureCase{"unexpected", 1, "a)", 1, "Unexpected closing ')' at byte 1"},
        StructureCase{"innermost_unclosed", 1, "f(a, [b", 1, "Unclosed delimiter '[' opened at byte 5"},
        StructureCase{"py_newline_in_double", 0, "x = \"ab\ncd\"", 1,
                      "Unterminated double quote string literal at line break (byte 7)"},
        StructureCase{"c_newline_in_double_ok", 1, "x = \"ab\ncd\";", 0, ""},
        StructureCase{"py_hash_comment", 0, "x = 1  # ( [ {\n", 0, ""},
        StructureCase{"c_comments", 1, "a(); // (\n/* [ */ b();", 0, ""},
        StructureCase{"unclosed_block_comment", 1, "a(); /* (", 1, "Unterminated block comment"},
        StructureCase{"regex_with_slash_in_class", 1, "const r = /[/(]+/gi; f(r);", 0, ""},
        StructureCase{"division_is_not_regex", 1, "x = a / b / (c);", 0, ""},
        StructureCase{"template_interpolation", 1, "const s = `a ${f(x, {y: 1})} b (`;", 0, ""},
        StructureCase{"template_interpolation_unclosed", 1, "const s = `a ${f(x)", 1,
                      "Unclosed delimiter '{' opened at byte 14"},
        StructureCase{"go_raw_string", 2, "s := `a\\b ${ (`", 0, ""},
        StructureCase{"rust_raw_string", 1, "let s = r#\"say \"hi\" (\"#;", 0, ""},
        StructureCase{"rust_raw_unclosed", 1, "let s = r#\"abc\";", 1, "Unterminated multi-line string literal"},
        StructureCase{"rust_lifetimes_and_labels", 1,
                      "fn f<'a>(x: &'a str) -> &'a str { 'outer: loop { break 'outer; } let c = 'c'; x }", 0, ""},
        StructureCase{"unfinished_char_literal", 1, "let c = 'ab\n;", 1,
                      "Unterminated single quote string literal at line break (byte 11)"},
        StructureCase{"csharp_verbatim", 3, "var s = @\"a \"\"(\"\" b\";", 0, ""},
        StructureCase{"ends_in_single_quote", 0, "x = 'abc", 1, "Unterminated string literal"},
        StructureCase{"jsx_text_apostrophes", 1,
                      "export default function Note() {\n  return (\n    <p className=\"n\">\n      Don't "
                      "worry, it's \"fine\" {user.name}'s turn.\n    </p>\n  );\n}\n",
                      0, ""},
        StructureCase{"jsx_fragment_and_nesting", 1,
                      "const L = () => <>\n  <ul>{items.map(i => <li key={i}>It's {i}</li>)}</ul>\n</>;\n", 0, ""},
        StructureCase{"jsx_unbalanced_expression", 1, "const a = <div>{f(</div>;", 1,
                      "Unclosed delimiter '(' opened at byte 17"},
        StructureCase{"ts_type_assertion_not_jsx", 1, "const a = <Foo>bar;\nlet b = (a);", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StructureDepth, LimitCountsAndReports) {
    // The limit is inclusive: 64 nested brackets pass, and each opening and closing bracket counts
    // as one node, which makes 128.
    auto ok = validate_ast({64, 1}, std::string(64, '(') + std::string(64, ')'));
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.max_depth, 64u);
    EXPECT_EQ(ok.ast_nodes, 128u);
    auto deep = validate_ast({64, 1}, std::string(65, '(') + std::string(65, ')'));
    EXPECT_EQ(deep.status, 4u);
    EXPECT_EQ(deep.message, "AST depth limit exceeded: depth 65 > max allowed 64");
    EXPECT_EQ(deep.max_depth, 65u);
    EXPECT_EQ(deep.ast_nodes, 64u);  // the bracket that broke the limit is not counted
    // A failed check still reports the nodes it counted.
    auto bad = validate_ast({64, 1}, "a)");
    EXPECT_EQ(bad.ast_nodes, 2u);
    auto empty = validate_ast({64, 1}, "");
    EXPECT_TRUE(empty.valid);
    EXPECT_EQ(empty.ast_nodes, 0u);
}

TEST(LookAround, RegexStartRawPrefixAndWords) {
    // After `return` an expression must follow, so the slash at byte 7 opens a regex. In the next
    // two lines it follows an operand or a closing bracket and therefore divides.
    EXPECT_TRUE(is_regex_literal_start("return /a+/.test(x)", 7));
    EXPECT_FALSE(is_regex_literal_start("x = a / b", 6));
    EXPECT_FALSE(is_regex_literal_start("f(x) / 2", 5));
    // The look-ahead is bounded: a literal longer than 4 KiB is not taken as one.
    EXPECT_TRUE(is_regex_literal_start("x = (/" + std::string(4000, 'a') + "/)", 5));
    EXPECT_FALSE(is_regex_literal_start("x = (/" + std::string(5000, 'a') + "/)", 5));
    // The length covers everything up to and including the opening quote: b, r, two hashes and the
    // quote make 5.
    EXPECT_EQ(raw_string_prefix("br##\"x\"##", 0)->length, 5u);
    EXPECT_FALSE(raw_string_prefix("bar\"", 0));
    EXPECT_TRUE(keyword_at("a loop {", 2, "loop"));
    // The keyword must end at a word boundary, so `loops` does not match.
    EXPECT_FALSE(keyword_at("a loops", 2, "loop"));
    EXPECT_TRUE(contains_word("impl<T> Foo", {"impl"}));
    // The `<` after a function name is still open here, which marks a generic list; the comparison
    // below must not be taken for one.
    EXPECT_TRUE(has_open_generic("fn f<'a, "));
    EXPECT_FALSE(has_open_generic("a < b"));
}

}  // namespace
}  // namespace brenwick::verifier
