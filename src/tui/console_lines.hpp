#pragma once
// Console lines: two blanks, a coloured tag or symbol, one blank and the
// text; detail lines: four blanks, a dimmed "↳", one blank and the text.
// "[ERROR]" and "[FAIL]" are bold alert red on standard error; the
// informational tags are muted grey; "✔", "[READY]", "[AUTH]" and
// "[SECURITY]" are bold bright white. Everything else goes to standard output.
//
// The text of a line may come from outside and may hold the caller's own
// colour pieces: control characters and escape sequences in it are
// neutralised, complete colour sequences kept (`text::terminal_safe_styled`).
// Thread-safety: any thread; each line is written as one unit under the
// terminal-output mutex.
#include <string>
#include <string_view>

#include "tui/style.hpp"

namespace brenwick::tui {

enum class Tag {
    Error,
    Fail,
    Tip,
    Info,
    Interrupted,
    Policy,
    Model,
    Test,
    Diff,
    DryRun,
    Check,  // "✔"
    Ready,
    Auth,
    Security,
};

enum class Stream { Stdout, Stderr };

std::string_view tag_text(Tag tag);  // "[ERROR]", "✔", ...
Style tag_style(Tag tag);
Stream tag_stream(Tag tag);

// The line without its line feed.
std::string console_line(Tag tag, std::string_view text);
std::string console_line(std::string_view tag, const Style& style, std::string_view text);
std::string detail_line(std::string_view text);

// Writes the line and a line feed to the tag's stream.
void print_tag_line(Tag tag, std::string_view text);
void print_tag_line(std::string_view tag, const Style& style, std::string_view text, Stream stream);
void print_detail_line(std::string_view text, Stream stream = Stream::Stdout);

inline void print_error(std::string_view text) { print_tag_line(Tag::Error, text); }
inline void print_fail(std::string_view text) { print_tag_line(Tag::Fail, text); }
inline void print_tip(std::string_view text) { print_tag_line(Tag::Tip, text); }
inline void print_info(std::string_view text) { print_tag_line(Tag::Info, text); }
inline void print_interrupted(std::string_view text) { print_tag_line(Tag::Interrupted, text); }
inline void print_check(std::string_view text) { print_tag_line(Tag::Check, text); }
inline void print_ready(std::string_view text) { print_tag_line(Tag::Ready, text); }

}  // namespace brenwick::tui
