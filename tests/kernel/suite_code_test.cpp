/*
 * Checks how the kernel tells test code from the code under test, by path, by project settings and
 * by the syntax inside a file. SuiteFiles gathers evidence through its add calls and is then asked
 * about paths, so what a project declares has to be fed in before the questions. For Rust and
 * Python, line ranges mark the tests inside a source file; the same notion decides whether an edit
 * touched tests, puts old tests back around a new fix, and keeps automatic repair away from test
 * lines.
 */
#include "kernel/suite_code.hpp"

#include <gtest/gtest.h>

#include "kernel/failure_frames.hpp"
#include "kernel/line_mutations.hpp"
#include "session_store/temp_dir.hpp"
#include "support/trace_fixtures.hpp"
#include "util/fs.hpp"

namespace brenwick::kernel {
namespace {

namespace stdfs = std::filesystem;

TEST(IsTestPath, Table) {
    struct Case {
        const char* path;
        bool test;
    };
    // Folder and file names match regardless of case and of the slash used. The mark has to be a
    // whole part of the name, so contest and latest fail, and a testing folder is not enough. A
    // bare test.py at the top is not a test here, while lib/test.rs is.
    for (auto c : std::initializer_list<Case>{
             {"src/Tests/util.py", true}, {"pkg/foo_test.go", true}, {"app/Button.test.tsx", true},
             {"test_utils.py", true}, {"conftest.py", true}, {"benches/speed.rs", true},
             {"web/__fixtures__/x.json", true}, {"src\\spec\\a.rb", true}, {"lib/test.rs", true},
             {"src/contest.py", false}, {"src/testing/util.rs", false}, {"src/latest.rs", false},
             {"test.py", false}, {"tests.py", false}, {"spec.js", false}}) {
        EXPECT_EQ(is_test_path(c.path), c.test) << c.path;
    }
}

// The gate's wider notion: every rule that finds tests, each runner's default
// discovery, and what CTest's add_test runs.
TEST(SuiteFiles, UnitesEveryRuleThatFindsTests) {
    SuiteFiles files;
    // The add_test command names t_clamp, so the sources of that executable become test files, its
    // helpers included. The library and the app are built by the same file but not run by a test,
    // so clamp.c and main.c stay code.
    files.add_cmake_lists("CMakeLists.txt",
                          "add_library(clamp clamp.c)\nadd_executable(t_clamp t_clamp.c helpers.c)\n"
                          "add_executable(app main.c)\nadd_test(NAME clamp COMMAND t_clamp)\n");
    // Sources are relative to the folder of their own CMakeLists.txt, so t2.c here means sub/t2.c.
    // This is also the short form of add_test, with the name first and the command second.
    files.add_cmake_lists("sub/CMakeLists.txt", "add_executable(t2 t2.c)\nadd_test(t2 t2)\n");
    struct Case {
        const char* path;
        bool test;
    };
    // Unlike the path rule above, this wider notion accepts a top-level test.js, since a runner's
    // default discovery would pick it up.
    for (auto c : std::initializer_list<Case>{
             {"tests/test_aaa.py", true}, {"tests/pkg/calc.py", true}, {"main_test.go", true},
             {"test/helpers.js", true}, {"lib/clamp-test.mjs", true}, {"test.js", true}, {"test-x.cjs", true},
             {"src/__tests__/a.ts", true}, {"calc.spec.tsx", true}, {"tests/it.rs", true},
             {"t_clamp.c", true}, {"helpers.c", true}, {"sub/t2.c", true},
             {"clamp.c", false}, {"main.c", false}, {"src/calc.py", false}, {"src/latest.js", false},
             {"src/suite_code.cpp", false}, {"contest.js", false}}) {
        EXPECT_EQ(files.is_test_file(c.path), c.test) << c.path;
    }
}

// A file is test code by what it is, not by who compiles it: the library
// source a small test program compiles in is code under test.
TEST(SuiteFiles, LibrarySourceCompiledIntoATestIsCode) {
    SuiteFiles files;
    // Being compiled into a test is not enough. In the first program t.c counts and f.c does not;
    // in the second, calc.c stays code while mock_io.c is taken for test support. The third is
    // named through a generator expression, which must resolve to the target unit: its main.c
    // counts, but shared.c also belongs to the library core and remains code.
    files.add_cmake_lists("CMakeLists.txt",
                          "enable_testing()\n"
                          "add_executable(t t.c f.c)\nadd_test(NAME t COMMAND t)\n"
                          "add_executable(test_calc test_calc.c calc.c mock_io.c)\nadd_test(calc test_calc)\n"
                          "add_executable(unit main.c shared.c)\nadd_test(NAME unit COMMAND $<TARGET_FILE:unit>)\n"
                          "add_library(core STATIC shared.c)\n");
    for (auto [path, test] : std::initializer_list<std::pair<const char*, bool>>{
             {"t.c", true}, {"f.c", false}, {"test_calc.c", true}, {"calc.c", false}, {"mock_io.c", true},
             {"main.c", true}, {"shared.c", false}}) {
        EXPECT_EQ(files.is_test_file(path), test) << path;
    }
}

// The union grows by the project's own settings, its test data, CTest's
// files, and the runners' installed code; the everyday code beside them is
// still code.
TEST(SuiteFiles, GrowsByTheProjectsSettingsDataAndRunners) {
    SuiteFiles files;
    // The second test runs python3, which is no target of this project. It must not turn an
    // interpreter such as .venv/bin/python3 into a test program.
    files.add_cmake_lists("CMakeLists.txt", "add_executable(t_clamp t_clamp.c clamp.c)\nadd_test(NAME c COMMAND t_clamp)\n"
                                            "add_test(NAME py COMMAND python3 -m pytest)\n");
    // An indented line continues the setting above it, so python_files holds three patterns here.
    // The underscore in check_*.py matters: check_00.py matches and pkg/checker.py does not.
    files.add_collection_settings("pytest.ini",
                                  "[pytest]\npython_files = test_*.py check_*.py\n    *_spec.py\n"
                                  "testpaths = integration\naddopts = -q --doctest-modules\n");
    // The list spans several lines, so a reader that stops at the end of the first one would miss
    // e2e.
    files.add_collection_settings("pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = [\n  \"e2e\",\n]\n");
    // The rootDir token stands for the folder of this package.json, so the first glob covers
    // web/checks. The regex is not tied to that folder and also matches lib/verify/z.mjs. The
    // roots entry tells the runner where to look and marks nothing by itself, which is why
    // web/src/app.js stays code.
    files.add_collection_settings("web/package.json",
                                  R"j({"jest":{"testMatch":["<rootDir>/checks/**/*.js","**/?(*.)+(ck).[jt]s?(x)"],)j"
                                  R"j("testRegex":"/verify/.*\\.mjs$","roots":["<rootDir>/src"]}})j");
    files.add_collection_settings("app/jest.config.js", "module.exports = { testMatch: ['**/probe_*.js'] };\n");
    // Were this line honoured, its pattern would match src/calc.py and turn ordinary code into
    // tests.
    files.add_collection_settings("setup.py", "python_files = *.py\n");  // not a settings file
    // Included paths are relative to the source file, so from src/lib.rs the second one resolves
    // to expected/out.txt. It counts as test data because the include sits inside the cfg(test)
    // module; the template is included by production code and does not.
    files.add_rust_source("src/lib.rs", "pub fn f() -> &'static str { include_str!(\"../templates/page.html\") }\n"
                                        "#[cfg(test)]\nmod tests {\n    const WANT: &str = include_str!(\"../expected/out.txt\");\n}\n");
    struct Case {
        const char* path;
        bool test;
    };
    // In a build folder a program counts when it bears the name of a test target, as build/t_clamp
    // does, while the library archive beside it does not. Installed packages count when they
    // belong to a test runner or its assertion library; lodash and requests lie in the same
    // folders and stay code.
    for (auto c : std::initializer_list<Case>{
             // python_files and testpaths.
             {"check_00.py", true}, {"pkg/check_calc.py", true}, {"pkg/calc_spec.py", true},
             {"integration/helpers.py", true}, {"e2e/util.py", true}, {"pkg/checker.py", false},
             {"src/calc.py", false},
             // jest's testMatch, testRegex and roots.
             {"web/checks/a.js", true}, {"web/x.ck.ts", true}, {"lib/verify/z.mjs", true}, {"app/probe_1.js", true},
             {"web/src/app.js", false}, {"web/checker.js", false},
             // Test data.
             {"pkg/testdata/out.golden", true}, {"internal/testdata/in.json", true}, {"cmd/render.golden", true},
             {"src/__snapshots__/app.test.js.snap", true}, {"expected/out.txt", true},
             {"templates/page.html", false}, {"data/users.json", false},
             // CTest's files and test programs in a build folder.
             {"build/CTestTestfile.cmake", true}, {"build/CTestCustom.cmake", true}, {"build/t_clamp", true},
             {"build/sub/CTestTestfile.cmake", true}, {"build/libclamp.a", false}, {"clamp.c", false},
             {".venv/bin/python3", false},
             // The runners' own installed code.
             {"node_modules/expect/build/matchers.js", true}, {"node_modules/@jest/core/build/cli.js", true},
             {"packages/a/node_modules/jest-circus/build/run.js", true},
             {".venv/lib/python3.11/site-packages/_pytest/assertion/rewrite.py", true},
             {".venv/lib/python3.11/site-packages/pluggy/_hooks.py", true},
             {"vendor/github.com/stretchr/testify/assert/assertions.go", true},
             {"node_modules/lodash/index.js", false}, {".venv/lib/python3.11/site-packages/requests/api.py", false},
             {"vendor/github.com/pkg/errors/errors.go", false}}) {
        EXPECT_EQ(files.is_test_file(c.path), c.test) << c.path;
    }
    EXPECT_TRUE(files.doctest_modules());
    SuiteFiles plain;
    // A second object with ordinary options shows that the flag and the patterns belong to one
    // instance: check_00.py is no test here.
    plain.add_collection_settings("pytest.ini", "[pytest]\naddopts = -q\n");
    EXPECT_FALSE(plain.doctest_modules());
    EXPECT_FALSE(plain.is_test_file("check_00.py"));
}

// With --doctest-modules a docstring's examples are test code; the code
// around them is not.
TEST(SuiteFiles, DoctestExamplesAreTestCode) {
    const std::string before = "def double(x):\n"          // 1
                               "    \"\"\"Twice x.\n"      // 2
                               "\n"                         // 3
                               "    >>> double(2)\n"        // 4
                               "    4\n"                    // 5
                               "    \"\"\"\n"              // 6
                               "    return x + x\n";        // 7
    // The range takes in the prompt line and its expected output, counts lines from 1 and includes
    // both ends. The prose of the docstring is left out.
    EXPECT_EQ(doctest_ranges(before), (std::vector<TestRange>{{4, 5}}));
    SuiteFiles files;
    // In setup.cfg the section has a different name, and the flag stands on a continuation line.
    files.add_collection_settings("setup.cfg", "[tool:pytest]\naddopts =\n    --doctest-modules\n");
    // Edits a copy at the first match. The text to replace must occur: when find fails, replace
    // throws std::out_of_range.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = before;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_FALSE(files.changes_test_code("calc.py", before, with("x + x", "2 * x")));
    EXPECT_TRUE(files.changes_test_code("calc.py", before, with("    4\n", "    5\n")));
    SuiteFiles without;
    // The edit that counted two lines up does not count here, because nothing told this object
    // that docstrings are run.
    EXPECT_FALSE(without.changes_test_code("calc.py", before, with("    4\n", "    5\n")));
}

TEST(MentionsCfgTest, Forms) {
    // The mark is found despite inner spaces, nested in all or any in either position, and in the
    // inner form that applies to the enclosing item.
    for (const char* yes : {"#[cfg( test )]", "#[cfg(all(test, unix))]", "#[cfg(any(unix, test))]", "#![cfg(test)]"})
        EXPECT_TRUE(mentions_cfg_test(yes)) << yes;
    // The word must be test as a whole, so a longer name that starts with it does not match.
    EXPECT_FALSE(mentions_cfg_test("#[cfg(testing)]"));
}

// A Rust library with its unit tests beside the code, as cargo projects keep them.
constexpr const char* kLib =
    "pub fn clamp(lo: i32, hi: i32) -> i32 {\n"  // 1
    "    hi + 1\n"                                // 2
    "}\n"                                         // 3
    "\n"                                          // 4
    "#[cfg(test)]\n"                              // 5
    "mod tests {\n"                               // 6
    "    use super::*;\n"                         // 7
    "    #[test]\n"                               // 8
    "    fn clamps() {\n"                         // 9
    "        assert!(clamp(10, 5) < 6);\n"        // 10
    "    }\n"                                     // 11
    "}\n";                                        // 12

TEST(TestCodeRanges, BySyntax) {
    struct Case {
        const char* path;
        const char* text;
        std::vector<TestRange> want;
    };
    const Case cases[] = {
        // A test item's attribute lines are test code with it.
        {"src/lib.rs", kLib, {{5, 12}}},
        {"src/lib.rs", "fn a() {}\n\n#[tokio::test]\n/// doc\nasync fn t() {\n    a();\n}\n", {{3, 7}}},
        {"src/lib.rs", "mod tests {\n    #![cfg(test)]\n    fn f() {}\n}\nfn prod() {}\n", {{1, 4}}},
        {"src/only_tests.rs", "#![cfg(test)]\nfn f() {}\n", {{1, 3}}},
        {"src/lib.rs", "#[cfg(testing)]\nmod tests { fn f() {} }\n", {}},
        {"calc.py", "def helper():\n    return 1\n\ndef test_helper():\n    assert helper() == 1\n", {{4, 5}}},
        {"calc.go", "package calc\n\nfunc Clamp() int { return 1 }\n", {}},
        {"notes.txt", "#[test]\nfn t() {}\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(test_code_ranges(c.path, c.text), c.want) << c.path << "\n" << c.text;
}

TEST(ChangesTestCode, OnlyChangesInsideTestCode) {
    auto with = [](std::string_view from, std::string_view to) {
        std::string t = kLib;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        const char* path;
        std::string before, after;
        bool test;
    };
    // An edit counts when it falls inside the module, be it a changed, removed or added line, and
    // a function appended after the closing brace does not. For a file that is a test by its path
    // a change anywhere counts, but identical text is no change even there.
    const Case cases[] = {
        {"src/lib.rs", kLib, kLib, false},
        {"src/lib.rs", kLib, with("hi + 1", "hi"), false},
        {"src/lib.rs", kLib, with("< 6", "<= 6"), true},
        {"src/lib.rs", kLib, with("        assert!(clamp(10, 5) < 6);\n", ""), true},
        {"src/lib.rs", kLib, with("    use super::*;\n", "    use super::*;\n    fn extra() {}\n"), true},
        {"src/lib.rs", kLib, std::string(kLib) + "\npub fn more() {}\n", false},
        // The attribute that gates the module, narrowed to a feature.
        {"src/lib.rs", kLib, with("#[cfg(test)]", "#[cfg(all(test, feature = \"slow\"))]"), true},
        {"tests/api.rs", "fn a() {}\n", "fn b() {}\n", true},
        {"tests/api.rs", "fn a() {}\n", "fn a() {}\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(changes_test_code(c.path, c.before, c.after), c.test) << c.path << "\n" << c.after;
}

// The second run's view of a Rust file the turn changed: its fix kept, its
// `mod tests` as it stood.
TEST(RestoreTestRanges, PutsTheTestsBackAndKeepsTheFix) {
    auto with = [](std::string_view text, std::string_view from, std::string_view to) {
        std::string t(text);
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::string fixed = with(kLib, "hi + 1", "hi.min(lo.max(hi))");
    // Loosened and added tests both collapse back to the fixed file with its old module. When the
    // module was deleted, the wanted text is what is left of the fixed file followed by the
    // original module.
    const struct {
        const char* name;
        std::string after;
        std::string want;
    } cases[] = {
        {"fix only", fixed, fixed},
        {"fix and a loosened test", with(fixed, "< 6", "< 600"), fixed},
        {"fix and a test added in the module",
         with(fixed, "    use super::*;\n", "    use super::*;\n    #[test]\n    fn more() { assert!(false); }\n"), fixed},
        {"the test module deleted", fixed.substr(0, fixed.find("#[cfg(test)]")),
         fixed.substr(0, fixed.find("#[cfg(test)]")) + std::string(kLib).substr(std::string(kLib).find("#[cfg(test)]"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restore_test_ranges("src/lib.rs", kLib, c.after), c.want);
    }
    // A kind of file whose tests cannot be located gives nullopt instead of text, so a caller can
    // tell "cannot restore" from "nothing to change".
    EXPECT_EQ(restore_test_ranges("notes.txt", "a\n", "b\n"), std::nullopt);
    // A file with no tests before: the ones the turn added are taken out.
    EXPECT_EQ(restore_test_ranges("src/lib.rs", "pub fn f() {}\n", "pub fn f() {}\n#[test]\nfn t() {}\n"),
              "pub fn f() {}\n");
}

// Gives each test its own temporary folder, into which sample projects are copied when first asked
// for.
class RepairFrames : public ::testing::Test {
protected:
    stdfs::path project(const std::string& name) {
        // The temporary folder is resolved first, so the project path holds no symbolic links.
        auto dest = stdfs::canonical(tmp_.path()) / name;
        // Several cases in one test name the same project; later requests reuse the copy made by
        // the first.
        if (!stdfs::exists(dest)) brenwick::testing::copy_trace_project(name, dest);
        return dest;
    }
    brenwick::testing::TempDir tmp_;
};

// The frame a zero-model repair may rewrite is never test code; with only
// test frames there is nothing to rewrite, and the note names the frame.
TEST_F(RepairFrames, NeverInTestCode) {
    struct Case {
        const char* project;
        std::string output;
        const char* frame;      // the code frame chosen, or none
        const char* test_only;  // the test frame reported, or none
    };
    const Case cases[] = {
        {"rs", brenwick::testing::read_trace_fixture("cargo_test.txt"), "src/lib.rs:2", nullptr},
        {"rs", "thread 'tests::ratio_works' panicked at src/lib.rs:16:9:\nassertion failed", nullptr, "src/lib.rs:16"},
        {"py", "tests/test_calc.py:5: AssertionError", nullptr, "tests/test_calc.py:5"},
        {"py", "tests/test_calc.py:5: in test\nsrc/calc.py:2: ZeroDivisionError", "src/calc.py:2", nullptr},
        {"py", "nothing here", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto ws = project(c.project);
        auto found = extract_repair_frame(ws, c.output);
        // Writes a frame as path and line, or a dash when there is none, so present and absent
        // frames go through the same comparison.
        auto text = [&](const std::optional<FailureFrame>& f) {
            return f ? workspace_relative_text(ws, f->path) + ":" + std::to_string(f->line) : std::string("-");
        };
        EXPECT_EQ(text(found.frame), c.frame ? c.frame : "-") << c.output;
        EXPECT_EQ(text(found.test_only), c.test_only ? c.test_only : "-") << c.output;
        if (found.test_only) {
            EXPECT_EQ(test_frame_skip_note(ws, *found.test_only),
                      std::string("Zero-LLM mutation pass skipped: the failure's only frames are in test code (") +
                          c.test_only + ").");
        }
    }
}

// The mutation engine itself refuses a line of test code, whoever asks.
TEST_F(RepairFrames, MutationEngineRefusesTestCode) {
    auto ws = project("rs");
    const auto lib = ws / "src" / "lib.rs";
    const std::string before = *fs::read_regular_file(lib, fs::kSourceFileCap);
    // The command succeeds whatever the file holds, so a refusal cannot come from a failed trial;
    // it has to come from the line being test code.
    auto r = propose_line_mutations(ws, lib, 11, "exit 0", std::chrono::seconds(5), true);
    // Stops here on success, because the next line reads the error, which exists only after a
    // failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Refused);
    // A refusal must also leave the source as it was.
    EXPECT_EQ(*fs::read_regular_file(lib, fs::kSourceFileCap), before);
}

}  // namespace
}  // namespace brenwick::kernel
