#pragma once
// What the code proves about plain names: bound to a non-zero number or to a
// non-empty collection literal, and where. The scope walk records bindings;
// the hazard scan reads them through a scope chain, innermost scope first.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/guards.hpp"
#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

// The fact holds inside [block_start, block_end] from `bound_at` (the end of
// the binding statement) on.
//
// A name's spans are kept in `bound_at` order, and two spans' blocks are
// syntax-tree nodes, so nested or apart. `outer` and `root` are derived by
// `record_binding` so a lookup does not walk every binding of the name:
// `outer` is the latest earlier span whose block strictly contains this one's
// (kNoSpan when none), `root` the last span reached by following `outer`.
// They are indices into the name's vector; equality compares the fact alone.
struct BindingSpan {
    static constexpr uint32_t kNoSpan = UINT32_MAX;
    uint32_t block_start = 0;
    uint32_t block_end = 0;
    uint32_t bound_at = 0;
    uint32_t outer = kNoSpan;
    uint32_t root = 0;
    bool operator==(const BindingSpan& o) const {
        return block_start == o.block_start && block_end == o.block_end && bound_at == o.bound_at;
    }
};

using BindingMap = std::map<std::string, std::vector<BindingSpan>, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// The four binding collections every scope (named function, unnamed
// function, file root) keeps.
struct BindingCollections {
    BindingMap nonzero_bindings;
    BindingMap nonempty_bindings;
    NameSet invalidated_numbers;
    NameSet invalidated_collections;

    // The name is a key or member of any of the four.
    bool binds(std::string_view name) const;
};

// Innermost scope first, always ending with the file root's collections.
using ScopeChain = std::vector<const BindingCollections*>;

// Records one binding of `name` by statement `stmt` (whose ancestors are
// given) in the scope rooted at `scope`. A value that is neither a non-zero
// number nor a non-empty collection literal kills both facts of the name.
void record_binding(SourceLanguage lang, TSNode stmt, Ancestors stmt_ancestors, TSNode scope, std::string_view name,
                    std::optional<TSNode> value, BindingMap& nonzero, BindingMap& nonempty, NameSet& assigned,
                    NameSet& number_kills, NameSet& collection_kills, std::string_view source);

bool is_known_nonzero(std::string_view name, TSNode at, const ScopeChain& chain);
bool is_known_nonempty(std::string_view name, TSNode at, const ScopeChain& chain);

// Adds every identifier of the function's parameters (and Go named results).
void collect_parameter_names(TSNode function_node, NameSet& names, std::string_view source);

// Adds the text of every "identifier" node of the subtree (the node included).
void collect_identifier_names(TSNode node, std::string_view source, NameSet& names);

// The collection a length expression measures: len(x), x.len(), x.length.
std::optional<TSNode> length_target(SourceLanguage lang, TSNode node, std::string_view source);

}  // namespace brenwick::ast
