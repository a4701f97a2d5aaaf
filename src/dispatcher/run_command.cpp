// run_command: its gates, the captured normal run with output shaping, the
// zero-turn recoveries of failed commands, dev servers in the background, and
// the operator-attended elevated and interactive sessions.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>

#include "config/config_file.hpp"
#include "config/trust.hpp"
#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "dispatcher/arms.hpp"
#include "dispatcher/failure_analysis.hpp"
#include "patch_engine/patch_args.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/process_registry.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "security/command_class.hpp"
#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/interactive.hpp"
#include "security/mutating.hpp"
#include "security/privilege.hpp"
#include "security/suite_run.hpp"
#include "tool_contract/markers.hpp"
#include "tool_contract/runner_report.hpp"
#include "tools/background.hpp"
#include "tools/command_prep.hpp"
#include "tools/command_run.hpp"
#include "tools/elevated_relay.hpp"
#include "tools/enrich.hpp"
#include "tools/fallback.hpp"
#include "tools/output_cap.hpp"
#include "tools/preflight.hpp"
#include "tui/spinner.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoCommand = "echo 'no command provided'";

// The interactive-prompt commands a model sometimes tries to run in a shell.
constexpr std::array<std::string_view, 23> kSlashCommandWords = {
    "/bg",      "/mcp",    "/hunt",   "/diff",   "/undo",   "/help",   "/exit",   "/quit",
    "/model",   "/usage",  "/quota",  "/clear",  "/trust",  "/blast",  "/audit",  "/login",
    "/doctor",  "/status", "/logout", "/update", "/commit", "/compact", "/untrust"};

constexpr std::array<std::string_view, 5> kFilterPrograms = {"rg", "ag", "grep", "egrep", "fgrep"};

constexpr std::chrono::seconds kInstallTimeoutCap{60};
constexpr std::chrono::seconds kEmptyFilterTimeout{15};
constexpr std::chrono::seconds kLocatedRetryTimeout{30};
constexpr std::size_t kEmptyFilterShownLines = 15;
constexpr std::size_t kEmptyFilterMaxBytes = 3500;
constexpr std::size_t kLocatedRetryMaxBytes = 8000;
// The most bytes of result lines kept from the head the output limit cuts:
// a cargo run of a hundred test binaries fits, and the tool's byte cap,
// which cuts the output's end, stays far away.
constexpr std::size_t kKeptResultBytes = 16u << 10;

constexpr std::chrono::milliseconds kDevServerStartupRead{250};
constexpr std::chrono::milliseconds kDevServerFinalRead{200};
constexpr std::size_t kDevServerReadChunk = 4096;

constexpr std::string_view kKeyboardNotice =
    "\n\n[Vestrel Notice]: Script requires interactive keyboard input (e.g. input()). Non-interactive AI tool "
    "runners cannot supply stdin. Run directly in terminal via: python <script> or !python <script>.";
constexpr std::string_view kCmdHint =
    "\n[Windows cmd.exe Hint: Host OS is Windows (cmd.exe). Prefer write_file (which auto-creates parent "
    "directories) or native Windows/Node/Python commands instead of POSIX shell syntax.]";

void add_pruning(const ToolCallContext& ctx, std::uint64_t lines, std::uint64_t tokens) {
    ctx.telemetry.with([&](telemetry::SessionTelemetry& t) {
        t.pruned_lines += lines;
        t.pruned_tokens += tokens;
    });
}

std::uint64_t saved_tokens(std::string_view before, std::string_view after) {
    std::uint64_t a = telemetry::estimate_text_tokens(before);
    std::uint64_t b = telemetry::estimate_text_tokens(after);
    return a > b ? a - b : 0;
}

std::size_t line_limit(bool test_flag) {
    return test_flag ? tools::kFailedTestOutputLines : tools::kFailedOutputLines;
}

struct Pruned {
    std::string text;
    std::uint64_t dropped = 0;
};

// The runners' result lines among `cut`, between their two markers, so the
// verdict of a long run still sees every unit's result; empty when the cut
// part holds none, or more than kKeptResultBytes of them (the verdict then
// knows lines may be missing, as without the block).
std::string kept_result_lines(std::span<const std::string_view> cut) {
    std::string out;
    for (std::string_view line : cut) {
        if (!runner_report::is_result_line(line)) continue;
        if (out.size() + line.size() + 1 > kKeptResultBytes) return {};
        out.append(line);
        out.push_back('\n');
    }
    if (out.empty()) return {};
    return fmt::format("{}\n{}{}\n", markers::kKeptResultsOpen, out, markers::kKeptResultsClose);
}

