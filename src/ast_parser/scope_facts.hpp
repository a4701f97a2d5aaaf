#pragma once
// Facts about the functions and bindings of one scope (normally the whole
// file): which named and unnamed functions exist, what each binds to
// non-zero numbers or non-empty collections, which names each no longer
// trusts, and which outer names a scope may change.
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

// One walk over the scope with an explicit stack; nested functions get
// scopes of their own on a stack of scopes (no recursion), so a file of
// 100,000 nested functions costs heap, not call depth. With `is_file_root`
// clear the scope node is a function and its parameters are bound in it.
ScopeFacts collect_scope_facts(SourceLanguage lang, TSNode scope, std::string_view source, bool is_file_root);

// Adds the text of every "identifier" node of the subtree (the node included).
void collect_identifier_names(TSNode node, std::string_view source, NameSet& names);

// An "expression_list" with exactly one named child stands for that child.
TSNode unwrap_single_expression_list(TSNode node);

// The function kinds that open a scope of their own in the language.
bool is_scope_function_kind(SourceLanguage lang, std::string_view kind);

}  // namespace brenwick::ast
