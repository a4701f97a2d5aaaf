// Hostile inputs generated here: random bytes, very deep nesting and a huge
// single line. Every analysis must return its normal result without
// exhausting the stack or taking quadratic time.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ast_parser/hazard_scan.hpp"
#include "ast_parser/symbols.hpp"
#include "ast_parser/syntax_check.hpp"

namespace brenwick::ast {
namespace {

const char* const kPaths[] = {"x.ts", "x.tsx", "x.js", "x.rs", "x.py", "x.go"};

// The hazard scan, the outline (the symbol walk plus the identifier walk)
// and the occurrence walk on one file; returns the hazard report.
audit::FileAuditReport analyse_all(const char* path, const std::string& src) {
    auto report = scan_ast_hazards(path, src);
    EXPECT_TRUE(report) << path;
    EXPECT_TRUE(outline_file_symbols(path, src)) << path;
    EXPECT_TRUE(find_definition_in_file(path, src, "f")) << path;
    if (!report) return {};
    EXPECT_EQ(report->total_targets, report->hardened_targets + report->vulnerable_targets);
    return *report;
}

TEST(Robustness, RandomBytes) {
    std::mt19937 rng(12345);
    for (const char* path : kPaths) {
        std::string src(2 * 1024, '\0');
        for (char& c : src) c = static_cast<char>(rng());
        analyse_all(path, src);
        EXPECT_EQ(check_syntax(path, src, 0, 250'000'000).status, 1) << path;  // NUL bytes or bad UTF-8
    }
}

TEST(Robustness, HundredThousandNestedBrackets) {
    constexpr size_t kDepth = 100'000;
    const std::string open(kDepth, '('), close(kDepth, ')');
    struct Case {
        const char* path;
        std::string src;
    };
    const Case cases[] = {
        {"x.py", "def f(a):\n    return a / " + open + "0" + close + "\n"},
        {"x.js", "function f(a) { return a / " + open + "0" + close + "; }\n"},
        {"x.rs", "fn f(a: i32) -> i32 { a / " + open + "0" + close + " }\n"},
        {"x.js", "var x = " + std::string(kDepth, '[') + std::string(kDepth, ']') + ";\n"},
    };
    for (const auto& c : cases) {
        auto r = analyse_all(c.path, c.src);
        if (c.src.starts_with("var")) continue;
        ASSERT_EQ(r.findings.size(), 1u) << c.path;
        EXPECT_EQ(r.findings[0].report.outcome.reason,
                  "Potential ZeroDivisionError / division without explicit zero check");
    }
}

TEST(Robustness, HundredThousandNestedFunctions) {
    std::string src = "f=";
    for (int i = 0; i < 100'000; ++i) src += "()=>";
    src += "1";
    // An assignment (not a declaration) names no function: all are unnamed.
    auto js = analyse_all("x.js", src);
    ASSERT_EQ(js.findings.size(), 1u);
    EXPECT_EQ(js.findings[0].function_name, "<module>");
    EXPECT_FALSE(js.findings[0].report.outcome.vulnerable);
    auto named = analyse_all("x.ts", "const " + src + " / 0;");
    ASSERT_EQ(named.findings.size(), 1u);
    EXPECT_EQ(named.findings[0].function_name, "f");
    EXPECT_TRUE(named.findings[0].report.outcome.vulnerable);
    std::string rust;
    for (int i = 0; i < 20'000; ++i) rust += "fn f() {";
    rust += "let x = 1 / 0;";
    rust += std::string(20'000, '}');
    auto r = analyse_all("x.rs", rust);
    EXPECT_EQ(r.vulnerable_targets, 1u);
    EXPECT_EQ(r.total_targets, 20'000u);
}

TEST(Robustness, FiftyMegabyteSingleLine) {
    // One line of kilobyte-long string elements, then a division: the lexer
    // sees every byte, the walks see some 150,000 nodes.
    const std::string element = "'" + std::string(1000, 'a') + "', ";
    std::string src = "x = [";
    src.reserve((50u << 20) + 64);
    while (src.size() < (50u << 20)) src += element;
    src += "]; y = 1 / 0";
    auto r = scan_ast_hazards("x.py", src);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->findings.size(), 1u);
    EXPECT_EQ(r->findings[0].function_name, "<module>");
    EXPECT_EQ(r->findings[0].line_number, 1u);
    EXPECT_TRUE(r->findings[0].report.outcome.vulnerable);
    auto occurrences = find_definition_in_file("x.py", src, "y");
    ASSERT_TRUE(occurrences);
    ASSERT_EQ(occurrences->size(), 1u);
    EXPECT_EQ((*occurrences)[0].line, 1u);
    EXPECT_EQ(check_syntax("x.py", src, 0, 250'000'000).message, "code exceeds maximum input size");
}

}  // namespace
}  // namespace brenwick::ast
