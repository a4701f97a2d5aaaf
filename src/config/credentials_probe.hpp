#pragma once
// Reading the stored gateway login, for settings decisions (is a login
// stored? which plan?) and for everything that sends the token. Saving,
// refreshing and deleting belong to the login module, which writes the same
// two stores read here.
//
// Sources, first hit wins: BRENWICK_TOKEN; the credentials file when
// BRENWICK_CONFIG_DIR is set (a folder named on purpose beats the desktop's
// keyring); the keyring entry; the credentials file. Nothing is kept in
// memory: every load reads its sources anew, and a source that cannot be
// reached (no session bus, no keyring, an unreadable file) is passed over
// silently.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_service.hpp"
#include "util/error.hpp"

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

// The keyring entry that holds the credential text as its secret.
inline constexpr const char* kKeyringService = "brenwick";
inline constexpr const char* kKeyringUser = "default";
Result<platform::SecretEntry> open_keyring_entry();

// $BRENWICK_CONFIG_DIR/credentials when that is set, else
// <per-user configuration folder>/brenwick/credentials.
std::optional<std::filesystem::path> credentials_file_path();

// The stored credential text, trimmed and never empty.
std::optional<std::string> load_credential_text();

// The credentials file's trimmed content, never empty.
std::optional<std::string> read_credentials_file();

// The stored login; a text that is not AuthTokens JSON is a bare token.
std::optional<AuthTokens> load_auth_tokens();

// The access token held by a credential text (JSON form or bare); may be empty.
std::string access_token_from_credential(std::string_view credential);

// The stored access token, never empty.
std::optional<std::string> load_access_token();

// Reads the JSON form of AuthTokens; nothing when it does not read.
std::optional<AuthTokens> parse_auth_tokens_json(std::string_view text);

}  // namespace brenwick
