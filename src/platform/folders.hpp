#pragma once
// The user's folders: where per-user configuration lives and the home folder.
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace brenwick::platform {

// $XDG_CONFIG_HOME when set to an absolute path, else <profile>/.config.
Result<std::filesystem::path> roaming_app_data_dir();

// $HOME when set to an absolute path, else the home folder of the user's
// passwd entry.
Result<std::filesystem::path> profile_dir();

// The home folder the password database gives the user `name` (what the
// shell's ~name names); nothing when there is no such user or no absolute
// home. Thread-safe; it may read /etc/passwd or ask the name service.
std::optional<std::filesystem::path> user_home(const std::string& name);
// The home folder of the user this process runs as, from the password
// database alone (what the shell's ~ names when HOME is unset).
std::optional<std::filesystem::path> login_home();

}  // namespace brenwick::platform
