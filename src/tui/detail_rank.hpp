#pragma once
// Private: the one matching and ranking rule of both slash-command palettes
// (the prompt box's inline list and the popup).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::tui::detail {

struct RankItem {
    std::string_view name;  // with its leading "/"
    std::string_view description;
};

// `query` is already lower-cased and trimmed. Listed: the lower-cased name
// without one leading "/" contains the query or matches it fuzzily, else the
// lower-cased description contains it. An empty query lists everything in
// order; two or more matches of a non-empty query are ordered by (score,
// name length in bytes, name, position), score 0 equal, 1 prefix, 2 contains,
// 3 fuzzy, 4 description only. Returns positions into `items`.
std::vector<size_t> rank_commands(std::string_view query, const std::vector<RankItem>& items);

bool command_matches(std::string_view query, const RankItem& item);

}  // namespace brenwick::tui::detail
