/*
 * Builds tagged status lines and indented detail lines and writes them to standard output or
 * standard error. An enum tag is first turned into its text, style and stream, then takes the same
 * path as a tag and style given by the caller. The builders only return strings; the printers pass
 * the result to one private helper that picks the stream. No state is kept between calls.
 */
#include "tui/console_lines.hpp"

#include "tui/output_lock.hpp"
#include "util/terminal_text.hpp"

namespace brenwick::tui {

// The switch has no default; the empty text at the end is reached only by a value outside the
// listed tags.
std::string_view tag_text(Tag tag) {
    switch (tag) {
        case Tag::Error: return "[ERROR]";
        case Tag::Fail: return "[FAIL]";
        case Tag::Tip: return "[TIP]";
        case Tag::Info: return "[INFO]";
        case Tag::Interrupted: return "[INTERRUPTED]";
        case Tag::Policy: return "[POLICY]";
        case Tag::Model: return "[MODEL]";
        case Tag::Test: return "[TEST]";
        case Tag::Diff: return "[DIFF]";
        case Tag::DryRun: return "[DRY-RUN]";
        case Tag::Check: return "\u2714";
        case Tag::Ready: return "[READY]";
        case Tag::Auth: return "[AUTH]";
        case Tag::Security: return "[SECURITY]";
    }
    return "";
}

Style tag_style(Tag tag) {
    switch (tag) {
        case Tag::Error:
        case Tag::Fail: return bold(palette::kAlertRed);
        case Tag::Check:
        case Tag::Ready:
        case Tag::Auth:
        case Tag::Security: return bold(palette::kBrightWhite);
        // A new tag without its own case lands here and is drawn muted.
        default: return fg(palette::kMutedText);
    }
}

Stream tag_stream(Tag tag) { return tag == Tag::Error || tag == Tag::Fail ? Stream::Stderr : Stream::Stdout; }

std::string console_line(std::string_view tag, const Style& style, std::string_view outside) {
    // Only `outside` is neutralised here; the tag goes to `paint` as it is.
    std::string line = "  " + paint(tag, style) + " ";
    line.append(text::terminal_safe_styled(outside));
    return line;
}

std::string console_line(Tag tag, std::string_view text) { return console_line(tag_text(tag), tag_style(tag), text); }

std::string detail_line(std::string_view outside) {
    std::string line = "    " + paint("\u21B3", dimmed()) + " ";
    line.append(text::terminal_safe_styled(outside));
    return line;
}

namespace {
void write_line(const std::string& line, Stream stream) {
    if (stream == Stream::Stderr) {
        write_stderr_line(line);
    } else {
        write_stdout_line(line);
    }
}
}  // namespace

void print_tag_line(Tag tag, std::string_view text) { write_line(console_line(tag, text), tag_stream(tag)); }

void print_tag_line(std::string_view tag, const Style& style, std::string_view text, Stream stream) {
    write_line(console_line(tag, style, text), stream);
}

void print_detail_line(std::string_view text, Stream stream) { write_line(detail_line(text), stream); }

}  // namespace brenwick::tui
