#include "patch_engine/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

constexpr int kMaxLevel = 8;
constexpr size_t kMaxFiles = 1500;
constexpr uint64_t kMaxTotalBytes = 25'165'824;
constexpr uint64_t kMaxFileBytes = 524'288;
constexpr std::string_view kCreatedLinkReason = "a link the turn created; not removed";

// The file budget as messages show it.
constexpr std::string_view kMaxFilesShown = "1,500";
static_assert(kMaxFiles == 1500, "kMaxFilesShown names kMaxFiles");

// The capture's budget failures, each naming the budget it ran over, so a
// user told that no checkpoint was taken knows why.
std::string over_time_budget(const CaptureOptions& options) {
    return fmt::format("Workspace snapshot exceeded fast-path time budget ({} ms)",
                       options.time_budget ? options.time_budget->count() : 0);
}
std::string over_file_budget() {
    return fmt::format("Workspace snapshot exceeded file/byte budget (more than {} files)", kMaxFilesShown);
}
std::string over_byte_budget(std::string_view which) {
    return fmt::format("Workspace snapshot exceeded {} budget ({} MiB in all)", which, kMaxTotalBytes >> 20);
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

FileStamp stamp_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool secret_name(const std::string& name);

bool skipped_name(const std::string& name, bool is_dir) {
    static constexpr std::array<std::string_view, 14> kSkipped = {
        ".git", "dist",          ".next",       "build",  "target", "node_modules", "venv",
        ".venv", ".pytest_cache", "__pycache__", "vendor", "out",    "coverage",     "artifacts"};
    if (is_dir && !name.empty() && name.front() == '.' && name != ".brenwick" && name != ".github") return true;
    for (auto s : kSkipped)
        if (name == s) return true;
    return secret_name(name);
}

struct Walk {
    stdfs::path root;
    const CaptureOptions& options;
    CaptureOptions::Clock::time_point start;
    uint64_t total = 0;
    Capture capture;

    bool over_time() const {
        if (!options.time_budget) return false;
        return std::chrono::duration_cast<std::chrono::milliseconds>(options.now() - start) > *options.time_budget;
    }
};

Status walk_snapshot_dir(Walk& w, const stdfs::path& dir, int level) {
    if (level > kMaxLevel) return {};
    if (w.over_time()) return fail(over_time_budget(w.options));
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(os_text(errno));
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // A listing counts the files it met against the same limit.
        const size_t counted = w.options.read_contents ? w.capture.files.size() : w.capture.seen.size();
        if (counted > kMaxFiles - 1) return fail(over_file_budget());
        if (w.total >= kMaxTotalBytes) return fail(over_byte_budget("file/byte"));
        if (w.over_time()) return fail(over_time_budget(w.options));
        struct stat st {};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // Never followed, but noted: a link made since is named on rollback.
            if (stdfs::path rel = (dir / name).lexically_relative(w.root); !rel.empty()) w.capture.links.insert(rel);
            continue;
        }
        bool is_dir = S_ISDIR(st.st_mode);
        if (skipped_name(utf8::lossy(name), is_dir)) continue;
        stdfs::path path = dir / name;
        if (is_dir) {
            BW_TRY(walk_snapshot_dir(w, path, level + 1));
            continue;
        }
        // Only regular files: devices, sockets and FIFOs are never read.
        if (!S_ISREG(st.st_mode)) continue;
        stdfs::path rel = path.lexically_relative(w.root);
        if (rel.empty()) continue;
        w.capture.seen.insert(rel);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size > kMaxFileBytes) {
            w.capture.oversized[rel] = stamp_of(st);
            continue;
        }
        if (!w.options.read_contents) continue;
        if (w.total + size > kMaxTotalBytes) return fail(over_byte_budget("total byte"));
        auto content = fs::read_regular_file_at(::dirfd(d), name.c_str(), kMaxFileBytes);
        if (!content) continue;
        // A file swapped for a link while it was read is not taken.
        struct stat again {};
        if (::fstatat(::dirfd(d), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(again.st_mode)) continue;
        w.total += content->size();
        w.capture.files[rel] = std::move(*content);
    }
    return {};
}

