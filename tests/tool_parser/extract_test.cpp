// JSON extraction, repair and the linear-time index behind them.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tool_parser/json_extract.hpp"
#include "tool_parser/parser.hpp"
#include "tool_parser/text_index.hpp"

namespace brenwick {
namespace {

using json::Json;
constexpr size_t npos = std::string_view::npos;

// The scans exactly as written: a string-aware scan and a naive one started
// at the brace at c, run byte by byte to the end.
size_t reference_aware_close(std::string_view t, size_t c) {
    int depth = 0;
    bool in = false, esc = false;
    for (size_t i = c; i < t.size(); ++i) {
        char ch = t[i];
        if (esc) {
            esc = false;
            continue;
        }
        if (ch == '\\') {
            esc = true;
        } else if (ch == '"') {
            in = !in;
        } else if (!in && ch == '{') {
            ++depth;
        } else if (!in && ch == '}') {
            if (--depth == 0) return i;
        }
    }
    return npos;
}

size_t reference_naive_close(std::string_view t, size_t c) {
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

TEST(TextIndex, AgreesWithDirectScansOnRandomTexts) {
    std::mt19937 rng(7);
    const std::string alphabet = "{{}}\"\"\\a: ,.\n]";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        size_t len = rng() % 48;
        for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        detail::TextIndex index(text);
        for (size_t c = 0; c < text.size(); ++c) {
            if (text[c] != '{') continue;
            size_t aware = reference_aware_close(text, c);
            ASSERT_EQ(index.aware_close(c), aware) << "text: " << text << " at " << c;
            ASSERT_EQ(index.naive_close(c), reference_naive_close(text, c)) << "text: " << text << " at " << c;
            if (aware != npos) {
                std::string_view candidate = std::string_view(text).substr(c, aware - c + 1);
                if (detail::repair_passes(candidate) != candidate) {
                    ASSERT_TRUE(index.repair_may_change(c, aware)) << "text: " << text << " at " << c;
                }
            }
        }
    }
}

TEST(TokenScanner, LastPieceBeforeBraceSkipsSeparators) {
    std::string text = "see **view_file**: {x} and `grep`:{y} then{z} \xE2\x80\x83mcp__a{w}";
    detail::TokenScanner tokens(text);
    EXPECT_EQ(tokens.before(0), "");
    EXPECT_EQ(tokens.before(text.find("{x")), "view_file");
    EXPECT_EQ(tokens.before(text.find("{y")), "grep");
    EXPECT_EQ(tokens.before(text.find("{z")), "then");
    EXPECT_EQ(tokens.before(text.find("{w")), "mcp__a");  // after an em space
    EXPECT_EQ(tokens.before(text.find("{x")), "view_file");  // asked again out of order
}

TEST(RepairLooseJson, RepairsOnlyOutsideStrings) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"{\"a\": \"x\ny\tz\r\"}", "{\"a\": \"x\\ny\\tz\\r\"}"},
        {"{\"a\": }", "{\"a\":\"\" }"},
        {"{\"a\": , \"b\": [1, ]}", "{\"a\":\"\" , \"b\": [1]}"},
        {"{\"path\": ./src/main.rs, \"x\": 1}", "{\"path\": \"./src/main.rs\", \"x\": 1}"},
        {"{\"p\": ..}", "{\"p\": \"..\"}"},
        {"{\"a\": [1, 2, ], }", "{\"a\": [1, 2]}"},
        // Code inside a string keeps its trailing commas and bare paths.
        {"{\"code\": \"x = [1, 2, ]; cd: ./build, ok\"}", "{\"code\": \"x = [1, 2, ]; cd: ./build, ok\"}"},
        {"{\"code\": \"say \\\"hi\\\", ] {k: }\"}", "{\"code\": \"say \\\"hi\\\", ] {k: }\"}"},
        // One escaped quote alone: the string goes on past it.
        {"{\"a\": \"x \\\", ]\"}", "{\"a\": \"x \\\", ]\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_loose_json(c.in), c.out) << c.in;
}

TEST(RepairLooseJson, WriteFileContentSurvivesRepairByteForByte) {
    std::string content = "items = [1, 2, ]\nlinks = {'out': ./paths, 'up': .., }\n";
    std::string raw = "{\"name\": \"write_file\", \"arguments\": {\"path\": \"a.py\", \"content\": \"" + content + "\",}}";
    auto parsed = parse_repaired_json(raw);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["arguments"]["content"], content);

