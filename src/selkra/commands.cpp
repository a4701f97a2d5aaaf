/*
 * Runs Selkra scripts for a model's tool call, for the missing-program fallback and for the /sk
 * command, and turns each outcome into text. The tool path reads loosely typed JSON, settles
 * permissions and the file path, then redacts and caps what comes back. Both /sk forms cut the
 * argument from the line and share one helper that picks file or inline mode; they differ in what
 * they print around the run. Every path starts from the same default limits, and only the tool
 * path changes them.
 */
#include "selkra/commands.hpp"

#include <fmt/format.h>

#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "security/path_policy.hpp"
#include "selkra/runner.hpp"
#include "tools/fallback.hpp"
#include "tools/output_cap.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace stdfs = std::filesystem;
namespace {

// An error text gets a tenth of the room that a script's result gets.
constexpr std::uint64_t kToolResultCap = 40000;
constexpr std::uint64_t kToolErrorCap = 4000;
constexpr std::string_view kSkUsage = "Usage: /sk <file.sk | inline expression>";

// A non-object, a missing key and a value of another type all give an empty string, so callers
// test only for empty. Trimming makes a blank `file_path` count as absent.
std::string json_string_arg(const nlohmann::json& args, const char* name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return {};
    return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

// Nothing is coerced: the string "true" and the number 1 both give false, so a permission needs a
// real JSON boolean.
bool json_true_arg(const nlohmann::json& args, const char* name) {
    if (!args.is_object()) return false;
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The JSON library keeps unsigned and signed integers apart, so a non-negative value held as
// signed needs the second test. 500 gives 500 and 0 gives 0, while -5, 2.5 and "500" fall back to
// the default.
std::uint64_t max_instr_arg(const nlohmann::json& args) {
    constexpr std::uint64_t kDefault = 1'000'000;
    if (!args.is_object()) return kDefault;
    auto it = args.find("max_instr");
    if (it == args.end()) return kDefault;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return kDefault;
}

// Each missing writer is filled on its own, so a caller may capture one stream and leave the other
// on the terminal. The caller's object is not changed.
SkConsole console_or_terminal(const SkConsole& c) {
    SkConsole out = c;
    if (!out.out_line) out.out_line = [](std::string_view l) { tui::write_stdout_line(l); };
    if (!out.err_line) out.err_line = [](std::string_view l) { tui::write_stderr_line(l); };
    return out;
}

enum class SkMode { File, Inline };

// The suffix decides before the disk is consulted, so a mistyped "kata.sk" ends as a file error
// instead of being evaluated as code. Other arguments are files only if a regular file of that
// name exists; a failed lookup sets `ec` instead of throwing and means inline.
SkMode decide_mode(std::string_view arg, const stdfs::path& workspace) {
    if (arg.ends_with(".sk") || arg.ends_with(".skc")) return SkMode::File;
    std::error_code ec;
    return stdfs::is_regular_file(workspace / stdfs::path(std::string(arg)), ec) ? SkMode::File : SkMode::Inline;
}

// Runs the argument the way /sk does; `on_file` and `on_code` announce the
// target before the run (the interactive form prints them).
Result<VmRunOutcome> run_sk_argument(std::string_view arg, const stdfs::path& workspace,
                                     const std::function<void(const stdfs::path&)>& on_file,
                                     const std::function<void(std::string_view)>& on_code) {
    const VmRunLimits limits = default_tool_limits();
    if (decide_mode(arg, workspace) == SkMode::File) {
        // The path policy comes before the existence check, so a forbidden path is reported as
        // Refused and not as NotFound. From here on only the resolved path is used.
        auto resolved = security::resolve_guarded_path(arg, workspace);
        if (!resolved) return fail(ErrorKind::Refused, resolved.error());
        std::error_code ec;
        if (!stdfs::is_regular_file(*resolved, ec))
            return fail(ErrorKind::NotFound, fmt::format("Selkra file not found in workspace: {}", arg));
        if (on_file) on_file(*resolved);
        return run_selkra_file(limits, *resolved, workspace);
    }
    // Only the announced text loses its wrapping quotes; the runner receives `arg` unchanged.
    if (on_code) on_code(security::strip_wrapping_quotes(arg));
    return run_selkra_code(limits, arg, workspace);
}

// Drops the three bytes of "/sk": "/sk print 1" gives "print 1". A bare "/sk" gives an empty
// string, which both handlers answer with the usage text.
std::string sk_argument(std::string_view line) {
    return std::string(utf8::trim(line.size() > 3 ? line.substr(3) : std::string_view{}));
}

std::string detail_prefix() { return "    " + tui::paint("\u21b3", tui::dimmed()) + " "; }

}  // namespace

// The tool replaces the instruction budget and both permissions after calling this, but keeps the
// memory and time limits.
VmRunLimits default_tool_limits() {
    VmRunLimits l;
    l.max_instr = 1'000'000;
    l.max_mem = 33'554'432;
    l.max_time = 10;
    l.allow_fs = false;
    l.allow_net = false;
    return l;
}

std::string run_selkra_tool(const nlohmann::json& arguments, const stdfs::path& workspace, bool dry_run,
                            std::stop_token stop) {
    const std::string code = json_string_arg(arguments, "code");
    const std::string file_path = json_string_arg(arguments, "file_path");
    const bool allow_fs = json_true_arg(arguments, "allow_fs");
    const bool allow_net = json_true_arg(arguments, "allow_net");
    // Asking for either permission is enough to skip a dry run, before any path is resolved. A
    // script that asks for neither still runs in dry-run mode.
    if (dry_run && (allow_fs || allow_net))
        return fmt::format(
            "[DRY-RUN] run_selkra with allow_fs={} allow_net={} was skipped because dry-run mode is enabled.", allow_fs,
            allow_net);
    stdfs::path resolved;
    if (!file_path.empty()) {
        auto guarded = security::resolve_guarded_path(file_path, workspace);
        if (!guarded) return guarded.error();
        resolved = *guarded;
    }
    VmRunLimits limits = default_tool_limits();
    limits.max_instr = max_instr_arg(arguments);
    limits.allow_fs = allow_fs;
    // The session's air gap outranks the request: `allow_net` set to true still gives false here
    // when the session is air-gapped.
    limits.allow_net = allow_net && !tools::is_air_gapped_mode();

    auto run = file_path.empty() ? run_selkra_code(limits, code, workspace, stop)
                                 : run_selkra_file(limits, resolved, workspace, stop);
    // This branch is for runs that produced no outcome at all. A script that ran and failed goes
    // on to the last return, with its own exit code.
    if (!run) {
        return fmt::format("error executing selkra: {}",
                           tools::cap_tool_output(quillstrip::redacted(run.error().message()), kToolErrorCap));
    }
    // Redaction has to precede the cap: a secret cut in half at the limit might no longer be
    // recognised.
    return tools::cap_tool_output(
        quillstrip::redacted(fmt::format("exit_code: {}\n{}\n{}", run->exit_code, run->stdout_text, run->stderr_text)),
        kToolResultCap);
}

std::string run_selkra_fallback_file(const stdfs::path& file, const stdfs::path& workspace, std::stop_token stop) {
    auto run = run_selkra_file(default_tool_limits(), file, workspace, stop);
    // No outcome means no exit code, so the text supplies 1 to make the failure look like that of
    // an ordinary command.
    if (!run) return fmt::format("exit_code: 1\n[Brenwick Embedded Selkra VM Error]: {}", run.error().message());
    std::string tail;
    // Trimming serves only the blank test; error output that has content is appended with its own
    // spacing.
    if (!utf8::trim(run->stderr_text).empty()) tail = "\n" + run->stderr_text;
    return fmt::format("exit_code: {}\n[Brenwick Embedded Selkra VM ({}ms)]:\n{}{}", run->exit_code, run->elapsed_ms,
                       run->stdout_text, tail);
}

void handle_sk_command(std::string_view line, const stdfs::path& workspace, const SkConsole& given) {
    const SkConsole console = console_or_terminal(given);
    const std::string arg = sk_argument(line);
    if (arg.empty()) {
        console.out_line("  " + tui::paint(kSkUsage, tui::dimmed()));
        console.out_line("  " + tui::paint("Examples:", tui::dimmed()));
        console.out_line("    /sk contoh/kata.sk");
        console.out_line("    /sk print 40 + 2");
        return;
    }
    const tui::Style emphasis = tui::bold(tui::palette::kBrightWhite);
    const tui::Style alert = tui::bold(tui::palette::kAlertRed);
    console.out_line(fmt::format("  {} selkra micro-sandbox", tui::paint("\u25c6", emphasis)));
    console.out_line(detail_prefix() + "Mode: Gas-Metered Sandbox (Air-Gapped, Zero Shell Side Effects)");

    // Both callbacks are called inside this call and before the script starts, so capturing locals
    // by reference holds and the target line precedes the result. A refused or missing file prints
    // no File line.
    auto run = run_sk_argument(
        arg, workspace,
        [&](const stdfs::path& p) { console.out_line(detail_prefix() + "File: " + tui::paint(p.string(), emphasis)); },
        [&](std::string_view code) { console.out_line(detail_prefix() + "Code: " + tui::paint(code, emphasis)); });
    if (!run) {
        console.out_line(detail_prefix() + tui::paint("\u2716", alert) + " " +
                         text::terminal_safe(run.error().message()));
        return;
    }
    // The mark follows `success`, so a script that ran and failed shows the cross together with
    // its exit code and any output.
    const std::string mark = run->success ? tui::paint("\u2714", emphasis) : tui::paint("\u2716", alert);
    console.out_line(detail_prefix() + fmt::format("{} exit {} in {}ms", mark, run->exit_code, run->elapsed_ms));
    if (!run->stdout_text.empty()) console.out_line(text::terminal_safe(run->stdout_text));
    if (!run->stderr_text.empty()) console.err_line(tui::paint(run->stderr_text, tui::fg(tui::palette::kWhite)));
}

void handle_piped_sk_command(std::string_view line, const stdfs::path& workspace, const SkConsole& given) {
    const SkConsole console = console_or_terminal(given);
    const std::string arg = sk_argument(line);
    if (arg.empty()) {
        console.out_line(kSkUsage);
        return;
    }
    // Empty callbacks are skipped by the helper, which keeps the target announcement out of piped
    // output.
    auto run = run_sk_argument(arg, workspace, {}, {});
    if (!run) {
        console.err_line(tui::console_line(tui::Tag::Error, run.error().message()));
        return;
    }
    if (!run->stdout_text.empty()) console.out_line(text::terminal_safe(run->stdout_text));
    if (!run->stderr_text.empty()) console.err_line(text::terminal_safe(run->stderr_text));
}

}  // namespace brenwick::selkra
