// Tool-call normalisation: canonical names, argument aliases, coercions.
#include <gtest/gtest.h>

#include "tool_parser/normalize.hpp"

namespace brenwick {
namespace {

using json::Json;

// Input object -> "name args" as compact JSON, or "none".
std::string normalised(const char* input) {
    auto value = json::parse(input);
    if (!value) return "bad test input";
    auto call = tool_call_from_json(*value);
    if (!call) return "none";
    return call->name + " " + json::dump(call->arguments);
}

TEST(ToolCallFromJson, NamesArgumentsAndCoercions) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"name":"git_action","arguments":{"action":"status"}})", R"(git_action {"action":"status"})"},
        {R"({"name":"git_status","arguments":{}})", R"(git_action {"action":"status"})"},
        {R"({"name":"git_commit","arguments":{"action":"push"}})", R"(git_action {"action":"push"})"},
        {R"({"name":"view_file","arguments":{"path":"a","file_path":"b"}})", R"(view_file {"path":"a"})"},
        {R"({"name":"write_file","arguments":{"filename":"f","file":"g","content":"c"}})",
         R"(write_file {"content":"c","file":"g","path":"f"})"},
        {R"({"name":"view_file","arguments":{"file":"a","start":"10","end":"+20"}})",
         R"(view_file {"end_line":20,"path":"a","start_line":10})"},
        {R"({"name":"view_file","arguments":{"path":"a","start":"-5","end":"99999999999999999999"}})",
         R"(view_file {"end_line":"99999999999999999999","path":"a","start_line":"-5"})"},
        {R"({"name":"web_search","arguments":{"queries":["a"," b ",3,"","c","d"]}})", R"(web_search {"query":"a b c"})"},
        {R"({"name":"web_search","arguments":{"q":"x","domain":"a.com","lang":"en"}})",
         R"(web_search {"query":"x site:a.com"})"},
        {R"({"name":"web_search","arguments":{"query":"x Site:b.org","site":"a.com"}})",
         R"(web_search {"query":"x Site:b.org"})"},
        {R"({"name":"web_search","arguments":{"query":"x","site":"two words"}})", R"(web_search {"query":"x"})"},
        {R"({"name":"run_selkra","arguments":{"path":"a.sk","allow_net":"YeS","allow_fs":"maybe"}})",
         R"(run_selkra {"allow_fs":"maybe","allow_net":true,"file_path":"a.sk"})"},
        {R"({"name":"outline","arguments":{"path":"a"}})", R"(view_file {"outline":true,"path":"a"})"},
        {R"({"name":"outline","arguments":{"path":"a","outline":"no"}})", R"(view_file {"outline":false,"path":"a"})"},
        {R"({"name":"multi_edit","arguments":{"file":"a","hunks":[{"old_str":"x","new_str":"y"},3]}})",
         R"(apply_patch {"edits":[{"original":"x","replacement":"y"},3],"path":"a"})"},
        {R"({"name":"subagent","arguments":{"query":"ab"}})", R"(search_code {"pattern":"ab","subagent_query":"ab"})"},
        {R"({"name":"delegate","arguments":{"goal":"go to it"}})", R"(search_code {"pattern":"go to it","subagent_query":"go to it"})"},
        {R"({"name":"ls","arguments":"src"})", R"(list_files {"path":"src"})"},
        {R"({"name":" Bash ","arguments":"  echo hi  "})", R"(run_command {"command":"echo hi"})"},
        {R"({"name":"fetch_url","arguments":"https://x.dev"})", R"(fetch_web_page {"url":"https://x.dev"})"},
        {R"({"name":"run_command","arguments":"{command: ls}"})", R"(run_command {})"},
        {R"({"name":"view_file","arguments":[1,2]})", R"(view_file {"arguments":[1,2]})"},
        {R"({"id":"1","type":"x","index":0,"name":"Frob_Tool","k":1})", R"(frob_tool {"k":1})"},
        {R"({"action":"ls","call":"ignored","path":"src"})", R"(list_files {"action":"ls","path":"src"})"},
        {R"({"name":5,"tool":"bash"})", "none"},
        {R"({"name":"  ","arguments":{}})", "none"},
        {R"({"arguments":{"path":"a"}})", "none"},
        {R"(["view_file"])", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalised(c.in), c.out) << c.in;
}

// Exactly fourteen names search the web; each becomes web_search, a plain
// string under it is the query, and its arguments are folded like the
// canonical name's.
TEST(WebSearchNames, FourteenNamesAllFoldIntoWebSearch) {
    const char* names[] = {"websearch",     "web_search",    "web-search",     "search_web",      "ddg_search",
                           "bing_search",   "search_docs",   "google_search",  "online_search",   "search_online",
                           "browser_search", "search_internet", "internet_search", "duckduckgo_search"};
    for (const char* n : names) {
        EXPECT_TRUE(is_web_search_name(n)) << n;
        const std::string plain = std::string(R"({"name":")") + n + R"(","arguments":" rust  "})";
        EXPECT_EQ(normalised(plain.c_str()), R"(web_search {"query":"rust"})") << n;
        const std::string folded = std::string(R"({"name":")") + n + R"(","arguments":{"q":"x","site":"a.dev","k":3}})";
        EXPECT_EQ(normalised(folded.c_str()), R"(web_search {"query":"x site:a.dev"})") << n;
    }
    for (const char* n : {"search", "web", "fetch_web_page", "web_search_tool", "Web_Search", ""}) {
        EXPECT_FALSE(is_web_search_name(n)) << n;
    }
}

TEST(ApplyKeyAliases, CanonicalWinsElseFirstAliasMoves) {
    Json a = Json::parse(R"({"path":"p","file":"f","dir":"d"})");
    apply_key_aliases(a, {"file", "dir"}, "path");
    EXPECT_EQ(json::dump(a), R"({"path":"p"})");
    Json b = Json::parse(R"({"file":"f","dir":"d"})");
    apply_key_aliases(b, {"dir", "file"}, "path");
    EXPECT_EQ(json::dump(b), R"({"file":"f","path":"d"})");
}

}  // namespace
}  // namespace brenwick
