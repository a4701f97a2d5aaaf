#pragma once
// The redactor without its literal prefilter: every rule searches the whole
// text. Slow; only the tests call it, to hold the fast path to the same bytes.
// Test seam: RedactText.PrefilterAgreesWithSearchingEverywhere.
#include <string_view>

#include "quillstrip/redact.hpp"

namespace brenwick::quillstrip::detail {

RedactionOutcome redact_text_unfiltered(std::string_view text);

}  // namespace brenwick::quillstrip::detail
