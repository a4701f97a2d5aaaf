#pragma once
// Whether the code around an access already protects it: an enclosing if
// that tests the collection's length, the else branch of an emptiness test,
// the right operand of a logical and, an earlier early-exit if, an assertion.
// The collection is named by its guard forms (the bare name and its length
// and emptiness forms), compared with whitespace-free node texts.
#include <span>
#include <string>
#include <string_view>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

using GuardForms = std::span<const std::string>;

// Walks outward from `access` (whose ancestors are given, root first). With
// `stop_at_scope` the walk ends at `scope` (a function node or the root).
bool is_guarded_access(TSNode access, Ancestors ancestors, GuardForms forms, bool stop_at_scope, TSNode scope,
                       std::string_view source);

// Judges one condition: with `polarity` true the protected code runs where
// it holds, with false where it fails. Nested and/or/not chains are judged
// with an explicit stack.
bool condition_guards(TSNode condition, GuardForms forms, bool polarity, std::string_view source);

bool comparison_guards(TSNode left, std::string_view op, TSNode right, GuardForms forms, bool polarity,
                       std::string_view source);

}  // namespace brenwick::ast
