#include "login/credential_store.hpp"

#include <filesystem>
#include <system_error>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace brenwick::login {
namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string auth_tokens_json(const AuthTokens& t) {
    nlohmann::ordered_json j;
    j["access_token"] = t.access_token;
    j["refresh_token"] = text_or_null(t.refresh_token);
    j["token_type"] = t.token_type;
    j["expires_at"] = t.expires_at;
    j["plan"] = text_or_null(t.plan);
    j["email"] = text_or_null(t.email);
    if (t.origin) j["origin"] = *t.origin;
    return json::dump(j);
}

namespace {

// What keyring browsers list the entry as.
constexpr const char* kKeyringLabel = "brenwick login (default)";

bool save_to_keyring(std::string_view text) {
    auto entry = open_keyring_entry();
    return entry && entry->write(text, kKeyringLabel).has_value();
}

Status save_to_file(std::string_view text) {
    auto path = credentials_file_path();
    if (!path) return fail(ErrorKind::NotFound, "User config directory not found");
    BW_TRY(fs::create_dirs(path->parent_path(), 0700));
    return fs::atomic_write(*path, text, 0600);
}

}  // namespace

Status save_credential(std::string_view credential) {
    std::string_view text = utf8::trim(credential);
    if (text.empty()) return fail(ErrorKind::InvalidData, "Token cannot be empty");
    const bool in_keyring = save_to_keyring(text);
    // The file is written even when the keyring took the text, so a later
    // load that reaches the file first never finds an older login there.
    Status in_file = save_to_file(text);
    if (in_keyring) return {};
    return in_file;
}

Status save_auth_tokens(const AuthTokens& tokens) { return save_credential(auth_tokens_json(tokens)); }

Status delete_credentials() {
    // The keyring's answer is not ours to report: an entry that was never
    // there, or a keyring that is gone, leaves nothing to sign out of.
    if (auto entry = open_keyring_entry()) (void)entry->remove();
    if (auto path = credentials_file_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(os_error("Failed to remove " + path->string(), ec.value()));
    }
    env::unset("BRENWICK_TOKEN");
    return {};
}

std::string mask_token(std::string_view token) {
    std::string_view t = utf8::trim(token);
    const size_t n = utf8::char_count(t);
    if (n > 8) {
        std::string_view head = utf8::take_chars(t, 4);
        // The last four characters: skip n - 4 from the front.
        size_t pos = 0;
        for (size_t i = 0; i < n - 4; ++i) utf8::decode(t, pos);
        return std::string(head) + "..." + std::string(t.substr(pos));
    }
    std::string out;
    for (size_t i = 0; i < std::max<size_t>(n, 4); ++i) out += "•";
    return out;
}

}  // namespace brenwick::login
