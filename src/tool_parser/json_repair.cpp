/*
 * Rewrites almost-JSON towards what the JSON parser accepts. The text goes through four passes,
 * each of which scans it once from the left, tracks whether it is inside a string and hands a new
 * copy to the next. If the result still does not parse, the loose parser is tried on the original
 * text, not on the repaired copy. When that fails too, the repaired text is returned as it is, so
 * the error comes from the caller's own parse.
 */
#include "tool_parser/json_repair.hpp"

#include "tool_parser/loose.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

// The index moves only after a whole code point proved to be white space, so the result is the
// start of a code point, or the size of the text when nothing else follows.
size_t skip_unicode_ws(std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t next = i;
        if (!utf8::is_whitespace(utf8::decode(s, next))) break;
        i = next;
    }
    return i;
}

// Raw tab, line feed and carriage return inside strings become escapes.
std::string escape_control_in_strings(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    // Unlike in StringTracker, a backslash takes the next character with it outside strings too,
    // so a \" there does not open a string.
    bool in = false, esc = false;
    for (char ch : s) {
        if (esc) {
            esc = false;
            out.push_back(ch);
            continue;
        }
        if (ch == '\\') {
            esc = true;
        } else if (ch == '"') {
            in = !in;
        } else if (in && ch == '\t') {
            out += "\\t";
            continue;
        } else if (in && ch == '\n') {
            out += "\\n";
            continue;
        } else if (in && ch == '\r') {
            out += "\\r";
            continue;
        }
        out.push_back(ch);
    }
    return out;
}

// String tracking of the later passes: a backslash escapes only inside a
// string. Returns true when `ch` at the current position is outside strings
// (and updates the state for the next character).
struct StringTracker {
    bool in = false;
    bool esc = false;
    bool outside(char ch) {
        if (in) {
            if (esc) {
                esc = false;
            } else if (ch == '\\') {
                esc = true;
            } else if (ch == '"') {
                in = false;
            }
            return false;
        }
        if (ch == '"') {
            in = true;
            return false;
        }
        return true;
    }
};

// ":" followed by nothing but spaces before ",", "]" or "}" gets "" inserted.
std::string fill_empty_values(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    StringTracker st;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        out.push_back(ch);
        if (!st.outside(ch) || ch != ':') continue;
        // The quotes go right after the colon and the main loop copies the blanks later: {"a":
        // ,"b":1} becomes {"a":"" ,"b":1}.
        size_t j = i + 1;
        while (j < s.size() && (s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r' || s[j] == ' ')) ++j;
        if (j < s.size() && (s[j] == ',' || s[j] == ']' || s[j] == '}')) out += "\"\"";
    }
    return out;
}

// A bare relative path value (": ./src/x.rs," or ": ..}") becomes a string.
std::string quote_path_values(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    StringTracker st;
    size_t i = 0;
    while (i < s.size()) {
        char ch = s[i];
        if (!st.outside(ch) || ch != ':') {
            out.push_back(ch);
            ++i;
            continue;
        }
        size_t j = skip_unicode_ws(s, i + 1);
        // Accepted are . and .. alone, or either followed by / and a run up to a comma, a } or
        // white space. A number such as .5 fails the test below, as the 5 is neither a comma nor a
        // }, and is copied unchanged.
        if (j < s.size() && s[j] == '.') {
            size_t k = j + 1;
            if (k < s.size() && s[k] == '.') ++k;
            if (k < s.size() && s[k] == '/') {
                ++k;
                while (k < s.size() && s[k] != ',' && s[k] != '}') {
                    size_t next = k;
                    if (utf8::is_whitespace(utf8::decode(s, next))) break;
                    k = next;
                }
            }
            size_t m = skip_unicode_ws(s, k);
            if (m < s.size() && (s[m] == ',' || s[m] == '}')) {
                out += ": \"";
                out.append(s.substr(j, k - j));
                out += '"';
                out.push_back(s[m]);
                i = m + 1;
                continue;
            }
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

// A comma followed only by white space before "}" or "]" is dropped, with the
// white space.
std::string drop_trailing_commas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    StringTracker st;
    size_t i = 0;
    while (i < s.size()) {
        char ch = s[i];
        if (st.outside(ch) && ch == ',') {
            size_t j = skip_unicode_ws(s, i + 1);
            if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
                // Going on at the bracket itself, not after it, lets the next round copy it.
                i = j;
                continue;
            }
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

}  // namespace

std::string detail::repair_passes(std::string_view text) {
    // {"a": ,"p": ./src,} becomes {"a":"" ,"p": ./src,}, then {"a":"" ,"p": "./src",}, and the
    // last pass drops the comma before the }.
    return drop_trailing_commas(quote_path_values(fill_empty_values(escape_control_in_strings(text))));
}

std::string repair_loose_json(std::string_view text) {
    std::string repaired = detail::repair_passes(text);
    if (json::parse(repaired)) return repaired;
    if (auto loose = parse_loose_tool_json(text)) return json::dump(*loose);
    return repaired;
}

Result<Json> parse_repaired_json(std::string_view text) {
    return json::parse(repair_loose_json(text));
}

}  // namespace brenwick
