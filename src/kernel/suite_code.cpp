/*
 * Decides whether a path, a line or an edit belongs to a project's tests. The free functions judge
 * by path and by the syntax tree, which yields 1-based, inclusive line ranges. SuiteFiles widens
 * that with what the project's CMake lists, pytest and jest settings and Rust includes say, so
 * those files are fed in through add_file before it is queried. Both sides judge an edit the same
 * way: find the stretch of lines that differs, then test it against the ranges of the old and the
 * new text. Restoring test code swaps the old text's ranges back into the new text.
 */
#include "kernel/suite_code.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <re2/re2.h>

#include <filesystem>
#include <span>

#include "ast_parser/symbols.hpp"
#include "ast_parser/syntax_node.hpp"
#include "kernel/suite_weakening.hpp"
#include "prompt_engine/support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {

namespace {

constexpr std::array<std::string_view, 8> kTestFolders = {"test",    "tests",    "spec",      "specs",
                                                          "benches", "fixtures", "__tests__", "__fixtures__"};
// Searched as plain substrings of an attribute's text. "::test]" finds `#[tokio::test]`, and
// "::test(" finds the same attribute with arguments.
constexpr std::array<std::string_view, 6> kTestAttributeMarkers = {"#[test]", "::test]",    "::test(",
                                                                   "rstest]", "test_case(", "#[bench]"};

std::uint64_t start_line(TSNode n) { return static_cast<std::uint64_t>(ts_node_start_point(n).row) + 1; }
// Tree-sitter rows count from 0, hence the added 1. A node that ends just after a final line feed
// can give a line one past the last, which merged() cuts back.
std::uint64_t end_line(TSNode n) { return static_cast<std::uint64_t>(ts_node_end_point(n).row) + 1; }

// The bytes of a node even when they are not valid UTF-8 on their own: the
// marker tests only look for ASCII.
std::string_view raw_text(TSNode n, std::string_view source) {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    // Offsets that do not fit `source` give an empty text, in which no marker is found.
    if (a > b || b > source.size()) return {};
    return source.substr(a, b - a);
}

// A test item's first line with the attributes that stand before it (the
// `#[cfg(test)]` that makes a module test code is test code itself: an edit to
// it changes what the tests are).
std::uint64_t attributed_start_line(TSNode n) {
    TSNode first = n;
    for (TSNode s = ts_node_prev_sibling(n); !ts_node_is_null(s); s = ts_node_prev_sibling(s)) {
        std::string_view kind = ast::kind_of(s);
        if (kind == "attribute_item") first = s;
        else if (kind != "line_comment" && kind != "block_comment") break;
    }
    return start_line(first);
}

// Walks the tree depth first with its own stack. An inner `#![cfg(test)]` at the top makes the
// whole file one range; otherwise test functions and test modules give one range each.
std::vector<TestRange> rust_test_ranges(TSNode root, std::string_view source) {
    std::vector<TestRange> ranges;
    if (has_inner_cfg_test(root, source)) {
        ranges.push_back({1, std::max<std::uint64_t>(1, end_line(root))});
        return ranges;
    }
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        std::string_view kind = ast::kind_of(n);
        if ((kind == "function_item" && has_rust_test_attribute(n, source)) ||
            (kind == "mod_item" && is_rust_test_module(n, source))) {
            ranges.push_back({attributed_start_line(n), end_line(n)});
            // A matched item is not descended into, so the functions inside a test module add no
            // ranges of their own.
            continue;
        }
        auto kids = ast::children(n);
        // Pushed in reverse so that the children are popped, and their ranges listed, in source
        // order.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return ranges;
}

}  // namespace

// Works on a lower-case copy with '/' separators, so "SRC\Tests\a.c" is read as "src/tests/a.c"
// and matches by its folder. The folders are tried first, each as a whole name, then the file name
// by its prefix, suffix or middle part.
bool is_test_path(std::string_view path) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view rest = p;
    std::string_view name;
    // The folder names count only for folders: a script named `test` at the
    // root is a runner, not a test.
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        name = rest.substr(0, slash);
        if (std::find(kTestFolders.begin(), kTestFolders.end(), name) != kTestFolders.end()) return true;
        rest.remove_prefix(slash + 1);
    }
    name = rest;
    if (name == "test.rs" || name == "tests.rs" || name == "conftest.py") return true;
    if (name.starts_with("test_")) return true;
    for (auto suffix : {"_test.rs", "_tests.rs", "_test.go", "_test.py"})
        if (name.ends_with(suffix)) return true;
    // The marker needs a dot on both sides: "app.test.tsx" matches, "app.test" does not.
    return name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos;
}