// Keeps the last `limit` lines of a successful command's redacted output
// behind the pruning header, and the result lines of the cut head after it;
// `dropped_before` lines were already cut (the capture's own bound), and
// then the result lines are not known whole and none are kept.
Pruned prune_success_output(std::string_view redacted, std::size_t limit, std::uint64_t dropped_before) {
    std::vector<std::string_view> lines = text::split_lines(redacted);
    std::uint64_t total = lines.size() + dropped_before;
    if (total <= limit) return {std::string(redacted), 0};
    std::size_t keep = std::min<std::size_t>(limit, lines.size());
    const auto first_kept = lines.end() - static_cast<std::ptrdiff_t>(keep);
    std::vector<std::string> kept(first_kept, lines.end());
    std::uint64_t dropped = total - keep;
    const std::string results =
        dropped_before == 0 ? kept_result_lines(std::span<const std::string_view>(lines.begin(), first_kept)) : "";
    return {fmt::format("[...{} lines pruned by Vestrel...]\n{}{}", dropped, results, text::join(kept, "\n")),
            dropped};
}

bool stdin_console() { return platform::stdin_is_tty(); }

std::string stripped_for_display(std::string_view command) {
    return std::string(security::strip_wrapping_quotes(command));
}

void print_announcement(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string styled(std::string_view code, std::string_view textv) {
    if (!platform::stdout_is_tty()) return std::string(textv);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, textv);
}

// ---- Recoveries of failed commands -------------------------------------------

std::optional<std::string> resolve_venv_pip(const std::vector<std::string>& interpreters, const stdfs::path& root) {
    for (const auto& interp : interpreters) {
        stdfs::path parent = (root / interp).parent_path();
        if (parent.empty()) continue;
        for (std::string_view name : {"pip", "pip.exe"}) {
            std::error_code ec;
            stdfs::path candidate = parent / name;
            if (!stdfs::is_regular_file(candidate, ec)) continue;
            stdfs::path rel = candidate.lexically_relative(root);
            if (rel.empty() || *rel.begin() == "..") break;
            return utf8::lossy(rel.string());
        }
    }
    return std::nullopt;
}

bool exists_under(const stdfs::path& root, std::string_view rel) {
    std::error_code ec;
    return stdfs::exists(root / rel, ec);
}

// Installs a module named in the failure and reruns the command. Returns the
// rerun's result, or none when the first result stands.
std::optional<tools::CapturedRun> auto_install_missing_dependency(std::string_view command,
                                                                  const ToolCallContext& ctx, bool test_flag,
                                                                  std::string_view combined) {
    const bool node = combined.find("Cannot find module") != std::string_view::npos;
    std::optional<std::string> module = find_missing_module_name(combined);
    if (!module || !tools::is_safe_package_name(*module, node)) return std::nullopt;
    const stdfs::path& root = ctx.workspace_root;
    // The module name and any path are single-quoted so the shell reads them
    // back exactly, whatever the failing output named.
    std::string q = platform::shell_quote(*module);
    std::string install;
    if (node) {
        install = "npm install " + q;
    } else if (auto pip = resolve_venv_pip(tools::find_workspace_virtualenvs(root), root)) {
        install = platform::shell_quote(*pip) + " install -q " + q;
    } else if (exists_under(root, "venv/bin/pip")) {
        install = "venv/bin/pip install -q " + q;
    } else if (exists_under(root, ".venv/bin/pip")) {
        install = ".venv/bin/pip install -q " + q;
    } else {
        install = "python3 -m pip install -q " + q + " || pip install -q " + q;
    }
    auto timeout = std::chrono::seconds(ctx.timeout_secs);
    (void)tools::run_captured(tools::build_shell_command(install, root, false),
                              std::min(timeout, kInstallTimeoutCap), ctx.stop);
    auto rerun = tools::run_captured(tools::build_shell_command(command, root, test_flag), timeout, ctx.stop);
    if (!rerun || rerun->timed_out || rerun->cancelled) return std::nullopt;
    return std::move(*rerun);
}

// How a dry run runs a line it does not skip.
enum class DryRoute {
    // In the read-only view: no write reaches a file, no process or
    // listener outside is reached, and what the line starts ends with it.
    View,
    // The same over throwaway layers on the workspace and the home: a test
    // run builds, caches and writes as always, and every write is gone
    // when the line ends.
    Layers,
    // As outside a dry run: where the kernel holds nothing, the lines the
    // reading shows to read, and the run's own test command.
    Unheld,
};

// The folders a dry run's test line writes in, through its layers.
std::vector<stdfs::path> dry_run_folders(const ToolCallContext& ctx) {
    std::vector<stdfs::path> folders = {ctx.workspace_root};
    if (auto home = platform::profile_dir()) folders.push_back(std::move(*home));
    return folders;
}

