/*
 * Pins the behaviour of the embedded script language, from source text up to resource limits.
 * Scripts are first normalised and split into lines, blocks are then found by line index, and
 * statements pass their expressions to an evaluator that splits text at operators. eval() calls
 * that evaluator directly, while run() takes a whole script through run_embedded_vm_script, policy
 * scan included. Tests that need the interpreter's counters, or must get past the scan, drive an
 * EmbeddedInterpreter themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "selkra/embedded.hpp"
#include "selkra/embedded_run.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using selkra_test::bounded;

// The expression's rendered value, or "error: <text>".
std::string eval(std::string_view expr, EmbeddedInterpreter* with = nullptr) {
    // The arguments are the step budget, then the file system and network permissions. Without a
    // caller's interpreter each expression gets a fresh one, so table cases cannot affect each
    // other through variables or steps used.
    EmbeddedInterpreter own(100000, false, false);
    EmbeddedInterpreter& interp = with ? *with : own;
    auto v = evaluate_expression(interp, expr);
    if (!v) return "error: " + v.error().message();
    return render_value(*v);
}

struct ScriptRun {
    bool ok;
    std::string out;
    std::string err;
};

// Only the step budget is set here; the other limits keep the defaults of VmRunLimits.
ScriptRun run(std::string_view script, std::uint64_t steps = 100000) {
    VmRunLimits l;
    l.max_instr = steps;
    VmRunOutcome o = run_embedded_vm_script(script, l);
    return {o.success, o.stdout_text, o.stderr_text};
}

TEST(EmbeddedSource, Normalisation) {
    struct Case {
        std::string in;
        std::string out;
    };
    // An assignment becomes "name: value", losing let, var, const and mut but keeping its indent,
    // which indented blocks depend on. Semicolons and braces break lines except inside quotes and
    // comments, so the one-line if/else turns into six lines with "else {" on its own. Blank lines
    // survive, a carriage return is dropped, and the result ends in a newline even for empty
    // input.
    const Case cases[] = {
        {"x = 1; y = 2", "x: 1\ny: 2\n"},
        {"  let x = 5\nvar y = 6\nconst z = 7\nlet mut w = 8", "  x: 5\ny: 6\nz: 7\nw: 8\n"},
        {"x == 5", "x == 5\n"},
        {"x: 5", "x: 5\n"},
        {"let x", "let x\n"},
        {"print = 3", "print = 3\n"},  // a reserved word never starts an assignment
        {"s = \"a;b{c}\" # c;d{e}", "s: \"a;b{c}\" # c;d{e}\n"},
        {"t = 'it\\'s; ok' // x; y", "t: 'it\\'s; ok' // x; y\n"},
        {"if x > 1 { print(\"a\") } else { print(\"b\") }",
         "if x > 1 {\nprint(\"a\")\n}\nelse {\nprint(\"b\")\n}\n"},
        {"a\n\nb\r\n", "a\n\nb\n"},
        {"  }", "  }\n"},
        {"", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_script_source(c.in), c.out) << c.in;

    // The cut falls exactly at the marker, so the space before it stays. In the last case the
    // escaped quote does not end the string, which leaves the # quoted and nothing to cut.
    EXPECT_EQ(strip_line_comment("x = \"#not\" # yes"), "x = \"#not\" ");
    EXPECT_EQ(strip_line_comment("a // b"), "a ");
    EXPECT_EQ(strip_line_comment("'\\'#' x"), "'\\'#' x");
}

TEST(EmbeddedSource, BlockExtents) {
    const Lines braces = {"if x {", "a", "{", "b", "}", "}", "c"};
    EXPECT_EQ(find_block_close(braces, braces.size(), 0), 5u);
    auto e = block_extent(braces, braces.size(), 0);
    EXPECT_EQ(e.body_start, 1u);
    EXPECT_EQ(e.body_end, 5u);
    EXPECT_EQ(e.next, 6u);
    // An unclosed block runs to the end of the list.
    const Lines open = {"while x {", "a"};
    // The result is the line count itself, and next stops there too instead of stepping over a
    // brace that does not exist, so it never exceeds the list.
    EXPECT_EQ(find_block_close(open, open.size(), 0), 2u);
    EXPECT_EQ(block_extent(open, open.size(), 0).next, 2u);
    // A lone "{" on the next line opens the body.
    const Lines next_line = {"rpt 2", "{", "a", "}", "b"};
    e = block_extent(next_line, next_line.size(), 0);
    EXPECT_EQ(e.body_start, 2u);
    EXPECT_EQ(e.body_end, 3u);
    EXPECT_EQ(e.next, 4u);
    // Indented block: blank lines inside belong to it.
    const Lines indented = {"if x:", "    a", "", "    b", "c"};
    // No closing line has to be skipped here, so next equals body_end, unlike in the brace form.
    e = block_extent(indented, indented.size(), 0);
    EXPECT_EQ(e.body_start, 1u);
    EXPECT_EQ(e.body_end, 4u);
    EXPECT_EQ(e.next, 4u);
    // The line after the header has the header's own indent of two, not a deeper one. The body is
    // therefore empty and execution resumes at that very line.
    const Lines empty_body = {"  if x:", "  c"};
    e = block_extent(empty_body, empty_body.size(), 0);
    EXPECT_EQ(e.body_end - e.body_start, 0u);
    EXPECT_EQ(e.next, 1u);
    // Neither brace nor colon: exactly the next line.
    const Lines single = {"if x", "a", "b"};
    e = block_extent(single, single.size(), 0);
    EXPECT_EQ(e.body_start, 1u);
    EXPECT_EQ(e.body_end, 2u);
    EXPECT_EQ(e.next, 2u);
}

TEST(EmbeddedStatements, ConditionalChains) {
    const std::string one_line = "x = 2\nif x > 1 { print(\"a\") } else { print(\"b\") }\nprint(\"end\")";
    EXPECT_EQ(run(one_line).out, "a\nend");
    EXPECT_EQ(run("x = 0\nif x > 1 {\n  print(\"a\")\n} else {\n  print(\"b\")\n}").out, "b");
    const std::string chain =
        "x = 2\nif x == 1 {\nprint(1)\n} elif x == 2 {\nprint(2)\n} else if x == 2 {\nprint(3)\n} else {\nprint(4)\n}";
    // With x = 2 both the elif and the else if conditions hold; only the first matching branch
    // runs, so 3 is not printed.
    EXPECT_EQ(run(chain).out, "2");
    const std::string indented = "x = 5\nif x > 10:\n    print(\"big\")\nelif x > 3:\n    print(\"mid\")\nelse:\n"
                                 "    print(\"small\")\nprint(\"done\")";
    EXPECT_EQ(run(indented).out, "mid\ndone");
    // With neither brace nor colon only the single next line is conditional, so print(2) runs
    // regardless.
    EXPECT_EQ(run("if false\nprint(1)\nprint(2)").out, "2");
    EXPECT_EQ(run("if (1 < 2) {\nprint(\"p\")\n}").out, "p");
}

TEST(EmbeddedStatements, LoopsFunctionsAndReturn) {
    EXPECT_EQ(run("rpt 3 {\nprint(\"r\")\n}").out, "r\nr\nr");
    EXPECT_EQ(run("rpt 0 {\nprint(\"r\")\n}\nprint(\"after\")").out, "after");
    EXPECT_EQ(run("rpt -2 {\nprint(\"r\")\n}").out, "");
    // The count is not converted from text, even though 5 == "5" is true in comparisons.
    EXPECT_EQ(run("rpt \"3\" {\nprint(1)\n}").err, "rpt count must be integer, got 3");
    // An empty body is not spun through a huge count.
    EXPECT_EQ(run("rpt 9000000000000000000 {}\nprint(\"done\")").out, "done");
    EXPECT_EQ(run("i = 0\nwhile i < 3 {\nprint(i)\ni = i + 1\n}").out, "0\n1\n2");

    // Covers the three function keywords and both brace and colon bodies. A function that ends
    // without a return yields null, and print joins its arguments with single spaces.
    const std::string fns = "func add(a, b) {\nreturn a + b\n}\nfungsi twice(x):\n  return x * 2\n"
                            "fn none() {\n}\nprint(add(2, 3), twice(4), none())";
    EXPECT_EQ(run(fns).out, "5 8 null");
    // A call sees the caller's variables by value and cannot change them.
    const std::string scoping = "x = 1\nfunc bump() {\nx = x + 10\nreturn x\n}\nprint(bump(), x)";
    // The function starts with a copy of x = 1 and returns 11, while the caller's x is still 1
    // when the second argument is evaluated.
    EXPECT_EQ(run(scoping).out, "11 1");
    EXPECT_EQ(run("func f(a) {\nreturn a\n}\nprint(f(1, 2))").err, "Function 'f' expected 1 arguments, got 2");
    // Argument count is checked before any argument is evaluated.
    EXPECT_EQ(run("func f(a) {\nreturn a\n}\nf(1, missing)").err, "Function 'f' expected 1 arguments, got 2");
    // Each call needs its own n: the multiplication n * fact(n - 1) must still see the outer value
    // after the inner call has returned.
    EXPECT_EQ(run("func fact(n) {\nif n <= 1 {\nreturn 1\n}\nreturn n * fact(n - 1)\n}\nprint(fact(10))").out,
              "3628800");
    EXPECT_TRUE(run("func only() {\nprint(1)\n}").ok);

    // A top-level return ends the script, and returning false marks the run as failed while
    // keeping earlier output. The value 0 is false in conditions, yet returning it counts as
    // success.
    ScriptRun top = run("print(\"before\")\nreturn false\nprint(\"never\")");
    EXPECT_FALSE(top.ok);
    EXPECT_EQ(top.out, "before");
    EXPECT_EQ(top.err, "Selkra script returned false");
    EXPECT_TRUE(run("return 0").ok);
    EXPECT_TRUE(run("return null").ok);
    EXPECT_TRUE(run("kembali").ok);
}

TEST(EmbeddedStatements, PrintAssertUseAndBlocks) {
    EXPECT_EQ(run("print 40 + 2").out, "42");
    // Commas inside quotes or parentheses do not separate arguments, so (1, 2) arrives as one
    // argument. Its inner text "1, 2" is then no valid expression, as the language has no tuples.
    EXPECT_EQ(run("print(\"a, b\", (1, 2), 3)").err, "Unsupported expression in embedded Selkra VM: '1, 2'");
    // Three prints give the lines "a, b 3", "" and "", joined by two newlines; print with or
    // without empty parentheses adds an empty line.
    EXPECT_EQ(run("print(\"a, b\", 3)\nprint\nprint()").out, "a, b 3\n\n");
    EXPECT_EQ(run("assert 1 < 2\nassert 2 < 1").err, "Selkra assertion failed: 2 < 1");
    // A bare block has no scope of its own: a variable set inside it is still there afterwards.
    EXPECT_EQ(run("{\nx = 3\n}\nprint(x)").out, "3");
    EXPECT_TRUE(run("use std").ok);
    // Without a value this is not rewritten as an assignment, so the whole line is evaluated as an
    // expression and fails there.
    EXPECT_EQ(run("let x").err, "Unsupported expression in embedded Selkra VM: 'let x'");
    EXPECT_EQ(run("y").err, "Undefined variable 'y'");

    // The executor refuses imports at run time too (the scan sees them first
    // when the script runs through the run entry).
    EmbeddedInterpreter interp(1000, false, false);
    const Lines lines = {"use fs::read"};
    auto r = execute_lines(interp, lines, 1, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Security violation: filesystem module 'use fs' denied (allow_fs=false)");
    // File system access is granted here, so the refusal can only stem from the network
    // permission. The text names just the first part of the path, http, without ".client" or the
    // semicolon.
    EmbeddedInterpreter net(1000, true, false);
    const Lines net_lines = {"use http.client;"};
    r = execute_lines(net, net_lines, 1, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Security violation: network module 'use http' denied (allow_net=false or air-gapped mode)");
}

TEST(EmbeddedStatements, StepBudget) {
    // One step for the line and one for its argument.
    EXPECT_EQ(run("print(1)", 1).err, "Selkra embedded VM gas limit exceeded (1 instructions)");
    EXPECT_TRUE(run("print(1)", 2).ok);
    // Blank lines cost a step each: two of them plus the two steps of print(1) make 4, one over
    // the budget.
    EXPECT_EQ(run("\n\nprint(1)", 3).err, "Selkra embedded VM gas limit exceeded (3 instructions)");
    // The loop body is empty, so it is the repeated evaluation of the condition that uses up the
    // budget.
    EXPECT_EQ(bounded([] { return run("while true {}", 500).err; }),
              "Selkra embedded VM gas limit exceeded (500 instructions)");
    // A limit of 0 counts as 1.
    EXPECT_EQ(run("x = 1", 0).err, "Selkra embedded VM gas limit exceeded (1 instructions)");
    // Output printed before the error stays.
    EXPECT_EQ(bounded([] { return run("print(\"a\")\nwhile true {}", 50).out; }), "a");
}

// Integers are signed 64-bit and overflow is an error instead of wrapping: 3037000500 squared is
// just above the maximum. Division truncates, and a remainder takes the sign of the left operand.
// The smallest integer is written as -9223372036854775807 - 1 because a literal that is too large
// is clamped to the maximum. Dividing it by -1 overflows, yet its remainder by -1 must be 0; both
// are undefined in plain C++, so the evaluator has to catch them first.
TEST(EmbeddedExpressions, ValuesAndOperators) {
    struct Case {
        std::string expr;
        std::string result;
    };
    // Equality is looser than ordering: null can be compared with == but not <, and 0.1 + 0.2
    // equals 0.3 although the doubles differ in their last bits. The words and and or return a
    // bool, not an operand, and skip the right side once the left decides, which is why
    // undefined_name raises no error. An empty expression is null, so "1 +" fails on its missing
    // operand. In strings \t and an escaped quote are decoded, while a doubled backslash stays
    // doubled.
    const Case cases[] = {
        {"\"a\" + 1", "a1"},
        {"1 + true", "2"},
        {"\"x\" * 2", "error: Expected number, got 'x'"},
        {"7 / 2", "3"},
        {"-7 % 3", "-1"},
        {"7.0 / 2", "3.5"},
        {"1 / 0", "error: Division by zero"},
        {"1.0 / 0", "error: Division by zero"},
        {"5 % 0", "error: Modulo by zero"},
        {"5.5 % 0.0", "error: Modulo by zero"},
        {"9223372036854775807 + 1", "error: Integer overflow"},
        {"-(-9223372036854775807 - 1)", "error: Integer overflow"},
        {"(-9223372036854775807 - 1) / -1", "error: Integer overflow"},
        {"(-9223372036854775807 - 1) % -1", "0"},
        {"3037000500 * 3037000500", "error: Integer overflow"},
        {"0.1 + 0.2 == 0.3", "true"},
        {"null == null", "true"},
        {"null != 1", "true"},
        {"null < 1", "error: Cannot compare null with operator '<'"},
        {"true < false", "error: Cannot compare bool with operator '<'"},
        {"5 == \"5\"", "true"},
        {"\"abc\" < \"abd\"", "true"},
        {"\"ab\" < \"abc\"", "true"},
        {"10 - 4 - 3", "3"},
        {"2 * -3", "-6"},
        {"-2 + 5", "3"},
        {"not 0", "true"},
        {"not -1", "false"},
        {"1 < 2 and 2 < 3", "true"},
        {"0 or \"\"", "false"},
        {"1 or undefined_name", "true"},
        {"0 and undefined_name", "false"},
        {"(1 + 2) * 3", "9"},
        {"\"it\\'s\"", "it's"},
        {"\"a\\tb\"", "a\tb"},
        {"\"a\\\\b\"", "a\\\\b"},
        {"\"a\" + \"b\"", "ab"},
        {"'single'", "single"},
        {"99999999999999999999", "9223372036854775807"},
        {"1e3", "1000"},
        {"2.5", "2.5"},
        {"0.000001", "0.000001"},
        {"1e-7", "0.0000001"},
        {"inf", "inf"},
        {"-Infinity", "-inf"},
        {"NaN", "NaN"},
        {"+5", "5"},
        {"+\"s\"", "error: Cannot apply unary '+' to value 's'"},
        {"-\"s\"", "error: Cannot negate value 's'"},
        {"-1.5", "-1.5"},
        {"", "null"},
        {"1 +", "error: Expected number, got 'null'"},
        {"foo(1)", "error: Unsupported expression in embedded Selkra VM: 'foo(1)'"},
        {"fs_read(\"x\")", "error: Security violation: filesystem call 'fs_read' denied (allow_fs=false)"},
        {"curl(\"x\")",
         "error: Security violation: network call 'curl' denied (allow_net=false or air-gapped mode)"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.result) << c.expr;

    // With the permission the name is just an undefined function.
    EmbeddedInterpreter allowed(1000, true, true);
    // A permission only lifts the refusal and brings no built-in function with it, so the call
    // falls through to the general error.
    EXPECT_EQ(eval("fs_read(\"x\")", &allowed), "error: Unsupported expression in embedded Selkra VM: 'fs_read(\"x\")'");
}

TEST(EmbeddedExpressions, TextHelpers) {
    // The first " or " lies inside parentheses and is skipped. The separator itself belongs to
    // neither half.
    auto parts = split_first_top_level("(a or b) or c", " or ");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->left, "(a or b)");
    EXPECT_EQ(parts->right, "c");
    EXPECT_FALSE(split_first_top_level("\" or \"", " or "));

    const std::vector<std::string_view> additive = {"+", "-"};
    // Splitting at the last binary operator makes chains group to the left: 10 - 4 - 3 becomes (10
    // - 4) - 3 = 3, where a split at the first would give 9. The last minus here follows another
    // operator, so it is a sign and stays with the right half, surrounding spaces included.
    auto minus = split_last_binary_operator("(a) - -b", additive);
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->left, "(a) ");
    EXPECT_EQ(minus->right, " -b");
    EXPECT_FALSE(split_last_binary_operator("-x", additive));
    // After the word not, a minus is a sign as well. Splitting here would leave "not" as a left
    // operand.
    EXPECT_FALSE(split_last_binary_operator("not -1", additive));
    // A word ending in "or" is an operand, not the operator word.
    EXPECT_TRUE(split_last_binary_operator("color - 1", additive));
    // The bytes of é must count as part of the word. Otherwise "or" would look like the operator
    // and the minus after it like a sign.
    EXPECT_TRUE(split_last_binary_operator("éor - 1", additive));

    EXPECT_TRUE(is_fully_parenthesized("(a (b) \")\")"));
    // The text starts and ends with parentheses that do not match each other; stripping them would
    // leave "a) + (b".
    EXPECT_FALSE(is_fully_parenthesized("(a) + (b)"));
    EXPECT_EQ(split_call_arguments("a, f(b, c), \"d,e\"").size(), 3u);
    // Empty text yields one empty argument, not zero, so a caller has to treat a call without
    // arguments separately.
    EXPECT_EQ(split_call_arguments("").size(), 1u);
    EXPECT_TRUE(is_complete_string_literal("\"a\\\"b\""));
    // Quotes at both ends are not enough: the first string closes before the plus, and taking the
    // whole as one literal would lose the concatenation.
    EXPECT_FALSE(is_complete_string_literal("\"a\" + \"b\""));
}

TEST(EmbeddedExpressions, EachEvaluationCostsAStep) {
    EmbeddedInterpreter interp(100, false, false);
    ASSERT_TRUE(evaluate_expression(interp, "1 + 2"));
    // One step for the whole expression and one for each operand.
    EXPECT_EQ(interp.steps, 3u);
}

// Limits that keep a hostile script from exhausting memory or the native stack.
TEST(EmbeddedLimits, ValueSize) {
    // The text doubles on every pass, so 20 passes already make 2 MiB. The value limit is thus
    // reached long before ten million steps are used.
    const std::string err = bounded([] { return run("x = \"ab\"\nwhile true {\nx = x + x\n}", 10'000'000).err; });
    EXPECT_TRUE(err.starts_with("Selkra embedded VM value limit exceeded")) << err;

}

TEST(EmbeddedLimits, CallDepth) {
    // The large step budget makes sure that the depth limit, not the step limit, ends the
    // recursion.
    ScriptRun recursion = run("func f(n) {\nreturn f(n + 1)\n}\nf(0)", 10'000'000);
    EXPECT_FALSE(recursion.ok);
    EXPECT_EQ(recursion.err, "Selkra embedded VM call depth limit exceeded (100 nested calls)");

}

TEST(EmbeddedLimits, NestingDepth) {
    std::string nested = std::string(600, '(') + "1" + std::string(600, ')');
    ScriptRun deep = run("x = " + nested, 10'000'000);
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.err, "Selkra embedded VM nesting limit exceeded (400 levels)");
    // Each sign adds a nesting level just as a parenthesis does, so 600 of them pass the 400
    // levels too.
    ScriptRun negations = run("x = " + std::string(600, '-') + "1", 10'000'000);
    EXPECT_EQ(negations.err, "Selkra embedded VM nesting limit exceeded (400 levels)");

}

TEST(EmbeddedLimits, LiveMemory) {
    // Many large live values together meet the memory bound.
    std::string many = "s = \"0123456789abcdef\"\nrpt 20 {\ns = s + s\n}\n";  // 16 MiB
    // Adding an empty string makes a new value for each variable. Forty copies of 8 MiB come to
    // 320 MiB, while no single one is over the limit for one value.
    for (int i = 0; i < 40; ++i) many += "v" + std::to_string(i) + " = s + \"\"\n";
    ScriptRun held = run(many.replace(many.find("rpt 20"), 6, "rpt 19"), 10'000'000);  // 8 MiB each
    EXPECT_FALSE(held.ok);
    EXPECT_TRUE(held.err.starts_with("Selkra embedded VM memory limit exceeded")) << held.err;
}

TEST(EmbeddedLimits, ReleasedValuesGiveTheirBytesBack) {
    EmbeddedInterpreter interp(1'000'000, false, false);
    // Each pass replaces t, an 8 byte text, and the final t = 1 releases the last one. If replaced
    // values were still counted, the total would be 4 + 10 * 8 = 84 instead of 4.
    auto lines = split_script_lines(normalize_script_source("s = \"abcd\"\nrpt 10 {\nt = s + s\n}\nt = 1"));
    ASSERT_TRUE(execute_lines(interp, lines, lines.size(), 0, lines.size()));
    EXPECT_EQ(interp.live_bytes(), 4u);  // only "abcd" is still held
}

}  // namespace
}  // namespace brenwick::selkra