// Whitespace is removed first, so `cfg( test )` is found as well. The form ",test))" covers `test`
// as the last condition, as in `cfg(all(unix, test))`. `cfg(not(test))` contains none of the forms
// and stays product code.
bool mentions_cfg_test(std::string_view text) {
    std::string compact = ast::remove_whitespace(text);
    for (auto form : {"cfg(test)", "cfg(all(test,", ",test))", "cfg(any(test,"})
        if (compact.find(form) != std::string::npos) return true;
    return false;
}

// Attributes are siblings that stand before their item in the tree, not children of it. The walk
// goes backwards and stops at the first node that is neither attribute nor comment, so the
// attributes of an earlier item are never credited to this one.
bool has_rust_test_attribute(TSNode node, std::string_view source) {
    for (TSNode s = ts_node_prev_sibling(node); !ts_node_is_null(s); s = ts_node_prev_sibling(s)) {
        std::string_view kind = ast::kind_of(s);
        if (kind == "line_comment" || kind == "block_comment") continue;
        if (kind != "attribute_item") return false;
        std::string_view text = raw_text(s, source);
        if (mentions_cfg_test(text)) return true;
        for (auto m : kTestAttributeMarkers)
            if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
}

// Looks at direct children only: an inner attribute deeper down speaks for its own module, not for
// `container`.
bool has_inner_cfg_test(TSNode container, std::string_view source) {
    for (TSNode c : ast::named_children(container))
        if (ast::kind_is(c, "inner_attribute_item") && mentions_cfg_test(raw_text(c, source))) return true;
    return false;
}

// Accepts both ways to mark a module: `#[cfg(test)]` before it, or `#![cfg(test)]` inside its
// braces, which the tree keeps under the declaration list.
bool is_rust_test_module(TSNode mod, std::string_view source) {
    if (has_rust_test_attribute(mod, source)) return true;
    for (TSNode c : ast::named_children(mod))
        if (ast::kind_is(c, "declaration_list") && has_inner_cfg_test(c, source)) return true;
    return false;
}

// An unknown language or a failed parse gives no ranges, which callers read as "no test code
// here". Rust has its own walk because its ranges must include the attributes before an item;
// other languages rely on the is_test flag of their symbol definitions.
std::vector<TestRange> test_code_ranges(std::string_view path, std::string_view text) {
    std::vector<TestRange> ranges;
    auto lang = ast::detect_source_language(path);
    if (!lang) return ranges;
    if (*lang == ast::SourceLanguage::Rust) {
        auto tree = ast::parse_with_thread_parser(*lang, text);
        if (tree) ranges = rust_test_ranges(ts_tree_root_node(tree->get()), text);
        return ranges;
    }
    if (auto defs = ast::tree_symbol_definitions(path, text)) {
        for (const auto& d : *defs)
            if (d.is_test) ranges.push_back({d.start_line, d.end_line});
    }
    return ranges;
}

bool in_test_ranges(const std::vector<TestRange>& ranges, std::uint64_t line) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TestRange& r) { return line >= r.first && line <= r.last; });
}

// The path is asked first, so a file that is a test as a whole is not parsed.
bool is_test_code_line(std::string_view path, std::string_view text, std::uint64_t line) {
    return is_test_path(path) || in_test_ranges(test_code_ranges(path, text), line);
}

namespace {

bool overlaps(const std::vector<TestRange>& ranges, std::uint64_t first, std::uint64_t last) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TestRange& r) { return r.first <= last && first <= r.last; });
}

}  // namespace

namespace {

// Whether the stretch between the lines `before` and `after` share at their
// ends touches a range `ranges_of` gives for either text.
template <typename RangesOf>
bool changed_stretch_touches(std::string_view before, std::string_view after, RangesOf&& ranges_of) {
    // The changed stretch: what lies between the lines both texts share at
    // their start and at their end.
    const auto old_lines = text::split_lines(before), new_lines = text::split_lines(after);
    const auto [head, tail] = text::shared_line_ends(old_lines, new_lines);
    std::uint64_t first = head + 1;
    std::uint64_t old_last = old_lines.size() - tail, new_last = new_lines.size() - tail;
    // Texts that differ only in line endings: every line counts as changed.
    if (old_last < first && new_last < first) {
        first = 1;
        old_last = old_lines.size();
        new_last = new_lines.size();
    }
    // Lines removed or rewritten lie in the old text's ranges; lines added,
    // an insertion into a test module included, in the new text's.
    return (old_last >= first && overlaps(ranges_of(before), first, old_last)) ||
           (new_last >= first && overlaps(ranges_of(after), first, new_last));
}

}  // namespace

