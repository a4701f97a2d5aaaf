#include "ast_parser/suite_nodes.hpp"

#include <algorithm>

namespace brenwick::ast {

bool contains_test_marker(std::string_view text) {
    static constexpr std::string_view kMarkers[] = {"cfg(test)", "#[test]", "::test]", "::test(",
                                                    "rstest]",   "test_case(", "#[bench]"};
    return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

TestCodeMemo::Level& TestCodeMemo::parent_level(Ancestors ancestors) {
    const size_t depth = ancestors.size();
    // The same node has the same ancestors, so agreeing at the deepest shared
    // depth means agreeing above it; every level dropped here was pushed once.
    size_t agree = std::min(depth, path_.size());
    while (agree > 0 && !same_node(path_[agree - 1].node, ancestors[agree - 1])) --agree;
    if (agree < depth) {
        path_.resize(agree);
        marks_known_ = std::min(marks_known_, agree);
        for (size_t i = agree; i < depth; ++i) {
            path_.emplace_back();
            path_.back().node = ancestors[i];
        }
    }
    return path_[depth - 1];
}

bool has_test_attribute(Ancestors ancestors, TSNode node, std::string_view source, TestCodeMemo* memo) {
    if (ancestors.empty()) return false;  // the root has no siblings
    TestCodeMemo scratch;
    TestCodeMemo::Level& level = (memo ? *memo : scratch).parent_level(ancestors);
    if (!level.listed) {
        level.kids = children(level.node);
        level.listed = true;
    }
    // The run before a node is read forward from the parent's first child:
    // comments keep it, attribute items extend it (marked once one carries a
    // marker), anything else ends it. A node before the read position is
    // read again from the start.
    for (int pass = 0; pass < 2; ++pass) {
        for (; level.next < level.kids.size(); ++level.next) {
            TSNode sibling = level.kids[level.next];
            if (same_node(sibling, node)) return level.run;
            std::string_view k = kind_of(sibling);
            if (k == "attribute_item")
                level.run = level.run || contains_test_marker(node_text(sibling, source));
            else if (k != "line_comment" && k != "block_comment")
                level.run = false;
        }
        level.next = 0;
        level.run = false;
    }
    return false;  // not a child of the given parent
}

namespace {

bool has_inner_cfg_test(TSNode node, std::string_view source) {
    auto marked = [&](TSNode child) {
        return kind_is(child, "inner_attribute_item") &&
               node_text(child, source).find("cfg(test)") != std::string_view::npos;
    };
    for (TSNode child : named_children(node)) {
        if (marked(child)) return true;
        if (kind_is(child, "declaration_list")) {
            for (TSNode inner : named_children(child))
                if (marked(inner)) return true;
        }
    }
    return false;
}

}  // namespace

bool is_test_function(SourceLanguage lang, Ancestors ancestors, TSNode node, std::string_view name,
                      std::string_view source, TestCodeMemo* memo) {
    switch (lang) {
        case SourceLanguage::Go: return name.starts_with("Test") || name.starts_with("Benchmark");
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx:
        case SourceLanguage::JavaScript: return name.starts_with("test_");
        case SourceLanguage::Rust:
        case SourceLanguage::Python: break;
    }
    if (name.starts_with("test_")) return true;
    if (lang == SourceLanguage::Rust && has_test_attribute(ancestors, node, source, memo)) return true;
    if (ancestors.empty()) return false;

    // Whether an ancestor makes its descendants test code, worked out once per
    // ancestor from the top down: each level carries its parent's answer.
    TestCodeMemo scratch;
    TestCodeMemo& m = memo ? *memo : scratch;
    m.parent_level(ancestors);
    for (size_t& i = m.marks_known_; i < ancestors.size(); ++i) {
        TSNode p = ancestors[i];
        std::string_view k = kind_of(p);
        bool marks = false;
        if (lang == SourceLanguage::Rust) {
            marks = ((k == "mod_item" || k == "function_item") &&
                     has_test_attribute(ancestors.first(i), p, source, &m)) ||
                    ((k == "mod_item" || k == "source_file") && has_inner_cfg_test(p, source));
        } else if (k == "class_definition") {
            auto class_name = field(p, "name");
            marks = class_name && node_text(*class_name, source).starts_with("Test");
        }
        m.path_[i].marks = marks || (i > 0 && m.path_[i - 1].marks);
    }
    return m.path_[ancestors.size() - 1].marks;
}

}  // namespace brenwick::ast
