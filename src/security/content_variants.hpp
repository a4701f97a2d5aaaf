#pragma once
// Rewritten forms of a text that the content policy also checks, so that a
// prohibited phrase spelled letter by letter ("b o m b", "b.o.m.b"), held
// together by separators or written in leetspeak ("h3r01n") is still found.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::security {

// Appends the variants of `text` (the text itself first; at most nine
// entries, not de-duplicated) to `candidates`.
void push_text_variants(std::vector<std::string>& candidates, std::string_view text);

// Leetspeak undone in tokens that hold a letter and one of "$013450@".
std::string undo_leetspeak(std::string_view text);

}  // namespace brenwick::security
