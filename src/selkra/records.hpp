#pragma once
// The two records every script run shares, whichever engine carries it out:
// the limits it runs under and the result it produces. A run that produces no
// result at all (an unreadable file, a process that could not start or timed
// out) is an `Error` instead; a refused or failing script is an outcome with
// `success` false.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brenwick::selkra {

struct VmRunLimits {
    std::uint64_t max_instr = 1'000'000;  // the in-process engines' step or gas budget
    std::uint64_t max_mem = 33'554'432;   // handed to the external VM only
    std::uint64_t max_time = 10;          // seconds; the external VM is waited for one more
    bool allow_fs = false;
    bool allow_net = false;
};

// The name the trajectory simulation knows the record by.
using VmLimits = VmRunLimits;

// Which engine produced an outcome.
inline constexpr std::string_view kEngineVm = "vm";
inline constexpr std::string_view kEnginePolicyGuard = "policy-guard";
inline constexpr std::string_view kEngineEmbedded = "embedded-vm";

struct VmRunOutcome {
    std::string_view engine = kEngineEmbedded;
    std::uint64_t elapsed_ms = 0;
    std::string stdout_text;
    std::string stderr_text;  // the script's error output, or the refusal or error text
    std::int32_t exit_code = 0;
    bool success = false;
};

// Whole milliseconds from `start` to now on the monotonic clock; 0 when the
// clock did not advance.
inline std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    if (d <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The outcome of a run that was refused before anything ran.
inline VmRunOutcome refused_outcome(std::string_view engine, std::string text) {
    VmRunOutcome o;
    o.engine = engine;
    o.stderr_text = std::move(text);
    o.exit_code = 1;
    o.success = false;
    return o;
}

// What ends an in-process run early besides its step budget: the run's
// wall-clock limit (max_time + 1 seconds, the same watchdog the external VM
// gets), so that a huge instruction budget cannot hold the caller for ever,
// and the caller's stop token. The engines look at it every few thousand
// steps. `clock` stands in for the monotonic clock in tests.
class RunWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    enum class Verdict { Continue, TimedOut, Stopped };

    RunWatch() = default;
    RunWatch(const VmRunLimits& limits, std::stop_token stop, Clock clock = {})
        : stop_(std::move(stop)), clock_(std::move(clock)), limit_seconds_(limits.max_time) {
        // Far enough to be "never" without overflowing the clock.
        constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
        const std::uint64_t seconds = std::min(limits.max_time, kMaxSeconds) + 1;
        deadline_ = now() + std::chrono::seconds(seconds);
    }

    Verdict check() const {
        if (stop_.stop_requested()) return Verdict::Stopped;
        if (deadline_ && now() >= *deadline_) return Verdict::TimedOut;
        return Verdict::Continue;
    }
    std::uint64_t limit_seconds() const { return limit_seconds_; }

private:
    TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
    std::optional<TimePoint> deadline_;
    std::stop_token stop_;
    Clock clock_;
    std::uint64_t limit_seconds_ = 0;
};

}  // namespace brenwick::selkra
