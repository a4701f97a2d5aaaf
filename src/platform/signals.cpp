#include "platform/signals.hpp"

#include "util/fs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace brenwick::platform {
namespace {

// ---- Ctrl+C generations --------------------------------------------------------

struct Broker {
    std::mutex mutex;
    std::stop_source source;
    std::atomic<std::uint64_t> generation{0};
};

Broker& broker() {
    static Broker* b = new Broker();  // leaked: used by the detached broker thread
    return *b;
}

// ---- Exit clean-up ---------------------------------------------------------------

struct Hook {
    std::uint64_t id;
    CleanupStage stage;
    std::function<void()> fn;
};

struct Cleanup {
    std::mutex mutex;
    std::vector<Hook> hooks;
    std::uint64_t next_id = 1;
    // 0: not started, 1: running, 2: done.
    std::atomic<int> state{0};
    std::atomic<std::thread::id> owner{};
};

Cleanup& cleanup() {
    static Cleanup* c = new Cleanup();  // leaked: used from exit and signal paths
    return *c;
}

// `from_crash`: called inside a crash handler, where waiting on a lock could
// hang a dying process.
void run_cleanup(bool from_crash) {
    Cleanup& c = cleanup();
    int expected = 0;
    if (!c.state.compare_exchange_strong(expected, 1)) {
        if (from_crash || c.owner.load() == std::this_thread::get_id()) return;
        // Another thread is cleaning up: let it finish before this one exits.
        for (int i = 0; i < 1000 && c.state.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    c.owner.store(std::this_thread::get_id());
    std::vector<Hook> hooks;
    if (!from_crash) {
        std::lock_guard lock(c.mutex);
        hooks = c.hooks;
    } else if (c.mutex.try_lock()) {
        hooks = c.hooks;
        c.mutex.unlock();
    }
    std::stable_sort(hooks.begin(), hooks.end(), [](const Hook& a, const Hook& b) { return a.stage < b.stage; });
    // Every step is tried, whatever an earlier one did.
    for (const auto& h : hooks) {
        try {
            if (h.fn) h.fn();
        } catch (...) {
        }
    }
    // A write cut short by the exit must not leave its temporary file behind.
    fs::remove_inflight_temp_files();
    c.state.store(2);
}

// ---- Signal plumbing ---------------------------------------------------------------

int g_pipe_read = -1;
int g_pipe_write = -1;
std::atomic<bool> g_term_seen{false};
std::terminate_handler g_previous_terminate = nullptr;
alignas(16) char g_alt_stack[64 * 1024];

[[noreturn]] void die_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

// Async-signal-safe: a byte into the self-pipe, errno preserved.
bool notify(char what) {
    int saved = errno;
    ssize_t n = ::write(g_pipe_write, &what, 1);
    errno = saved;
    return n == 1;
}

void on_sigint(int) { notify('I'); }

void on_terminate_signal(int sig) {
    // A second SIGTERM/SIGHUP while clean-up runs ends the process at once.
    if (g_term_seen.exchange(true) || !notify(sig == SIGTERM ? 'T' : 'H')) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);  // delivered when this handler returns
    }
}

void on_crash(int sig, siginfo_t*, void*) {
    // SA_RESETHAND restored the default action, so a second fault ends the
    // process; the alarm ends it when the clean-up hangs (a lock held by the
    // crashed thread).
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(5);
    run_cleanup(true);
    ::raise(sig);  // pending until this handler returns, then the default action
}

[[noreturn]] void on_terminate() {
    run_cleanup(false);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_atexit() { run_cleanup(false); }

void broker_loop() {
    for (;;) {
        char what = 0;
        ssize_t n = ::read(g_pipe_read, &what, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (what == 'I') {
            CtrlC::interrupt();
        } else if (what == 'T' || what == 'H') {
            run_cleanup(false);
            std::fflush(nullptr);
            die_by(what == 'T' ? SIGTERM : SIGHUP);
        }
    }
}

void install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void install_everything() {
    ignore_write_failure_signals();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        g_pipe_read = fds[0];
        g_pipe_write = fds[1];
        ::fcntl(g_pipe_write, F_SETFL, ::fcntl(g_pipe_write, F_GETFL) | O_NONBLOCK);
        try {
            std::thread(broker_loop).detach();
            install_handler(SIGINT, on_sigint);
            install_handler(SIGTERM, on_terminate_signal);
            install_handler(SIGHUP, on_terminate_signal);
        } catch (...) {
            // Without a broker thread the default actions stay in force.
        }
    }

    // Crash handlers run on their own stack so that a stack overflow can still
    // restore the terminal.
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    sigaltstack(&ss, nullptr);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction sa{};
        sa.sa_sigaction = on_crash;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }

    g_previous_terminate = std::set_terminate(on_terminate);
    std::atexit(on_atexit);
}

}  // namespace

void ignore_write_failure_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void install_process_signal_handling() {
    static std::once_flag once;
    std::call_once(once, install_everything);
}

std::stop_token CtrlC::token() {
    Broker& b = broker();
    std::lock_guard lock(b.mutex);
    return b.source.get_token();
}

std::uint64_t CtrlC::generation() { return broker().generation.load(); }

void CtrlC::interrupt() {
    Broker& b = broker();
    std::stop_source old;
    {
        std::lock_guard lock(b.mutex);
        old = std::exchange(b.source, std::stop_source());
        b.generation.fetch_add(1);
    }
    // Outside the lock: stop callbacks may ask for the new token.
    old.request_stop();
}

LinkedStopSource::LinkedStopSource(std::stop_token a, std::stop_token b)
    : source_(), from_a_(std::move(a), Forward{&source_}), from_b_(std::move(b), Forward{&source_}) {}

std::uint64_t add_exit_cleanup(std::function<void()> fn, CleanupStage stage) {
    Cleanup& c = cleanup();
    std::lock_guard lock(c.mutex);
    std::uint64_t id = c.next_id++;
    c.hooks.push_back({id, stage, std::move(fn)});
    return id;
}

void remove_exit_cleanup(std::uint64_t id) {
    Cleanup& c = cleanup();
    std::lock_guard lock(c.mutex);
    std::erase_if(c.hooks, [id](const Hook& h) { return h.id == id; });
}

void run_exit_cleanup_hooks() { run_cleanup(false); }

void exit_process(int code) {
    run_cleanup(false);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace brenwick::platform
