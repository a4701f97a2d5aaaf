#pragma once
// Whether a value expression is a collection literal that certainly holds at
// least one element. Nothing is evaluated; what cannot be proven non-empty
// counts as not non-empty.
#include <optional>
#include <string_view>

#include "ast_parser/source_language.hpp"

namespace brenwick::ast {

bool is_nonempty_collection_value(SourceLanguage lang, TSNode value, std::string_view source);

// The content of a macro's token tree with one pair of outer delimiters
// removed ("(...)", "[...]" or "{...}"); none for any other shape.
std::optional<std::string_view> strip_outer_delimiters(std::string_view text);

}  // namespace brenwick::ast
