/*
 * Locates the two external executables and manages the scratch directory a script run writes into.
 * The search goes from environment variables to fixed install folders to PATH, filling only what
 * is still absent, and then drops results that resolve inside the workspace. Separately, a
 * directory with a fresh name is created and handed out as an owning object, files are written
 * into it, and its destructor deletes the whole tree. That object must therefore outlive every use
 * of the paths below it.
 */
#include "selkra/host.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace brenwick::selkra {
namespace stdfs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_dir_counter{0};

bool names_regular_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);  // follows links; a dangling one is not a file
}

// Unset, empty and pointing at something other than a regular file all give the same result, so
// the search goes on as if the variable were not there.
std::optional<stdfs::path> regular_from_env(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    stdfs::path p(raw);
    if (p.empty() || !names_regular_file(p)) return std::nullopt;
    return p;
}

// Canonicalising fails for a path that does not exist; the path is then compared as given.
stdfs::path canonical_or_given(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path c = stdfs::canonical(p, ec);
    return ec ? p : c;
}

// The order is the priority: system folders come before those below the user's profile.
std::vector<stdfs::path> install_folders() {
    std::vector<stdfs::path> folders = {"/usr/local/bin", "/usr/bin", "/opt/selkra/bin"};
    if (auto local = env::get("LOCALAPPDATA")) {
        folders.push_back(stdfs::path(*local) / "Programs" / "brenwick" / "bin");
        folders.push_back(stdfs::path(*local) / "brenwick" / "bin");
    }
    if (auto home = platform::profile_dir()) {
        folders.push_back(*home / ".local" / "bin");
        folders.push_back(*home / ".brenwick" / "bin");
        folders.push_back(*home / ".cargo" / "bin");
    }
    return folders;
}

// The program's file in `folder`: the Windows name first, then the plain one
// that a POSIX install uses.
std::optional<stdfs::path> program_in(const stdfs::path& folder, std::string_view stem) {
    for (const auto& name : {fmt::format("{}.exe", stem), std::string(stem)}) {
        stdfs::path candidate = folder / name;
        if (names_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The `.exe` name is tried across the whole of PATH before the plain name, whereas program_in
// tries both names in each folder.
std::optional<stdfs::path> search_path_for(std::string_view stem) {
    if (auto p = find_on_path(fmt::format("{}.exe", stem))) return p;
    return find_on_path(stem);
}

std::uint64_t wall_clock_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

std::optional<stdfs::path> find_on_path(std::string_view name) {
    const char* raw = std::getenv("PATH");
    if (raw == nullptr) return std::nullopt;
    std::string_view path_list(raw);
    while (true) {
        const std::size_t colon = path_list.find(':');
        const std::string_view entry = path_list.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            stdfs::path candidate = stdfs::path(entry) / name;
            if (names_regular_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Walks both paths together; reaching the end of the root means that `found` lies inside. With
// root `/home/w`, `/home/w/bin/skvm` is dropped, but `/home/work/skvm` is kept because `work`
// differs from `w`, which a plain string prefix would miss.
std::optional<stdfs::path> reject_inside_workspace(const stdfs::path& found, const stdfs::path& workspace) {
    const stdfs::path root = canonical_or_given(workspace);
    const stdfs::path target = canonical_or_given(found);
    auto r = root.begin(), t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // a trailing separator
        if (t == target.end() || *r != *t) return found;
    }
    return std::nullopt;
}

VmExecutables locate_vm_executables(const stdfs::path& workspace) {
    VmExecutables found;
    found.vm = regular_from_env("BRENWICK_SKVM_PATH");
    found.compiler = regular_from_env("BRENWICK_SKC_PATH");
    // Both named by the user: used as given.
    if (found.vm && found.compiler) return found;

    for (const stdfs::path& folder : install_folders()) {
        if (!found.vm) found.vm = program_in(folder, "skvm");
        if (!found.compiler) found.compiler = program_in(folder, "skc");
        if (found.vm && found.compiler) break;
    }
    if (!found.vm) found.vm = search_path_for("skvm");
    if (!found.compiler) found.compiler = search_path_for("skc");

    // A path from the environment is also checked here when only one variable named a file. A
    // dropped result is not replaced by a later candidate.
    if (found.vm) found.vm = reject_inside_workspace(*found.vm, workspace);
    if (found.compiler) found.compiler = reject_inside_workspace(*found.compiler, workspace);
    return found;
}

PrivateScriptDir::~PrivateScriptDir() { release(); }

void PrivateScriptDir::release() noexcept {
    // A moved-from object has an empty path, so only the last owner deletes the directory.
    if (path_.empty()) return;
    std::error_code ec;
    stdfs::remove_all(path_, ec);
    path_.clear();
}

std::uint64_t peek_script_dir_counter() { return g_dir_counter.load(); }

Result<PrivateScriptDir> create_private_script_dir(const ScriptDirSource& source) {
    stdfs::path root = source.temp_root;
    if (root.empty()) {
        std::error_code ec;
        root = stdfs::temp_directory_path(ec);
        if (ec) root = "/tmp";
    }
    const auto pid = static_cast<unsigned long>(::getpid());
    constexpr int kAttempts = 32;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each attempt draws a new number, so names differ within the process even when the clock
        // returns the same value twice.
        const std::uint64_t counter = g_dir_counter.fetch_add(1);
        const std::uint64_t nanos = source.nanos ? source.nanos() : wall_clock_nanos();
        stdfs::path dir = root / fmt::format("zvl_sk_{}_{}_{}", pid, counter, nanos);
        auto made = fs::create_dir_exclusive(dir, 0700, "Failed to create private Selkra temp dir");
        // A real error ends the attempts at once; only a name already taken, reported as false,
        // leads to another round.
        if (!made) return fail(std::move(made.error()));
        if (*made) return PrivateScriptDir(std::move(dir));
    }
    return fail(ErrorKind::Busy, "Failed to allocate unique private Selkra temp dir after 32 attempts");
}

Result<stdfs::path> write_private_script_file(const PrivateScriptDir& dir, std::string_view name, std::string_view text) {
    stdfs::path file = dir.path() / name;
    BW_TRY(fs::write_new_file(file, text, fs::kPrivateMode,
                              fmt::format("Failed to create private Selkra file {}", file.string()),
                              fmt::format("Failed to write private Selkra file {}", file.string())));
    return file;
}

}  // namespace brenwick::selkra
