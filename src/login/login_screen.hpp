#pragma once
// The login screen: a card with the sign-in instructions, then one live line
// with a spinner until the polling task reports the approval, the user pastes
// a token or code ([p]), or cancels (Esc, Ctrl+C). Enter opens the browser,
// [c] copies the human code.
//
// Blocks the calling thread; talks to the polling task only through the
// status channel, which it reads without waiting, one text per tick. Pasted
// characters are never shown, only their count as stars.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "login/status_channel.hpp"
#include "util/error.hpp"

namespace brenwick::login {

// The approved or pasted text; none when cancelled or when standard input is
// not a terminal; an error when the terminal failed.
Result<std::optional<std::string>> run_login_screen(std::string_view verification_url,
                                                    const std::optional<std::string>& user_code,
                                                    const StatusReceiver* status);

// The live line of one tick, cut to the terminal width.
std::string login_live_line(std::string_view status_line, size_t tick, uint64_t elapsed_seconds, size_t columns);
// The one-line paste prompt for a buffer of `chars` characters.
std::string paste_prompt_line(size_t chars, size_t columns);

// Copies through the system clipboard tool, else through the terminal's
// clipboard sequence (OSC 52, wrapped for tmux when TMUX is set) written to
// `out`. True when the sequence fallback was used.
Result<bool> copy_to_clipboard(std::string_view text, std::ostream& out);
// The OSC 52 sequence for `text`.
std::string clipboard_sequence(std::string_view text, bool inside_tmux);

// Starts the desktop's URL handler without waiting for it; false when it
// could not be started.
bool open_url_in_browser(std::string_view url);

}  // namespace brenwick::login