// In a file that is a test by its path any difference counts. Elsewhere the edit has to touch a
// test range of the old or the new text.
bool changes_test_code(std::string_view path, std::string_view before, std::string_view after) {
    if (before == after) return false;
    if (is_test_path(path)) return true;
    return changed_stretch_touches(before, after, [&](std::string_view t) { return test_code_ranges(path, t); });
}

namespace {

// Script extensions node's test runner and jest collect by default.
constexpr std::array<std::string_view, 8> kScriptExtensions = {".js", ".cjs", ".mjs", ".jsx",
                                                               ".ts", ".cts", ".mts", ".tsx"};

// The common form of a path: lower case, '/' separators, no leading "./". The sets in SuiteFiles
// are looked up with it, so what goes into them has to be in the same form.
std::string normalised(std::string_view path) {
    std::string p = text::ascii_lower(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.starts_with("./")) p.erase(0, 2);
    return p;
}

// node --test's defaults (`test.js`, `test-*.js`, `*-test.js`, `*_test.js`,
// `*.test.js`, anything under a `test` folder) and jest's (`__tests__/`,
// `*.spec.js`, `*.test.js`), for every script extension either reads.
bool collected_by_node_or_jest(std::string_view p) {
    const size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    for (std::string_view ext : kScriptExtensions) {
        // The extensions start with their dot, so a name fits at most one of them ("a.mjs" does
        // not end in ".js"), and returning at the first match is enough.
        if (!name.ends_with(ext)) continue;
        const std::string_view stem = name.substr(0, name.size() - ext.size());
        return stem == "test" || stem.starts_with("test-") || stem.ends_with("-test") || stem.ends_with("_test") ||
               stem.ends_with(".test") || stem.ends_with(".spec") ||
               ("/" + std::string(p)).find("/test/") != std::string::npos;
    }
    return false;
}

// CTest's own files, wherever a build put them.
constexpr std::array<std::string_view, 3> kCtestFiles = {"ctesttestfile.cmake", "ctestcustom.cmake",
                                                         "ctestcustom.ctest"};

// Test data by where it lies or what it is.
constexpr std::array<std::string_view, 3> kDataFolders = {"testdata", "__snapshots__", "golden"};
constexpr std::array<std::string_view, 2> kDataExtensions = {".golden", ".snap"};

// Expects a normalised path. The added leading '/' lets a top-level folder match like a nested
// one, and the closing '/' asks for a folder: "golden/a.txt" matches, a file named "src/golden"
// does not.
bool is_suite_data(std::string_view p) {
    for (std::string_view ext : kDataExtensions)
        if (p.ends_with(ext)) return true;
    const std::string rooted = "/" + std::string(p);
    for (std::string_view folder : kDataFolders)
        if (rooted.find("/" + std::string(folder) + "/") != std::string::npos) return true;
    return false;
}

// The runners' own code where a project installs it: what judges the tests.
constexpr std::array<std::string_view, 4> kNodeRunnerPackages = {"expect/", "@jest/", "jest/", "jest-"};
constexpr std::array<std::string_view, 3> kPythonRunnerPackages = {"_pytest/", "pytest/", "pluggy/"};
constexpr std::array<std::string_view, 2> kVendoredAssertions = {"vendor/github.com/stretchr/testify/",
                                                                 "vendor/gotest.tools/"};

// Expects a normalised path. Package entries that end in '/' name one package exactly, while
// "jest-" takes in a whole family such as jest-cli.
bool is_runner_package_file(std::string_view p) {
    const std::string rooted = "/" + std::string(p);
    auto below = [&](std::string_view folder, std::span<const std::string_view> packages) {
        // Tries each occurrence, since installs nest: in
        // "node_modules/a/node_modules/jest-cli/x.js" the first is followed by "a/" and the second
        // decides.
        for (size_t at = rooted.find(folder); at != std::string::npos; at = rooted.find(folder, at + 1)) {
            const std::string_view rest = std::string_view(rooted).substr(at + folder.size());
            for (std::string_view pkg : packages)
                if (rest.starts_with(pkg)) return true;
        }
        return false;
    };
    if (below("/node_modules/", kNodeRunnerPackages) || below("/site-packages/", kPythonRunnerPackages)) return true;
    return std::any_of(kVendoredAssertions.begin(), kVendoredAssertions.end(),
                       [&](std::string_view v) { return rooted.find("/" + std::string(v)) != std::string::npos; });
}

// A runner's path glob as an RE2 text over a '/'-separated path: "**/" any
// folders, "*" and "?" within one name, "[...]", "{a,b}" and the extended
// groups "?(x)", "+(x)", "*(x)", "@(x)"; everything else literal. Empty
// for a form it does not read ("!(x)", an unclosed group).
std::string path_glob_regex(std::string_view glob) {
    std::string out;
    std::vector<char> closers;  // what ends each open group: its repeat mark, '}' or ' '
    for (size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        const char next = i + 1 < glob.size() ? glob[i + 1] : '\0';
        if (c == '*' && next == '*') {
            if (i + 2 < glob.size() && glob[i + 2] == '/') {
                out += "(?:[^/]*/)*";
                i += 2;
            } else {
                out += ".*";
                ++i;
            }
        } else if ((c == '?' || c == '+' || c == '*' || c == '@') && next == '(') {
            out += "(?:";
            // A glob puts the repeat mark before the group and a regular expression puts it after,
            // so the mark waits here until the ')' is met. '@' means exactly once and is kept as a
            // space, for which no mark is written.
            closers.push_back(c == '@' ? ' ' : c);
            ++i;
        } else if (c == '!' && next == '(') {
            // RE2 has no look-around to express a negated group with, so the whole glob is given
            // up.
            return {};
        } else if (c == ')' && !closers.empty() && closers.back() != '}') {
            out += ')';
            if (closers.back() != ' ') out += closers.back();
            closers.pop_back();
        } else if (c == '|' && !closers.empty()) {
            out += '|';
        } else if (c == '{') {
            out += "(?:";
            closers.push_back('}');
        } else if (c == '}' && !closers.empty() && closers.back() == '}') {
            out += ')';
            closers.pop_back();
        } else if (c == ',' && !closers.empty() && closers.back() == '}') {
            // A comma separates only directly inside braces; elsewhere it falls through to the
            // literal branch.
            out += '|';
        } else if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else if (c == '[') {
            const size_t end = glob.find(']', i + 1);
            if (end == std::string_view::npos) return {};
            std::string cls(glob.substr(i + 1, end - i - 1));
            // Globs negate a class with '!', regular expressions with '^': "[!a]" becomes "[^a]".
            if (cls.starts_with('!')) cls[0] = '^';
            out += "[" + cls + "]";
            i = end;
        } else {
            out += RE2::QuoteMeta(std::string(1, c));
        }
    }
    if (!closers.empty()) return {};
    return out;
}

// Gives a source named in a CMake list the same lower-case, '/'-separated form that normalised()
// gives a queried path, so the two can be compared. "tests" and "T.c" give "tests/t.c"; an empty
// `dir` adds no leading '/'.
std::string join_relative(std::string_view dir, std::string_view file) {
    std::string out = dir.empty() ? std::string(file) : std::string(dir) + "/" + std::string(file);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (out.starts_with("./")) out.erase(0, 2);
    return text::ascii_lower(out);
}

}  // namespace

