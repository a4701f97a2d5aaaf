/*
 * Checks that leaving the program takes its child processes along, and that start-up picks the
 * output style and tidies up after an update. The process tests start a shell with two sleeps,
 * note all three pids while the tree is whole, trigger the clean-up and then poll /proc until the
 * pids are gone. One runs the clean-up in this process through the shared registry; the other
 * interrupts a separate driver program, because there the exit code counts as well. The start-up
 * tests go through a table of command lines and a temporary folder of update files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "main/exit.hpp"
#include "main/startup.hpp"
#include "platform/process.hpp"
#include "platform/process_registry.hpp"
#include "platform/process_tree.hpp"

using namespace brenwick;

namespace {

// Gone, or only a zombie waiting for a reaper that is not ours.
bool gone(pid_t pid) {
    // A missing stat file means that the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // search is for the last one. In "12 (sh) Z 1" it is at index 6 and the state letter at index
    // 8.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Killed processes take a moment to disappear, so this looks up to 500 times, 10 ms apart, for
// about five seconds. It needs all pids gone in the same pass.
bool all_gone_eventually(const std::vector<pid_t>& pids) {
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (pid_t p : pids) all = all && gone(p);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The root comes first, then its descendants. If the two sleeps never show up, only the root is
// returned, so callers must check for a size of 3 before relying on the list.
std::vector<pid_t> tree_of(pid_t root) {
    std::vector<pid_t> pids{root};
    // The shell starts its two sleeps right away; wait until both are there.
    for (int i = 0; i < 500; ++i) {
        auto d = platform::descendants_of(root);
        if (d.size() >= 2) {
            pids.insert(pids.end(), d.begin(), d.end());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

}  // namespace

TEST(ExitCleanup, KillsEveryTrackedTree) {
    platform::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "sleep 300 & sleep 300"};
    opts.kill_on_drop = false;
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child) << child.error().report();
    // The pids are collected before the clean-up: once the shell is dead, its sleeps get another
    // parent and can no longer be found from the root.
    auto pids = tree_of(child->pid());
    ASSERT_EQ(pids.size(), 3u);
    platform::ProcessRegistry::instance().register_child_process(child->process());
    install_cleanup_hooks();
    run_exit_cleanup();
    EXPECT_TRUE(all_gone_eventually(pids));
    // The registry is shared by the whole process, so an entry left behind would still be there
    // for later tests.
    EXPECT_TRUE(platform::ProcessRegistry::instance().registered_children().empty());
}

// The interrupted program ends itself, so it has to be a process of its own and not the test
// runner.
TEST(ExitCleanup, CtrlCDuringRacedOneShotEndsWith130AndKillsTheTree) {
    platform::SpawnOptions opts;
    opts.argv = {RACED_DRIVER};
    opts.std_out = platform::Stdio::pipe();
    auto driver = platform::spawn(opts);
    ASSERT_TRUE(driver) << driver.error().report();
    std::string out;
    platform::WaitOptions w;
    w.deadline = platform::deadline_after(std::chrono::seconds(60));
    // The pid line may arrive in pieces, so reading goes on until the newline. The assertion stops
    // the loop on an error, end of file or time-out.
    while (out.find('\n') == std::string::npos) {
        auto r = platform::read_some(driver->stdout_pipe().get(), out, 64, w);
        ASSERT_TRUE(r && !r->eof && !r->timed_out);
    }
    // The driver prints the pid only after it has registered the tree, so the signal sent below
    // cannot come before the tree is tracked.
    pid_t shell = std::stoi(out);
    auto pids = tree_of(shell);
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_TRUE(driver->signal(SIGINT));
    // The first deadline has been running since the driver started, so the wait gets a fresh one.
    w.deadline = platform::deadline_after(std::chrono::seconds(60));
    auto end = driver->wait(w);
    ASSERT_TRUE(end.exited());
    // 130 is the shell convention for an end by signal: 128 plus 2 for SIGINT.
    EXPECT_EQ(end.status.exit_code(), 130);
    EXPECT_TRUE(all_gone_eventually(pids));
}

TEST(Startup, PlainOutputRule) {
    struct Case {
        const char* what;
        Cli cli;
        bool stdin_tty;
        bool plain;
    };
    // Starts from a default Cli and applies one change, so each row below shows only what differs
    // from a plain interactive start.
    auto with = [](auto f) {
        Cli c;
        f(c);
        return c;
    };
    // Neither quiet nor piped stdin is enough alone; quiet counts once stdin is piped or a prompt
    // or subcommand makes the run one-shot. The json, stdout and serve forms are plain even on a
    // terminal, where hunt and mcp list without json are not.
    Case cases[] = {
        {"interactive", Cli{}, true, false},
        {"quiet interactive on a terminal", with([](Cli& c) { c.quiet = true; }), true, false},
        {"quiet with piped stdin", with([](Cli& c) { c.quiet = true; }), false, true},
        {"piped stdin alone", Cli{}, false, false},
        {"quiet one-shot prompt", with([](Cli& c) { c.quiet = true; c.prompt = "hi"; }), true, true},
        {"quiet fix subcommand", with([](Cli& c) { c.quiet = true; c.command = cmd::Fix{}; }), true, true},
        {"json", with([](Cli& c) { c.json = true; }), true, true},
        {"hunt --json", with([](Cli& c) { c.command = cmd::Hunt{std::nullopt, true}; }), true, true},
        {"hunt", with([](Cli& c) { c.command = cmd::Hunt{}; }), true, false},
        {"init --stdout", with([](Cli& c) { c.command = cmd::Init{false, true, std::nullopt, false}; }), true, true},
        {"prune", with([](Cli& c) { c.command = cmd::Prune{}; }), true, true},
        {"mcp serve", with([](Cli& c) { c.command = cmd::Mcp{mcp_cmd::Serve{}}; }), true, true},
        {"mcp list --json", with([](Cli& c) { c.command = cmd::Mcp{mcp_cmd::List{true}}; }), true, true},
        {"mcp list", with([](Cli& c) { c.command = cmd::Mcp{mcp_cmd::List{}}; }), true, false},
        {"mcp alone", with([](Cli& c) { c.command = cmd::Mcp{}; }), true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_plain_output(c.cli, c.stdin_tty), c.plain) << c.what;
}


#include <filesystem>
#include <fstream>

#include "updater/install.hpp"

TEST(Startup, UpdateLeftoversRemovedButNothingElse) {
    namespace stdfs = std::filesystem;
    // The pid in the name keeps test runs at the same time out of each other's folder.
    auto dir = stdfs::temp_directory_path() / ("brenwick-leftovers-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "brenwick.new");  // a folder of that name is not ours
    std::ofstream(dir / "brenwick") << "exe";
    std::ofstream(dir / "brenwick.old") << "old";
    // The call gets the program's own path and works on its neighbours: the .old file goes, while
    // the program and the folder named like a .new file stay.
    updater::cleanup_update_leftovers(dir / "brenwick");
    EXPECT_TRUE(stdfs::exists(dir / "brenwick"));
    EXPECT_FALSE(stdfs::exists(dir / "brenwick.old"));
    EXPECT_TRUE(stdfs::is_directory(dir / "brenwick.new"));
    stdfs::remove_all(dir);
}
