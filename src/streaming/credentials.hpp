#pragma once
// Where the gateway clients get the stored login from. The login store and
// its refresh belong to the sign-in module; the clients reach them through
// this small record so that a session (or a test) can supply its own.
#include <functional>
#include <optional>
#include <string>

#include "config/credentials_probe.hpp"
#include "util/error.hpp"

namespace brenwick::streaming {

struct CredentialSource {
    std::function<std::optional<AuthTokens>()> load_auth_tokens;
    std::function<std::optional<std::string>()> load_access_token;
    // Refreshes a stored login and gives its new access token. Absent: logins
    // are never refreshed here.
    std::function<Result<std::string>(const AuthTokens&)> refresh_login;
};

// Reads the stored login (BRENWICK_TOKEN, then the credentials file) and
// renews it through the sign-in module.
CredentialSource default_credential_source();

// The stored access token, refreshed first (on its own thread, awaited) when
// the login has a refresh token and expires within 180 seconds. A failed
// refresh falls back to the stored token. None when nothing is stored.
std::optional<std::string> fresh_access_token(const CredentialSource& source);

}  // namespace brenwick::streaming
