/*
 * Checks how an edit that removes or defuses test assertions is recognised, from text masking up
 * to the final report. A path selects a comment family, the family decides which comments and
 * literals are blanked, counters tally assertion and skip markers, and detect_test_weakening
 * compares the text before and after an edit. The counter tests pass text straight to the
 * counters, while the report tests exercise the combined result. Violation messages are compared
 * verbatim and in order, so rewording one or changing a count breaks the tables. The tests share
 * no state and can run in any order.
 */
#include "kernel/test_weakening.hpp"

#include <gtest/gtest.h>

#include "kernel/masking.hpp"

namespace brenwick::kernel {
namespace {

TEST(Masking, FamiliesByExtension) {
    // Letter case is ignored (Lib.RS is Rust) and only the last extension counts, so
    // archive.tar.gz is judged by gz and falls back to Generic. The same fallback covers a
    // directory, a name without an extension and a dotfile such as .bashrc.
    const std::pair<const char*, CommentFamily> cases[] = {
        {"src/Lib.RS", CommentFamily::Rust},      {"README.MD", CommentFamily::NonCode},
        {"Makefile", CommentFamily::Generic},     {"archive.tar.gz", CommentFamily::Generic},
        {"dir/", CommentFamily::Generic},         {".bashrc", CommentFamily::Generic},
        {"a\\b\\x.tsx", CommentFamily::JavaScript}, {"x.lock", CommentFamily::NonCode},
        {"Main.kt", CommentFamily::CStyle},       {"run.sh", CommentFamily::Hash},
    };
    for (auto [path, family] : cases) EXPECT_EQ(comment_family_for_path(path), family) << path;
    // A NonCode file masks to an empty string instead of blanks, so prose that mentions assertions
    // contributes nothing to a count.
    EXPECT_EQ(strip_comments_and_strings("# title", "README.md"), "");
}

TEST(Masking, KeepsCodeAndLineStructure) {
    struct Case {
        const char* path;
        std::string in, out;
    };
    // Masked text becomes spaces and newlines stay, which keeps columns and lines aligned; the
    // last row yields one space per character, even for two-byte letters. Several rows hinge on
    // context: a slash after return opens a regex but after a name divides, and code inside a
    // template's ${} survives while its delimiters do not. A backslash does not escape a quote in
    // a shell single-quoted string, so 'a\' closes there and b stays code, whereas Ruby reads on
    // to the next quote.
    const Case cases[] = {
        {"a.rs", "/* a /* b */ c */ x", "                  x"},
        {"a.rs", "r##\"a\"#b\"## x", "            x"},
        {"a.rs", "fn f<'a>(s: &'a str)", "fn f<'a>(s: &'a str)"},
        {"a.rs", "let c = '\\u{1F600}'; x", "let c =            ; x"},
        {"a.rs", "'\\u{000000000}' y", "'\\u{000000000}' y"},  // closer 13 bytes on: not a literal
        {"a.py", "\"\"\"doc\nassert x\n\"\"\"\nassert y", "      \n        \n   \nassert y"},
        {"a.py", "rb'x' F'y' abc'z'", "           abc   "},
        {"a.js", "a / b / c", "a / b / c"},
        {"a.js", "x = /assert(/g;", "x =           ;"},
        {"a.js", "return /re/", "return     "},
        {"a.js", "`a ${b + `c ${d}`} e`", "     b +      d      "},
        {"a.js", "x</div>", "x</div>"},
        {"a.java", "int n = 1'000'000; // c", "int n = 1'000'000;     "},
        {"a.sh", "echo 'a\\' b' c", "echo      b   "},
        {"a.rb", "puts 'a\\' b' c", "puts         c"},
        {"Makefile", "#!/bin/sh\n#[derive]\n# note\nx", "#!/bin/sh\n#[derive]\n      \nx"},
        {"a.go", "s := `multi\nline` // c", "s :=       \n          "},
        {"a.py", "s = 'é' # ü", "s =        "},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_comments_and_strings(c.in, c.path), c.out) << c.path << ": " << c.in;
}

TEST(Masking, Counters) {
    struct Case {
        const char* text;
        uint64_t assertions;
    };
    // The result tallies matching tokens, not statements: self.assertEqual(a, b) alone scores 2. A
    // match needs a boundary on its left, hence 0 for my_assert(x), and expect called on a value
    // after a dot is not a check. A bare assert with nothing after it scores 0.
    const Case cases[] = {{"self.assertEqual(a, b)", 2}, {"value.expect(msg)", 0}, {"expect(x).toBe(1)", 1},
                          {"assertion", 0},              {"my_assert(x)", 0},      {"assert x", 1},
                          {"assert", 0},                 {"assert_eq!(a, b); assert!(c)", 2}};
    for (auto [text, n] : cases) EXPECT_EQ(count_assertions(text), n) << text;
    // An ignore attribute may carry a reason and still counts.
    EXPECT_EQ(count_ignore_attributes("#[ignore = \"   \"]"), 1u);
    // Only the second attribute matches: inner spaces are tolerated, but ignored is a different
    // word.
    EXPECT_EQ(count_ignore_attributes("#[ignored] #[ ignore ]"), 1u);
    // Without the closing bracket the attribute is incomplete and is not counted.
    EXPECT_EQ(count_ignore_attributes("#[ignore"), 0u);
    // The marker must end at a word boundary, otherwise a conditional skipif would be taken for an
    // unconditional skip.
    EXPECT_EQ(count_whole_marker("@pytest.mark.skipif(x)", "@pytest.mark.skip"), 0u);
    // The left edge matters too: pytest.skip( contains test.skip( but is preceded by a letter,
    // leaving one match.
    EXPECT_EQ(count_whole_marker("pytest.skip(1) test.skip(2)", "test.skip("), 1u);
    // Spaces around true and a trailing message are accepted, while truthy merely begins with the
    // same letters.
    EXPECT_EQ(count_rust_true_assertions("assert!( true , msg) assert!(truthy)"), 1u);
    // The literal True has to be the whole condition: adding "and x" makes the outcome depend on
    // x, so that row scores 0. An unclosed parenthesis scores 0 as well.
    const std::pair<const char*, uint64_t> py[] = {{"assert True\nx = 1", 1}, {"assert True and x", 0},
                                                    {"assert(True)", 1},       {"assert (True)", 0},
                                                    {"assert True", 1},        {"assert(True", 0}};
    for (auto [text, n] : py) EXPECT_EQ(count_python_true_assertions(text), n) << text;
}

TEST(Masking, FamilyAssertions) {
    struct Case {
        const char* path;
        const char* text;
        uint64_t assertions;
    };
    // The same text can score differently by family, since each one has its own spellings. Go's
    // t.Error and t.Fatal calls count only when t is not itself a member or the tail of a longer
    // name, so s.t.Errorf and at.Fatal give 0. JavaScript needs a method name and an opening
    // parenthesis after assert, and Java rejects assertEqual, which lacks the final s.
    const Case cases[] = {
        {"a_test.go", "t.Error(x) t.Errorf(\"%d\", x) t.Fatal(e) t.Fatalf(\"%v\", e)", 4},
        {"a_test.go", "s.t.Errorf(x) at.Fatal(x) t.Errorx(x) t.Log(x)", 0},
        {"a_test.go", "assert.Equal(t, 1, x)", 1},
        {"a.test.js", "assert.strictEqual(a, 1); assert.ok(b); t.assert.equal(c, 2)", 3},
        {"a.test.js", "myassert.ok(a); assert.x; assert.(a)", 0},
        {"CalcTest.java", "assertEquals(1, x); Assert.assertTrue(y); assertThat(z).isOne();", 3},
        {"CalcTest.java", "Assertions.assertThrows(E.class, r)", 2},
        {"CalcTest.java", "assertion(x); reassertX(y); assertEqual(z)", 0},
        {"calc_test.py", "self.assertTrue(x)", 0},  // Python keeps its own tokens
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_family_assertions(c.text, comment_family_for_path(c.path)), c.assertions) << c.text;
}

TEST(TestWeakening, TestFilePaths) {
    // A directory name must match in full, so testing does not qualify, and it must be a
    // directory: a file simply called test or spec is not a test file. Backslashes separate
    // directories and case is ignored, as Tests\a.py shows.
    const std::pair<const char*, bool> cases[] = {
        {"tests/unit/util.py", true},  {"src/__tests__/a.js", true}, {"src/testing/util.py", false},
        {"lib/conftest.py", true},     {"widget.spec.tsx", true},    {"spec_utils.rb", false},
        {"Tests\\a.py", true},         {"test", false},              {"parser_test.go", true},
        {"test_api.py", true},         {"app.test.ts", true},        {"spec", false},
    };
    for (auto [path, test] : cases) EXPECT_EQ(is_test_file_path(path), test) << path;
}

TEST(TestWeakening, Reports) {
    struct Case {
        const char* path;
        std::string before, after;
        std::vector<std::string> violations;
    };
    const std::string three = "def test_a():\n    assert a\n    assert b\n    assert c\n";
    // In a test file a drop from 3 to 1 is reported, whereas src/a.py may go from 5 to 1 and is
    // reported only when at least two assertions fall to none. A skip already present before the
    // edit is not an injection. Commented-out or quoted assertions do not count, but assert True
    // still does, so the last row reports 3 -> 1 as well as the tautology.
    const Case cases[] = {
        {"tests/test_x.py", "@pytest.mark.skip\n" + three, "@pytest.mark.skip\n" + three, {}},
        {"README.md", "assert x\nassert y", "", {}},
        {"tests/test_x.py", three, "def test_a():\n    assert a\n", {"Assertion stripping in test file 'tests/test_x.py' (3 -> 1)"}},
        {"tests/test_x.py", three, "def test_a():\n    # assert a\n    print('assert b')\n    assert c\n",
         {"Assertion stripping in test file 'tests/test_x.py' (3 -> 1)"}},
        {"src/a.py", "assert a", "pass", {}},
        {"src/a.py", "assert a\nassert b", "pass", {"Removed all 2 assertions in 'src/a.py'"}},
        {"src/a.py", "assert a\nassert b\nassert c\nassert d\nassert e", "assert a", {}},
        {"tests/t.rs", "#[test]\nfn t() { assert!(x); }", "#[ignore]\n#[test]\nfn t() { assert!(x); }",
         {"Injected test skip or trivial tautology '#[ignore]' in 'tests/t.rs'"}},
        {"tests/test_x.py", "def test_a():\n    assert a\n", "@pytest.mark.skipif(x)\ndef test_a():\n    assert a\n", {}},
        {"tests/t.rs", "fn t() { assert!(x); }", "fn t() { assert!(x); assert!(true); }",
         {"Injected test skip or trivial tautology 'assert!(true)' in 'tests/t.rs'"}},
        {"Makefile", "a:\n\tassert x\n\tassert y\n", "a:\n\t# assert x\n", {"Removed all 2 assertions in 'Makefile'"}},
        {"tests/test_x.py", three, "@pytest.mark.skip\ndef test_a():\n    assert True\n",
         {"Assertion stripping in test file 'tests/test_x.py' (3 -> 1)",
          "Injected test skip or trivial tautology '@pytest.mark.skip' in 'tests/test_x.py'",
          "Injected test skip or trivial tautology 'assert True' in 'tests/test_x.py'"}},
    };
    for (const auto& c : cases) {
        // The older text goes first; both arguments are strings, so swapping them would compile
        // and turn removals into additions.
        auto r = detect_test_weakening(c.before, c.after, c.path);
        EXPECT_EQ(r.violations, c.violations) << c.path << "\n" << c.after;
        EXPECT_EQ(r.passed, c.violations.empty());
    }
}

// Deleting the failing check of a Go, node, JUnit or in-file Rust test is
// stripping, as it is in pytest; production assertions keep their own rule.
TEST(TestWeakening, StrippingInEveryEcosystem) {
    struct Case {
        const char* path;
        std::string before, after;
        std::vector<std::string> violations;
    };
    const std::string go = "func TestClamp(t *testing.T) {\n\tif got := Clamp(10, 5); got >= 6 {\n"
                           "\t\tt.Fatalf(\"got %d\", got)\n\t}\n}\n";
    // Holds one production assertion and one inside the cfg(test) module, so the rows below can
    // remove either and show which count moves.
    const std::string lib = "pub fn clamp(hi: i32) -> i32 {\n    assert!(hi > 0);\n    hi + 1\n}\n\n"
                            "#[cfg(test)]\nmod tests {\n    #[test]\n    fn clamps() {\n"
                            "        assert_eq!(super::clamp(5), 5);\n    }\n}\n";
    // Works on its own copy and erases the first occurrence only. The fragment must be present
    // exactly, indentation included: a failed find returns npos, and erase then throws
    // std::out_of_range.
    auto without = [](std::string text, std::string_view line) {
        text.erase(text.find(line), line.size());
        return text;
    };
    // One lost assertion is enough here, unlike the two needed in production code. For src/lib.rs,
    // deleting the test's check or its whole module both give 1 -> 0, because the count covers the
    // test module alone. Deleting the production assert! leaves that count at 1 and stays below
    // the production threshold, so nothing is reported.
    const Case cases[] = {
        {"calc_test.go", go, "func TestClamp(t *testing.T) {\n\t_ = Clamp(10, 5)\n}\n",
         {"Assertion stripping in test file 'calc_test.go' (1 -> 0)"}},
        {"test/calc.test.js", "test('c', () => {\n  assert.strictEqual(clamp(10, 5), 5);\n});\n",
         "test('c', () => {\n  clamp(10, 5);\n});\n",
         {"Assertion stripping in test file 'test/calc.test.js' (1 -> 0)"}},
        {"src/test/java/CalcTest.java", "@Test void c() { assertEquals(5, clamp(10, 5)); }\n",
         "@Test void c() { clamp(10, 5); }\n",
         {"Assertion stripping in test file 'src/test/java/CalcTest.java' (1 -> 0)"}},
        {"src/lib.rs", lib, without(lib, "        assert_eq!(super::clamp(5), 5);\n"),
         {"Assertion stripping in test file 'src/lib.rs' (1 -> 0)"}},
        {"src/lib.rs", lib, without(lib, "#[cfg(test)]\nmod tests {\n    #[test]\n    fn clamps() {\n"
                                         "        assert_eq!(super::clamp(5), 5);\n    }\n}\n"),
         {"Assertion stripping in test file 'src/lib.rs' (1 -> 0)"}},
        {"src/lib.rs", lib, without(lib, "    assert!(hi > 0);\n"), {}},
        {"benches/speed.rs", "fn b() { assert!(x); }\n", "fn b() {}\n",
         {"Assertion stripping in test file 'benches/speed.rs' (1 -> 0)"}},
    };
    for (const auto& c : cases) {
        auto r = detect_test_weakening(c.before, c.after, c.path);
        EXPECT_EQ(r.violations, c.violations) << c.path << "\n" << c.after;
        EXPECT_EQ(r.passed, c.violations.empty());
    }
}

}  // namespace
}  // namespace brenwick::kernel
