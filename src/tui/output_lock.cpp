/*
 * Serialises writes to standard output and standard error behind one mutex and remembers why
 * standard output first failed. Writers take the lock, then hand their bytes to a helper that
 * clears errno first, so a recorded value stems from that attempt.
 */
#include "tui/output_lock.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace brenwick::tui {

std::timed_mutex& terminal_output_mutex() {
    // Leaked on purpose: threads may still write while the process ends.
    static auto* mutex = new std::timed_mutex;
    return *mutex;
}

namespace {

// The reason stdio may no longer know by the time the process ends.
std::atomic<int> g_first_stdout_failure{0};

void note_stdout_failure() {
    int expected = 0;
    // Swaps only while the slot holds 0, so later failures cannot replace the first reason.
    g_first_stdout_failure.compare_exchange_strong(expected, errno);
}

bool put(std::FILE* stream, std::string_view bytes) {
    errno = 0;
    // Empty input succeeds without touching the stream.
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size()) return true;
    if (stream == stdout) note_stdout_failure();
    return false;
}

}  // namespace

int first_stdout_failure() { return g_first_stdout_failure.load(); }

bool write_stdout(std::string_view bytes) {
    std::lock_guard lock(terminal_output_mutex());
    return put(stdout, bytes);
}

bool write_stdout_line(std::string_view line) {
    std::lock_guard lock(terminal_output_mutex());
    return put(stdout, line) && put(stdout, "\n");
}

bool flush_stdout() {
    std::lock_guard lock(terminal_output_mutex());
    errno = 0;
    if (std::fflush(stdout) == 0) return true;
    note_stdout_failure();
    return false;
}

bool write_stderr_line(std::string_view line) {
    // Joined before locking, so text and line feed go out in one fwrite.
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(terminal_output_mutex());
    std::fflush(stdout);
    const bool ok = put(stderr, whole);
    std::fflush(stderr);
    return ok;
}

}  // namespace brenwick::tui
