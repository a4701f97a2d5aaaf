#pragma once
// Terminal modes for full-screen panels, and the one function that brings the
// terminal back: restore_terminal() runs on every exit path, after panels and
// when a panel is dropped, so nobody is left with a hidden cursor, a hidden
// screen or a terminal that does not echo.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::tui {

// Whether the setup wizard and pickers may colour their menus: NO_COLOR unset
// (an empty value counts as set) and standard output a terminal.
bool stdout_color_enabled();

// Bracketed paste off, mouse capture off, cursor shown, alternate screen left
// (when this process entered it), raw mode left, standard output flushed.
// When standard output is not a terminal only raw mode is left (nothing is
// written). Never fails; safe to
// call any number of times from any thread.
void restore_terminal();

// A full-screen panel's hold on the terminal: while it lives the terminal is
// in raw mode on the alternate screen with mouse capture and bracketed paste
// on. Dropping it restores the terminal.
class FullscreenTerminal {
public:
    struct Size {
        size_t columns = 0;
        size_t rows = 0;
    };

    FullscreenTerminal(FullscreenTerminal&& other) noexcept;
    FullscreenTerminal(const FullscreenTerminal&) = delete;
    FullscreenTerminal& operator=(const FullscreenTerminal&) = delete;
    ~FullscreenTerminal();

    // The screen in cells (80 x 24 when the size cannot be read).
    Size size() const;
    // Drawing output: bytes go to standard output as one unit under the
    // terminal-output mutex. False when the write failed.
    bool draw(std::string_view bytes);
    bool hide_cursor();  // shown again when the terminal is released
    // A flag the panel may share with its own tasks; false at creation.
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

private:
    friend Result<FullscreenTerminal> open_fullscreen_terminal();
    FullscreenTerminal() = default;
    void release();

    bool active_ = false;
    bool cursor_hidden_ = false;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Enters raw mode and the alternate screen, turns on mouse capture
// ("\x1b[?1000h\x1b[?1006h") and bracketed paste. On failure the terminal is
// restored and the error returned.
Result<FullscreenTerminal> open_fullscreen_terminal();

}  // namespace brenwick::tui
