/*
 * Cleans a finished reply in two passes. Reasoning blocks are cut from the whole text first, since
 * they may span lines; then the text is walked line by line, with in_fence and in_dsml carrying
 * the state from one line to the next. That walk copies fenced lines as they are and takes DSML
 * blocks, stray DSML tags, echoed markers and template tokens out of the others, in that order.
 */
#include "streaming/markup_strip.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "streaming/markup_tables.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

// A pattern that fails to compile is replaced by one that never matches.
std::unique_ptr<RE2> compile(std::string_view pattern) {
    auto re = std::make_unique<RE2>(pattern);
    if (!re->ok()) re = std::make_unique<RE2>("$^");
    return re;
}

const RE2& reasoning_block_re() {
    static const auto re = compile(
        "(?is)<think>.*?(</think>|$)|<thought>.*?(</thought>|$)|<reasoning>.*?(</reasoning>|$)");
    return *re;
}
const RE2& dsml_close_tag_re() {
    static const auto re = compile("</[|\xEF\xBD\x9C]dsml[|\xEF\xBD\x9C]function_calls>");
    return *re;
}
const RE2& dsml_open_tag_re() {
    static const auto re = compile("<[|\xEF\xBD\x9C]dsml[|\xEF\xBD\x9C]function_calls\\b");
    return *re;
}
const RE2& dsml_block_re() {
    static const auto re = compile(
        "<[|\xEF\xBD\x9C]dsml[|\xEF\xBD\x9C]function_calls\\b[^>]*>.*?</[|\xEF\xBD\x9C]dsml[|\xEF\xBD\x9C]function_calls>");
    return *re;
}
const RE2& dsml_any_tag_re() {
    static const auto re = compile("</?[|\xEF\xBD\x9C]dsml[|\xEF\xBD\x9C][^>\r\n]*>?");
    return *re;
}

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

}  // namespace

std::string strip_model_markup(std::string_view input) {
    std::string text(input);
    RE2::GlobalReplace(&text, reasoning_block_re(), "");

    std::vector<std::string_view> pieces;
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        pieces.push_back(std::string_view(text).substr(start, end - start));
        start = end;
    }

    bool in_fence = false;
    bool in_dsml = false;
    bool modified = false;
    std::string result;
    result.reserve(text.size());
    for (const std::string_view piece : pieces) {
        const std::string_view lead_trimmed = utf8::trim_start(piece);
        if (lead_trimmed.size() >= 3 && lead_trimmed.starts_with("```") && !in_dsml) {
            result.append(piece);
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) {
            result.append(piece);
            continue;
        }
        std::string line(piece);
        if (in_dsml) {
            re2::StringPiece whole(line);
            re2::StringPiece match;
            if (!dsml_close_tag_re().Match(whole, 0, whole.size(), RE2::UNANCHORED, &match, 1)) {
                // still inside a DSML block spread over lines
                modified = true;
                continue;
            }
            // The offset has to be taken before the erase, as match points into line; what follows
            // the closer is then treated as ordinary text.
            line.erase(0, static_cast<size_t>(match.data() - line.data()) + match.size());
            modified = true;
        }
        if (RE2::GlobalReplace(&line, dsml_block_re(), "") > 0) modified = true;
        {
            re2::StringPiece match;
            re2::StringPiece whole(line);
            // Blocks opened and closed on one line are gone by now. An opener still here drops the
            // rest of its line, and in_dsml is set only if '>' comes next after optional white
            // space.
            if (dsml_open_tag_re().Match(whole, 0, whole.size(), RE2::UNANCHORED, &match, 1)) {
                modified = true;
                const size_t start = static_cast<size_t>(match.data() - line.data());
                const std::string_view after = utf8::trim_start(std::string_view(line).substr(start + match.size()));
                in_dsml = !after.empty() && after.front() == '>';
                line.resize(start);
            } else {
                // If in_dsml was set, the closer was found above, so with no new opener the block
                // is over.
                in_dsml = false;
            }
        }
        // Must follow the block removal: taking the tags out first would leave the block's
        // contents behind as text.
        if (RE2::GlobalReplace(&line, dsml_any_tag_re(), "") > 0) modified = true;

        bool cut_by_marker = false;
        const std::string_view lead = utf8::trim_start(line);
        bool is_marker = false;
        if (lead.starts_with('[')) {
            // 32 bytes cover the longest entry of kMarkerHeads, which has 28; a head longer than
            // 32 could not match.
            const std::string lower_lead = text::ascii_lower(lead.substr(0, 32));
            for (auto head : markup::kMarkerHeads)
                if (lower_lead.starts_with(head)) is_marker = true;
        }
        if (is_marker) {
            const std::string lower = text::ascii_lower(line);
            size_t earliest = std::string::npos;
            // What follows an echoed marker is kept from the earliest block opener on, so a tool
            // call on the same line survives.
            for (size_t i = 0; i < markup::kTagOpenerCount; ++i) earliest = std::min(earliest, lower.find(markup::kBlockOpeners[i]));
            if (earliest == std::string::npos) continue;  // the whole line echoes a marker
            line.erase(0, earliest);
            cut_by_marker = true;
        }
        if (line.find("<|") != std::string::npos) {  // every template token starts so
            std::string lower = text::ascii_lower(line);
            for (auto token : markup::kTemplateTokens) {
                // Both strings are cut alike so that offsets found in lower stay right for line;
                // searching again from the start also catches a token that forms when its two
                // halves meet.
                for (size_t at = lower.find(token); at != std::string::npos; at = lower.find(token)) {
                    line.erase(at, token.size());
                    lower.erase(at, token.size());
                }
            }
        }
        // Once modified is set, which DSML removal alone does and nothing undoes, lines emptied by
        // the clean-up are dropped; lines that were blank from the start are kept as paragraph
        // breaks.
        if (!is_blank(line) || (!cut_by_marker && (!modified || is_blank(piece)))) result.append(line);
    }

    size_t lead = 0;
    while (lead < result.size() && (result[lead] == '\n' || result[lead] == '\r')) ++lead;
    result.erase(0, lead);
    if (modified) result.resize(utf8::trim_end(result).size());
    return result;
}

}  // namespace brenwick::streaming