// The child for a line of the normal route; under a dry run, on `route`.
platform::SpawnOptions tool_child(std::string_view command, const ToolCallContext& ctx, bool test_flag,
                                  DryRoute route) {
    platform::SpawnOptions spawn = tools::build_shell_command(command, ctx.workspace_root, test_flag);
    // Without the view the dry run's reading alone let the line through.
    if (!ctx.dry_run || route == DryRoute::Unheld || !platform::read_only_view_available()) return spawn;
    spawn.read_only_view = true;
    spawn.isolate_peers = true;
    // No controlling terminal: the line cannot type into the user's shell.
    spawn.group = platform::ProcessGroup::NewSession;
    if (route == DryRoute::Layers) spawn.scratch_layers = dry_run_folders(ctx);
    else spawn.kept_folders = dry_run_folders(ctx);
    return spawn;
}

std::optional<std::string> recover_empty_filter(const security::CommandReading& reading, const ToolCallContext& ctx,
                                                int exit_code, std::string_view combined) {
    if (exit_code != 1 || !utf8::trim(combined).empty()) return std::nullopt;
    auto split = security::split_last_pipe(reading.line());
    if (!split) return std::nullopt;
    // The filter's program as bash runs it: past assignments and wrappers,
    // the last command of the line (a wrapper comes before it).
    std::string_view program;
    for (const auto& c : reading.commands()) {
        if (c.depth == 0 && !c.in_substitution) program = c.name();
    }
    if (std::find(kFilterPrograms.begin(), kFilterPrograms.end(), program) == kFilterPrograms.end())
        return std::nullopt;
    // The filters are read-only programs themselves, so the whole line reads
    // only exactly when its left-hand side does.
    if (!security::is_read_only_command(reading)) return std::nullopt;
    auto run =
        tools::run_captured(tool_child(split->first, ctx, false, DryRoute::View), kEmptyFilterTimeout, ctx.stop);
    if (!run || run->timed_out || run->cancelled || run->status.exit_code() != 0) return std::nullopt;
    std::string red = quillstrip::redacted(run->out);
    std::vector<std::string_view> lines = text::split_lines(red);
    std::size_t count = lines.size() + static_cast<std::size_t>(run->dropped_lines);
    std::vector<std::string> head(lines.begin(),
                                  lines.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(kEmptyFilterShownLines, lines.size())));
    std::string kept = text::join(head, "\n");
    if (kept.size() > kEmptyFilterMaxBytes) kept = kept.substr(0, utf8::floor_boundary(kept, kEmptyFilterMaxBytes)) + "...";
    std::uint64_t pruned = count > kEmptyFilterShownLines ? count - kEmptyFilterShownLines : 0;
    add_pruning(ctx, std::max<std::uint64_t>(1, pruned), std::max<std::uint64_t>(25, saved_tokens(red, kept)));
    if (count == 0)
        return std::string(
            "exit_code: 0\n[Vestrel Zero-Turn Recovery: final filter matched 0 lines (exit 1); left-hand command "
            "produced 0 lines of output.]");
    return fmt::format(
        "exit_code: 0\n[Vestrel Zero-Turn Recovery: final filter matched 0 lines (exit 1). First 15 lines of "
        "left-hand stream ({} lines total)]:\n{}",
        count, kept);
}

std::optional<std::string> retry_with_located_program(std::string_view command, const ToolCallContext& ctx,
                                                      int exit_code, std::string_view combined) {
    if (!tools::is_command_not_found(exit_code, combined)) return std::nullopt;
    if (security::has_command_substitution(command) || command.find('|') != std::string_view::npos)
        return std::nullopt;
    auto word = security::first_command_word(command);
    if (!word) return std::nullopt;
    auto found = tools::locate_missing_tool(*word, ctx.workspace_root, is_workspace_trusted(ctx.workspace_root));
    if (!found) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(word->data() - command.data());
    std::string rebuilt = std::string(command.substr(0, at)) + platform::shell_quote(found->invocation) +
                          std::string(command.substr(at + word->size()));
    if (rebuilt == command) return std::nullopt;
    if (!security::check_command_policy(rebuilt, true, tools::child_shell_environment(ctx.workspace_root)).is_allowed())
        return std::nullopt;
    auto run =
        tools::run_captured(tool_child(rebuilt, ctx, false, DryRoute::View), kLocatedRetryTimeout, ctx.stop);
    if (!run || run->timed_out || run->cancelled) return std::nullopt;
    std::string output = quillstrip::redacted(run->combined());
    if (output.size() > kLocatedRetryMaxBytes)
        output = output.substr(0, utf8::floor_boundary(output, kLocatedRetryMaxBytes)) +
                 "...\n[truncated fallback output]";
    output.erase(output.find_last_not_of(" \t\r\n\f\v") + 1);
    add_pruning(ctx, 1, 25);
    return fmt::format("exit_code: {}\n[Vestrel Zero-Turn Binary Fallback: '{}' -> '{}']\n{}",
                       run->status.exit_code(), *word, found->location, output);
}

