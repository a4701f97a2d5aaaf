/*
 * Turns streamed model text into terminal output, hiding tool-call markup and rendering a small
 * part of Markdown. Sanitised characters go one at a time to the hiding stage, which withholds
 * text that might open a tag or a JSON tool call until the classifiers decide, then drops it or
 * passes it to the styling stage. The hiding stage also reads and sets the styling stage's line
 * and code-block state, because the same text is judged differently inside code. Both stages keep
 * state between chunks, so output can lag behind input and the flush must come last.
 */
#include "streaming/display_filter.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streaming/markup_tables.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using namespace markup;

// Escape sequences, written only when the program's colour decision is on;
// the text around them (gutter bar, label brackets) is written either way.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kHeadingStyle = "\x1b[1;37m";
constexpr std::string_view kCodeColour = "\x1b[38;2;212;212;216m";
constexpr std::string_view kGutterBar = "\xE2\x94\x82 ";  // "│ "

template <size_t N>
bool equals_any(std::string_view t, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// t is a prefix of (or equal to) an entry.
template <size_t N>
bool prefix_of_any(std::string_view t, const std::array<std::string_view, N>& list) {
    // Empty text is a prefix of any entry, so the hiding stage appends a character before it asks.
    for (auto e : list)
        if (e.starts_with(t)) return true;
    return false;
}

bool is_tag_start(char32_t c) { return c == U'<' || c == U'[' || c == U'`'; }
bool is_blank(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || c == U' '; }

// Tells whether a character next to a single asterisk makes that asterisk an emphasis mark, which
// is then left out of the output. Letters, numbers of any script and the listed punctuation do; a
// space does not, so the asterisk in "2 * 3" stays visible.
bool is_emphasis_neighbour(char32_t c) {
    switch (c) {
        case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'.':
        case U':': case U';': case U'?': case U'[': case U']':
            return true;
        default:
            break;
    }
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Openings of a JSON object that is a tool call, compared with the text's
// whitespace removed. The names come from the shared alias table.
std::vector<std::string> build_json_tool_prefix_table() {
    // Rows built from a name leave out its closing quote and so match by prefix: a row ending in
    // run_command would also match a longer name that begins with it.
    std::vector<std::string> rows;
    auto add = [&](std::string_view key, std::string_view word) {
        rows.push_back("{\"" + std::string(key) + "\":\"" + std::string(word));
    };
    for (const auto& a : tools::kToolAliases) {
        if (a.has(tools::kShownAsName)) add("name", a.name);
        if (a.has(tools::kShownAsTool)) add("tool", a.name);
        if (a.has(tools::kShownAsAction)) add("action", a.name);
        if (a.has(tools::kShownAsCall))
            for (auto key : {"call", "function", "tool_name"}) add(key, a.name);
        if (a.has(tools::kShownBrokenQuoted)) rows.push_back("{\"name:" + std::string(a.name));
        if (a.has(tools::kShownBrokenBare)) rows.push_back("{name:" + std::string(a.name));
    }
    // These rows cover calls whose name is not in the alias table or comes after the arguments,
    // including keys with a missing quote.
    for (auto r : {"{\"type\":\"function\",\"function\":{\"name\":\"", "{\"type\":\"function\"", "{\"name\":\"mcp__",
                   "{\"tool\":\"mcp__", "{\"arguments:{", "{\"arguments\":{", "{arguments:{", "{\"args:{",
                   "{\"args\":{", "{args:{"})
        rows.emplace_back(r);
    return rows;
}

// The table is built on first use and never changes afterwards; initialisation of a function-local
// static is thread-safe.
const std::vector<std::string>& json_tool_prefix_table() {
    static const std::vector<std::string> table = build_json_tool_prefix_table();
    return table;
}

}  // namespace

// ---------------------------------------------------------------- classifiers

DsmlVerdict classify_dsml_tag(std::string_view t) {
    // Expects lower-case text, as the prefixes are compared byte for byte. Text shorter than a
    // prefix but agreeing with it so far is Partial, which keeps the caller holding it.
    std::string_view prefix;
    for (auto p : kDsmlPrefixes) {
        if (t.starts_with(p)) {
            prefix = p;
            break;
        }
    }
    if (prefix.empty()) {
        for (auto p : kDsmlPrefixes)
            if (p.starts_with(t)) return DsmlVerdict::Partial;
        return DsmlVerdict::NotDsml;
    }
    const char last = t.empty() ? '\0' : t.back();
    // A tag without its ">" is waited for up to 255 bytes. At 256 bytes, or at a line break, the
    // wait ends and the text counts as a stray tag, so a tag that never closes cannot hold back
    // the stream.
    if (last != '>') {
        if (t.size() < 256 && last != '\n' && last != '\r') return DsmlVerdict::Partial;
        return DsmlVerdict::OtherTag;
    }
    for (auto open : kDsmlFunctionCallsOpen) {
        if (!t.starts_with(open)) continue;
        // What lies between the prefix and the final ">" must be the bare name or the name
        // followed by a space and attributes; a longer name such as function_calls_x is just
        // another tag.
        const std::string_view inner = utf8::trim(t.substr(prefix.size(), t.size() - prefix.size() - 1));
        if (inner == "function_calls" || inner.starts_with("function_calls ")) return DsmlVerdict::FunctionCallsOpen;
    }
    return DsmlVerdict::OtherTag;
}

// Complete matches are tested before prefixes, so an entry that also begins a longer entry is
// acted on at once. Inside a code block only block openers and the JSON fence are recognised;
// template tokens, markers and DSML tags are left visible there as part of the code.
TagVerdict classify_tag_text(std::string_view t, bool in_code_block) {
    if (equals_any(t, kBlockOpeners)) return TagVerdict::BlockOpen;
    if (t == kJsonFence) return TagVerdict::JsonFence;
    DsmlVerdict dsml = DsmlVerdict::NotDsml;
    if (!in_code_block) {
        dsml = classify_dsml_tag(t);
        if (dsml == DsmlVerdict::FunctionCallsOpen) return TagVerdict::DsmlBlockOpen;
        if (dsml == DsmlVerdict::OtherTag) return TagVerdict::DsmlStrayTag;
        if (equals_any(t, kTemplateTokens)) return TagVerdict::DropToken;
        if (equals_any(t, kMarkerHeads)) return TagVerdict::HideLine;
    }
    if (prefix_of_any(t, kBlockOpeners) || kJsonFence.starts_with(t)) return TagVerdict::Pending;
    if (!in_code_block &&
        (dsml == DsmlVerdict::Partial || prefix_of_any(t, kTemplateTokens) || prefix_of_any(t, kMarkerHeads)))
        return TagVerdict::Pending;
    return TagVerdict::NotATag;
}

// Decides from the first characters of an object whether it is a tool call. A complete row at the
// front means yes, a text that is still the beginning of a row means wait, and anything else means
// no: "{ "na" is compared as "{"na" and is undecided, while "{"nax" is ruled out.
JsonPrefixVerdict classify_json_tool_prefix(std::string_view text, bool fenced) {
    const std::string compact = utf8::remove_whitespace(text);
    const std::string_view s = compact;
    // Every row starts with "{" and then '"', 'a' or 'n': most braces in
    // prose and code are ruled out here without walking the table.
    if (s.size() >= 2 && (s[0] != '{' || (s[1] != '"' && s[1] != 'a' && s[1] != 'n')))
        return JsonPrefixVerdict::NotToolCall;
    const auto& table = json_tool_prefix_table();
    for (const auto& row : table)
        if (s.starts_with(row)) return JsonPrefixVerdict::ToolCall;
    // Inside a JSON fence an unknown name is accepted too, provided an argument key is found. For
    // "{"name":"foo","par" the separator is at 12, so the rest from 14 is ""par", a beginning of
    // the params key, and the verdict stays open.
    if (fenced && s.size() >= 9 && (s.starts_with("{\"name\":\"") || s.starts_with("{\"tool\":\""))) {
        static constexpr std::array<std::string_view, 3> kArgKeys = {"\"arguments\":{", "\"params\":{",
                                                                     "\"input\":{"};
        for (auto k : kArgKeys)
            if (s.find(k) != std::string_view::npos) return JsonPrefixVerdict::ToolCall;
        if (s.size() > 140) return JsonPrefixVerdict::NotToolCall;
        const size_t sep = s.find("\",\"", 9);
        // Without a separator the name may still be arriving, but a closing brace means the object
        // ended without arguments.
        if (sep == std::string_view::npos)
            return s.find('}') != std::string_view::npos ? JsonPrefixVerdict::NotToolCall
                                                         : JsonPrefixVerdict::Undecided;
        const std::string_view rest = s.substr(sep + 2);
        for (auto k : kArgKeys)
            if (k.starts_with(rest)) return JsonPrefixVerdict::Undecided;
        return JsonPrefixVerdict::NotToolCall;
    }
    // This limit bounds how much text is held while the verdict is open.
    if (s.size() > 80) return JsonPrefixVerdict::NotToolCall;
    for (const auto& row : table)
        if (std::string_view(row).starts_with(s)) return JsonPrefixVerdict::Undecided;
    return JsonPrefixVerdict::NotToolCall;
}

// ---------------------------------------------------------------- hiding

namespace display_detail {

// The stage borrows the styling stage and the output only for this one character; the pointers are
// null between calls, so the helpers below work only from within feed or finish.
void HidingStage::feed(char32_t c, StylingStage& style, std::string& out) {
    style_ = &style;
    out_ = &out;
    step(c);
    style_ = nullptr;
    out_ = nullptr;
}

// render returns true when it has just written a fence label line. In that case a pending request
// to skip whitespace survives; any other rendered character ends it.
void HidingStage::show(char32_t c) {
    if (style_->render(c, *out_)) skip_whitespace_ = false;
}

void HidingStage::show_text(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) show(utf8::decode(text, pos));
}

void HidingStage::release_pending_ws() {
    if (pending_ws_.empty()) return;
    // A moved-from string has an unspecified value, hence the explicit clear.
    const std::string ws = std::move(pending_ws_);
    pending_ws_.clear();
    show_text(ws);
}

void HidingStage::release_fence_prefix() {
    if (!fence_prefix_) return;
    // Replaying the held opener, with the blanks that followed it, lets the styling stage open the
    // code block as if nothing had been held.
    const std::string f = std::move(*fence_prefix_);
    fence_prefix_.reset();
    show_text(f);
}

// Follows strings and escapes so that braces inside string values do not count. In "{"a":"}"}" the
// first closing brace is inside a string and is ignored; the second finds depth 1 and ends the
// call.
void HidingStage::count_hidden_json(char32_t c) {
    if (json_escape_) {
        json_escape_ = false;
    } else if (json_in_string_) {
        if (c == U'"')
            json_in_string_ = false;
        else if (c == U'\\')
            json_escape_ = true;
    } else if (c == U'"') {
        json_in_string_ = true;
    } else if (c == U'{') {
        ++json_depth_;
    } else if (c == U'}') {
        const uint64_t before = json_depth_;
        if (json_depth_ > 0) --json_depth_;
        if (before < 2) {
            in_hidden_json_ = false;
            skip_whitespace_ = true;
            if (style_->in_code_block()) {
                // The call came inside a "```json" fence: its closing fence goes too.
                skip_fence_close_ = true;
                style_->drop_code_block();
            }
        }
    }
}

void HidingStage::classify_json(bool fenced) {
    // The whitespace-free shadow gives the same verdict as the held text and
    // stays within the classifier's bounded window, however much whitespace
    // the held text has.
    switch (classify_json_tool_prefix(json_compact_, fenced)) {
        case JsonPrefixVerdict::Undecided:
            return;
        case JsonPrefixVerdict::NotToolCall: {
            // Held pieces are released in the order they arrived: whitespace, then the fence
            // opener, then the object text. Another order would rearrange the answer on screen.
            release_pending_ws();
            release_fence_prefix();
            const std::string j = std::move(json_text_);
            json_text_.clear();
            json_compact_.clear();
            show_text(j);
            return;
        }
        case JsonPrefixVerdict::ToolCall: {
            pending_ws_.clear();
            if (fence_prefix_) {
                fence_prefix_.reset();
                // The opener is discarded unseen, yet the styling stage must know that a fence is
                // open so that the end of the call also disposes of the closing fence.
                style_->enter_hidden_fence();
            }
            const std::string j = std::move(json_text_);
            json_text_.clear();
            json_compact_.clear();
            in_hidden_json_ = true;
            json_depth_ = 0;
            json_in_string_ = false;
            json_escape_ = false;
            // Replaying the held text brings depth and string state up to date. After "{"name":"x"
            // the depth is 1 and a string is open, so the next quote closes it. The loop stops
            // early if the object is already complete.
            for (size_t pos = 0; pos < j.size() && in_hidden_json_;) count_hidden_json(utf8::decode(j, pos));
            return;
        }
    }
}

// Whitespace waiting before a hidden block, line or DSML tag goes with it, which avoids leaving a
// gap. After a JSON fence it is kept, because the fence may yet turn out to be ordinary code, and
// a dropped token leaves it for the text that follows.
void HidingStage::apply_verdict(TagVerdict v) {
    switch (v) {
        case TagVerdict::BlockOpen:
            in_hidden_block_ = true;
            tag_text_.clear();
            pending_ws_.clear();
            break;
        case TagVerdict::JsonFence:
            fence_prefix_ = std::move(tag_text_);
            tag_text_.clear();
            break;
        case TagVerdict::DsmlBlockOpen:
            in_dsml_block_ = true;
            tag_text_.clear();
            pending_ws_.clear();
            break;
        case TagVerdict::DsmlStrayTag: {
            // A tag given up at a line break has swallowed that break, so further blanks are
            // skipped as well.
            const bool line_end = !tag_text_.empty() && (tag_text_.back() == '\n' || tag_text_.back() == '\r');
            tag_text_.clear();
            pending_ws_.clear();
            if (line_end) skip_whitespace_ = true;
            break;
        }
        case TagVerdict::DropToken:
            tag_text_.clear();
            break;
        case TagVerdict::HideLine:
            hide_to_line_end_ = true;
            tag_text_.clear();
            pending_ws_.clear();
            break;
        case TagVerdict::Pending:
        case TagVerdict::NotATag:
            break;
    }
}

// Called after each character added to the held text. Pending keeps holding, a tag verdict is
// carried out, and otherwise the text is released as far as no later part of it could start a tag.
void HidingStage::classify_held_tag() {
    const TagVerdict v = classify_tag_text(text::ascii_lower(tag_text_), style_->in_code_block());
    if (v == TagVerdict::Pending) return;
    if (v != TagVerdict::NotATag) {
        apply_verdict(v);
        return;
    }
    const std::string held = std::move(tag_text_);
    tag_text_.clear();
    // A later "<", "[" or backtick may still start a tag: show what comes
    // before it and hold the rest.
    size_t pos = 0;
    // The first character is passed over because the whole text, starting there, was judged just
    // above. If "<<" fits no entry but "<" begins one, the first "<" is shown and the second stays
    // held.
    utf8::decode(held, pos);
    while (pos < held.size()) {
        const char ch = held[pos];
        if (ch == '<' || ch == '[' || ch == '`') {
            const std::string_view rest = std::string_view(held).substr(pos);
            const TagVerdict rv = classify_tag_text(text::ascii_lower(rest), style_->in_code_block());
            if (rv != TagVerdict::NotATag) {
                release_pending_ws();
                show_text(std::string_view(held).substr(0, pos));
                tag_text_.assign(rest);
                apply_verdict(rv);
                return;
            }
        }
        utf8::decode(held, pos);
    }
    release_pending_ws();
    show_text(held);
}

// The checks run from the most specific state to ordinary text, and their order matters. A return
// means the character was consumed; where a state ends without a return, the same character goes
// on to the checks below and may itself be shown or start a tag.
void HidingStage::step(char32_t c) {
    // NUL never shows.
    if (c == 0) return;
    // Inside a hidden JSON tool call.
    if (in_hidden_json_) {
        count_hidden_json(c);
        return;
    }
    // The closing fence of a hidden fenced call.
    if (skip_fence_close_) {
        // Blanks and backticks are swallowed in any number until another character appears, which
        // is then handled normally.
        if (is_blank(c) || c == U'`') return;
        skip_fence_close_ = false;
    }
    // Rest of a line that echoes an injected marker.
    if (hide_to_line_end_) {
        if (c == U'\n') {
            hide_to_line_end_ = false;
            tag_text_.clear();
            // The styling stage never saw the hidden text, so it has to be told that a new line
            // begins. If the last character it handled was a line feed, the hidden line vanishes
            // entirely; otherwise a line feed is queued to end the part that was shown.
            style_->set_line_start(true);
            if (style_->last_char() == U'\n')
                skip_whitespace_ = true;
            else
                pending_ws_.push_back('\n');
            return;
        }
        // A hidden line is still searched for a block opener, since such a block may run on past
        // the end of the line and needs its own closer.
        if (is_tag_start(c) || !tag_text_.empty()) {
            utf8::append(tag_text_, c);
            const std::string lower = text::ascii_lower(tag_text_);
            if (equals_any(lower, kBlockOpeners)) {
                hide_to_line_end_ = false;
                tag_text_.clear();
                pending_ws_.clear();
                in_hidden_block_ = true;
            } else if (!prefix_of_any(lower, kBlockOpeners)) {
                // The failed match is thrown away, but the character that broke it may begin a new
                // one.
                tag_text_.clear();
                if (is_tag_start(c)) utf8::append(tag_text_, c);
            }
        }
        return;
    }
    // Inside a hidden block: look only for its closer.
    if (in_hidden_block_ || in_dsml_block_) {
        // The usual case inside a block: nothing is held and the character cannot begin a closer.
        if (!is_tag_start(c) && tag_text_.empty()) return;
        utf8::append(tag_text_, c);
        const std::string lower = text::ascii_lower(tag_text_);
        // Each kind of block ends only at its own closers, so a closer of the other kind inside it
        // stays hidden with the rest.
        const bool closed = in_dsml_block_ ? equals_any(lower, kDsmlClosers) : equals_any(lower, kBlockClosers);
        const bool partial = in_dsml_block_ ? prefix_of_any(lower, kDsmlClosers) : prefix_of_any(lower, kBlockClosers);
        if (closed) {
            if (in_dsml_block_)
                in_dsml_block_ = false;
            else
                in_hidden_block_ = false;
            tag_text_.clear();
            skip_whitespace_ = true;
        } else if (!partial) {
            tag_text_.clear();
            if (is_tag_start(c)) utf8::append(tag_text_, c);
        }
        return;
    }
    // Held text that may start a JSON tool call. Whitespace cannot change
    // the verdict, so only the other characters are classified.
    if (!json_text_.empty()) {
        utf8::append(json_text_, c);
        if (utf8::is_whitespace(c)) return;
        utf8::append(json_compact_, c);
        classify_json(fence_prefix_.has_value());
        return;
    }
    // A held "```json" opener.
    if (fence_prefix_) {
        // Blanks after the opener are kept with it, so they reappear unchanged if the fence proves
        // to be ordinary code.
        if (is_blank(c)) {
            utf8::append(*fence_prefix_, c);
            return;
        }
        // The fence opener stays held next to the object, and its presence selects the wider rules
        // for fenced JSON once the next visible character is classified.
        if (c == U'{') {
            start_json();
            return;
        }
        release_fence_prefix();
    }
    // Leading whitespace that is never shown.
    if (skip_whitespace_) {
        if (is_blank(c)) return;
        skip_whitespace_ = false;
    }
    // Whitespace at the start of a line waits for a visible character.
    if (style_->at_line_start() && !style_->in_code_block() && !style_->in_inline_code() && !style_->in_heading() &&
        c <= U';') {
        // The test against ";" lets tag and brace characters past this branch even at the start of
        // a line: "<" is the code point right after ";", and "[", the backtick and "{" are higher
        // still.
        if (c == U'\t' || c == U' ') {
            utf8::append(pending_ws_, c);
            return;
        }
        if (c == U'\n' || c == U'\r') {
            // Blanks before a line break are dropped, so a line of two spaces is held as a bare
            // line feed.
            while (!pending_ws_.empty() && (pending_ws_.back() == ' ' || pending_ws_.back() == '\t'))
                pending_ws_.pop_back();
            utf8::append(pending_ws_, c);
            return;
        }
    } else if (c == U'{') {
        // A possible JSON tool call.
        if (!tag_text_.empty()) {
            // A brace ends any held tag text, which is shown first so that it stays in front of
            // the object.
            release_pending_ws();
            const std::string t = std::move(tag_text_);
            tag_text_.clear();
            show_text(t);
        }
        style_->set_line_start(false);
        start_json();
        classify_json(false);
        return;
    } else if (c == U'<' || c == U'[') {
        // Clearing the line start matters while a tag is held: a space inside it would otherwise
        // be taken for leading whitespace and go to pending_ws_ instead of the tag text.
        style_->set_line_start(false);
        utf8::append(tag_text_, c);
        classify_held_tag();
        return;
    }
    // An ordinary character, unless a tag is being held.
    if (c != U'`' && tag_text_.empty()) {
        release_pending_ws();
        show(c);
        return;
    }
    // Reached by a backtick and by each character that continues a held tag; the grown text is
    // judged again as a whole.
    style_->set_line_start(false);
    utf8::append(tag_text_, c);
    classify_held_tag();
}

void HidingStage::start_json() {
    json_text_.assign(1, '{');  // assign(count, char): GCC 12 misreports "= literal" here
    json_compact_.assign(1, '{');
}

// At the end of the stream nothing more can settle an open verdict. Held text that may be plain is
// shown, and text belonging to something hidden is dropped.
void HidingStage::finish(StylingStage& style, std::string& out) {
    style_ = &style;
    out_ = &out;
    // A tag cut off outside code is dropped when it starts like a DSML tag. The shortest head
    // listed, "<" plus a three-byte bar, takes 4 bytes, so held text under 4 bytes cannot match
    // one and is shown.
    const bool show_tag =
        !tag_text_.empty() && !in_hidden_block_ && !in_dsml_block_ && !hide_to_line_end_ &&
        (style_->in_code_block() || tag_text_.size() < 4 || [&] {
            const std::string lower = text::ascii_lower(tag_text_);
            for (auto p : {std::string_view("<\xEF\xBD\x9C"), std::string_view("</\xEF\xBD\x9C"),
                           std::string_view("<|dsml"), std::string_view("</|dsml")})
                if (lower.starts_with(p)) return false;
            return true;
        }());
    const bool show_json = !json_text_.empty() && !in_hidden_json_;
    // Whitespace with no held tag or object after it is trailing whitespace and disappears.
    if (show_tag || show_json)
        release_pending_ws();
    else
        pending_ws_.clear();
    if (in_hidden_json_)
        fence_prefix_.reset();
    else
        release_fence_prefix();
    if (show_json) show_text(json_text_);
    json_text_.clear();
    json_compact_.clear();
    if (show_tag) show_text(tag_text_);
    tag_text_.clear();
    in_dsml_block_ = false;
    hide_to_line_end_ = false;
    style_ = nullptr;
    out_ = nullptr;
}

}  // namespace display_detail

