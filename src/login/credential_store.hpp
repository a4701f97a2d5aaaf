#pragma once
// Writing the stored gateway login. Reading it is config/credentials_probe's
// (BRENWICK_TOKEN first, then the credentials file); this adds saving,
// deleting and the masked display form.
//
// There is no OS credential service on this platform: the credentials file is
// the one store. It is written whole through the atomic write (a reader never
// sees half a text), mode 0600, so the newest write always wins and no second
// copy can shadow it.
//
// Thread-safety: no lock is taken; the last writer wins.
#include <string>
#include <string_view>

#include "config/credentials_probe.hpp"
#include "util/error.hpp"

namespace brenwick::login {

// The compact JSON form: access_token, refresh_token, token_type, expires_at,
// plan, email (absent ones as null), then origin when known.
std::string auth_tokens_json(const AuthTokens& tokens);

// Stores the trimmed text. Blank: "Token cannot be empty" (InvalidData); no
// configuration folder: "User config directory not found" (NotFound).
Status save_credential(std::string_view credential);
Status save_auth_tokens(const AuthTokens& tokens);

// Removes the credentials file (a missing one is fine) and BRENWICK_TOKEN
// from this process's environment. Only a failed removal is an error.
Status delete_credentials();

// First 4 characters, "..." and the last 4 when longer than 8 characters;
// otherwise one "•" per character, at least four.
std::string mask_token(std::string_view token);

}  // namespace brenwick::login
