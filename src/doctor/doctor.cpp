/*
 * Collects facts about the workspace, its git state, the developer tools and the back end into one
 * DoctorReport, then shows it as a terminal card or a JSON document. gather_doctor_report fills
 * the report from parallel probes and some git runs; the card and JSON builders only read it.
 * run_doctor_diagnostics ties these together with a spinner and a cancellation check. Both entry
 * points go through it: run_doctor_command drops the summary, while run_doctor_blocking races the
 * run against Ctrl+C and tidies the terminal if that wins.
 */
#include "doctor/doctor.hpp"

#include "git/run.hpp"

#include <future>
#include <iostream>

#include <fmt/format.h>

#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "platform/process.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "tui/box_helper.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "tui/term.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::doctor {

namespace {

namespace stdfs = std::filesystem;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
constexpr std::string_view kOs = "linux";

// Applies to each git run. Gathering makes up to three in a row, so git alone can take about 60
// seconds.
constexpr std::chrono::seconds kGitLimit{20};

const tui::Style kDim = tui::dimmed();
const tui::Style kStrong = tui::bold(tui::palette::kBrightWhite);
const tui::Style kMuted = tui::fg(tui::palette::kMutedText);
const tui::Style kMutedBold = tui::bold(tui::palette::kMutedText);
const tui::Style kAlert = tui::bold(tui::palette::kAlertRed);
const tui::Style kPlainWhite = tui::fg(tui::palette::kWhite);
const tui::Style kNameWhite = tui::fg(tui::palette::kBrightWhite);

// Stdout of a git command in the workspace; none when it cannot start. The
// exit code is not looked at: a rejected option or a detached HEAD simply
// prints nothing.
// A read-only run: nothing the repository's configuration names may run.
std::optional<std::string> git_output(const std::string& workspace, std::vector<std::string> args) {
    auto run = git::run_git(stdfs::path(workspace), std::move(args),
                            {.deadline = platform::deadline_after(kGitLimit), .max_bytes = 1 << 20});
    if (!run) return std::nullopt;
    return utf8::lossy(run->stdout_text);
}


// A tool found off PATH is not missing, so git may still be tried below and fail to start.
bool is_missing(const ToolProbe& p) { return std::holds_alternative<probe::Missing>(p); }

}  // namespace

// Counts characters, not bytes, so a multi-byte character is not split. "abcdefgh" with limit 6
// keeps 3 characters and gives "abc...". A limit under 4 returns the text whole, which also keeps
// limit - 3 from wrapping below zero.
std::string shorten_chars(std::string_view text, std::size_t limit) {
    if (limit >= 4 && utf8::char_count(text) > limit) return std::string(utf8::take_chars(text, limit - 3)) + "...";
    return std::string(text);
}

// The project label and tool probes are joined first, because the git queries depend on a probe
// and the test command on the label. The stop token goes to the back-end check alone; a cancelled
// run still returns a report, and the caller has to look at the token.
DoctorReport gather_doctor_report(const DoctorInputs& in, const http::HttpClient& client, const Cli& settings,
                                  std::stop_token stop, const CheckClock& clock) {
    DoctorReport r;
    r.workspace = in.workspace;
    const stdfs::path ws(in.workspace);

    // Independent probes run side by side; the back-end check is the slow one.
    auto backend = std::async(std::launch::async, [&] { return check_backend_connectivity(client, settings, stop, clock); });
    // The tasks hold references to ws, in and the table entries. A future from std::async with
    // launch::async waits for its task when destroyed, so the references stay valid even if an
    // exception leaves this function, as long as ws is declared before the futures.
    std::vector<std::future<ToolProbe>> probes;
    for (const auto& tool : kProbedTools)
        probes.push_back(std::async(std::launch::async, [&ws, &tool, &in] {
            return probe_listed_tool(ws, tool, in.workspace_trusted);
        }));
    auto label = std::async(std::launch::async, [&ws] { return detect_project_label(ws); });

    r.project_label = label.get();
    // Results are collected by index, so they keep table order whichever probe finishes first.
    for (std::size_t i = 0; i < kProbedTools.size(); ++i)
        r.tools.push_back({std::string(kProbedTools[i].display_name), probes[i].get()});

    // The repository is the one git uses: the workspace's own, or the
    // larger one it sits in. Where git cannot be started by its plain name,
    // the workspace's own `.git` is all there is to go by.
    r.is_git_repo = false;
    // The first table entry is taken as git's probe, so reordering kProbedTools would change which
    // tool decides whether git is run.
    if (!is_missing(r.tools.front().probe)) {
        auto top = git::run_git(ws, {"rev-parse", "--show-toplevel"},
                                {.deadline = platform::deadline_after(kGitLimit), .max_bytes = 1 << 20});
        // A refusal leaves is_git_repo false but keeps the reason, so the card can show it instead
        // of "Non-git directory".
        if (!top && top.error().kind() == ErrorKind::Refused) {
            r.git_refusal = top.error().message();
        } else if (!top) {
            r.is_git_repo = path_exists(ws / ".git");
        } else if (top->exit_code == 0 && !top->timed_out) {
            r.is_git_repo = true;
            const stdfs::path root(std::string(utf8::trim(utf8::lossy(top->stdout_text))));
            std::error_code ec;
            // equivalent compares the directories themselves, so another spelling or a symlink to
            // the workspace is not taken for a different root. For workspace /repo/app inside
            // /repo, the root "/repo" is recorded. With ec it does not throw; a failed comparison
            // returns false and records the root too.
            if (!stdfs::equivalent(root, ws, ec)) r.repository_root = root.string();
        }
    }
    if (r.is_git_repo) {
        auto branch = git_output(in.workspace, {"branch", "--show-current"});
        r.branch = branch ? std::string(utf8::trim(*branch)) : "detached";
        auto status = git_output(in.workspace, {"status", "--porcelain"});
        r.clean = status && status->empty();
    } else {
        r.branch = "none";
        r.clean = false;
    }
    // Collected last, so the git queries above run while the back end is still being waited for.
    r.backend = backend.get();

    std::vector<std::string> entries;
    for (const auto& t : r.tools) entries.push_back(toolchain_summary_entry(t.name, t.probe));
    r.toolchain_summary = text::join(entries, "; ");

    // The configured command wins and is shown verbatim; a detected one is wrapped, for example
    // "(auto: make test)".
    auto detected = detect_test_command(ws, r.project_label, std::nullopt);
    if (settings.test_cmd) r.test_command_text = *settings.test_cmd;
    else if (detected) r.test_command_text = fmt::format("(auto: {})", *detected);
    else r.test_command_text = "(auto-detected per project)";

    // Two lines: the event prefix, then the facts, such as "Git: main | Backend: ollama (online,
    // 12ms)".
    r.summary = fmt::format("{}\nWorkspace: {} ({}) | Git: {} | Backend: {} ({}, {}ms) | Test Cmd: {} | Toolchains: {}",
                            kDoctorEventPrefix, r.workspace, r.project_label,
                            r.is_git_repo ? r.branch : (r.git_refusal ? "refused" : "none"),
                            settings.backend, r.backend.status, r.backend.latency_ms, r.test_command_text,
                            r.toolchain_summary);
    return r;
}

