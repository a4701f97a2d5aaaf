#pragma once
// The account commands: sign in (`login`, /login, the setup wizard's cloud
// branch), sign out (`logout`, /logout).
//
// Sign-in: with standard input not a terminal the token comes from
// BRENWICK_TOKEN or the piped input; otherwise an existing session is offered
// for keeping, then the device flow runs with the login screen (three
// attempts at a code). Every way ends in the exchange, the credential store
// and the success card.
//
// Cancellation: the gateway requests honour Ctrl+C. A cancelled sign-in
// returns NotSignedIn when `embedded`, else prints the cancel line and ends
// the process with status 130.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::login {

struct LoginOutcome {
    bool signed_in = false;
    std::string access_token;  // when signed in
};

Result<LoginOutcome> run_login_command(std::string_view gateway_url, bool embedded);

// True when the user is now signed out; false when nothing was stored or the
// user declined. Asks "[y/N]" unless `yes` or standard input is not a terminal.
bool run_logout_command(std::string_view gateway_url, bool all, bool yes);

// One line from standard input, trimmed and lower-cased; empty on a failed
// read or end of input.
std::string read_answer_line();
// "y" or "yes" after trimming and lower-casing.
bool is_yes(std::string_view answer);

}  // namespace brenwick::login
