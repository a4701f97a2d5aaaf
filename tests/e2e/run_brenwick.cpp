#include "support/run_brenwick.hpp"

#include <unistd.h>

#include <cstdlib>

#include "support/bash_sandbox.hpp"
#include "util/hash.hpp"

namespace brenwick::testing {

namespace stdfs = std::filesystem;

Sandbox::Sandbox() {
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(hash::fnv1a64(hash::random_bytes(8)));
    root = stdfs::temp_directory_path() / ("brenwick-e2e-" + tag);
    stdfs::create_directories(home());
    stdfs::create_directories(workspace());
}

Sandbox::~Sandbox() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
}

platform::SpawnOptions brenwick_spawn_options(const Sandbox& box, const std::vector<std::string>& args,
                                              const std::vector<platform::EnvOverride>& env) {
    platform::SpawnOptions opts;
    opts.argv.push_back(BRENWICK_EXE);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = box.workspace();
    opts.clear_env = true;
    const char* path = std::getenv("PATH");
    opts.env = {
        {"PATH", std::string(path ? path : "/usr/bin:/bin")},
        {"HOME", box.home().string()},
        {"XDG_CONFIG_HOME", (box.home() / ".config").string()},
        {"BRENWICK_STATE_DIR", (box.home() / "state").string()},
        {"LANG", "C.UTF-8"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    for (const auto& e : env) opts.env.push_back(e);
    opts.std_out = platform::Stdio::pipe();
    opts.std_err = platform::Stdio::pipe();
    return opts;
}

namespace {

platform::CaptureResult not_started(const Error& e) {
    platform::CaptureResult failed;
    failed.exit_code = -1;
    failed.stderr_text = e.report();
    return failed;
}

constexpr auto kRunLimit = std::chrono::seconds(120);

}  // namespace

platform::CaptureResult run_brenwick(const Sandbox& box, const std::vector<std::string>& args,
                                     const std::vector<platform::EnvOverride>& env,
                                     const std::optional<std::string>& input) {
    platform::CaptureOptions cap;
    cap.input = input;
    cap.deadline = platform::deadline_after(kRunLimit);
    auto r = platform::run_capture(brenwick_spawn_options(box, args, env), cap);
    return r ? *r : not_started(r.error());
}

platform::CaptureResult run_brenwick_with_stdout(const Sandbox& box, const std::vector<std::string>& args,
                                                 platform::Stdio std_out) {
    platform::SpawnOptions opts = brenwick_spawn_options(box, args, {});
    opts.std_out = std_out;
    opts.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(opts);
    if (!child) return not_started(child.error());
    platform::CaptureResult r;
    platform::PumpOptions pump;
    pump.deadline = platform::deadline_after(kRunLimit);
    pump.on_stderr = [&r](std::string_view chunk) { r.stderr_text.append(chunk); };
    platform::PumpResult done = platform::pump(*child, std::move(pump));
    r.status = done.status;
    r.exit_code = done.status.exit_code();
    r.timed_out = done.timed_out;
    return r;
}

platform::CaptureResult run_brenwick_in_sandbox(const Sandbox& box, const std::vector<std::string>& args,
                                                std::vector<platform::EnvOverride> env,
                                                const std::optional<std::string>& input, const JailLimits& limits) {
    stdfs::create_directories(box.root / "tmp");
    hand_to_sandbox_user(box.root);
    env.insert(env.end(), {{"TMPDIR", (box.root / "tmp").string()},
                           {"BOX", box.root.string()},
                           {"NPROC", std::to_string(limits.processes)}});
    platform::SpawnOptions o = brenwick_spawn_options(box, args, env);
    std::vector<std::string> argv = sandbox_argv({"--mount", "--fork", "--kill-child"});
    for (const std::string& a :
         {std::string("bash"), std::string("-c"),
          "mount --bind \"$BOX\" \"$BOX\" && mount -o remount,bind,ro / && "
          "{ ! mountpoint -q /tmp || mount -o remount,bind,ro /tmp; } && ulimit -u \"$NPROC\" && " +
              limits.start + " \"$@\"",
          std::string("jail")})
        argv.push_back(a);
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    o.argv = std::move(argv);
    o.group = platform::ProcessGroup::NewGroup;
    platform::CaptureOptions capture;
    capture.input = input;
    capture.deadline = platform::deadline_after(limits.time);
    auto r = platform::run_capture(std::move(o), capture);
    if (!r) return not_started(r.error());
    return *r;
}

}  // namespace brenwick::testing
