// The extraction takes shortcuts (a one-pass brace index, keyword and repair
// filters, flags of nested objects) that must never change a result. This
// test runs the rules in their plainest form, byte by byte and without any
// filter, on generated texts and compares.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tool_parser/json_extract.hpp"
#include "tool_parser/loose.hpp"
#include "tool_parser/normalize.hpp"
#include "tool_parser/suppression.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

using json::Json;
constexpr size_t npos = std::string_view::npos;

// Finds the brace closing the one at c while ignoring braces inside strings. String state starts
// fresh at c, so a quote left open earlier in the text has no effect. In {"a":"}"} the brace at 6
// is inside a string, so the result is 8; naive_close returns 6.
size_t aware_close(std::string_view t, size_t c) {
    int depth = 0;
    bool in = false, esc = false;
    for (size_t i = c; i < t.size(); ++i) {
        char ch = t[i];
        if (esc) {
            esc = false;
        } else if (ch == '\\') {
            // A backslash skips the next byte outside strings too, so \{ does not open a level.
            esc = true;
        } else if (ch == '"') {
            in = !in;
        } else if (!in && ch == '{') {
            ++depth;
        } else if (!in && ch == '}' && --depth == 0) {
            // The depth drops inside the condition, and only for a closing brace outside a string;
            // the order of the tests matters.
            return i;
        }
    }
    return npos;
}

// Counts braces with no regard for quotes, so it still finds an end where unescaped quotes leave
// aware_close without one.
size_t naive_close(std::string_view t, size_t c) {
    int depth = 0;
    for (size_t i = c; i < t.size(); ++i) {
        if (t[i] == '{') ++depth;
        if (t[i] == '}') {
            if (depth <= 1) return i;
            --depth;
        }
    }
    return npos;
}

bool separator(char32_t cp) {
    return cp == '*' || cp == ':' || cp == '<' || cp == '`' || cp == '>' || utf8::is_whitespace(cp);
}

// Returns the last non-empty piece between separators: "**view_file**: " gives "view_file", the
// empty pieces after it being skipped. Text made only of separators gives an empty string.
std::string last_token_before(std::string_view before) {
    std::string_view t = utf8::trim_end(before);
    std::vector<std::string> pieces(1);
    for (size_t pos = 0; pos < t.size();) {
        // decode moves pos past the character, so the start is kept to copy its original bytes.
        size_t here = pos;
        char32_t cp = utf8::decode(t, pos);
        if (separator(cp)) {
            pieces.emplace_back();
        } else {
            pieces.back().append(t.substr(here, pos - here));
        }
    }
    for (size_t i = pieces.size(); i-- > 0;)
        if (!pieces[i].empty()) return pieces[i];
    return {};
}

