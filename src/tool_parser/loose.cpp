/*
 * Recovers a tool call from text in braces that need not be valid JSON. The text inside must fit
 * one of two patterns, name before arguments or the reverse, and carry a known tool name. The
 * arguments body is then tried as strict JSON; only when that fails is it cut at known argument
 * keys, and each piece is cleaned into a string by a rule that depends on its key. A step that
 * does not fit returns nothing, so the caller can go on to other candidates.
 */
#include "tool_parser/loose.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "tool_parser/suppression.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace brenwick {

using json::Json;

namespace {

#define BW_WS BW_RX_SPACE
// A spelling added here or to the argument keys needs its prefix in could_match_shape, which
// otherwise turns the text away before a pattern runs.
#define BW_NAME_KEYS "(?:name|tool|tool_name|action|call|function)"
#define BW_ARG_KEYS "(?:arguments|args|parameters|params|input|action_input)"

// Both ends are anchored and the body is greedy, so it runs to the last } of the text and may hold
// braces and line breaks itself. Each quote is optional on its own, which lets {name: "view_file,
// args: {...}} through.
const RE2& name_then_arguments() {
    static const RE2 re("^" BW_WS "*[\"']?" BW_NAME_KEYS "[\"']?" BW_WS "*:" BW_WS "*[\"']?([a-zA-Z0-9_:\\-]+)[\"']?" BW_WS
                        "*," BW_WS "*[\"']?" BW_ARG_KEYS "[\"']?" BW_WS "*:" BW_WS "*\\{((?s:.)*)\\}" BW_WS
                        "*[\"']?" BW_WS "*$");
    return re;
}

const RE2& arguments_then_name() {
    static const RE2 re("^" BW_WS "*[\"']?" BW_ARG_KEYS "[\"']?" BW_WS "*:" BW_WS "*\\{((?s:.)*)\\}" BW_WS "*," BW_WS
                        "*[\"']?" BW_NAME_KEYS "[\"']?" BW_WS "*:" BW_WS "*[\"']?([a-zA-Z0-9_:\\-]+)[\"']?" BW_WS
                        "*$");
    return re;
}

const RE2& first_key() {
    static const RE2 re("^" BW_WS "*[\"']?([a-zA-Z_][a-zA-Z0-9_]*)[\"']?" BW_WS "*:");
    return re;
}

// The leading comma is part of the match, so a key is seen only where a new member could start.
const RE2& next_key() {
    static const RE2 re("," BW_WS "*[\"']?([a-zA-Z_][a-zA-Z0-9_]*)[\"']?" BW_WS "*:");
    return re;
}

#undef BW_WS
#undef BW_NAME_KEYS
#undef BW_ARG_KEYS

// Entries must be lower case, because the lookup compares them with a lowered key.
constexpr std::string_view kKnownArgumentKeys[] = {
    "q", "bg", "sk", "to", "dir", "cmd", "pid", "end", "url", "uri", "msg", "path", "file", "code", "body", "text",
    "term", "glob", "task", "goal", "link", "site", "name", "test", "patch", "edits", "hunks", "bg_id", "query",
    "terms", "regex", "start", "depth", "level", "topic", "limit", "fault", "steps", "folder", "search", "script",
    "prompt", "offset", "target", "domain", "symbol", "action", "branch", "selkra", "old_str", "new_str", "replace",
    "content", "changes", "command", "task_id", "pattern", "keyword", "to_line", "outline", "symbols", "address",
    "message", "snippet", "sk_code", "subject", "filepath", "filename", "original", "new_code", "keywords",
    "subagent", "end_line", "line_end", "page_url", "function", "test_cmd", "allow_fs", "file_path", "directory",
    "bg_action", "from_line", "max_depth", "operation", "max_steps", "allow_net", "max_instr", "old_string",
    "new_string", "query_text", "start_line", "line_start", "max_length", "identifier", "subcommand", "iterations",
    "target_file", "replacement", "ast_outline", "cached_only", "from_memory", "branch_name", "selkra_code",
    "replacements", "search_query", "file_pattern", "test_command", "original_code", "shell_command",
    "fault_snippet", "error_snippet", "subagent_query", "research_query", "delegate_query", "symbol_outline",
    "commit_message", "max_iterations", "background_action", "blast_penalty_weight"};
static_assert(std::size(kKnownArgumentKeys) == 119);

// Values of these keys keep their white space but for one leading space. An entry has an effect
// only if it is in kKnownArgumentKeys too, since other keys do not reach loose_value.
constexpr std::string_view kCodeLikeKeys[] = {
    "code",     "body",     "patch",      "search",     "old_str",     "new_str",      "replace",
    "content",  "original", "new_code",   "old_string", "new_string",  "replacement",  "original_code"};
static_assert(std::size(kCodeLikeKeys) == 14);

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// One pass from the left, so \\n gives a backslash and an n, not a line break. A pair that is not
// in the list, such as \d, keeps its backslash, and so does a lone one at the end.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            char mapped = 0;
            switch (n) {
                case '"': mapped = '"'; break;
                case '\'': mapped = '\''; break;
                case '\\': mapped = '\\'; break;
                case 'n': mapped = '\n'; break;
                case 'r': mapped = '\r'; break;
                case 't': mapped = '\t'; break;
                default: break;
            }
            if (mapped != 0) {
                out.push_back(mapped);
                ++i;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The size check keeps a single quote character from counting as both ends, which would make
// size() - 2 wrap in loose_value.
bool enclosed_in(std::string_view s, char q) { return s.size() >= 2 && s.front() == q && s.back() == q; }

Json loose_value(std::string_view key, std::string_view raw) {
    std::string_view trimmed = utf8::trim(raw);
    if (enclosed_in(trimmed, '"')) {
        auto parsed = json::parse(trimmed);
        if (parsed && parsed->is_string()) return std::move(*parsed);
    }
    std::string lower_key = ascii_lower(key);
    std::string_view v;
    if (std::find(std::begin(kCodeLikeKeys), std::end(kCodeLikeKeys), lower_key) != std::end(kCodeLikeKeys)) {
        // Only one space after the colon goes, because further indentation belongs to the code:
        // two spaces before x = 1 leave one.
        v = raw;
        if (v.starts_with(' ')) v.remove_prefix(1);
        if (enclosed_in(v, '"') || enclosed_in(v, '\'')) v = v.substr(1, v.size() - 2);
    } else {
        // Outside code, one matching pair of quotes is removed; otherwise stray ones go from both
        // ends, so "main.rs without a closing quote gives main.rs.
        v = trimmed;
        if (enclosed_in(v, '"') || enclosed_in(v, '\'')) {
            v = v.substr(1, v.size() - 2);
        } else {
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
            while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
        }
    }
    // The result is a string even for 5 or true; for the keys a tool lists as integer or boolean,
    // tool_call_from_json converts it later.
    return unescape(v);
}

// match_start is the offset of the comma before the key, where the previous value ends;
// value_start is just past the colon.
struct KeyRecord {
    std::string key;
    size_t match_start;
    size_t value_start;
};

// The text after optional white space and one quote begins with a name or an
// argument key: both patterns need that, and it is cheap to test first.
bool could_match_shape(std::string_view inner) {
    size_t pos = 0;
    while (pos < inner.size()) {
        size_t next = pos;
        if (!utf8::is_whitespace(utf8::decode(inner, next))) break;
        pos = next;
    }
    std::string_view rest = inner.substr(pos);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    // Prefixes of every name key and argument key of the two shapes.
    static constexpr std::array<std::string_view, 8> kStarts{"name", "tool", "action", "call",
                                                             "function", "arg", "par", "input"};
    return std::any_of(kStarts.begin(), kStarts.end(), [&](std::string_view s) { return rest.starts_with(s); });
}

}  // namespace

bool is_known_argument_key(std::string_view key) {
    std::string k = ascii_lower(utf8::trim(key));
    if (k.empty()) return false;
    return std::find(std::begin(kKnownArgumentKeys), std::end(kKnownArgumentKeys), k) != std::end(kKnownArgumentKeys);
}

std::optional<Json> parse_loose_tool_json(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.size() < 8 || t.front() != '{' || t.back() != '}') return std::nullopt;
    std::string_view inner = utf8::trim(t.substr(1, t.size() - 2));
    if (!could_match_shape(inner)) return std::nullopt;