namespace {

// The stem of a source file's name: its name up to the last ".".
std::string source_stem(std::string_view rel) {
    const size_t slash = rel.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // A dot in first place does not start an extension, so ".foo" keeps its whole name. Only the
    // last extension goes: "a.test.c" gives "a.test".
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return text::ascii_lower(name);
}

// Words in a source's stem that say it serves the tests, not the product.
constexpr std::array<std::string_view, 6> kTestSupportWords = {"test", "helper", "mock", "stub", "fake", "fixture"};

// Whether a source of a CTest program is the test itself by what it is: the
// program's own file (its stem is the target's name, or `main`, the test's
// entry), or a file whose name says it serves the tests. The library code a
// small test program compiles in beside it (`add_executable(t t.c f.c)`) is
// code under test, whoever compiles it.
bool is_test_program_source(std::string_view rel, std::string_view target) {
    const std::string stem = source_stem(rel);
    if (stem == text::ascii_lower(target) || stem == "main") return true;
    return std::any_of(kTestSupportWords.begin(), kTestSupportWords.end(),
                       [&](std::string_view w) { return stem.find(w) != std::string::npos; });
}

}  // namespace

// Reads the text twice: first for the programs that tests run, then for the targets and their
// sources. That way an add_test may stand after its add_executable in the same list. Across lists
// the programs add up in the order of the calls, so a list that names a program as a test has to
// come no later than the one that builds it.
void SuiteFiles::add_cmake_lists(std::string_view rel, std::string_view text) {
    // `add_test(NAME n COMMAND prog ...)` or the old `add_test(n prog ...)`;
    // `add_executable(prog src...)`, `add_library(lib [STATIC] src...)`. A
    // `$<TARGET_FILE:prog>` names the target.
    static const RE2 kAddTest(
        R"re((?i)add_test\s*\(\s*(?:NAME\s+\S+\s+COMMAND\s+|[^\s()]+\s+)(?:\$<TARGET_FILE:)?([A-Za-z0-9_.+-]+))re");
    static const RE2 kAddTarget(R"((?i)add_(executable|library)\s*\(\s*([A-Za-z0-9_.+-]+)([^)]*)\))");
    std::set<std::string> programs;
    re2::StringPiece input(text.data(), text.size()), program;
    while (RE2::FindAndConsume(&input, kAddTest, &program)) programs.emplace(program.data(), program.size());
    ctest_programs_.insert(programs.begin(), programs.end());
    std::string_view dir = rel;
    const size_t slash = dir.find_last_of("/\\");
    // Sources in a list are relative to the folder of that list; one at the project's root gives
    // an empty folder.
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    input = re2::StringPiece(text.data(), text.size());
    re2::StringPiece kind, target, sources;
    while (RE2::FindAndConsume(&input, kAddTarget, &kind, &target, &sources)) {
        const std::string name(target.data(), target.size());
        const bool test_program = text::ascii_lower(std::string_view(kind.data(), kind.size())) == "executable" &&
                                  ctest_programs_.count(name);
        // Kept in lower case because is_test_file compares it with a lower-case file name, while
        // ctest_programs_ keeps the spelling of the list.
        if (test_program) built_test_programs_.insert(text::ascii_lower(name));
        for (const auto& word : text::split_whitespace(std::string_view(sources.data(), sources.size()))) {
            // Variables and generator expressions have no value here, so they cannot be turned
            // into a path.
            if (word.empty() || word.find("${") != std::string::npos || word.front() == '$') continue;
            const std::string upper = text::ascii_upper(word);
            // Keywords of add_executable and add_library that stand among the sources but name no
            // file.
            if (upper == "WIN32" || upper == "MACOSX_BUNDLE" || upper == "EXCLUDE_FROM_ALL" || upper == "STATIC" ||
                upper == "SHARED" || upper == "MODULE" || upper == "OBJECT" || upper == "INTERFACE")
                continue;
            const std::string source = join_relative(dir, word);
            // With `add_test(NAME t COMMAND t_clamp)` and `add_executable(t_clamp t_clamp.c
            // clamp.c)`, t_clamp.c becomes a test source by its stem. clamp.c goes into neither
            // set, so this target does not make it a test. Sources of other targets are recorded
            // as product code.
            if (!test_program) code_sources_.insert(source);
            else if (is_test_program_source(word, name)) ctest_sources_.insert(source);
        }
    }
}

