#pragma once
// Replaying the earlier conversation into a fresh tracker: attached files
// count as inspected, earlier tool results as evidence, and the "never
// retry" lines of a compaction note restore failure counts and refusals.
// Also the reader of the pinpointed-source-frame cue of command outputs.
//
// Run once per tracker, before any check or query of the turn (a second
// replay would count failures twice). Never fails.
#include <functional>
#include <string_view>
#include <vector>

#include "grounding/tracker.hpp"
#include "telemetry/chat_message.hpp"

namespace brenwick::grounding {

// The turn's success judgement of a tool output (the step display's rule:
// error forms and gate prefixes are failures; empty output is success except
// for run_command).
using OutputSucceeded = std::function<bool(std::string_view tool, std::string_view output)>;

void rebuild_tracker_from_history(ToolCallTracker& t, const std::vector<ChatMessage>& messages,
                                  const OutputSucceeded& output_succeeded);

// Marks the paths of "[Vestrel Action Cue]: Pinpointed source frame(s): "
// lines so that the inspection gate lets the model patch them directly.
void record_pinpointed_frames(ToolCallTracker& t, std::string_view text);

}  // namespace brenwick::grounding
