#pragma once
// What the sign-in commands print: the failure report (a class picked from
// the error's own text), and the identity and login cards of the stored
// login. All write to the terminal under the output mutex.
#include <string>
#include <string_view>

#include "login/device_flow.hpp"
#include "util/error.hpp"

namespace brenwick::login {

struct LoginFailureClass {
    std::string_view tag;
    std::string_view message;
    std::string_view hint;
};

// The first class with one of its words in `text` (case-sensitive): rate
// limit, denied, expired, invalid code, gateway offline, else the catch-all.
// A status code among the words ("429") counts only as a whole number, never
// as part of a port or another number in the same text.
const LoginFailureClass& classify_login_failure(std::string_view text);

// The gateway refused for its rate limit: HTTP 429 or "rate_limit_exceeded".
bool names_rate_limit_status(std::string_view text);

// Two lines on standard error: the tag, message and "(error text)", then
// "[HINT]" and the hint. Only the error's own message is read, not its causes.
void print_login_failure(const Error& error);

// "AUTH: Brenwick Identity", or the "[ANONYMOUS]" line when nothing is stored.
void print_identity_card(const UnixClock& now = {});
// "AUTH: Authentication Succeeded" naming how the user signed in.
void print_login_success_card(std::string_view method, const UnixClock& now = {});

}  // namespace brenwick::login
