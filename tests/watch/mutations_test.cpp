/*
 * Feeds single source lines to line_mutations and compares the rewrites and their rule names with
 * a table. The result depends on the line, on the extension that selects the syntax and, for the
 * unwrap rule, on the output of the failed run. Lists are compared by index, so their order counts
 * as well.
 */
#include "watch/mutations.hpp"

#include <gtest/gtest.h>

namespace brenwick::watch {
namespace {

struct Expected {
    std::string_view repair;
    std::string line;
};

struct Case {
    std::string line, ext, output;
    // An empty list means that the line must get no rewrite.
    std::vector<Expected> want;
};

TEST(WatchMutations, RulesByFamilyInTrialOrder) {
    // Each comparison direction yields at most one rewrite, and a strict operator is taken before
    // an inclusive one: `i < n && j <= m` becomes `i <= n && j <= m`. `j <= m and k > 0` has both
    // directions and yields two. Arrows and an unspaced `a<b` are left alone. A divisor that is a
    // call, or that the line already compares with zero, gets no guard, and unwrap changes only in
    // Rust after a panic.
    const Case cases[] = {
        {"    return total / count;", "ts", "",
         {{"ZeroDivisionGuardZero", "    return count === 0 ? 0 : total / count;"},
          {"ZeroDivisionGuardUnit", "    return total / (count !== 0 ? count : 1);"}}},
        {"    let avg = sum / n;", "rs", "",
         {{"ZeroDivisionGuardZero", "    let avg = if n == 0 { 0 } else { sum / n };"},
          {"ZeroDivisionGuardUnit", "    let avg = sum / if n != 0 { n } else { 1 };"}}},
        {"    return  a / b", "rs", "",
         {{"ZeroDivisionGuardZero", "    return if b == 0 { 0 } else { a / b }"},
          {"ZeroDivisionGuardUnit", "    return  a / if b != 0 { b } else { 1 }"}}},
        {"    sum / n", "rs", "",
         {{"ZeroDivisionGuardZero", "    if n == 0 { 0 } else { sum / n }"},
          {"ZeroDivisionGuardUnit", "    sum / if n != 0 { n } else { 1 }"}}},
        {"avg = total / count", "py", "", {{"ZeroDivisionGuardUnit", "avg = total / (count if count != 0 else 1)"}}},
        {"    return total / count", "py", "",
         {{"ZeroDivisionGuardZero", "    return 0 if count == 0 else total / count"},
          {"ZeroDivisionGuardUnit", "    return total / (count if count != 0 else 1)"}}},
        {"x = a / 2", "py", "", {{"ZeroDivisionGuardUnit", "x = a / (2 if 2 != 0 else 1)"}}},
        {"x = a / b.len()", "py", "", {}},
        {"if count != 0 { x = a / count; }", "rs", "", {}},
        {"x = a / b; if i < n {", "go", "", {{"BoundaryShiftStrictToInclusive", "x = a / b; if i <= n {"}}},
        {"let v = map.get(&k).unwrap();", "rs", "thread 'main' panicked at",
         {{"UnwrapToDefault", "let v = map.get(&k).unwrap_or_default();"}}},
        {"let v = map.get(&k).unwrap();", "rs", "assertion failed", {}},
        {"let v = map.get(&k).unwrap();", "py", "panicked", {}},
        {"if i < n && j <= m {", "c", "", {{"BoundaryShiftStrictToInclusive", "if i <= n && j <= m {"}}},
        {"a >= b", "c", "", {{"BoundaryShiftGteToGt", "a > b"}}},
        {"a > b && c >= d", "c", "", {{"BoundaryShiftGtToGte", "a >= b && c >= d"}}},
        {"while j <= m and k > 0:", "py", "",
         {{"BoundaryShiftInclusiveToStrict", "while j < m and k > 0:"},
          {"BoundaryShiftGtToGte", "while j <= m and k >= 0:"}}},
        {"a<b; f = x => y; p->q", "js", "", {}},
    };
    for (const Case& c : cases) {
        auto got = line_mutations(c.line, c.ext, c.output);
        // A wrong size ends the test here, because the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(got.size(), c.want.size()) << c.line << " (" << c.ext << ")";
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].repair, c.want[i].repair) << c.line;
            EXPECT_EQ(got[i].line, c.want[i].line) << c.line;
        }
    }
}

}  // namespace
}  // namespace brenwick::watch
