#pragma once
// Start-up preparation of the state folder: make sure it and its sessions
// folder exist (0700), and delete the temporary files an interrupted session
// save left in the sessions folder.
#include <filesystem>

#include "session_store/session.hpp"
#include "util/error.hpp"

namespace brenwick {

// The sessions folder is session_store's sessions_dir().

// True for the sessions folder's leftover temporary names: beginning with
// ".tmp", ending with ".tmp" or containing ".tmp." (case-sensitive).
bool is_stale_temp_name(std::string_view name);

// Creates both folders, then deletes the regular files with leftover
// temporary names directly in the sessions folder, never following a link
// (a linked sessions folder or a linked entry is left alone). Only a failure
// to create a folder is reported; then nothing is deleted.
Status remove_stale_temp_files();

}  // namespace brenwick