void print_doctor_card(const DoctorReport& r, const Cli& settings) {
    using tui::paint;
    std::cout << '\n' << std::flush;
    const std::size_t width = tui::card_width();
    auto field = [&](std::string_view label, const std::string& value) {
        tui::print_card_field(width, paint(label, kDim), value);
    };
    tui::print_card_title(width, "DOCTOR: Environment & Connectivity Diagnostics");
    field("OS / Architecture:", paint(fmt::format("{}/{}", kOs, kArch), kStrong));
    field("Workspace Type:", paint(r.project_label, kStrong));
    if (r.is_git_repo)
        field("Git Repository:",
              paint(fmt::format("✔ {} ({}){}", r.branch, r.clean ? "Clean" : "Uncommitted Diffs",
                                r.repository_root ? fmt::format(" in {}", text::terminal_safe(*r.repository_root)) : std::string()),
                    kStrong));
    else if (r.git_refusal)
        field("Git Repository:", paint(fmt::format("[!] {}", text::terminal_safe(*r.git_refusal)), kMuted));
    else
        field("Git Repository:", paint("[!] Non-git directory", kMuted));

    const BackendCheck& b = r.backend;
    if (b.status == "online")
        field("Inference Backend:", paint(fmt::format("✔ {} ({}ms)", settings.backend, b.latency_ms), kStrong));
    else if (b.status == "maintenance")
        field("Inference Backend:", paint("[MAINTENANCE] Active gateway maintenance", kMutedBold));
    else
        field("Inference Backend:", paint(fmt::format("[FAIL] {} ({})", settings.backend, b.status), kAlert));
    // width is unsigned, so a plain width - 26 on a card 20 wide would wrap to a huge number. The
    // 0 given instead makes shorten_chars return the text uncut.
    auto limit = [&](std::size_t cut) { return width >= cut ? width - cut : 0; };
    if (!b.detail.empty()) tui::print_card_paragraph(width, paint(shorten_chars(b.detail, limit(8)), kDim));
    if (b.notice)
        field("Platform Notice:",
              paint(shorten_chars(*b.notice, limit(26)), b.status == "maintenance" ? kMuted : kPlainWhite));
    field("Configured Test Cmd:", paint(r.test_command_text, kPlainWhite));

    tui::print_card_heading(width, "TOOLCHAINS & COMPILERS IN PATH");
    for (std::size_t i = 0; i < r.tools.size(); ++i) {
        const auto& t = r.tools[i];
        std::string glyph = paint(i + 1 == r.tools.size() ? "└─" : "├─", kDim);
        // Padded before painting, so any style codes do not count towards the 8 columns: "go" gets
        // six spaces.
        std::string name = paint(fmt::format("{:<8}", t.name), kNameWhite);
        // The last branch takes every alternative not named before it. A new kind added to
        // ToolProbe would therefore show as not installed until it gets its own branch.
        auto [mark, value] = std::visit(
            [](const auto& p) -> std::pair<std::string, std::string> {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, probe::Found>) return {paint("✔", kStrong), paint(p.version, kDim)};
                else if constexpr (std::is_same_v<T, probe::FoundInVenv>)
                    return {paint("✔", kStrong), paint(fmt::format("{} ({})", p.version, p.command), kDim)};
                else if constexpr (std::is_same_v<T, probe::FoundOffPath>)
                    return {paint("[!]", kMutedBold),
                            paint(fmt::format("{} (in {}; add to PATH)", p.version, p.dir_label), kMuted)};
                else return {paint("[FAIL]", kDim), paint("Not installed in PATH", kDim)};
            },
            t.probe);
        tui::print_card_field(width, fmt::format("{} {} {}", glyph, name, mark), value);
    }

    tui::print_card_heading(width, "DIAGNOSTIC STATUS");
    // The verdict follows the back-end status alone; missing tools or a non-git workspace do not
    // change it.
    if (b.status == "online")
        tui::print_card_paragraph(width, paint("✔ All systems operational. Ready for autonomous remediation.", kStrong));
    else if (b.status == "maintenance")
        tui::print_card_paragraph(
            width, paint("[MAINTENANCE] Gateway in maintenance mode. Retry once operations resume.", kMutedBold));
    else
        tui::print_card_paragraph(width,
                                  paint("[!] Gateway or dependencies degraded. Review diagnostics above.", kMutedBold));
    tui::print_card_rule(width);
    std::cout << '\n' << std::flush;
}

