// Example/placeholder suppression, the loose parser and edit blocks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_parser/edit_blocks.hpp"
#include "tool_parser/loose.hpp"
#include "tool_parser/parser.hpp"
#include "tool_parser/suppression.hpp"

namespace brenwick {
namespace {

using json::Json;

TEST(LooksLikeExample, CueWindowIs240LoweredBytes) {
    // The cue "example:" occupies bytes 0..7; it counts while it lies wholly
    // inside the last 240 bytes before the position.
    std::string near = "EXAMPLE:" + std::string(232, 'x');
    std::string far = "EXAMPLE:" + std::string(233, 'x');
    EXPECT_TRUE(looks_like_example(near, near.size()));
    EXPECT_FALSE(looks_like_example(far, far.size()));
    EXPECT_TRUE(looks_like_example("Seperti ini: {", 13));
    EXPECT_TRUE(looks_like_example("```plaintext\n{", 13));
    EXPECT_FALSE(looks_like_example("```json\n{", 8));
    // A position past the end is clamped; one inside a character moves back.
    EXPECT_TRUE(looks_like_example("like this: \xC3\xA9", 100));
    EXPECT_TRUE(looks_like_example("like this: \xC3\xA9", 12));
}

TEST(LooksLikeExample, InjectedLinesAreQuotedContext) {
    std::string text = "  [system RUNTIME output: Tool 'x' executed]: {a}\n{b}";
    EXPECT_TRUE(looks_like_example(text, text.find("{a")));
    EXPECT_FALSE(looks_like_example(text, text.find("{b")));
    EXPECT_FALSE(looks_like_example(text, 6));  // the marker is not complete yet
    EXPECT_TRUE(looks_like_example("[Instruction: do] {", 18));
    EXPECT_TRUE(looks_like_example("[Vestrel Guard] {", 16));
    EXPECT_TRUE(looks_like_example("[Developer Context]: {", 21));
}

// One scan carried over many positions of a text answers as a fresh look at
// each: across marked and unmarked lines, in ascending order and after a
// step back.
TEST(LooksLikeExample, AScanCarriedOverPositionsAnswersAsAFreshLook) {
    const std::string text = "plain {0}\n[Instruction: x] {1} {2}\n" + std::string(300, 'y') +
                             " {3}\n  [Vestrel note] {4}\nnext {5}";
    std::vector<size_t> positions;
    for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) positions.push_back(at);
    positions.push_back(text.find("{1}"));  // back to an earlier line
    positions.push_back(text.find("Vestrel"));  // its own marker is not complete there
    ExampleScan scan;
    for (size_t at : positions) {
        EXPECT_EQ(looks_like_example(text, at, &scan), looks_like_example(text, at)) << at;
    }
    EXPECT_TRUE(looks_like_example(text, text.find("{4}"), &scan));
    EXPECT_FALSE(looks_like_example(text, text.find("{5}"), &scan));
}

TEST(HasPlaceholderValue, TemplatesButNotMarkup) {
    struct Case {
        const char* value;
        bool placeholder;
    };
    const Case cases[] = {
        {R"("...")", true},
        {R"(" ... ")", true},
        {R"("<path/to/file>")", true},
        {R"("see <relative x")", true},
        {R"("<optional")", true},
        {R"("<x>\n")", true},  // judged after trimming
        {R"("</div>")", false},
        {R"("<a href=x>")", false},
        {R"("<br/>")", false},
        {R"("<!-- c -->")", false},
        {R"("<a<b>")", false},
        {R"("<>")", false},
        {R"("<div>\n</div>")", false},
        {R"("")", false},
        {R"({"a":[{"b":"..."}]})", true},
        {R"({"a":[1,true,null,"x"]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_placeholder_value(Json::parse(c.value)), c.placeholder) << c.value;
    // Longer than 80 bytes is never a placeholder, whatever it holds.
    EXPECT_FALSE(has_placeholder_value(Json("<" + std::string(79, 'x') + ">")));
    EXPECT_FALSE(has_placeholder_value(Json("<relative" + std::string(71, 'x') + ">")));
    EXPECT_TRUE(has_placeholder_value(Json("<relative" + std::string(70, 'x') + ">")));
}

TEST(IsKnownToolName, ListPrefixAndServerForms) {
    EXPECT_TRUE(is_known_tool_name("View_File"));
    EXPECT_TRUE(is_known_tool_name("trajectory_simulation"));
    EXPECT_TRUE(is_known_tool_name("send_email"));
    EXPECT_TRUE(is_known_tool_name("MCP__files__read"));
    EXPECT_TRUE(is_known_tool_name("files:read-all"));
    EXPECT_FALSE(is_known_tool_name("mcp_files"));
    EXPECT_FALSE(is_known_tool_name(""));
    EXPECT_FALSE(is_known_tool_name("a:b:c"));
    EXPECT_FALSE(is_known_tool_name(":read"));
    EXPECT_FALSE(is_known_tool_name("delegate"));
    EXPECT_FALSE(is_known_tool_name("config"));
}

std::string loose(const std::string& text) {
    auto v = parse_loose_tool_json(text);
    return v ? json::dump(*v) : "none";
}

TEST(ParseLooseToolJson, SplitsAtKnownKeysOnly) {
    EXPECT_EQ(loose("{\"a\":1}"), "none");
    EXPECT_EQ(loose("x {\"name\": \"write_file\", \"arguments\": {path: a}}"), "none");
    EXPECT_EQ(loose("{\"name\": \"write_file\", \"arguments\": {zzz: 1, path: a}}"), "none");
    EXPECT_EQ(loose("{\"name\": \"frob\", \"arguments\": {path: a}}"), "none");
    // A known key after a comma inside code splits the value; an unknown one does not.
    EXPECT_EQ(loose(R"J({"name": "write_file", "arguments": {path: "a.py", content: "call(x, path: y)"}})J"),
              R"J({"arguments":{"content":"\"call(x","path":"y)"},"name":"write_file"})J");
    EXPECT_EQ(loose(R"J({"name": "write_file", "arguments": {path: "a.py", content: "call(x, foo: y)"}})J"),
              R"J({"arguments":{"content":"call(x, foo: y)","path":"a.py"},"name":"write_file"})J");
    // Escapes: \n becomes a line feed, \d stays; valid JSON strings are decoded.
    EXPECT_EQ(loose(R"J({"tool": "write_file", "args": {path: "a\u0041", content: "a\nb\d"}})J"),
              R"J({"arguments":{"content":"a\nb\\d","path":"aA"},"name":"write_file"})J");
    EXPECT_EQ(loose(R"J({'name': 'run_command', 'arguments': {'command': 'ls', 'bg_id': 4}, })J"), "none");
    EXPECT_EQ(loose(R"J({'name': 'run_command', 'arguments': {'command': 'ls', 'bg_id': 4}})J"),
              R"J({"arguments":{"bg_id":"4","command":"ls"},"name":"run_command"})J");
}

TEST(IsKnownArgumentKey, CaseAndBlanks) {
    EXPECT_TRUE(is_known_argument_key(" Blast_Penalty_Weight "));
    EXPECT_TRUE(is_known_argument_key("q"));
    EXPECT_FALSE(is_known_argument_key(""));
    EXPECT_FALSE(is_known_argument_key("line"));
}

std::string blocks(const std::string& text) {
    Json out = Json::array();
    for (const auto& c : parse_search_replace_blocks(text)) {
        Json j = {{"name", c.name}, {"arguments", c.arguments}};
        if (c.create_only) j["create_only"] = true;
        out.push_back(j);
    }
    return json::dump(out);
}

TEST(SearchReplaceBlocks, PathLinesMarkersAndLimits) {
    const std::string block = "<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE\n";
    // A refused path value leaves the earlier path current.
    EXPECT_EQ(blocks("path: ok.rs\nFile: my file.rs\n" + block),
              R"([{"arguments":{"original":"a","path":"ok.rs","replacement":"b"},"name":"apply_patch"}])");
    EXPECT_EQ(blocks("File: <x>\n" + block), "[]");
    EXPECT_EQ(blocks(block), "[]");
    // Marker lines are recognised with surrounding blanks only.
    EXPECT_EQ(blocks("File: a\n  <<<<<<< SEARCH  \na\n  =======\nb\n  >>>>>>> REPLACE (done)\n"),
              R"([{"arguments":{"original":"a","path":"a","replacement":"b"},"name":"apply_patch"}])");
    EXPECT_EQ(blocks("File: a\n<<<<<<< SEARCH here\na\n=======\nb\n>>>>>>> REPLACE\n"), "[]");
    // A second separator inside the replace part is text.
    EXPECT_EQ(blocks("File: a\n<<<<<<< SEARCH\na\n=======\nb\n=======\nc\n>>>>>>> REPLACE\n"),
              R"([{"arguments":{"original":"a","path":"a","replacement":"b\n=======\nc"},"name":"apply_patch"}])");
    // Unclosed block: nothing.
    EXPECT_EQ(blocks("File: a\n<<<<<<< SEARCH\na\n=======\nb\n"), "[]");
    // Both parts blank: an apply_patch, not a write.
    EXPECT_EQ(blocks("File: a\n<<<<<<< SEARCH\n \n=======\n\n>>>>>>> REPLACE\n"),
              R"([{"arguments":{"original":" ","path":"a","replacement":""},"name":"apply_patch"}])");
    // Placeholder originals are dropped; five good blocks give four calls.
    EXPECT_EQ(blocks("File: a\n<<<<<<< SEARCH\n...\n=======\nb\n>>>>>>> REPLACE\n"), "[]");
    std::string five = "FILEPATH: `x.rs`\n";
    for (int i = 0; i < 5; ++i) five += block;
    EXPECT_EQ(parse_search_replace_blocks(five).size(), 4u);
}

TEST(ParseToolCalls, EmptyAndPlainTextYieldNothing) {
    EXPECT_TRUE(parse_tool_calls("").empty());
    EXPECT_TRUE(parse_tool_calls("Done. All 12 tests pass.").empty());
    EXPECT_TRUE(parse_tool_calls("<tool_call></tool_call>").empty());
}

}  // namespace
}  // namespace brenwick
