/*
 * Feeds chunks of a model's reply into a StreamedToolCalls accumulator and checks the text finally
 * built from it. Each merge adds names and argument pieces to the call at the chunk's index and
 * reports whether anything changed. Only after the last merge does append_tool_call_blocks turn
 * the collected calls into tagged blocks behind the reply text, so arguments may be incomplete
 * JSON until then.
 */
#include "streaming/tool_calls.hpp"

#include <gtest/gtest.h>

namespace brenwick::streaming {
namespace {

// Builds one streamed chunk with a single call in it. An argument passed as nullopt leaves its
// field out altogether, which is how later pieces come without a name.
json::Json delta_call(std::optional<int> index, std::optional<std::string> name, std::optional<std::string> args) {
    json::Json fn = json::Json::object();
    if (name) fn["name"] = *name;
    if (args) fn["arguments"] = *args;
    json::Json item = {{"function", fn}};
    if (index) item["index"] = *index;
    return {{"choices", json::Json::array({{{"delta", {{"tool_calls", json::Json::array({item})}}}}})}};
}

TEST(ToolCalls, ArgumentsArriveInPieces) {
    StreamedToolCalls calls;
    EXPECT_TRUE(merge_tool_call_deltas(calls, delta_call(0, "run_command", std::nullopt)));
    EXPECT_TRUE(merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "{\"comm")));
    EXPECT_TRUE(merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "and\":\"ls")));
    EXPECT_TRUE(merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "\"}")));
    // An empty piece changes nothing, so the merge returns false.
    EXPECT_FALSE(merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "")));
    // The three pieces join to {"command":"ls"}, which now parses and is therefore embedded as an
    // object, not as a string.
    EXPECT_EQ(append_tool_call_blocks("Running it", calls),
              "Running it\n<tool_call>\n{\"arguments\":{\"command\":\"ls\"},\"name\":\"run_command\"}\n</tool_call>");
}

TEST(ToolCalls, RepeatedAndPartialNames) {
    StreamedToolCalls calls;
    merge_tool_call_deltas(calls, delta_call(0, "view_file", std::nullopt));
    merge_tool_call_deltas(calls, delta_call(0, "view_file", std::nullopt));  // full name resent
    merge_tool_call_deltas(calls, delta_call(1, "search", std::nullopt));
    // A name that does not start with what is already held is appended, giving "search_code". One
    // that does start with it replaces it, so "find" followed by "find_files" does not become
    // "findfind_files".
    merge_tool_call_deltas(calls, delta_call(1, "_code", std::nullopt));  // only the new part
    merge_tool_call_deltas(calls, delta_call(2, "find", std::nullopt));
    merge_tool_call_deltas(calls, delta_call(2, "find_files", std::nullopt));  // extends
    EXPECT_EQ(calls[0].name, "view_file");
    EXPECT_EQ(calls[1].name, "search_code");
    EXPECT_EQ(calls[2].name, "find_files");
}

TEST(ToolCalls, InterleavedCallsStayApartInIndexOrder) {
    StreamedToolCalls calls;
    // Index 1 arrives first, yet its block comes second in the output: order follows the index,
    // not arrival.
    merge_tool_call_deltas(calls, delta_call(1, "b_tool", "{}"));
    merge_tool_call_deltas(calls, delta_call(0, "a_tool", "{\"x\":"));
    merge_tool_call_deltas(calls, delta_call(1, std::nullopt, ""));
    merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "1}"));
    // With no reply text before it, the first block gets no leading newline.
    EXPECT_EQ(append_tool_call_blocks("", calls),
              "<tool_call>\n{\"arguments\":{\"x\":1},\"name\":\"a_tool\"}\n</tool_call>\n"
              "<tool_call>\n{\"arguments\":{},\"name\":\"b_tool\"}\n</tool_call>");
}

TEST(ToolCalls, WholeCallsWithoutIndexTakeConsecutiveIndices) {
    StreamedToolCalls calls;
    for (const char* name : {"one", "two", "three"}) {
        // This is the unstreamed form: a "message" in place of a delta, no index, and arguments as
        // an object. Each such call takes the next index, 0 to 2 here, instead of merging into the
        // first, and its arguments are stored as JSON text.
        const json::Json chunk = {
            {"message", {{"tool_calls", json::Json::array({{{"function", {{"name", name}, {"arguments", {{"k", 1}}}}}}})}}}};
        EXPECT_TRUE(merge_tool_call_deltas(calls, chunk));
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].name, "three");
    EXPECT_EQ(calls[2].arguments, "{\"k\":1}");
}

TEST(ToolCalls, ArgumentForms) {
    StreamedToolCalls calls;
    merge_tool_call_deltas(calls, delta_call(0, "a", "not json"));
    // A name of blanks counts as no name, so this call is missing from the output although its
    // arguments are valid.
    merge_tool_call_deltas(calls, delta_call(1, "   ", "{}"));
    merge_tool_call_deltas(calls, delta_call(2, "c", "{\"p\":\"</tool_call>\"}"));
    // Text that already ends in a newline gets no second one. The closing tag inside the arguments
    // is written as <\/tool_call>, which JSON reads back as the same string but which cannot be
    // taken for the end of the block.
    EXPECT_EQ(append_tool_call_blocks("x\n", calls),
              "x\n<tool_call>\n{\"arguments\":\"not json\",\"name\":\"a\"}\n</tool_call>\n"
              "<tool_call>\n{\"arguments\":{\"p\":\"<\\/tool_call>\"},\"name\":\"c\"}\n</tool_call>");
}

// Arguments nested 100,000 deep once overflowed the stack when the reply was
// assembled. Too deep to parse, they are kept as the plain text they were,
// and a chunk that is itself too deep is no chunk at all.
TEST(ToolCalls, ArgumentsNestedTooDeepStayPlainText) {
    constexpr size_t kDepth = 100'000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    StreamedToolCalls calls;
    merge_tool_call_deltas(calls, delta_call(0, "run_command", std::nullopt));
    // The 200,000 characters go in as 49 pieces, the last of 3,392, so the depth builds up across
    // merges and no single chunk is deeply nested.
    for (size_t i = 0; i < deep.size(); i += 4096) merge_tool_call_deltas(calls, delta_call(0, std::nullopt, deep.substr(i, 4096)));
    const std::string reply = append_tool_call_blocks("", calls);
    EXPECT_EQ(reply, "<tool_call>\n{\"arguments\":\"" + deep + "\",\"name\":\"run_command\"}\n</tool_call>");

    const std::string deep_chunk = R"({"message":{"tool_calls":[{"function":{"name":"x","arguments":)" + deep + "}}]}}";
    EXPECT_FALSE(json::parse(deep_chunk));
}

TEST(ToolCalls, NoNamedCallAppendsNothing) {
    StreamedToolCalls calls;
    // Arguments without a name do not make a call, so the text comes back unchanged.
    merge_tool_call_deltas(calls, delta_call(0, std::nullopt, "{}"));
    EXPECT_TRUE(has_no_named_tool_call(calls));
    EXPECT_EQ(append_tool_call_blocks("text", calls), "text");
}

}  // namespace
}  // namespace brenwick::streaming
