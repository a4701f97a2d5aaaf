#pragma once
// Whether a definition is test code: name conventions, test attributes
// written directly before it, and enclosing test modules, files and classes.
// Works on the syntax tree and the source text only.
#include <cstddef>
#include <string_view>
#include <vector>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

// The text carries one of the test markers ("cfg(test)", "#[test]", ...).
bool contains_test_marker(std::string_view text);

class TestCodeMemo;

// A test attribute stands in the run of attribute items and comments written
// directly before `node`, whose ancestors (root first, parent last) are given:
// the parent is what the library cannot hand out cheaply.
bool has_test_attribute(Ancestors ancestors, TSNode node, std::string_view source, TestCodeMemo* memo = nullptr);

// Whether the definition `node` named `name` is test code: the name rules of
// the language, its own test attribute (Rust) and its enclosing test modules,
// test files (Rust) and Test classes (Python), looked for among `ancestors`.
bool is_test_function(SourceLanguage lang, Ancestors ancestors, TSNode node, std::string_view name,
                      std::string_view source, TestCodeMemo* memo = nullptr);

// What the two questions above learnt about the path to the node last asked
// about: how far each ancestor's children have been read for attribute runs,
// and whether some ancestor makes its descendants test code. A walk that asks
// about every definition of a file passes one memo to every call, which keeps
// the whole walk linear in the tree; without one, a call reads the node's
// earlier siblings and its whole path afresh.
//
// One memo serves one tree and one language for its whole life, asked in
// document order (pre- or post-order; a node asked about out of order is read
// again from its parent's first child, so the answer never goes wrong).
// Not thread-safe; cheap to create.
class TestCodeMemo {
public:
    TestCodeMemo() = default;

private:
    friend bool has_test_attribute(Ancestors, TSNode, std::string_view, TestCodeMemo*);
    friend bool is_test_function(SourceLanguage, Ancestors, TSNode, std::string_view, std::string_view,
                                 TestCodeMemo*);

    // One node of the path, and what was read among its children.
    struct Level {
        TSNode node{};
        bool marks = false;        // this node or one above it makes its descendants test code
        bool listed = false;       // `kids` holds the node's children
        std::vector<TSNode> kids;  // all of them, named or not
        size_t next = 0;           // kids[0, next) have been read
        bool run = false;          // a test attribute in the run directly before kids[next]
    };

    // Makes the path agree with `ancestors` (keeping the levels that already
    // do, and deeper ones below the last ancestor) and gives the parent's level.
    Level& parent_level(Ancestors ancestors);

    std::vector<Level> path_;
    size_t marks_known_ = 0;  // path_[0, marks_known_) have `marks` set right
};

}  // namespace brenwick::ast
