/*
 * Signs in to the gateway, renews the login and ends it. A sign-in either starts a device
 * authorization, whose device_code and interval are what the polling loop takes, or exchanges a
 * pasted code; both end in the JSON text of auth_tokens_json, handed to the caller and not saved
 * here. Renewal and revocation work on the stored login instead, and send its tokens only where
 * tokens_may_go_to agrees. Start and exchange may try several gateway addresses, while polling,
 * renewal and logout use one. Renewals within the process take turns under one mutex.
 */
#include "login/device_flow.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "login/base64.hpp"
#include "login/credential_store.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

using namespace std::chrono_literals;

const http::Headers kJsonHeaders{{"Content-Type", "application/json"}};

// Every sign-in request gets a deadline: the gateway's own answers are quick,
// and a silent server must not hold the terminal.
http::HttpClient auth_client(std::chrono::milliseconds total) {
    http::ClientOptions o;
    o.connect_timeout = 10s;
    o.read_timeout = total;
    o.total_timeout = total;
    return http::HttpClient(o);
}

// An empty clock means the system clock, so callers need not supply one.
uint64_t now_from(const UnixClock& clock) { return clock ? clock() : system_unix_now(); }

bool is_2xx(int status) { return status >= 200 && status < 300; }

// "401 Unauthorized", or the number and "<unknown status code>".
std::string status_with_reason(int status) {
    std::string_view reason = http::status_reason(status);
    if (reason.empty()) return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, reason);
}

std::string decoding_error(std::string_view why) { return fmt::format("error decoding response body: {}", why); }

