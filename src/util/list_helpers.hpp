#pragma once
// Shell-line helpers shared by the process layer and the tests that build
// shell lines. Pure: no state, no output.
#include <string>
#include <string_view>

namespace brenwick {

// Single-quotes a word for a POSIX shell line, so the word can never change
// what the line does ("it's" becomes 'it'\''s').
std::string shell_quote(std::string_view word);

}  // namespace brenwick
