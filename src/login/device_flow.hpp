#pragma once
// The hosted gateway's sign-in protocol (the device authorization flow of
// RFC 8628 plus a code exchange), token renewal and revocation.
//
// Requests: compact JSON bodies whose members are written in the order of
// their names, client id "brenwick-cli"; a base URL loses every trailing "/"
// before a path is appended. Redirects are never followed.
//
// Deadlines: every request has a connect time-out and a whole-request
// time-out (a silent server cannot hang a sign-in) and ends early when its
// stop token is triggered (Ctrl+C, or the login screen going away).
//
// Token binding: a credential built here records the gateway base URL that
// issued it (`AuthTokens::origin`). Refresh and revocation send the stored
// tokens only to that gateway; a record without an origin only to the
// built-in hosted gateways.
//
// Thread-safety: every function may run on any thread. Renewals take one
// process-wide lock so that they never overlap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/credentials_probe.hpp"
#include "http/client.hpp"
#include "login/status_channel.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::login {

inline constexpr std::string_view kClientId = "brenwick-cli";

// Seconds since 1970 (0 when the clock reads earlier). Injectable for tests.
using UnixClock = std::function<uint64_t()>;
uint64_t system_unix_now();

// ---- Gateway addresses ------------------------------------------------------

std::string_view trim_trailing_slashes(std::string_view url);

// The base without trailing "/", then, only when it is exactly the default
// gateway or the web base URL, the other of those two and the secondary
// gateway. Never empty.
std::vector<std::string> gateway_base_url_candidates(std::string_view url);

// "scheme://host[:port]" lower-cased, without user info and default port;
// empty when the text is not an http(s) URL.
std::string url_origin(std::string_view url);

// Whether the stored tokens may be sent to `base`: the same origin as the
// issuing gateway, or, for a record without one, a built-in hosted gateway.
bool tokens_may_go_to(const AuthTokens& tokens, std::string_view base);

// The device name: HOSTNAME, else COMPUTERNAME, else "brenwick-cli-linux".
std::string device_name();

// ---- Device authorization ---------------------------------------------------

struct DeviceStartResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    uint64_t expires_in = 0;
    uint64_t interval = 0;
    bool operator==(const DeviceStartResponse&) const = default;
};

// Reads a start reply (an object, or an array of the six values in order).
Result<DeviceStartResponse> parse_device_start(std::string_view body);

// POSTs to "<candidate>/v1/device/start" for each candidate in turn: a
// transport error or a 5xx tries the next, any other answer ends the search.
Result<DeviceStartResponse> start_device_authorization(const http::HttpClient& client, std::string_view base,
                                                       std::stop_token stop = {});

// A JWT's claims (exp, plan, email) read without checking its signature.
AuthTokens decode_token_claims(std::string_view token);

// ---- Token replies, polling and exchange ------------------------------------

// A token reply (object with a string access_token) as AuthTokens issued by
// `origin`; nothing when it is not one.
std::optional<AuthTokens> tokens_from_reply(const json::Json& reply, uint64_t now, std::string_view origin);

struct PollHooks {
    // Waits the given seconds; false when `stop` ended the wait. Default: a
    // real wait.
    std::function<bool(uint64_t seconds, std::stop_token stop)> wait;
    UnixClock now;
};

// Asks "<base>/v1/device/token" once per interval until tokens come (their
// credential text is sent), the code expired or was denied (a status text is
// sent), or `stop` is triggered. Never fails; transport errors and unknown
// answers just lead to the next attempt; "slow_down" adds 5 seconds.
void poll_device_token(const StatusSender& status, std::string base, std::string device_code, uint64_t interval,
                       std::stop_token stop, const PollHooks& hooks = {});

// Turns what the user or the environment supplied (a stored-form credential,
// a JWT, or an authorization code redeemed at "<candidate>/v1/auth/exchange")
// into the credential text to store.
Result<std::string> exchange_authorization_code(std::string_view base, std::string_view input,
                                                std::stop_token stop = {}, const UnixClock& now = {});

// ---- Renewal and revocation --------------------------------------------------

// A token is due when it expires within this many seconds.
inline constexpr uint64_t kRenewalMarginSeconds = 180;

// Renews the stored login under the process-wide refresh lock when it has a
// refresh token and is due. Result: the access token in force afterwards
// (the stored one when nothing was renewed), none when nothing is stored; a
// 401 deletes the login and fails with the "Session has expired" text.
Result<std::optional<std::string>> refresh_auth_tokens(std::string base, const UnixClock& now = {});

// The stored access token, renewed first (as its own task, awaited) when due.
Result<std::optional<std::string>> fresh_access_token(std::string_view base, const UnixClock& now = {});

// Asks the issuing gateway to revoke the stored refresh token (or every
// session with `all`), then deletes the local login whatever it answered.
Status revoke_session(std::string_view base, bool all);

}  // namespace brenwick::login