// A whole, non-negative JSON number within 64 bits.
std::optional<uint64_t> whole_u64(const json::Json& v) {
    // The JSON library stores parsed non-negative integers as unsigned; the second test covers
    // values held as signed. 3600 is taken, while -1, 3600.0 and "3600" all give nullopt.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// Accepts any JSON value: a non-object, a missing member and a member of another type (null
// included) all read as absent, so callers need no type checks of their own.
std::optional<std::string> string_member(const json::Json& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string os_short_name() { return "linux"; }

// The default address expands to the whole hosted family, so this list follows
// gateway_base_url_candidates.
std::vector<std::string> hosted_origins() {
    std::vector<std::string> out;
    for (const auto& c : gateway_base_url_candidates(kDefaultGatewayUrl)) out.push_back(url_origin(c));
    return out;
}

// Compares origins, so paths, letter case and a spelled-out default port make no difference. An
// address without a usable origin is never hosted.
bool is_hosted(std::string_view base) {
    const std::string o = url_origin(base);
    if (o.empty()) return false;
    for (const auto& h : hosted_origins())
        if (h == o) return true;
    return false;
}

}  // namespace

// A system clock set before 1970 gives 0; cast directly, the negative count would wrap to an
// enormous time.
uint64_t system_unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

std::string_view trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// The caller's address stays first, and the others follow only when it is the default or web
// address, compared as exact text after slash trimming. Any other gateway yields just itself, so
// codes meant for it are not sent to the hosted ones. Given the web address, the order is web,
// default, secondary.
std::vector<std::string> gateway_base_url_candidates(std::string_view url) {
    std::vector<std::string> out{std::string(trim_trailing_slashes(url))};
    if (out[0] == kDefaultGatewayUrl || out[0] == kWebBaseUrl) {
        for (const char* c : {kDefaultGatewayUrl, kWebBaseUrl, kSecondaryGatewayUrl})
            if (std::find(out.begin(), out.end(), c) == out.end()) out.emplace_back(c);
    }
    return out;
}

// Reduces an address to lower-case scheme and host, plus the port when it is not the scheme's
// default: under https, "user@Host:443" becomes "host", while "host:8443" keeps its port. An empty
// result means there is no http or https origin, and callers must not count two empty results as a
// match.
std::string url_origin(std::string_view url) {
    url = utf8::trim(url);
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string scheme = text::ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(sep + 3);
    // The path, query and fragment go before the "@" search, or an "@" inside a path would be
    // taken for the end of the user part and the wrong host would be returned.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host = text::ascii_lower(rest);
    if (host.empty()) return {};
    const std::string default_port = scheme == "https" ? ":443" : ":80";
    if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
    return scheme + "://" + host;
}

// Decides whether stored tokens may be sent to `base`. A recorded origin must match exactly; a
// login without one may go only to the hosted gateways.
bool tokens_may_go_to(const AuthTokens& tokens, std::string_view base) {
    const std::string target = url_origin(base);
    // Needed before the comparison: a recorded origin that cannot be parsed also gives an empty
    // string and would equal an empty target.
    if (target.empty()) return false;
    if (tokens.origin) return url_origin(*tokens.origin) == target;
    return is_hosted(base);
}

std::string device_name() {
    if (auto h = env::get("HOSTNAME")) return *h;
    if (auto c = env::get("COMPUTERNAME")) return *c;
    return "brenwick-cli-" + os_short_name();
}

// ---- Device authorization ---------------------------------------------------

Result<DeviceStartResponse> parse_device_start(std::string_view body) {
    // The reply may be an object or an array of exactly six values in the order of `names`.
    // Unknown object members are ignored, and the first missing or mistyped field ends the parse
    // with an error naming it.
    auto parsed = json::parse_strict(body);
    if (!parsed) return fail(ErrorKind::InvalidData, decoding_error(parsed.error().message()));
    const json::Json& v = *parsed;
    // The order matters: indexes 0 to 2 pair with `texts`, 3 is the optional address, and 4 and 5
    // pair with `numbers`. A new field must keep all three in step.
    const char* names[] = {"device_code", "user_code", "verification_uri", "verification_uri_complete",
                           "expires_in", "interval"};
    // Must be called only after the shape check below, which guarantees an object or a six-element
    // array.
    auto member = [&](size_t i) -> const json::Json* {
        if (v.is_array()) return i < v.size() ? &v[i] : nullptr;
        auto it = v.find(names[i]);
        return it == v.end() ? nullptr : &*it;
    };
    if (!v.is_object() && !(v.is_array() && v.size() == 6))
        return fail(ErrorKind::InvalidData, decoding_error("expected an object with the device authorization"));
    DeviceStartResponse r;
    std::string* texts[] = {&r.device_code, &r.user_code, &r.verification_uri};
    for (size_t i = 0; i < 3; ++i) {
        const json::Json* m = member(i);
        if (!m) return fail(ErrorKind::InvalidData, decoding_error(fmt::format("missing field `{}`", names[i])));
        if (!m->is_string()) return fail(ErrorKind::InvalidData, decoding_error(fmt::format("invalid type for `{}`", names[i])));
        *texts[i] = m->get<std::string>();
    }
    // The one optional field: missing and null both leave it unset, but any other non-string is an
    // error.
    if (const json::Json* m = member(3); m && !m->is_null()) {
        if (!m->is_string()) return fail(ErrorKind::InvalidData, decoding_error("invalid type for `verification_uri_complete`"));
        r.verification_uri_complete = m->get<std::string>();
    }
    uint64_t* numbers[] = {&r.expires_in, &r.interval};
    for (size_t i = 4; i < 6; ++i) {
        const json::Json* m = member(i);
        if (!m) return fail(ErrorKind::InvalidData, decoding_error(fmt::format("missing field `{}`", names[i])));
        auto n = whole_u64(*m);
        if (!n) return fail(ErrorKind::InvalidData, decoding_error(fmt::format("invalid value for `{}`", names[i])));
        *numbers[i - 4] = *n;
    }
    return r;
}

// Tries the candidates in order. A transport failure or a 5xx moves on to the next one, while any
// other non-2xx status is taken as a real refusal and ends the loop. When all fail, the caller
// sees only the last error.
Result<DeviceStartResponse> start_device_authorization(const http::HttpClient& client, std::string_view base,
                                                       std::stop_token stop) {
    nlohmann::ordered_json body;
    body["client_id"] = kClientId;
    body["device_label"] = device_name();
    body["os"] = os_short_name();
    body["scope"] = "agent:run remediation:write";
    const std::string payload = json::dump(body);
    http::RequestOptions options;
    // The caller's client may have no deadline of its own; a gateway that
    // never answers must lead to paste mode, not a hung terminal.
    if (!client.options().total_timeout) options.total_timeout = 20s;

    std::optional<std::string> last_error;
    for (const auto& candidate : gateway_base_url_candidates(base)) {
        const std::string url = candidate + "/v1/device/start";
        auto reply = client.request("POST", url, kJsonHeaders, payload, stop, options);
        if (!reply) {
            // A cancelled request ends the whole attempt, otherwise the next candidate would be
            // contacted after the user had stopped.
            if (reply.error().is(ErrorKind::Cancelled)) return fail(std::move(reply.error()));
            last_error = fmt::format("Failed to reach authentication gateway ({}): {}", url, reply.error().message());
            continue;
        }
        // A 2xx reply settles the matter even if its body does not parse; the parse error is
        // returned and no other candidate is asked.
        if (is_2xx(reply->status)) return parse_device_start(reply->body);
        last_error = fmt::format("Gateway returned HTTP {} when starting device flow ({}): {}",
                                 status_with_reason(reply->status), url, reply->body);
        if (reply->status < 500 || reply->status > 599) break;
    }
    return fail(last_error.value_or("Failed to start device authorization flow"));
}

// Cannot fail: the token is kept as access_token whatever it looks like, and expiry, plan and
// email are filled in only as far as the payload can be read. There is no refresh token or origin
// in the result, so callers set the origin themselves.
AuthTokens decode_token_claims(std::string_view token) {
    AuthTokens t;
    t.access_token = std::string(token);
    t.token_type = "Bearer";
    auto pieces = text::split(token, '.');
    if (pieces.size() != 3) return t;
    std::optional<std::string> payload;
    // The decoder is strict, so a wrong variant fails and the next gets its turn. "eyJhIjoxfQ"
    // decodes at once to {"a":1}; with "==" added it needs the second variant, and a payload
    // containing "+" or "/" only fits the last two.
    for (auto variant : {Base64Variant::UrlUnpadded, Base64Variant::UrlPadded, Base64Variant::StdUnpadded,
                         Base64Variant::StdPadded}) {
        payload = base64_decode(pieces[1], variant);
        if (payload) break;
    }
    if (!payload) return t;
    auto claims = json::parse(*payload);
    if (!claims || !claims->is_object()) return t;
    if (auto it = claims->find("exp"); it != claims->end())
        if (auto exp = whole_u64(*it)) t.expires_at = *exp;
    t.plan = string_member(*claims, "plan");
    t.email = string_member(*claims, "email");
    return t;
}

// ---- Token replies, polling and exchange ------------------------------------

std::optional<AuthTokens> tokens_from_reply(const json::Json& reply, uint64_t now, std::string_view origin) {
    // Finding this member also proves that `reply` is an object, which the lookups below rely on.
    auto access = string_member(reply, "access_token");
    if (!access) return std::nullopt;
    AuthTokens t;
    t.access_token = *access;
    t.refresh_token = string_member(reply, "refresh_token");
    t.token_type = "Bearer";
    // Used when expires_in is missing or not a whole non-negative number.
    uint64_t lifetime = 900;
    if (auto it = reply.find("expires_in"); it != reply.end())
        if (auto n = whole_u64(*it)) lifetime = *n;
    // Stops at the maximum instead of wrapping, since a wrapped sum would look long expired. With
    // now 1000 and lifetime 900 the result is 1900.
    t.expires_at = (UINT64_MAX - now < lifetime) ? UINT64_MAX : now + lifetime;
    t.plan = string_member(reply, "plan");
    // The address inside "user" wins over one at the top level.
    if (auto user = reply.find("user"); user != reply.end()) t.email = string_member(*user, "email");
    if (!t.email) t.email = string_member(reply, "email");
    if (!origin.empty()) t.origin = std::string(trim_trailing_slashes(origin));
    return t;
}

// Polls until tokens arrive, the code expires, access is denied or `stop` is requested. The first
// three each send one final message, either the tokens' JSON or a text with the error prefix; a
// stop returns silently. Failed requests and unreadable bodies are not reported, and polling
// simply goes on.
void poll_device_token(const StatusSender& status, std::string base, std::string device_code, uint64_t interval,
                       std::stop_token stop, const PollHooks& hooks) {
    const std::string origin(trim_trailing_slashes(base));
    const std::string url = origin + "/v1/device/token";
    nlohmann::ordered_json body;
    body["client_id"] = kClientId;
    body["device_code"] = device_code;
    body["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
    const std::string payload = json::dump(body);
    const http::HttpClient client = auth_client(30s);

    auto wait = [&](uint64_t seconds) {
        // A hook that replaces the wait must keep the same contract: true to poll again, false to
        // leave.
        if (hooks.wait) return hooks.wait(seconds, stop);
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate stays false, so a spurious wake-up cannot cut the pause short; only the
        // timeout or a stop request ends it. The mutex guards no data and is there because the
        // wait needs a lock.
        cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
        return !stop.stop_requested();
    };

    uint64_t current = interval;
    while (!stop.stop_requested()) {
        // The pause comes before every request, the first included, so the gateway is never polled
        // faster than the interval it set.
        if (!wait(current)) return;
        auto reply = client.request("POST", url, kJsonHeaders, payload, stop);
        // A request cancelled by `stop` also lands here, and the loop condition then ends the
        // polling.
        if (!reply) continue;
        auto parsed = json::parse(reply->body);
        if (!parsed) continue;
        // A 2xx reply without an access token is not final; it falls through to the error check.
        if (is_2xx(reply->status)) {
            if (auto tokens = tokens_from_reply(*parsed, now_from(hooks.now), origin)) {
                status.send(auth_tokens_json(*tokens));
                return;
            }
        }
        auto error = string_member(*parsed, "error");
        // No error text means nothing to act on. Codes not handled below, such as
        // authorization_pending, likewise lead to another round.
        if (!error) continue;
        if (*error == "expired_token") {
            status.send(std::string(kStatusErrPrefix) +
                        "[EXPIRED] Verification code expired (10m limit). Press Esc and run 'brenwick setup' or "
                        "'brenwick login'.");
            return;
        }
        if (*error == "access_denied") {
            status.send(std::string(kStatusErrPrefix) +
                        "[DENIED] Authorization rejected in browser. Paste a valid code [p] or press Esc.");
            return;
        }
        if (*error == "slow_down") {
            // The increase lasts for the rest of the flow and adds up: from 5 seconds, two such
            // replies lead to 15.
            current += 5;
            status.send(fmt::format("{}[SLOW DOWN] Polling interval adjusted to {}s per RFC 8628.", kStatusWarnPrefix,
                                    current));
        }
    }
}

// Takes three kinds of input: the JSON form of a login is returned as it is, a token of three
// dotted pieces is wrapped locally, and anything else is sent to the gateway as a code. The first
// two need no network.
Result<std::string> exchange_authorization_code(std::string_view base, std::string_view input, std::stop_token stop,
                                                const UnixClock& now) {
    const std::string code(utf8::trim(input));
    if (code.empty()) return fail("Authorization code cannot be empty");
    // Text that starts with "{" but is not a valid login is not rejected here; it goes on through
    // the checks below.
    if (code.front() == '{' && parse_auth_tokens_json(code)) return code;
    if (text::split(code, '.').size() == 3) {
        AuthTokens t = decode_token_claims(code);
        // The claims do not supply an origin, so the gateway in use is recorded; later renewal and
        // logout decide by it where the tokens may go.
        t.origin = std::string(trim_trailing_slashes(base));
        return auth_tokens_json(t);
    }

    nlohmann::ordered_json body;
    body["client_id"] = kClientId;
    body["code"] = code;
    body["device_label"] = device_name();
    body["os"] = os_short_name();
    const std::string payload = json::dump(body);
    const http::HttpClient client = auth_client(15s);

    std::optional<std::string> last_error;
    std::optional<http::HttpResponse> answer;
    std::string answered_by;
    // Only a transport failure leads to the next candidate. Unlike the device start, any HTTP
    // answer ends the search, a 5xx included, so a code that one gateway has answered is not
    // offered to another.
    for (const auto& candidate : gateway_base_url_candidates(base)) {
        const std::string url = candidate + "/v1/auth/exchange";
        auto reply = client.request("POST", url, kJsonHeaders, payload, stop);
        if (!reply) {
            if (reply.error().is(ErrorKind::Cancelled)) return fail(std::move(reply.error()));
            last_error = fmt::format("Failed to connect to gateway ({}): {}", url, reply.error().message());
            continue;
        }
        answer = std::move(*reply);
        // The tokens' origin must be the gateway that issued them, which may be a later candidate
        // than `base`.
        answered_by = candidate;
        break;
    }
    if (!answer) return fail(last_error.value_or("Gateway unreachable"));

    if (!is_2xx(answer->status)) {
        auto parsed = json::parse(answer->body);
        if (!parsed) return fail("Authentication failed with HTTP error " + answer->body);
        // With only {"error":"invalid_grant"} in the body, the code also serves as the
        // description, giving "[invalid_grant] invalid_grant".
        std::string code_text = string_member(*parsed, "error").value_or("auth_error");
        std::string description = string_member(*parsed, "message")
                                      .or_else([&] { return string_member(*parsed, "error_description"); })
                                      .or_else([&] { return string_member(*parsed, "error"); })
                                      .value_or("Failed to exchange authorization code");
        return fail(fmt::format("[{}] {}", code_text, description));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed) return fail(ErrorKind::InvalidData, decoding_error(parsed.error().message()));
    auto tokens = tokens_from_reply(*parsed, now_from(now), answered_by);
    if (!tokens) return fail("No access token returned from gateway");
    return auth_tokens_json(*tokens);
}

// ---- Renewal and revocation --------------------------------------------------

namespace {

// Never destroyed, so a renewal still running while the process exits does not meet a dead mutex.
// It orders threads of this process only.
std::mutex& refresh_lock() {
    static std::mutex* mu = new std::mutex;  // kept for the life of the process
    return *mu;
}

// Counts a token as due a margin before its expiry, so that it does not lapse while a request is
// under way.
bool due(const AuthTokens& t, uint64_t now) { return t.expires_at <= now + kRenewalMarginSeconds; }

}  // namespace

// The login is loaded under the lock: a thread that waited sees what the previous renewal saved
// and returns that token instead of spending the refresh token again. An empty optional means
// nobody is signed in. Errors are kept for a 401 and a 2xx body that is not JSON; other failures
// return the current token.
Result<std::optional<std::string>> refresh_auth_tokens(std::string base, const UnixClock& clock) {
    std::lock_guard lock(refresh_lock());
    auto stored = load_auth_tokens();
    if (!stored) return std::optional<std::string>();
    // The fallback for whatever does not prove the session dead, so a network failure or a 5xx
    // does not sign the user out.
    const std::optional<std::string> keep(stored->access_token);
    if (!stored->refresh_token || !due(*stored, now_from(clock))) return keep;
    // Renew where the login came from; a record that does not say is only
    // ever sent to the hosted gateways.
    const std::string target = stored->origin ? *stored->origin : base;
    // A login with an origin is checked against that same origin, so this mainly stops one without
    // an origin when `base` is not a hosted gateway.
    if (!tokens_may_go_to(*stored, target)) return keep;

    nlohmann::ordered_json body;
    body["refresh_token"] = *stored->refresh_token;
    const http::HttpClient client = auth_client(10s);
    auto reply = client.request("POST", std::string(trim_trailing_slashes(target)) + "/v1/auth/refresh", kJsonHeaders,
                                json::dump(body));
    if (!reply) return keep;
    // Only this status counts as the end of the session; the stored login is removed so that later
    // calls do not retry a refused refresh token.
    if (reply->status == 401) {
        (void)delete_credentials();
        return fail("Session has expired or was revoked. Please run '/login' to authenticate.");
    }
    if (!is_2xx(reply->status)) return keep;
    auto parsed = json::parse(reply->body);
    if (!parsed) return fail(ErrorKind::InvalidData, decoding_error(parsed.error().message()));
    auto access = string_member(*parsed, "access_token");
    if (!access) return keep;

    // Starts from the stored login, so whatever the reply leaves out (refresh token, plan, email,
    // origin) survives the renewal.
    AuthTokens renewed = *stored;
    renewed.access_token = *access;
    if (auto r = string_member(*parsed, "refresh_token")) renewed.refresh_token = r;
    renewed.token_type = "Bearer";
    uint64_t lifetime = 900;
    if (auto it = parsed->find("expires_in"); it != parsed->end())
        if (auto n = whole_u64(*it)) lifetime = *n;
    const uint64_t now = now_from(clock);
    renewed.expires_at = (UINT64_MAX - now < lifetime) ? UINT64_MAX : now + lifetime;
    if (auto p = string_member(*parsed, "plan")) renewed.plan = p;
    if (auto user = parsed->find("user"); user != parsed->end())
        if (auto e = string_member(*user, "email")) renewed.email = e;
    (void)save_auth_tokens(renewed);
    // Returned even when saving failed, since the new token is usable for this call either way.
    return std::optional<std::string>(renewed.access_token);
}

// Answers from the stored login without taking the lock while the token is not due. Otherwise it
// hands over to refresh_auth_tokens, which loads and checks again under the lock because another
// thread may have renewed in between.
Result<std::optional<std::string>> fresh_access_token(std::string_view base, const UnixClock& clock) {
    auto stored = load_auth_tokens();
    if (!stored) return std::optional<std::string>();
    if (!stored->refresh_token || !due(*stored, now_from(clock))) return std::optional<std::string>(stored->access_token);
    // The renewal runs as a task of its own, so it finishes (and saves) even
    // when this caller stops waiting.
    auto task = std::async(std::launch::async, [b = std::string(base), clock] {
        // An exception leaving the task would be stored in the future and thrown again by get();
        // here it becomes an ordinary error result.
        try {
            return refresh_auth_tokens(b, clock);
        } catch (const std::exception& e) {
            return Result<std::optional<std::string>>(fail(std::string("Token refresh task aborted: ") + e.what()));
        }
    });
    return task.get();
}

// Asks the gateway to end the session and wipes the local login on every path, whatever the
// gateway says. An error therefore means the remote side may still hold the session, not that the
// user is still signed in here.
Status revoke_session(std::string_view base, bool all) {
    // Loaded first, because the tokens are needed for the request and are gone after the wipe.
    auto stored = load_auth_tokens();
    // Revoke where the login was issued; never hand its tokens to another host.
    const std::string target = stored && stored->origin ? *stored->origin : std::string(base);
    if (stored && !tokens_may_go_to(*stored, target)) {
        (void)delete_credentials();
        return fail(fmt::format("Did not send the stored token to {}: it was issued by another gateway. Local "
                                "credentials wiped.",
                                trim_trailing_slashes(target)));
    }
    nlohmann::ordered_json body;
    body["all"] = all;
    body["refresh_token"] = stored && stored->refresh_token ? *stored->refresh_token : std::string();
    http::Headers headers = kJsonHeaders;
    // Without a stored login the request still goes out, only without this header.
    if (stored) headers.emplace_back("Authorization", "Bearer " + stored->access_token);
    const http::HttpClient client = auth_client(8s);
    auto reply = client.request("POST", std::string(trim_trailing_slashes(target)) + "/v1/auth/logout", headers,
                                json::dump(body));
    (void)delete_credentials();
    if (!reply) return fail("Network unreachable: " + reply.error().message() + ". Local credentials wiped.");
    if (!is_2xx(reply->status))
        return fail(fmt::format("Server returned HTTP {} during revoke. Local credentials wiped.",
                                status_with_reason(reply->status)));
    return {};
}

}  // namespace brenwick::login
