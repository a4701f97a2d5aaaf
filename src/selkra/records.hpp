#pragma once
// The two records every script run shares, whichever engine carries it out:
// the limits it runs under and the result it produces. A run that produces no
// result at all (an unreadable file, a process that could not start or timed
// out) is an `Error` instead; a refused or failing script is an outcome with
// `success` false.
#include <chrono>
#include <cstdint>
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

}  // namespace brenwick::selkra
