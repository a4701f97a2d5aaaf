#pragma once
// Texts built from the turn's evidence: the one-line summary of what the
// tools verified, the hints appended to every enforcement message, and the
// notice that replaces an answer when the turn may not ask the model again.
// Read-only on the tracker; never fail.
#include <optional>
#include <string>
#include <string_view>

#include "grounding/tracker.hpp"

namespace brenwick::grounding {

std::optional<std::string> verified_observations_summary(const ToolCallTracker& t);
void append_inspection_hints(std::string& message, const ToolCallTracker& t);
// English, or Indonesian when the prompt reads Indonesian.
std::string unverified_claims_notice(std::string_view prompt, const ToolCallTracker& t);

}  // namespace brenwick::grounding
