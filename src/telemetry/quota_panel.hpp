#pragma once
// The full-screen quota panel shown when the gateway refuses a request for
// quota reasons and both standard input and output are terminals: the
// exhausted window, the 5-hour and weekly gauges with their refill times,
// and three choices by key or mouse click.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/session_telemetry.hpp"
#include "util/error.hpp"

namespace brenwick::telemetry {

enum class QuotaAction { SwitchToOllama, Refresh, Exit };

enum class PanelColors { None, Indexed256, TrueColor };

// NO_COLOR non-empty: none; COLORTERM "truecolor"/"24bit": 24-bit; else 256.
PanelColors panel_colors_from_env();

struct ClickRegion {
    size_t column = 0;  // 0-based cells
    size_t row = 0;
    size_t width = 0;
    size_t height = 0;
    QuotaAction action = QuotaAction::Exit;
};

struct QuotaPanelState {
    std::optional<std::string> quota_kind;
    std::optional<std::string> quota_message;
    uint32_t session_limit = 1;
    uint32_t session_remaining = 0;
    uint64_t session_reset_at = 0;
    uint32_t weekly_limit = 1;
    uint32_t weekly_remaining = 0;
    uint64_t weekly_reset_at = 0;
    PanelColors colors = PanelColors::None;
    std::vector<ClickRegion> regions;  // of the last drawn frame
};

QuotaPanelState quota_panel_state(const SessionTelemetry& telemetry, PanelColors colors);

// The headline for a refusal kind (shared with the quota card).
std::string_view quota_headline(const std::optional<std::string>& kind, uint32_t weekly_remaining);

// One frame for a screen of `columns` x `rows` cells: the bytes that draw it
// (screen cleared first). Rebuilds `state.regions`.
std::string draw_quota_panel(size_t columns, size_t rows, QuotaPanelState& state);

// Decodes terminal input bytes into a choice: keys o/O, r/R, q/Q, Esc, Ctrl+C
// and left-button presses (SGR mouse reports) inside a region. `consumed` is
// set to the bytes used; a lone trailing Esc is only taken as a key when
// `final_chunk` says no more bytes followed it.
std::optional<QuotaAction> decode_panel_input(std::string_view bytes, const std::vector<ClickRegion>& regions,
                                              bool final_chunk);

// Runs the panel until a choice; an error when the terminal cannot be opened
// or read. The terminal is restored on every way out.
Result<QuotaAction> show_quota_panel(const SessionTelemetry& telemetry);

}  // namespace brenwick::telemetry
