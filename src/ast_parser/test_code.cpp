/*
 * Decides whether a function is test code from three kinds of evidence: attributes written before
 * it, its name, and the nodes around it. marks_descendants judges a single ancestor and is reached
 * in two ways. TestScopeTracker calls it on the way down a walk and hands the verdict on from
 * depth to depth, while the overload of is_test_function that takes a root rebuilds the ancestor
 * path for one node. The other overload combines the evidence by each language's conventions.
 */
#include "ast_parser/test_code.hpp"

#include <algorithm>

namespace brenwick::ast {

bool contains_test_marker(std::string_view text) {
    // Searched as plain substrings, so `::test]` covers `#[tokio::test]` and `::test(` covers the
    // same attribute with arguments. `cfg(not(test))` contains none of them.
    static constexpr std::string_view kMarkers[] = {"cfg(test)", "#[test]", "::test]", "::test(",
                                                    "rstest]",   "test_case(", "#[bench]"};
    return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// Rust attributes are siblings that precede their item. Comments between them keep the mark and
// another sibling clears it: in `#[test] fn a() {} fn b() {}` only `a` is marked, because `a`
// itself resets the flag before `b`.
bool has_test_attribute(TSNode parent, TSNode node, std::string_view source) {
    bool marked = false;
    for (TSNode sibling : children(parent)) {
        if (same_node(sibling, node)) return marked;
        std::string_view k = kind_of(sibling);
        if (k == "attribute_item")
            marked = marked || contains_test_marker(node_text(sibling, source));
        else if (k != "line_comment" && k != "block_comment")
            marked = false;
    }
    return false;
}

namespace {

bool has_inner_cfg_test(TSNode node, std::string_view source) {
    for (TSNode child : named_children(node)) {
        std::string_view k = kind_of(child);
        if (k == "inner_attribute_item" && node_text(child, source).find("cfg(test)") != std::string_view::npos)
            return true;
        // The inner attribute of a module with a body lies inside its braces, one level further
        // down than that of a whole file.
        if (k == "declaration_list") {
            for (TSNode inner : named_children(child))
                if (kind_is(inner, "inner_attribute_item") &&
                    node_text(inner, source).find("cfg(test)") != std::string_view::npos)
                    return true;
        }
    }
    return false;
}

// Whether this one node, as an ancestor, makes its descendants test code.
bool marks_descendants(SourceLanguage lang, TSNode node, bool test_attribute_before, std::string_view source) {
    std::string_view k = kind_of(node);
    if (lang == SourceLanguage::Rust) {
        // Functions are included so that helpers nested inside a test function count as test code
        // too.
        if ((k == "mod_item" || k == "function_item") && test_attribute_before) return true;
        if (k == "mod_item" || k == "source_file") return has_inner_cfg_test(node, source);
        return false;
    }
    if (lang == SourceLanguage::Python && k == "class_definition") {
        auto name = field(node, "name");
        return name && node_text(*name, source).starts_with("Test");
    }
    return false;
}

}  // namespace

void TestScopeTracker::enter(TSNode node, size_t depth, bool test_attribute_before) {
    // Needs a walk that enters parents before their children. Shrinking drops what an earlier,
    // deeper branch left: entering depth 2 after depth 5 keeps three entries.
    flags_.resize(depth + 1);
    // Each flag already includes those above it, so looking at the parent's is enough, and a
    // marked parent spares the closer look at this node.
    bool inherited = depth > 0 && flags_[depth - 1];
    bool relevant = lang_ == SourceLanguage::Rust || lang_ == SourceLanguage::Python;
    flags_[depth] = inherited || (relevant && marks_descendants(lang_, node, test_attribute_before, source_));
}

// In Go and the JavaScript family the name alone decides. Python also counts the ancestors, and
// Rust both the ancestors and the attribute.
bool is_test_function(SourceLanguage lang, std::string_view name, bool test_attribute_before,
                      bool ancestors_mark_test) {
    switch (lang) {
        case SourceLanguage::Rust:
            return name.starts_with("test_") || test_attribute_before || ancestors_mark_test;
        case SourceLanguage::Python: return name.starts_with("test_") || ancestors_mark_test;
        case SourceLanguage::Go: return name.starts_with("Test") || name.starts_with("Benchmark");
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx:
        case SourceLanguage::JavaScript: return name.starts_with("test_");
    }
    return false;
}

bool is_test_function(SourceLanguage lang, TSNode root, TSNode node, std::string_view name,
                      std::string_view source) {
    // The path runs from the root to the parent, so its last entry is where the node's own
    // attributes are found.
    std::vector<TSNode> path = ancestors_of(root, node);
    bool attr = lang == SourceLanguage::Rust && !path.empty() && has_test_attribute(path.back(), node, source);
    bool marked = false;
    for (size_t i = 0; i < path.size() && !marked; ++i) {
        // An ancestor's attributes are looked up among its parent's children, and the first entry
        // has no parent in the path. The loop ends at the first ancestor that marks.
        bool before = lang == SourceLanguage::Rust && i > 0 && has_test_attribute(path[i - 1], path[i], source);
        marked = marks_descendants(lang, path[i], before, source);
    }
    return is_test_function(lang, name, attr, marked);
}

}  // namespace brenwick::ast
