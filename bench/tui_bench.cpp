// What the prompt box costs on a real pseudo-terminal, with this program
// started again as the prompt (`--prompt-child`) on the terminal's other end:
//
// - KeyToScreen: one typed character in a 200-line prompt, from the byte
//   written to the terminal until the redrawn frame has been read back whole
//   (target <= 1 ms);
// - StartToPrompt: from starting the program until its first drawn prompt box
//   has been read (target <= 20 ms);
// - IdleCost: over 10 s with the prompt waiting for a key, the child's
//   context switches and CPU time (target: no wake-ups at all) and its resident
//   memory (target <= 15 MiB), reported as counters;
// - IdleWakeupsAfterSteps/N: after N tool steps (each a step spinner started,
//   registered, finished, and kept in the registry as the session keeps it),
//   the spinner timer thread's wake-ups and this process's context switches
//   (all threads) over an idle 2 s (target: none from the ticker, whatever N).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "tui/prompt_box.hpp"
#include "tui/spinner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kFrameEnd = "\x1b[?2026l";

// The prompt loop the session will run, on this process's terminal.
int prompt_child() {
    const std::vector<brenwick::tui::PaletteEntry> entries = {{"/help", "Show help"}, {"/exit", "Leave"}};
    while (true) {
        auto out = brenwick::tui::run_prompt_box(false, {}, entries);
        if (!out || out->kind != brenwick::tui::PromptOutcome::Kind::Submitted) return 0;
    }
}

struct Child {
    pid_t pid = -1;
    int master = -1;
    std::string seen;

    // Reads until `count` more frame ends have arrived; false on end of output.
    bool await_frames(int count) {
        char buf[65536];
        while (count > 0) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<size_t>(n));
            for (size_t at = seen.find(kFrameEnd); at != std::string::npos; at = seen.find(kFrameEnd)) {
                seen.erase(0, at + kFrameEnd.size());
                --count;
            }
        }
        return true;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (master >= 0) ::close(master);
    }
};

// Starts this program as the prompt on a new 120x40 pseudo-terminal.
std::unique_ptr<Child> start_child() {
    auto c = std::make_unique<Child>();
    int slave = -1;
    winsize ws{40, 120, 0, 0};
    if (::openpty(&c->master, &slave, nullptr, nullptr, &ws) != 0) return nullptr;
    c->pid = ::fork();
    if (c->pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        if (slave > 2) ::close(slave);
        ::close(c->master);
        char self[] = "/proc/self/exe";
        char flag[] = "--prompt-child";
        char* argv[] = {self, flag, nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    ::close(slave);
    return c;
}

long status_field(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string two_hundred_lines() {
    std::string paste = "\x1b[200~";
    for (int i = 0; i < 200; ++i) paste += "line " + std::to_string(i) + " of the prompt under test\r";
    return paste + "\x1b[201~";
}

void KeyToScreen(benchmark::State& state) {
    auto child = start_child();
    if (!child || !child->await_frames(1)) {
        state.SkipWithError("the prompt did not start");
        return;
    }
    child->send(two_hundred_lines());
    if (!child->await_frames(1)) {
        state.SkipWithError("the paste was not drawn");
        return;
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        child->send("x");
        if (!child->await_frames(1)) {
            state.SkipWithError("no frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(KeyToScreen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void StartToPrompt(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto child = start_child();
        if (!child || !child->await_frames(1)) {
            state.SkipWithError("the prompt did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(StartToPrompt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void IdleCost(benchmark::State& state) {
    for (auto _ : state) {
        auto child = start_child();
        if (!child || !child->await_frames(1)) {
            state.SkipWithError("the prompt did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long switches0 = status_field(child->pid, "voluntary_ctxt_switches:") +
                               status_field(child->pid, "nonvoluntary_ctxt_switches:");
        const double cpu0 = cpu_seconds(child->pid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long switches1 = status_field(child->pid, "voluntary_ctxt_switches:") +
                               status_field(child->pid, "nonvoluntary_ctxt_switches:");
        state.counters["wakeups_10s"] = static_cast<double>(switches1 - switches0);
        state.counters["cpu_ms_10s"] = (cpu_seconds(child->pid) - cpu0) * 1000.0;
        state.counters["rss_kib"] = static_cast<double>(status_field(child->pid, "VmRSS:"));
    }
}
BENCHMARK(IdleCost)->Iterations(1)->Unit(benchmark::kSecond);

// Voluntary and involuntary context switches of every thread of this process.
long own_context_switches() {
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* d = ::readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + d->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
                if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::strlen(key)));
        }
    }
    ::closedir(tasks);
    return total;
}

void IdleWakeupsAfterSteps(benchmark::State& state) {
    using namespace brenwick::tui;
    constexpr auto kIdle = std::chrono::seconds(2);
    for (auto _ : state) {
        stop_all_spinners();
        // What the step tree does for each tool call of a session.
        for (int64_t i = 0; i < state.range(0); ++i) {
            Spinner step = Spinner::start("run_command  step " + std::to_string(i), SpinnerLayout::Step);
            set_active_spinner(step);
            register_spinner(step);
            std::this_thread::sleep_for(kSpinnerTick * 2);  // the tool runs for a moment
            clear_active_spinner();
            step.finish_and_clear();
        }
        std::this_thread::sleep_for(kSpinnerTick * 2);
        const SpinnerTickerStats before = spinner_ticker_stats();
        const long switches0 = own_context_switches();
        std::this_thread::sleep_for(kIdle);
        const long switches1 = own_context_switches();
        const SpinnerTickerStats after = spinner_ticker_stats();
        const double seconds = std::chrono::duration<double>(kIdle).count();
        state.counters["registered"] = static_cast<double>(registered_spinner_count());
        state.counters["scheduled"] = static_cast<double>(after.scheduled);
        state.counters["ticker_wakeups_per_s"] = static_cast<double>(after.wakeups - before.wakeups) / seconds;
        // The main thread's own sleep accounts for one or two of these.
        state.counters["ctx_switches_per_s"] = static_cast<double>(switches1 - switches0) / seconds;
        stop_all_spinners();
    }
}
BENCHMARK(IdleWakeupsAfterSteps)->Arg(5)->Arg(25)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--prompt-child") return prompt_child();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