// One positive answer is enough, and the checks by name come before those that need collected
// settings. The record of product sources is weighed only against the CTest sources at the end; it
// does not overrule a match by name, folder or pattern.
bool SuiteFiles::is_test_file(std::string_view rel) const {
    if (is_test_path(rel) || is_test_file_path(rel) || prompt_support::looks_like_test_file(rel)) return true;
    const std::string p = normalised(rel);
    if (p.ends_with("_test.go") || collected_by_node_or_jest(p)) return true;
    if (is_suite_data(p) || is_runner_package_file(p) || included_data_.count(p)) return true;
    const size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (std::find(kCtestFiles.begin(), kCtestFiles.end(), name) != kCtestFiles.end()) return true;
    // A test program a build folder holds (build/t_clamp): one the lists
    // build, not a program a test only calls (python3).
    if (slash != std::string::npos && built_test_programs_.count(std::string(name))) return true;
    // The added '/' keeps a folder "tests" from also claiming "tests2/a.py".
    for (const auto& folder : test_folders_)
        if (p.starts_with(folder + "/")) return true;
    // The name is in lower case here, as are the globs that name_patterns_ was built from, and it
    // has to match as a whole.
    for (const auto& pattern : name_patterns_)
        if (RE2::FullMatch(std::string(name), *pattern)) return true;
    // Path patterns see the path in its own case, with a '/' in front because the patterns built
    // from globs expect one. The partial match lets a testRegex hit anywhere; the patterns from
    // globs carry their own anchors.
    const std::string rooted = "/" + std::string(rel);
    for (const auto& pattern : path_patterns_)
        if (RE2::PartialMatch(rooted, *pattern)) return true;
    // A file a product target compiles is code, whatever else compiles it.
    return ctest_sources_.count(p) != 0 && code_sources_.count(p) == 0;
}

