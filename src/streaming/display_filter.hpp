#pragma once
// The live display filter of a streamed model reply: it hides reasoning
// blocks, tool calls written as tags, JSON objects or fenced blocks, DSML
// function-call blocks, chat-template tokens and lines that echo the
// program's own injected markers, also when they are split across chunks,
// and styles every visible character for the terminal (headings, bold,
// inline code, fenced code with a gutter, bullets, collapsed blank lines),
// with colour only where the program's colour decision allows it.
//
// One filter per stream (or per displayed text): call `filter` for each
// content fragment, then `flush` once. The full reply text is kept by the
// caller; the filter only decides what is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tui/style.hpp"

namespace brenwick::streaming {

enum class TagVerdict { BlockOpen, JsonFence, DsmlBlockOpen, DsmlStrayTag, DropToken, HideLine, Pending, NotATag };
enum class DsmlVerdict { FunctionCallsOpen, OtherTag, Partial, NotDsml };
enum class JsonPrefixVerdict { Undecided, ToolCall, NotToolCall };

// Pure classifiers of held text (`lower` is ASCII-lower-cased).
TagVerdict classify_tag_text(std::string_view lower, bool in_code_block);
DsmlVerdict classify_dsml_tag(std::string_view lower);
// Whitespace never changes this verdict: it is removed before the test.
JsonPrefixVerdict classify_json_tool_prefix(std::string_view text, bool fenced);

namespace display_detail {

// The second stage: styles each visible character for the terminal. It only
// ever sees text the hiding stage let through, already made terminal-safe.
// Without colour it writes the same text with no escape sequence at all.
class StylingStage {
public:
    explicit StylingStage(bool colour) : colour_(colour) {}

    // Styles one character into `out`. True when it completed a fence label
    // line, after which leading whitespace is shown again.
    bool render(char32_t c, std::string& out);
    // Shows what is held and closes every open style.
    void finish(std::string& out);

    bool at_line_start() const { return at_line_start_; }
    // The hiding stage took the characters that began (or ended) a line.
    void set_line_start(bool v) { at_line_start_ = v; }
    char32_t last_char() const { return last_char_; }
    bool in_code_block() const { return in_code_block_; }
    bool in_inline_code() const { return in_inline_code_; }
    bool in_heading() const { return heading_; }
    // A hidden tool call sits inside a "```json" fence: the fence counts as
    // an open code block until the call ends ...
    void enter_hidden_fence() { in_code_block_ = true; }
    // ... and then it closes without being shown.
    void drop_code_block();

private:
    void render_char(char32_t c);
    void emit(std::string_view s);
    // An escape sequence: written only with colour on.
    void style(std::string_view sequence);
    void emit_code_gutter();
    void emit_code_line_end();
    void emit_char(char32_t c);
    void emit_pending_backticks();
    void emit_fence_label_line();
    void emit_held_backslash_and_asterisk();

    const bool colour_;
    std::string* out_ = nullptr;
    // What was written so far, across calls: the fence label line must not
    // depend on where the network cut the stream into chunks.
    bool emitted_any_ = false;
    bool emitted_line_end_ = false;
    bool label_shown_ = false;

    bool at_line_start_ = true;
    char32_t last_char_ = U'\n';
    uint64_t newline_run_ = 0;
    uint64_t pending_hashes_ = 0;
    uint64_t pending_backticks_ = 0;
    bool pending_asterisk_ = false;
    bool bold_just_toggled_ = false;
    bool pending_backslash_ = false;
    bool bold_ = false;
    bool heading_ = false;
    bool in_inline_code_ = false;
    bool in_code_block_ = false;
    bool in_fence_info_ = false;
    std::string fence_label_;
    bool code_gutter_pending_ = false;
};

// The first stage: decides, character by character, what is hidden (tool
// calls, reasoning, template tokens, echoed markers) and hands the rest to
// the styling stage. Held text is bounded by the longest tag it may start,
// except a held JSON opening, whose whitespace-free form is kept alongside so
// each character is classified in constant time.
class HidingStage {
public:
    void feed(char32_t c, StylingStage& style, std::string& out);
    void finish(StylingStage& style, std::string& out);

private:
    void step(char32_t c);
    void show(char32_t c);
    void show_text(std::string_view text);
    void apply_verdict(TagVerdict v);
    void classify_held_tag();
    void start_json();
    void classify_json(bool fenced);
    void count_hidden_json(char32_t c);
    void release_pending_ws();
    void release_fence_prefix();

    StylingStage* style_ = nullptr;
    std::string* out_ = nullptr;

    std::string tag_text_;
    std::string pending_ws_;
    std::string json_text_;
    std::string json_compact_;  // json_text_ without whitespace
    std::optional<std::string> fence_prefix_;
    uint64_t json_depth_ = 0;
    bool in_hidden_block_ = false;
    bool in_dsml_block_ = false;
    bool hide_to_line_end_ = false;
    bool skip_whitespace_ = true;
    bool skip_fence_close_ = false;
    bool in_hidden_json_ = false;
    bool json_in_string_ = false;
    bool json_escape_ = false;
};

}  // namespace display_detail

class StreamDisplayFilter {
public:
    // Styled with escape sequences only where the program's one colour
    // decision says so (not with NO_COLOR or --quiet, nor into a file or a
    // pipe unless CLICOLOR_FORCE asks for it).
    explicit StreamDisplayFilter(bool colour = tui::color_mode().enabled) : style_(colour) {}

    // The visible, styled text of this fragment (possibly empty). Control
    // characters and escape sequences in it are shown as visible stand-ins.
    std::string filter(std::string_view chunk);
    // What is still held and visible, then the closing escape sequences.
    std::string flush();

private:
    void feed_text(std::string_view text, std::string& out);

    display_detail::HidingStage hide_;
    display_detail::StylingStage style_;
    // A carriage return at the end of a fragment: "\r\n" split by the
    // network must still read as one line end.
    bool held_cr_ = false;
};

// One-call forms.
std::string filter_stream_chunk(StreamDisplayFilter& filter, std::string_view chunk);
std::string flush_stream_filter(StreamDisplayFilter& filter);

// A complete text as the live display would show it.
std::string render_answer_for_display(std::string_view text);

}  // namespace brenwick::streaming
