/*
 * Judges a call by where it stands and by what its arguments hold. For the place,
 * looks_like_example first asks the ExampleScan whether the line opens with an injected marker,
 * then searches a short window before the offset for cue phrases. For the arguments,
 * has_placeholder_value walks the JSON value down to its strings. Tool names are recognised
 * separately, by shape or through the alias table. The only state kept between calls is the
 * caller's ExampleScan, which holds offsets into one text.
 */
#include "tool_parser/suppression.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "tool_contract/markers.hpp"
#include "tool_contract/tool_aliases.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

// Longer words are turned away before they are copied and lowered.
constexpr size_t kLongestKnownName = tools::longest_alias_with(tools::kBareName);

// Cue phrases that introduce an example within the 240 bytes before a call.
constexpr std::string_view kExampleCues[] = {
    "seperti ini:", "seperti berikut:", "contoh penggunaannya:", "contohnya:", "contoh:", "misalnya:",
    "misalnya seperti:", "perintah untuk", "```plaintext", "```markdown", "```text", "example:", "like this:",
    "example usage:"};
static_assert(std::size(kExampleCues) == 14);

// Entries must be lower case: istarts_with lowers only the text, so a capital letter here would
// never match.
constexpr std::array<std::string_view, 4> kInjectedLineMarkers{
    markers::kSystemRuntimeOutputLower, markers::kInstructionPrefixLower, markers::kVestrelPrefixLower,
    markers::kDeveloperContextLower};