// Strict JSON as the parser counts it: values nested deeper than its bound
// do not parse.
std::optional<Json> strict(std::string_view s) {
    auto v = json::parse(s);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Tries each opening brace from left to right, first up to its string-aware close, then up to its
// naive one. The budget limits accepted calls, not attempts.
std::vector<ParsedToolCall> reference_extract(std::string_view text, bool example_check, size_t budget) {
    std::vector<ParsedToolCall> out;
    auto check = [&](const Json& v, size_t at) -> std::optional<ParsedToolCall> {
        auto call = tool_call_from_json(v);
        if (!call) return std::nullopt;
        // The trimmed name serves only these checks; the call is returned with its name as it was
        // read.
        std::string_view name = utf8::trim(call->name);
        if (name.empty() || name.find_first_of("<>") != npos || name == "...") return std::nullopt;
        if (has_placeholder_value(call->arguments)) return std::nullopt;
        if (example_check && looks_like_example(text, at)) return std::nullopt;
        return call;
    };
    size_t c = 0;
    while (c < text.size() && out.size() < budget) {
        if (text[c] != '{') {
            ++c;
            continue;
        }
        size_t e = aware_close(text, c);
        if (e != npos) {
            std::string_view cand = text.substr(c, e - c + 1);
            std::optional<Json> v = strict(cand);
            // The order is part of the rules: the repaired text is tried only when strict parsing
            // fails, and the loose parser only after both.
            if (!v) v = strict(repair_loose_json(cand));
            if (!v) v = parse_loose_tool_json(cand);
            if (v) {
                // An object with none of these keys may take its name from the word before it, as
                // in view_file {"x": 1}, but only if that word is a known tool.
                if (v->is_object() && !v->contains("name") && !v->contains("tool") && !v->contains("action")) {
                    std::string tok = last_token_before(text.substr(0, c));
                    if (is_known_tool_name(tok)) (*v)["name"] = tok;
                }
                if (auto call = check(*v, c)) {
                    out.push_back(std::move(*call));
                    // Resumes after the whole object, so objects nested in an accepted call are
                    // not tried as calls.
                    c = e + 1;
                    continue;
                }
            }
        }
        // Also reached when a string-aware close existed but gave no accepted call. Here only the
        // loose parser runs, and no name is borrowed.
        size_t e2 = naive_close(text, c);
        if (e2 != npos) {
            if (auto v = parse_loose_tool_json(text.substr(c, e2 - c + 1))) {
                if (auto call = check(*v, c)) {
                    out.push_back(std::move(*call));
                    c = e2 + 1;
                    continue;
                }
            }
        }
        // Moves on by one byte, not past the object, so that braces nested in a rejected object
        // get their own turn.
        ++c;
    }
    return out;
}

std::string dump(const std::vector<ParsedToolCall>& calls) {
    Json arr = Json::array();
    for (const auto& c : calls) arr.push_back({{"name", c.name}, {"arguments", c.arguments}});
    return json::dump(arr);
}

TEST(ExtractReference, ShortcutsNeverChangeTheResult) {
    // Fragments, not whole calls: braces are repeated to make nesting and closing likely, and many
    // pieces are left open or malformed to reach the repair and fallback paths.
    static const char* kPieces[] = {
        "{", "{", "{", "}", "}", "}", "\"", "\\", ",", ":", " ", "\n", "[", "]", "\t",
        R"("name": "view_file")", R"("name": 5)", R"("tool": "bash")", R"("action": "git_status")",
        R"("function": {)", R"("arguments": {"path": "a.rs"})", R"("arguments": "{\"path\": \"b\"}")",
        R"("args": {path: ./src, })", R"("input": "ls -la")", R"("path": "<relative path>")", R"("path": "...")",
        R"("calls": [)", R"("x": 1)", "view_file ", "**view_file**: ", "mcp__s__t ", "config: ", "Example: ",
        "[System Runtime Output: Tool 'x' executed]: ", "content: \"a \"b\" c\"", "\"content\": \"x\ny\"",
        "name", "function", "\\u006e", ": ,", ", }", "contoh: ", "```text\n", "\xC3\xA9",
    };
    // The fixed seed gives the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        // Gives 3 to 32 pieces per text; the budget below runs from 1 to 4.
        size_t n = 3 + rng() % 30;
        for (size_t i = 0; i < n; ++i) text += kPieces[rng() % std::size(kPieces)];
        bool example = rng() % 2 == 0;
        size_t budget = 1 + rng() % 4;
        ASSERT_EQ(dump(extract_json_tool_calls(text, example, budget)), dump(reference_extract(text, example, budget)))
            << "text: " << text << " example_check=" << example << " budget=" << budget;
    }
}

TEST(ExtractReference, NestedNamedObjectsAndCallLists) {
    const std::string cases[] = {
        R"({"a": {"b": {"name": "view_file", "arguments": {"path": "deep.rs"}}}})",
        R"({"name": {"name": {"name": "view_file", "path": "x"}}})",
        R"({"list": [{"k": 1}, {"tool": "cat", "input": "a.txt"}, {"name": "grep", "query": "TODO"}]})",
        R"({"name": 1, "inner": {"function": {"name": "ls", "arguments": "src"}}})",
        R"(view_file {"calls": {"path": "p.rs"}})",
        R"({"outer": "{\"name\": \"view_file\"}", "next": {"name": "view_file", "arguments": {"path": "n"}}})",
        R"({"k": ["x mcp__y",{"q": 1}]})",
        R"({"name": 1, "k": ["x mcp__y",{"q": 1}]})",
        R"({"n\u0061me": "view_file", "path": "escaped.rs"})",
        R"({"name": 2, "list": [{"n\u0061me": "cat", "input": "e.txt"}]})",
        R"({"name": 3, "x": {"call": "cat", "input": "c.txt"}, "y": {"tool_name": "ls"}})",
    };
    std::string deep = R"({"name": 1, "k": )";
    for (int i = 0; i < 300; ++i) deep += R"({"name": 2, "v": )";
    deep += R"({"name": "view_file", "path": "bottom.rs"})";
    // 301 closers match the outer object plus the 300 wrappers; the innermost object already
    // closes itself.
    deep += std::string(301, '}');
    EXPECT_EQ(dump(extract_json_tool_calls(deep, true, 4)), dump(reference_extract(deep, true, 4)));
    // Agreement alone would also hold if both sides found nothing, so the count is checked too.
    EXPECT_EQ(extract_json_tool_calls(deep, true, 4).size(), 1u);
    for (const auto& text : cases)
        EXPECT_EQ(dump(extract_json_tool_calls(text, true, 4)), dump(reference_extract(text, true, 4))) << text;
}

}  // namespace
}  // namespace brenwick
