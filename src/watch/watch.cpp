/*
 * Runs the test command, judges its output, searches for a fix and writes it back, once or after
 * each batch of saves. run_watch_command owns the loop and the file snapshot; run_heal_cycle does
 * one round and reports through CycleOutcome, whose touched files are folded back into the
 * snapshot so that the cycle's own writes do not start another round. One StopSignal is shared by
 * the Ctrl+C callback, the sleeps, the test run, the search and the prompt. A stop can arrive
 * between two steps, so the signal is asked again after each long one.
 */
#include "watch/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "platform/process.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "prune/prune.hpp"
#include "tool_contract/runner_report.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "watch/cards.hpp"
#include "watch/fix_search.hpp"
#include "watch/snapshot.hpp"

namespace brenwick::watch {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tui::paint;
constexpr tui::Rgb kFailRed{248, 113, 113};
constexpr tui::Rgb kPassGreen{74, 222, 128};
constexpr tui::Rgb kWarnYellow{250, 204, 21};
// Floor for the test timeout: a setting of 0 or 2 seconds still gives the run 5.
constexpr std::uint64_t kMinTestRunSecs = 5;
// Test output kept per stream; a runaway test cannot exhaust memory.
constexpr std::size_t kMaxCapturedBytes = 16 * 1024 * 1024;
// Bounds the prompt's read loop when the input never contains a newline.
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr prune::PruneOptions kCyclePrune{40, true, false};

// Uses the steady clock, so a change of the system time during a run cannot distort the duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Output may go to a pipe (a log, `tee`): each finished step is pushed out at
// once instead of waiting for the buffer to fill.
// False once the reader of standard output has gone (`watch | head`): the
// command then ends quietly, as every other command does on a closed pipe.
bool flush_output() { return tui::flush_stdout() || tui::first_stdout_failure() != EPIPE; }

void kill_all_tracked() { platform::ProcessRegistry::instance().kill_all_tracked_processes(); }

// Linear search that keeps the order of first appearance; the lists hold the files of one cycle.
void add_unique(std::vector<stdfs::path>& list, const stdfs::path& p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// Skip covers everything that is not a clear yes and lets watching go on; Stop ends the whole
// command.
enum class Decision { Apply, Skip, Stop };

// One line from standard input, abandoned the moment a stop is requested.
std::optional<std::string> read_answer_line(std::stop_token stop) {
    std::string line;
    // One read may deliver only part of a line, so reading goes on until a newline, the size cap
    // or the end of input; each read is offered only the room still left.
    while (line.find('\n') == std::string::npos && line.size() < kMaxAnswerBytes) {
        auto got = platform::read_some(0, line, kMaxAnswerBytes - line.size(), {std::nullopt, stop});
        // A failed read and a cancelled one look the same to the caller, which asks the signal to
        // tell them apart.
        if (!got || got->cancelled) return std::nullopt;
        if (got->eof) break;
    }
    // Whatever follows the first newline is dropped. At the end of input the unfinished line still
    // counts, so a piped "y" without a newline is a yes.
    return line.substr(0, line.find('\n'));
}

Decision ask_to_apply(const WatchFix& fix, StopSignal& signal) {
    tui::write_stdout(fmt::format("  Apply verified fix to `{}`? [y/N]: ",
                                  paint(fix.relative_path, tui::bold(tui::palette::kBrightWhite))));
    std::fflush(stdout);
    auto answer = read_answer_line(signal.token());
    // Asked before the answer is looked at, so a Ctrl+C wins even over a "y" that was already
    // read.
    if (signal.stop_requested()) {
        tui::write_stdout("\n");
        return Decision::Stop;
    }
    if (!answer) return Decision::Skip;
    return is_yes_answer(*answer) ? Decision::Apply : Decision::Skip;
}

void print_stderr_tag(std::string_view tag, tui::Rgb colour, std::string_view text) {
    tui::print_tag_line(tag, tui::bold(colour), text, tui::Stream::Stderr);
}

void print_pass_line(const TestRunResult& run, std::string_view test_command) {
    tui::print_tag_line("\u2714", tui::bold(kPassGreen),
                        fmt::format("[{}] {} ({}ms) \u2014 {}", paint(utc_clock_text(), tui::dimmed()),
                                    paint("PASS", tui::bold(tui::palette::kBrightWhite)), run.duration_ms,
                                    paint(test_command, tui::dimmed())),
                        tui::Stream::Stdout);
}

void print_stopped() {
    tui::write_stdout("\n");
    tui::write_stdout_line("  " + paint("[WATCH] Stopped by user.", tui::dimmed()));
    flush_output();
}

// Turns the process's Ctrl+C into this command's stop for as long as it lives.
class InterruptListener {
public:
    // If Ctrl+C was already pressed, the stop callback fires inside this constructor. The signal
    // is held by pointer and must outlive the listener; destroying the listener waits for a
    // callback still running on another thread, so the pointer is not used afterwards.
    explicit InterruptListener(StopSignal& signal)
        : callback_(platform::CtrlC::token(), Fire{&signal}) {}

private:
    struct Fire {
        StopSignal* signal;
        void operator()() const noexcept {
            // The stop is set before the kill, so code that sees its child die already finds the
            // stop requested and does not report a test failure.
            signal->request_stop();
            kill_all_tracked();
        }
    };
    std::stop_callback<Fire> callback_;
};

}  // namespace

void StopSignal::request_stop() {
    {
        // The flag changes under the mutex because a waiter that has just found it unset, but is
        // not yet asleep, would otherwise miss the notification and sleep out its full timeout.
        std::lock_guard lock(mutex_);
        source_.request_stop();
    }
    wake_.notify_all();
}

bool StopSignal::wait_for_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups and is tested before sleeping, so a stop made
    // earlier returns true without any wait.
    return wake_.wait_for(lock, timeout, [this] { return source_.stop_requested(); });
}