// ---- The normal run ----------------------------------------------------------

std::string shape_command_output(const security::CommandReading& reading, const ToolCallContext& ctx, bool test_flag,
                                 tools::CapturedRun run) {
    const std::string_view command = reading.line();
    std::size_t limit = line_limit(test_flag);
    int code = run.status.exit_code();
    if (code != 0 && !ctx.dry_run && ctx.autonomy == AutonomyMode::Auto && ctx.auto_install) {
        if (auto rerun = auto_install_missing_dependency(command, ctx, test_flag, run.combined())) {
            run = std::move(*rerun);
            code = run.status.exit_code();
        }
    }
    const std::string combined = run.combined();
    std::string shaped;
    if (code != 0) {
        tools::EnrichedCommandOutput e =
            tools::enrich_command_output(ctx.workspace_root, combined, limit, command_failure_analysis(),
                                        run.dropped_lines);
        shaped = e.text + e.hints;
        if (e.pruned_lines > 0) add_pruning(ctx, e.pruned_lines, saved_tokens(combined, e.text));
    } else {
        std::string red = quillstrip::redacted(combined);
        Pruned p = prune_success_output(red, limit, run.dropped_lines);
        if (p.dropped > 0) add_pruning(ctx, p.dropped, saved_tokens(red, p.text));
        shaped = std::move(p.text);
    }
    if (text::contains(combined, "EOFError: EOF when reading a line") || text::contains(combined, "input()") ||
        text::contains(text::ascii_lower(combined), "masukkan pilihan"))
        shaped += kKeyboardNotice;
    if (code == 0) {
        shaped += tools::diagnose_process_crash(0, combined);
        return "exit_code: 0\n" + shaped;
    }
    if (auto t = recover_empty_filter(reading, ctx, code, combined)) return *t;
    if (auto t = retry_with_located_program(command, ctx, code, combined)) return *t;
    if (auto t = run_polyglot_fallback(code, reading, ctx.workspace_root, combined, ctx.stop)) return *t;
    shaped += tools::diagnose_process_crash(code, combined);
    std::string lower = text::ascii_lower(combined);
    if (text::contains(lower, "the syntax of the command is incorrect") ||
        text::contains(lower, "is not recognized as an internal or external command"))
        shaped += kCmdHint;
    if (!utf8::trim(shaped).empty()) return fmt::format("exit_code: {}\n{}", code, shaped);
    return fmt::format("exit_code: {}\ncommand exited with status {} (no stdout/stderr)", code, code);
}

// A shell child for `command` in the workspace. Output is piped unless
// `on_terminal`: then all three streams are the operator's terminal.
platform::SpawnOptions shell_child(std::string_view command, const ToolCallContext& ctx,
                                   std::vector<platform::EnvOverride> env, bool on_terminal) {
    platform::SpawnOptions spawn;
    spawn.argv = platform::shell_argv(platform::translate_posix_command(command));
    spawn.cwd = ctx.workspace_root;
    spawn.env = std::move(env);
    spawn.std_in = platform::Stdio::null();
    spawn.std_out = on_terminal ? platform::Stdio::inherit() : platform::Stdio::pipe();
    spawn.std_err = on_terminal ? platform::Stdio::inherit() : platform::Stdio::pipe();
    return spawn;
}

// ---- Dev servers ---------------------------------------------------------------

// Reads what `fd` has until end of stream or the deadline.
void read_until(int fd, std::string& out, std::chrono::milliseconds bound, std::size_t max_once = SIZE_MAX) {
    if (fd < 0) return;
    platform::WaitOptions wait{platform::deadline_after(bound), {}};
    while (true) {
        auto r = platform::read_some(fd, out, std::min<std::size_t>(max_once, 65536), wait);
        if (!r || r->eof || r->timed_out || r->cancelled || max_once != SIZE_MAX) return;
    }
}

std::string clean_stream(std::string_view raw) { return std::string(utf8::trim(quillstrip::redacted(utf8::lossy(raw)))); }

