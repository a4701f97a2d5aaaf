#pragma once
// Whether a definition is test code: name conventions, test attributes
// written directly before it, and enclosing test modules, files and classes.
#include <string_view>
#include <vector>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

// The text carries one of the test markers ("cfg(test)", "#[test]", ...).
bool contains_test_marker(std::string_view text);

// The contiguous run of attribute items and comments directly before `node`
// (a child of `parent`) holds an attribute with a test marker.
bool has_test_attribute(TSNode parent, TSNode node, std::string_view source);

// Whether any ancestor makes its descendants test code. Walks compute this
// once per ancestor (the result for a node's children is the node's own
// flag or its parent's), so deep trees are not re-walked per definition.
class TestScopeTracker {
public:
    TestScopeTracker(SourceLanguage lang, std::string_view source) : lang_(lang), source_(source) {}
    // Called when the walk enters `node` at depth `depth` (= ancestors.size()),
    // with whether a test attribute run stands directly before it.
    void enter(TSNode node, size_t depth, bool test_attribute_before);
    // Some ancestor of the node at `depth` marks test code.
    bool ancestors_mark_test(size_t depth) const { return depth > 0 && depth - 1 < flags_.size() && flags_[depth - 1]; }

private:
    SourceLanguage lang_;
    std::string_view source_;
    std::vector<bool> flags_;
};

// The full test for a definition node: name rules per language, its own
// test attribute (Rust) and the enclosing scopes as the tracker saw them.
bool is_test_function(SourceLanguage lang, std::string_view name, bool test_attribute_before,
                      bool ancestors_mark_test);

// Convenience form for one node of a tree: computes the ancestors from the
// root (linear in the depth); walks use the tracker instead.
bool is_test_function(SourceLanguage lang, TSNode root, TSNode node, std::string_view name,
                      std::string_view source);

}  // namespace brenwick::ast
