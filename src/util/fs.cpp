#include "util/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/hash.hpp"

namespace brenwick::fs {
namespace {

std::string hex(std::string_view raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Status write_all(int fd, std::string_view data, const stdfs::path& tmp) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(fmt::format("Failed to write {}", tmp.string()), errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Status atomic_write(const stdfs::path& path, std::string_view data, unsigned mode) {
    stdfs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    stdfs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), hex(hash::random_bytes(6)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(os_error(fmt::format("Failed to create {}", tmp.string()), errno));
    // The umask may have narrowed the mode; secrets need exactly what was asked.
    ::fchmod(fd, mode);
    auto written = write_all(fd, data, tmp);
    if (written && ::fsync(fd) != 0) written = fail(os_error(fmt::format("Failed to flush {}", tmp.string()), errno));
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(fmt::format("Failed to replace {}", path.string()), err));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> read_file(const stdfs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(fmt::format("Failed to read {}", path.string()), errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error(fmt::format("Failed to read {}", path.string()), err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status create_dirs(const stdfs::path& path, unsigned mode) {
    if (path.empty()) return {};
    std::error_code ec;
    if (stdfs::is_directory(path, ec)) return {};
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto r = create_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(os_error(fmt::format("Failed to create folder {}", path.string()), errno));
    }
    return {};
}

}  // namespace brenwick::fs