std::string start_dev_server(std::string_view command, const ToolCallContext& ctx, std::uint64_t cap) {
    platform::SpawnOptions spawn =
        shell_child(command, ctx, tools::child_environment(tools::ChildEnvRoute::DevServer), false);
    auto started = platform::spawn(spawn);
    if (!started) return fmt::format("error spawning dev server: {}", started.error().message());
    platform::Child child = std::move(*started);
    auto& registry = platform::ProcessRegistry::instance();
    platform::ForegroundProcessGuard guard = registry.register_foreground_process(child.process());
    platform::LinkedStopSource both(ctx.stop, platform::CtrlC::token());
    platform::WaitResult waited = child.wait({platform::deadline_after(ctx.dev_server_grace), both.token()});
    if (waited.outcome == platform::WaitResult::Outcome::Cancelled) {
        registry.release_foreground_process(std::move(guard));
        return "error executing dev server: cancelled";
    }
    registry.clear_foreground_process(std::move(guard));
    if (waited.exited()) {
        // The server's own children may keep the pipes open: the rest of the
        // output is read with the same short bound as after the first look.
        std::string out, err;
        read_until(child.stdout_pipe().get(), out, kDevServerFinalRead);
        read_until(child.stderr_pipe().get(), err, kDevServerFinalRead);
        return tools::cap_tool_output(fmt::format("exit_code: {}\n{}\n{}", waited.status.exit_code(),
                                                  clean_stream(out), clean_stream(err)),
                                      cap);
    }
    std::string startup_raw;
    {
        std::string chunk;
        read_until(child.stdout_pipe().get(), chunk, kDevServerStartupRead, kDevServerReadChunk);
        startup_raw += utf8::lossy(chunk);
        chunk.clear();
        read_until(child.stderr_pipe().get(), chunk, kDevServerStartupRead, kDevServerReadChunk);
        startup_raw += utf8::lossy(chunk);
    }
    if (auto status = child.try_wait()) {
        std::string rest;
        read_until(child.stdout_pipe().get(), rest, kDevServerFinalRead);
        read_until(child.stderr_pipe().get(), rest, kDevServerFinalRead);
        startup_raw += utf8::lossy(rest);
        return tools::cap_tool_output(
            fmt::format("exit_code: {}\n{}", status->exit_code(), clean_stream(startup_raw)), cap);
    }
    std::string startup = clean_stream(startup_raw);
    std::uint32_t pid = static_cast<std::uint32_t>(std::max(0, static_cast<int>(child.pid())));
    std::uint64_t task = tools::BackgroundTasks::instance().register_task(command, startup, std::move(child));
    std::string textv;
    if (tools::has_server_ready_banner(startup)) {
        textv = fmt::format(
            "exit_code: 0\n[Dev Server Started (Task #{}, PID {})]: `{}` is active and running in background "
            "without deadlocking CLI session.\nStartup Output:\n{}\n[Guidance]: Use `run_command` with "
            "`{{\"bg_action\": \"logs\", \"bg_id\": {}}}` (or `/bg logs`) to inspect live logs, or "
            "`{{\"bg_action\": \"kill\", \"bg_id\": {}}}` to stop it.",
            task, pid, command, startup, task, task);
    } else {
        std::string part = startup.empty()
                               ? std::string(" (0 bytes stdout/stderr captured so far \u2014 it may still be "
                                             "compiling or blocked waiting on a dependency such as a database)")
                               : "\nStartup Output (no listening port/ready banner emitted yet):\n" + startup;
        textv = fmt::format(
            "exit_code: 0\n[Dev Server Process Spawned (Task #{}, PID {}, READINESS UNCONFIRMED)]: `{}` is running "
            "in background, NOT yet confirmed listening on any port{}.\n[Warning]: Do NOT claim the server is ready "
            "or listening until verified via `run_command` with `{{\"bg_action\": \"logs\", \"bg_id\": {}}}` (or "
            "port probe); use `{{\"bg_action\": \"kill\", \"bg_id\": {}}}` to stop it.",
            task, pid, command, part, task, task);
    }
    return tools::cap_tool_output(textv, cap);
}

// ---- Operator-attended sessions -------------------------------------------------

// `reading`: the arm's reading of `command`.
std::string run_elevated_command(std::string_view command, const security::CommandReading& reading,
                                 std::string_view word, const ToolCallContext& ctx, std::uint64_t cap) {
    bool test_flag = security::is_test_command(reading, ctx.workspace_root);
    platform::SpawnOptions spawn =
        shell_child(command, ctx, tools::child_environment(tools::ChildEnvRoute::Tool, test_flag), false);
    // The password prompt needs the operator's terminal: stdin is inherited
    // and the child stays in our process group so it may read it.
    spawn.std_in = platform::Stdio::inherit();
    spawn.group = platform::ProcessGroup::Inherit;
    tui::pause_active_spinner();
    print_announcement(fmt::format("  {} Elevated session ({}): {}\n", styled("1;97", "\u25c6"), styled("97", word),
                                   styled("37", stripped_for_display(command))));
    std::string result;
    auto started = platform::spawn(spawn);
    if (!started) {
        result = fmt::format("error spawning elevated command: {}", started.error().message());
    } else {
        platform::Child child = std::move(*started);
        auto& registry = platform::ProcessRegistry::instance();
        platform::ForegroundProcessGuard guard = registry.register_foreground_process(child.process());
        platform::LinkedStopSource both(ctx.stop, platform::CtrlC::token());
        tools::ElevatedRun run =
            tools::run_elevated_session(child, std::chrono::seconds(ctx.timeout_secs), both.token());
        if (!run.exit_code) {
            registry.release_foreground_process(std::move(guard));
            result = fmt::format("error: elevated command timed out after {} seconds.", ctx.timeout_secs);
        } else {
            registry.clear_foreground_process(std::move(guard));
            const int code = *run.exit_code;
            std::string shaped;
            if (code != 0) {
                tools::EnrichedCommandOutput e = tools::enrich_command_output(
                    ctx.workspace_root, run.output, line_limit(test_flag), command_failure_analysis());
                shaped = e.text + e.hints;
                if (e.pruned_lines > 0) add_pruning(ctx, e.pruned_lines, saved_tokens(run.output, e.text));
            } else {
                shaped = prune_success_output(quillstrip::redacted(run.output), line_limit(test_flag), 0).text;
            }
            shaped += tools::diagnose_process_crash(code, run.output);
            result = fmt::format("exit_code: {}\n{}", code, shaped);
        }
    }
    tui::resume_active_spinner();
    return tools::cap_tool_output(result, cap);
}

