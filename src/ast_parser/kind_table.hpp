#pragma once
// Per-language table from grammar symbol to the roles its kind plays in the
// analyses, built once per process. The walks test these flags first so the
// many nodes that no rule concerns cost one table lookup instead of a row of
// string comparisons.
#include <cstdint>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

enum KindFlag : uint32_t {
    kLiteralOrComment = 1u << 0,  // is_literal_or_comment_kind
    kScopeFunction = 1u << 1,     // opens a scope of its own (is_scope_function_kind)
    kHazardCandidate = 1u << 2,   // some hazard rule may match the node
    kBindingCandidate = 1u << 3,  // some binding or mutation rule may match the node
    kIdentifier = 1u << 5,        // is_identifier_kind
    kDefinition = 1u << 6,        // a definition the symbol walk records (is_definition_kind)
    kSymbolScope = 1u << 7,       // makes the definitions below it methods or locals
};

uint32_t kind_flags(SourceLanguage lang, TSNode node);

}  // namespace brenwick::ast