// Case and surrounding blanks do not matter: " YES " is accepted. An empty line is a no, which
// makes plain Enter the default of the [y/N] prompt.
bool is_yes_answer(std::string_view line) {
    std::string a = text::ascii_lower(utf8::trim(line));
    return a == "y" || a == "yes";
}

// Read, compare, write, read back: a file edited while the card was shown is
// left alone, and a write that did not land is undone.
bool apply_verified_fix(const WatchFix& fix) {
    // Both texts are whole file contents, and the cap lies one byte above the longer: 10 old bytes
    // and 12 new ones give 13. A file that has grown past it fails to read or compares unequal,
    // and is refused either way.
    const std::size_t cap = std::max(fix.old_text.size(), fix.new_text.size()) + 1;
    auto current = fs::read_regular_file(fix.file, cap);
    if (!current || *current != fix.old_text) {
        print_stderr_tag("[WARN]", kWarnYellow,
                         fmt::format("File `{}` changed on disk while awaiting confirmation; skipped apply to avoid "
                                     "clobbering.",
                                     fix.relative_path));
        return false;
    }
    // The new content replaces the whole file, which is why the comparison above must cover every
    // byte and not just the changed line.
    if (auto written = fs::atomic_write(fix.file, fix.new_text); !written) {
        print_stderr_tag("[FAIL]", kFailRed,
                         fmt::format("Failed to apply fix to `{}`: {}", fix.relative_path, written.error().message()));
        return false;
    }
    auto back = fs::read_regular_file(fix.file, cap);
    // A file that cannot be read back counts as a mismatch, just like one with other content.
    if (!back || *back != fix.new_text) {
        (void)fs::atomic_write(fix.file, fix.old_text);
        print_stderr_tag("[FAIL]", kFailRed,
                         fmt::format("Read-back verification failed; restored `{}`.", fix.relative_path));
        return false;
    }
    tui::print_tag_line("\u2714", tui::bold(kPassGreen),
                        fmt::format("Applied verified fix to `{}` \u2014 tests passing!",
                                    paint(fix.relative_path, tui::bold(tui::palette::kBrightWhite))),
                        tui::Stream::Stdout);
    return true;
}

