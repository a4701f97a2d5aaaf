#pragma once
// The footer line printed under every streamed reply: elapsed time, tokens,
// speed, context occupancy, 5-hour quota left and tokens saved. The richest of
// seven variants that fits the console width is chosen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telemetry/session_telemetry.hpp"

namespace brenwick::telemetry {

std::string footer_long_line(uint64_t prompt, uint64_t completion, double seconds);
std::string footer_short_line(uint64_t prompt, uint64_t completion, double seconds);

std::string build_stream_footer(uint64_t prompt, uint64_t completion, double seconds,
                                const SharedTelemetry& telemetry, size_t width);

// Writes the footer for the terminal width and a line feed to standard
// output, flushed. False when standard output failed.
bool print_stream_footer(uint64_t prompt, uint64_t completion, double seconds, const SharedTelemetry& telemetry);

}  // namespace brenwick::telemetry
