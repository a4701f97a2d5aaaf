/*
 * Turns syntax node kinds into bit flags, so that a tree walk tests an integer instead of
 * comparing kind names at every node. Each grammar's symbols are matched by name once, against the
 * lists here and the shared kind predicates, and the result is stored in a table indexed by symbol
 * id. A lookup then picks the table by language and the entry by the node's symbol.
 */
#include "ast_parser/kind_table.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "ast_parser/scope_facts.hpp"
#include "ast_parser/syntax_node.hpp"

namespace brenwick::ast {

namespace {

// Kinds the hazard rules match on (division, calls, index access).
constexpr std::string_view kHazardKinds[] = {
    "binary_operator", "binary_expression", "augmented_assignment_expression", "compound_assignment_expr",
    "augmented_assignment", "assignment_statement", "call", "call_expression", "new_expression", "subscript",
    "subscript_expression", "index_expression"};

// Kinds the scope walk's binding and mutation rules match on.
constexpr std::string_view kBindingKinds[] = {
    "var_spec", "const_spec", "const_item", "static_item", "let_declaration", "variable_declarator",
    "short_var_declaration", "assignment", "augmented_assignment", "assignment_statement", "assignment_expression",
    "compound_assignment_expr", "augmented_assignment_expression", "for_statement", "for_in_clause", "range_clause",
    "for_in_statement", "for_expression", "let_condition", "catch_clause", "match_pattern", "as_pattern_target",
    "named_expression", "global_statement", "nonlocal_statement", "delete_statement", "update_expression",
    "inc_statement", "dec_statement", "reference_expression", "call", "call_expression"};

constexpr std::string_view kSymbolScopeKinds[] = {"impl_item", "trait_item", "class_definition", "function_definition"};

// Taking the array by reference lets N be deduced, so a list can grow without a count to update.
template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view k) {
    return std::find(std::begin(list), std::end(list), k) != std::end(list);
}

std::vector<uint32_t> build(SourceLanguage lang) {
    const TSLanguage* grammar = grammar_for(lang);
    uint32_t count = ts_language_symbol_count(grammar);
    std::vector<uint32_t> table(count, 0);
    for (uint32_t sym = 0; sym < count; ++sym) {
        const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(sym));
        if (!name) continue;
        std::string_view k(name);
        uint32_t f = 0;
        // The tests are independent, so flags add up: "call" is in both the hazard and the binding
        // list and gets both bits.
        if (is_literal_or_comment_kind(k)) f |= kLiteralOrComment;
        if (is_scope_function_kind(lang, k)) f |= kScopeFunction;
        if (listed(kHazardKinds, k)) f |= kHazardCandidate;
        if (listed(kBindingKinds, k)) f |= kBindingCandidate;
        if (is_identifier_kind(k)) f |= kIdentifier;
        if (is_definition_kind(k)) f |= kDefinition;
        if (listed(kSymbolScopeKinds, k)) f |= kSymbolScope;
        table[sym] = f;
    }
    return table;
}

}  // namespace

uint32_t kind_flags(SourceLanguage lang, TSNode node) {
    // Built for all six languages on the first call; initialization of a local static is
    // thread-safe, and the tables are only read afterwards. SourceLanguage values must run from 0
    // to 5, as they index this array.
    static const std::array<std::vector<uint32_t>, 6> tables = [] {
        std::array<std::vector<uint32_t>, 6> t;
        for (int i = 0; i < 6; ++i) t[i] = build(static_cast<SourceLanguage>(i));
        return t;
    }();
    const auto& table = tables[static_cast<size_t>(lang)];
    TSSymbol sym = ts_node_symbol(node);
    // Tree-sitter gives ERROR nodes the symbol 65535, beyond the table, so they get no flags.
    return sym < table.size() ? table[sym] : 0;
}

}  // namespace brenwick::ast