constexpr size_t kCueWindowBytes = 240;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool istarts_with(std::string_view s, std::string_view lower_prefix) {
    if (s.size() < lower_prefix.size()) return false;
    for (size_t i = 0; i < lower_prefix.size(); ++i)
        if (ascii_lower(s[i]) != lower_prefix[i]) return false;
    return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last 240 bytes of the fully lower-cased text before p contain a cue.
// Lower-casing maps each character on its own, to at least one byte, so the
// last 240 characters suffice to produce those bytes.
bool cue_before(std::string_view text, size_t p) {
    // Steps back by whole characters: each round takes one byte, then passes over continuation
    // bytes to the lead byte, so the slice does not begin inside a character.
    size_t start = p;
    for (size_t chars = 0; start > 0 && chars < kCueWindowBytes; ++chars) {
        --start;
        while (start > 0 && is_continuation(text[start])) --start;
    }
    std::string lowered = utf8::to_lower(text.substr(start, p - start));
    std::string_view window = lowered;
    if (window.size() > kCueWindowBytes) {
        // The cut can land inside a character and then moves forward to the next one. With 250
        // lowered bytes it starts at 10; if byte 10 is a continuation byte and byte 11 is not, the
        // window keeps 239 bytes.
        size_t cut = window.size() - kCueWindowBytes;
        while (cut < window.size() && is_continuation(window[cut])) ++cut;
        window.remove_prefix(cut);
    }
    return std::any_of(std::begin(kExampleCues), std::end(kExampleCues),
                       [&](std::string_view cue) { return window.find(cue) != std::string_view::npos; });
}

bool is_placeholder_string(std::string_view raw) {
    std::string_view s = utf8::trim(raw);
    if (s == "...") return true;
    if (s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos) return false;
    if (s.size() > 80) return false;
    // Accepts a single bracketed piece such as "<tool_name>", but not markup: "</div>", "<br/>",
    // "<!-- x -->" and tags with an attribute ("=") fail here, as does "<a><b>" through its inner
    // brackets.
    if (s.size() > 2 && s.front() == '<' && s.back() == '>' && !s.starts_with("<!") && !s.starts_with("</") &&
        !s.ends_with("/>") && s.find('=') == std::string_view::npos) {
        std::string_view inner = s.substr(1, s.size() - 2);
        if (inner.find_first_of("<>") == std::string_view::npos) return true;
    }
    // Searched anywhere in the string, not just at its start, and with exact case: "git commit -m
    // <commit message>" counts as a placeholder.
    static constexpr std::array<std::string_view, 9> kPrefixes{"<relative", "<shell",   "<commit",
                                                               "<exact",    "<entire",  "<new",
                                                               "<pattern",  "<branch",  "<optional"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                       [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

namespace detail {

bool is_known_tool_name_no_colon(std::string_view word) {
    // Comes before the length test because names with this prefix are accepted at any length.
    if (istarts_with(word, "mcp__")) return true;
    if (word.size() > kLongestKnownName) return false;
    std::string lower(word);
    for (auto& c : lower) c = ascii_lower(c);
    const tools::ToolAlias* alias = tools::find_tool_alias(lower);
    // Being in the table is not enough: an alias without the kBareName flag is refused.
    return alias != nullptr && alias->has(tools::kBareName);
}

}  // namespace detail

bool ExampleScan::line_is_injected(std::string_view text, size_t p) {
    // Positions normally arrive in ascending order; only the bytes between
    // the previous position and this one are searched for a line feed.
    size_t start = line_start_;
    // The first call, or a position behind the last one, searches back from p; otherwise only the
    // new stretch is read. With line feeds at 10 and 25, p = 20 gives start 11, and p = 30 then
    // reads bytes 20 to 29 and gives 26.
    if (!started_ || p < scanned_) {
        size_t lf = text.substr(0, p).rfind('\n');
        start = lf == std::string_view::npos ? 0 : lf + 1;
        started_ = true;
    } else {
        size_t lf = text.substr(scanned_, p - scanned_).rfind('\n');
        if (lf != std::string_view::npos) start = scanned_ + lf + 1;
    }
    scanned_ = p;
    // The marker is looked up once per line. line_start_ begins at 0, so without line_known_ the
    // first line would pass as already judged.
    if (!line_known_ || start != line_start_) {
        line_start_ = start;
        line_known_ = true;
        line_marked_ = false;
        size_t pos = start;
        // Indentation before a marker is allowed, but the walk stops at the line feed so that a
        // blank line does not take on the marker of the next line.
        while (pos < text.size() && text[pos] != '\n') {
            size_t next = pos;
            if (!utf8::is_whitespace(utf8::decode(text, next))) break;
            pos = next;
        }
        std::string_view rest = text.substr(pos);
        for (auto marker : kInjectedLineMarkers) {
            if (istarts_with(rest, marker)) {
                line_marked_ = true;
                // Stored as an offset so that one lookup serves every p on the line: a 12-byte
                // marker at offset 28 ends at 40, so p = 39 is not yet injected and p = 40 is.
                marker_end_ = pos + marker.size();
                break;
            }
        }
    }
    // The line is judged only up to p: the marker must be complete by then.
    return line_marked_ && p >= marker_end_;
}

bool looks_like_example(std::string_view text, size_t position, ExampleScan* scan) {
    ExampleScan fresh;
    // Clamped to the text and moved back to a character boundary, since cue_before decodes the
    // slice that ends at p.
    const size_t p = utf8::floor_boundary(text, std::min(position, text.size()));
    if ((scan ? *scan : fresh).line_is_injected(text, p)) return true;
    return cue_before(text, p);
}

bool has_placeholder_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            // Only values are tested, so a key that looks like a placeholder does not count; an
            // empty object or array gives false.
            for (const auto& [k, v] : value.items())
                if (has_placeholder_value(v)) return true;
            return false;
        case Json::value_t::array:
            for (const auto& v : value)
                if (has_placeholder_value(v)) return true;
            return false;
        case Json::value_t::string: return is_placeholder_string(value.get_ref<const std::string&>());
        default: return false;
    }
}

bool is_known_tool_name(std::string_view word) {
    if (istarts_with(word, "mcp__")) return true;
    size_t colon = word.find(':');
    // Splits at the first colon and accepts by shape alone, without the alias table: "files:read"
    // passes, while "a:b:c" fails because the second colon is no name character, and goes on to
    // the alias lookup.
    if (colon != std::string_view::npos) {
        std::string_view server = word.substr(0, colon);
        std::string_view tool = word.substr(colon + 1);
        if (!server.empty() && !tool.empty() && std::all_of(server.begin(), server.end(), is_name_char) &&
            std::all_of(tool.begin(), tool.end(), is_name_char))
            return true;
    }
    return detail::is_known_tool_name_no_colon(word);
}

}  // namespace brenwick
