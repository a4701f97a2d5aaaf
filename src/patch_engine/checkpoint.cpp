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

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

constexpr int kMaxLevel = 8;
constexpr long kTimeBudgetMs = 80;
constexpr size_t kMaxFiles = 1500;
constexpr uint64_t kMaxTotalBytes = 25'165'824;
constexpr uint64_t kMaxFileBytes = 524'288;

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool over_time(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() > kTimeBudgetMs;
}

bool skipped_name(const std::string& name, bool is_dir) {
    static const std::array<const char*, 14> kSkipped = {".git",   "dist",          ".next",       "build", "target",
                                                         "node_modules", "venv",  ".venv",       ".pytest_cache",
                                                         "__pycache__", "vendor", "out",         "coverage", "artifacts"};
    if (is_dir && !name.empty() && name.front() == '.' && name != ".brenwick" && name != ".github") return true;
    for (const char* s : kSkipped)
        if (name == s) return true;
    if (name == ".env" || name.rfind(".env.", 0) == 0) return true;
    auto ends = [&](const char* suf) {
        size_t n = std::strlen(suf);
        return name.size() >= n && name.compare(name.size() - n, n, suf) == 0;
    };
    return ends(".pem") || ends(".key");
}

std::optional<std::string> read_regular(const stdfs::path& path) {
    // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a FIFO between
    // listing and reading is not followed or waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

struct Walk {
    stdfs::path root;
    Clock::time_point start;
    uint64_t total = 0;
    FileMap map;
};

Status walk_snapshot_dir(Walk& w, const stdfs::path& dir, int level) {
    if (level > kMaxLevel) return {};
    if (over_time(w.start)) return fail("Workspace snapshot exceeded fast-path time budget");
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
        if (w.map.size() > kMaxFiles - 1 || w.total >= kMaxTotalBytes)
            return fail("Workspace snapshot exceeded file/byte budget");
        if (over_time(w.start)) return fail("Workspace snapshot exceeded fast-path time budget");
        stdfs::path path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (skipped_name(utf8::lossy(name), is_dir)) continue;
        if (is_dir) {
            if (auto r = walk_snapshot_dir(w, path, level + 1); !r) return r;
            continue;
        }
        // Only regular files: devices, sockets and FIFOs are never read.
        if (!S_ISREG(st.st_mode)) continue;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size > kMaxFileBytes) continue;
        if (w.total + size > kMaxTotalBytes) return fail("Workspace snapshot exceeded total byte budget");
        stdfs::path rel = path.lexically_relative(w.root);
        if (rel.empty()) continue;
        auto content = read_regular(path);
        if (!content) continue;
        w.total += content->size();
        w.map[rel] = std::move(*content);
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

Status write_exact(const stdfs::path& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(os_text(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_text(err));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return fail(os_text(errno));
    return {};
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

Result<FileMap> capture_workspace_files(const stdfs::path& root_in) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(root_in, ec);
    if (ec) return fail(fmt::format("Failed to canonicalize root: {} (os error {})", ec.message(), ec.value()));
    if (root == root.root_path()) return fail("Refusing to snapshot filesystem root directory");
    if (auto home = home_folder(); home && *home == root) return fail("Skipping snapshot on user home directory");
    Walk w;
    w.root = root;
    w.start = Clock::now();
    if (auto r = walk_snapshot_dir(w, root, 0); !r) return fail(r.error());
    return std::move(w.map);
}

Result<WorkspaceCheckpoint> checkpoint_workspace(const stdfs::path& workspace) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec)
        return fail(fmt::format("Failed to canonicalize workspace: {} (os error {})", ec.message(), ec.value()));
    auto files = capture_workspace_files(root);
    if (!files) return fail(files.error());
    return WorkspaceCheckpoint{root, std::move(*files)};
}

Status rollback_to_checkpoint(const WorkspaceCheckpoint& checkpoint) {
    auto current = capture_workspace_files(checkpoint.root);
    if (!current) return fail(current.error());
    for (const auto& [rel, _] : *current) {
        if (checkpoint.files.count(rel)) continue;
        std::error_code ec;
        stdfs::remove(checkpoint.root / rel, ec);
    }
    for (const auto& [rel, content] : checkpoint.files) {
        stdfs::path path = checkpoint.root / rel;
        std::error_code ec;
        stdfs::create_directories(path.parent_path(), ec);
        if (!parent_inside(checkpoint.root, rel))
            return fail(fmt::format("Rollback write failed for {}: folder is outside the workspace", quoted_path(rel)));
        // A link put where the file was is replaced, not followed.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
        if (auto w = write_exact(path, content); !w)
            return fail(fmt::format("Rollback write failed for {}: {}", quoted_path(rel), w.error().message()));
        auto back = fs::read_regular_file(path, fs::kStateFileCap);
        if (!back)
            return fail(fmt::format("Rollback read-back failed for {}: {}", quoted_path(rel), back.error().message()));
        if (*back != content) return fail(fmt::format("Rollback read-back mismatch for {}", quoted_path(rel)));
    }
    return {};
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

RollbackGuard::~RollbackGuard() {
    if (checkpoint_ && !committed_) (void)rollback_to_checkpoint(*checkpoint_);
}

Status RollbackGuard::rollback_now() {
    committed_ = true;
    if (!checkpoint_) return {};
    return rollback_to_checkpoint(*checkpoint_);
}

}  // namespace brenwick
