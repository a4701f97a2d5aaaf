#pragma once
// Read-only look at the stored gateway login, for settings decisions (is a
// login stored? which plan?). The login store itself (saving, refreshing,
// the OS credential service) belongs to the auth module; this reads the same
// sources in the same order: BRENWICK_TOKEN, then the credentials file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick {

// The login tokens of one account, as stored.
struct AuthTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::string token_type;
    uint64_t expires_at = UINT64_MAX;  // UINT64_MAX: no expiry known
    std::optional<std::string> plan;
    std::optional<std::string> email;
    // The gateway base URL that issued the tokens; they are sent to no other
    // host. Stored as one more key after the six above; absent in records
    // written before it existed.
    std::optional<std::string> origin;
    bool operator==(const AuthTokens&) const = default;
};

// $BRENWICK_CONFIG_DIR/credentials when that is set, else
// <per-user configuration folder>/brenwick/credentials.
std::optional<std::filesystem::path> credentials_file_path();

// The stored credential text, trimmed and never empty.
std::optional<std::string> load_credential_text();

// The stored login; a text that is not AuthTokens JSON is a bare token.
std::optional<AuthTokens> load_auth_tokens();

// The access token held by a credential text (JSON form or bare); may be empty.
std::string access_token_from_credential(std::string_view credential);

// The stored access token, never empty.
std::optional<std::string> load_access_token();

// Reads the JSON form of AuthTokens; nothing when it does not read.
std::optional<AuthTokens> parse_auth_tokens_json(std::string_view text);

}  // namespace brenwick
