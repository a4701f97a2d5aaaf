/*
 * Finds the stored gateway login and turns it into tokens. load_credential_text picks one source
 * and returns its trimmed text; load_auth_tokens and load_access_token both start from that text
 * and read it either as a JSON record or as a bare token. Failures along the way become an empty
 * optional, so callers cannot tell a missing login from an unreadable one.
 */
#include "config/credentials_probe.hpp"

#include "platform/folders.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// A keyring that does not open, an entry that does not read and a blank secret all give nothing,
// which lets load_credential_text go on to the next source.
std::optional<std::string> read_keyring() {
    auto entry = open_keyring_entry();
    if (!entry) return std::nullopt;
    auto secret = entry->read();
    if (!secret) return std::nullopt;
    auto trimmed = utf8::trim(*secret);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string> read_credentials_file() {
    auto path = credentials_file_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return std::nullopt;
    // The read is capped at kSettingsFileCap and the bytes must be valid UTF-8 before they are
    // trimmed; otherwise the file counts as holding no login.
    auto content = fs::read_regular_file(*path, fs::kSettingsFileCap);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    auto trimmed = utf8::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// True means the record may stand: an absent or null key leaves `out` unset, a string fills it.
// False, for a value of another type, makes parse_auth_tokens_json refuse the whole record.
bool optional_text(const json::Json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Result<platform::SecretEntry> open_keyring_entry() {
    return platform::SecretEntry::open(kKeyringService, kKeyringUser);
}

std::optional<std::filesystem::path> credentials_file_path() {
    // A blank value would put the file in whatever folder the program runs in.
    if (auto dir = env::get("BRENWICK_CONFIG_DIR"); dir && !utf8::trim(*dir).empty())
        return std::filesystem::path(*dir) / "credentials";
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "brenwick" / "credentials";
}

std::optional<std::string> load_credential_text() {
    if (auto token = env::get("BRENWICK_TOKEN")) {
        auto trimmed = utf8::trim(*token);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // A named folder only changes the order: its file is tried before the keyring instead of after
    // it. If that file gives nothing, the keyring is still asked.
    const bool folder_named = env::get_nonblank("BRENWICK_CONFIG_DIR").has_value();
    if (folder_named) {
        if (auto text = read_credentials_file()) return text;
    }
    if (auto text = read_keyring()) return text;
    // With the folder named, the file was read above and the keyring had
    // nothing either.
    if (folder_named) return std::nullopt;
    return read_credentials_file();
}

// access_token, token_type and expires_at are required with the right types. Unknown keys are
// ignored, and an empty access_token is accepted here; load_access_token is where it gets filtered
// out.
std::optional<AuthTokens> parse_auth_tokens_json(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Json& o = *parsed;
    AuthTokens t;
    auto access = o.find("access_token");
    auto type = o.find("token_type");
    auto expires = o.find("expires_at");
    if (access == o.end() || !access->is_string()) return std::nullopt;
    if (type == o.end() || !type->is_string()) return std::nullopt;
    if (expires == o.end() || !expires->is_number_integer()) return std::nullopt;
    // The unsigned case is read as uint64_t first because values above INT64_MAX must survive:
    // UINT64_MAX, the "no expiry known" mark, would not fit int64_t. A negative expiry refuses the
    // record.
    if (expires->is_number_unsigned())
        t.expires_at = expires->get<uint64_t>();
    else if (expires->get<int64_t>() >= 0)
        t.expires_at = static_cast<uint64_t>(expires->get<int64_t>());
    else
        return std::nullopt;
    t.access_token = access->get<std::string>();
    t.token_type = type->get<std::string>();
    if (!optional_text(o, "refresh_token", t.refresh_token) || !optional_text(o, "plan", t.plan) ||
        !optional_text(o, "email", t.email))
        return std::nullopt;
    // The issuing gateway is our own addition: a value of another type is
    // ignored like any unknown key rather than spoiling the record.
    if (auto origin = o.find("origin"); origin != o.end() && origin->is_string())
        t.origin = origin->get<std::string>();
    return t;
}

std::optional<AuthTokens> load_auth_tokens() {
    auto text = load_credential_text();
    if (!text) return std::nullopt;
    // The text is already trimmed, so testing the first character is enough. A text that starts
    // with "{" but does not parse as a record falls through and is taken whole as a bare token.
    if (!text->empty() && text->front() == '{') {
        if (auto tokens = parse_auth_tokens_json(*text)) return tokens;
    }
    // expires_at keeps its default of UINT64_MAX and origin stays unset, since a bare token
    // carries neither.
    AuthTokens bare;
    bare.access_token = *text;
    bare.token_type = "Bearer";
    return bare;
}

// Trims its input itself, so it also takes text that did not come from load_credential_text. The
// token inside a JSON record is trimmed too: a record whose access_token is "  " yields an empty
// string.
std::string access_token_from_credential(std::string_view credential) {
    std::string_view trimmed = utf8::trim(credential);
    if (!trimmed.empty() && trimmed.front() == '{') {
        if (auto tokens = parse_auth_tokens_json(trimmed)) return std::string(utf8::trim(tokens->access_token));
    }
    return std::string(trimmed);
}

std::optional<std::string> load_access_token() {
    auto text = load_credential_text();
    if (!text) return std::nullopt;
    std::string token = access_token_from_credential(*text);
    // The credential text is never empty, but a JSON record can hold a blank access_token; that
    // counts as no login.
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace brenwick
