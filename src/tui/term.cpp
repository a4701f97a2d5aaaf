#include "tui/term.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "tui/detail_console.hpp"
#include "tui/output_lock.hpp"
#include "util/env.hpp"

namespace brenwick::tui {
namespace {

constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1000l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
constexpr std::string_view kAltScreenOff = "\x1b[?1049l";

// Leaving the alternate screen when it was never entered makes some
// terminals jump the cursor to a stale saved position, so the sequence is
// sent only after this process entered it.
std::atomic<bool> g_alt_screen{false};
std::once_flag g_cleanup_once;

// One group of sequences: written and flushed; false when the stream failed.
bool emit(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return false;
    return std::fflush(stdout) == 0;
}

bool emit_locked(std::string_view bytes) {
    std::lock_guard lock(terminal_output_mutex());
    return emit(bytes);
}

}  // namespace

bool stdout_color_enabled() { return !env::is_present("NO_COLOR") && detail::stdout_is_terminal(); }

void restore_terminal() {
    if (!detail::stdout_is_terminal()) {
        // No sequence goes into a file or pipe, but raw mode belongs to the
        // terminal we read keys from: leaving it here keeps `brenwick > log`
        // from handing the shell back without echo.
        detail::leave_raw_mode();
        return;
    }
    {
        // Another thread may be stuck mid-write; the terminal must come back
        // all the same, so waiting for the lock is bounded.
        std::unique_lock lock(terminal_output_mutex(), std::defer_lock);
        (void)lock.try_lock_for(std::chrono::milliseconds(250));
        std::fflush(stdout);
        std::clearerr(stdout);
        if (emit(kPasteOff)) emit(kMouseOff);
        if (emit(kShowCursor) && g_alt_screen.load()) {
            if (emit(kAltScreenOff)) g_alt_screen.store(false);
        }
    }
    detail::leave_raw_mode();
    std::fflush(stdout);
}

Result<FullscreenTerminal> open_fullscreen_terminal() {
    if (!detail::stdout_is_terminal()) return fail("Standard output is not a terminal");
    if (auto raw = detail::enter_raw_mode(); !raw) return fail(raw.error());
    if (!emit_locked(kAltScreenOn)) {
        const int err = errno;
        detail::leave_raw_mode();
        return fail(os_error("Failed to enter the alternate screen", err));
    }
    g_alt_screen.store(true);
    std::call_once(g_cleanup_once, [] { detail::add_exit_cleanup(&restore_terminal); });

    std::string modes(kMouseOn);
    modes.append(kPasteOn);
    if (!emit_locked(modes)) {
        const int err = errno;
        restore_terminal();
        return fail(os_error("Failed to switch terminal modes", err));
    }
    FullscreenTerminal term;
    term.active_ = true;
    term.flag_ = std::make_shared<std::atomic<bool>>(false);
    return term;
}

FullscreenTerminal::FullscreenTerminal(FullscreenTerminal&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      cursor_hidden_(std::exchange(other.cursor_hidden_, false)),
      flag_(std::move(other.flag_)) {}

FullscreenTerminal::~FullscreenTerminal() { release(); }

void FullscreenTerminal::release() {
    if (!active_) return;
    active_ = false;
    restore_terminal();
    if (cursor_hidden_) {
        cursor_hidden_ = false;
        if (!emit_locked(kShowCursor)) {
            const int err = errno;
            write_stderr_line(std::string("Failed to show the cursor: ") + std::strerror(err));
        }
    }
    flag_.reset();
}

FullscreenTerminal::Size FullscreenTerminal::size() const {
    if (auto s = detail::console_size(); s && s->columns > 0 && s->rows > 0) return Size{s->columns, s->rows};
    return Size{80, 24};
}

bool FullscreenTerminal::draw(std::string_view bytes) { return emit_locked(bytes); }

bool FullscreenTerminal::hide_cursor() {
    if (!emit_locked(kHideCursor)) return false;
    cursor_hidden_ = true;
    return true;
}

}  // namespace brenwick::tui