std::optional<stdfs::path> home_folder() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    std::error_code ec;
    auto c = stdfs::canonical(h, ec);
    return ec ? stdfs::path(h) : c;
}

// The real folder of `rel`'s parent must lie inside `root`; a folder swapped
// for a link since the checkpoint would otherwise carry the write elsewhere.
bool parent_inside(const stdfs::path& root, const stdfs::path& rel) {
    std::error_code ec;
    auto parent = stdfs::canonical((root / rel).parent_path(), ec);
    if (ec) return false;
    auto r = parent.lexically_relative(root);
    return !r.empty() && *r.begin() != "..";
}

// Why a file left out for its size is not restored.
std::string oversized_reason() {
    return fmt::format("over the {} KiB a checkpoint copies per file", kMaxFileBytes / 1024);
}

constexpr int kMoveAsideTries = 100;

// One step of a rollback that failed: what ("write failed", "delete
// failed"...) and the detail, when there is one.
struct Failure {
    std::string what;
    std::string detail;
    std::string reason() const { return detail.empty() ? what : what + ": " + detail; }
    std::string message(const stdfs::path& rel) const {
        return fmt::format("Rollback {} for {}{}", what, quoted_path(rel), detail.empty() ? "" : ": " + detail);
    }
};

// Moves whatever stands at `rel` to the first free "<name>.moved-aside[-n]"
// beside it; the new relative path.
Result<stdfs::path> move_aside(const stdfs::path& root, const stdfs::path& rel) {
    for (int n = 1; n <= kMoveAsideTries; ++n) {
        stdfs::path to = rel;
        to.replace_filename(rel.filename().string() + (n == 1 ? std::string(".moved-aside") : fmt::format(".moved-aside-{}", n)));
        BW_ASSIGN_OR_RETURN(bool moved, fs::move_no_replace(root / rel, root / to));
        if (moved) return to;
    }
    return fail(fmt::format("no free name to move it aside ({}.moved-aside-{} is taken too)",
                            utf8::lossy(rel.filename().string()), kMoveAsideTries));
}

// Writes one saved file back. Its folders are made without following a link
// (a folder swapped for a link since the checkpoint would carry the write,
// and the folders made for it, elsewhere). Whatever stands in the file's
// place and is not a regular file (a link, a folder, a FIFO) is moved aside
// whole, never followed or deleted.
std::optional<Failure> restore_file(const stdfs::path& root, const stdfs::path& rel, const std::string& content,
                                    std::vector<MovedAside>& moved) {
    stdfs::path path = root / rel;
    if (auto made = fs::create_dirs_below(root, rel.parent_path()); !made)
        return Failure{"write failed", fmt::format("cannot create its folder: {}", made.error().message())};
    if (!parent_inside(root, rel)) return Failure{"write failed", "folder is outside the workspace"};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        auto to = move_aside(root, rel);
        if (!to) return Failure{"write failed", to.error().message()};
        moved.push_back({rel, std::move(*to), S_ISLNK(st.st_mode)});
    }
    if (auto w = fs::atomic_write(path, content); !w) return Failure{"write failed", w.error().message()};
    auto back = fs::read_regular_file(path, content.size() + 1);
    if (!back) return Failure{"read-back failed", back.error().message()};
    if (*back != content) return Failure{"read-back mismatch", ""};
    return std::nullopt;
}

// Deletes a file created since the checkpoint (a link is removed, never
// followed; a folder is left alone).
std::optional<Failure> remove_created(const stdfs::path& root, const stdfs::path& rel) {
    struct stat st {};
    if (::lstat((root / rel).c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) || !parent_inside(root, rel)) return std::nullopt;
    if (::unlink((root / rel).c_str()) != 0 && errno != ENOENT) return Failure{"delete failed", os_text(errno)};
    return std::nullopt;
}

