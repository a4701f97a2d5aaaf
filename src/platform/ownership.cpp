/*
 * Compares an entry's owner with the effective user, or, for root, with root first and then the
 * user in SUDO_UID.
 */
#include "platform/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "util/env.hpp"

namespace brenwick::platform {

namespace {
constexpr uid_t kRootUid = 0;
}  // namespace

bool owned_by_current_user(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    uid_t expected = ::geteuid();
    if (expected == kRootUid) {
        if (st.st_uid == kRootUid) return true;
        // An unreadable SUDO_UID leaves root as the owner to compare with.
        if (auto sudo = env::get("SUDO_UID")) {
            unsigned long id = 0;
            const auto [end, ec] = std::from_chars(sudo->data(), sudo->data() + sudo->size(), id);
            // The whole text must be a number: "1000" is taken, while "1000x" stops early, leaves
            // root expected and so gives false.
            if (ec == std::errc() && end == sudo->data() + sudo->size()) expected = static_cast<uid_t>(id);
        }
    }
    return st.st_uid == expected;
}

}  // namespace brenwick::platform
