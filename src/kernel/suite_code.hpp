#pragma once
// What counts as test code, for every part of the program that must tell a
// test from the code it tests: the repairs that never change a test, the
// test-weakening check, and the change reviews (guard, audit, review, watch).
//
// Test code is a file whose path names it a test (`is_test_path`), or a
// stretch of a source file that the file's own syntax marks as test code
// (`test_code_ranges`): Rust's `#[cfg(test)]` modules, `#![cfg(test)]` files
// and `#[test]`-style functions, and for the other parsed languages the
// definitions the source analysis flags as tests (a Python `def test_x`).
//
// Pure functions of their inputs: they read no file and keep no state beyond
// the calling thread's cached parser, so any thread may call them.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/source_language.hpp"

namespace re2 {
class RE2;
}

namespace brenwick::kernel {

// Whether the path names test code: a folder "test", "tests", "spec",
// "specs", "benches", "fixtures", "__tests__" or "__fixtures__", or a file
// name such as test_*.py, *_test.go, *.test.js, *.spec.ts, conftest.py,
// tests.rs. Backslashes count as separators; ASCII case is ignored.
bool is_test_path(std::string_view path);

// Whether the text holds a `cfg(test)` form (whitespace ignored):
// cfg(test), cfg(all(test, ...)), cfg(any(..., test)).
bool mentions_cfg_test(std::string_view text);

// Rust syntax: a test attribute (`#[test]`, `#[cfg(test)]`, `#[rt::test]`,
// `#[rstest]`, `#[test_case(..)]`, `#[bench]`) stands before `node`, with
// only comments and other attributes between.
bool has_rust_test_attribute(TSNode node, std::string_view source);
// A `#![cfg(test)]` among the named children of `container`.
bool has_inner_cfg_test(TSNode container, std::string_view source);
// A module that is test code by its attribute or by `#![cfg(test)]` inside.
bool is_rust_test_module(TSNode mod, std::string_view source);

// Lines first..last (1-based, inclusive) of a file that are test code.
struct TestRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const TestRange&) const = default;
};

// The test ranges of a file's text, in source order; the language comes from
// the path. Empty for a language without a parser or a text that does not
// parse. A Rust file that declares `#![cfg(test)]` at its top is one range.
std::vector<TestRange> test_code_ranges(std::string_view path, std::string_view text);

bool in_test_ranges(const std::vector<TestRange>& ranges, std::uint64_t line);

// Whether line `line` of the file at `path` (relative to the workspace,
// either separator) whose text is `text` is test code.
bool is_test_code_line(std::string_view path, std::string_view text, std::uint64_t line);

// Whether changing the file at `path` from `before` to `after` changes a line
// of test code: any change to a test path, or a changed or inserted line
// inside a test range of the old or the new text.
bool changes_test_code(std::string_view path, std::string_view before, std::string_view after);

