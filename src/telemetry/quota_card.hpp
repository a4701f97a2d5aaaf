#pragma once
// The quota card: the plain-line stand-in for the quota panel, printed when
// the gateway refuses a request for quota reasons and the panel may not open
// (standard input or output is not a terminal, plain output, --json). It
// shows the refusal headline, the gateway's own message, the 5-hour and
// weekly gauges with their refill times and the way to local inference.
#include <cstddef>
#include <string>
#include <vector>

#include "telemetry/session_telemetry.hpp"

namespace brenwick::telemetry {

// The card's lines for a card `width` cells wide, from the record as the
// refusal left it. The gateway's message is outside text and is made
// terminal-safe before it is laid out.
std::vector<std::string> quota_card_lines(const SessionTelemetry& t, size_t width);

}  // namespace brenwick::telemetry
