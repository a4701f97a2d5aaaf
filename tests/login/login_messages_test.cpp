#include "login/login_messages.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace brenwick::login {
namespace {

// A status code is a whole number in the text: the port of the gateway's
// URL, or any other number that merely holds its digits, is no status.
TEST(LoginFailureClass, AStatusCodeIsAWholeNumber) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Gateway returned HTTP 429 Too Many Requests", "[RATE LIMIT]"},
        {"HTTP 429", "[RATE LIMIT]"},
        {"[rate_limit_exceeded] slow down", "[RATE LIMIT]"},
        {"Gateway returned HTTP 404 Not Found when starting device flow (http://127.0.0.1:41429/v1/device/start)",
         "[AUTH ERROR]"},
        {"read 4290 bytes, then Failed to connect", "[GATEWAY OFFLINE]"},
        {"code 14290", "[AUTH ERROR]"},
    };
    for (const auto& [text, tag] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(classify_login_failure(text).tag, tag);
    }
    EXPECT_TRUE(names_rate_limit_status("HTTP 429"));
    EXPECT_FALSE(names_rate_limit_status("http://127.0.0.1:41429/v1/device/start returned 404"));
}

}  // namespace
}  // namespace brenwick::login
