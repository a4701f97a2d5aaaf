/*
 * Checks what the guard makes of added lines: whether a line is only a comment, whether it brings
 * a new panic hazard into Rust code, and whether a change touches test code. The scan tests write
 * small source files into a temporary repository and describe the change by hand as a DiffFile,
 * without a real diff. The file supplies the context and the DiffFile says which lines are new, so
 * the line numbers given must match the text written. Editing a sample source therefore means
 * recounting the expected lines.
 */
#include <gtest/gtest.h>

#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "repo_fixture.hpp"

namespace brenwick::guard {
namespace {

using testing::TempRepo;

// The marker alone does not decide: `*` needs a space, a slash or the end of the line after it, so
// the dereference `*x` stays code, and `--` needs a space and text, so `--x` stays code. A comment
// after code, as in `x // y`, does not make the line a comment.
TEST(CommentOrBlankLine, Table) {
    for (const char* yes : {"", "   ", "// x", "# note", "#[test]", "#include <x>", "/* a", "* b", "*", "*/", "-- x"})
        EXPECT_TRUE(is_comment_or_blank_line(yes)) << yes;
    for (const char* no : {"*x", "--x", "let a = 1;", "--", "x // y"})
        EXPECT_FALSE(is_comment_or_blank_line(no)) << no;
}

// A file written to the working tree and scanned with `all`, every line of
// it counted as added.
std::vector<GuardFinding> panics_in(const std::string& path, const std::string& text) {
    TempRepo dir(false);
    dir.write(path, text);
    DiffFile f;
    f.path = path;
    std::uint64_t n = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        f.added_lines.push_back({++n, text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos)});
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    detail::BlobReader reader(dir.root());
    return detail::find_new_panic_hazards(reader, dir.root(), path, f, true);
}

TEST(PanicHazards, UnwrapAndExpectOnAddedProductionLines) {
    auto f = panics_in("src/lib.rs",
                       "fn a(cfg: &M) -> i32 {\n"
                       "    let v = cfg.get(\"k\").unwrap();\n"
                       "    let w = cfg.get(\"a\").unwrap().x.unwrap();\n"
                       "    let z = cfg.get(\"b\").unwrap().y.expect(\"x\");\n"
                       "    let c = || cfg.get(\"c\").unwrap();\n"
                       "    let ok = cfg.get(\"d\").unwrap_or(0) + cfg.e().unwrap_or_default();\n"
                       "    let p = Option::unwrap(x); let q = r.expect_err(\"e\");\n"
                       "    // cfg.get(\"k\").unwrap()\n"
                       "    0\n}\n"
                       "impl S { fn m(&self) { self.x\n        .unwrap(); } }\n");
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].line, 2u);
    EXPECT_EQ(f[0].severity, GuardSeverity::High);
    EXPECT_EQ(f[0].category, GuardCategory::PanicHazard);
    EXPECT_EQ(f[0].message, "New `.unwrap()` panic hazard introduced in production Rust code");
    EXPECT_EQ(f[0].snippet, "let v = cfg.get(\"k\").unwrap();");
    EXPECT_EQ(f[1].line, 3u);  // two unwraps on one line: one finding
    // The outer call first: the expect, then the unwrap in its receiver.
    EXPECT_EQ(f[2].line, 4u);
    EXPECT_EQ(f[2].severity, GuardSeverity::Warn);
    EXPECT_EQ(f[3].line, 4u);
    EXPECT_EQ(f[3].severity, GuardSeverity::High);
    EXPECT_EQ(f[4].line, 5u);  // inside a closure
    EXPECT_EQ(f[5].line, 12u);  // the line of `.unwrap()`, not of the receiver
}

// The exemption comes from an enclosing item, an inner attribute of the module or file, or a test
// attribute on the function, even with doc comments and other attributes in between. Const and
// static initialisers are exempt too; Rust evaluates them at compile time, so a panic there stops
// the build and not the program.
TEST(PanicHazards, TestAndConstContextsAreExempt) {
    for (const char* text : {
             "#[cfg(test)]\nmod tests { fn f() { x.unwrap(); } }\n",
             "mod tests {\n    #![cfg(test)]\n    fn f() { x.unwrap(); }\n}\n",
             "#[test]\nfn t() { x.unwrap(); }\n",
             "#[rt::test]\n/// doc\n#[ignore]\nfn t() { x.unwrap(); }\n",
             "#[rstest]\nfn t() { x.unwrap(); }\n",
             "#[test_case(1)]\nfn t(a: u8) { x.unwrap(); }\n",
             "const C: u8 = X.unwrap();\nstatic S: u8 = Y.unwrap();\n",
             "#![cfg(test)]\nfn f() { x.unwrap(); }\n",
         }) {
        EXPECT_TRUE(panics_in("src/lib.rs", text).empty()) << text;
    }
}

