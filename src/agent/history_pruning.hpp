#pragma once
// Pruning of tool history before the next request: earlier exchanges whose
// calls all failed collapse into one "do not retry" summary line, and the
// single-use "[Instruction:" lines leave earlier tool results. What is saved
// is added to the session's pruning counters. Neither pass fails.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::agent {

// Looks at messages [start, end); the newest message is never collapsed when
// the caller passes the last index as `end`. Returns the exchanges collapsed.
size_t collapse_failed_attempts(std::vector<ChatMessage>& conversation, size_t start, size_t end,
                                const telemetry::SharedTelemetry& telemetry);

void strip_stale_instructions(std::vector<ChatMessage>& conversation, const telemetry::SharedTelemetry& telemetry);

// A text cut to `limit` characters with "..." (trailing blanks dropped first).
std::string truncate_chars(std::string_view text, size_t limit);

}  // namespace brenwick::agent
