#pragma once
// Text that came from outside (models, servers, packs, files, tool output,
// error messages that echo input) must never drive the terminal: a crafted
// title could clear the screen, set the window title or write the clipboard.
//
// Promises of `terminal_safe`:
// - no C0 control character other than newline and tab, no DEL, no C1 control
//   and no invalid UTF-8 reaches the output;
// - each neutralised character becomes a visible stand-in (ESC shows as "␛",
//   a lone carriage return as "␍", other C0 controls as their control
//   picture, DEL as "␡", C1 controls and invalid bytes as U+FFFD), so an escape
//   sequence prints as harmless text;
// - bidirectional marks, embeddings, overrides and isolates (U+200E, U+200F,
//   U+061C, U+202A-U+202E, U+2066-U+2069) and zero-width characters (U+200B,
//   U+2060-U+2064, U+FEFF, U+180E, and the joiners U+200C/U+200D unless they
//   stand between two non-ASCII characters that are themselves shown as they
//   are) show as a visible "<U+XXXX>", so a name cannot pass for another on
//   the screen;
// - "\r\n" line endings become "\n";
// - plain printable text is returned unchanged.
// The program's own styling is added after this step, never before.
#include <string>
#include <string_view>

namespace brenwick::text {

std::string terminal_safe(std::string_view outside);

// For text that already carries the program's own colours around outside
// pieces (cards, console lines): as `terminal_safe`, except that a complete
// colour sequence (ESC "[" digits, ";" or ":" ... "m") passes unchanged. Such a
// sequence can only change colours and attributes, never move the cursor,
// clear the screen, set the title or write the clipboard; every other escape
// sequence is neutralised as above.
std::string terminal_safe_styled(std::string_view text);

// True when `terminal_safe` would change nothing.
bool is_terminal_safe(std::string_view s);

}  // namespace brenwick::text