    // A single escaped quote, with a raw line feed that forces the repair.
    raw = "{\"name\": \"write_file\", \"arguments\": {\"path\": \"a\", \"content\": \"x \\\", ]\n\"}}";
    parsed = parse_repaired_json(raw);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["arguments"]["content"], "x \", ]\n");
}

TEST(RepairLooseJson, FallsBackToTheLooseParserThenToThePasses) {
    EXPECT_EQ(repair_loose_json(R"J({"name": "write_file", "arguments": {"path": "a", "content": "x("y")"}})J"),
              R"J({"arguments":{"content":"x(\"y\")","path":"a"},"name":"write_file"})J");
    EXPECT_EQ(repair_loose_json("{not json, }"), "{not json}");
    EXPECT_FALSE(parse_repaired_json("{not json, }"));
}

TEST(ExtractJsonToolCalls, BudgetNestingAndFallbacks) {
    const std::string two = R"({"name":"view_file","arguments":{"path":"a"}} {"name":"view_file","arguments":{"path":"b"}})";
    ASSERT_EQ(extract_json_tool_calls(two, true, 1).size(), 1u);
    EXPECT_EQ(extract_json_tool_calls(two, true, 1)[0].arguments["path"], "a");
    EXPECT_TRUE(extract_json_tool_calls(two, true, 0).empty());

    // An accepted call's nested objects are never calls of their own.
    auto nested = extract_json_tool_calls(
        R"({"name":"write_file","arguments":{"path":"a.json","content":{"name":"view_file","arguments":{"path":"b"}}}})",
        true, 4);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0].name, "write_file");

    // A quote left open earlier in the text does not hide a later object.
    auto after_quote = extract_json_tool_calls(R"(he said "hi {"name": "view_file", "arguments": {"path": "q.rs"}})",
                                               true, 4);
    ASSERT_EQ(after_quote.size(), 1u);
    EXPECT_EQ(after_quote[0].arguments["path"], "q.rs");

    // No string-aware close: the naive scan hands the object to the loose parser.
    auto naive = extract_json_tool_calls(R"({"name":"write_file","arguments":{"path":"q.txt","content":"a " b"}})",
                                         true, 4);
    ASSERT_EQ(naive.size(), 1u);
    EXPECT_EQ(json::dump(naive[0].arguments), R"({"content":"a \" b","path":"q.txt"})");
}

TEST(ExtractJsonToolCalls, DeeplyNestedValuesNeverExhaustTheStack) {
    // Copying or walking a value nested this deep would overflow the stack; such
    // a value is not taken as strict JSON (the loose parser still reads the call).
    std::string text = R"(<tool_call>{"name":"view_file","arguments":{"path":"a","x":)";
    text += std::string(200000, '[') + std::string(200000, ']') + "}}</tool_call>";
    auto calls = parse_tool_calls(text);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "view_file");
    EXPECT_TRUE(calls[0].arguments["path"].get<std::string>().starts_with("a\",\"x\":[[["));
    // Moderate nesting is ordinary JSON.
    auto shallow = parse_tool_calls(R"(<tool_call>{"name":"view_file","arguments":{"path":"a","x":[[[1]]]}}</tool_call>)");
    ASSERT_EQ(shallow.size(), 1u);
    EXPECT_EQ(json::dump(shallow[0].arguments), R"({"path":"a","x":[[[1]]]})");
}

TEST(ExtractJsonToolCalls, ExampleCheckOnlyWhenAsked) {
    const std::string text = "Example usage:\n{\"name\":\"run_command\",\"arguments\":{\"command\":\"ls\"}}";
    EXPECT_TRUE(extract_json_tool_calls(text, true, 4).empty());
    EXPECT_EQ(extract_json_tool_calls(text, false, 4).size(), 1u);
}

}  // namespace
}  // namespace brenwick