// Spawns the command, pumps both pipes until exit, deadline or stop, and folds each outcome into
// one TestRunResult. Failures to start, timeouts and cancellations come back as output text with
// exit_code left at -1, so the caller has a single path to judge.
TestRunResult run_watch_tests(const stdfs::path& workspace, const std::string& test_command,
                              std::uint64_t timeout_secs, std::stop_token stop) {
    TestRunResult result;
    const std::uint64_t limit = std::max(timeout_secs, kMinTestRunSecs);
    const auto started = std::chrono::steady_clock::now();
    platform::SpawnOptions options;
    options.argv = platform::shell_argv(test_command);
    options.cwd = workspace;
    // The tests get no input of their own, which leaves the terminal's input to the apply prompt.
    options.std_in = platform::Stdio::null();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(options);
    if (!child) {
        result.output = fmt::format("Failed to run test command: {}", child.error().message());
        result.duration_ms = elapsed_ms(started);
        return result;
    }
    auto& registry = platform::ProcessRegistry::instance();
    // Registration is what lets kill_all_tracked reach this child from the Ctrl+C callback. The
    // guard is handed back on both paths below once pumping has ended.
    auto guard = registry.register_foreground_process(child->process());
    std::string out, err;
    // Builds a sink that appends up to the cap and discards the rest, so the pipe keeps draining
    // and the child does not block on a full one. With 10 bytes of room left, a chunk of 100 adds
    // 10. The inner min keeps the unsigned subtraction from wrapping. The sink refers to `out` or
    // `err` directly, so both must outlive the pump.
    auto keep = [](std::string& into) {
        return [&into](std::string_view bytes) {
            into.append(bytes.substr(0, std::min(bytes.size(), kMaxCapturedBytes - std::min(into.size(), kMaxCapturedBytes))));
        };
    };
    platform::PumpOptions pump_options;
    pump_options.deadline = platform::deadline_after(std::chrono::seconds(limit));
    // Ends the pump on a stop by itself, without relying on the callback's kill alone.
    pump_options.stop = stop;
    pump_options.on_stdout = keep(out);
    pump_options.on_stderr = keep(err);
    auto pumped = platform::pump(*child, pump_options);
    // The output captured so far is not reported here; the message takes its place.
    if (pumped.timed_out || pumped.cancelled) {
        registry.release_foreground_process(std::move(guard));
        result.output = fmt::format("Failed to run test command: {}",
                                    pumped.timed_out ? fmt::format("Test command timed out after {}s", limit)
                                                     : std::string("Test run cancelled"));
    } else {
        registry.clear_foreground_process(std::move(guard));
        // Each stream is converted on its own, so a character cut off at the end of stdout cannot
        // merge with the first bytes of stderr.
        result.output = utf8::lossy(out) + utf8::lossy(err);
        result.exit_code = pumped.status.exit_code();
    }
    result.duration_ms = elapsed_ms(started);
    return result;
}

// One round: test, judge, show, search, decide, apply. `changed` is empty for the round at
// start-up. Each early return leaves the outcome's other flags false, so the caller can tell a
// stop, a pass and an applied fix apart.
CycleOutcome run_heal_cycle(const WatchArgs& args, const std::string& test_command,
                            const std::vector<stdfs::path>& changed, StopSignal& signal) {
    CycleOutcome outcome;
    TestRunResult run = run_watch_tests(args.workspace, test_command, args.timeout_secs, signal.token());
    // Checked before the result is judged, because a run killed by Ctrl+C would otherwise be shown
    // as a failure.
    if (signal.stop_requested()) {
        kill_all_tracked();
        outcome.stopped = true;
        return outcome;
    }
    // A run that exited 0 over failing tests, or ran none, is no pass.
    const runner_report::RunEvidence seen = runner_report::judge_run_evidence(run.exit_code, run.output);
    if (seen.passed()) {
        print_pass_line(run, test_command);
        outcome.passed = true;
        return outcome;
    }
    // Pruning serves the card only; the search below is given the full captured output.
    auto pruned = prune::prune_output(run.output, kCyclePrune);
    print_failure_card(changed, test_command, run.exit_code, run.duration_ms, pruned.pruned_output,
                       prune::format_prune_summary(pruned));
    flush_output();  // the search may take a while; show what failed first

    // The search honours the stop itself and rolls back any in-place trial
    // before it returns, so it is always waited for: nothing is left half-done.
    FixSearchOutcome search =
        find_verified_fix({args.workspace, run.output, changed, test_command, args.timeout_secs, seen.failing()},
                          signal.token());
    // Taken over before any return below, because trials may have rewritten files even when no fix
    // was found, and the caller must refresh their snapshot entries.
    outcome.touched_files = std::move(search.touched_files);
    if (signal.stop_requested()) {
        kill_all_tracked();
        outcome.stopped = true;
        return outcome;
    }
    if (!search.fix) {
        if (search.unwritten_trials > 0) {
            // Not "no fix matched": some candidates were never tried.
            print_stderr_tag("[FAIL]", kFailRed,
                             fmt::format("{} symbolic fix trial(s) could not be run: {}", search.unwritten_trials,
                                         search.first_write_error.value_or("")));
            tui::print_detail_line(args.offline ? "Edit & save to re-test."
                                                : "Run `brenwick fix` for full AI repair, or edit & save to re-test.");
            return outcome;
        }
        tui::print_detail_line(args.offline ? "No 0-LLM symbolic fix matched (offline mode). Edit & save to re-test."
                                            : "No 0-LLM symbolic fix matched. Run `brenwick fix` for full AI repair, "
                                              "or edit & save to re-test.");
        return outcome;
    }
    const WatchFix& fix = *search.fix;
    print_fix_ready_card(fix);
    // Skip is the starting value, so without `yes` and without a terminal the fix is shown but not
    // written.
    Decision decision = Decision::Skip;
    // Comes before the `yes` branch, so a Ctrl+C during the card's printing also holds back an
    // automatic apply.
    if (signal.stop_requested()) {
        decision = Decision::Stop;
    } else if (args.yes) {
        decision = Decision::Apply;
    } else if (platform::stdin_is_tty()) {
        decision = ask_to_apply(fix, signal);
    }
    switch (decision) {
        case Decision::Stop:
            outcome.stopped = true;
            break;
        case Decision::Skip:
            tui::write_stdout_line("  " + paint("Skipped fix \u2014 workspace untouched.", tui::dimmed()));
            break;
        case Decision::Apply:
            // A refused or failed write leaves `applied` false, which makes a `once` run report
            // false.
            if (apply_verified_fix(fix)) {
                outcome.applied = true;
                // The search may already have listed this file, hence the check for duplicates.
                add_unique(outcome.touched_files, stdfs::path(fix.relative_path));
            }
            break;
    }
    return outcome;
}