TEST(PanicHazards, FileFilters) {
    const std::string body = "fn f() { x.unwrap(); }\n";
    EXPECT_TRUE(panics_in("tests/api.rs", body).empty());
    EXPECT_TRUE(panics_in("src/foo_test.rs", body).empty());
    // A name that is nothing but `.rs` is not taken as a Rust file, whereas the extension itself
    // matches in either case, as the last line shows.
    EXPECT_TRUE(panics_in("src/.rs", body).empty());
    EXPECT_TRUE(panics_in("src/lib.py", body).empty());
    EXPECT_EQ(panics_in("src/LIB.RS", body).size(), 1u);
}

TEST(PanicHazards, OnlyAddedLinesCount) {
    TempRepo dir(false);
    dir.write("src/lib.rs", "fn f() {\n    x.unwrap();\n    // mentions unwrap\n}\n");
    DiffFile f;
    f.path = "src/lib.rs";
    f.added_lines = {{3, "    // mentions unwrap"}};
    detail::BlobReader reader(dir.root());
    EXPECT_TRUE(detail::find_new_panic_hazards(reader, dir.root(), "src/lib.rs", f, true).empty());
    // With status D even a listed line that holds a real unwrap gives nothing, although the file
    // is still in the working tree.
    f.status = 'D';
    f.added_lines = {{2, "    x.unwrap();"}};
    EXPECT_TRUE(detail::find_new_panic_hazards(reader, dir.root(), "src/lib.rs", f, true).empty());
}

TEST(DiffTouchesTests, MeaningfulLinesInTestCode) {
    TempRepo dir(false);
    dir.write("src/lib.rs",
              "fn prod() {\n    let a = 1;\n}\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn t() {\n        assert!(true);\n    }\n}\n");
    dir.write("app/login.py", "def helper():\n    return 1\n\ndef test_login():\n    assert helper() == 1\n");
    auto touches = [&](std::string path, std::vector<AddedLine> lines, char status = 'M') {
        DiffFile f;
        f.path = std::move(path);
        f.added_lines = std::move(lines);
        f.status = status;
        return diff_touches_tests(dir.root(), {f}, false);
    };

    // tests/a.rs is not written to the repository, so here the path alone marks it as test code
    // and only the text of the lines decides.
    EXPECT_FALSE(touches("tests/a.rs", {{1, "// note"}, {2, "# note"}, {3, "-- x"}}));
    EXPECT_TRUE(touches("tests/a.rs", {{1, "let x = 1;"}}));
    EXPECT_TRUE(touches("src/lib.rs", {{8, "        assert!(true);"}}));
    EXPECT_FALSE(touches("src/lib.rs", {{2, "    let a = 1;"}}));
    EXPECT_TRUE(touches("app/login.py", {{5, "    assert helper() == 1"}}));
    EXPECT_FALSE(touches("app/login.py", {{2, "    return 1"}}));
    EXPECT_FALSE(touches("tests/a.rs", {{1, "let x = 1;"}}, 'D'));
}

// Each language's way of marking a test is still found, and a file whose
// test words stand only in strings has no test code.
TEST(DiffTouchesTests, EachLanguagesTestFormsAndTestWordsInStrings) {
    TempRepo dir(false);
    dir.write("app/cases.py", "class TestLogin:\n    def check(self):\n        assert 1\n\n@mark\nasync  def test_a():\n    x = 1\n");
    dir.write("app/words.py", "MSG = \"run the test_ suite in class Test\"\nx = 1\n");
    dir.write("pkg/calc.go", "package calc\n\nfunc (s *S) TestAdd(t *testing.T) {\n\tx := 1\n}\n");
    dir.write("web/calc.js", "function test_add() {\n  return 1;\n}\n");
    auto touches = [&](std::string path, std::uint64_t line) {
        DiffFile f;
        f.path = std::move(path);
        // The added text is the same for all cases and often differs from what the file holds at
        // that line, so the results rest on the path and the line number.
        f.added_lines = {{line, "x = 1"}};
        f.status = 'M';
        return diff_touches_tests(dir.root(), {f}, false);
    };
    EXPECT_TRUE(touches("app/cases.py", 3));
    EXPECT_TRUE(touches("app/cases.py", 7));
    EXPECT_FALSE(touches("app/words.py", 2));
    EXPECT_TRUE(touches("pkg/calc.go", 4));
    EXPECT_TRUE(touches("web/calc.js", 2));
}

}  // namespace
}  // namespace brenwick::guard