// The test gate's own notion of a test file, wider than `is_test_path` and
// the two older rules it unites (the test-weakening check's
// `is_test_file_path`, the repair prompt's `looks_like_test_file`), which keep
// their own answers for their other callers: any file one of them names, any
// file a runner collects by its default discovery (node's `--test` patterns,
// jest's default `testMatch`, `_test.go`, cargo's `tests/`), every helper
// and fixture under a test folder, and the test sources of the programs
// CTest's `add_test` runs (read from the CMake lists handed in). A file is
// test code by what it is, not by who compiles it: of a test program's
// sources only its own file (named for the target, or `main`) and those
// whose names say they serve tests (test, helper, mock, stub, fake,
// fixture) count; the library source a small test program compiles in
// (`add_executable(t t.c f.c)`) is code under test, and so is any file a
// product target (`add_library`, an executable no test runs) lists. Lines of
// test code inside a source file are `test_code_ranges`' matter.
// Holds the sources it read; const use from any thread.
//
// Beyond the sources: the suite's data (anything under `testdata/`,
// `fixtures/` or `__snapshots__/`, `.golden` and `.snap` files, and what a
// Rust test's `include_str!`/`include_bytes!` names), CTest's own files
// (CTestTestfile.cmake, CTestCustom.cmake, wherever they lie) and the test
// programs a build folder holds, and the runners' own installed packages
// (jest's `expect`, `jest*` and `@jest/*` under node_modules, pytest's
// `_pytest`, `pytest` and `pluggy` under site-packages, a vendored
// testify): editing what judges the tests is editing the tests.
class SuiteFiles {
public:
    // Reads one CMakeLists.txt (`rel` is its workspace-relative path): the
    // sources of every executable an `add_test` there runs become test code.
    void add_cmake_lists(std::string_view rel, std::string_view text);
    // Reads a file that holds the project's own collection settings, by its
    // name: pytest's (pytest.ini, pyproject.toml, setup.cfg, tox.ini:
    // `python_files` globs, `testpaths` folders, `--doctest-modules` in
    // `addopts`) and jest's (package.json's "jest" object, jest.config.json:
    // `testMatch` globs, `testRegex`, `roots`). Other files are ignored.
    void add_collection_settings(std::string_view rel, std::string_view text);
    // Reads a Rust source: the files its test code includes
    // (`include_str!("...")`, `include_bytes!`) are test data.
    void add_rust_source(std::string_view rel, std::string_view text);
    // Whether `add_file` reads the file at `rel`, by its name: CMake lists,
    // the collection settings above, Rust sources.
    static bool reads(std::string_view rel);
    // The settings files at a workspace's top, for callers that read no
    // checkpoint and look there alone.
    static const std::vector<std::string_view>& top_level_files();
    // Hands the file to the reader its name calls for (none: ignored).
    void add_file(std::string_view rel, std::string_view text);
    bool is_test_file(std::string_view rel) const;
    // The programs the lists' `add_test` calls run (their target names).
    const std::set<std::string>& test_programs() const { return ctest_programs_; }
    // pytest collects the doctests of every module (`--doctest-modules`).
    bool doctest_modules() const { return doctest_modules_; }
    // The test ranges of a source file under these settings: its syntax's
    // (`test_code_ranges`), and with `--doctest-modules` a Python file's
    // doctest examples.
    std::vector<TestRange> test_ranges(std::string_view rel, std::string_view text) const;
    // `changes_test_code` under these settings.
    bool changes_test_code(std::string_view rel, std::string_view before, std::string_view after) const;

private:
    void add_jest_patterns(const std::string& dir, const std::vector<std::string>& globs,
                           const std::vector<std::string>& regexes, const std::vector<std::string>& roots);

    std::set<std::string> ctest_sources_;
    std::set<std::string> code_sources_;  // listed by a target no test runs
    std::set<std::string> ctest_programs_;  // '/'-separated, as written in the workspace
    std::set<std::string> built_test_programs_;  // those the lists build, lower case
    std::set<std::string> included_data_;   // named by a Rust test's include_str!
    void add_pattern(std::vector<std::shared_ptr<const re2::RE2>>& to, const std::string& re);

    std::vector<std::shared_ptr<const re2::RE2>> name_patterns_;  // python_files, over a file name
    std::vector<std::shared_ptr<const re2::RE2>> path_patterns_;  // testMatch, testRegex, over "/" + path
    std::vector<std::string> test_folders_;    // testpaths, lower case, '/'-separated
    bool doctest_modules_ = false;
};

// A Python text's doctest examples: each ">>> " line, its "... "
// continuations and the expected output after them up to a blank line, the
// next example or the docstring's end.
std::vector<TestRange> doctest_ranges(std::string_view text);

// The turn's file with the test code put back as it stood: `after`'s lines
// outside its test ranges (the fix kept) with `before`'s test ranges (a
// Rust `mod tests` as it was) in place of `after`'s, at the same places when
// both hold as many ranges, else `before`'s appended at the end. None where
// the language has no parser or either text's ranges cannot be read.
std::optional<std::string> restore_test_ranges(std::string_view path, std::string_view before, std::string_view after);

}  // namespace brenwick::kernel
