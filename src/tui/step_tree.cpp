// Opening and closing a tool step: summary, progress label, spinner line,
// step line, result lines and the diff of an edit.
#include "tui/step_tree.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "tui/box_helper.hpp"
#include "tui/detail_console.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

// 512 × 1024, the limit handed to the snapshot read.
constexpr size_t kSnapshotCap = 524'288;

// A missing key, a value of another type and arguments that are no object all give nullopt, so
// callers can fall back with value_or.
std::optional<std::string> string_arg(const json::Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A present key that is a non-negative integer.
std::optional<uint64_t> line_arg(const json::Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // A non-negative integer may be stored as signed or unsigned, so both are accepted; -1, 2.5
    // and "7" give nullopt.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// The first key present decides, even if its value is no string: {"path": 5, "file": "a"} gives an
// empty path, not "a".
std::string first_path(const json::Json& args) {
    for (const char* key : {"path", "file_path", "file"}) {
        if (args.is_object() && args.contains(key)) return string_arg(args, key).value_or("");
    }
    return {};
}

std::string stripped(std::string_view s) { return std::string(text::strip_wrapping_quotes(s)); }

// Reads the file as it stands before the edit. A relative path is taken from `root`, or from the
// working directory when there is none. Every failure gives nullopt, which callers treat as having
// no earlier content.
std::optional<std::string> read_snapshot(const std::string& summary, const std::optional<std::filesystem::path>& root) {
    if (summary.empty()) return std::nullopt;
    std::filesystem::path target(summary);
    if (root && target.is_relative()) target = *root / target;
    std::error_code ec;
    // symlink_status does not follow a link in the last path component, so a symlink is not a
    // regular file here and gets no snapshot.
    const auto st = std::filesystem::symlink_status(target, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
    auto content = fs::read_regular_file(target, kSnapshotCap);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    return std::move(*content);
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

void print_line(std::string_view line) { write_stdout_line(line); }

}  // namespace

// ---- ToolStep lifetime -------------------------------------------------------------

ToolStep::ToolStep(ToolStep&& o) noexcept
    : display_name(std::move(o.display_name)),
      summary(std::move(o.summary)),
      label(std::move(o.label)),
      file_snapshot(std::move(o.file_snapshot)),
      arguments(std::move(o.arguments)),
      started(o.started),
      spinner(std::move(o.spinner)),
      silent(o.silent),
      finished(o.finished),
      test_run(o.test_run),
      mode(o.mode) {
    // Moving from an optional leaves it engaged with an emptied handle, so it is reset explicitly.
    o.spinner.reset();
    o.finished = true;  // the moved-from shell has nothing left to clean up
}

ToolStep::~ToolStep() { abandon(); }

// Cleans up a step dropped without finish_tool_step, for instance when an exception unwinds. It
// prints no step lines, and `finished` makes a second call do nothing.
void ToolStep::abandon() noexcept {
    if (finished) return;
    finished = true;
    if (!spinner) return;
    // Only this step's own spinner leaves the slot.
    if (auto active = active_spinner(); active && *active == *spinner) clear_active_spinner();
    // The registry still holds a copy of this handle, so dropping ours would not stop the
    // animation; it has to be finished explicitly.
    spinner->finish_and_clear();
    spinner.reset();
}

// ---- pieces ----------------------------------------------------------------------------

std::string step_summary(std::string_view tool, const json::Json& args) {
    // begin_tool_step passes the name as called, not the canonical one, so an alias without a
    // branch here falls through to the generic keys at the end. A missing argument mostly leaves
    // the summary empty.
    std::string s;
    if (tool == "list_dir" || tool == "list_files") {
        s = string_arg(args, "path").value_or(".");
    } else if (tool == "view_file" || tool == "read_file") {
        // Quotes come off before a range is appended; afterwards they would no longer wrap the
        // whole string and would stay.
        s = stripped(first_path(args));
        if (!s.empty()) {
            const bool outline = args.is_object() && args.contains("outline") && args["outline"].is_boolean() &&
                                 args["outline"].get<bool>();
            // An outline wins over line numbers. With start 10 and end 20 the result is
            // "a.cpp:10-20", with start alone "a.cpp:10+", with end alone "a.cpp:1-20".
            const auto start = line_arg(args, "start_line"), end = line_arg(args, "end_line");
            if (outline) {
                s = fmt::format("{} (outline)", s);
            } else if (start && end) {
                s = fmt::format("{}:{}-{}", s, *start, *end);
            } else if (start) {
                s = fmt::format("{}:{}+", s, *start);
            } else if (end) {
                s = fmt::format("{}:1-{}", s, *end);
            }
        }
    } else if (tool == "edit_file" || tool == "apply_patch" || tool == "write_file") {
        // Must stay a bare path with no suffix, because begin_tool_step hands this summary to
        // read_snapshot as the file to open.
        s = first_path(args);
    } else if (tool == "find_files" || tool == "search_code") {
        s = string_arg(args, "pattern").value_or("");
        const auto path = string_arg(args, "path");
        if (path) {
            const std::string p = stripped(*path);
            if (!p.empty() && p != ".") s = fmt::format("{} in {}", s, p);
        }
    } else if (tool == "web_search" || tool == "lookup_crystal_memory") {
        s = string_arg(args, "query").value_or("");
    } else if (tool == "git_action") {
        s = string_arg(args, "action").value_or("");
    } else if (tool == "run_selkra") {
        if (auto f = string_arg(args, "file_path")) {
            s = *f;
        } else {
            // Without a file, the first line of the code stands in. When there is no newline, find
            // returns npos and substr takes the whole text.
            const std::string code = string_arg(args, "code").value_or("");
            std::string_view first = std::string_view(code).substr(0, code.find('\n'));
            if (first.ends_with('\r')) first.remove_suffix(1);
            s = std::string(utf8::trim(first));
        }
    } else if (tool == "run_command") {
        s = string_arg(args, "command").value_or("");
    } else if (tool == "fetch_web_page") {
        s = string_arg(args, "url").value_or("");
    } else if (tool == "scan_blast_radius") {
        s = string_arg(args, "symbol").value_or(string_arg(args, "path").value_or(""));
    } else if (tool == "simulate_trajectory") {
        s = string_arg(args, "target_file").value_or("");
    } else {
        // Unlike first_path, this skips a key whose value is no string and tries the next one.
        for (const char* key : {"path", "query", "command"}) {
            if (auto v = string_arg(args, key)) {
                s = *v;
                break;
            }
        }
    }
    return stripped(s);
}

std::optional<std::string> step_label(std::string_view name, std::string_view summary, const json::Json& args,
                                      bool has_snapshot) {
    // The presence of "reason" alone rules out "purpose": with an empty reason, the purpose is not
    // read and the tool's default label applies.
    const bool has_reason = args.is_object() && args.contains("reason");
    const auto given = string_arg(args, has_reason ? "reason" : "purpose");
    if (given) {
        const std::string t = stripped(*given);
        if (!t.empty()) return ellipsize_to_width(t, 48);
    }
    // From here the defaults go by canonical name. nullopt means the step is shown without a
    // label.
    if (name == "edit_file") {
        if (args.is_object() && args.contains("edits") && args["edits"].is_array())
            return fmt::format("patching {} hunk(s)", args["edits"].size());
        return "applying targeted patch";
    }
    if (name == "write_file") return has_snapshot ? "updating file on disk" : "creating new file";
    if (name == "run_command") {
        const std::string lower = utf8::to_lower(summary);
        // Needles count anywhere in the command, and tests are checked before builds, so "cargo
        // build && cargo test" is labelled as a test run.
        if (contains_any(lower, {"cargo test", "npm test", "pnpm test", "pytest", "go test", "vitest", "jest"}))
            return "verifying test suite";
        if (contains_any(lower, {"cargo check", "cargo build", "tsc", "next build", "npm run build"}))
            return "checking build & types";
        // The git forms must open the command: "cd lib && git diff" gets no label.
        if (lower.starts_with("git status") || lower.starts_with("git diff") || lower.starts_with("git log"))
            return "inspecting git state";
        return std::nullopt;
    }
    if (name == "search_code") return "locating matching symbols";
    if (name == "scan_blast_radius") return "mapping caller impact";
    if (name == "simulate_trajectory") return "virtual dry-run (0 disk edits)";
    return std::nullopt;
}

std::string format_step_headline(std::string_view name, std::string_view summary,
                                 const std::optional<std::string>& label) {
    // A blank label counts as none, which also gives the summary the wider limit of 80 columns
    // instead of 58.
    const bool labelled = label && !utf8::trim(*label).empty();
    std::string line = "  " + paint("◆", bold(palette::kSoftText)) + " " + paint(name, bold(palette::kSoftText));
    // Cleaned first, then cut, then painted: the cut measures visible text and cannot split a
    // colour sequence.
    const std::string cut =
        ellipsize_to_width(text::terminal_safe(text::strip_wrapping_quotes(summary)), labelled ? 58 : 80);
    if (!cut.empty()) line += " " + paint(cut, fg(palette::kBrightText));
    if (labelled) line += "  " + paint("· " + *label, dimmed());
    return line;
}

// COLUMNS goes before the console's own width, and a value that does not parse falls back to the
// console. Ten columns are taken off and the rest is held between 68 and 140: 120 gives 110, 60
// gives 68, 200 gives 140.
size_t step_tree_width_from(std::optional<size_t> console_columns, std::optional<std::string_view> columns_env) {
    std::optional<unsigned long long> base;
    if (columns_env) base = text::parse_u64(*columns_env);
    if (!base && console_columns) base = *console_columns;
    if (!base) return 86;
    // Without the guard a base under 10 would wrap to a huge number and come out as 140 rather
    // than 68.
    const unsigned long long w = *base > 10 ? *base - 10 : 0;
    return static_cast<size_t>(std::clamp<unsigned long long>(w, 68, 140));
}

size_t step_tree_width() {
    const auto env = env::get("COLUMNS");
    return step_tree_width_from(detail::console_columns(),
                                env ? std::optional<std::string_view>(*env) : std::nullopt);
}

// Cuts between whole characters and counts display columns, not bytes. The three dots are part of
// `width`; callers in this file pass 48 or more.
std::string ellipsize_to_width(std::string_view text, size_t width) {
    const auto w_of = [](char32_t cp) -> size_t {
        // Control characters count as zero columns, and the max below keeps a negative width from
        // turning into a huge size_t.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return 0;
        return static_cast<size_t>(std::max(0, char_display_width(cp)));
    };
    // The full width is measured first so that text which just fits stays whole: at width 10, ten
    // columns are kept, while eleven become seven plus the dots.
    size_t total = 0;
    for (size_t pos = 0; pos < text.size();) total += w_of(utf8::decode(text, pos));
    if (total <= width) return std::string(text);
    const size_t budget = width > 3 ? width - 3 : 0;
    std::string out;
    size_t used = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const size_t w = w_of(utf8::decode(text, pos));
        // A double-width character that would cross the budget is left out, so the result can be a
        // column short: six of them at width 10 give three plus the dots, nine columns.
        if (used + w > budget) break;
        used += w;
        out.append(text.substr(start, pos - start));
    }
    return out + "...";
}

// ---- open and close ----------------------------------------------------------------------

ToolStep begin_tool_step(const ParsedToolCall& call, const std::optional<std::filesystem::path>& root, bool silent) {
    ToolStep step;
    step.display_name = canonical_tool_name(call.name);
    step.summary = step_summary(call.name, call.arguments);
    step.started = std::chrono::steady_clock::now();
    step.silent = silent;
    // A silent step gets no snapshot, label or spinner, and finish_tool_step prints nothing for
    // it.
    if (silent) return step;
    // Both must be captured now, since the tool may change the file once it runs;
    // finished_step_lines builds the diff from them.
    if (step.display_name == "edit_file" || step.display_name == "write_file") {
        step.arguments = call.arguments;
        step.file_snapshot = read_snapshot(step.summary, root);
    }
    // Comes after the snapshot because the label for write_file depends on whether one was taken.
    step.label = step_label(step.display_name, step.summary, call.arguments, step.file_snapshot.has_value());

    if (detail::stdout_is_terminal() && !plain_output()) {
        std::string message = paint(step.display_name, bold(palette::kSoftText));
        const std::string cut = ellipsize_to_width(text::terminal_safe(step.summary), step.label ? 54 : 70);
        if (!cut.empty()) message += " " + paint(cut, fg(palette::kBrightText));
        if (step.label) message += "  " + paint("· " + *step.label, dimmed());
        Spinner spinner = Spinner::start(std::move(message), SpinnerLayout::Step);
        // Slot, registry and step share one spinner through copies of the handle, so the move into
        // the step has to come last.
        set_active_spinner(spinner);
        register_spinner(spinner);
        step.spinner = std::move(spinner);
        step.mode = ToolStep::Mode::Spinner;
    } else {
        // Without a spinner the headline goes out now and is flushed, so it shows while the tool
        // runs; with one, finish_tool_step prints it.
        print_line(format_step_headline(step.display_name, step.summary, step.label));
        std::fflush(stdout);
        step.mode = ToolStep::Mode::Plain;
    }
    return step;
}


std::vector<std::string> finished_step_lines(const ToolStep& step, std::string_view output,
                                             std::chrono::nanoseconds elapsed) {
    auto summary = summarize_tool_output(step.display_name, step.summary, output, elapsed, step.test_run);
    std::vector<std::string> lines = std::move(summary.lines);
    // Arguments are kept only for non-silent edit_file and write_file steps, so other tools and
    // failed edits get no diff.
    if (summary.succeeded && step.arguments) {
        for (auto& l : render_edit_diff(build_edit_diff(step.display_name, *step.arguments, step.file_snapshot)))
            lines.push_back(std::move(l));
    }
    return lines;
}

// Takes the step by value, so the caller gives it up. Marking it finished first keeps the
// destructor from abandoning it again.
void finish_tool_step(ToolStep step, std::string_view output) {
    step.finished = true;
    if (step.silent) return;
    const auto elapsed = std::chrono::steady_clock::now() - step.started;
    clear_active_spinner();
    if (step.spinner) {
        // The spinner's line is erased and its tick stopped before the headline prints; otherwise
        // a redraw could overwrite the finished lines.
        step.spinner->finish_and_clear();
        step.spinner.reset();
        print_line(format_step_headline(step.display_name, step.summary, step.label));
        step.mode = ToolStep::Mode::Plain;
    }
    for (const auto& line : finished_step_lines(step, output, elapsed)) print_line(line);
    std::fflush(stdout);
}

}  // namespace brenwick::tui
