/*
 * Compares the scope findings of a file before and after an edit, and expects only those the edit
 * brought in. Faults that were already there must not block a change, while an edit that removes a
 * binding must be caught even if the lines using it stay the same. Besides short snippets, two
 * tests use library modules from disk and skip themselves where these are not installed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "util/fs.hpp"
#include "util/text.hpp"
#include "verifier/scope_gate.hpp"

namespace brenwick::verifier {
namespace {

TEST(ScopeGate, OnlyNewFunctionSymbolPairsCount) {
    const std::string before = "def f():\n    return x\n\ndef g():\n    return 1\n";
    // `x` was already unbound in `f`, so using it twice on other lines adds nothing: the pair of
    // function and symbol is compared, not the line or the number of uses.
    EXPECT_TRUE(scope_errors_introduced(before, "def f():\n    y = x\n    return x + y\n\ndef g():\n    return 1\n").empty());
    // `x` is an old fault in `f` but a new one in `g`, so the pair (g, x) is reported, with its
    // line in the new text.
    auto added = scope_errors_introduced(before, "def f():\n    return x\n\ndef g():\n    return x\n");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].function, "g");
    EXPECT_EQ(added[0].line, 5u);
}

TEST(ScopeGate, RemovingAnImportStillUsedIsRefused) {
    const std::string before = "import json\n\ndef load(s):\n    return json.loads(s)\n";
    const std::string after = "\ndef load(s):\n    return json.loads(s)\n";
    auto added = scope_errors_introduced(before, after);
    ASSERT_EQ(added.size(), 1u);
    // The patch wording speaks of what the edit introduced and names no file; the write wording
    // below names the path and the state of the whole file.
    EXPECT_EQ(patch_scope_refusal(added[0]),
              "Scope Error: Patch introduced undefined symbol `json` in function `load`.\nSuggestion: Did you mean "
              "`self.json` or is `json` missing from parameters/imports?\nPlease ensure the variable is defined, "
              "referenced via `self.`, or properly imported.");
    EXPECT_EQ(write_scope_refusal("pkg/load.py", added[0]),
              "Scope Error: Python file 'pkg/load.py' contains undefined symbol `json` in function `load`.\n"
              "Suggestion: Did you mean `self.json` or is `json` missing from parameters/imports?\nPlease ensure the "
              "symbol is defined, referenced via `self.`, or imported before writing.");
}

// Real scope errors in real code: a standard-library module with one of its
// imports taken out fails the gate at the functions that use it.
TEST(ScopeGate, RealModuleWithAnImportRemoved) {
    auto text = fs::read_regular_file("/usr/lib/python3.11/shutil.py", 1'000'000);
    if (!text) GTEST_SKIP() << "no Python 3.11 library here";
    // Without this check a module lacking the import would make the replacement a no-op, and the
    // file would be compared with itself.
    ASSERT_NE(text->find("\nimport fnmatch\n"), std::string::npos);
    const std::string broken = text::replace_all(*text, "\nimport fnmatch\n", "\n");
    auto added = scope_errors_introduced(*text, broken);
    ASSERT_FALSE(added.empty());
    for (const auto& f : added) EXPECT_EQ(f.symbol, "fnmatch");
}

// A name the interpreter's own library uses without importing it: a real
// scope error that only shows when the line runs.
TEST(ScopeGate, FindsTheMissingImportInShippedCode) {
    auto text = fs::read_regular_file("/usr/lib/python3.11/distutils/command/install_egg_info.py", 1'000'000);
    if (!text) GTEST_SKIP() << "no Python 3.11 distutils here";
    auto findings = scan_python_scope(*text);
    // Demanding exactly one finding also fails the test if any valid name in this module is
    // wrongly reported.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].symbol, "DistutilsOptionError");
    EXPECT_EQ(findings[0].function, "finalize_options");
}

TEST(ScopeGate, GatedPaths) {
    EXPECT_TRUE(is_scope_gated_path("a.py"));
    // A bare `.py` counts as a match on the ending. std::filesystem's extension() is empty for
    // such a name, so it could not replace this check unchanged.
    EXPECT_TRUE(is_scope_gated_path(".py"));
    EXPECT_FALSE(is_scope_gated_path("py"));
    EXPECT_FALSE(is_scope_gated_path("a.PY"));
    EXPECT_FALSE(is_scope_gated_path("a.pyi"));
}

}  // namespace
}  // namespace brenwick::verifier
