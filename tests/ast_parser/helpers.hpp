/*
 * Turns short source strings into syntax trees that tests can query by node kind, field and text.
 * parse returns the tree together with the source it was read from, since text cuts a node's
 * characters out of that string. assigned_value wraps an expression in the smallest binding its
 * language accepts, parses that through parse and digs the bound node out again.
 */
#pragma once
// Parsing fixtures for the source-analysis tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast::testing {

struct Parsed {
    std::string source;
    SyntaxTree tree;
    TSNode root() const { return ts_tree_root_node(tree.get()); }

    // Every node of the kind, in document order.
    std::vector<TSNode> all(std::string_view kind) const {
        std::vector<TSNode> out;
        PreorderWalk walk(root());
        walk.run([&](TSNode n, Ancestors) {
            if (kind_is(n, kind)) out.push_back(n);
            return true;
        });
        return out;
    }
    // A miss records a failure and hands back the root, so the test runs on with a usable node and
    // the message shows the source.
    TSNode first(std::string_view kind) const {
        auto nodes = all(kind);
        EXPECT_FALSE(nodes.empty()) << "no " << kind << " in: " << source;
        return nodes.empty() ? root() : nodes.front();
    }
    std::string_view text(TSNode n) const { return node_text(n, source); }
};

inline Parsed parse(SourceLanguage lang, std::string source) {
    Parsed p{std::move(source), nullptr};
    // Parses the string already moved into p, since the argument is empty by now.
    auto tree = parse_with_thread_parser(lang, p.source);
    EXPECT_TRUE(tree.has_value());
    if (tree) p.tree = std::move(*tree);
    return p;
}

// A file binding `x` to `expr` in the language, and the bound value node
// (an expression list of one entry stands for that entry).
struct AssignedValue {
    Parsed parsed;
    std::optional<TSNode> value;
};

inline AssignedValue assigned_value(SourceLanguage lang, const std::string& expr) {
    std::string src;
    const char* kind = nullptr;
    const char* value_field = "value";
    switch (lang) {
        // Python's grammar calls the bound side of an assignment right; the other kinds here keep
        // it under value.
        case SourceLanguage::Python: src = "x = " + expr + "\n"; kind = "assignment"; value_field = "right"; break;
        case SourceLanguage::Rust: src = "fn f() { let x = " + expr + "; }\n"; kind = "let_declaration"; break;
        case SourceLanguage::Go: src = "package p\nvar x = " + expr + "\n"; kind = "var_spec"; break;
        default: src = "const x = " + expr + ";\n"; kind = "variable_declarator"; break;
    }
    AssignedValue out{parse(lang, src), std::nullopt};
    out.value = field(out.parsed.first(kind), value_field);
    EXPECT_TRUE(out.value) << expr;
    if (out.value && kind_is(*out.value, "expression_list")) out.value = first_named_child(*out.value);
    return out;
}

}  // namespace brenwick::ast::testing
