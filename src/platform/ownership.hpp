#pragma once
// Who owns a file, as git judges a repository's owner before it trusts the
// repository's configuration: the entry itself (a link is not followed) must
// belong to the effective user. For root, a root-owned entry passes, and
// otherwise the user named by SUDO_UID stands in, so that `sudo` in a user's
// own repository still works. Thread-safe; reads the environment and one
// inode.
#include <filesystem>

namespace brenwick::platform {

// False as well when the entry cannot be examined.
bool owned_by_current_user(const std::filesystem::path& path);

}  // namespace brenwick::platform
