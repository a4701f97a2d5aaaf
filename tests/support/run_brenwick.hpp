#pragma once
// Runs the built brenwick binary in a private HOME / state / config folder,
// never the developer's own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::testing {

struct Sandbox {
    std::filesystem::path root;
    std::filesystem::path home() const { return root / "home"; }
    std::filesystem::path workspace() const { return root / "ws"; }

    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
};

// The spawn options of a run: the binary with a clean environment rooted in
// the sandbox, `env` applied over it, stdout and stderr piped. For tests that
// must talk to the running process (signals, waiting for a line).
platform::SpawnOptions brenwick_spawn_options(const Sandbox& box, const std::vector<std::string>& args,
                                              const std::vector<platform::EnvOverride>& env = {});

// No provider anywhere: the gateway's usage fetch goes to a closed port and
// web_search stays off the network; no colour, so texts compare as written.
inline const std::vector<platform::EnvOverride> kOfflineEnv = {{"NO_COLOR", "1"},
                                                              {"OPENAI_API_KEY", std::nullopt},
                                                              {"BRENWICK_GATEWAY_URL", "http://127.0.0.1:9"},
                                                              {"BRENWICK_AIR_GAPPED", "1"}};

// Runs the binary with a clean environment rooted in the sandbox; `env` is
// applied over it and `input`, when given, is piped to standard input.
platform::CaptureResult run_brenwick(const Sandbox& box, const std::vector<std::string>& args,
                                     const std::vector<platform::EnvOverride>& env = {},
                                     const std::optional<std::string>& input = std::nullopt);

// As above, with standard output connected as `std_out` says (a file such as
// /dev/full, or a pipe nobody reads) instead of captured.
platform::CaptureResult run_brenwick_with_stdout(const Sandbox& box, const std::vector<std::string>& args,
                                                 platform::Stdio std_out);

// How a run in the suite's sandbox is bounded, and what starts the binary
// inside it: `exec` by default; a caller may put more in front (one more
// namespace, say) as long as it ends by running "$@".
struct JailLimits {
    int processes = 512;
    std::chrono::seconds time{180};
    std::string start = "exec";
};

// Runs the binary as `run_brenwick` does, but in the suite's sandbox
// (support/bash_sandbox.hpp): a private user and mount namespace entered as
// the unprivileged user, / (and a separate /tmp) read-only but the sandbox's
// own folder, which is handed to that user, a process limit that binds, and
// the whole group killed at the time limit. TMPDIR is the sandbox's tmp/.
platform::CaptureResult run_brenwick_in_sandbox(const Sandbox& box, const std::vector<std::string>& args,
                                                std::vector<platform::EnvOverride> env,
                                                const std::optional<std::string>& input, const JailLimits& limits = {});

}  // namespace brenwick::testing