json::Json build_doctor_json(const DoctorReport& r, const Cli& settings) {
    // An absent value becomes JSON null, so its key is still present in the document.
    auto opt = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); };
    json::Json toolchains = json::Json::object();
    for (const auto& t : r.tools) toolchains[t.name] = opt(toolchain_json_value(t.probe));
    // The top-level status has two values: "maintenance", "offline" and "unknown" all become
    // "degraded", while backend.status keeps the exact word.
    return json::Json{
        {"backend",
         {{"endpoint", r.backend.detail},
          {"latency_ms", r.backend.latency_ms},
          {"name", settings.backend},
          {"notice", opt(r.backend.notice)},
          {"status", r.backend.status}}},
        {"config",
         {{"auto_rollback", settings.auto_rollback},
          {"commit", settings.commit},
          {"max_iterations", settings.max_iterations},
          {"test_cmd", opt(settings.test_cmd)},
          {"timeout_secs", settings.timeout}}},
        {"status", r.backend.status == "online" ? "healthy" : "degraded"},
        {"system", {{"arch", kArch}, {"os", kOs}}},
        {"toolchains", toolchains},
        {"workspace",
         {{"branch", r.branch},
          {"clean", r.clean},
          {"git", r.is_git_repo},
          {"path", r.workspace},
          {"project_type", r.project_label}}},
    };
}

Result<std::string> run_doctor_diagnostics(const DoctorInputs& in, const http::HttpClient& client,
                                           const Cli& settings, std::stop_token stop) {
    std::optional<tui::Spinner> spinner;
    if (!settings.json) spinner = tui::start_spinner("Probing local toolchains and gateway connectivity...");
    DoctorReport report = gather_doctor_report(in, client, settings, stop);
    // Cleared before anything is printed, so the spinner does not mix with the report or the
    // error.
    if (spinner) spinner->finish_and_clear();
    // A cancelled back-end check comes back as an ordinary "offline" result. Without this test,
    // Ctrl+C would print a report that blames the back end.
    if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Doctor cancelled by user.");
    if (settings.json) {
        std::string doc;
        // The whole document is built before any of it is written, so an exception becomes an
        // error result and leaves no partial JSON on stdout.
        try {
            doc = json::dump_pretty(build_doctor_json(report, settings));
        } catch (const std::exception& e) {
            return fail(fmt::format("Failed to serialise the doctor report: {}", e.what()));
        }
        std::cout << doc << '\n' << std::flush;
    } else {
        print_doctor_card(report, settings);
    }
    return report.summary;
}

Status run_doctor_command(const DoctorInputs& in, const http::HttpClient& client, const Cli& settings,
                          std::stop_token stop) {
    BW_TRY(run_doctor_diagnostics(in, client, settings, stop));
    return {};
}

std::optional<std::string> run_doctor_blocking(const DoctorInputs& in, const http::HttpClient& client,
                                               const Cli& settings) {
    auto outcome = platform::race_ctrl_c(
        [&](std::stop_token stop) { return run_doctor_diagnostics(in, client, settings, stop); });
    if (!outcome) {
        // The clean-up comes before the message, so that no spinner or altered terminal mode
        // disturbs the line.
        platform::ProcessRegistry::instance().kill_all_tracked_processes();
        tui::stop_all_spinners();
        tui::restore_terminal();
        std::cout << tui::paint("[INTERRUPTED] Doctor cancelled by user.", kMutedBold) << '\n' << std::flush;
        return std::nullopt;
    }
    // The outer value says whether the run beat Ctrl+C, the inner one whether it succeeded. A
    // failed run gives none, just like an interrupted one, but without a printed line here.
    if (!*outcome) return std::nullopt;
    return std::move(**outcome);
}

}  // namespace brenwick::doctor
