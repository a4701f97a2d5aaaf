#pragma once
// The sandbox tests run real shell lines in: a private user and mount
// namespace (more namespaces as the caller asks), entered as a user
// without privileges so that a process limit binds even when the tests
// run as root (the kernel does not count processes of a real uid 0,
// whatever namespace they are in).
//
// Modes: `sandbox_argv` gives the words that start a program in the
// sandbox; the caller adds its own program and arguments, time-out and
// limits. `namespace_problem` is the one probe every test that makes a
// namespace goes through (this sandbox, and the private networks of
// support/private_network): it enters the namespaces and makes a mount
// inside them. `sandbox_problem` asks it once per process for the sandbox
// and, when that cannot be done, says why and what turns it on, so such a
// test skips naming the requirement (`BRENWICK_SKIP_WITHOUT_SANDBOX`)
// instead of failing without a word.
//
// Ownership: nothing is kept but the probe's result. Files the sandbox
// must write are handed to its user with `hand_to_sandbox_user`.
//
// Thread-safety: the probe runs once (a function-local static); the rest
// holds no state.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::testing {

// Set (to anything) in a test run's environment, the probe reports the
// sandbox as refused without trying it: how the suite checks, on a host that
// has namespaces, that every test needing them skips with the reason.
inline constexpr const char* kRefuseSandboxVariable = "BRENWICK_TEST_REFUSE_NAMESPACES";

// The user lines run as when the tests run as root.
inline constexpr unsigned kSandboxUid = 65534;
inline constexpr auto kSandboxProbeTime = std::chrono::seconds(20);

// `setpriv` to the unprivileged user (when root), then `unshare --user
// --map-root-user` with `namespaces` (e.g. "--mount", "--pid", "--fork").
inline std::vector<std::string> sandbox_argv(std::initializer_list<const char*> namespaces) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        const std::string id = std::to_string(kSandboxUid);
        argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    for (const char* a : {"unshare", "--user", "--map-root-user"}) argv.emplace_back(a);
    for (const char* a : namespaces) argv.emplace_back(a);
    return argv;
}

// The one probe: whether `words` (unshare and its namespaces, perhaps after
// setpriv) start a shell in which `inside` succeeds. A namespace alone is not
// enough: some hosts allow one but no mount in it (a seccomp profile, an
// LSM), so `inside` always makes a mount, the read-only view of / every jail
// here makes (private to the new mount namespace). Empty when it works; else
// the reason (the failing program's own words).
inline std::string namespace_problem(std::vector<std::string> words, const std::string& inside = {}) {
    if (std::getenv(kRefuseSandboxVariable) != nullptr) return std::string(kRefuseSandboxVariable) + " is set\n";
    platform::SpawnOptions spawn;
    spawn.argv = std::move(words);
    const std::string script = (inside.empty() ? std::string() : inside + " && ") + "mount -o remount,bind,ro /";
    for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), script}) spawn.argv.push_back(a);
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(kSandboxProbeTime);
    auto run = platform::run_capture(spawn, capture);
    if (run && run->exit_code == 0) return std::string();
    return run ? (run->stderr_text.empty() ? "exit status " + std::to_string(run->exit_code) + "\n" : run->stderr_text)
               : run.error().report();
}

// The settings that turn unprivileged user namespaces on, named wherever a
// test skips for the lack of them.
inline constexpr const char* kNamespaceSwitches =
    "Usual switches: sysctl user.max_user_namespaces must be above 0 "
    "(and kernel.unprivileged_userns_clone=1 where the kernel has it); an LSM may restrict them, "
    "e.g. AppArmor's kernel.apparmor_restrict_unprivileged_userns=0 lifts that; in a container, "
    "run it with the privileges to create namespaces (a seccomp profile that allows unshare and "
    "clone with CLONE_NEWUSER, or --privileged).";

// Empty when the program's own probe (platform/process.hpp) can start a
// child in its read-only view (`layers`: over throwaway layers too); else
// the probe's reason and the switches.
inline std::string view_problem(bool layers = false) {
    const std::optional<std::string> why =
        layers ? platform::scratch_view_problem() : platform::read_only_view_problem();
    if (!why) return {};
    return std::string(layers ? "a child over throwaway layers" : "a child in a read-only view") +
           " cannot be started here (a mount, process and network namespace of its own; as a user who is not "
           "root, inside a user namespace of its own" +
           (layers ? ", with overlay and tmpfs mounts inside" : "") + "): " + *why + "\n" + kNamespaceSwitches;
}

// Empty when the sandbox can be entered; else what is missing and the usual switches.
inline const std::string& sandbox_problem() {
    static const std::string problem = [] {
        const std::string why = namespace_problem(sandbox_argv({"--mount", "--pid", "--fork", "--kill-child"}));
        if (why.empty()) return why;
        return "these tests need unprivileged user namespaces with mounts inside (unshare --user --map-root-user "
               "--mount, entered as uid " +
               std::to_string(::geteuid() == 0 ? kSandboxUid : ::geteuid()) + ") and they could not be made: " + why +
               kNamespaceSwitches;
    }();
    return problem;
}

// Skips the running test with the probe's reason where the sandbox cannot
// be entered here.
#define BRENWICK_SKIP_WITHOUT_SANDBOX()                                                                      \
    do {                                                                                                       \
        if (const std::string& brenwick_sandbox_problem = ::brenwick::testing::sandbox_problem();            \
            !brenwick_sandbox_problem.empty())                                                                 \
            GTEST_SKIP() << brenwick_sandbox_problem;                                                          \
    } while (false)

// Lets the sandbox's user read and write `path` and everything below it.
inline void hand_to_sandbox_user(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    auto give = [](const std::filesystem::path& p) {
        (void)::lchown(p.c_str(), kSandboxUid, kSandboxUid);
    };
    give(path);
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        give(it->path());
}

}  // namespace brenwick::testing
