#pragma once
// The user's folders: where per-user configuration lives and the home folder.
#include <filesystem>

#include "util/error.hpp"

namespace brenwick::platform {

// $XDG_CONFIG_HOME when set to an absolute path, else <profile>/.config.
Result<std::filesystem::path> roaming_app_data_dir();

// $HOME when set to an absolute path, else the home folder of the user's
// passwd entry.
Result<std::filesystem::path> profile_dir();

}  // namespace brenwick::platform