std::string run_interactive_session(std::string_view command, const ToolCallContext& ctx) {
    platform::SpawnOptions spawn =
        shell_child(command, ctx, tools::child_environment(tools::ChildEnvRoute::Interactive), true);
    spawn.std_in = platform::Stdio::inherit();
    spawn.group = platform::ProcessGroup::Inherit;
    tui::pause_active_spinner();
    print_announcement(fmt::format("  {} Interactive session: {}\n", styled("1;97", "\u25c6"),
                                   styled("97", stripped_for_display(command))));
    auto started = platform::spawn(spawn);
    if (!started) {
        tui::resume_active_spinner();
        return fmt::format("error executing interactive command: {}", started.error().message());
    }
    platform::Child child = std::move(*started);
    auto& registry = platform::ProcessRegistry::instance();
    platform::ForegroundProcessGuard guard = registry.register_foreground_process(child.process());
    platform::WaitResult waited = child.wait({std::nullopt, ctx.stop});
    tui::resume_active_spinner();
    if (!waited.exited()) {
        registry.release_foreground_process(std::move(guard));
        return "error executing interactive command: cancelled";
    }
    registry.clear_foreground_process(std::move(guard));
    int code = waited.status.exit_code();
    return fmt::format("exit_code: {}\n[Interactive session completed directly by user in terminal with exit code {}]",
                       code, code);
}

// ---- Gates ---------------------------------------------------------------------

std::optional<std::string> slash_word_gate(std::string_view command) {
    std::string_view trimmed = utf8::trim_start(command);
    std::size_t end = 0;
    while (end < trimmed.size()) {
        std::size_t pos = end;
        char32_t cp = utf8::decode(trimmed, pos);
        if (utf8::is_whitespace(cp)) break;
        end = pos;
    }
    std::string_view word = trimmed.substr(0, end);
    if (word.empty() ||
        std::find(kSlashCommandWords.begin(), kSlashCommandWords.end(), word) == kSlashCommandWords.end())
        return std::nullopt;
    return fmt::format(
        "error: '{}' is a brenwick interactive prompt slash-command, not a shell executable. Tell the user to type "
        "'{}' directly in the prompt, or inspect local config/CLI via valid shell/file tools (e.g. `brenwick mcp "
        "list` or `view_file`).",
        word, word);
}

// The line a dry run without throwaway layers still runs as a test run:
// the run's test command (the one given on the command line, else the
// workspace's configured one) as written or as the repair loop resolves
// it, else the one detected for the workspace. Such a run may write (the
// README says so); no other runner line runs.
bool is_the_workspace_test_command(std::string_view command, const ToolCallContext& ctx) {
    const std::string_view line = utf8::trim(command);
    std::optional<std::string> configured = ctx.test_cmd;
    if (!configured)
        configured = load_merged_config_file(ctx.workspace_root.string(), is_workspace_trusted(ctx.workspace_root))
                         .test_cmd;
    if (configured && utf8::trim(*configured) == line) return true;
    const auto resolved =
        doctor::detect_test_command(ctx.workspace_root, doctor::detect_project_label(ctx.workspace_root), configured);
    return resolved && utf8::trim(*resolved) == line;
}

// Said once in a process, on the first test line that meets it: why test
// lines do not run over throwaway layers here though the kernel offers
// them elsewhere (a home with a mount point below it, as a user who is not
// root), and what the dry run does instead.
std::string layers_note_once(const std::string& problem) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return {};
    return fmt::format(
        "\n[DRY-RUN] Test runs cannot run over throwaway layers here ({}): they run in the read-only view, "
        "and the run's own test command runs as it always has, which may write.",
        problem);
}

