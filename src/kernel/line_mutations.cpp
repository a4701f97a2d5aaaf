#include "kernel/line_mutations.hpp"

#include <utf8proc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel/failure_frames.hpp"
#include "kernel/repair_evidence.hpp"
#include "kernel/suite_code.hpp"
#include "kernel/trial_file.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "tools/command_run.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {
namespace stdfs = std::filesystem;

namespace {

bool is_divisor_text(std::string_view d) {
    if (d.empty()) return false;
    size_t i = 0;
    while (i < d.size()) {
        char32_t cp = utf8::decode(d, i);
        if (cp == U'_') continue;
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
        bool digit = cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
        if (!letter && !digit) return false;
    }
    return true;
}

std::string replace_first(std::string_view s, std::string_view from, std::string_view to) {
    size_t p = s.find(from);
    std::string out(s);
    if (p != std::string_view::npos) out.replace(p, from.size(), to);
    return out;
}

// Byte range of one line's text (without its terminator) in the file.
struct LineSpan {
    size_t begin = 0, end = 0;
};

std::vector<LineSpan> line_spans(std::string_view text) {
    std::vector<LineSpan> spans;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        size_t content_end = (nl != std::string_view::npos && end > start && text[end - 1] == '\r') ? end - 1 : end;
        spans.push_back({start, content_end});
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return spans;
}

enum class RunEnd { Passed, Failed, Cancelled };

// How often the budget is read from the injected clock while a trial runs.
constexpr std::chrono::milliseconds kBudgetPoll{20};
// The wall-clock limit handed to the runner beside the budget watch, which
// reads the injected clock; with the real clock the watch ends the run first.
constexpr std::chrono::seconds kRunBackstop{60};

// One test run of a mutant, judged by what the run showed (its output read
// through the one table of runner summaries) and not by its status alone: a
// run in which no test ran, or whose output shows a failed test, never wins.
// A watch reads the injected clock while the run lasts and stops it once the
// budget is spent; the caller's token (Ctrl+C) stops it too. Either way the
// run's whole process tree is killed before this returns.
RunEnd run_trial(const stdfs::path& workspace_root, std::string_view test_command,
                 MutationOptions::Clock::time_point start, std::chrono::milliseconds budget,
                 const MutationOptions& options) {
    platform::SpawnOptions spawn;
    spawn.argv = platform::shell_argv(platform::translate_posix_command(test_command));
    spawn.cwd = workspace_root;
    spawn.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    spawn.std_in = platform::Stdio::null();
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    std::stop_source spent;
    platform::LinkedStopSource halt(options.stop, spent.get_token());
    std::mutex m;
    std::condition_variable_any tick;
    // The caller's clock is read here only while the run lasts; the caller
    // itself reads it before and after, never at the same time.
    std::jthread watch([&](std::stop_token done) {
        std::unique_lock lock(m);
        while (!done.stop_requested()) {
            if (options.now() - start >= budget) {
                spent.request_stop();
                return;
            }
            tick.wait_for(lock, done, kBudgetPoll, [] { return false; });
        }
    });
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(budget) + kRunBackstop;
    auto run = tools::run_captured(std::move(spawn), seconds, halt.token());
    watch.request_stop();
    watch.join();
    if (options.stop.stop_requested()) return RunEnd::Cancelled;
    if (!run || run->timed_out || run->cancelled) return RunEnd::Failed;
    return repair_trial_passed(run->status.exit_code(), run->combined(), options.baseline_failed) ? RunEnd::Passed
                                                                                                : RunEnd::Failed;
}

}  // namespace

SuiteFiles suite_files_at(const stdfs::path& root) {
    SuiteFiles suite;
    for (std::string_view name : SuiteFiles::top_level_files())
        if (auto text = fs::read_regular_file(root / name, fs::kSourceFileCap)) suite.add_file(name, *text);
    return suite;
}

