/*
 * Follows the hazard audit from a single text to a whole repository. audit_source_text labels the
 * language and cuts the text into targets, by line scanner or syntax tree, with one finding per
 * target. collect_audit_files chooses which files are read, and audit_repository sums their
 * reports while calling a progress callback. The cancel flag is shared by the whole process, so a
 * test that uses it has to clear it first.
 */
#include "bug_hunter/hazard_audit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bug_hunter/fixture.hpp"

namespace brenwick::bug_hunter {
namespace {

using testing::TempTree;
namespace stdfs = std::filesystem;

// Keeps the order of the findings, so comparisons also check that targets come in text order.
std::vector<std::string> names(const FileAuditReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.findings) out.push_back(f.function_name);
    return out;
}

TEST(FallbackLanguageLabel, FollowsTheExactExtension) {
    struct Case {
        const char* path;
        const char* label;
    };
    // The match is case-sensitive, so `X.RS` is only "Source". Dotfiles, names without an
    // extension, `..` and a trailing slash end there too.
    for (const auto& c : {Case{"a/b.rs", "Rust"}, Case{"x.tsx", "TypeScript"}, Case{"x.hpp", "C/C++"},
                          Case{"x.dart", "Dart"}, Case{"X.RS", "Source"}, Case{".bashrc", "Source"},
                          Case{"Makefile", "Source"}, Case{"..", "Source"}, Case{"dir/", "Source"},
                          Case{"x.java", "Java"}}) {
        EXPECT_EQ(fallback_language_label(c.path), c.label) << c.path;
    }
}

// The line scanner cuts targets at header lines; a C file is never parsed
// into a tree, so it takes this path.
TEST(LineScanner, HeaderRulesNameTheTargets) {
    struct Case {
        const char* line;
        const char* name;  // nullptr: not a header
    };
    for (const auto& c : {Case{"def ratio(a, b):", "ratio"}, Case{"pub fn parse<T>(x: T)", "parse"},
                          Case{"fn  spaced (x)", "spaced"}, Case{"  async function load(u) {", "load"},
                          Case{"export default function f() {", nullptr}, Case{"class Foo extends Bar {", nullptr}}) {
        std::string text = std::string(c.line) + "\n  x = 1;\n";
        auto r = audit_source_text("unit.c", text);
        ASSERT_EQ(r.findings.size(), 1u) << c.line;
        EXPECT_EQ(r.findings[0].function_name, c.name ? c.name : "<module>") << c.line;
        EXPECT_EQ(r.findings[0].line_number, c.name ? 2u : 1u) << c.line;
    }
}

TEST(LineScanner, DartAddsClassAndTypedSignatureHeaders) {
    auto r = audit_source_text("w.dart",
                               "class Foo extends Bar {\n  int a = 1;\n}\nabstract class Shape {\n}\n"
                               "Future<void> main() async {\n  run();\n}\nvoid build() {\n}\n"
                               "static void paint() {\n}\n");
    EXPECT_EQ(names(r), (std::vector<std::string>{"Foo", "Shape", "main", "build"}));
    // "static void paint" has a blank in its candidate name: a body line of build.
    EXPECT_EQ(r.language, "Dart");
}

TEST(LineScanner, CountsAndLineNumbersOfADivision) {
    const std::string lf = "int x;\nfunction ratio(a, b) {\n  return a / b;\n}\nfunction safe(a) {\n  return a + 1;\n}\n";
    // The same text with CRLF endings must give the same names, counts and line numbers.
    std::string crlf;
    for (char ch : lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    for (const auto& text : {lf, crlf}) {
        auto r = audit_source_text("m.c", text);
        EXPECT_EQ(r.file_path, "m.c");
        EXPECT_EQ(r.language, "C/C++");
        // `int x;` stands before the first header, so it forms a `<module>` target of its own and
        // makes the total three, not two.
        ASSERT_EQ(names(r), (std::vector<std::string>{"<module>", "ratio", "safe"}));
        EXPECT_EQ(r.total_targets, 3u);
        EXPECT_EQ(r.vulnerable_targets, 1u);
        EXPECT_EQ(r.hardened_targets, 2u);
        EXPECT_TRUE(r.findings[1].report.outcome.vulnerable);
        EXPECT_EQ(r.findings[1].line_number, 3u);
        EXPECT_EQ(r.findings[2].line_number, 6u);
    }
}

TEST(LineScanner, EmptyTextHasNoTargets) {
    auto r = audit_source_text("e.kt", "");
    EXPECT_EQ(r.total_targets, 0u);
    EXPECT_TRUE(r.findings.empty());
    EXPECT_EQ(r.language, "Kotlin");
}

TEST(AuditSourceText, ParsedLanguagesUseTheSyntaxTree) {
    // The capitalised extension is still parsed; the line scanner would call it "Source".
    auto r = audit_source_text("lib.RS", "fn first(v: Vec<u8>) -> u8 {\n    *v.first().unwrap()\n}\n");
    EXPECT_EQ(r.language, "Rust");
    EXPECT_EQ(r.vulnerable_targets, 1u);
}

class Walk : public TempTree {};

TEST_F(Walk, PicksSourceFilesAndSkipsTestsBuildAndHiddenEntries) {
    // Extensions match in any case here, unlike in the fallback label. Whole folders drop out by
    // name (tests, node_modules, target, build, hidden ones), and so do test_api.py and
    // parser_test.rs, while tests.py and my_test.py stay.
    for (const char* rel : {"src/a.py", "src/Main.RS", "src/App.TSX", "src/tests.py", "src/my_test.py", "lib/b.go",
                            "src/test_api.py", "src/parser_test.rs", "tests/t.py", "test/t.py", "__tests__/t.js",
                            "node_modules/x.js", "target/y.rs", ".github/z.py", ".env", "src/readme.md",
                            "build/gen.c", "src/__pycache__/c.py"}) {
        write(rel, "x = 1\n");
    }
    stdfs::create_directory_symlink(root_ / "src", root_ / "linked");
    std::vector<stdfs::path> files;
    collect_audit_files(root_, true, files);
    std::set<std::string> rel;
    // A set makes the check independent of the order of the walk.
    for (const auto& f : files) rel.insert(stdfs::relative(f, root_).generic_string());
    EXPECT_EQ(rel, (std::set<std::string>{"src/a.py", "src/Main.RS", "src/App.TSX", "src/tests.py",
                                          "src/my_test.py", "lib/b.go"}));
}

TEST_F(Walk, StopsAtTheFileCap) {
    // The files are spread over d0 to d6, at most 288 in each, so the cap has to hold for the list
    // as a whole and not per folder.
    for (int i = 0; i < 2010; ++i) write(stdfs::path("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".c"), "");
    std::vector<stdfs::path> files;
    collect_audit_files(root_, true, files);
    EXPECT_EQ(files.size(), kMaxAuditFiles);
}

TEST_F(Walk, RepositoryTotalsProgressAndUnreadableFiles) {
    write("a.c", "function f(a, b) {\n  return a / b;\n}\n");
    write("b.c", "function g(a) {\n  return a;\n}\n");
    write("bad.c", std::string("\xff\xfe bad", 6));
    auto r = audit_repository(root_, true);
    EXPECT_EQ(r.root_path, root_.string());
    EXPECT_EQ(r.files_scanned, 2u);  // the invalid UTF-8 file is left out
    EXPECT_EQ(r.file_reports.size(), 2u);
    EXPECT_EQ(r.total_targets, 2u);  // a blank "<module>" is not a target
    EXPECT_EQ(r.total_vulnerable, 1u);
    // Each target is either hardened or vulnerable, so the two totals must add up: here g is
    // hardened and f, with its division, is vulnerable.
    EXPECT_EQ(r.total_targets, r.total_hardened + r.total_vulnerable);
}

TEST(AuditProgress, EveryFifteenthAndTheLastFile) {
    std::vector<std::size_t> shown;
    // Positions count from 1 and an empty message means there is nothing to show. 15 and 30 appear
    // as multiples of fifteen, 31 only because it is the last.
    for (std::size_t i = 1; i <= 31; ++i) {
        if (!audit_progress_message(i, 31, "/x/name.py").empty()) shown.push_back(i);
    }
    EXPECT_EQ(shown, (std::vector<std::size_t>{15, 30, 31}));
    EXPECT_EQ(audit_progress_message(15, 31, "/x/name.py"), "Auditing [15/31] AST symbols in `name.py`...");
}

TEST_F(Walk, CancelFlagEndsTheLoopBeforeTheNextFile) {
    for (int i = 0; i < 5; ++i) write("f" + std::to_string(i) + ".c", "function f() {\n}\n");
    // Clears a request that an earlier test in the same process may have left, which would
    // otherwise end this audit early.
    take_audit_cancel();
    auto r = audit_repository(root_, true, [](std::size_t i, std::size_t, const stdfs::path&) {
        if (i == 2) request_audit_cancel();
    });
    EXPECT_EQ(r.files_scanned, 2u);  // the file under way finishes; the third never starts
    // Taking the flag returns it and resets it in one step, so the check on the next line must
    // find it cleared.
    EXPECT_TRUE(take_audit_cancel());
    EXPECT_FALSE(audit_cancel_requested());
}

}  // namespace
}  // namespace brenwick::bug_hunter
