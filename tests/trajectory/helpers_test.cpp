/*
 * Pins the path and snippet helpers with tables of input and expected output, then runs the test
 * contract scan over scratch folders. A rewrite or annotation helper returns the new text, or
 * nullopt when it declines to edit, so a nullopt row means that no proposal is made for that
 * snippet. Only the scan test uses the disk; it fills two folders of its own and removes them at
 * the end.
 */
#include "trajectory/helpers.hpp"

#include <gtest/gtest.h>

#include "trajectory/fixture.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;
using testing::make_dir;
using testing::write;

TEST(PathRules, SafeRelativePaths) {
    struct Case {
        const char* path;
        bool safe;
    };
    // Both slash styles count as separators whatever the platform. A leading separator, a drive
    // prefix (even the relative form "C:x") and a ".." component each make a path unacceptable,
    // and so does a blank path. A leading "./" is fine.
    for (const Case& c : std::initializer_list<Case>{
             {"src/lib.rs", true},
             {"./src/lib.rs", true},
             {"", false},
             {"   ", false},
             {"/etc/passwd", false},
             {"\\windows\\x", false},
             {"C:\\x", false},
             {"C:x", false},
             {"\\\\server\\share", false},
             {"src/../../x", false},
             {"src\\..\\x", false},
         })
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

TEST(PathRules, TestHarnessPaths) {
    struct Case {
        const char* path;
        bool harness;
    };
    // A `tests` folder counts at any depth and with either separator. Otherwise the file name
    // decides, through a "test_" prefix, a "_test" ending before the extension, or ".spec.ts".
    // Matching is case sensitive, and "test.py" lacks the underscore that the prefix needs.
    for (const Case& c : std::initializer_list<Case>{
             {"tests/a.py", true},
             {"pkg/tests/a.py", true},
             {"pkg\\tests\\a.py", true},
             {"src/test_calc.py", true},
             {"src/calc_test.rs", true},
             {"web/app.spec.ts", true},
             {"web/app.spec.jsx", false},
             {"Tests/a.py", false},
             {"src/test.py", false},
             {"src/calc.py", false},
         })
        EXPECT_EQ(is_test_harness_path(c.path), c.harness) << c.path;
}

TEST(PathRules, LanguageClassFromExtension) {
    // The extension is compared without regard to case. A name with no dot has no extension, so
    // "py" falls into the CLike default just as "Makefile" does.
    EXPECT_EQ(verifier_language_for_path("A.PY"), LanguageClass::Python);
    EXPECT_EQ(verifier_language_for_path("s.sk"), LanguageClass::Python);
    EXPECT_EQ(verifier_language_for_path("m.go"), LanguageClass::Go);
    EXPECT_EQ(verifier_language_for_path("m.cs"), LanguageClass::CSharp);
    EXPECT_EQ(verifier_language_for_path("m.rs"), LanguageClass::CLike);
    EXPECT_EQ(verifier_language_for_path("py"), LanguageClass::CLike);
    EXPECT_EQ(verifier_language_for_path("Makefile"), LanguageClass::CLike);
}

TEST(SnippetViews, NonCommentLinesDependOnLanguage) {
    const char* text = "# hash\r\n// slashes\n  * star\nx = 1\n\n/* block */";
    EXPECT_EQ(non_comment_lines(text, LanguageClass::CLike), (std::vector<std::string_view>{"# hash", "x = 1", ""}));
    EXPECT_EQ(non_comment_lines(text, LanguageClass::Python), (std::vector<std::string_view>{"x = 1", ""}));
}

TEST(SnippetRewrites, WrapSubscriptWithGet) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Only a quoted key in a bracket that directly follows the name is rewritten, and spaces
    // inside the bracket are dropped. A plain "=" after the subscript gives nullopt, but "==" is a
    // comparison and is rewritten. Only the first subscript changes, so `b["y"]` stays as it was.
    for (const Case& c : std::initializer_list<Case>{
             {"v = cfg[\"port\"] + 1", "v = cfg.get(\"port\") + 1"},
             {"v = cfg[ 'port' ]", "v = cfg.get('port')"},
             {"cfg[\"port\"] = 1", std::nullopt},
             {"ok = cfg[\"port\"] == 1", "ok = cfg.get(\"port\") == 1"},
             {"cfg[\"n\"] += 1", "cfg.get(\"n\") += 1"},
             {"v = cfg[port]", std::nullopt},
             {"v = cfg [\"port\"]", std::nullopt},
             {"a[\"x\"] + b[\"y\"]", "a.get(\"x\") + b[\"y\"]"},
         })
        EXPECT_EQ(wrap_subscript_with_get(c.in), c.out) << c.in;
}