// Outside text reaches the stages only after the one terminal sanitiser, so
// no escape sequence from a model is ever styled or shown raw. NUL is
// dropped here as the hiding stage would drop it anyway.
void StreamDisplayFilter::feed_text(std::string_view text, std::string& out) {
    const std::string safe = text::terminal_safe(text);
    for (size_t pos = 0; pos < safe.size();) hide_.feed(utf8::decode(safe, pos), style_, out);
}

// May return less than it was given, or nothing, while text is being held; the rest comes with a
// later chunk or with flush.
std::string StreamDisplayFilter::filter(std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    std::string text;
    text.reserve(chunk.size() + 1);
    if (held_cr_) text.push_back('\r');
    for (char ch : chunk)
        if (ch != '\0') text.push_back(ch);
    // A carriage return at the end of a chunk waits for the next one, so that a CR LF pair split
    // between chunks reaches the sanitiser in one piece.
    held_cr_ = !text.empty() && text.back() == '\r';
    if (held_cr_) text.pop_back();
    feed_text(text, out);
    return out;
}

// The order follows the flow of text: the held carriage return first, then the hiding stage, whose
// released text still passes through the styling stage, and the styling stage last.
std::string StreamDisplayFilter::flush() {
    std::string out;
    if (held_cr_) {
        held_cr_ = false;
        feed_text("\r", out);
    }
    hide_.finish(style_, out);
    style_.finish(out);
    return out;
}

