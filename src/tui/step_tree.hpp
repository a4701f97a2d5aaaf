#pragma once
// The step tree: every tool call of an agent turn shown as one entry. While
// the tool runs a spinner line names the tool, its most telling argument and
// what it is doing; when it ends the spinner gives way to a permanent step
// line ("  ◆ name summary  · label"), an indented result line with counts and
// elapsed time, a few preview or diagnostic lines and, for edits, a short diff.
//
// Callers: `begin_tool_step` right before a tool runs, `finish_tool_step` with
// the tool's output right after. Dropping an unfinished step (a cancelled
// turn) clears its spinner and prints nothing.
//
// Outside text (tool output, file lines, model arguments) is shown through the
// terminal sanitiser: an escape sequence in it prints as visible text.
//
// Thread-safety: steps are owned by the calling task; the only shared state is
// the active-spinner slot and the spinner registry (tui/spinner.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_contract/parsed_call.hpp"
#include "tool_contract/tool_outcome.hpp"
#include "tui/spinner.hpp"
#include "util/json.hpp"

namespace brenwick::tui {

// ---- classification and display names ---------------------------------------

// "list_dir" -> "list_files", "view_file" -> "read_file", "apply_patch" ->
// "edit_file"; any other name unchanged.
std::string canonical_tool_name(std::string_view name);

// ---- the step record ------------------------------------------------------------

class ToolStep {
public:
    enum class Mode { Spinner, Plain };

    std::string display_name;
    std::string summary;
    std::optional<std::string> label;
    std::optional<std::string> file_snapshot;  // edit_file / write_file only
    std::optional<json::Json> arguments;       // edit_file / write_file only
    std::chrono::steady_clock::time_point started{};
    std::optional<Spinner> spinner;
    bool silent = false;
    bool finished = false;
    // The caller knows the command is a test run: a run the judge of test
    // runs does not pass then says why instead of a bare "exit 0".
    bool test_run = false;
    Mode mode = Mode::Plain;

    ToolStep() = default;
    ToolStep(ToolStep&&) noexcept;
    ToolStep(const ToolStep&) = delete;
    ToolStep& operator=(const ToolStep&) = delete;
    ~ToolStep();

private:
    void abandon() noexcept;
};

// Opens a step: spinner line when standard output is a terminal (and plain
// output is not in force), else the step line printed at once. Relative
// paths resolve against `workspace_root`, or the current folder without one.
ToolStep begin_tool_step(const ParsedToolCall& call, const std::optional<std::filesystem::path>& workspace_root,
                         bool silent = false);

// Closes a step: step line (when a spinner was shown), result lines, diff.
void finish_tool_step(ToolStep step, std::string_view output);
// The lines `finish_tool_step` prints after the step line, for a given elapsed time.
std::vector<std::string> finished_step_lines(const ToolStep& step, std::string_view output,
                                             std::chrono::nanoseconds elapsed);

// The pieces of a step, exposed for their own sake and for tests.
std::string step_summary(std::string_view tool_name, const json::Json& arguments);
std::optional<std::string> step_label(std::string_view display_name, std::string_view summary,
                                      const json::Json& arguments, bool has_snapshot);
std::string format_step_headline(std::string_view name, std::string_view summary,
                                 const std::optional<std::string>& label);

// Content width: COLUMNS (unsigned decimal) or the console width, minus 10,
// clamped to 68..140; 86 when neither is known.
size_t step_tree_width();
size_t step_tree_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env);
// Cut to `width` display columns with "..." (plain text only).
std::string ellipsize_to_width(std::string_view text, size_t width);

// ---- result lines ---------------------------------------------------------------

struct ToolSummary {
    bool succeeded = false;
    std::vector<std::string> lines;
};
// `test_run`: the command is a test run (ToolStep::test_run).
ToolSummary summarize_tool_output(std::string_view display_name, std::string_view summary, std::string_view output,
                                  std::chrono::nanoseconds elapsed, bool test_run = false);
std::string format_byte_size(uint64_t bytes);
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// ---- edit diff preview ----------------------------------------------------------

struct DiffLine {
    enum class Kind { Context = 0, Removed = 1, Added = 2 };
    Kind kind = Kind::Context;
    uint64_t number = 0;
    std::string text;
    bool operator==(const DiffLine&) const = default;
};

std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines, uint64_t base);
std::vector<DiffLine> build_edit_diff(std::string_view display_name, const json::Json& arguments,
                                      const std::optional<std::string>& snapshot);
std::vector<std::string> render_edit_diff(const std::vector<DiffLine>& lines);

}  // namespace brenwick::tui