// Why a dry run skipped the line, the line after the skip text: what could
// not be known, and what would run. `leaves_view`: it needs a privilege,
// the terminal or a server in the background.
std::string dry_run_skip_reason(const security::CommandReading& reading, bool leaves_view) {
    if (!platform::read_only_view_available())
        return fmt::format(
            "No read-only view can be made here ({}), so a line runs only where every command of it is known to "
            "only read, and of the test runs only the run's own test command runs.",
            platform::read_only_view_problem().value_or("no reason given"));
    if (leaves_view)
        return "It would run outside the read-only view (it needs a privilege or the terminal, or starts a server in "
               "the background); run it without --dry-run.";
    if (reading.unread() || !reading.script().complete)
        return "The line could not be read whole, so what it runs is not known; a line that reads plainly runs in "
               "the read-only view.";
    for (const auto& c : reading.commands()) {
        if (security::is_mutating_by_table(c))
            return fmt::format("`{}` may change files (the command table calls it mutating); run it without --dry-run.",
                               c.name().empty() ? std::string_view(c.program) : c.name());
    }
    if (!security::writes_only_discarded_output(reading))
        return "An output redirection writes a file (only output thrown away, such as 2>/dev/null, runs); run it "
               "without --dry-run.";
    return "The line hands bash or git a program to run (BASH_ENV, GIT_EXTERNAL_DIFF, GIT_CONFIG_*, a pager or "
           "editor), which nothing read; the same line without it runs in the read-only view.";
}

// How a dry run runs the line, or none: skipped (`test_run`: the reading
// takes it for a test run). Where the kernel holds it (the read-only view,
// with the network, other processes and their sockets out of reach) a line
// runs unless the command table calls it mutating (output thrown away
// aside) or it hands bash or git a program to run; one in which a test
// runner runs, whatever surrounds it (`pytest -q 2>&1 | tail -5`, `source
// .venv/bin/activate && pytest -q`), runs over throwaway layers. Without
// the view the reading alone decides, and no test run runs by its reading:
// only the run's own test command does, as it always has.
// `own_test`: the line is the run's own test command.
std::optional<DryRoute> dry_run_route(const security::CommandReading& reading, const ToolCallContext& ctx,
                                      bool test_run, bool own_test, std::string& note) {
    if (!platform::read_only_view_available()) {
        if (!test_run && security::may_run_in_dry_run(reading, ctx.workspace_root, security::DryRunHold::Reading))
            return DryRoute::Unheld;
        if (own_test) return DryRoute::Unheld;
        return std::nullopt;
    }
    const bool may_run = security::may_run_in_dry_run(reading, ctx.workspace_root, security::DryRunHold::Kernel);
    if (!may_run && !own_test) return std::nullopt;
    const bool runs_tests =
        own_test || test_run ||
        security::judge_suite_run(reading, security::SuiteRunContext{ctx.workspace_root, {}, {}, std::nullopt})
            .runner_ran;
    if (!runs_tests) return DryRoute::View;
    if (const auto problem = platform::scratch_layers_problem(dry_run_folders(ctx))) {
        note = layers_note_once(*problem);
        return own_test ? DryRoute::Unheld : DryRoute::View;
    }
    return DryRoute::Layers;
}

// What run_command runs for its arguments.
std::string run_command_line(const json::Json& args) {
    return tools::make_package_commands_noninteractive(
        json::string_member(args, "command").value_or(std::string(kNoCommand)));
}

}  // namespace

std::optional<security::CommandReading> read_run_command_line(const json::Json& args, const ToolCallContext& ctx) {
    if (json::string_member(args, "bg_action")) return std::nullopt;
    return tools::read_child_command_line(run_command_line(args), ctx.workspace_root);
}

