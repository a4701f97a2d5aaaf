#pragma once
// Which evidence-known modules a claim clause talks about: named after or
// before the word "module", as a list at the start of the clause, as a
// snake_case word, in backticks, as the target of a two-part path, or as a
// neighbour of a name already found. Names merely occurring in prose are not
// reported. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>

namespace brenwick::grounding {

using NameSet = std::set<std::string>;

struct ClaimToken {
    std::string text;  // bare text, ASCII lower-cased, never empty
    std::optional<std::string> path_module;
    bool has_path_syntax = false;
    bool ends_with_comma = false;
    bool ends_with_colon = false;
    bool is_code_identifier = false;
    bool is_emphasized = false;
    bool operator==(const ClaimToken&) const = default;
};

std::optional<ClaimToken> parse_symbol_token(std::string_view word, const NameSet& module_names);
std::vector<ClaimToken> normalize_claim_tokens(const std::vector<std::string>& words, const NameSet& module_names);
bool is_module_word(std::string_view text);
bool is_generic_module_stem(std::string_view text);
// Lower-cased module names the clause talks about, in order of discovery.
std::vector<std::string> extract_module_claims(std::string_view clause, const NameSet& module_names,
                                               const NameSet& claim_file_names);

}  // namespace brenwick::grounding
