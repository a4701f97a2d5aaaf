#pragma once
// Host-side services of the script runner: finding the external compiler
// (skc) and VM (skvm), refusing executables that lie inside the workspace (a
// checkout must not plant the program that runs its scripts), and the private
// scratch directory that inline script text is compiled in.
//
// Nothing is cached: every run reads the environment and probes the folders
// again. The directory-name counter is the only shared state (atomic).
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::selkra {

struct VmExecutables {
    std::optional<std::filesystem::path> vm;
    std::optional<std::filesystem::path> compiler;
};

// Never fails: every problem only leaves a path absent.
VmExecutables locate_vm_executables(const std::filesystem::path& workspace);

// The first regular file `name` in an absolute PATH entry; empty and relative
// entries are never searched.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// `found` unchanged, or nothing when it resolves inside the workspace
// (compared component by component after canonicalising both).
std::optional<std::filesystem::path> reject_inside_workspace(const std::filesystem::path& found,
                                                             const std::filesystem::path& workspace);

// Owns one private directory and removes it, with everything in it, when
// released; a failed removal is ignored.
class PrivateScriptDir {
public:
    PrivateScriptDir() = default;
    explicit PrivateScriptDir(std::filesystem::path path) : path_(std::move(path)) {}
    PrivateScriptDir(PrivateScriptDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateScriptDir& operator=(PrivateScriptDir&&) = delete;
    PrivateScriptDir(const PrivateScriptDir&) = delete;
    PrivateScriptDir& operator=(const PrivateScriptDir&) = delete;
    ~PrivateScriptDir();

    const std::filesystem::path& path() const { return path_; }

private:
    void release() noexcept;
    std::filesystem::path path_;
};

// Where the directories are made and how names are drawn; tests replace them.
struct ScriptDirSource {
    std::filesystem::path temp_root;  // empty: the system temporary directory
    // The wall-clock part of a name; empty: nanoseconds since the epoch.
    std::function<std::uint64_t()> nanos;
};

// A new, empty directory "zvl_sk_{pid}_{counter}_{nanos}" (0700) below the
// temporary directory; a name clash is retried with the next counter value,
// at most 32 attempts in all.
Result<PrivateScriptDir> create_private_script_dir(const ScriptDirSource& source = {});

// Creates `name` (0600, never an existing file or a link) in the directory,
// writes `text` and returns its full path.
Result<std::filesystem::path> write_private_script_file(const PrivateScriptDir& dir, std::string_view name,
                                                        std::string_view text);

// The value the next directory-name attempt takes (test seam: the name-clash
// test plants folders under the names the next attempts will take).
std::uint64_t peek_script_dir_counter();

}  // namespace brenwick::selkra