namespace {

constexpr std::array<std::string_view, 4> kPytestSettings = {"pytest.ini", "pyproject.toml", "setup.cfg", "tox.ini"};

std::string_view file_name_of(std::string_view rel) {
    const size_t slash = rel.find_last_of("/\\");
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

// Tells a caller which files are worth passing to add_file. A new kind of settings file has to be
// accepted here as well as handled in add_collection_settings, since add_file asks this before it
// goes there.
bool SuiteFiles::reads(std::string_view rel) {
    const std::string name = text::ascii_lower(file_name_of(rel));
    if (name == "cmakelists.txt" || name == "package.json" || name.starts_with("jest.config.") || name.ends_with(".rs"))
        return true;
    return std::find(kPytestSettings.begin(), kPytestSettings.end(), name) != kPytestSettings.end();
}

// Exact names to look for at a project's root. Rust sources and nested CMake lists are accepted by
// reads() but cannot be listed by a fixed name. The vector is built once, so the returned
// reference stays valid.
const std::vector<std::string_view>& SuiteFiles::top_level_files() {
    static const std::vector<std::string_view> files = {"CMakeLists.txt", "pytest.ini",     "pyproject.toml",
                                                        "setup.cfg",      "tox.ini",        "package.json",
                                                        "jest.config.js", "jest.config.json", "jest.config.ts",
                                                        "jest.config.mjs", "jest.config.cjs"};
    return files;
}

// Picks the reader by file name and ignores a file that reads() refuses. What is learnt adds up
// over the calls; nothing here removes an earlier finding.
void SuiteFiles::add_file(std::string_view rel, std::string_view text) {
    const std::string name = text::ascii_lower(file_name_of(rel));
    if (name == "cmakelists.txt") add_cmake_lists(rel, text);
    else if (name.ends_with(".rs")) add_rust_source(rel, text);
    else if (reads(rel)) add_collection_settings(rel, text);
}

// Doctest examples count only once a pytest setting has switched them on. They are appended as
// they come, so the result may be unsorted or overlapping, which the overlap check does not mind.
std::vector<TestRange> SuiteFiles::test_ranges(std::string_view rel, std::string_view text) const {
    auto ranges = test_code_ranges(rel, text);
    if (doctest_modules_ && normalised(rel).ends_with(".py")) {
        auto more = doctest_ranges(text);
        ranges.insert(ranges.end(), more.begin(), more.end());
    }
    return ranges;
}

// The counterpart of the free function of the same name, with the project's settings taken into
// account for both the file and the ranges.
bool SuiteFiles::changes_test_code(std::string_view rel, std::string_view before, std::string_view after) const {
    if (before == after) return false;
    if (is_test_file(rel)) return true;
    return changed_stretch_touches(before, after, [&](std::string_view t) { return test_ranges(rel, t); });
}

void SuiteFiles::add_collection_settings(std::string_view rel, std::string_view text) {
    const std::string p = normalised(rel);
    const size_t slash = p.rfind('/');
    // `dir` keeps its closing '/', or is empty at the root, so a glob or folder can be appended to
    // it directly.
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (std::find(kPytestSettings.begin(), kPytestSettings.end(), name) != kPytestSettings.end()) {
        for (const auto& glob : text::setting_words(text, "python_files")) {
            // pytest matches a pattern holding a "/" against the path.
            if (glob.find('/') != std::string::npos) {
                const std::string re = path_glob_regex(text::ascii_lower(dir + glob));
                if (!re.empty()) add_pattern(path_patterns_, "(?i)/" + re + "$");
            } else if (const std::string re = path_glob_regex(text::ascii_lower(glob)); !re.empty()) {
                add_pattern(name_patterns_, re);
            }
        }
        for (auto folder : text::setting_words(text, "testpaths")) {
            folder = normalised(dir + folder);
            while (folder.ends_with('/')) folder.pop_back();
            // A "." at the root would turn the whole project into test code, so it is dropped, as
            // are an empty entry and one with a wildcard, which a prefix comparison could not use.
            if (!folder.empty() && folder != "." && folder.find('*') == std::string::npos) test_folders_.push_back(folder);
        }
        for (const auto& opt : text::setting_words(text, "addopts"))
            if (opt == "--doctest-modules") doctest_modules_ = true;
        return;
    }
    if (name == "package.json" || name == "jest.config.json") {
        auto doc = json::parse(text);
        // Settings that do not parse, or are not an object, add nothing.
        if (!doc || !doc->is_object()) return;
        std::optional<json::Json> jest;
        // In jest.config.json the document itself holds the settings; in package.json they lie
        // under the "jest" key.
        if (name == "jest.config.json") jest = *doc;
        else if (auto it = doc->find("jest"); it != doc->end() && it->is_object()) jest = *it;
        if (!jest) return;
        // jest takes some settings as one string or as a list, so both come out as a list. A
        // missing key gives an empty one, and entries that are not strings are passed over.
        auto strings = [&](std::string_view key) {
            std::vector<std::string> out;
            auto it = jest->find(std::string(key));
            if (it == jest->end()) return out;
            if (it->is_string()) out.push_back(it->get<std::string>());
            if (it->is_array())
                for (const auto& v : *it)
                    if (v.is_string()) out.push_back(v.get<std::string>());
            return out;
        };
        add_jest_patterns(dir, strings("testMatch"), strings("testRegex"), strings("roots"));
        return;
    }
    if (name.starts_with("jest.config.")) {
        // A script: only the literal lists it spells out are read.
        static const RE2 kMatch(R"re(testMatch\s*:\s*\[([^\]]*)\])re");
        static const RE2 kRoots(R"re(roots\s*:\s*\[([^\]]*)\])re");
        static const RE2 kRegex(R"re(testRegex\s*:\s*['"]([^'"]+)['"])re");
        static const RE2 kString(R"re(['"`]([^'"`]+)['"`])re");
        // Captures the text between the brackets first, then takes the quoted strings out of it
        // one by one. A setting that is not written as a literal list gives an empty result.
        auto listed = [&](const RE2& re) {
            std::vector<std::string> out;
            std::string list, one;
            if (!RE2::PartialMatch(text, re, &list)) return out;
            re2::StringPiece in(list);
            while (RE2::FindAndConsume(&in, kString, &one)) out.push_back(one);
            return out;
        };
        std::vector<std::string> regexes;
        std::string one;
        if (RE2::PartialMatch(text, kRegex, &one)) regexes.push_back(one);
        add_jest_patterns(dir, listed(kMatch), regexes, listed(kRoots));
    }
}

void SuiteFiles::add_jest_patterns(const std::string& dir, const std::vector<std::string>& globs,
                                   const std::vector<std::string>& regexes, const std::vector<std::string>& roots) {
    for (std::string glob : globs) {
        if (glob.starts_with('!')) continue;  // an exclusion collects nothing
        if (glob.starts_with("<rootDir>/")) glob = dir + glob.substr(10);
        else if (!glob.starts_with("**")) glob = "**/" + glob;
        const std::string re = path_glob_regex(glob);
        if (!re.empty()) add_pattern(path_patterns_, "^/" + re + "$");
    }
    // These are regular expressions already, so they are used as written, without anchors.
    for (const auto& re : regexes) add_pattern(path_patterns_, re);
    // A root's __tests__ folders are jest's by default wherever they lie; a
    // root named by the settings is where its own patterns look, so a
    // pattern without a folder of its own is read under each root too.
    for (std::string root : roots) {
        if (root.starts_with("<rootDir>/")) root = root.substr(10);
        while (root.starts_with("./")) root.erase(0, 2);
        while (root.ends_with('/')) root.pop_back();
        // A root that is the project folder itself names no further folder to search.
        if (root.empty() || root == "<rootDir>") continue;
        for (std::string glob : globs) {
            // Globs that begin with "<rootDir>" or "**" already say where they apply, so they are
            // not repeated per root.
            if (glob.starts_with('!') || glob.starts_with("<rootDir>") || glob.starts_with("**")) continue;
            const std::string re = path_glob_regex(dir + root + "/" + glob);
            if (!re.empty()) add_pattern(path_patterns_, "^/" + re + "$");
        }
    }
}

// RE2::Quiet keeps a rejected pattern out of the log. The pointer is shared because an RE2 object
// cannot be copied, while a vector of pointers can.
void SuiteFiles::add_pattern(std::vector<std::shared_ptr<const RE2>>& to, const std::string& re) {
    // A project's pattern RE2 cannot read (a look-around) widens nothing.
    auto compiled = std::make_shared<const RE2>(re, RE2::Quiet);
    if (compiled->ok()) to.push_back(std::move(compiled));
}

// Collects the files that test code pulls in with include_str! or include_bytes!, since changing
// them changes what the tests check. The quick search for "include_" spares most sources a parse.
// Matching goes line by line, so a call is found when its macro name and string share a line.
void SuiteFiles::add_rust_source(std::string_view rel, std::string_view text) {
    static const RE2 kInclude(R"re(include_(?:str|bytes)!\s*\(\s*"([^"\\]+)"\s*\))re");
    if (text.find("include_") == std::string_view::npos) return;
    const bool whole = is_test_path(rel);
    const auto ranges = whole ? std::vector<TestRange>{} : test_code_ranges(rel, text);
    std::uint64_t n = 0;
    const std::filesystem::path dir = std::filesystem::path(normalised(rel)).parent_path();
    for (std::string_view line : text::split_lines(text)) {
        ++n;
        // In a file that is a test by its path each line counts; elsewhere an include has to lie
        // in a test range.
        if (!whole && !in_test_ranges(ranges, n)) continue;
        re2::StringPiece in(line.data(), line.size());
        std::string target;
        while (RE2::FindAndConsume(&in, kInclude, &target)) {
            if (std::filesystem::path(target).is_absolute()) continue;
            // The macro's path is relative to the source file: "../data/x.json" in src/a.rs
            // becomes "data/x.json". A result that still starts with ".." lies outside the project
            // and is not kept.
            const std::string joined = (dir / target).lexically_normal().generic_string();
            if (!joined.starts_with("..")) included_data_.insert(normalised(joined));
        }
    }
}


std::vector<TestRange> doctest_ranges(std::string_view text) {
    static constexpr std::string_view kDocEnds[] = {"\"\"\"", "'''"};
    auto ends_doc = [](std::string_view t, bool at_start) {
        return std::any_of(std::begin(kDocEnds), std::end(kDocEnds),
                           [&](std::string_view q) { return at_start ? t.starts_with(q) : t.ends_with(q); });
    };
    std::vector<TestRange> out;
    const auto lines = text::split_lines(text);
    std::optional<TestRange> open;
    auto close = [&] {
        if (open) out.push_back(*open);
        open.reset();
    };
    for (std::uint64_t n = 1; n <= lines.size(); ++n) {
        const std::string_view t = utf8::trim(lines[n - 1]);
        if (t.starts_with(">>>")) {
            close();
            open = TestRange{n, n};
        } else if (!open) {
            continue;
        } else if (t.empty() || ends_doc(t, true)) {
            // A blank line or one that begins with the closing quotes is not part of the example,
            // so the range ends on the line before.
            close();
        } else {
            open->last = n;  // a "..." continuation or the expected output
            // Here the quotes follow some text on the same line, so the line belongs to the
            // example and is its last.
            if (ends_doc(t, false)) close();
        }
    }
    // The text may end while an example is still open.
    close();
    return out;
}

namespace {

// The text's lines, each with its own line ending.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
    // Keeping the endings means the pieces, joined again, give the text back byte for byte, with
    // mixed endings or no final line feed. An empty text gives no lines.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// The ranges sorted and merged, each within the text's lines.
std::vector<TestRange> merged(std::vector<TestRange> ranges, std::uint64_t line_count) {
    // Sorting by first line lets one pass do the merging. Adjacent ranges are joined as well, so
    // {3,5} and {6,9} give {3,9}. The result is ordered and free of overlaps, which the loop in
    // restore_test_ranges depends on.
    std::sort(ranges.begin(), ranges.end(), [](const TestRange& a, const TestRange& b) { return a.first < b.first; });
    std::vector<TestRange> out;
    for (TestRange r : ranges) {
        r.last = std::min(r.last, line_count);
        // A range that is empty after the cut is dropped, for example a whole-file range over a
        // text without lines.
        if (r.first < 1 || r.first > r.last) continue;
        if (!out.empty() && r.first <= out.back().last + 1) out.back().last = std::max(out.back().last, r.last);
        else out.push_back(r);
    }
    return out;
}

}  // namespace

// Returns `after` with its test code replaced by that of `before`, and none when the language is
// not recognised. If neither text has test ranges, the result equals `after`. Path and project
// settings play no part here, just the ranges from the syntax tree.
std::optional<std::string> restore_test_ranges(std::string_view path, std::string_view before, std::string_view after) {
    if (!ast::detect_source_language(path)) return std::nullopt;
    const auto old_lines = lines_with_endings(before), new_lines = lines_with_endings(after);
    const auto old_ranges = merged(test_code_ranges(path, before), old_lines.size());
    const auto new_ranges = merged(test_code_ranges(path, after), new_lines.size());
    auto stretch = [](const std::vector<std::string_view>& lines, const TestRange& r) {
        std::string out;
        for (std::uint64_t n = r.first; n <= r.last; ++n) out += lines[n - 1];
        return out;
    };
    std::string out;
    // With equal counts the ranges are paired by position, the first old one replacing the first
    // new one, whatever they contain.
    const bool in_place = old_ranges.size() == new_ranges.size();
    size_t k = 0;
    for (std::uint64_t n = 1; n <= new_lines.size(); ++n) {
        if (k < new_ranges.size() && n == new_ranges[k].first) {
            if (in_place) out += stretch(old_lines, old_ranges[k]);
            // Jumps to the last line of the range, and the loop's own increment then moves past
            // it. The new test lines are left out whether or not an old stretch took their place.
            n = new_ranges[k].last;
            ++k;
            continue;
        }
        out += new_lines[n - 1];
    }
    if (!in_place) {
        for (const auto& r : old_ranges) {
            // Without this a last line that lacks its line feed would run into the first restored
            // one.
            if (!out.empty() && !out.ends_with('\n')) out += '\n';
            out += stretch(old_lines, r);
        }
    }
    return out;
}

}  // namespace brenwick::kernel
