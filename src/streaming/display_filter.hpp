#pragma once
// The live display filter of a streamed model reply: it hides reasoning
// blocks, tool calls written as tags, JSON objects or fenced blocks, DSML
// function-call blocks, chat-template tokens and lines that echo the
// program's own injected markers, also when they are split across chunks,
// and styles every visible character for the terminal (headings, bold,
// inline code, fenced code with a gutter, bullets, collapsed blank lines).
//
// One filter per stream (or per displayed text): call `filter` for each
// content fragment, then `flush` once. The full reply text is kept by the
// caller; the filter only decides what is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::streaming {

enum class TagVerdict { BlockOpen, JsonFence, DsmlBlockOpen, DsmlStrayTag, DropToken, HideLine, Pending, NotATag };
enum class DsmlVerdict { FunctionCallsOpen, OtherTag, Partial, NotDsml };
enum class JsonPrefixVerdict { Undecided, ToolCall, NotToolCall };

// Pure classifiers of held text (`lower` is ASCII-lower-cased).
TagVerdict classify_tag_text(std::string_view lower, bool in_code_block);
DsmlVerdict classify_dsml_tag(std::string_view lower);
JsonPrefixVerdict classify_json_tool_prefix(std::string_view text, bool fenced);

class StreamDisplayFilter {
public:
    StreamDisplayFilter() = default;

    // The visible, styled text of this fragment (possibly empty).
    std::string filter(std::string_view chunk);
    // What is still held and visible, then the closing escape sequences.
    std::string flush();

private:
    // --- hiding ---
    void step(char32_t c);
    void apply_verdict(TagVerdict v);
    void classify_held_tag();
    void classify_json(bool fenced);
    void count_hidden_json(char32_t c);
    void release_pending_ws();
    void release_fence_prefix();
    void render_text(std::string_view text);

    // --- styling ---
    void render(char32_t c);
    void emit(std::string_view s) {
        if (s.empty()) return;
        out_->append(s);
        emitted_any_ = true;
        emitted_line_end_ = s.back() == '\n';
    }
    void emit_char(char32_t c);
    void emit_pending_backticks();
    void emit_fence_label_line();
    void emit_held_backslash_and_asterisk();
    void style_end_steps();

    std::string* out_ = nullptr;
    // What the filter has written so far, across calls: the fence label line
    // must not depend on where the network cut the stream into chunks.
    bool emitted_any_ = false;
    bool emitted_line_end_ = false;

    std::string tag_text_;
    std::string pending_ws_;
    std::string json_text_;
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

// One-call forms.
std::string filter_stream_chunk(StreamDisplayFilter& filter, std::string_view chunk);
std::string flush_stream_filter(StreamDisplayFilter& filter);

// A complete text as the live display would show it.
std::string render_answer_for_display(std::string_view text);

}  // namespace brenwick::streaming
