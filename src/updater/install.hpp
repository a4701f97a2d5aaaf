#pragma once
// Putting a verified release in place of the installed executable.
//
// The new file is written next to the target (same folder, so the final
// rename is atomic), made 0755, handed to the caller's check (which runs it),
// and only then renamed over the target. Whatever fails, the target name
// holds the old executable or the new one, never a partial file, and no
// temporary file is left behind by a failure we can see. A running program
// keeps its old image: Linux lets a running executable be renamed over.
//
// One swap at a time per process: `install_update` serialises its callers
// (the update command and the background check may meet here).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::updater {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kExecutableName = "brenwick";
// Prefix of the temporary file a swap writes next to the target.
inline constexpr std::string_view kTempPrefix = ".brenwick_update_";

// The path of the running executable, when the system can say.
std::optional<stdfs::path> running_executable_path();

// A build from source: the path lies below a folder named "target", or below
// a CMake build folder (one holding CMakeCache.txt). Such a binary is never
// replaced and never checks for updates by itself.
bool is_development_build(const stdfs::path& exe);

// The executable an update replaces: the running one (canonical) unless it is
// a development build; else an installed copy under the profile folder
// (~/.cargo/bin, then ~/.local/bin), else where a new install would go
// (~/.cargo/bin when ~/.cargo exists, else ~/.local/bin), else "brenwick".
stdfs::path resolve_install_target();
// The same over given inputs, for tests.
stdfs::path resolve_install_target_from(const std::optional<stdfs::path>& running,
                                        const std::optional<stdfs::path>& profile);

// Checks the written candidate before it replaces the target (runs it).
using CandidateCheck = std::function<Status(const stdfs::path& candidate)>;

// Swaps `payload` in at `target` as described at the top. The target's folder
// is created when missing. After the swap the other per-user copies that
// exist (~/.cargo/bin, ~/.local/bin, ~/.brenwick/bin; links and the target
// itself skipped) are refreshed the same way; their failures are ignored.
// `profile` is the user's profile folder, or none to skip that refresh.
Status install_update(std::string_view payload, const stdfs::path& target, const CandidateCheck& check,
                      const std::optional<stdfs::path>& profile);

// Removes what an earlier swap left next to `exe`: "<exe>.old", every
// regular file whose name begins with kTempPrefix and the temporary files of
// writes of such files. While a swap runs in that folder (in any process) it
// holds the folder's lock and nothing is removed. Failures are ignored.
void cleanup_update_leftovers(const stdfs::path& exe);
// The same next to the running executable.
void cleanup_update_leftovers();

}  // namespace brenwick::updater
