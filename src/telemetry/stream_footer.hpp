#pragma once
// The footer line printed under every streamed reply: elapsed time, tokens,
// speed, context occupancy, 5-hour quota left and tokens saved. The richest of
// seven variants that fits the console width is chosen.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "telemetry/session_telemetry.hpp"

namespace brenwick::telemetry {

std::string footer_long_line(uint64_t prompt, uint64_t completion, double seconds);
std::string footer_short_line(uint64_t prompt, uint64_t completion, double seconds);

std::string build_stream_footer(uint64_t prompt, uint64_t completion, double seconds,
                                const SharedTelemetry& telemetry, size_t width);

// Where the footer goes: the model client's console (standard output,
// flushed); false when the write failed.
using FooterWriter = std::function<bool(std::string_view)>;

// Writes the footer for the terminal width and a line feed through `write`.
// The client calls it only for a reply it displayed whose shown text is not
// blank. False when the write failed.
bool print_stream_footer(uint64_t prompt, uint64_t completion, double seconds, const SharedTelemetry& telemetry,
                         const FooterWriter& write);

}  // namespace brenwick::telemetry