bool exists_as_non_folder(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether `rel` lies inside the folder `dir` (both relative).
bool lies_within(const stdfs::path& rel, const stdfs::path& dir) {
    auto r = rel.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++r)
        if (r == rel.end() || *r != *d) return false;
    return r != rel.end();
}

// The file at `path` now, as far as a comparison with a copy needs it.
struct CurrentFile {
    bool exists = false;
    std::optional<std::string> bytes;  // none: not a regular file, or unreadable
};
CurrentFile current_file(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {true, std::nullopt};
    auto read = fs::read_regular_file(path, static_cast<std::size_t>(st.st_size) + 1);
    return {true, read ? std::optional<std::string>(std::move(*read)) : std::nullopt};
}

// Whether the walk lists a file at `rel`: no left-out folder on the way, not
// deeper than the level limit, not a secret.
bool walk_reaches(const stdfs::path& rel) {
    int level = 0;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        const bool last = std::next(it) == rel.end();
        if (skipped_name(utf8::lossy(it->string()), !last)) return false;
        if (!last && ++level > kMaxLevel) return false;
    }
    return true;
}

bool secret_name(const std::string& name) {
    return name == ".env" || text::starts_with(name, ".env.") || text::ends_with(name, ".pem") ||
           text::ends_with(name, ".key");
}

void report_to_stderr(const Error& e) {
    std::fprintf(stderr, "Warning: workspace rollback failed: %s\n", text::terminal_safe(e.message()).c_str());
}

}  // namespace

std::string quoted_path(const stdfs::path& path) {
    std::string text = utf8::lossy(path.string());
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

Result<Capture> capture_workspace(const stdfs::path& root_in, const CaptureOptions& options) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(root_in, ec);
    if (ec) return fail(fmt::format("Failed to canonicalize root: {} (os error {})", ec.message(), ec.value()));
    if (root == root.root_path()) return fail("Refusing to snapshot filesystem root directory");
    if (auto home = home_folder(); home && *home == root) return fail("Skipping snapshot on user home directory");
    Walk w{root, options, options.now(), 0, {}};
    BW_TRY(walk_snapshot_dir(w, root, 0));
    return std::move(w.capture);
}

Result<FileMap> capture_workspace_files(const stdfs::path& root, const CaptureOptions& options) {
    BW_ASSIGN_OR_RETURN(auto capture, capture_workspace(root, options));
    return std::move(capture.files);
}

Result<WorkspaceCheckpoint> checkpoint_workspace(const stdfs::path& workspace, const CaptureOptions& options) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec)
        return fail(fmt::format("Failed to canonicalize workspace: {} (os error {})", ec.message(), ec.value()));
    BW_ASSIGN_OR_RETURN(auto capture, capture_workspace(root, options));
    WorkspaceCheckpoint cp;
    cp.root = std::move(root);
    cp.files = std::move(capture.files);
    cp.seen = std::move(capture.seen);
    cp.oversized = std::move(capture.oversized);
    cp.links = std::move(capture.links);
    return cp;
}

Result<WorkspaceCheckpoint> checkpoint_for_tools(const stdfs::path& workspace, const CaptureOptions& options) {
    auto walked = checkpoint_workspace(workspace, options);
    if (walked) return walked;
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec) return walked;
    WorkspaceCheckpoint cp;
    cp.root = std::move(root);
    cp.walk_error = walked.error().message();
    return cp;
}

std::string RollbackReport::failure_text() const {
    std::string text;
    if (messages.size() == 1) text = messages.front();
    if (messages.size() > 1) text = fmt::format("Rollback failed for {} files: {}", messages.size(), text::join(messages, "; "));
    if (!not_restored.empty() && !kept.empty()) {
        std::vector<std::string> names;
        for (const NotRestored& f : kept) names.push_back(utf8::lossy(f.path.string()));
        text += fmt::format(". Files created since the checkpoint were kept, not deleted: {}", text::join(names, ", "));
    }
    return text;
}

