// Starts a process tree, tracks it as the foreground child and waits for it
// raced against Ctrl+C, the way one-shot routes do. Prints the tree's root
// pid so the test can interrupt it and check that nothing survives.
#include <cstdio>

#include "main/exit.hpp"
#include "platform/process.hpp"
#include "platform/process_registry.hpp"

using namespace brenwick;

int main() {
    install_cleanup_hooks();
    platform::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
    opts.kill_on_drop = false;  // only the registry and the clean-up may end it
    auto child = platform::spawn(opts);
    if (!child) return 3;
    auto guard = platform::ProcessRegistry::instance().register_foreground_process(child->process());
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    run_one_shot_raced([&](std::stop_token stop) {
        platform::WaitOptions wait;
        wait.stop = stop;
        (void)child->wait(wait);
    });
    return 0;
}
