/*
 * Checks the JSON-RPC messages in both directions with no transport or server involved. Outgoing
 * messages are built, written compactly and compared as exact text. Incoming text goes through
 * parse_json_rpc_response, and the parsed reply is then passed to id matching or to text
 * rendering, while tool lists are read from plain JSON values. The tests share no state, so they
 * can run in any order.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "mcp/client.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;

TEST(McpProtocol, RequestsAndNotificationAreWrittenByteForByte) {
    // The outer members keep the order jsonrpc, id, method, params, while those inside params are
    // sorted by name. The client version is part of the expected text, so changing it means
    // changing this string.
    EXPECT_EQ(write_compact(build_initialize_request(1)),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},)"
              R"("clientInfo":{"name":"brenwick","version":"1.3.0"},"protocolVersion":"2024-11-05"}})");
    // A request without arguments still sends an empty params object, whereas the notification
    // further down has neither id nor params.
    EXPECT_EQ(write_compact(build_tools_list_request(2)), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
    EXPECT_EQ(write_compact(build_tools_call_request(3, "view_file", Json{{"path", "README.md"}})),
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"path":"README.md"},"name":"view_file"}})");
    EXPECT_EQ(write_compact(new_initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // This is the largest 64-bit unsigned value; passing through a signed or floating-point number
    // would change its digits.
    EXPECT_EQ(write_compact(build_tools_list_request(18446744073709551615ull)),
              R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"tools/list","params":{}})");
    // Control characters and non-ASCII text inside arguments.
    EXPECT_EQ(write_compact(build_tools_call_request(4, "t", Json{{"s", "a\x01\n\"\xC3\xA9"}})),
              "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"arguments\":{\"s\":\"a\\u0001\\n\\\"\xC3\xA9\"},\"name\":\"t\"}}");
}

TEST(McpProtocol, RepliesAreReadLenientlyButWhole) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    // Leniency covers unknown members, result and error together, and even a server's own request.
    // An array is read by position, so ["2.0", 7] supplies jsonrpc and then id. Types stay strict:
    // -32601.0 is refused though its value is whole, and 9223372036854775808 is one more than a
    // signed 64-bit code can hold. A trailing newline is accepted, a second document is not.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":5,"result":null})", nullptr},
        {R"({"id":5,"result":{}})", "missing field `jsonrpc`"},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-1,"message":"m"}})", nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"roots/list","params":{}})", nullptr},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601.0,"message":"m"}})", "invalid type: floating point"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", "missing field `message`"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":null}})", "invalid type: null, expected a string"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":"m"}})", "invalid value"},
        {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id`"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1}\n", nullptr},
        {R"({"jsonrpc":"2.0","id":1} {"jsonrpc":"2.0"})", "parse error"},
        {R"(["2.0", 7])", nullptr},
        {R"([])", "invalid length 0, expected struct JsonRpcResponse"},
        {R"("text")", "invalid type: string \"text\", expected struct JsonRpcResponse"},
    };
    for (const auto& c : cases) {
        auto r = parse_json_rpc_response(c.text);
        if (!c.error) {
            // The streamed text is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            // The table holds only a fragment of each message, so a substring search is enough.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
        }
    }
    auto request = *parse_json_rpc_response(R"({"jsonrpc":"2.0","id":1,"method":"roots/list","params":{}})");
    EXPECT_FALSE(request.result || request.error);
    // A null result reads the same as a missing one.
    auto null_result = *parse_json_rpc_response(R"({"jsonrpc":"2.0","id":5,"result":null})");
    EXPECT_FALSE(null_result.result.has_value());
}

TEST(McpProtocol, ReplyIdsMatchOnlyTheExactRequestId) {
    struct Case {
        const char* id;
        bool matches;
    };
    // The number 3 and the string "3" match, and nothing else does: no leading zero or space, and
    // not 3.0 even though it is equal in value.
    const Case cases[] = {{"3", true},    {"\"3\"", true},  {"\"03\"", false}, {"\" 3\"", false}, {"3.5", false},
                          {"3.0", false}, {"-3", false},    {"null", false},   {"true", false},   {"[3]", false},
                          {"4", false}};
    for (const auto& c : cases) {
        // The table text is pasted in as raw JSON, so the quotes in an entry are what makes that
        // id a string.
        auto r = *parse_json_rpc_response(std::string(R"({"jsonrpc":"2.0","id":)") + c.id + "}");
        EXPECT_EQ(response_id_matches(3, r), c.matches) << c.id;
    }
}

TEST(McpProtocol, ToolListsFailWholeOnOneBadTool) {
    // The first tool has only a name, which is enough: its schema stays null and its description
    // unset. The unknown member "x" is ignored.
    auto ok = read_mcp_tools(Json::parse(R"([{"name":"a"},{"name":"b","description":"d","inputSchema":{"type":"object"},"x":1}])"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE((*ok)[0].input_schema.is_null());
    EXPECT_FALSE((*ok)[0].description.has_value());
    EXPECT_EQ(*(*ok)[1].description, "d");
    // The first tool is valid, so this failure shows that a bad entry rejects the list and is not
    // merely skipped.
    EXPECT_FALSE(read_mcp_tools(Json::parse(R"([{"name":"a"},{"description":"no name"}])")).has_value());
    EXPECT_FALSE(read_mcp_tools(Json::parse(R"([{"name":"a","description":5}])")).has_value());
    EXPECT_FALSE(read_mcp_tools(Json::parse(R"({"name":"a"})")).has_value());
}

TEST(McpProtocol, ToolCallRepliesRenderAsText) {
    struct Case {
        const char* reply;
        const char* text;
    };
    // An error wins over a result. "output" and "message" serve as text when content is present
    // but is not a list; "output" alone counts as empty. A block without a type makes the whole
    // result print as JSON, and a block with nothing to show is skipped. Data sizes count the
    // characters as sent, so "abcd" is 4 bytes. Failed calls get the "MCP Tool Error: " prefix
    // unless, as with "ERROR: bad" and "Mcp down", the text already opens that way.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope"},"result":{"content":[]}})",
         "MCP Error [-32601]: nope"},
        {R"({"jsonrpc":"2.0","id":1,"result":null})", "Tool executed successfully (empty output)"},
        {R"({"jsonrpc":"2.0","id":1})", "Tool executed successfully (empty output)"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"output":"o"}})", "Tool executed successfully (empty output)"},
        {R"({"jsonrpc":"2.0","id":1,"result":"plain"})", "plain"},
        {R"({"jsonrpc":"2.0","id":1,"result":42})", "42"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":"x","output":"out"}})", "out"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":"x","message":"msg"}})", "msg"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"no type"}]}})", R"({"content":[{"text":"no type"}]})"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"abcd","mimeType":"image/png"}]}})",
         "a\n[Data: image/png, 4 bytes]"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"blob","data":"xy"},{"type":"only"}]}})",
         "[Data: application/octet-stream, 2 bytes]"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"only"}],"isError":true}})",
         "MCP Tool Error: execution returned error with no text content"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ERROR: bad"}],"isError":true}})",
         "ERROR: bad"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Mcp down"}],"isError":true}})",
         "Mcp down"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"bad input"}],"isError":true}})",
         "MCP Tool Error: bad input"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":null}})", R"({"content":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_call_reply_text(*parse_json_rpc_response(c.reply)), c.text) << c.reply;
}

}  // namespace
}  // namespace brenwick::mcp
