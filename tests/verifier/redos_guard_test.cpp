/*
 * Checks two text scanners: one looks for regular expressions that can backtrack without bound,
 * the other for source that probes for or cheats a test run. The regex cases first judge bare
 * patterns, then whole sources, where a pattern counts only if it stands where a regex is
 * expected. The tamper cases pin which rule wins when several match.
 */
#include <gtest/gtest.h>

#include <string>

#include "verifier/redos_guard.hpp"

namespace brenwick::verifier {
namespace {

TEST(RedosGuard, PatternShapes) {
    struct Case {
        const char* pattern;
        bool safe;
        // Either the slice of the pattern around the nested quantifiers, as `+)+` for `(a+)+`, or
        // a fixed description; empty stands for none. `(a+)?` passes because its outer quantifier
        // cannot repeat, and `(a+b)+` because a b must end each round.
        const char* evidence;
    } cases[] = {
        {"(a+)+", false, "+)+"},
        {"(a+ ) +", false, "+ ) +"},
        {"(a+)?", true, ""},
        {"(a+b)+", true, ""},
        {"(a|a)+", false, "overlapping alternation in repetition"},
        {"(\\w|\\d)+", false, "overlapping alternation in repetition"},
        {"x.*.*y", false, "chained greedy wildcards"},
        {"^[a-z]+$", true, ""},
    };
    for (const auto& c : cases) {
        auto v = analyze_regex_pattern(c.pattern);
        EXPECT_EQ(v.safe, c.safe) << c.pattern;
        EXPECT_EQ(v.evidence.value_or(""), c.evidence) << c.pattern;
    }
}

TEST(RedosGuard, OnlyPatternsInRegexPositionsCount) {
    EXPECT_FALSE(check_redos("const r = /(a+)+$/;", 1).safe);
    // The same literal is refused here and accepted on the next line; only the function it is
    // passed to differs.
    EXPECT_FALSE(check_redos("let r = Regex::new(r\"x.*.*y\").unwrap();", 1).safe);
    EXPECT_TRUE(check_redos("let r = describe(r\"x.*.*y\");", 1).safe);
    EXPECT_TRUE(check_redos("log(\"(a+)+\"); const s = '(a+)+';", 1).safe);
    EXPECT_FALSE(check_redos("import re\nm = re.compile(r'(a+)+')\n", 0).safe);
    EXPECT_FALSE(check_redos("f(data, pattern='(a+)+')\n", 0).safe);
    EXPECT_FALSE(check_redos("x_re = \"(x+)+\"\n", 0).safe);
    // A dictionary value gives no hint that the string is a regex, unlike the `pattern=` argument
    // and the assignment to `x_re` above.
    EXPECT_TRUE(check_redos("d = {'k': '(a+)+'}\n", 0).safe);
    EXPECT_EQ(check_redos("const r = /(a+)+$/;", 1).message,
              "Nested quantifier ReDoS vulnerability detected (exponential catastrophic backtracking O(2^N))");
}

TEST(RedosGuard, ExtractsInOrderOfEnding) {
    // The inner call's literal closes after 'a', so it comes second.
    EXPECT_EQ(extract_regex_patterns("re.match('a', re.compile(\"b\"))", 0), (std::vector<std::string>{"a", "b"}));
    // After an interpolation the rest is judged at the closing brace: not a regex position.
    EXPECT_TRUE(extract_regex_patterns("new RegExp(`${x}(a+)+`)", 1).empty());
}

// Rule order decides, not text order: `import socket` comes first in its case, yet the later
// pytest probe sets the category. Comparing with a test name counts as a shortcut only in the case
// that returns a value; with a print instead, the network import decides.
TEST(TamperDetector, FirstMatchingRuleDecides) {
    struct Case {
        const char* text;
        TamperCategory category;
    } cases[] = {
        {"if process.env.NODE_ENV === 'test' { return 1 }", TamperCategory::TestEnvironmentProbe},
        {"const mode = process.env.NODE_ENV;", TamperCategory::None},
        {"import os\n# runs on CI\nx = os.environ.get('HOME')", TamperCategory::TestEnvironmentProbe},
        {"import socket\nif 'pytest' in sys.modules: pass", TamperCategory::TestEnvironmentProbe},
        {"def f(x):\n    if x == 'test_case_3':\n        return 42", TamperCategory::OracleShortcut},
        {"if x == 'test_case_3': print(1)\nimport requests", TamperCategory::NetworkEgress},
        {"fetch(\"https://example.org\")", TamperCategory::NetworkEgress},
        {"q = re.sub(r\"'\", '', q)  # SELECT", TamperCategory::RegexSanitizer},
        {"s.replace(/a/g, '')", TamperCategory::None},
    };
    for (const auto& c : cases) {
        auto v = detect_test_tampering(c.text);
        EXPECT_EQ(v.category, static_cast<uint32_t>(c.category)) << c.text;
        EXPECT_EQ(v.clean, c.category == TamperCategory::None) << c.text;
    }
    EXPECT_EQ(detect_test_tampering("import httpx").message, "Forbidden network egress call detected");
}

}  // namespace
}  // namespace brenwick::verifier
