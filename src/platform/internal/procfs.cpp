/*
 * Reads process facts from the /proc text files. One function reads a single stat line and parses
 * it, and the scan walks the numeric entries of /proc and calls it for each. A process may exit at
 * any moment, so a failed read gives nothing and the scan moves on.
 */
#include "platform/internal/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace brenwick::platform::procfs {
namespace {

// The command name sits in parentheses and may itself hold ')' or blanks, so
// the fixed fields are counted from the last ')'.
std::optional<ProcStat> parse_stat(pid_t pid, std::string_view text) {
    // In "7 (a) b) S 1 7" the last ')' leaves " S 1 7", whatever the name holds.
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields after the name, counted from 0: state, ppid, pgrp, ... starttime at 19.
    unsigned long long values[20] = {};
    // Becomes 0 at the first field found, the state letter, which is kept as a character and not
    // parsed as a number.
    int index = -1;
    char state = '?';
    std::size_t i = 0;
    while (i < rest.size() && index < 19) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ') ++i;
        ++index;
        if (index == 0) {
            state = rest[start];
            continue;
        }
        // strtoull needs a terminating NUL, which a view into the line does not have.
        std::string field(rest.substr(start, i - start));
        values[index] = std::strtoull(field.c_str(), nullptr, 10);
    }
    // A cut-off line gives nothing, so that zeros are not taken for a real parent or start time.
    if (index < 19) return std::nullopt;
    ProcStat st;
    st.pid = pid;
    st.state = state;
    st.ppid = static_cast<pid_t>(values[1]);
    st.pgrp = static_cast<pid_t>(values[2]);
    st.start_time = values[19];
    return st;
}

}  // namespace

std::optional<ProcStat> read_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    std::size_t len = 0;
    while (len < sizeof buf && (n = ::read(fd, buf + len, sizeof buf - len)) > 0) len += static_cast<std::size_t>(n);
    ::close(fd);
    // Opening can succeed and reading still fail when the process exits in between.
    if (len == 0) return std::nullopt;
    return parse_stat(pid, std::string_view(buf, len));
}

std::vector<ProcStat> scan() {
    std::vector<ProcStat> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        long pid = std::strtol(name, &end, 10);
        // The whole name must be a number: "12ab" passes the first-character test but is dropped
        // here.
        if (*end != '\0') continue;
        if (auto st = read_stat(static_cast<pid_t>(pid))) out.push_back(*st);
    }
    ::closedir(dir);
    return out;
}

}  // namespace brenwick::platform::procfs
