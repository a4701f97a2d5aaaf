#pragma once
// Usage gauges and number formats: braille bars with a percentage, countdowns
// to a reset time and thousands separators. Stateless; `format_time_until`
// reads the system clock.
#include <cstdint>
#include <string>
#include <utility>

namespace brenwick::telemetry {

inline constexpr std::string_view kGaugeFilled = "\xE2\xA3\xBF";  // U+28FF
inline constexpr std::string_view kGaugeEmpty = "\xE2\xA3\x80";   // U+28C0

// 1234567 -> "1,234,567".
std::string format_thousands(uint64_t n);

// Round half away from zero, clamped to 0..UINT32_MAX.
uint32_t rounded_percent(double value);

// The share left: bar of remaining / limit (limit 0 counts as 1) at width
// (at least 10), then " " and the right-aligned percent. Returns the text and
// the percent.
std::pair<std::string, uint32_t> quota_gauge(uint32_t remaining, uint32_t limit, unsigned width);

// The cells behind `quota_gauge`: filled and empty counts and the percent.
struct GaugeCells {
    uint64_t filled = 0;
    uint64_t empty = 0;
    uint32_t percent = 0;
};
GaugeCells quota_gauge_cells(uint32_t remaining, uint32_t limit, unsigned width);

// The share used, with "(used / limit tok)"; any use shows one cell.
std::string context_gauge(uint64_t used, uint64_t limit, unsigned width);

// "HHh MMm SSs" until `reset_at` (hours uncapped); "00h 00m 00s" once passed.
std::string format_time_until(uint64_t reset_at);
std::string format_time_until_at(uint64_t reset_at, uint64_t now);

// The quota gauge, with "(Refills in ...)" or "(Exhausted)" when nothing is
// left (the countdown only when width >= 16 and the reset time is known).
std::string format_quota_gauge(uint32_t remaining, uint32_t limit, uint64_t reset_at, unsigned width);

}  // namespace brenwick::telemetry