Result<RollbackReport> roll_back(const WorkspaceCheckpoint& checkpoint, const RollbackOptions& options) {
    const stdfs::path& root = checkpoint.root;
    RollbackReport report;
    // The files created since, each to go once every saved file is back.
    std::vector<stdfs::path> created;
    if (!checkpoint.walk_error) {
        // Restoring must not fail for a slow or loaded disk: no time budget here.
        CaptureOptions unbounded;
        unbounded.time_budget.reset();
        BW_ASSIGN_OR_RETURN(auto current, capture_workspace(root, unbounded));
        for (const auto& [rel, _] : current.files) {
            if (checkpoint.files.count(rel) || checkpoint.seen.count(rel) || checkpoint.before_write.count(rel))
                continue;
            if (options.may_delete && !options.may_delete(rel)) continue;
            created.push_back(rel);
        }
    }
    for (const auto& [rel, before] : checkpoint.before_write)
        if (!before && exists_as_non_folder(root / rel)) created.push_back(rel);

    auto failed = [&](const stdfs::path& rel, const Failure& f, std::vector<NotRestored>& into) {
        into.push_back({rel, f.reason()});
        report.messages.push_back(f.message(rel));
    };
    // Writes first: until every saved file is back, a file created since may
    // hold the only copy of one (a turn that moved it away).
    if (!checkpoint.walk_error)
        for (const auto& [rel, content] : checkpoint.files)
            if (auto why = restore_file(root, rel, content, report.moved_aside)) failed(rel, *why, report.not_restored);
    for (const auto& [rel, content] : checkpoint.before_write)
        if (content)
            if (auto why = restore_file(root, rel, *content, report.moved_aside)) failed(rel, *why, report.not_restored);

    // What was inside a folder moved aside went with it, and stays there.
    std::erase_if(created, [&](const stdfs::path& rel) {
        return std::any_of(report.moved_aside.begin(), report.moved_aside.end(),
                           [&](const MovedAside& m) { return lies_within(rel, m.from); });
    });
    if (!report.not_restored.empty()) {
        for (const stdfs::path& rel : created)
            report.kept.push_back({rel, "created since the checkpoint; kept because not every saved file could be "
                                        "written back"});
        return report;
    }
    for (const stdfs::path& rel : created)
        if (auto why = remove_created(root, rel)) failed(rel, *why, report.kept);
    return report;
}

Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint, const RollbackOptions& options) {
    BW_ASSIGN_OR_RETURN(RollbackReport report, roll_back(checkpoint, options));
    if (report.complete()) return {};
    return fail(ErrorKind::Io, report.failure_text());
}

std::vector<std::string> describe_rollback_failures(const RollbackReport& report) {
    std::vector<std::string> lines;
    for (const NotRestored& f : report.not_restored) lines.push_back(describe_not_restored(f));
    for (const NotRestored& f : report.kept) lines.push_back(describe_not_restored(f));
    return lines;
}

std::vector<std::string> describe_moved_aside(const RollbackReport& report) {
    std::vector<std::string> lines;
    for (const MovedAside& m : report.moved_aside)
        lines.push_back(fmt::format("Moved aside {} to {} ({} stood where a saved file goes)",
                                    utf8::lossy(m.from.string()), utf8::lossy(m.to.string()),
                                    m.was_link ? "a link" : "it"));
    return lines;
}