ArmOutput run_command_arm(const ArmInput& in) {
    const ToolCallContext& ctx = in.ctx;
    if (auto action = json::string_member(in.args, "bg_action"))
        return ArmOutput::normal(tools::handle_background_action(*action, json::count_member(in.args, "bg_id")));

    const std::string command = run_command_line(in.args);

    if (auto refusal = slash_word_gate(command)) return ArmOutput::final(*refusal);

    // The line is read once; every decision below reads that one reading.
    std::optional<security::CommandReading> own;
    const security::CommandReading& reading =
        in.reading != nullptr && in.reading->line() == command
            ? *in.reading
            : own.emplace(tools::read_child_command_line(command, ctx.workspace_root));
    if (security::is_piped_interpreter_command(reading)) {
        security::SecurityVerdict verdict = security::check_command_policy(reading, false);
        if (verdict.is_blocked()) return ArmOutput::final(verdict.message());
        if (!ctx.interactive_approval || !stdin_console()) {
            // The advice to download the script holds only where the line downloads one.
            const security::PipedTextNote note = security::piped_text_note(reading);
            return ArmOutput::final(fmt::format(
                "Security Block: Piped shell or interpreter execution blocked in non-interactive mode (no TTY for "
                "operator approval).{}\n{}",
                note.downloaded ? " Download the script to /tmp and inspect it, or run it manually." : "", note.reason));
        }
        if (!security::confirm_piped_shell_if_tty(command, ctx.interactive_approval))
            return ArmOutput::final(fmt::format(
                "Privilege Gate: Operator declined piped shell execution for '{}' \u2014 do NOT retry piped shell "
                "execution; present exact manual commands for the user instead.",
                command));
    } else {
        // No piped interpreter, as asked above: the policy need not ask again.
        security::SecurityVerdict verdict = security::check_command_policy(reading, false);
        if (verdict.is_blocked()) return ArmOutput::final(verdict.message());
    }

    if (auto answer = tools::preflight_command_guard(command, ctx.workspace_root)) {
        add_pruning(ctx, 1, 20);
        return ArmOutput::final(*answer);
    }

    // A dry run runs a line only where the kernel's view holds it, or
    // without the view only what the reading shows to read: running
    // anything else to find out would be the change the dry run promises
    // not to make. The run's own test command runs whatever its words, as
    // a test run (over throwaway layers where the kernel offers them, else
    // as it always has, which the README says may write).
    bool test_flag = security::is_test_command(reading, ctx.workspace_root);
    DryRoute dry_route = DryRoute::Unheld;
    std::string dry_note;
    if (ctx.dry_run) {
        const bool own_test = is_the_workspace_test_command(command, ctx);
        const auto route = dry_run_route(reading, ctx, test_flag, own_test, dry_note);
        // What leaves the captured child (a privilege, the operator's
        // terminal, a server in the background) would leave the view too.
        const bool leaves_view = security::find_privilege_command(reading) ||
                                 security::needs_interactive_terminal(reading, ctx.workspace_root) ||
                                 security::is_dev_server_command(reading, test_flag);
        if (!route || leaves_view)
            return ArmOutput::final(markers::dry_run_command_skipped(command) + "\n" +
                                    dry_run_skip_reason(reading, leaves_view && route));
        dry_route = *route;
        // The run's own test command is judged as a test run whatever its words.
        test_flag = test_flag || own_test;
    }

    if (auto word = security::find_privilege_command(reading)) {
        if (ctx.interactive_approval && stdin_console()) {
            tui::pause_active_spinner();
            if (security::confirm_privileged_run_if_tty(*word, command, ctx.interactive_approval))
                return ArmOutput::final(run_elevated_command(command, reading, *word, ctx, in.spec.max_output_bytes));
            tui::resume_active_spinner();
            return ArmOutput::final(fmt::format(
                "Privilege Gate: Operator declined privilege escalation (`{}`) for '{}' \u2014 operator chose to "
                "handle/install manually. DO NOT retry `{}` or search for local passwords; present exact manual "
                "commands for the user instead.",
                *word, command, *word));
        }
        return ArmOutput::final(fmt::format(
            "Privilege Gate: Command '{}' requires privilege escalation (`{}`), which is blocked in non-interactive "
            "mode (no TTY for password input). Provide the exact command for the user to run manually, or run "
            "interactively in a TTY terminal.",
            command, *word));
    }

    if (security::needs_interactive_terminal(reading, ctx.workspace_root)) {
        if (!ctx.interactive_approval) return ArmOutput::final(markers::interactive_not_possible(command));
        if (!security::confirm_execution_if_tty("run_command", "InteractiveTerminal", command, true))
            return ArmOutput::final(markers::interactive_handoff_declined(command));
        return ArmOutput::final(run_interactive_session(command, ctx));
    }

    if (security::is_dev_server_command(reading, test_flag))
        return ArmOutput::final(start_dev_server(command, ctx, in.spec.max_output_bytes));

    auto run = tools::run_captured(tool_child(command, ctx, test_flag, dry_route),
                                   std::chrono::seconds(ctx.timeout_secs), ctx.stop);
    if (!run) {
        if (auto t = run_polyglot_fallback(std::nullopt, reading, ctx.workspace_root, run.error().message(), ctx.stop))
            return ArmOutput::normal(std::move(*t));
        return ArmOutput::normal(fmt::format("error executing command: {}", run.error().message()));
    }
    if (run->timed_out)
        return ArmOutput::normal(fmt::format("error: command timed out after {} seconds.", ctx.timeout_secs));
    if (run->cancelled) return ArmOutput::normal("error: command was cancelled.");
    return ArmOutput::normal(shape_command_output(reading, ctx, test_flag, std::move(*run)) + dry_note);
}

}  // namespace brenwick::dispatcher
