#pragma once
// What the rest of the program calls to run scripts on a user's or a model's
// behalf: the `run_selkra` tool arm (arguments in, tool text out) and the
// /sk command of the interactive and the piped session. Neither aborts its
// caller: every failure ends in text.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "selkra/records.hpp"

namespace brenwick::selkra {

// The limits of the tool when the model gives no instruction budget, and of
// every /sk run and code-execution run.
VmRunLimits default_tool_limits();

// The `run_selkra` tool: `code` or `file_path` (the file wins), `allow_fs`
// and `allow_net` (only JSON true counts; network also needs the session not
// to be air-gapped), `max_instr` (a non-negative integer, else 1,000,000).
// A permission asked for in dry-run mode skips the run. The file path passes
// the workspace path policy first. Results and errors are redacted and capped.
std::string run_selkra_tool(const nlohmann::json& arguments, const std::filesystem::path& workspace, bool dry_run,
                            std::stop_token stop = {});

// The Selkra branch of the missing-program fallback of run_command: runs a
// workspace file (already resolved by the caller) with the default limits and
// no permissions, whatever the offline mode, and formats the result as
// "exit_code: N\n[Brenwick Embedded Selkra VM (Mms)]:\n<stdout>" plus a line
// feed and the error output when that is not blank, or as
// "exit_code: 1\n[Brenwick Embedded Selkra VM Error]: <error>".
std::string run_selkra_fallback_file(const std::filesystem::path& file, const std::filesystem::path& workspace,
                                     std::stop_token stop = {});

// Where /sk writes: whole lines, without their line feed. The default writes
// to the terminal under its output lock.
struct SkConsole {
    std::function<void(std::string_view)> out_line;
    std::function<void(std::string_view)> err_line;
};

// The interactive /sk: `line` is the trimmed command line beginning "/sk".
// Prints the sandbox header, the file or code line, then the run's result
// line with its output, or one error line.
void handle_sk_command(std::string_view line, const std::filesystem::path& workspace, const SkConsole& console = {});

// The piped /sk: only the script's output on standard output and its error
// text on standard error; failures as an "[ERROR]" line.
void handle_piped_sk_command(std::string_view line, const std::filesystem::path& workspace,
                             const SkConsole& console = {});

}  // namespace brenwick::selkra
