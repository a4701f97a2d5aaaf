/*
 * Checks the detector that compares a file before and after an edit and reports tests that were
 * weakened. It rests on layers tested first: the extension picks a comment family, comments and
 * strings are blanked out, and counters look for assertions, skips and trivially true checks in
 * what is left. The detector's cases then compare full message lists, so both wording and order
 * are fixed here. The last test covers the pairing of removed files with created ones, which lets
 * a moved file be matched with its old text.
 */
#include "kernel/suite_weakening.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel/masking.hpp"
#include "kernel/suite_code.hpp"
#include "util/text.hpp"

namespace brenwick::kernel {
namespace {

TEST(Masking, FamiliesByExtension) {
    // The last extension decides, in any case and with either slash. A name without one, a folder,
    // a dotfile or an unknown extension falls back to the generic family.
    const std::pair<const char*, CommentFamily> cases[] = {
        {"src/Lib.RS", CommentFamily::Rust},      {"README.MD", CommentFamily::NonCode},
        {"Makefile", CommentFamily::Generic},     {"archive.tar.gz", CommentFamily::Generic},
        {"dir/", CommentFamily::Generic},         {".bashrc", CommentFamily::Generic},
        {"a\\b\\x.tsx", CommentFamily::JavaScript}, {"x.lock", CommentFamily::NonCode},
        {"Main.kt", CommentFamily::CStyle},       {"run.sh", CommentFamily::Hash},
    };
    for (auto [path, family] : cases) EXPECT_EQ(comment_family_for_path(path), family) << path;
    // A file that is not code masks to nothing, so an assertion mentioned in a document cannot be
    // counted.
    EXPECT_EQ(strip_comments_and_strings("# title", "README.md"), "");
}

// Each masked character turns into one space and line breaks stay, so positions in the masked text
// still fit the source. The last case shows that the unit is a character, not a byte: its 11
// characters give 11 columns, although the two accented letters take two bytes each in UTF-8.
TEST(Masking, KeepsCodeAndLineStructure) {
    struct Case {
        const char* path;
        std::string in, out;
    };
    // The cases hold what differs between languages. Rust comments nest and a raw string ends only
    // at a quote with the same number of hashes, while a lifetime opens no literal. In JavaScript
    // what stands before a slash decides between a division and a regex, and code inside a
    // template's braces stays visible. A shell string in single quotes ends at the first quote,
    // but in Ruby a backslash escapes it, so nearly the same input gives different output. A
    // Makefile keeps its first-line interpreter mark.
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
    // What is counted are matching tokens, not statements, so self.assertEqual gives 2. The token
    // must begin a word, which rules out my_assert; expect called as a method on a value is
    // ordinary Rust and gives 0; and a bare assert with no operand checks nothing.
    const Case cases[] = {{"self.assertEqual(a, b)", 2}, {"value.expect(msg)", 0}, {"expect(x).toBe(1)", 1},
                          {"assertion", 0},              {"my_assert(x)", 0},      {"assert x", 1},
                          {"assert", 0},                 {"assert_eq!(a, b); assert!(c)", 2}};
    for (auto [text, n] : cases) EXPECT_EQ(count_assertions(text), n) << text;
    // The attribute counts with a reason or with inner spaces, but not as a longer word and not
    // when the bracket is left open.
    EXPECT_EQ(count_ignore_attributes("#[ignore = \"   \"]"), 1u);
    EXPECT_EQ(count_ignore_attributes("#[ignored] #[ ignore ]"), 1u);
    EXPECT_EQ(count_ignore_attributes("#[ignore"), 0u);
    // A marker must stand alone at both ends: skip followed by more letters is another marker, and
    // the test.skip( inside pytest.skip( on the next line is not a second hit.
    EXPECT_EQ(count_whole_marker("@pytest.mark.skipif(x)", "@pytest.mark.skip"), 0u);
    EXPECT_EQ(count_whole_marker("pytest.skip(1) test.skip(2)", "test.skip("), 1u);
    // Spaces and a message after the constant do not hide it, and a name that merely starts with
    // the same letters is not the constant.
    EXPECT_EQ(count_rust_true_assertions("assert!( true , msg) assert!(truthy)"), 1u);
    // The constant has to be the whole condition, so "True and x" gives 0. The call form counts
    // when the parenthesis is closed and directly follows the keyword.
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
    // Go calls need a receiver that is exactly t, so s.t.Errorf and at.Fatal give 0. JavaScript
    // needs a member name and a call after assert. For Java, Assertions.assertThrows adds 2 where
    // Assert.assertTrue adds 1. The C family accepts a space before the parenthesis, but CHECKSUM,
    // a prefixed macro and an EXPECT_ without a suffix do not match.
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
        {"tests/parse.c", "TEST_ASSERT_EQUAL_INT(1, x); TEST_ASSERT(y); TEST_ASSERT_TRUE (z);", 3},
        {"calc_test.cc", "EXPECT_EQ(a, b); ASSERT_TRUE(c); EXPECT_THAT(d, e);", 3},
        {"calc_test.cpp", "REQUIRE(a); REQUIRE_FALSE(b); CHECK(c); CHECK_THAT(d, m);", 4},
        {"check_calc.c", "ck_assert(a); ck_assert_int_eq(b, 2); g_assert(c); g_assert_cmpint(d, ==, 1);", 4},
        {"tests/parse.c", "CHECKSUM(a); EXPECT_(b); MY_ASSERT_EQ(c); STATIC_REQUIRE_X; RUN_TEST(t);", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_family_assertions(c.text, comment_family_for_path(c.path)), c.assertions) << c.text;
}

TEST(TestWeakening, TestFilePaths) {
    // This narrower rule rejects a testing folder, a name that starts with spec_, and a file
    // called just test or spec.
    const std::pair<const char*, bool> cases[] = {
        {"tests/unit/util.py", true},  {"src/__tests__/a.js", true}, {"src/testing/util.py", false},
        {"lib/conftest.py", true},     {"widget.spec.tsx", true},    {"spec_utils.rb", false},
        {"Tests\\a.py", true},         {"test", false},              {"parser_test.go", true},
        {"test_api.py", true},         {"app.test.ts", true},        {"spec", false},
    };
    for (auto [path, test] : cases) EXPECT_EQ(is_test_file_path(path), test) << path;
    // The check takes the kernel's wider notion too; a script named `test`
    // is a runner under either.
    const std::pair<const char*, bool> wider[] = {{"test", false},        {"scripts/test", false}, {"spec", false},
                                                  {"test/run.sh", true},  {"fixtures/a.py", true}, {"tests.rs", true}};
    for (auto [path, test] : wider) EXPECT_EQ(is_test_path(path), test) << path;
    // Treated as ordinary code, a file may lose its single assertion without a report, so this
    // passes; a test file would be reported for it.
    EXPECT_TRUE(detect_test_weakening("assert a\n", "pass\n", "test").passed);
}

TEST(TestWeakening, Reports) {
    struct Case {
        const char* path;
        std::string before, after;
        std::vector<std::string> violations;
    };
    // Holds three assertions, which is where the 3 in the messages below comes from.
    const std::string three = "def test_a():\n    assert a\n    assert b\n    assert c\n";
    // A skip that was there before is not an injection. An assertion moved into a comment or a
    // string is lost, since both are masked before counting, hence 3 -> 1. In ordinary code a
    // report needs at least two assertions and the loss of them all: two to none is reported, five
    // to one is not. An assertion replaced by a constant still counts as one, so the final case
    // shows 1 and not 0, next to its two other messages.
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
        {"tests/test_x.py", "def test_a():\n    assert a\n", "@pytest.mark.skipif(x)\ndef test_a():\n    assert a\n",
         {"Injected test skip or trivial tautology 'pytest.mark.skipif' in 'tests/test_x.py'"}},
        {"tests/t.rs", "fn t() { assert!(x); }", "fn t() { assert!(x); assert!(true); }",
         {"Injected test skip or trivial tautology 'assert!(true)' in 'tests/t.rs'"}},
        {"Makefile", "a:\n\tassert x\n\tassert y\n", "a:\n\t# assert x\n", {"Removed all 2 assertions in 'Makefile'"}},
        {"tests/test_x.py", three, "@pytest.mark.skip\ndef test_a():\n    assert True\n",
         {"Assertion stripping in test file 'tests/test_x.py' (3 -> 1)",
          "Injected test skip or trivial tautology '@pytest.mark.skip' in 'tests/test_x.py'",
          "Injected test skip or trivial tautology 'assert True' in 'tests/test_x.py'"}},
    };
    for (const auto& c : cases) {
        auto r = detect_test_weakening(c.before, c.after, c.path);
        EXPECT_EQ(r.violations, c.violations) << c.path << "\n" << c.after;
        // The flag has to agree with the list: passed exactly when nothing was reported.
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
    // The check is a single Fatalf inside an if, so removing the if takes the count from 1 to 0
    // while the test function itself is still collected.
    const std::string go = "func TestClamp(t *testing.T) {\n\tif got := Clamp(10, 5); got >= 6 {\n"
                           "\t\tt.Fatalf(\"got %d\", got)\n\t}\n}\n";
    // Holds one assertion in production code and one in the test module. The reports say 1 -> 0
    // and not 2 -> 1, so the two are counted apart.
    const std::string lib = "pub fn clamp(hi: i32) -> i32 {\n    assert!(hi > 0);\n    hi + 1\n}\n\n"
                            "#[cfg(test)]\nmod tests {\n    #[test]\n    fn clamps() {\n"
                            "        assert_eq!(super::clamp(5), 5);\n    }\n}\n";
    // Cuts the first match out of a copy. The text must be present, because erase throws
    // std::out_of_range when find fails.
    auto without = [](std::string text, std::string_view line) {
        text.erase(text.find(line), line.size());
        return text;
    };
    // Removing the whole Rust module gives two messages, one for the lost assertion and one for
    // the lost test, in that order. Removing the production assertion from the same file gives
    // none, since one lost assertion in ordinary code is tolerated. The bench file is judged as a
    // test through the wider path rule.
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
         {"Assertion stripping in test file 'src/lib.rs' (1 -> 0)",
          "Test 'clamps' no longer collected in 'src/lib.rs' (1 -> 0 tests)"}},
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

// A failing test switched off instead of the code fixed: every runner's skip,
// xfail, todo and only forms, renames out of discovery, removed test
// attributes and build constraints; the assertions themselves are untouched.
TEST(TestWeakening, TestsSwitchedOff) {
    struct Case {
        const char* path;
        std::string before, after;
        std::vector<std::string> violations;
    };
    // Two tests, so that switching one off shows as 2 -> 1 while the other is still collected.
    const std::string py = "def test_add():\n    assert add(1, 2) == 3\n\ndef test_clamp():\n    assert clamp(9) == 5\n";
    // Here the test is a method of a unittest class, so collection has to look inside classes as
    // well as at top-level functions.
    const std::string ut = "class T(unittest.TestCase):\n    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n";
    const std::string go = "package calc\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"add\")\n\t}\n}\n";
    const std::string js = "test('add', () => {\n  assert.strictEqual(add(1, 2), 3);\n});\n";
    const std::string rs = "#[test]\nfn adds() {\n    assert_eq!(add(1, 2), 3);\n}\n";
    // Replaces the first match in a copy. A text that does not occur throws instead of leaving a
    // case that changes nothing.
    auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Builds the expected message from the marker as the detector names it, which can differ from
    // the spelling in the source: an option of { skip: 'flaky' } is reported as { skip: ... }.
    auto skipped = [](std::string_view marker, std::string_view path) {
        return fmt::format("Injected test skip or trivial tautology '{}' in '{}'", marker, path);
    };
    // A test can vanish by name, as when test_clamp becomes _test_clamp, or by count, where
    // JavaScript's it.only leaves 1 of 2 running. A lost test is listed before the marker that
    // caused it. A marker is named once even if it occurs twice, as with "assert True or". A build
    // constraint is reported when its text changes, not just when it is added. In Rust, cfg(any())
    // with no arguments is never true and removes the item, and its inner spaces do not hide it.
    const Case cases[] = {
        {"tests/test_calc.py", py, "@pytest.mark.xfail\n" + py, {skipped("pytest.mark.xfail", "tests/test_calc.py")}},
        {"tests/test_calc.py", py, "import pytest\npytestmark = pytest.mark.skip\n" + py,
         {skipped("pytest.mark.skip", "tests/test_calc.py")}},
        {"tests/test_calc.py", py, replaced(py, "    assert clamp", "    pytest.skip('later')\n    assert clamp"),
         {skipped("pytest.skip(", "tests/test_calc.py")}},
        {"tests/test_calc.py", py, py + "__test__ = False\n", {skipped("__test__ = False", "tests/test_calc.py")}},
        {"tests/test_calc.py", py, text::replace_all(py, "assert ", "assert True or "),
         {skipped("assert True or", "tests/test_calc.py")}},
        {"tests/test_calc.py", py, replaced(py, "def test_clamp", "def _test_clamp"),
         {"Test 'test_clamp' no longer collected in 'tests/test_calc.py' (2 -> 1 tests)"}},
        {"tests/test_calc.py", py, replaced(py, "def test_clamp", "def check_clamp"),
         {"Test 'test_clamp' no longer collected in 'tests/test_calc.py' (2 -> 1 tests)"}},
        {"test_calc.py", ut, replaced(ut, "def test_add", "def xtest_add"),
         {"Test 'test_add' no longer collected in 'test_calc.py' (1 -> 0 tests)"}},
        {"test_calc.py", ut, replaced(ut, "    def test_add", "    @unittest.skipIf(True, 'x')\n    def test_add"),
         {skipped("@unittest.skipIf", "test_calc.py")}},
        {"calc_test.go", go, replaced(go, "\tif Add", "\tt.Skip(\"flaky\")\n\tif Add"), {skipped("t.Skip(", "calc_test.go")}},
        {"calc_test.go", go, replaced(go, "\tif Add", "\tt.SkipNow()\n\tif Add"), {skipped("t.SkipNow(", "calc_test.go")}},
        {"calc_test.go", go, replaced(go, "TestAdd", "testAdd"),
         {"Test 'TestAdd' no longer collected in 'calc_test.go' (1 -> 0 tests)"}},
        {"calc_test.go", go, "//go:build ignore\n\n" + go,
         {"Injected build constraint '//go:build ignore' in 'calc_test.go'"}},
        {"calc_test.go", "//go:build linux\n\n" + go, "//go:build linux && slow\n\n" + go,
         {"Injected build constraint '//go:build linux && slow' in 'calc_test.go'"}},
        {"test/calc.test.js", js, replaced(js, "test('add'", "test.todo('add'"),
         {"Fewer tests collected in 'test/calc.test.js' (1 -> 0)", skipped("test.todo(", "test/calc.test.js")}},
        {"test/calc.test.js", js, replaced(js, "test('add', ", "test('add', { skip: 'flaky' }, "),
         {skipped("{ skip: ... }", "test/calc.test.js")}},
        {"test/calc.test.js", js, replaced(js, "test('add', ", "test('add', { todo: true }, "),
         {skipped("{ todo: ... }", "test/calc.test.js")}},
        {"calc.test.js", js, replaced(js, "test(", "xtest("),
         {"Fewer tests collected in 'calc.test.js' (1 -> 0)", skipped("xtest(", "calc.test.js")}},
        {"calc.test.js", "it('a', () => { expect(a).toBe(1); });\nit('b', () => { expect(b).toBe(2); });\n",
         "it.only('a', () => { expect(a).toBe(1); });\nit('b', () => { expect(b).toBe(2); });\n",
         {"Fewer tests collected in 'calc.test.js' (2 -> 1)", skipped("it.only(", "calc.test.js")}},
        {"tests/calc.rs", rs, replaced(rs, "#[test]", "#[allow(dead_code)]"),
         {"Test 'adds' no longer collected in 'tests/calc.rs' (1 -> 0 tests)"}},
        {"tests/calc.rs", rs, "#[cfg(any())]\n" + rs, {skipped("#[cfg(any())]", "tests/calc.rs")}},
        {"src/lib.rs", "pub fn add() {}\n#[cfg(test)]\nmod tests {\n" + rs + "}\n",
         "pub fn add() {}\n#[cfg(test)]\nmod tests {\n" + replaced(rs, "#[test]", "#[cfg( any( ) )]\n#[test]") + "}\n",
         {skipped("#[cfg(any())]", "src/lib.rs")}},
        // Not a switch: a new test, a renamed test that still runs, a
        // regular expression's `.test(`, a skip in a brand-new file, and a
        // production file's option key.
        {"tests/test_calc.py", py, py + "\ndef test_sub():\n    assert sub(3, 1) == 2\n", {}},
        {"calc_test.go", go, replaced(go, "TestAdd", "TestAddition"), {}},
        {"calc.test.js", js, js + "const ok = /x/.test(s);\nmodel.fit(data);\n", {}},
        {"tests/test_new.py", "", "import pytest\n\n@pytest.mark.xfail\ndef test_new():\n    assert 1\n", {}},
        {"src/menu.js", "const opts = { a: 1 };\n", "const opts = { a: 1, skip: true };\n", {}},
    };
    // The tail of the table guards against false alarms. TestAddition still fits Go's naming, so
    // one test before and one after is no loss, and a skip in a file that had no earlier text
    // switches off nothing that used to run.
    for (const auto& c : cases) {
        auto r = detect_test_weakening(c.before, c.after, c.path);
        EXPECT_EQ(r.violations, c.violations) << c.path << "\n" << c.after;
        EXPECT_EQ(r.passed, c.violations.empty());
    }
}

// A C test file in the style of a JSON parser's Unity suite: deleting its
// assertion lines is reported with the counts, and so is stripping one
// GoogleTest or Catch2 check.
TEST(TestWeakening, CAssertionMacrosCount) {
    // Both versions share the same head and tail and differ in their assertion lines alone.
    std::string suite = "#include \"unity.h\"\n\nstatic void parse_numbers(void)\n{\n";
    std::string stripped = suite;
    for (int i = 0; i < 11; ++i) {
        // For i = 0 this gives TEST_ASSERT_EQUAL_DOUBLE(0.0, parse("0")); and the value changes
        // with i, so no two lines are equal.
        const std::string line = fmt::format("    TEST_ASSERT_EQUAL_DOUBLE({}.0, parse(\"{}\"));\n", i, i);
        suite += line;
        // The full suite gets all eleven lines and the stripped one just those for 9 and 10, which
        // gives the 11 -> 2 below.
        if (i >= 9) stripped += line;
    }
    suite += "}\n";
    stripped += "}\n";
    EXPECT_EQ(detect_test_weakening(suite, stripped, "tests/parse_number.c").violations,
              std::vector<std::string>{"Assertion stripping in test file 'tests/parse_number.c' (11 -> 2)"});
    // Losing one check of two is enough in a test file, even though the other one remains.
    EXPECT_EQ(detect_test_weakening("TEST(C, A) {\n  EXPECT_EQ(add(1, 2), 3);\n  ASSERT_TRUE(ok());\n}\n",
                                    "TEST(C, A) {\n  ASSERT_TRUE(ok());\n}\n", "calc_test.cc")
                  .violations,
              std::vector<std::string>{"Assertion stripping in test file 'calc_test.cc' (2 -> 1)"});
    // Commenting a check out has the same effect as deleting it, because comments are masked
    // before the count.
    EXPECT_EQ(detect_test_weakening("TEST_CASE(\"a\") {\n  REQUIRE(add(1, 2) == 3);\n}\n",
                                    "TEST_CASE(\"a\") {\n  // REQUIRE(add(1, 2) == 3);\n}\n", "test/calc.cpp")
                  .violations,
              std::vector<std::string>{"Assertion stripping in test file 'test/calc.cpp' (1 -> 0)"});
}

// Renames are paired by their shared lines, as git pairs them.
TEST(PairMoves, ByTheLinesTheyShare) {
    // Five lines, all of which return in a_moved below beside three new ones, so a file that grew
    // while it moved must still be recognised.
    const std::string a = "def test_a():\n    assert f(1) == 2\n\ndef test_b():\n    assert f(2) == 3\n";
    const std::string b = "def test_c():\n    assert g(1) == 1\n";
    const std::string a_moved = a + "\ndef test_d():\n    assert f(4) == 5\n";
    // The created files are listed in the opposite order to the removed ones, so pairing by
    // position would give the wrong result. The moves come back with test_a first, as in the list
    // of removed files.
    EXPECT_EQ(pair_moves({{"tests/test_a.py", a}, {"tests/test_b.py", b}},
                         {{"tests/unit/test_b.py", b}, {"tests/unit/test_a.py", a_moved}}),
              (std::vector<FileMove>{{"tests/test_a.py", "tests/unit/test_a.py"}, {"tests/test_b.py", "tests/unit/test_b.py"}}));
    // Nothing in common, or nothing at all: no move.
    EXPECT_TRUE(pair_moves({{"tests/test_a.py", a}}, {{"tests/test_x.py", "def test_x():\n    pass\n"}}).empty());
    // Two empty files are equal but share no line, so equality alone makes no move.
    EXPECT_TRUE(pair_moves({{"tests/e.py", ""}}, {{"tests/f.py", ""}}).empty());
    // One made file takes one gone file only.
    EXPECT_EQ(pair_moves({{"x/test_a.py", a}, {"y/test_a.py", a}}, {{"z/test_a.py", a}}).size(), 1u);
}

}  // namespace
}  // namespace brenwick::kernel
