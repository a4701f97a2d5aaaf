#pragma once
// The workspace paths that a free text names (a model answer, a request, a
// tool result), with the many path look-alikes of prose filtered out: URLs,
// "and/or", media types, library names, versions, system directories and
// markdown decoration. Pure and thread-safe; never fails.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace brenwick::code_facts {

// Normalised path texts (see normalize_path_text), each once, in order of
// first mention; empty when the text names none.
std::vector<std::string> extract_path_mentions(std::string_view text);

// The verdicts on the path-like pieces already judged, for a caller that
// reads many texts sharing their words (an answer and its clauses): each
// such piece is judged once. Not thread-safe; results equal those above.
class PathMentionCache {
public:
    const std::optional<std::string>& path_of(std::string_view piece);

private:
    // Looked up by the piece's view: a piece already judged (most of them,
    // as clauses repeat the answer's words) costs no allocation.
    std::unordered_map<std::string, std::optional<std::string>, text::TextHash, std::equal_to<>> judged_;
};
std::vector<std::string> extract_path_mentions(std::string_view text, PathMentionCache& cache);
// Whether extract_path_mentions(text, cache) is non-empty, stopping at the
// first path instead of collecting them all.
bool mentions_a_path(std::string_view text, PathMentionCache& cache);

}  // namespace brenwick::code_facts
