/*
 * Finds the user's home and configuration folders. Environment variables are asked first and the
 * password database second, and a path that is not absolute is passed over at both. The login and
 * by-name lookups skip the environment.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "util/env.hpp"

namespace brenwick::platform {
namespace {

// Relative values are ignored: they would depend on the current folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    auto value = env::get(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

// One password-database entry's home, through `lookup` (getpwuid_r or
// getpwnam_r), growing the buffer as the database asks.
template <typename Lookup>
std::optional<std::filesystem::path> passwd_entry_home(Lookup lookup) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16 KiB is then the first try.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. Starting from 16384, six doublings reach the 1 MiB
    // limit, which is tried once before giving up. A missing entry or another error leaves `found`
    // null.
    while (lookup(&entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    // pw_dir points into `buf`, so it is copied before the buffer goes.
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> passwd_home() {
    return passwd_entry_home([](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(::getuid(), e, b, n, f); });
}

}  // namespace

Result<std::filesystem::path> profile_dir() {
    if (auto home = absolute_env("HOME")) return *home;
    if (auto home = passwd_home()) return *home;
    return fail("Could not determine the home folder: HOME is not set and the user has no passwd entry");
}

std::optional<std::filesystem::path> login_home() { return passwd_home(); }

std::optional<std::filesystem::path> user_home(const std::string& name) {
    // c_str() would end at an embedded NUL, and the lookup would find the user named by the part
    // before it.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    return passwd_entry_home(
        [&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); });
}

Result<std::filesystem::path> roaming_app_data_dir() {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg;
    auto home = profile_dir();
    if (!home) return fail(std::move(home.error()).context("Could not determine the configuration folder"));
    return *home / ".config";
}

}  // namespace brenwick::platform
