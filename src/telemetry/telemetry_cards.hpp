#pragma once
// The two telemetry cards: "FINOPS & SESSION TELEMETRY" (printed when an
// interactive session or a fix run ends with any activity) and "TELEMETRY:
// Usage Quota & Context Window" (for /usage, /quota and /context). Both read
// one copy of the record, taken by the caller under its lock.
//
// The *_lines forms return the card's lines for a given width and moment so
// the bytes can be checked; the printers take the card width and the clock
// themselves and write each line to standard output.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::telemetry {

// Whether the session did anything worth the closing card.
bool telemetry_has_activity(const SessionTelemetry& t);

// "MMm SSs" (two digits at least each, minutes uncapped) since `started`.
std::string format_session_duration(std::chrono::steady_clock::time_point started,
                                     std::chrono::steady_clock::time_point now);

std::vector<std::string> session_telemetry_card_lines(const SessionTelemetry& t, size_t width,
                                                      std::chrono::steady_clock::time_point now);
void print_session_telemetry_card(const SessionTelemetry& t);

std::vector<std::string> usage_quota_card_lines(std::span<const ChatMessage> messages, const SessionTelemetry& t,
                                                std::string_view route, size_t width);
void print_usage_quota_card(std::span<const ChatMessage> messages, const SessionTelemetry& t, std::string_view route);

}  // namespace brenwick::telemetry
