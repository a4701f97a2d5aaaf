#include "patch_engine/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool skipped_name(const std::string& name, bool is_dir) {
    static constexpr std::array<std::string_view, 14> kSkipped = {
        ".git", "dist",          ".next",       "build",  "target", "node_modules", "venv",
        ".venv", ".pytest_cache", "__pycache__", "vendor", "out",    "coverage",     "artifacts"};
    if (is_dir && !name.empty() && name.front() == '.' && name != ".brenwick" && name != ".github") return true;
    for (auto s : kSkipped)
        if (name == s) return true;
    if (name == ".env" || text::starts_with(name, ".env.")) return true;
    return text::ends_with(name, ".pem") || text::ends_with(name, ".key");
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
    if (w.over_time()) return fail("Workspace snapshot exceeded fast-path time budget");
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
        if (w.capture.files.size() > kMaxFiles - 1 || w.total >= kMaxTotalBytes)
            return fail("Workspace snapshot exceeded file/byte budget");
        if (w.over_time()) return fail("Workspace snapshot exceeded fast-path time budget");
        struct stat st {};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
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
        if (size > kMaxFileBytes) continue;
        if (w.total + size > kMaxTotalBytes) return fail("Workspace snapshot exceeded total byte budget");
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

// Restores one file; the text is the user-facing reason when it fails.
std::optional<std::string> restore_file(const stdfs::path& root, const stdfs::path& rel, const std::string& content) {
    stdfs::path path = root / rel;
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (!parent_inside(root, rel))
        return fmt::format("Rollback write failed for {}: folder is outside the workspace", quoted_path(rel));
    // A link put where the file was is removed, never written through.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0)
        return fmt::format("Rollback write failed for {}: {}", quoted_path(rel), os_text(errno));
    if (auto w = fs::atomic_write(path, content); !w)
        return fmt::format("Rollback write failed for {}: {}", quoted_path(rel), w.error().message());
    auto back = fs::read_regular_file(path, kMaxFileBytes);
    if (!back) return fmt::format("Rollback read-back failed for {}: {}", quoted_path(rel), back.error().message());
    if (*back != content) return fmt::format("Rollback read-back mismatch for {}", quoted_path(rel));
    return std::nullopt;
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
    return WorkspaceCheckpoint{root, std::move(capture.files), std::move(capture.seen)};
}

Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint) {
    // Restoring must not fail for a slow or loaded disk: no time budget here.
    CaptureOptions unbounded;
    unbounded.time_budget.reset();
    BW_ASSIGN_OR_RETURN(auto current, capture_workspace(checkpoint.root, unbounded));
    std::vector<std::string> failures;
    for (const auto& [rel, _] : current.files) {
        if (checkpoint.files.count(rel) || checkpoint.seen.count(rel)) continue;
        if (!parent_inside(checkpoint.root, rel)) continue;
        if (::unlink((checkpoint.root / rel).c_str()) != 0 && errno != ENOENT)
            failures.push_back(fmt::format("Rollback delete failed for {}: {}", quoted_path(rel), os_text(errno)));
    }
    for (const auto& [rel, content] : checkpoint.files)
        if (auto why = restore_file(checkpoint.root, rel, content)) failures.push_back(std::move(*why));
    if (failures.empty()) return {};
    if (failures.size() == 1) return fail(ErrorKind::Io, std::move(failures.front()));
    return fail(ErrorKind::Io,
                fmt::format("Rollback failed for {} files: {}", failures.size(), text::join(failures, "; ")));
}

Result<std::vector<std::string>> changed_files_since_checkpoint(const WorkspaceCheckpoint& checkpoint) {
    auto current = capture_workspace_files(checkpoint.root);
    if (!current) return fail(current.error());
    std::vector<std::string> lines;
    for (const auto& [rel, content] : *current) {
        auto it = checkpoint.files.find(rel);
        if (it == checkpoint.files.end())
            lines.push_back("A " + utf8::lossy(rel.string()));
        else if (it->second != content)
            lines.push_back("M " + utf8::lossy(rel.string()));
    }
    for (const auto& [rel, _] : checkpoint.files)
        if (!current->count(rel)) lines.push_back("D " + utf8::lossy(rel.string()));
    return lines;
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