    std::string name_group;
    std::string_view body;
    {
        re2::StringPiece name_sp, body_sp;
        if (RE2::PartialMatch(inner, name_then_arguments(), &name_sp, &body_sp)) {
            name_group.assign(name_sp.data(), name_sp.size());
            body = std::string_view(body_sp.data(), body_sp.size());
        } else if (RE2::PartialMatch(inner, arguments_then_name(), &body_sp, &name_sp)) {
            name_group.assign(name_sp.data(), name_sp.size());
            body = std::string_view(body_sp.data(), body_sp.size());
        } else {
            return std::nullopt;
        }
    }
    std::string name(utf8::trim(name_group));
    if (!is_known_tool_name(name)) return std::nullopt;

    Json arguments;
    std::string braced;
    braced.reserve(body.size() + 2);
    braced.append("{").append(body).append("}");
    // When only the outer part is malformed, as in {name: view_file, arguments: {"start": 5}}, the
    // body parses here and keeps its types: 5 stays a number.
    auto strict = json::parse(braced);
    if (strict && strict->is_object()) {
        arguments = std::move(*strict);
    } else {
        re2::StringPiece whole[2];
        if (!first_key().Match(body, 0, body.size(), RE2::ANCHOR_START, whole, 2)) return std::nullopt;
        std::string first(whole[1].data(), whole[1].size());
        // An unknown first key rejects the whole body, since there would be no record to hold the
        // text before the next key.
        if (!is_known_argument_key(first)) return std::nullopt;
        std::vector<KeyRecord> records;
        size_t first_value = static_cast<size_t>(whole[0].data() + whole[0].size() - body.data());
        records.push_back({std::move(first), 0, first_value});
        size_t pos = 0;
        re2::StringPiece m[2];
        while (pos < body.size() && next_key().Match(body, pos, body.size(), RE2::UNANCHORED, m, 2)) {
            size_t start = static_cast<size_t>(m[0].data() - body.data());
            size_t end = start + m[0].size();
            std::string key(m[1].data(), m[1].size());
            // An unknown key makes no record, so its text stays in the value before it: in
            // "content": "a, b: 1", "path": "x" the match at b is passed over and content gets a,
            // b: 1.
            if (start >= first_value && is_known_argument_key(key)) records.push_back({std::move(key), start, end});
            pos = end > pos ? end : pos + 1;
        }
        arguments = Json::object();
        for (size_t i = 0; i < records.size(); ++i) {
            size_t vs = records[i].value_start;
            // The last value runs to the end of the body. If a key comes twice, the later value
            // replaces the earlier.
            size_t ve = i + 1 < records.size() ? records[i + 1].match_start : body.size();
            if (ve < vs) continue;
            arguments[records[i].key] = loose_value(records[i].key, body.substr(vs, ve - vs));
        }
    }
    Json out = Json::object();
    out["name"] = name;
    out["arguments"] = std::move(arguments);
    return out;
}

}  // namespace brenwick
