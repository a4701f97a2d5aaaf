/*
 * Pins down three helpers of the kernel: a scanner that looks for unguarded divisions and Rust
 * unwraps in a body of code, a learner that turns changed lines of a diff into rule seeds, and a
 * rewriter that puts an upper bound on regex repetition. The scanner cases go mostly through one
 * wrapper that scans into a fresh report. The seed cases share a rulebook across calls, so their
 * order matters: later expectations count on what earlier calls stored.
 */
#include <gtest/gtest.h>

#include "kernel/line_hazard.hpp"
#include "kernel/procedural.hpp"

namespace brenwick::kernel {
namespace {

struct Verdict {
    bool vulnerable;
    uint64_t line;
};

// Scans one body into a fresh report and reduces it to a verdict, or nullopt when nothing at all
// was reported. A body judged harmless still yields a finding, so nullopt and a false verdict are
// different outcomes. The two inner checks demand that the single finding is tallied exactly once,
// as vulnerable or as hardened.
std::optional<Verdict> judge(const std::string& body, const std::string& language = "Python",
                             const std::string& name = "ratio") {
    audit::FileAuditReport report;
    report.language = language;
    detect_line_hazard(report, name, 10, body);
    if (report.findings.empty()) return std::nullopt;
    EXPECT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.vulnerable_targets + report.hardened_targets, 1u);
    const auto& f = report.findings[0];
    return Verdict{f.report.outcome.vulnerable, f.line_number};
}

TEST(LineHazard, Divisions) {
    // Plain nonzero decimal literals clear a division, underscores included, while 0x10 and 2u32
    // are still flagged although they are not zero. A slash in a string, a trailing comment, a
    // closing tag or a floor division does not count as a division.
    const std::pair<const char*, bool> cases[] = {
        {"x / 2", false},         {"x / 2.5", false},        {"x / 0", true},        {"x / 0.0", true},
        {"x / 10_000", false},    {"x / 0x10", true},        {"x / (a + b)", false}, {"x /= y", true},
        {"Math.floor(a / b)", false}, {"</div>", false},     {"a // b", false},      {"s = \"a / b\"", false},
        {"y = 1  # a / b", false}, {"x / 2u32", true},       {"x / self.count", true},
    };
    for (auto [body, vulnerable] : cases) {
        auto v = judge(body);
        ASSERT_TRUE(v) << body;
        EXPECT_EQ(v->vulnerable, vulnerable) << body;
    }
    audit::FileAuditReport report;
    // The third argument is the line number of the body's first line: the division sits on the
    // second line, so a start of 7 must give 8.
    detect_line_hazard(report, "ratio", 7, "def ratio(t, c):\n    return total / count;\n");
    ASSERT_EQ(report.findings.size(), 1u);
    const auto& f = report.findings[0];
    EXPECT_EQ(f.line_number, 8u);
    EXPECT_EQ(f.report.outcome.reason, "Potential ZeroDivisionError / division without explicit zero check");
    EXPECT_EQ(f.report.flagged_boundaries, std::vector<std::string>{"divisor == 0"});
    EXPECT_EQ(f.counterexample_test, "assert ratio(1, 0) handles zero divisor safely");
    EXPECT_EQ(report.vulnerable_targets, 1u);

    // A zero test in the code clears the later division, but the same comparison inside a comment
    // must not.
    EXPECT_FALSE(judge("if count == 0 { return 0; }\nreturn total / count;")->vulnerable);
    EXPECT_TRUE(judge("// count != 0 here\nreturn total / count;")->vulnerable);
}

TEST(LineHazard, UnwrapAndModule) {
    const std::string body = "let a = 1;\nlet b = 2;\nlet c = opt.unwrap();";
    auto rust = judge(body, "Rust", "parse");
    EXPECT_TRUE(rust->vulnerable);
    EXPECT_EQ(rust->line, 12u);
    // The same body is cleared by a test-like name, and on the next line by a language other than
    // Rust.
    EXPECT_FALSE(judge(body, "Rust", "test_parse")->vulnerable);
    EXPECT_FALSE(judge(body, "Python", "parse")->vulnerable);
    auto both = judge("let c = opt.unwrap();\nlet d = a / b;", "Rust", "parse");
    EXPECT_EQ(both->line, 11u);  // the division wins
    // Blank code under the module name gives no finding at all, not a harmless one.
    EXPECT_FALSE(judge("\n  \n", "Rust", "<module>"));
}

TEST(ProceduralSeeds, LearnFromDiff) {
    ProceduralRulebook book;
    // Nine lines mix added guards with a file header, a removed line and a context line, and five
    // seeds are expected. The last added line holds both a zero test and a bound test.
    const std::string diff =
        "+++ b/src/lib.rs\n+    if count != 0 {\n+  if i <= len {\n+ if x is None:\n+ if opt.is_some() {\n"
        "+x != 0\n-    if gone != 0 {\n     if ctx != 0 {\n+ if a != 0 && b <= c\n";
    EXPECT_EQ(learn_seeds_from_diff(book, diff), 5u);
    ASSERT_EQ(book.seeds.size(), 5u);
    EXPECT_EQ(book.seeds[0].domain, ProceduralDomain::NumericalStability);
    EXPECT_EQ(book.seeds[0].rule_type, ProceduralRuleType::ZeroDivisionGuard);
    EXPECT_EQ(book.seeds[1].rule_type, ProceduralRuleType::BoundaryShiftStrictToInclusive);
    EXPECT_EQ(book.seeds[2].rule_type, ProceduralRuleType::DefensiveNullWrap);
    EXPECT_EQ(book.seeds[4].domain, ProceduralDomain::NumericalStability);
    EXPECT_EQ(book.seeds[0].params, (std::array<int32_t, 4>{0, 0, 1, 100}));
    EXPECT_EQ(learn_seeds_from_diff(book, diff), 5u);  // counted again, stored once
    EXPECT_EQ(book.seeds.size(), 5u);

    ProceduralRulebook full;
    // With no room the return value still counts what was recognised, so it cannot be read as the
    // number stored.
    full.max_capacity = 0;
    EXPECT_EQ(learn_seeds_from_diff(full, diff), 5u);
    EXPECT_TRUE(full.seeds.empty());
    // Identical sides, or sides that are both blank, hold no change to learn from, and no seed
    // comes back.
    EXPECT_FALSE(record_procedural_seed(book, "same", "same"));
    EXPECT_FALSE(record_procedural_seed(book, "", "  \n"));
    auto seed = record_procedural_seed(book, "", "x");
    EXPECT_EQ(seed->pattern_hash, 0xaf63f54c86021707ULL);  // FNV-1a 64 of "x"
    // The id is the low 32 bits of the 64-bit pattern hash above.
    EXPECT_EQ(seed->seed_id, 0x86021707u);
}

TEST(ProceduralSeeds, QuantifierCap) {
    // A group with alternation or an inner quantifier gets a bound of 256, starting at 0 for a
    // star and 1 for a plus, and the inner plus is dropped: (a+)+ becomes (a){1,256}. Runs of
    // wildcards fold into one. Nullopt means the pattern needs no rewrite, as for a plain group, a
    // character class or an escaped parenthesis.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"(a|b)*", "(a|b){0,256}"},   {"(a|ab) +", "(a|ab){1,256}"}, {"(a+)+", "(a){1,256}"},
        {"(ab+ )*", "(ab ){0,256}"},  {"(ab)*", std::nullopt},       {"(a)*", std::nullopt},
        {"a*", std::nullopt},         {"x.*.*.*y", "x.*y"},          {".+.*.+.*.+z", ".+z"},
        {"[.*.*]", std::nullopt},     {"\\(a|b)*", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cap_regex_quantifiers(in), want) << in;
}

}  // namespace
}  // namespace brenwick::kernel
