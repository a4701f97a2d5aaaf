/*
 * Converts counts and times into styled text for display. Both gauges reduce their input to a
 * fraction from 0 to 1, derive the percent and the number of filled cells from it separately, and
 * share bar() for the painting. Limits of 0 are replaced by 1 before dividing, and doubles are
 * clamped before they become integers.
 */
#include "telemetry/gauges.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "telemetry/session_telemetry.hpp"
#include "tui/style.hpp"

namespace brenwick::telemetry {
namespace {

using tui::palette::kAlertRed;
using tui::palette::kBrightWhite;
using tui::palette::kMutedText;
using tui::palette::kWhite;

std::string repeat(std::string_view s, uint64_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (uint64_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// The negated test also sends NaN to 0. The upper check must come before the cast, because casting
// a double that is out of range is undefined behaviour; the 64-bit maximum becomes 2^64 as a
// double, hence >= and not >.
uint64_t rounded_u64(double v) {
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    if (r >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

// The bar, a blank and the percent; shared by both gauges.
std::string bar(uint64_t filled, uint64_t width, uint32_t percent, const tui::Color& colour) {
    // filled must not exceed width: the subtraction below is unsigned and would wrap to a huge
    // repeat count.
    std::string out = tui::paint(repeat(kGaugeFilled, filled), tui::bold(colour));
    out += tui::paint(repeat(kGaugeEmpty, width - filled), tui::dimmed());
    out += ' ';
    out += tui::paint(fmt::format("{:>3}%", percent), tui::bold(colour));
    return out;
}

}  // namespace

std::string format_thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three. For 1234567 that
        // is at i = 1 and i = 4; the i > 0 test keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

uint32_t rounded_percent(double value) {
    const uint64_t r = rounded_u64(value);
    return r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(r);
}

GaugeCells quota_gauge_cells(uint32_t remaining, uint32_t limit, unsigned width) {
    const uint64_t l = limit == 0 ? 1 : limit;
    // Remaining is capped by the limit, so the fraction cannot pass 1. For 1 of 3 at width 20 this
    // gives 33 percent, 7 filled cells and 13 empty ones.
    const double f = static_cast<double>(std::min<uint64_t>(remaining, l)) / static_cast<double>(l);
    const uint64_t w = width < 10 ? 10 : width;
    GaugeCells g;
    g.percent = rounded_percent(100.0 * f);
    g.filled = std::min<uint64_t>(w, rounded_u64(static_cast<double>(w) * f));
    g.empty = w - g.filled;
    return g;
}

std::pair<std::string, uint32_t> quota_gauge(uint32_t remaining, uint32_t limit, unsigned width) {
    const GaugeCells g = quota_gauge_cells(remaining, limit, width);
    tui::Color c = kBrightWhite;
    // 15 percent is still red, 16 to 50 is white and 51 upward bright white.
    if (g.percent < 16)
        c = kAlertRed;
    else if (g.percent <= 50)
        c = kWhite;
    return {bar(g.filled, g.filled + g.empty, g.percent, c), g.percent};
}

std::string context_gauge(uint64_t used, uint64_t limit, unsigned width) {
    const uint64_t l = limit == 0 ? 1 : limit;
    const double f = static_cast<double>(std::min(used, l)) / static_cast<double>(l);
    const uint32_t percent = rounded_percent(100.0 * f);
    const uint64_t w = width < 10 ? 10 : width;
    uint64_t filled = std::min<uint64_t>(w, rounded_u64(static_cast<double>(w) * f));
    // 1 of 1000 tokens rounds to 0 percent and no cells; this line still shows one.
    if (used != 0 && filled == 0) filled = 1;
    tui::Color c = kBrightWhite;
    if (percent >= 80)
        c = kMutedText;
    else if (percent >= 50)
        c = kWhite;
    std::string out = bar(filled, w, percent, c);
    out += ' ';
    // Prints the true use but the adjusted limit: 120 of 100 fills the bar at 100% and reads "(120
    // / 100 tok)", while a limit of 0 reads as 1.
    out += tui::paint(fmt::format("({} / {} tok)", used, l), tui::dimmed());
    return out;
}

std::string format_time_until_at(uint64_t reset_at, uint64_t now) {
    // Also guards the unsigned subtraction below. A gap of 3661 seconds gives "01h 01m 01s".
    if (now >= reset_at) return "00h 00m 00s";
    const uint64_t r = reset_at - now;
    return fmt::format("{:02}h {:02}m {:02}s", r / 3600, (r % 3600) / 60, r % 60);
}

std::string format_time_until(uint64_t reset_at) { return format_time_until_at(reset_at, unix_now()); }

std::string format_quota_gauge(uint32_t remaining, uint32_t limit, uint64_t reset_at, unsigned width) {
    std::string gauge = quota_gauge(remaining, limit, width).first;
    // Tests the count, not the percent: 1 of 1000 shows 0% yet gets no suffix.
    if (remaining != 0) return gauge;
    const std::string suffix = width >= 16 && reset_at != 0
                                   ? "(Refills in " + format_time_until(reset_at) + ")"
                                   : std::string("(Exhausted)");
    return gauge + " " + tui::paint(suffix, tui::bold(kAlertRed));
}

}  // namespace brenwick::telemetry