Result<bool> run_watch_command(const WatchArgs& args) {
    const std::string workspace_text = utf8::lossy(args.workspace.native());
    const std::string label = doctor::detect_project_label(args.workspace);
    auto test_command = doctor::detect_test_command(args.workspace, label, args.test_cmd);
    if (!test_command) {
        return std::unexpected(Error(
            ErrorKind::NotFound,
            fmt::format("No test runner detected in `{}`. Pass `--test-cmd \"<cmd>\"` (e.g. `brenwick watch "
                        "--test-cmd \"cargo test\"`).",
                        workspace_text)));
    }
    // Raises short intervals to the minimum: 0 or 50 becomes 100, so the loop cannot spin over the
    // file tree.
    const std::uint64_t poll_ms = std::max(args.interval_ms, kMinPollMs);
    print_watch_banner(workspace_text, label, *test_command, poll_ms, args.debounce_ms,
                       args.once ? "single-cycle (--once)" : "continuous (Ctrl+C to stop)");

    StopSignal signal;
    // Declared after the signal, so it is destroyed first on every return; optional, so the
    // closures below can end it earlier.
    std::optional<InterruptListener> listener(std::in_place, signal);
    auto stop_sequence = [&] {
        // Ending the listener first waits out a callback in progress. The sweep that follows then
        // catches a child registered after the callback's own kill, and the message comes last.
        listener.reset();
        kill_all_tracked();
        print_stopped();
        return true;
    };

    // Taken before the first cycle, so a file saved while those tests run still differs from it at
    // the first poll.
    WorkspaceSnapshot current = snapshot_workspace(args.workspace);
    // True when the command must end now.
    auto after_cycle = [&](const CycleOutcome& outcome) {
        if (outcome.stopped || signal.stop_requested()) return true;
        // Only the cycle's own files are re-read. A save to any other file during the cycle stays
        // visible as a difference and triggers the next one.
        if (!outcome.touched_files.empty()) refresh_snapshot_entries(args.workspace, current, outcome.touched_files);
        return false;
    };

    auto reader_gone = [&] {
        // Same clean-up as a stop but without the message, since nobody is left to read it.
        listener.reset();
        kill_all_tracked();
        return true;
    };

    CycleOutcome first = run_heal_cycle(args, *test_command, {}, signal);
    if (!flush_output()) return reader_gone();
    if (after_cycle(first)) return stop_sequence();
    if (args.once) return first.passed || first.applied;

    tui::write_stdout_line(fmt::format("  {} Watching {} file(s) for saves... (Ctrl+C to exit)",
                                       paint("\u25c6", tui::fg(tui::palette::kMutedText)), current.size()));
    if (!flush_output()) return reader_gone();
    for (;;) {
        // The sleep between polls is also the stop check, so Ctrl+C does not wait for the interval
        // to run out.
        if (signal.wait_for_stop(std::chrono::milliseconds(poll_ms))) return stop_sequence();
        WorkspaceSnapshot next = snapshot_workspace(args.workspace);
        std::vector<stdfs::path> changed = diff_snapshots(current, next);
        if (changed.empty()) continue;
        current = std::move(next);
        if (args.debounce_ms > 0) {
            // Gives an editor or a "save all" time to finish. It is a single extra wait, not a
            // wait for quiet: with the defaults, tests start about 250 ms after the poll that saw
            // the save, and files saved in between join the same cycle.
            if (signal.wait_for_stop(std::chrono::milliseconds(args.debounce_ms))) return stop_sequence();
            WorkspaceSnapshot settled = snapshot_workspace(args.workspace);
            auto more = diff_snapshots(current, settled);
            for (const auto& p : more) add_unique(changed, p);
            // The baseline is settled before the tests start, so a save made while they run is
            // left for the next poll.
            if (!more.empty()) current = std::move(settled);
        }
        CycleOutcome outcome = run_heal_cycle(args, *test_command, changed, signal);
        if (!flush_output()) return reader_gone();
        if (after_cycle(outcome)) return stop_sequence();
    }
}

}  // namespace brenwick::watch
