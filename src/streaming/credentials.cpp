#include "streaming/credentials.hpp"

#include <future>

#include "cli/defaults.hpp"
#include "login/device_flow.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {

CredentialSource default_credential_source() {
    CredentialSource s;
    s.load_auth_tokens = [] { return brenwick::load_auth_tokens(); };
    s.load_access_token = [] { return brenwick::load_access_token(); };
    // Renewal goes to the gateway that issued the login (a record that does
    // not name one only ever goes to the hosted gateway).
    s.refresh_login = [](const AuthTokens& tokens) -> Result<std::string> {
        auto renewed = login::refresh_auth_tokens(tokens.origin.value_or(kDefaultGatewayUrl));
        if (!renewed) return fail(std::move(renewed.error()));
        if (!*renewed) return fail(ErrorKind::NotFound, "No stored login");
        return std::move(**renewed);
    };
    return s;
}

std::optional<std::string> fresh_access_token(const CredentialSource& source) {
    auto stored = [&]() -> std::optional<std::string> {
        if (!source.load_access_token) return std::nullopt;
        auto t = source.load_access_token();
        if (t && utf8::trim(*t).empty()) return std::nullopt;
        return t;
    };
    const std::optional<AuthTokens> login = source.load_auth_tokens ? source.load_auth_tokens() : std::nullopt;
    if (login && login->refresh_token && source.refresh_login &&
        telemetry::unix_now() + 180 >= login->expires_at) {
        // The refresh runs as its own task; its failure (or a failed task)
        // leaves the stored token in use.
        auto task = std::async(std::launch::async, [&source, copy = *login] {
            try {
                return source.refresh_login(copy);
            } catch (const std::exception& e) {
                return Result<std::string>(fail(std::string("Token refresh task aborted: ") + e.what()));
            }
        });
        Result<std::string> refreshed = task.get();
        if (refreshed && !utf8::trim(*refreshed).empty()) return *refreshed;
    }
    return stored();
}

}  // namespace brenwick::streaming
