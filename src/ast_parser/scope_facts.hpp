#pragma once
// Facts about the functions and bindings of one scope (normally the whole
// file): which named and unnamed functions exist, what each binds to
// non-zero numbers or non-empty collections, which names each no longer
// trusts, and which outer names a scope may change.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/binding_facts.hpp"
#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

struct FunctionFacts : BindingCollections {
    std::string name;
    const void* node_id = nullptr;  // identity of the function's node in the tree
    TSNode node{};                  // valid while the tree lives
    uint64_t line = 0;              // 1-based start line
    uint32_t start_byte = 0;
    uint32_t end_byte = 0;
    bool is_test = false;
};

struct AnonymousFunctionFacts : BindingCollections {
    const void* node_id = nullptr;
    TSNode node{};
    uint32_t start_byte = 0;
    uint32_t end_byte = 0;
};

struct ScopeFacts : BindingCollections {
    // A function's inner functions come before the function itself.
    std::vector<FunctionFacts> functions;
    std::vector<AnonymousFunctionFacts> anonymous_functions;
    NameSet modified_outer_names;
};

// Nodes the fact walk sets aside for a later pass, so that pass needs no walk
// of its own: every node whose kind carries one of the wanted kind flags,
// with just enough of its ancestry kept to rebuild its path. Nodes are valid
// while the tree lives.
struct SetAsideNodes {
    static constexpr uint32_t kNoParent = UINT32_MAX;
    struct Entry {
        TSNode node;
        uint32_t parent;  // index in `entries`, kNoParent for the walk's root
    };
    std::vector<Entry> entries;  // the wanted nodes and their ancestors, each once
    std::vector<uint32_t> sites;  // entries of the wanted nodes, in document pre-order
};

// One walk over the scope with an explicit stack; nested functions get
// scopes of their own on a stack of scopes (no recursion), so a file of
// 100,000 nested functions costs heap, not call depth. With `is_file_root`
// clear the scope node is a function and its parameters are bound in it.
// With `set_aside` the nodes whose kind flags meet `wanted` are also listed
// there.
ScopeFacts collect_scope_facts(SourceLanguage lang, TSNode scope, std::string_view source, bool is_file_root,
                               uint32_t wanted = 0, SetAsideNodes* set_aside = nullptr);

// An "expression_list" with exactly one named child stands for that child.
TSNode unwrap_single_expression_list(TSNode node);

// The function kinds that open a scope of their own in the language.
bool is_scope_function_kind(SourceLanguage lang, std::string_view kind);

}  // namespace brenwick::ast
