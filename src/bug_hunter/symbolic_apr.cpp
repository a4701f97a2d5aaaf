#include "bug_hunter/symbolic_apr.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kernel/failure_frames.hpp"
#include "kernel/line_mutations.hpp"
#include "platform/process.hpp"
#include "tool_contract/runner_report.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::bug_hunter {

namespace stdfs = std::filesystem;
using tui::paint;
namespace palette = tui::palette;

namespace {

constexpr std::size_t kProbeOutputCap = 8u << 20;
constexpr std::size_t kMaxRepairFileBytes = 16u << 20;

tui::Style strong() { return tui::bold(palette::kBrightWhite); }

// The baseline outcome as one text, or none when the run was stopped.
std::optional<std::string> baseline_probe(const std::string& workspace, const std::string& test_command,
                                          std::uint64_t limit_seconds, std::stop_token stop) {
    platform::SpawnOptions options;
    options.argv = platform::shell_argv(test_command);
    options.cwd = stdfs::path(workspace);
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(std::chrono::seconds(limit_seconds));
    capture.stop = std::move(stop);
    capture.max_bytes = kProbeOutputCap;
    auto run = platform::run_capture(std::move(options), capture);
    if (!run) return "error: " + run.error().message();
    if (run->cancelled) return std::nullopt;
    if (run->timed_out) return fmt::format("error: Baseline test probe timed out after {}s", limit_seconds);
    return fmt::format("exit_code: {}\n{}{}", run->status.exit_code(), utf8::lossy(run->stdout_text),
                       utf8::lossy(run->stderr_text));
}

// Puts the saved bytes back when the file no longer holds them.
void restore_if_changed(const stdfs::path& file, const std::string& saved) {
    auto now = fs::read_regular_file(file, kMaxRepairFileBytes);
    if (now && *now == saved) return;
    if (auto put = fs::atomic_write(file, saved); !put) {
        tui::print_fail(fmt::format("Could not restore {}: {}", utf8::lossy(file.string()), put.error().message()));
    }
}

}  // namespace

AprLimits apr_limits(std::uint64_t timeout_seconds) {
    return {std::max<std::uint64_t>(timeout_seconds, 10), std::min<std::uint64_t>(timeout_seconds, 30)};
}

