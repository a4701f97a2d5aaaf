// Table test over tests/tool_parser/corpus.jsonl: one model reply per line
// with the exact calls the parser must return, compared as compact JSON.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tool_parser/parser.hpp"
#include "util/json.hpp"

namespace brenwick {
namespace {

using json::Json;

Json call_to_json(const ParsedToolCall& c) {
    Json j = Json::object();
    j["name"] = c.name;
    j["arguments"] = c.arguments;
    if (c.create_only) j["create_only"] = true;
    return j;
}

TEST(ToolCallCorpus, EveryReplyYieldsExactlyTheExpectedCalls) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/tool_parser/corpus.jsonl");
    ASSERT_TRUE(in) << "corpus file missing";
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto row = json::parse(line);
        ASSERT_TRUE(row) << row.error().message();
        const std::string name = (*row)["case"].get<std::string>();
        const std::string reply = (*row)["reply"].get<std::string>();
        Json got = Json::array();
        for (const auto& c : parse_tool_calls(reply)) got.push_back(call_to_json(c));
        EXPECT_EQ(json::dump(got), json::dump((*row)["calls"])) << "case: " << name;
        ++rows;
    }
    EXPECT_GE(rows, 50);
}

}  // namespace
}  // namespace brenwick
