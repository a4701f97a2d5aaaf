#pragma once
// Counts the system calls of the given numbers that a piece of work makes
// (`count_syscalls`), such as its link reads (`count_link_reads`: readlink
// and readlinkat) or its folder listings (`count_folder_reads`: getdents64),
// as the kernel sees them: the library's own path resolution
// (realpath inside std::filesystem::canonical) counts as much as a read the
// code makes itself. The work runs in a forked child whose calling thread
// gets a seccomp filter that hands each link read to a supervisor thread,
// which counts it and lets it go on unchanged; the child then exits, so the
// filter never outlives the measurement, and whatever the work changes in
// memory is gone with it (the child starts from the caller's state).
//
// None when the kernel or the sandbox refuses the filter; callers skip then.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace brenwick::testing {

inline std::optional<std::uint64_t> count_syscalls(const std::vector<long>& numbers,
                                                   const std::function<void()>& work) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return std::nullopt;
#endif
    int result[2];
    if (::pipe(result) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(result[0]);
        // The supervisor starts before the filter exists, so its own calls
        // are never filtered; it learns the listener through this pipe.
        int handoff[2];
        if (::pipe(handoff) != 0) ::_exit(2);
        std::atomic<std::uint64_t> reads{0};
        std::thread supervisor([&] {
            int listener = -1;
            if (::read(handoff[0], &listener, sizeof listener) != sizeof listener || listener < 0) return;
            for (;;) {
                seccomp_notif req;
                std::memset(&req, 0, sizeof req);
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                    if (errno == EINTR || errno == ENOENT) continue;
                    return;
                }
                reads.fetch_add(1);
                seccomp_notif_resp resp;
                std::memset(&resp, 0, sizeof resp);
                resp.id = req.id;
                resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
            }
        });
        supervisor.detach();
        // arch check, then one jump per number to the notification at the end.
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        };
        for (std::size_t i = 0; i < numbers.size(); ++i)
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(numbers[i]),
                                      static_cast<unsigned char>(numbers.size() - i), 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(3);
        const int listener = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        if (::write(handoff[1], &listener, sizeof listener) != sizeof listener || listener < 0) ::_exit(4);
        const std::uint64_t before = reads.load();
        work();
        const std::uint64_t counted = reads.load() - before;
        ::_exit(::write(result[1], &counted, sizeof counted) == sizeof counted ? 0 : 5);
    }
    ::close(result[1]);
    std::uint64_t counted = 0;
    const bool got = ::read(result[0], &counted, sizeof counted) == sizeof counted;
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return counted;
}

inline std::optional<std::uint64_t> count_link_reads(const std::function<void()>& work) {
#ifdef __NR_readlink
    return count_syscalls({__NR_readlink, __NR_readlinkat}, work);
#else
    return count_syscalls({__NR_readlinkat}, work);
#endif
}

// Each listing of a folder reads its entries with getdents64 at least once
// (and once more to learn the end).
inline std::optional<std::uint64_t> count_folder_reads(const std::function<void()>& work) {
    return count_syscalls({__NR_getdents64}, work);
}

}  // namespace brenwick::testing
