#pragma once
// The workspace paths that a free text names (a model answer, a request, a
// tool result), with the many path look-alikes of prose filtered out: URLs,
// "and/or", media types, library names, versions, system directories and
// markdown decoration. Pure and thread-safe; never fails.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::code_facts {

// Normalised path texts (see normalize_path_text), each once, in order of
// first mention; empty when the text names none.
std::vector<std::string> extract_path_mentions(std::string_view text);

}  // namespace brenwick::code_facts