Result<std::vector<std::string>> changed_files_since_checkpoint(const WorkspaceCheckpoint& checkpoint) {
    // Added or modified files, then deleted ones, each in path order.
    std::map<stdfs::path, char> added_or_modified;
    std::set<stdfs::path> deleted;
    if (!checkpoint.walk_error) {
        // Listing after the work is not the fast path: a loaded disk must not
        // make a turn's changes look like none.
        CaptureOptions unbounded;
        unbounded.time_budget.reset();
        auto current = capture_workspace_files(checkpoint.root, unbounded);
        if (!current) return fail(current.error());
        for (const auto& [rel, content] : *current) {
            if (checkpoint.before_write.count(rel)) continue;
            auto it = checkpoint.files.find(rel);
            if (it == checkpoint.files.end()) {
                // Seen but not copied (too large then): not new, and named by
                // rollback_gaps when it changed.
                if (!checkpoint.seen.count(rel)) added_or_modified[rel] = 'A';
            } else if (it->second != content) {
                added_or_modified[rel] = 'M';
            }
        }
        for (const auto& [rel, _] : checkpoint.files)
            if (!current->count(rel)) deleted.insert(rel);
    }
    for (const auto& [rel, before] : checkpoint.before_write) {
        CurrentFile now = current_file(checkpoint.root / rel);
        if (!before) {
            if (now.exists) added_or_modified[rel] = 'A';
        } else if (!now.exists) {
            deleted.insert(rel);
        } else if (now.bytes != before) {
            added_or_modified[rel] = 'M';
        }
    }
    std::vector<std::string> lines;
    for (const auto& [rel, kind] : added_or_modified) lines.push_back(fmt::format("{} {}", kind, utf8::lossy(rel.string())));
    for (const auto& rel : deleted) lines.push_back("D " + utf8::lossy(rel.string()));
    return lines;
}

std::string describe_not_restored(const NotRestored& file) {
    return fmt::format("{} ({})", utf8::lossy(file.path.string()), file.reason);
}