// ---------------------------------------------------------------- styling

namespace display_detail {

// Escape sequences pass through here too, so with colour on a sequence written after a line feed
// clears emitted_line_end_. last_char_ follows the text itself and is set by the callers.
void StylingStage::emit(std::string_view s) {
    if (s.empty()) return;
    out_->append(s);
    emitted_any_ = true;
    emitted_line_end_ = s.back() == '\n';
}

void StylingStage::style(std::string_view sequence) {
    if (colour_) emit(sequence);
}

// The closing reset ends the dim bar, and the code colour then applies to the rest of the line. As
// each code line sets its own colour, emit_code_line_end resets it before the line feed.
void StylingStage::emit_code_gutter() {
    style(kDim);
    emit("  ");
    emit(kGutterBar);
    style(kReset);
    style(kCodeColour);
}

void StylingStage::emit_code_line_end() {
    style(kReset);
    emit("\n");
}

// Only the state is cleared and nothing is written, as the hiding stage uses this for a fence that
// ends with a hidden call.
void StylingStage::drop_code_block() {
    in_code_block_ = false;
    in_fence_info_ = false;
    fence_label_.clear();
    code_gutter_pending_ = false;
}

void StylingStage::emit_char(char32_t c) {
    utf8::append(*out_, c);
    emitted_any_ = true;
    emitted_line_end_ = c == U'\n';
}

// Backslashes and asterisks are literal in code, so any still held are written before the next
// code character.
void StylingStage::emit_held_backslash_and_asterisk() {
    if (pending_backslash_) {
        emit("\\");
        pending_backslash_ = false;
    }
    if (pending_asterisk_) {
        emit("*");
        pending_asterisk_ = false;
    }
}

void StylingStage::emit_fence_label_line() {
    // The label needs a line of its own. A line feed is added only when something was written and
    // neither the text nor the output stands at a line end.
    if (last_char_ != U'\n' && emitted_any_ && !emitted_line_end_) emit("\n");
    const std::string_view label = utf8::trim(fence_label_);
    if (!label.empty()) {
        emit("  ");
        style(kDim);
        emit(kGutterBar);
        emit("[");
        emit(label);
        emit("]");
        style(kReset);
        emit("\n");
        label_shown_ = true;
    }
    fence_label_.clear();
    in_fence_info_ = false;
    // From here the state is that of a fresh line with a gutter still to be drawn, whether or not
    // there was a label to show.
    code_gutter_pending_ = true;
    last_char_ = U'\n';
    at_line_start_ = true;
    newline_run_ = 1;
}

// Settles a run of one or two backticks, as render_char handles the third itself. In prose one
// toggles inline code and two are written as they are; in a fence's opening line they join the
// label, and in a code block they are plain code.
void StylingStage::emit_pending_backticks() {
    if (pending_backticks_ == 0) return;
    const uint64_t n = pending_backticks_;
    pending_backticks_ = 0;
    if (!in_code_block_) {
        if (n == 1) {
            if (pending_asterisk_) {
                emit("*");
                pending_asterisk_ = false;
            }
            if (in_inline_code_) {
                in_inline_code_ = false;
                style(kReset);
                // A reset clears all attributes, so the bold or heading style around the inline
                // code has to be set again.
                if (bold_)
                    style(kBold);
                else if (heading_)
                    style(kHeadingStyle);
            } else {
                in_inline_code_ = true;
                style(kCodeColour);
            }
        } else {
            emit("``");
        }
        return;
    }
    if (in_fence_info_) {
        fence_label_.append(n, '`');
        return;
    }
    if (code_gutter_pending_) {
        emit_code_gutter();
        code_gutter_pending_ = false;
    }
    emit(std::string(n, '`'));
}

bool StylingStage::render(char32_t c, std::string& out) {
    out_ = &out;
    label_shown_ = false;
    render_char(c);
    out_ = nullptr;
    return label_shown_;
}

// Works through the states in order: backticks, code block, inline code, headings, asterisks,
// backslashes, line ends. A mark whose meaning depends on what follows is held in a pending field
// and settled by a later character or by finish.
void StylingStage::render_char(char32_t c) {
    // Backticks: inline code, fences.
    if (c == U'`') {
        // Hashes directly followed by a backtick are not a heading and are written as text.
        if (pending_hashes_ != 0) {
            emit(std::string(pending_hashes_, '#'));
            pending_hashes_ = 0;
            last_char_ = U'#';
            at_line_start_ = false;
        }
        if (++pending_backticks_ < 3) return;
        pending_backticks_ = 0;
        if (in_inline_code_) {
            style(kReset);
            in_inline_code_ = false;
        }
        if (in_code_block_) {
            // A fence closed on its opening line, as in "```abc```", still gets its label line.
            // That leaves the gutter pending, so no extra line end is written below.
            if (in_fence_info_) emit_fence_label_line();
            // A pending gutter means the last code line has already ended; without one, the cursor
            // is still within a line.
            if (!code_gutter_pending_) emit_code_line_end();
            in_code_block_ = false;
            in_fence_info_ = false;
            code_gutter_pending_ = false;
            last_char_ = U'\n';
            at_line_start_ = true;
            newline_run_ = 1;
        } else {
            // Bold and heading end at a fence, since code lines carry their own colours and
            // nothing restores the earlier style afterwards.
            if (bold_) {
                style(kReset);
                bold_ = false;
            }
            if (heading_) {
                style(kReset);
                heading_ = false;
            }
            in_code_block_ = true;
            in_fence_info_ = true;
            fence_label_.clear();
            code_gutter_pending_ = false;
        }
        return;
    }
    emit_pending_backticks();
    // Code blocks.
    if (in_code_block_) {
        if (in_fence_info_) {
            if (c == U'\n')
                emit_fence_label_line();
            else if (c != U'\r')
                utf8::append(fence_label_, c);
            return;
        }
        if (c == U'\r') return;
        // The gutter is drawn when the first character of a line arrives, not after the previous
        // line feed. No stray bar is left before the closing fence, while an empty code line still
        // gets one from its own line feed.
        if (code_gutter_pending_) {
            emit_code_gutter();
            code_gutter_pending_ = false;
        }
        emit_held_backslash_and_asterisk();
        if (c == U'\n') {
            emit_code_line_end();
            code_gutter_pending_ = true;
            last_char_ = U'\n';
            at_line_start_ = true;
            ++newline_run_;
        } else {
            emit_char(c);
            last_char_ = c;
            at_line_start_ = false;
            newline_run_ = 0;
        }
        return;
    }
    // Inline code.
    if (in_inline_code_) {
        emit_held_backslash_and_asterisk();
        // Inline code ends with its line, so an unmatched backtick colours no more than the rest
        // of that line.
        if (c == U'\n') {
            style(kReset);
            in_inline_code_ = false;
            emit("\n");
            last_char_ = U'\n';
            at_line_start_ = true;
            ++newline_run_;
        } else {
            emit_char(c);
            last_char_ = c;
            at_line_start_ = false;
            if (c != U'\r') newline_run_ = 0;
        }
        return;
    }
    // Headings.
    if (pending_hashes_ != 0) {
        // One to six hashes and a space open a heading; neither the hashes nor the space are
        // shown.
        if (c == U' ') {
            pending_hashes_ = 0;
            newline_run_ = 0;
            heading_ = true;
            at_line_start_ = false;
            style(kHeadingStyle);
            return;
        }
        // Counting stops at six. A seventh hash writes out the six held ones and then falls
        // through as an ordinary character, so "#######" appears as text.
        if (c == U'#' && pending_hashes_ <= 5) {
            ++pending_hashes_;
            return;
        }
        emit(std::string(pending_hashes_, '#'));
        pending_hashes_ = 0;
        last_char_ = U'#';
        at_line_start_ = false;
    } else if (c == U'#' && at_line_start_) {
        pending_hashes_ = 1;
        newline_run_ = 0;
        return;
    }
    // Asterisks: bold marks, bullets, emphasis.
    if (c == U'*') {
        if (pending_backslash_) {
            emit("\\");
            pending_backslash_ = false;
        }
        if (!pending_asterisk_) {
            // A third asterisk straight after a bold mark is swallowed. In "***x***" the first two
            // switch bold on and the third disappears, and the closing three do the same in
            // reverse, leaving a bold x.
            if (bold_just_toggled_)
                bold_just_toggled_ = false;
            else
                pending_asterisk_ = true;
            return;
        }
        pending_asterisk_ = false;
        bold_ = !bold_;
        if (bold_) {
            style(kBold);
        } else {
            style(kReset);
            if (heading_) style(kHeadingStyle);
        }
        bold_just_toggled_ = true;
        return;
    }
    bold_just_toggled_ = false;
    // Backslashes.
    if (c == U'\\') {
        // For a run of backslashes one is written per further backslash and the last stays held
        // until the next character decides.
        if (pending_backslash_)
            emit("\\");
        else
            pending_backslash_ = true;
        return;
    }
    if (pending_backslash_) {
        // A backslash before a quote is taken as an escape and left out; before other characters
        // it is written.
        if (c != U'\'' && c != U'"') emit("\\");
        pending_backslash_ = false;
    }
    // A held asterisk.
    if (pending_asterisk_) {
        pending_asterisk_ = false;
        // An asterisk and a space at the start of a line are a bullet and become "- ".
        if (c == U' ' && at_line_start_) {
            emit("- ");
            last_char_ = U' ';
            at_line_start_ = false;
            newline_run_ = 0;
            return;
        }
        // The asterisk is written only when neither neighbour suggests emphasis. In "*note*" the
        // letters beside the marks remove both.
        if (!is_emphasis_neighbour(c) && !is_emphasis_neighbour(last_char_)) emit("*");
    }
    // Line feeds, at most one blank line in a row.
    if (c == U'\n') {
        if (heading_) {
            style(kReset);
            heading_ = false;
        }
        // The run counts dropped line feeds too: of four in a row the first two are written and
        // the other two are not.
        ++newline_run_;
        if (newline_run_ < 3) emit("\n");
        last_char_ = U'\n';
        at_line_start_ = true;
        return;
    }
    // The line-feed run is left unchanged, so line feeds separated only by carriage returns still
    // count as consecutive.
    if (c == U'\r') {
        emit("\r");
        last_char_ = U'\r';
        at_line_start_ = false;
        return;
    }
    newline_run_ = 0;
    emit_char(c);
    last_char_ = c;
    // Blanks do not end the line start, so an indented bullet is still recognised: "  * x" becomes
    // "  - x".
    if (c != U' ' && c != U'\t') at_line_start_ = false;
}

// Settles the held marks for the last time and closes open styles, so that no colour leaks into
// what the terminal prints next.
void StylingStage::finish(std::string& out) {
    out_ = &out;
    if (pending_backslash_) {
        emit("\\");
        pending_backslash_ = false;
    }
    if (pending_asterisk_) {
        // There is no following character to look at, so the one before the asterisk decides
        // alone.
        if (!is_emphasis_neighbour(last_char_)) emit("*");
        pending_asterisk_ = false;
    }
    if (pending_hashes_ != 0) {
        emit(std::string(pending_hashes_, '#'));
        pending_hashes_ = 0;
        last_char_ = U'#';
        at_line_start_ = false;
    }
    // A single backtick at the very end closes the inline code. A plain reset is enough, because
    // no text follows that would need the surrounding style back.
    if (pending_backticks_ == 1 && in_inline_code_) {
        pending_backticks_ = 0;
        style(kReset);
        in_inline_code_ = false;
    } else {
        emit_pending_backticks();
    }
    if (in_code_block_) {
        // With the gutter pending, the previous line has already reset its colour; only an
        // unfinished code line needs the reset here.
        if (!in_fence_info_ && !code_gutter_pending_) style(kReset);
        in_code_block_ = false;
        in_fence_info_ = false;
        code_gutter_pending_ = false;
    }
    if (in_inline_code_ || bold_ || heading_) {
        style(kReset);
        in_inline_code_ = false;
        bold_ = false;
        heading_ = false;
    }
    bold_just_toggled_ = false;
    out_ = nullptr;
}

}  // namespace display_detail

std::string filter_stream_chunk(StreamDisplayFilter& filter, std::string_view chunk) { return filter.filter(chunk); }
std::string flush_stream_filter(StreamDisplayFilter& filter) { return filter.flush(); }

// A stored answer takes the same path as a streamed one, with a fresh filter so that no state
// carries over. The flush is needed to release text still held at the end.
std::string render_answer_for_display(std::string_view text) {
    StreamDisplayFilter filter;
    std::string shown = filter_stream_chunk(filter, text);
    shown += flush_stream_filter(filter);
    return shown;
}

}  // namespace brenwick::streaming
