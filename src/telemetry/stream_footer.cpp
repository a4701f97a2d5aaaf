/*
 * Builds the one-line summary for a finished reply and hands it to a writer supplied by the
 * caller. The speed comes from the token count and elapsed time, while context load, quota and
 * savings are read from the shared record under its lock. From these it prepares the candidate
 * lines in order of preference and returns the first that fits the given width, cutting the short
 * line if none does.
 */
#include "telemetry/stream_footer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "telemetry/gauges.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"

namespace brenwick::telemetry {
namespace {

using tui::paint;

const tui::Style kHead = tui::bold(tui::palette::kBrightWhite);
const tui::Style kDim = tui::dimmed();
const tui::Style kMuted = tui::fg(tui::palette::kMutedText);

// Very short times would give absurd speeds or a division by zero, so up to 0.05 seconds the count
// itself is returned: 40 tokens in 0.02 seconds show as 40.0 and not 2,000.
double rate_of(uint64_t completion, double seconds) {
    return seconds > 0.05 ? static_cast<double>(completion) / seconds : static_cast<double>(completion);
}

std::string mark() { return paint("\xE2\x97\x88", kHead); }  // "◈"

std::string short_head(uint64_t c) { return paint(fmt::format("+{} tok", c), kHead); }
std::string short_counts(uint64_t p, uint64_t c, double r) {
    return paint(fmt::format("(in: {}, out: {} \xE2\x80\xA2 {:.1f} tok/s)", p, c, r), kDim);
}
std::string long_head(uint64_t c) { return paint(fmt::format("+{} tokens generated", c), kHead); }

}  // namespace

std::string footer_long_line(uint64_t p, uint64_t c, double seconds) {
    const double r = rate_of(c, seconds);
    return mark() + " " + long_head(c) + " " +
           paint(fmt::format("(prompt: {} tok, output: {} tok \xE2\x80\xA2 {:.1f} tok/s)", p, c, r), kDim);
}

std::string footer_short_line(uint64_t p, uint64_t c, double seconds) {
    return mark() + " " + short_head(c) + " " + short_counts(p, c, rate_of(c, seconds));
}

std::string build_stream_footer(uint64_t p, uint64_t c, double seconds, const SharedTelemetry& telemetry,
                                size_t width) {
    const double r = rate_of(c, seconds);
    struct Figures {
        uint32_t x = 0, q = 100;
        uint64_t s = 0;
    };
    // All three figures are copied in one locked step, so they belong to the same state of the
    // record; the text is formatted after the lock is released.
    const Figures f = telemetry.with([&](SessionTelemetry& t) {
        // Before any request is recorded the size comes from this reply's own counts.
        const uint64_t used = t.last_request_tokens != 0 ? t.last_request_tokens : p + c;
        Figures out;
        // The lower bound of 1 prevents division by zero. 8,192 tokens in a window of 32,768 give
        // 25 percent.
        out.x = rounded_percent(static_cast<double>(used) / static_cast<double>(std::max<uint64_t>(t.context_window, 1)) *
                                100.0);
        out.q = rounded_percent(static_cast<double>(t.session_requests_remaining) /
                                static_cast<double>(std::max<uint32_t>(t.session_request_limit, 1)) * 100.0);
        out.s = t.pruned_tokens;
        return out;
    });
    // Smaller savings are left out, which reduces the candidates below from seven to three.
    const bool saved = f.s >= 50;

    // The shown time is at least 0.1s, but the speed above is worked out from the unchanged
    // seconds.
    const std::string elapsed = paint(fmt::format("{:.1f}s", std::max(seconds, 0.1)), kDim);
    const std::string added = paint(fmt::format("+{} tok", format_thousands(c)), kHead);
    const std::string counts =
        paint(fmt::format("(in: {} \xC2\xB7 out: {} \xC2\xB7 {:.1f} tok/s)", format_thousands(p), format_thousands(c), r),
              kDim);
    const std::string load = paint(fmt::format("\xC2\xB7 Ctx: {}% \xC2\xB7 5h Quota: {}%", f.x, f.q), kDim);
    const std::string saved_piece = paint(fmt::format("\xC2\xB7 saved ~{} tok", format_thousands(f.s)), kMuted);
    const std::string saved_note = paint(fmt::format("\xE2\x80\xA2 saved ~{} tok via Vestrel", format_thousands(f.s)), kMuted);
    const std::string saved_tail = paint(fmt::format("(-{} tok)", format_thousands(f.s)), kMuted);
    const std::string rich = mark() + " " + elapsed + " \xC2\xB7 " + added + " " + counts + " " + load;
    const std::string long_line = footer_long_line(p, c, seconds);
    const std::string short_line = footer_short_line(p, c, seconds);

    // The order is the preference, because the first line that fits wins; a new variant must be
    // placed by how much it should be favoured.
    std::vector<std::string> candidates;
    if (saved) candidates.push_back(rich + " " + saved_piece);
    candidates.push_back(rich);
    candidates.push_back(saved ? long_line + " " + saved_note : long_line);
    if (saved) {
        // The closing bracket is painted separately so that the savings note, which has its own
        // style, sits inside the brackets.
        candidates.push_back(mark() + " " + long_head(c) + " " +
                             paint(fmt::format("(in: {}, out: {} ", format_thousands(p), format_thousands(c)), kDim) +
                             saved_note + paint(")", kDim));
        candidates.push_back(short_line + " " + saved_note);
        candidates.push_back(short_line + " " + saved_tail);
    }
    candidates.push_back(short_line);
    // Compares display width and not size(), since the symbols take several bytes each and would
    // make lines seem too wide.
    for (const auto& cand : candidates)
        if (tui::display_width(cand) <= width) return cand;
    return tui::truncate_to_width(short_line, width);
}

bool print_stream_footer(uint64_t p, uint64_t c, double seconds, const SharedTelemetry& telemetry,
                         const FooterWriter& write) {
    // The line is built without a line feed, so it is added here, outside the width check.
    return write(build_stream_footer(p, c, seconds, telemetry, tui::terminal_columns()) + "\n");
}

}  // namespace brenwick::telemetry