RollbackGaps rollback_gaps(const WorkspaceCheckpoint& checkpoint) {
    RollbackGaps gaps;
    for (const auto& [rel, reason] : checkpoint.not_captured) gaps.files.push_back({rel, reason});
    for (const auto& [rel, stamp] : checkpoint.oversized) {
        if (checkpoint.before_write.count(rel) || checkpoint.not_captured.count(rel)) continue;
        struct stat st {};
        if (::lstat((checkpoint.root / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) && stamp_of(st) == stamp)
            continue;
        gaps.files.push_back({rel, oversized_reason()});
    }
    // A large file made since is neither copied nor deleted: named, so the
    // user knows it is still there.
    if (!checkpoint.walk_error) {
        CaptureOptions listing;
        listing.time_budget.reset();
        listing.read_contents = false;
        if (auto current = capture_workspace(checkpoint.root, listing)) {
            for (const auto& [rel, _] : current->oversized)
                if (!checkpoint.seen.count(rel) && !checkpoint.before_write.count(rel) &&
                    !checkpoint.not_captured.count(rel))
                    gaps.files.push_back({rel, "created since the checkpoint and " + oversized_reason() + "; not deleted"});
            // A rollback neither follows nor deletes links: one made since
            // (perhaps to a file outside) stays, and is named.
            for (const auto& rel : current->links)
                if (!checkpoint.links.count(rel)) gaps.files.push_back({rel, std::string(kCreatedLinkReason)});
        }
    }
    std::sort(gaps.files.begin(), gaps.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    if (checkpoint.commands_ran) {
        gaps.commands_note =
            checkpoint.walk_error
                ? fmt::format("The workspace was not copied whole ({}), so files that commands changed are not "
                              "restored.",
                              *checkpoint.walk_error)
                : fmt::format("Files that commands changed where checkpoints do not copy (folders deeper than {} "
                              "levels, dot-folders, vendor, build and dependency folders, secret files) are not "
                              "restored.",
                              kMaxLevel);
    }
    return gaps;
}

std::optional<std::string> uncovered_commands_notice(const WorkspaceCheckpoint& checkpoint) {
    if (!checkpoint.walk_error || !checkpoint.commands_ran) return std::nullopt;
    return fmt::format("No checkpoint of the workspace covers this turn's commands ({}): /undo will not restore "
                       "what they changed.",
                       *checkpoint.walk_error);
}

bool checkpoint_has_changes(const WorkspaceCheckpoint& checkpoint) {
    // A change no rollback can undo still makes the turn worth an /undo
    // entry: the user is told what stayed as it is. Commands that ran where
    // the walk copied nothing may have changed anything.
    if (!checkpoint.not_captured.empty() || uncovered_commands_notice(checkpoint) ||
        !rollback_gaps(checkpoint).files.empty())
        return true;
    auto changed = changed_files_since_checkpoint(checkpoint);
    return changed && !changed->empty();
}

void capture_before_write(WorkspaceCheckpoint& cp, const stdfs::path& target) {
    std::error_code ec;
    stdfs::path absolute = stdfs::weakly_canonical(target, ec);
    if (ec) absolute = target;
    const stdfs::path rel = absolute.lexically_relative(cp.root);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return;
    if (cp.before_write.count(rel) || cp.not_captured.count(rel) || cp.files.count(rel)) return;
    if (secret_name(utf8::lossy(rel.filename().string()))) {
        cp.not_captured[rel] = "secret files are never copied into a checkpoint";
        return;
    }
    // A file the walk would have listed but did not meet was not there: the
    // rollback's own walk deletes it.
    if (!cp.walk_error && walk_reaches(rel) && !cp.seen.count(rel)) return;
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) {
        cp.before_write[rel] = std::nullopt;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        cp.not_captured[rel] = "not a regular file";
        return;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxToolCaptureFileBytes || cp.before_write_bytes + size > kMaxToolCaptureBytes) {
        cp.not_captured[rel] =
            size > kMaxToolCaptureFileBytes
                ? fmt::format("larger than the {} MiB a checkpoint copies of one file", kMaxToolCaptureFileBytes >> 20)
                : fmt::format("over the {} MiB a checkpoint copies in all", kMaxToolCaptureBytes >> 20);
        return;
    }
    auto bytes = fs::read_regular_file(absolute, kMaxToolCaptureFileBytes);
    if (!bytes) {
        cp.not_captured[rel] = fmt::format("could not be copied: {}", bytes.error().message());
        return;
    }
    cp.before_write_bytes += bytes->size();
    cp.before_write[rel] = std::move(*bytes);
}

OpenCheckpoints::Scope::Scope(Scope&& other) noexcept : owner_(other.owner_), checkpoint_(other.checkpoint_) {
    other.owner_ = nullptr;
    other.checkpoint_ = nullptr;
}

OpenCheckpoints::Scope::~Scope() {
    if (owner_ && checkpoint_) owner_->close(checkpoint_);
}

OpenCheckpoints::Scope OpenCheckpoints::open(std::optional<WorkspaceCheckpoint>& checkpoint) {
    if (!checkpoint) return {};
    return open(*checkpoint);
}

OpenCheckpoints::Scope OpenCheckpoints::open(WorkspaceCheckpoint& checkpoint) {
    std::lock_guard lock(mu_);
    open_.push_back(&checkpoint);
    return Scope(this, &checkpoint);
}

void OpenCheckpoints::close(WorkspaceCheckpoint* checkpoint) {
    std::lock_guard lock(mu_);
    std::erase(open_, checkpoint);
}

void OpenCheckpoints::before_write(const stdfs::path& target) {
    std::lock_guard lock(mu_);
    for (WorkspaceCheckpoint* cp : open_) capture_before_write(*cp, target);
}

void OpenCheckpoints::note_command() {
    std::lock_guard lock(mu_);
    for (WorkspaceCheckpoint* cp : open_) cp->commands_ran = true;
}

RollbackGuard::RollbackGuard(std::optional<WorkspaceCheckpoint> checkpoint, FailureReporter reporter)
    : checkpoint_(std::move(checkpoint)), reporter_(reporter ? std::move(reporter) : FailureReporter(report_to_stderr)) {}

RollbackGuard::~RollbackGuard() {
    if (!checkpoint_ || committed_) return;
    if (auto r = rollback_to_checkpoint(*checkpoint_); !r) reporter_(r.error());
}

Status RollbackGuard::rollback_now() {
    committed_ = true;
    if (!checkpoint_) return {};
    return rollback_to_checkpoint(*checkpoint_);
}

}  // namespace brenwick
