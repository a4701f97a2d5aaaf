#pragma once
// Writing the stored gateway login. Reading it is config/credentials_probe's
// (BRENWICK_TOKEN, the keyring entry and the credentials file, in its order);
// this adds saving, deleting and the masked display form.
//
// A save goes to both stores: the desktop keyring's entry (when a session bus
// and a keyring answer) and the credentials file, written whole through the
// atomic write (a reader never sees half a text), mode 0600. Both get the
// same text, so whichever the load order reaches first is the newest login.
// A delete removes both, so neither can bring back a login signed out of.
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

// Stores the trimmed text in the keyring and the file. Succeeds when either
// took it; the keyring's failure alone is never reported. Blank: "Token
// cannot be empty" (InvalidData), nothing written; neither store took it:
// the file's error ("User config directory not found", NotFound, when no
// path can be formed).
Status save_credential(std::string_view credential);
Status save_auth_tokens(const AuthTokens& tokens);

// Removes the keyring entry (whatever the keyring answers), the credentials
// file (a missing one is fine) and BRENWICK_TOKEN from this process's
// environment. Only a failed removal of the file is an error, and then
// BRENWICK_TOKEN stays set.
Status delete_credentials();

// First 4 characters, "..." and the last 4 when longer than 8 characters;
// otherwise one "•" per character, at least four.
std::string mask_token(std::string_view token);

}  // namespace brenwick::login
