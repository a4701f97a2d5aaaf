/*
 * Checks the readers that pull text, token counts and error messages out of reply JSON of several
 * shapes. Each call gets one parsed object and shares no state with the others, so the cases
 * mainly show which field wins and when a reader reports nothing.
 */
#include "streaming/reply_fields.hpp"

#include <gtest/gtest.h>

namespace brenwick::streaming {
namespace {

// Dereferences the parse result without a check, so the text must be valid JSON.
json::Json j(std::string_view text) { return *json::parse(text); }

TEST(ReplyFields, MessageJsonHasContentFirst) {
    EXPECT_EQ(json::dump(chat_message_to_json({"user", "hi"})), "{\"content\":\"hi\",\"role\":\"user\"}");
}

TEST(ReplyFields, ReplyText) {
    // A value that is not a string is returned as its JSON text, but null counts as absent and
    // lets choices be read.
    EXPECT_EQ(extract_reply_text(j(R"({"response":42})")), "42");
    EXPECT_EQ(extract_reply_text(j(R"({"response":[]})")), "[]");
    EXPECT_EQ(extract_reply_text(j(R"({"response":true})")), "true");
    EXPECT_EQ(extract_reply_text(j(R"({"response":null,"choices":[{"delta":{"content":"d"}}]})")), "d");
    EXPECT_EQ(extract_reply_text(j(R"({"choices":[{"delta":{},"message":{"content":"m"}}]})")), "m");
    // The NUL character is dropped from the text, joining "a" and "b".
    EXPECT_EQ(extract_reply_text(j(R"({"choices":[{"delta":{"content":"a\u0000b"}}]})")), "ab");
    EXPECT_EQ(extract_reply_text(j(R"({"choices":[]})")), "");
}

TEST(ReplyFields, Usage) {
    using U = std::optional<ReportedUsage>;
    // Two zeros count as no report at all.
    EXPECT_EQ(extract_token_usage(j(R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})")), U());
    EXPECT_EQ(extract_token_usage(j(R"({"usage":{"inputTokens":12,"outputTokens":3}})")), U(ReportedUsage{12, 3}));
    EXPECT_EQ(extract_token_usage(j(R"({"prompt_eval_count":7,"eval_count":9,"done":true})")), U(ReportedUsage{7, 9}));
    // A present key with a bad value spoils its form; no fall-back to the other key.
    EXPECT_EQ(extract_token_usage(j(R"({"usage":{"prompt_tokens":-1,"inputTokens":5,"completion_tokens":1}})")), U());
}

TEST(ReplyFields, ErrorMessage) {
    EXPECT_EQ(extract_error_message(j(R"({"error":{"message":"  boom "}})")), "boom");
    // A blank message gives no error text, even though an error object is present.
    EXPECT_EQ(extract_error_message(j(R"({"error":{"message":"  ","code":1}})")), std::nullopt);
    EXPECT_EQ(extract_error_message(j(R"({"error":" plain "})")), "plain");
    EXPECT_EQ(extract_error_message(j(R"({"choices":[]})")), std::nullopt);
}

}  // namespace
}  // namespace brenwick::streaming
