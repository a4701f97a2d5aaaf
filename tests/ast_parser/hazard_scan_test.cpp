// The hazard scan on small files: which findings, with which texts, in which
// functions and on which lines.
#include "ast_parser/hazard_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::ast {
namespace {

// These are compared whole with the reason in the report, so rewording a message in the scanner
// fails the tests here. JsonForm spells out the division text a second time.
constexpr const char* kDiv = "Potential ZeroDivisionError / division without explicit zero check";
constexpr const char* kIndex = "Potential IndexError / unchecked index access on potentially empty collection";
constexpr const char* kEval = "Dynamic code execution hazard via eval()/Function()";
constexpr const char* kUnwrap = "Unhandled Rust panic hazard via .unwrap()";
constexpr const char* kOpen = "Resource leak hazard: open() called outside 'with' context manager";

// "name@line:reason" for findings, "name@line" for clean entries.
std::vector<std::string> summary(const audit::FileAuditReport& r) {
    std::vector<std::string> out;
    // The report's own order is kept, which makes each expected list a check of the ordering as
    // well as of the contents.
    for (const auto& f : r.findings) {
        std::string s = f.function_name + "@" + std::to_string(f.line_number);
        if (f.report.outcome.vulnerable) s += ":" + f.report.outcome.reason;
        out.push_back(s);
    }
    return out;
}

// Runs the scan and checks the report's counts before reducing it to strings: there is one target
// per finding entry, and hardened and vulnerable targets add up to the total. A missing report
// fails here, so an expected empty list means a report with no entries, not the absence of one.
std::vector<std::string> scan(const char* path, const std::string& source) {
    auto r = scan_ast_hazards(path, source);
    EXPECT_TRUE(r.has_value()) << path;
    if (!r) return {};
    EXPECT_EQ(r->total_targets, r->findings.size());
    EXPECT_EQ(r->total_targets, r->hardened_targets + r->vulnerable_targets);
    return summary(*r);
}

// Builders for expected entries in the form summary produces: div("f", 2) is "f@2:" followed by
// kDiv, and clean("f", 1) is just "f@1". The line in a vulnerable entry is that of the hazard; in
// a clean entry it is the line where the function starts.
std::string div(const char* fn, int line) { return std::string(fn) + "@" + std::to_string(line) + ":" + kDiv; }
std::string idx(const char* fn, int line) { return std::string(fn) + "@" + std::to_string(line) + ":" + kIndex; }
std::string clean(const char* fn, int line) { return std::string(fn) + "@" + std::to_string(line); }

// One source file and the entries its scan must give, in report order. The name is printed when
// the row fails, since the path is mostly just "a.py" or "a.ts".
struct Case {
    const char* name;
    const char* path;
    const char* source;
    std::vector<std::string> expected;
};

TEST(HazardScan, FindingsPerLanguage) {
    // A divisor passes when it cannot be zero: max(1, n) is at least 1 and "n or 1" falls back to
    // 1, but max(0, n) may be 0 and n && 1 is 0 when n is 0. Indexing is reported for a constant
    // index read from a parameter, so xs[i], slices, assignments, del and the local ys give
    // nothing. Functions recognized as tests, by a test_ name, a TestX class or #[test], stay
    // clean whatever they contain.
    const Case cases[] = {
        {"python literal zero divisor", "a.py", "def f(a):\n    return a / 0\n", {div("f", 2)}},
        {"python safe literals", "a.py",
         "def f(a):\n    return a / 2 + a / 0.5 + a / -1 + a / 0x10 + a / 1_000\n", {clean("f", 1)}},
        {"python max and or", "a.py",
         "def f(a, n):\n    x = a / max(1, n)\n    y = a / (n or 1)\n    return a / max(0, n)\n", {div("f", 4)}},
        {"python augmented", "a.py", "def f(total, count):\n    total /= count\n    return total\n", {div("f", 2)}},
        {"python floor and modulo", "a.py", "def f(a, b):\n    return a // b + a % b\n", {div("f", 2), div("f", 2)}},
        {"python bound nonzero", "a.py", "def f(a):\n    n = 4\n    return a / n\n", {clean("f", 1)}},
        {"python rebound kills fact", "a.py", "def f(a):\n    n = 4\n    n = g()\n    return a / n\n",
         {div("f", 4)}},
        {"python guarded divisor", "a.py", "def f(a, n):\n    if n > 0:\n        return a / n\n    return 0\n",
         {clean("f", 1)}},
        {"python len guard", "a.py",
         "def f(a, xs):\n    if len(xs) == 0:\n        return 0\n    return a / len(xs)\n", {clean("f", 1)}},
        {"python nonempty literal length", "a.py", "def f(a):\n    xs = [1, 2]\n    return a / len(xs)\n",
         {clean("f", 1)}},
        {"python open outside with", "a.py",
         "f = open('x')\nwith open('y') as g:\n    pass\ndef r(p):\n    return open(p)\n",
         {std::string("<module>@1:") + kOpen, std::string("r@5:") + kOpen}},
        {"python strings and comments", "a.py", "def f():\n    s = 'eval(open(x)) / 0'  # open(x) / 0\n    return s\n",
         {clean("f", 1)}},
        {"python index on parameter", "a.py", "def first(xs):\n    return xs[0]\n", {idx("first", 2)}},
        {"python index not reported", "a.py",
         "def f(xs, i):\n    a = xs[i]\n    b = xs[1:2]\n    xs[0] = 1\n    del xs[0]\n    ys = g()\n    return ys[0]\n",
         {clean("f", 1)}},
        {"python index guards", "a.py",
         "def f(xs):\n    if len(xs) > 0:\n        a = xs[0]\n    else:\n        b = xs[0]\n"
         "    for x in xs:\n        c = xs[0]\n    try:\n        d = xs[0]\n    except E:\n        e = xs[0]\n",
         {idx("f", 5), idx("f", 11)}},
        {"python early exit guard", "a.py", "def f(xs):\n    if not xs:\n        return None\n    return xs[0]\n",
         {clean("f", 1)}},
        {"python test code", "a.py", "def test_div(a):\n    return a / 0\nclass TestX:\n    def m(self, a):\n        return a / 0\n",
         {clean("test_div", 1), clean("m", 4)}},
        {"python lambda belongs to function", "a.py", "def f(a):\n    g = lambda b: b / a\n    return g\n",
         {div("f", 2)}},
        {"python order by line", "a.py",
         "def outer():\n    def inner(a):\n        return a / 0\n    return 1 / 0\nx = 1 / 0\n",
         {div("<module>", 5), div("outer", 4), div("inner", 3)}},
        {"python module entry", "a.py", "import os\nx = 1\n", {clean("<module>", 1)}},
        {"python imports only", "a.py", "import os\nfrom a import b\n# note\n", {}},
        {"javascript eval and Function", "a.js", "function f(s) { eval(s); return new Function(s); }\n",
         {std::string("f@1:") + kEval, std::string("f@1:") + kEval}},
        {"javascript fallbacks", "a.js",
         "function f(a, n) { return a / (n || 1) + a / (n ?? 1) + a / Math.max(1, n) + a / (n && 1); }\n",
         {div("f", 1)}},
        {"javascript optional index", "a.js", "function f(xs) { return xs?.[0] + xs[0]; }\n", {idx("f", 1)}},
        {"javascript ternary guard", "a.js",
         "const f = (xs) => xs.length ? xs[0] : null;\nconst g = (xs) => xs.length === 0 ? null : xs[0];\n",
         {clean("f", 1), clean("g", 2)}},
        {"javascript and guard", "a.js",
         "function f(xs) { return xs.length > 0 && xs[0] == 1; }\nfunction g(xs) { return xs.length > 0 || xs[0] == 1; }\n",
         {clean("f", 1), idx("g", 2)}},
        {"typescript compound division", "a.ts", "function f(t: number, c: number) { t /= c; return t; }\n",
         {div("f", 1)}},
        {"rust unwrap and expect", "a.rs", "fn f(x: Option<i32>) -> i32 { x.expect(\"e\"); x.unwrap() }\n",
         {std::string("f@1:") + kUnwrap}},
        {"rust index and range", "a.rs", "fn f(xs: &[i32]) -> i32 { let a = &xs[1..]; xs[0] }\n", {idx("f", 1)}},
        {"rust assert_ne guard", "a.rs",
         "fn f(xs: &[i32]) -> i32 {\n    assert_ne!(xs.len(), 0);\n    xs[0]\n}\nfn g(xs: &[i32]) -> i32 {\n"
         "    assert_ne!(xs.len(), 1);\n    xs[0]\n}\n",
         {clean("f", 1), idx("g", 7)}},
        {"rust assert guard", "a.rs", "fn f(xs: &[i32]) -> i32 {\n    assert!(!xs.is_empty());\n    xs[0]\n}\n",
         {clean("f", 1)}},
        {"rust test attribute", "a.rs", "#[test]\nfn checks() { let x: Option<i32> = None; x.unwrap(); }\n",
         {clean("checks", 2)}},
        {"rust compound division", "a.rs", "fn f(mut t: i32, c: i32) -> i32 { t /= c; t % 3 }\n", {div("f", 1)}},
        {"go division and index", "a.go",
         "package main\n\nfunc f(a int, xs []int) int {\n\tn := 4\n\ta /= n\n\treturn a / len(xs) + xs[0]\n}\n",
         {div("f", 6), idx("f", 6)}},
        {"go guard", "a.go",
         "package main\n\nfunc f(xs []int) int {\n\tif len(xs) == 0 {\n\t\treturn 0\n\t}\n\treturn xs[0]\n}\n",
         {clean("f", 3)}},
    };
    // Comparing whole lists also catches surplus findings and duplicates: "a // b + a % b" must
    // give the same entry twice, once for each operator.
    for (const auto& c : cases) EXPECT_EQ(scan(c.path, c.source), c.expected) << c.name;
}

// A name bound to a number in several blocks: a binding covers what follows
// it inside its own block only, an enclosing block's binding still covers
// once an inner block closes, and a number and a collection binding of one
// name whose blocks overlap cancel the earlier fact.
TEST(HazardScan, BindingsAcrossBlocks) {
    const Case cases[] = {
        {"python binding in an if covers only the if", "a.py",
         "def f(a, c):\n    if c:\n        d = 2\n        x = a / d\n    return a / d\n", {div("f", 5)}},
        {"python used before bound", "a.py", "def f(a):\n    x = a / d\n    d = 2\n    return a / d\n",
         {div("f", 2)}},
        {"python rebound in sibling blocks", "a.py",
         "def f(a, c):\n    if c:\n        d = 2\n    if c:\n        d = 3\n        y = a / d\n    y = a / d\n"
         "    d = 4\n    return a / d\n",
         {div("f", 7)}},
        {"python nested rebinding", "a.py",
         "def f(a, c):\n    if c:\n        d = 2\n        if c:\n            d = 3\n            if c:\n"
         "                d = 4\n            y = a / d\n        y = a / d\n    y = a / d\n",
         {div("f", 10)}},
        {"python nested binding in a later sibling", "a.py",
         "def f(a, c):\n    if c:\n        d = 2\n    if c:\n        if c:\n            d = 3\n"
         "        y = a / d\n    if c:\n        d = 4\n        y = a / d\n",
         {div("f", 7)}},
        {"python number inside the collection's block", "a.py",
         "def f(a, c):\n    d = [1]\n    if c:\n        d = 2\n    return a / len(d)\n", {div("f", 5)}},
        {"python collection around the number's block", "a.py",
         "def f(a, c):\n    if c:\n        d = 2\n        x = a / d\n    d = [1]\n    return a / len(d)\n",
         {div("f", 4)}},
        {"python number and collection in sibling blocks", "a.py",
         "def f(a, c):\n    if c:\n        d = [1]\n        x = a / len(d)\n    if c:\n        d = 2\n"
         "        x = a / d\n",
         {clean("f", 1)}},
        {"typescript nested rebinding", "a.ts",
         "function f(a: number, c: boolean) {\n  if (c) {\n    let d = 2;\n    if (c) { let d = 3; }\n"
         "    a = a / d;\n  }\n  return a / d;\n}\n",
         {div("f", 7)}},
        {"go rebound in sibling blocks", "a.go",
         "package p\n\nfunc f(a int, c bool) int {\n\tif c { d := 2; a = a / d }\n\tif c { d := 3; a = a / d }\n"
         "\treturn a / d\n}\n",
         {div("f", 6)}},
    };
    // Bindings must be judged per block: keeping only the latest binding of a name would lose d =
    // 2 after the nested d = 3, and ignoring block ends would accept a / d after the if.
    for (const auto& c : cases) EXPECT_EQ(scan(c.path, c.source), c.expected) << c.name;
}

TEST(HazardScan, FindingTextsAndCounts) {
    // One expression carries two hazards on the same line, and the division is listed before the
    // index access inside it. The .tsx extension is reported as TypeScript, and the path comes
    // back unchanged.
    auto r = scan_ast_hazards("src/view.tsx", "export function first(xs: number[]) { return xs[0] / 0; }\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, "TypeScript");
    EXPECT_EQ(r->file_path, "src/view.tsx");
    // Must stop the test on a mismatch, because the lines below index findings directly.
    ASSERT_EQ(r->findings.size(), 2u);
    EXPECT_EQ(r->vulnerable_targets, 2u);
    EXPECT_EQ(r->hardened_targets, 0u);
    const auto& d = r->findings[0];
    EXPECT_EQ(d.report.outcome.reason, kDiv);
    EXPECT_EQ(d.report.flagged_boundaries, std::vector<std::string>{"divisor == 0"});
    EXPECT_EQ(d.report.recommendations, std::vector<std::string>{"Guard divisor against 0 before dividing"});
    // The suggested call is fixed text around the function's name: it reads first(1, 0) although
    // first takes a single array.
    EXPECT_EQ(d.counterexample_test, "assert first(1, 0) handles zero divisor safely");
    const auto& i = r->findings[1];
    EXPECT_EQ(i.report.flagged_boundaries, std::vector<std::string>{"len(collection) == 0"});
    EXPECT_EQ(i.report.recommendations, std::vector<std::string>{"Guard collection against empty state before indexing"});
    EXPECT_EQ(i.counterexample_test, "assert first([]) handles empty collection safely");

    // A top-level eval in a file with no functions still gives a finding, and it is the kind that
    // carries no suggested test.
    auto e = scan_ast_hazards("a.js", "eval(x)\n");
    ASSERT_TRUE(e);
    ASSERT_EQ(e->findings.size(), 1u);
    EXPECT_EQ(e->findings[0].report.flagged_boundaries, std::vector<std::string>{"untrusted dynamic code evaluation"});
    EXPECT_FALSE(e->findings[0].counterexample_test.has_value());
}

// Guards of every kind at once, with accesses they cover and accesses they
// do not: enclosing ifs, elif chains, early exits, assertions, and/or
// operands, conditional expressions, try bodies, loops, and a nested
// function that must not see its parent's guards. The findings were checked
// against the scan that searched back from each access.
TEST(HazardScan, GuardsOfEveryKindAlongOnePath) {
    const Case cases[] = {
        {"python", "a.py",
         "def f(a, b, xs, ys, n):\n"
         "    if not b:\n"
         "        return 0\n"
         "    x = a / b\n"
         "    if len(xs) == 0 or len(ys) == 0:\n"
         "        return 1\n"
         "    y = xs[0] + ys[0] + a / len(xs)\n"
         "    if n > 0 and xs:\n"
         "        z = a / n + xs[1]\n"
         "    elif n < 0:\n"
         "        z = a / n\n"
         "    elif len(ys) > 3:\n"
         "        z = ys[0] / n\n"
         "    else:\n"
         "        z = a / n\n"
         "    w = a / n if n else 0\n"
         "    v = n and a / n\n"
         "    u = (not n) or a / n\n"
         "    assert 0 < n < 10\n"
         "    t = a / n\n"
         "    try:\n"
         "        q = ys[5]\n"
         "    except IndexError:\n"
         "        q = ys[6]\n"
         "    for k in ys:\n"
         "        p = ys[0]\n"
         "    with open(a) as fh:\n"
         "        pass\n"
         "    def inner(m):\n"
         "        return a / m + a / b\n"
         "    r = [a / m for m in xs if m]\n"
         "    return ys[9]\n"
         "class C:\n"
         "    def m(self, d, e):\n"
         "        if d == 0 or e == 0:\n"
         "            raise ValueError()\n"
         "        return 1 / d + 1 / e + e[0]\n",
         {div("f", 13), div("f", 15), div("f", 31), div("inner", 30), div("inner", 30), clean("m", 34)}},
        {"rust", "a.rs",
         "fn f(a: i32, b: i32, xs: &[i32], v: Vec<i32>) -> i32 {\n"
         "    assert!(b != 0);\n"
         "    let x = a / b;\n"
         "    debug_assert!(xs.len() > 0 && a > 0);\n"
         "    let y = xs[0] + a / xs.len() as i32;\n"
         "    assert_ne!(v.len(), 0);\n"
         "    let z = a / v.len() as i32 + v[1];\n"
         "    if b == 0 { return 0; }\n"
         "    let w = a / b;\n"
         "    if xs.is_empty() { panic!(\"x\"); } else { let q = xs[2]; }\n"
         "    let r = if b > 0 { a / b } else { a / b };\n"
         "    let s = b != 0 && a / b > 1 || a / b > 2;\n"
         "    let t = !(b == 0) && a % b == 0;\n"
         "    for i in xs.iter() { let u = xs[0]; }\n"
         "    match a { 0 => a / b, _ => { if b < 1 { return 1; } a / b } }\n"
         "}\n"
         "fn g(a: i32, b: i32) -> i32 { let c = |x: i32| { if b == 0 { return 0; } a / b }; c(1) + a / b }\n",
         {div("f", 5), div("f", 7), div("g", 17)}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.path, c.source), c.expected) << c.name;
}

// Chains of and/or operands: each operand protects the later ones of its
// chain (an and's where it holds, an or's where it fails), through
// parentheses and negations, and nothing outside the chain. Divisors whose
// text is long still meet their guards and bindings.
TEST(HazardScan, AndOrChainsAndLongDivisors) {
    const Case cases[] = {
        {"and chain", "a.ts",
         "function f(x: number, b: number, c: number) {\n"
         "  if (b != 0\n"
         "      && x / b > 1\n"
         "      && x / c > 1\n"
         "      && c != 0\n"
         "      && x / c > 2) {\n"
         "    return x / b + x / c;\n"
         "  }\n"
         "  return x / b + x / c;\n"
         "}\n",
         {div("f", 4), div("f", 9), div("f", 9)}},
        {"or chain, then its early exit", "a.ts",
         "function f(x: number, b: number, c: number) {\n"
         "  if (b == 0\n"
         "      || x / b > 1\n"
         "      || x / c > 1\n"
         "      || c == 0\n"
         "      || x / c > 2) {\n"
         "    return x / b + x / c;\n"
         "  }\n"
         "  return x / b + x / c;\n"
         "}\n",
         {div("f", 4), div("f", 7), div("f", 7)}},
        {"parentheses, negations and mixed operators", "a.ts",
         "function f(x: number, b: number, c: number) {\n"
         "  const u = ((b != 0 && x / b > 1) && (x / c > 1)) && x / b > 2;\n"
         "  const v = b != 0 || c != 0 && x / b > 1;\n"
         "  const w = !(b == 0 || c == 0) && x / b + x / c > 1;\n"
         "  const y = (b != 0 || c != 0) && x / b > 1;\n"
         "  return x / b;\n"
         "}\n",
         {div("f", 2), div("f", 3), div("f", 5), div("f", 6)}},
        {"python", "a.py",
         "def f(x, b, c):\n"
         "    if (b != 0\n"
         "            and x / b > 1\n"
         "            and (c == 0 or x / c > 1)\n"
         "            and x / c > 2):\n"
         "        return x / b\n"
         "    if not (b == 0 or c == 0) and x / b > x / c:\n"
         "        return 1\n"
         "    return x / b\n",
         {div("f", 5), div("f", 9)}},
        {"rust", "a.rs",
         "fn f(x: i32, b: i32, c: i32) -> bool {\n"
         "    let u = b != 0 && x / b > 1 && x / c > 1 && c != 0 && x / c > 2;\n"
         "    let v = b == 0 || x / b > 1 || x / c > 1;\n"
         "    u && v && x / b > 0\n"
         "}\n",
         {div("f", 2), div("f", 3), div("f", 4)}},
        {"go", "a.go",
         "package p\n\nfunc f(x, b, c int) bool {\n"
         "\tu := b != 0 && x/b > 1 && x/c > 1 && c != 0 && x/c > 2\n"
         "\treturn u || b == 0 || x/b > 0\n"
         "}\n",
         {div("f", 4)}},
        {"long divisor texts", "a.ts",
         "function f(a: number, b: number, c: number) {\n"
         "  const divisor_with_a_long_name = 7;\n"
         "  if ((b + c * 2) !== 0) {\n"
         "    return a / (b + c * 2) + a / divisor_with_a_long_name;\n"
         "  }\n"
         "  return a / (b / (c / 2)) + a / (b + c * 2);\n"
         "}\n",
         {div("f", 6), div("f", 6), div("f", 6)}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.path, c.source), c.expected) << c.name;

    // A long chain: the first operand guards every later one, but one divisor
    // in the middle is never tested; the chain's guards end with it.
    std::string chain = "function f(x: number, b: number, c: number) {\n  const u = b != 0";
    // Operand 200 is the only one dividing by c, so the 399 divisions by b must all find the guard
    // at the head of the chain.
    for (int i = 0; i < 400; ++i) chain += i == 200 ? " && x / c > 1" : " && x / b > 1";
    chain += ";\n  return x / b;\n}\n";
    EXPECT_EQ(scan("a.ts", chain), (std::vector<std::string>{div("f", 2), div("f", 3)}));
}

// Ifs nested far deeper than real code: a guard around the whole nest
// reaches the innermost statement, an early exit halfway down protects only
// what follows it inside its block, and neither outlives its block.
TEST(HazardScan, DeeplyNestedIfs) {
    struct Lang {
        const char* path;
        int depth;
        const char* header;  // lines up to the function body
        const char* outer;   // the guard around the whole nest
        const char* open;    // one nesting level
        const char* exit;    // the early exit halfway down
        const char* inner;   // the innermost statement
        const char* close;   // ends one level; empty where indentation does
        const char* before;  // a line after the nest, or empty
        const char* last;    // the divisions after the nest
        const char* end;     // ends the function, or empty
    };
    // The four sources have the same shape, so one expected list serves them all. The names carry
    // the meaning: b is tested by the outer guard, c by the early exit, and n and xs nowhere, so a
    // new language row must keep these roles and put its divisions by b and c on one line after
    // the nest.
    const Lang langs[] = {
        {"a.ts", 1500, "function f(a: number, b: number, c: number, n: number, xs: number[]) {\nlet x = 0;",
         "if (b != 0) {", "if (a > 1) {", "if (c == 0) { return 0; }", "x = a / b + a / c + a / n + xs[0];", "}", "",
         "return a / b + a / c;", "}"},
        {"a.go", 1500, "package p\n\nfunc f(a, b, c, n int, xs []int) int {\nx := 0", "if b != 0 {", "if a > 1 {",
         "if c == 0 { return 0 }", "x = a / b + a / c + a / n + xs[0]", "}", "_ = x", "return a / b + a / c", "}"},
        {"a.rs", 1500, "fn f(a: i32, b: i32, c: i32, n: i32, xs: &[i32]) -> i32 {\nlet mut x = 0;", "if b != 0 {",
         "if a > 1 {", "if c == 0 { return 0; }", "x = a / b + a / c + a / n + xs[0];", "}", "", "x + a / b + a / c",
         "}"},
        // One space per level: the grammar's indentation scanner keeps a few
        // hundred levels.
        {"a.py", 200, "def f(a, b, c, n, xs):\n x = 0", "if b != 0:", "if a > 1:", "if c == 0: return 0",
         "x = a / b + a / c + a / n + xs[0]", "", "", "return a / b + a / c", ""},
    };
    for (const Lang& l : langs) {
        // A language without a closing text is taken to nest by indentation, which makes add_line
        // write leading spaces and the closing loop add nothing.
        const bool indented = std::string_view(l.close).empty();
        std::string src = std::string(l.header) + "\n";
        // Starts at the number of header lines, since a header spans several: two for TypeScript,
        // four for Go. From here on it holds the number of the last line written.
        int line = static_cast<int>(std::count(src.begin(), src.end(), '\n'));
        // Appends one line and keeps the line number in step with it. Empty texts are skipped
        // without counting, and a text must not contain a line break, or the expected lines would
        // be off.
        auto add_line = [&](int level, std::string_view text) {
            if (text.empty()) return;
            // Level 0 gets one space, to match the first body line in the Python header, which is
            // already indented by one.
            if (indented) src += std::string(static_cast<size_t>(level) + 1, ' ');
            src += std::string(text) + "\n";
            ++line;
        };
        add_line(0, l.outer);
        for (int i = 1; i <= l.depth; ++i) {
            // The exit goes just before that level's opening line, in the same block, so the
            // deeper half of the nest follows it and is protected. For a depth of 1500 this
            // happens at level 750.
            if (i == l.depth / 2) add_line(i, l.exit);
            add_line(i, l.open);
        }
        add_line(l.depth + 1, l.inner);
        const int inner_line = line;
        // Runs depth + 1 times: once for each nested level and once for the outer guard. Only the
        // function itself stays open, to be closed by l.end.
        for (int i = 0; i <= l.depth; ++i) add_line(0, l.close);
        add_line(0, l.before);
        add_line(0, l.last);
        // Taken after the optional extra line, which Go uses, so it names the line of the final
        // divisions. For TypeScript the 1501 closing lines end at 3006 and this is 3007.
        const int last_line = line;
        add_line(0, l.end);
        // On the innermost line a / b and a / c are covered, leaving a / n and xs[0]. On the last
        // line both guards have gone out of scope with their blocks, so the divisions by b and by
        // c are each reported.
        EXPECT_EQ(scan(l.path, src), (std::vector<std::string>{div("f", inner_line), idx("f", inner_line),
                                                               div("f", last_line), div("f", last_line)}))
            << l.path;
    }
}

// An unsupported file gives no report at all, which callers can tell apart from a report with no
// findings. The source divides by zero, so it would yield a finding if any of these paths were
// taken for Python; that includes the .pyi stub.
TEST(HazardScan, UnknownLanguagesGiveNoReport) {
    for (const char* path : {"stub.pyi", "main.c", "Makefile"}) EXPECT_FALSE(scan_ast_hazards(path, "x = 1 / 0\n")) << path;
}

TEST(HazardScan, JsonForm) {
    // One function with a hazard and one without, so both forms of an outcome appear in the
    // output.
    auto r = scan_ast_hazards("a.py", "def f(a):\n    return a / 0\ndef g():\n    pass\n");
    ASSERT_TRUE(r);
    std::string json = json::dump_pretty(audit::to_json(*r));
    // Compares the text exactly, fixing key order, two-space indentation and the empty-list form.
    // The two outcomes differ in type: a vulnerable one is an object holding its reason, a
    // hardened one the plain string "Hardened". A finding without a suggested test writes null
    // instead of leaving the key out, so a reader of this JSON can rely on the key being there.
    EXPECT_EQ(json,
              "{\n"
              "  \"file_path\": \"a.py\",\n"
              "  \"language\": \"Python\",\n"
              "  \"total_targets\": 2,\n"
              "  \"hardened_targets\": 1,\n"
              "  \"vulnerable_targets\": 1,\n"
              "  \"findings\": [\n"
              "    {\n"
              "      \"function_name\": \"f\",\n"
              "      \"line_number\": 2,\n"
              "      \"report\": {\n"
              "        \"outcome\": {\n"
              "          \"Vulnerable\": {\n"
              "            \"reason\": \"Potential ZeroDivisionError / division without explicit zero check\"\n"
              "          }\n"
              "        },\n"
              "        \"flagged_boundaries\": [\n"
              "          \"divisor == 0\"\n"
              "        ],\n"
              "        \"recommendations\": [\n"
              "          \"Guard divisor against 0 before dividing\"\n"
              "        ]\n"
              "      },\n"
              "      \"counterexample_test\": \"assert f(1, 0) handles zero divisor safely\"\n"
              "    },\n"
              "    {\n"
              "      \"function_name\": \"g\",\n"
              "      \"line_number\": 3,\n"
              "      \"report\": {\n"
              "        \"outcome\": \"Hardened\",\n"
              "        \"flagged_boundaries\": [],\n"
              "        \"recommendations\": []\n"
              "      },\n"
              "      \"counterexample_test\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

}  // namespace
}  // namespace brenwick::ast