bool run_symbolic_apr(const std::string& workspace, const std::string& test_command, std::uint64_t timeout_seconds,
                      bool quiet, bool dry_run, std::stop_token stop) {
    const AprLimits limits = apr_limits(timeout_seconds);
    std::optional<tui::Spinner> spinner;
    if (!quiet) {
        tui::write_stdout_line("");
        const std::size_t w = tui::card_width();
        tui::print_card_title(w, "SYMBOLIC APR · ZERO-LLM HARDWARE GATE");
        tui::print_card_field(w, paint("Workspace:", tui::dimmed()), paint(workspace, strong()));
        tui::print_card_field(w, paint("Test Command:", tui::dimmed()), paint(test_command, tui::fg(palette::kWhite)));
        tui::print_card_rule(w);
        tui::write_stdout_line("");
        spinner = tui::start_spinner(fmt::format("Executing baseline test `{}` on hardware gate...", test_command));
    }
    auto probe = baseline_probe(workspace, test_command, limits.baseline_seconds, stop);
    if (spinner) spinner->finish_and_clear();
    if (!probe) return false;
    // The baseline is read as every test verdict is: a status of 0 over a
    // failing or empty run is no green suite.
    const runner_report::RunEvidence baseline = runner_report::judge_run_evidence(*probe);
    if (baseline.passed()) {
        tui::write_stdout_line("  " + paint("✔ All tests are already passing. No bug detected to heal.", strong()));
        return true;
    }
    if (!baseline.failing()) {
        tui::write_stdout_line(fmt::format("  {} The test command ran no test: there is no failure to heal.",
                                           paint("[INFO]", tui::bold(palette::kMutedText))));
        return true;
    }
    // A rewrite that makes a failing test pass by changing the test itself
    // proves nothing; the repair only ever touches code under test.
    auto found = kernel::extract_repair_frame(workspace, *probe);
    if (found.test_only) {
        tui::write_stdout_line(fmt::format("  {} {}", paint("[INFO]", tui::bold(palette::kMutedText)),
                                           kernel::test_frame_skip_note(workspace, *found.test_only)));
        return true;
    }
    auto& frame = found.frame;
    if (!frame) {
        tui::write_stdout_line("  " + paint("[FAIL] Could not automatically localize fault from test traceback. "
                                            "Run /fix for Kestrom diagnosis.",
                                            strong()));
        return true;
    }
    std::string name = frame->path.filename().string();
    if (!utf8::is_valid(name) || name.empty()) name = "unknown";
    tui::write_stdout_line(fmt::format("  {} Pinpointed fault frame: {}:{}", paint("◆", tui::bold(palette::kMutedText)),
                                       paint(name, strong()), paint(std::to_string(frame->line), strong())));
    tui::write_stdout_line(fmt::format("  {} Synthesizing and racing candidate symbolic mutations...",
                                       paint("◆", tui::fg(palette::kMutedText))));

    // The checkpoint: the one file the engine rewrites, taken before it starts.
    auto saved = fs::read_regular_file(frame->path, kMaxRepairFileBytes);
    if (!saved) {
        tui::print_fail(fmt::format("APR error: {}", saved.error().message()));
        return true;
    }
    if (!quiet) spinner = tui::start_spinner("Synthesizing and evaluating Zero-LLM candidate mutations on hardware gate...");
    kernel::MutationOptions options;
    options.stop = stop;
    options.baseline_failed = true;  // the baseline above showed a failure
    auto outcome = kernel::propose_line_mutations(workspace, frame->path, frame->line, test_command,
                                                  std::chrono::seconds(limits.repair_seconds), !dry_run, options);
    if (spinner) spinner->finish_and_clear();
    if (!outcome || stop.stop_requested()) {
        // Whatever the engine left behind, the file goes back to its saved bytes.
        restore_if_changed(frame->path, *saved);
        if (stop.stop_requested()) return false;
        tui::print_fail(fmt::format("APR error: {}", outcome.error().message()));
        return true;
    }
    if (dry_run) restore_if_changed(frame->path, *saved);
    tui::write_stdout_line("");
    const std::size_t w = tui::card_width();
    if (outcome->verified) {
        tui::print_card_title(w, "SYMBOLIC APR · VERIFIED PATCH");
        tui::print_card_field(w, paint("Status:", tui::dimmed()),
                              paint(fmt::format("Succeeded in {}ms", outcome->elapsed_ms), strong()));
        tui::print_card_field(w, paint("Winner Operator:", tui::dimmed()), paint(outcome->label, strong()));
        tui::print_card_field(w, paint("Tokens Spent:", tui::dimmed()),
                              paint("0 ($0.00 · Hardware Gate)", tui::fg(palette::kWhite)));
        tui::print_card_field(w, paint("Metamorphic Probe:", tui::dimmed()),
                              outcome->probe_passed ? paint("Passed (verified)", strong())
                                                    : paint("Skipped (no applicable probes)", tui::dimmed()));
    } else {
        tui::print_card_title(w, "SYMBOLIC APR · NO MATCH FOUND");
        tui::print_card_field(w, paint("Evaluated:", tui::dimmed()),
                              paint(fmt::format("{} candidates (invariants not satisfied)", outcome->attempts),
                                    tui::fg(palette::kWhite)));
        tui::print_card_field(w, paint("Next:", tui::dimmed()), paint("/fix to escalate to Kestrom", tui::dimmed()));
    }
    tui::print_card_rule(w);
    tui::write_stdout_line("");
    return true;
}

}  // namespace brenwick::bug_hunter
