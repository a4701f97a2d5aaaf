#include "kernel/suite_code.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "ast_parser/symbols.hpp"
#include "ast_parser/syntax_node.hpp"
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
            ranges.push_back({start_line(n), end_line(n)});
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

}  // namespace brenwick::kernel
