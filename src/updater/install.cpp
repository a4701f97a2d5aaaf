#include "updater/install.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "platform/folders.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"

namespace brenwick::updater {

namespace {

// Our process id as the kernel names it ("/proc/self" links to it).
std::string process_id_text() {
    std::error_code ec;
    stdfs::path self = stdfs::read_symlink("/proc/self", ec);
    return ec ? std::string("0") : self.string();
}

// Writes, checks and renames one copy into place.
Status place_file(std::string_view payload, const stdfs::path& target, const CandidateCheck& check) {
    stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
    std::error_code ec;
    stdfs::create_directories(dir, ec);  // a failure shows in the write below
    // Held while our files lie in the folder: a start that cleans up after a
    // killed swap leaves a folder alone while any swap is running in it.
    auto swapping = fs::FileLock::acquire(dir, fs::FileLock::Mode::Shared, true);
    stdfs::path temp = dir / fmt::format("{}{}", kTempPrefix, process_id_text());
    // A leftover of that name (a file, or a link planted there) goes first, so
    // the write can never land somewhere else through it.
    stdfs::remove(temp, ec);
    auto remove_temp = [&] {
        std::error_code ignored;
        stdfs::remove(temp, ignored);
    };
    if (auto written = fs::atomic_write(temp, payload, 0755); !written) {
        remove_temp();
        return written;
    }
    if (check) {
        if (auto checked = check(temp); !checked) {
            remove_temp();
            return checked;
        }
    }
    if (auto moved = fs::rename_into_place(temp, target); !moved) {
        remove_temp();
        return fail(std::move(moved.error()).context(fmt::format("Failed to move the new executable to {}", target.string())));
    }
    return {};
}

std::mutex& swap_mutex() {
    static auto* m = new std::mutex;  // leaked: a detached task may hold it at exit
    return *m;
}

}  // namespace

std::optional<stdfs::path> running_executable_path() {
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // After a swap the kernel names the old image "<path> (deleted)".
    std::string text = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return stdfs::path(text);
}

bool is_development_build(const stdfs::path& exe) {
    if (exe.string().find("/target/") != std::string::npos) return true;
    std::error_code ec;
    for (stdfs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (stdfs::exists(dir / "CMakeCache.txt", ec)) return true;
        if (dir == dir.root_path()) break;
    }
    return false;
}

stdfs::path resolve_install_target_from(const std::optional<stdfs::path>& running,
                                        const std::optional<stdfs::path>& profile) {
    std::error_code ec;
    if (running && !is_development_build(*running)) {
        stdfs::path canonical = stdfs::canonical(*running, ec);
        return ec ? *running : canonical;
    }
    if (profile) {
        stdfs::path cargo = *profile / ".cargo" / "bin" / kExecutableName;
        stdfs::path local = *profile / ".local" / "bin" / kExecutableName;
        if (stdfs::exists(stdfs::symlink_status(cargo, ec))) return cargo;
        if (stdfs::exists(stdfs::symlink_status(local, ec))) return local;
        if (stdfs::exists(stdfs::symlink_status(*profile / ".cargo", ec))) return cargo;
        return local;
    }
    return stdfs::path(kExecutableName);
}

stdfs::path resolve_install_target() {
    auto profile = platform::profile_dir();
    return resolve_install_target_from(running_executable_path(),
                                       profile ? std::optional<stdfs::path>(*profile) : std::nullopt);
}

Status install_update(std::string_view payload, const stdfs::path& target, const CandidateCheck& check,
                      const std::optional<stdfs::path>& profile) {
    std::lock_guard lock(swap_mutex());
    BW_TRY(place_file(payload, target, check));
    if (!profile) return {};
    std::error_code ec;
    for (const char* folder : {".cargo", ".local", ".brenwick"}) {
        stdfs::path copy = *profile / folder / "bin" / kExecutableName;
        auto st = stdfs::symlink_status(copy, ec);
        // Only other regular files: a link may lead to the target itself or
        // to something that is not ours to overwrite.
        if (ec || !stdfs::is_regular_file(st)) continue;
        if (stdfs::equivalent(copy, target, ec) || ec) continue;
        (void)place_file(payload, copy, nullptr);
    }
    return {};
}

void cleanup_update_leftovers(const stdfs::path& exe) {
    stdfs::path dir = exe.parent_path().empty() ? stdfs::path(".") : exe.parent_path();
    // A swap in progress (here or in another process, container or not)
    // holds the folder's shared lock: its files are not leftovers.
    auto alone = fs::FileLock::acquire(dir, fs::FileLock::Mode::Exclusive, false);
    if (!alone) return;
    std::error_code ec;
    stdfs::path old = exe;
    old += ".old";
    if (stdfs::is_regular_file(stdfs::symlink_status(old, ec))) stdfs::remove(old, ec);
    // The checked copy ("<prefix><pid>") and the temporary file its write was
    // cut short in (".<prefix><pid>.<hex>.tmp").
    fs::remove_abandoned_files(dir, [](std::string_view name) {
        return name.starts_with(kTempPrefix) || (name.starts_with('.') && name.substr(1).starts_with(kTempPrefix) &&
                                                 fs::is_temp_name(name));
    });
}

void cleanup_update_leftovers() {
    if (auto exe = running_executable_path()) cleanup_update_leftovers(*exe);
}

}  // namespace brenwick::updater
