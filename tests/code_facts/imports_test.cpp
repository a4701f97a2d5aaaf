/*
 * Checks the functions that reduce source text to the code worth analysing: taking the code out of
 * a displayed line, blanking comments, dropping import statements and classifying words and file
 * names. Most cases sit in tables of input and exact expected output, where every space counts.
 * Comment stripping keeps its state in variables owned by the caller, so lines must be fed in
 * order with the same variables. Import stripping instead takes the whole list of lines in one
 * call, because a statement may span several.
 */
#include "code_facts/imports.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brenwick::code_facts {
namespace {

using Lines = std::vector<std::string>;

TEST(CodeLineTest, CodeTextOfOutputLine) {
    struct Case {
        std::string_view line;
        // nullopt marks a line that is a notice rather than code, which is different from a line
        // returned as it came.
        std::optional<std::string_view> code;
    };
    // A gutter counts only when it holds a line number, so "abc │ def" comes back whole. One space
    // after the bar belongs to the gutter and the rest is indentation: three spaces before "fn
    // a()" leave two.
    const Case cases[] = {
        {"[Quoted Output]   12 \xE2\x94\x82 let x = 1;", "let x = 1;"},
        {"  7 \xE2\x94\x82   fn a()", "  fn a()"},
        {"L12-14 \xE2\x94\x82 x", "x"},
        {"abc \xE2\x94\x82 def", "abc \xE2\x94\x82 def"},
        {" \xE2\x94\x82 x", " \xE2\x94\x82 x"},  // an empty gutter is no gutter
        {"[Tip: use view_file]", std::nullopt},
        {"   No matches found", std::nullopt},
        {"Found 3 files", std::nullopt},
        {"[Quoted Output] [Vestrel note]", std::nullopt},
        {"plain code", "plain code"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_text_of_output_line(c.line), c.code) << c.line;
}

// Runs the stripper over consecutive lines with one carried state.
Lines strip_lines(const Lines& lines, SourceLanguage lang, bool triple_quotes) {
    // Both state variables are declared outside the loop so that a comment or docstring opened on
    // one line is still open on the next. They start fresh on each call, which keeps one table row
    // from affecting another.
    bool in_block = false;
    TripleQuoteState triple;
    Lines out;
    // Each input line yields one output line, even when nothing is left of it, so a line inside a
    // docstring becomes an empty string and is not removed.
    for (const auto& l : lines) out.push_back(strip_comments_for_language(l, lang, in_block, triple, triple_quotes));
    return out;
}

TEST(CommentStripTest, PerLanguage) {
    struct Case {
        SourceLanguage lang;
        // Whether Python triple-quoted text is blanked like a comment. When false, the opening
        // quotes and the text after them stay in the output.
        bool triple;
        Lines in, out;
    };
    const Case cases[] = {
        {SourceLanguage::JavaScript, false, {"a /* x */ b"}, {"a    b"}},
        {SourceLanguage::JavaScript, false, {"const u = 'a//b'; // note"}, {"const u = 'a//b'; "}},
        {SourceLanguage::JavaScript, false, {"/* start", "still */ x"}, {" ", "  x"}},
        {SourceLanguage::JavaScript, false, {"s = `a\\`; // c"}, {"s = `a\\`; "}},  // no escapes in backticks
        {SourceLanguage::Python, false, {"s = \"a # b\"  # c"}, {"s = \"a # b\"  "}},
        {SourceLanguage::Python, true, {"x = 1", "\"\"\"doc", "still doc", "end\"\"\" y"}, {"x = 1", " ", "", "  y"}},
        {SourceLanguage::Python, false, {"\"\"\"doc", "# c"}, {"\"\"\"doc", ""}},
        {SourceLanguage::Php, false, {"$a = 1; # x", "$b = 2; // y", "/* z */$c"}, {"$a = 1; ", "$b = 2; ", "  $c"}},
        {SourceLanguage::Sql, false, {"select 1 -- x", "/* a */ b"}, {"select 1 ", "   b"}},
        {SourceLanguage::Shell, false, {"echo '#x' # y"}, {"echo '#x' "}},
        {SourceLanguage::Rust, false, {"let s = \"a\\\"//b\"; // c", "/* x", "y */ z"},
         {"let s = \"a\\\"//b\"; ", " ", "  z"}},
        {SourceLanguage::Rust, false, {"/* a /* b */ c */"}, {"   c */"}},  // no nesting
        {SourceLanguage::None, false, {"# not a comment // here"}, {"# not a comment // here"}},
        {SourceLanguage::Go, false, {"s := \"unterminated", "// next"}, {"s := \"unterminated", ""}},
    };
    for (const auto& c : cases) {
        // The failure message reads in[0], so each row needs at least one input line.
        EXPECT_EQ(strip_lines(c.in, c.lang, c.triple), c.out) << "first line: " << c.in[0];
    }
    // Triple quotes are tracked only for Python.
    EXPECT_EQ(strip_lines({"'''a'''"}, SourceLanguage::Ruby, true), Lines{"'''a'''"});
}

TEST(ImportStripTest, DropsImportStatements) {
    struct Case {
        SourceLanguage lang;
        // When true, statements that only pass on another module's names are dropped too, such as
        // "pub use" in Rust or "export ... from" in JavaScript. In JavaScript it also drops a
        // const bound to a require call.
        bool reexports;
        Lines in, kept;
    };
    // A statement is dropped with its continuation lines, up to the closing bracket or past a
    // trailing backslash. The fate of a JavaScript export block depends on what follows its brace:
    // "}" and then "from './m';" removes all four lines, while "};" keeps all three. Keywords must
    // match as whole words, so "fromage", "importer" and "required" survive. Lines left blank by
    // comment stripping are dropped as well, so the result can be shorter even without imports.
    const Case cases[] = {
        {SourceLanguage::Rust, false, {"use std::{", "io,", "fs};", "fn a() {}"}, {"fn a() {}"}},
        {SourceLanguage::Rust, false, {"pub use a::b;", "// only a comment", "", "x"}, {"pub use a::b;", "x"}},
        {SourceLanguage::Rust, true, {"pub use a::b;", "pub(in crate::x) use c;", "pub(crate) use d;", "x"}, {"x"}},
        {SourceLanguage::Python, false, {"from x import (", "a,", ")", "import os", "from . import y", "fromage = 1"},
         {"fromage = 1"}},
        {SourceLanguage::Python, false, {"import a, \\", "  b", "c = 1"}, {"c = 1"}},
        {SourceLanguage::Python, false, {"\"\"\"Doc with import os", "\"\"\"", "x = 1"}, {"x = 1"}},
        {SourceLanguage::JavaScript, false, {"import {", "a", "} from './m';", "f()"}, {"f()"}},
        {SourceLanguage::JavaScript, false, {"import x", "  from './m'", "f()"}, {"f()"}},
        {SourceLanguage::JavaScript, false, {"import './side'", "f()"}, {"f()"}},
        {SourceLanguage::JavaScript, false,
         {"const fs = require('fs');", "export * from './x'", "export const a = 1", "export { a, b };"},
         {"const fs = require('fs');", "export * from './x'", "export const a = 1", "export { a, b };"}},
        {SourceLanguage::JavaScript, true,
         {"const fs = require('fs');", "export * from './x'", "module.exports = require('./y')",
          "export const a = 1", "export { a, b };"},
         {"export const a = 1", "export { a, b };"}},
        {SourceLanguage::JavaScript, true, {"export {", "  a,", "} from './m';", "g()"}, {"g()"}},
        {SourceLanguage::JavaScript, true, {"export {", "  a,", "}", "from './m';", "g()"}, {"g()"}},
        {SourceLanguage::JavaScript, true, {"export {", "  a,", "};", "g()"}, {"export {", "  a,", "};", "g()"}},
        {SourceLanguage::Go, false, {"import (", "\t\"fmt\"", ")", "importer := 1"}, {"importer := 1"}},
        {SourceLanguage::Go, false, {"import \"os\"", "import\"x\"", "func f() {}"}, {"func f() {}"}},
        {SourceLanguage::CFamily, false, {"#  include <stdio.h>", "#include\"a.h\"", "#define X"}, {"#define X"}},
        {SourceLanguage::Jvm, false, {"package a.b;", "import a.C;", "class D {}"}, {"class D {}"}},
        {SourceLanguage::Ruby, false, {"require 'json'", "require_relative('x')", "required = 1"}, {"required = 1"}},
        {SourceLanguage::Php, false, {"require_once 'a.php';", "include('b.php');", "use A\\B;", "$x = 1;"},
         {"$x = 1;"}},
        {SourceLanguage::Selkra, false, {"import 'a';", "use b;", "from c import d", "let x = 1"}, {"let x = 1"}},
        {SourceLanguage::Shell, false, {"source ./a.sh", ". ./b.sh", "echo hi"}, {"echo hi"}},
        {SourceLanguage::Toml, false, {"import = 1", "# c"}, {"import = 1"}},
    };
    for (const auto& c : cases) {
        // These views point into the strings of c.in, which outlive the call because the table
        // lives until the test ends.
        const std::vector<std::string_view> lines(c.in.begin(), c.in.end());
        EXPECT_EQ(strip_import_statements(lines, c.lang, c.reexports), c.kept)
            << "first line: " << c.in[0];
    }
}

TEST(ImportStripTest, KeptLinesAreUntrimmedAndCommentFree) {
    // The four leading spaces and the blank before the comment must both survive, so any trimming
    // done to recognise an import must not reach the kept text.
    const std::vector<std::string_view> lines{"    let a = 1; // note", "use x;"};
    EXPECT_EQ(strip_import_statements(lines, SourceLanguage::Rust, false), Lines{"    let a = 1; "});
}

TEST(WordPredicateTest, IdentifiersKeywordsAndEntryFiles) {
    for (std::string_view w : {"_x", "A1", "abc_9"}) EXPECT_TRUE(is_identifier(w)) << w;
    // A lone underscore is refused although "_x" passes, and the last entry is a letter outside
    // ASCII encoded as two bytes.
    for (std::string_view w : {"_", "", "1a", "a-b", "\xC3\xA9"}) EXPECT_FALSE(is_identifier(w)) << w;
    EXPECT_TRUE(is_language_keyword("Self"));
    EXPECT_TRUE(is_language_keyword("continue"));
    // The keyword list is not the union of all languages' keywords: "def" is reserved in Python
    // and still counts as an ordinary word here.
    EXPECT_FALSE(is_language_keyword("def"));
    // Entry files are matched on the last path segment without regard to case, whereas the index
    // name check below is case-sensitive and rejects "Index.ts".
    EXPECT_TRUE(is_module_entry_file("src/Main.RS"));
    EXPECT_TRUE(is_module_entry_file("pkg/__init__.py"));
    EXPECT_FALSE(is_module_entry_file("src/index.mts"));
    EXPECT_FALSE(is_module_index_name("Index.ts"));
    EXPECT_TRUE(is_module_index_name("index.ts"));
}

}  // namespace
}  // namespace brenwick::code_facts