std::vector<LineMutation> build_line_mutations(std::string_view l) {
    std::vector<LineMutation> out;
    if (text::contains(l, " / ") && !text::contains(l, "!= 0") && !text::contains(l, "== 0")) {
        size_t p = l.find(" / ");
        std::string_view head = l.substr(0, p);
        std::string_view d = utf8::trim(l.substr(p + 3));
        while (d.ends_with(';')) d.remove_suffix(1);
        if (is_divisor_text(d)) {
            const std::string ds(d), hs(head);
            if (utf8::trim_end(l).ends_with(';')) {
                out.push_back({"ZeroDivisionGuard", hs + " / if " + ds + " != 0 { " + ds + " } else { 1 };"});
            } else if (size_t r = head.find("return "); r != std::string_view::npos) {
                std::string_view pre = head.substr(0, r), post = head.substr(r + 7);
                out.push_back({"ZeroDivisionGuardZeroReturn",
                               std::string(pre) + "return 0 if " + ds + " == 0 else " + std::string(utf8::trim(post)) +
                                   " / " + ds});
                out.push_back({"ZeroDivisionGuard", hs + " / (" + ds + " if " + ds + " != 0 else 1)"});
            }
        }
    }
    static constexpr std::pair<std::string_view, std::string_view> kShifts[] = {
        {" < ", " <= "}, {" <= ", " < "}, {" > ", " >= "}, {" >= ", " > "}};
    static constexpr std::string_view kRules[] = {"BoundaryShiftStrictToInclusive", "BoundaryShiftInclusiveToStrict",
                                                  "BoundaryShiftGtToGte", "BoundaryShiftGteToGt"};
    for (size_t i = 0; i < 4; ++i) {
        if (text::contains(l, kShifts[i].first)) {
            out.push_back({kRules[i], replace_first(l, kShifts[i].first, kShifts[i].second)});
            break;
        }
    }
    return out;
}

Result<MutationOutcome> propose_line_mutations(const stdfs::path& workspace_root, const stdfs::path& file_path,
                                               uint64_t line, std::string_view test_command,
                                               std::chrono::milliseconds time_budget, bool keep_winner,
                                               const MutationOptions& options) {
    const auto start = options.now();
    const auto budget = time_budget.count() == 0 ? std::chrono::milliseconds(15000) : time_budget;
    auto outcome = [&](std::string label, uint64_t attempts, bool verified) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.now() - start).count();
        return MutationOutcome{std::move(label), static_cast<uint64_t>(std::max<long long>(ms, 0)), attempts, verified,
                               verified};
    };
    std::error_code ec;
    (void)stdfs::status(file_path, ec);
    if (ec || utf8::trim(test_command).empty()) return outcome("None", 0, false);
    // Only files of the workspace are ever rewritten.
    if (!resolves_inside(workspace_root, file_path)) return outcome("None", 0, false);

    BW_ASSIGN_OR_RETURN(std::string saved, fs::read_regular_file(file_path, fs::kSourceFileCap));
    if (!utf8::is_valid(saved))
        return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    const auto spans = line_spans(saved);
    const size_t index = line == 0 ? 0 : static_cast<size_t>(line - 1);
    if (index >= spans.size()) return outcome("OutOfBounds", 0, false);
    // Making a failing test pass by rewriting the test proves nothing.
    const SuiteFiles suite = suite_files_at(workspace_root);
    if (const std::string rel = workspace_relative_text(workspace_root, file_path);
        is_test_code_line(rel, saved, index + 1) || suite.is_test_file(rel))
        return fail(ErrorKind::Refused,
                    rel + ":" + std::to_string(index + 1) + " is test code; a zero-model repair never changes a test");
    const LineSpan span = spans[index];
    const std::string_view failing = std::string_view(saved).substr(span.begin, span.end - span.begin);
    const auto candidates = build_line_mutations(failing);

    TrialFile guard(file_path, saved);
    uint64_t attempts = 0;
    for (const auto& candidate : candidates) {
        if (options.now() - start >= budget) break;
        std::string mutant = saved.substr(0, span.begin) + candidate.replacement_line + saved.substr(span.end);
        BW_TRY(guard.write_mutant(mutant));

        ++attempts;
        const RunEnd end = run_trial(workspace_root, test_command, start, budget, options);
        if (end == RunEnd::Cancelled) {
            BW_TRY(guard.restore());
            return fail(ErrorKind::Cancelled, "Line mutation search cancelled");
        }
        if (end == RunEnd::Passed) {
            if (keep_winner)
                guard.keep();
            else
                BW_TRY(guard.restore());
            return outcome(std::string(candidate.rule), attempts, true);
        }
        BW_TRY(guard.restore());
    }
    return outcome("Exhausted", attempts, false);
}

}  // namespace brenwick::kernel
