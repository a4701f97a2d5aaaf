#pragma once
// Parsing fixtures for the source-analysis tests.
#include <gtest/gtest.h>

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
        PreorderWalk walk(root(), source);
        walk.run([&](TSNode n, Ancestors, bool) {
            if (kind_is(n, kind)) out.push_back(n);
            return true;
        });
        return out;
    }
    TSNode first(std::string_view kind) const {
        auto nodes = all(kind);
        EXPECT_FALSE(nodes.empty()) << "no " << kind << " in: " << source;
        return nodes.empty() ? root() : nodes.front();
    }
    std::string_view text(TSNode n) const { return node_text(n, source); }
};

inline Parsed parse(SourceLanguage lang, std::string source) {
    Parsed p{std::move(source), nullptr};
    auto tree = parse_with_thread_parser(lang, p.source);
    EXPECT_TRUE(tree.has_value());
    if (tree) p.tree = std::move(*tree);
    return p;
}

}  // namespace brenwick::ast::testing
