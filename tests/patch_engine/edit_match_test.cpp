/*
 * Feeds small texts through apply_search_replace_edit, one table row per situation, and compares
 * the whole result, so line endings, indentation and trailing blanks count too. The rows show two
 * ways to match: the exact text wherever it stands, and a window of lines that agree once outer
 * blanks are ignored. apply_exact_edit is then checked for lacking the second way, and the
 * indentation and search helpers are called directly.
 */
#include "patch_engine/edit_match.hpp"

#include <gtest/gtest.h>

#include "patch_engine/reindent.hpp"

namespace brenwick {
namespace {

struct Case {
    const char* name;
    std::string content, original, replacement;
    std::string expected;  // the new text, or the error's text form
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Folds success and failure into one string, so a row needs a single expected field.
std::string outcome(const EditResult& r) { return r ? *r : "error: " + r.error().to_string(); }

class SearchReplace : public ::testing::TestWithParam<Case> {};

TEST_P(SearchReplace, Applies) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome(apply_search_replace_edit(c.content, c.original, c.replacement)), c.expected);
}

// In "aaa" the text "aa" starts at offsets 0 and 1, so overlaps count as two matches while their
// shared line is listed once. Replacing an exact "old" in "  old  " keeps the blanks around it,
// but a window match takes whole lines: "prefix target  " becomes "new" without its trailing
// blanks. Deleting a window at the end of the file also takes the line break before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchReplace,
    ::testing::Values(
        Case{"empty original", "abc", "", "x", "error: EmptyOriginal"},
        Case{"overlapping occurrences", "aaa", "aa", "b", "error: Ambiguous { match_count: 2, match_lines: [1] }"},
        Case{"two lines", "x\ny\nfoo\n", "", "", "error: EmptyOriginal"},
        Case{"ambiguous lines", "1\n2\nfoo\n4\n5\n6\n7\n8\nfoo\n", "foo", "bar",
             "error: Ambiguous { match_count: 2, match_lines: [3, 9] }"},
        Case{"indent before occurrence", "def f():\n    foo()\n", "foo()", "bar()", "def f():\n    bar()\n"},
        Case{"block re-indented", "class A:\n    foo()\n    baz()\n", "    foo()\n    baz()", "bar()\n  qux()",
             "class A:\n    bar()\n      qux()\n"},
        Case{"plain splice after code", "    return x = f(y)\n", "x = f(y)", "g(y)", "    return g(y)\n"},
        Case{"new lines take the CRLF file's ending", "a\r\nold\r\nb\r\n", "old", "new1\nnew2",
             "a\r\nnew1\r\nnew2\r\nb\r\n"},
        Case{"LF original in CRLF file", "a\r\nold\r\nline\r\nb\r\n", "old\nline", "new\nlines",
             "a\r\nnew\r\nlines\r\nb\r\n"},
        Case{"mixed file: untouched lines keep their own endings", "a\r\nold\r\nline\nb\n", "old\nline", "new",
             "a\r\nnew\nb\n"},
        Case{"window match in a CRLF file stays CRLF", "x\r\n  if a:\r\n    go()\r\ny\r\n", "if a:\n  go()",
             "if b:\n  stop()", "x\r\n  if b:\r\n    stop()\r\ny\r\n"},
        Case{"window match in a mixed file", "x\r\n  old  \ny\r\n", "old", "new", "x\r\n  new  \ny\r\n"},
        Case{"window deletes the last lines of a file without final line feed", "keep\r\n  gone\r\n  too",
             "gone\ntoo", "", "keep"},
        Case{"window match re-indents", "fn main() {\n        let x = 1;   \n        call(x);\n}\n",
             "let x = 1;\ncall(x);", "let x = 2;\nif x {\n    call(x);\n}",
             "fn main() {\n        let x = 2;\n        if x {\n            call(x);\n        }\n}\n"},
        Case{"window replaces whole lines", "keep\nprefix target  \nkeep2\n", "  prefix target", "new",
             "keep\nnew\nkeep2\n"},
        Case{"empty replacement deletes window", "a\n  b\n  c\nd", "b\nc", "", "a\nd"},
        Case{"empty replacement deletes exact text", "abcdef", "cd", "", "abef"},
        Case{"file shorter than original", "one\n", "one\ntwo\nthree", "x", "error: NotFound"},
        Case{"blank original not present", "a\nb\n", "\n\n\n", "x", "error: NotFound"},
        Case{"window ambiguity", "  x\ny\n  x\n", " x ", "z", "error: Ambiguous { match_count: 2, match_lines: [1, 3] }"},
        Case{"final newline kept once", "a\n   b   \n", "b", "c", "a\n   c   \n"},
        Case{"no final newline kept", "a\n  b  ", "  b", "c", "a\n  c  "}));

TEST(ExactEdit, NeverReindents) {
    EXPECT_EQ(outcome(apply_exact_edit("    foo()\n", "foo()", "bar()\nbaz()")), "    bar()\nbaz()\n");
    // Line endings still adapt: the LF original matches CRLF text and the result stays CRLF.
    EXPECT_EQ(outcome(apply_exact_edit("a\r\nb\r\n", "a\nb", "x\ny")), "x\r\ny\r\n");
    EXPECT_EQ(outcome(apply_exact_edit("  a  \n", "a\n", "b")), "error: NotFound");
    EXPECT_EQ(outcome(apply_exact_edit("x", "", "b")), "error: EmptyOriginal");
}

TEST(Reindent, Helpers) {
    EXPECT_EQ(first_line_indent("\n   \n\t  x\n y"), "\t  ");
    EXPECT_EQ(first_line_indent(" \n "), "");
    // With no target given, the indent comes from the original: "b" gains four spaces and "c"
    // keeps its two extra.
    EXPECT_EQ(reindent_block("    a", "b\n  c\n", std::nullopt), "    b\n      c\n");
    EXPECT_EQ(reindent_block("a", "  b", std::nullopt), "  b");  // no target
    // An empty target differs from none: it strips the replacement's own indent.
    EXPECT_EQ(reindent_block("a", "  b", std::string("")), "b");
    EXPECT_EQ(reindent_block("a", "   ", std::string("  ")), "   ");
    // The first line's two spaces are swapped for the tab, so four spaces become a tab and two;
    // the empty line gains nothing.
    EXPECT_EQ(reindent_block("x", "  b\n\n    c", std::string("\t")), "\tb\n\n\t  c");
    EXPECT_EQ(find_occurrences("\xC3\xA9\xC3\xA9", "\xC3\xA9"), (std::vector<size_t>{0, 2}));
}

}  // namespace
}  // namespace brenwick
