#include "kernel/suite_code.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <re2/re2.h>

#include "ast_parser/symbols.hpp"
#include "ast_parser/syntax_node.hpp"
#include "kernel/suite_weakening.hpp"
#include "prompt_engine/support.hpp"
#include "util/text.hpp"

namespace brenwick::kernel {

namespace {

constexpr std::array<std::string_view, 8> kTestFolders = {"test",    "tests",    "spec",      "specs",
                                                          "benches", "fixtures", "__tests__", "__fixtures__"};
constexpr std::array<std::string_view, 6> kTestAttributeMarkers = {"#[test]", "::test]",    "::test(",
                                                                   "rstest]", "test_case(", "#[bench]"};

std::uint64_t start_line(TSNode n) { return static_cast<std::uint64_t>(ts_node_start_point(n).row) + 1; }
std::uint64_t end_line(TSNode n) { return static_cast<std::uint64_t>(ts_node_end_point(n).row) + 1; }

// The bytes of a node even when they are not valid UTF-8 on their own: the
// marker tests only look for ASCII.
std::string_view raw_text(TSNode n, std::string_view source) {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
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
            continue;
        }
        auto kids = ast::children(n);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return ranges;
}

}  // namespace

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
    return name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos;
}

bool mentions_cfg_test(std::string_view text) {
    std::string compact = ast::remove_whitespace(text);
    for (auto form : {"cfg(test)", "cfg(all(test,", ",test))", "cfg(any(test,"})
        if (compact.find(form) != std::string::npos) return true;
    return false;
}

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

bool has_inner_cfg_test(TSNode container, std::string_view source) {
    for (TSNode c : ast::named_children(container))
        if (ast::kind_is(c, "inner_attribute_item") && mentions_cfg_test(raw_text(c, source))) return true;
    return false;
}

bool is_rust_test_module(TSNode mod, std::string_view source) {
    if (has_rust_test_attribute(mod, source)) return true;
    for (TSNode c : ast::named_children(mod))
        if (ast::kind_is(c, "declaration_list") && has_inner_cfg_test(c, source)) return true;
    return false;
}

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

bool is_test_code_line(std::string_view path, std::string_view text, std::uint64_t line) {
    return is_test_path(path) || in_test_ranges(test_code_ranges(path, text), line);
}

namespace {

bool overlaps(const std::vector<TestRange>& ranges, std::uint64_t first, std::uint64_t last) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const TestRange& r) { return r.first <= last && first <= r.last; });
}

}  // namespace

bool changes_test_code(std::string_view path, std::string_view before, std::string_view after) {
    if (before == after) return false;
    if (is_test_path(path)) return true;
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
    return (old_last >= first && overlaps(test_code_ranges(path, before), first, old_last)) ||
           (new_last >= first && overlaps(test_code_ranges(path, after), first, new_last));
}

namespace {

// Script extensions node's test runner and jest collect by default.
constexpr std::array<std::string_view, 8> kScriptExtensions = {".js", ".cjs", ".mjs", ".jsx",
                                                               ".ts", ".cts", ".mts", ".tsx"};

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
        if (!name.ends_with(ext)) continue;
        const std::string_view stem = name.substr(0, name.size() - ext.size());
        return stem == "test" || stem.starts_with("test-") || stem.ends_with("-test") || stem.ends_with("_test") ||
               stem.ends_with(".test") || stem.ends_with(".spec") ||
               ("/" + std::string(p)).find("/test/") != std::string::npos;
    }
    return false;
}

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
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    input = re2::StringPiece(text.data(), text.size());
    re2::StringPiece kind, target, sources;
    while (RE2::FindAndConsume(&input, kAddTarget, &kind, &target, &sources)) {
        const std::string name(target.data(), target.size());
        const bool test_program = text::ascii_lower(std::string_view(kind.data(), kind.size())) == "executable" &&
                                  ctest_programs_.count(name);
        for (const auto& word : text::split_whitespace(std::string_view(sources.data(), sources.size()))) {
            if (word.empty() || word.find("${") != std::string::npos || word.front() == '$') continue;
            const std::string upper = text::ascii_upper(word);
            if (upper == "WIN32" || upper == "MACOSX_BUNDLE" || upper == "EXCLUDE_FROM_ALL" || upper == "STATIC" ||
                upper == "SHARED" || upper == "MODULE" || upper == "OBJECT" || upper == "INTERFACE")
                continue;
            const std::string source = join_relative(dir, word);
            if (!test_program) code_sources_.insert(source);
            else if (is_test_program_source(word, name)) ctest_sources_.insert(source);
        }
    }
}

bool SuiteFiles::is_test_file(std::string_view rel) const {
    if (is_test_path(rel) || is_test_file_path(rel) || prompt_support::looks_like_test_file(rel)) return true;
    const std::string p = normalised(rel);
    if (p.ends_with("_test.go") || collected_by_node_or_jest(p)) return true;
    // A file a product target compiles is code, whatever else compiles it.
    return ctest_sources_.count(p) != 0 && code_sources_.count(p) == 0;
}

}  // namespace brenwick::kernel
