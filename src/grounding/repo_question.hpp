#pragma once
// Keyword heuristics (English and Indonesian) for whether a request is about
// the workspace itself and so needs tool evidence. Plain substring tests on
// the lower-cased text. Pure; the tracker is only read.
#include <string_view>

#include "grounding/tracker.hpp"

namespace brenwick::grounding {

bool question_needs_repo_evidence(std::string_view prompt);
bool mentions_unverified_paths(std::string_view text, const ToolCallTracker& t);
bool asks_to_explain_code(std::string_view text);

}  // namespace brenwick::grounding