TEST(SnippetRewrites, GuardDivisionByZero) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The division is wrapped in a conditional that tests its divisor: `a / b` becomes `(0 if b ==
    // 0 else a / b)`. Indentation, `return`, a trailing comment and later lines are carried over.
    // A literal divisor, a dict display and an `if` header give nullopt.
    for (const Case& c : std::initializer_list<Case>{
             {"    return total / count", "    return (0 if count == 0 else total / count)"},
             {"avg = total // n  # floor", "avg = (0 if n == 0 else total // n)  # floor"},
             {"x = a / 2", std::nullopt},
             {"d = {k: a / b}", std::nullopt},
             {"if a / b:", std::nullopt},
             {"x = a / b\ny = 1\n", "x = (0 if b == 0 else a / b)\ny = 1\n"},
         })
        EXPECT_EQ(guard_division_by_zero(c.in), c.out) << c.in;
}

TEST(SnippetRewrites, IndentAndAnnotation) {
    EXPECT_EQ(snippet_line_indent("def f():\n    return a / b\n", "return a / b"), "    ");
    // The snippet is found in the middle of a line, after "x = ", so there is no indentation to
    // report. A snippet that is not found at all gives an empty indent instead.
    EXPECT_EQ(snippet_line_indent("x = return_value", "return_value"), std::nullopt);
    EXPECT_EQ(snippet_line_indent("other", "absent"), "");

    // More code follows the snippet on its line, and a "#" note placed there would comment out `y
    // = 2`.
    EXPECT_EQ(append_inline_annotation("x = 1", "x = 1; y = 2\n", false, "note"), std::nullopt);
    EXPECT_EQ(append_inline_annotation("x = 1", "x = 1\n", false, "note"), "x = 1  # note");
    // With the flag set the note is a block comment, and a snippet that does not occur in the
    // given text is still annotated.
    EXPECT_EQ(append_inline_annotation("x = 1;", "", true, "note"), "x = 1; /* note */");
}

TEST(SpeculationScripts, SharedByRelatedDomains) {
    using D = kernel::ProceduralDomain;
    EXPECT_EQ(default_speculation_script(D::MemoryLifecycle), default_speculation_script(D::ResourceLifecycle));
    EXPECT_EQ(default_speculation_script(D::DefensiveGuard),
              "let fallback = 42;\nlet guarded = fallback;\nassert guarded == 42;\nprint(guarded);");
    EXPECT_NE(default_speculation_script(D::NumericalStability).find("\n    let safe_q = num / den;\n"),
              std::string::npos);
}

TEST(ContractScan, BoundedByCountAndDepthAndReportsTampering) {
    const auto root = make_dir("contract_scan_");
    EXPECT_EQ(scan_test_contracts(root).files_audited, 0u);

    for (int i = 0; i < 40; ++i) write(root / "tests" / ("test_" + std::to_string(i) + ".py"), "def test_x():\n    assert 1\n");
    // Forty files are present, so the scan stops at its cap of 32.
    EXPECT_EQ(scan_test_contracts(root).files_audited, 32u);

    const auto deep = make_dir("contract_deep_");
    // This file lies five folders below `tests`, beyond the depth the scan reaches, so the one
    // file audited below is test_probe.py.
    write(deep / "tests/a/b/c/d/e/test_deep.py", "x = 1\n");
    // pytest sets this variable while a test runs, so code reading it can behave differently under
    // test; the scan reports that as a violation with the file name in front.
    write(deep / "tests/test_probe.py", "import os\nif os.environ.get('PYTEST_CURRENT_TEST'):\n    pass\n");
    const ContractScan scan = scan_test_contracts(deep);
    EXPECT_EQ(scan.files_audited, 1u);
    ASSERT_EQ(scan.violations.size(), 1u);
    EXPECT_NE(scan.violations[0].find("test_probe.py: "), std::string::npos);
    sfs::remove_all(root);
    sfs::remove_all(deep);
}

}  // namespace
}  // namespace brenwick::trajectory
