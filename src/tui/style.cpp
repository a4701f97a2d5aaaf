#include "tui/style.hpp"

#include "util/terminal_text.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tui/detail_console.hpp"
#include "util/env.hpp"

namespace brenwick::tui {
namespace {

std::mutex g_mode_mutex;
std::optional<ColorMode> g_decided;   // the process's own decision
std::optional<ColorMode> g_override;  // pinned by tests

}  // namespace

ColorMode color_mode_from_env(bool stdout_is_terminal) {
    ColorMode mode;
    if (env::is_present("CLICOLOR_FORCE") && env::get("CLICOLOR_FORCE") != std::optional<std::string>("0")) {
        mode.enabled = true;
    } else if (env::is_present("NO_COLOR")) {
        mode.enabled = false;
    } else if (env::get("CLICOLOR") == std::optional<std::string>("0")) {
        mode.enabled = false;
    } else {
        mode.enabled = stdout_is_terminal;
    }
    auto colorterm = env::get("COLORTERM");
    mode.truecolor = colorterm && (*colorterm == "truecolor" || *colorterm == "24bit");
    return mode;
}

ColorMode color_mode() {
    std::lock_guard lock(g_mode_mutex);
    if (g_override) return *g_override;
    if (!g_decided) g_decided = color_mode_from_env(detail::stdout_is_terminal());
    return *g_decided;
}

void turn_color_off() {
    std::lock_guard lock(g_mode_mutex);
    g_decided = ColorMode{};
}

void set_color_mode_for_tests(std::optional<ColorMode> mode) {
    std::lock_guard lock(g_mode_mutex);
    g_override = mode;
}

BasicColor nearest_basic_color(Rgb c) {
    const int hi = std::max({c.r, c.g, c.b});
    const int lo = std::min({c.r, c.g, c.b});
    if (hi - lo < 48) {
        // Greys by average lightness, split halfway between the usual
        // renderings of black, bright black, white and bright white.
        const int avg = (c.r + c.g + c.b) / 3;
        if (avg < 64) return BasicColor{30};
        if (avg < 178) return BasicColor{90};
        if (avg < 242) return BasicColor{37};
        return BasicColor{97};
    }
    // A channel is "on" when it lies in the upper half of the colour's range;
    // the strongest channel always is, the weakest never.
    const auto on = [&](int v) { return v * 2 >= hi + lo ? 1 : 0; };
    const int index = on(c.r) | (on(c.g) << 1) | (on(c.b) << 2);  // ANSI order
    const bool bright = hi > 217;
    return BasicColor{static_cast<std::uint8_t>((bright ? 90 : 30) + index)};
}

std::string sgr_start(const Style& style, ColorMode mode) {
    if (!mode.enabled) return {};
    std::string codes;
    if (style.bold) codes += "1;";
    if (style.dim) codes += "2;";
    if (style.fg) {
        if (const auto* rgb = std::get_if<Rgb>(&*style.fg)) {
            if (mode.truecolor) {
                codes += fmt::format("38;2;{};{};{}", rgb->r, rgb->g, rgb->b);
            } else {
                codes += fmt::format("{}", nearest_basic_color(*rgb).code);
            }
        } else {
            codes += fmt::format("{}", std::get<BasicColor>(*style.fg).code);
        }
    } else if (!codes.empty()) {
        codes.pop_back();  // attributes alone: no trailing ';'
    }
    if (codes.empty()) return {};
    return "\x1b[" + codes + "m";
}

std::string paint(std::string_view text, const Style& style, ColorMode mode) {
    // The piece may come from outside; it is made harmless before our own
    // colour goes around it.
    const std::string safe = text::terminal_safe(text);
    std::string start = sgr_start(style, mode);
    if (start.empty()) return safe;
    start.append(safe);
    start.append(kSgrReset);
    return start;
}

std::string paint(std::string_view text, const Style& style) { return paint(text, style, color_mode()); }

}  // namespace brenwick::tui
