// The compact account of a finished tool call: one result line with counts
// and elapsed time, a few dim preview lines, or a red status and diagnostics.
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>

#include "tool_contract/markers.hpp"
#include "tool_contract/runner_report.hpp"
#include "tui/step_tree.hpp"
#include "tui/style.hpp"
#include "util/regex.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

namespace m = markers;
using Lines = std::vector<std::string>;

// Finds a compiled pattern by the address of its text, not by its characters, so callers pass the
// named constants below. A pattern built in a temporary buffer must not be used here, because a
// later one could land at the same address and get the wrong expression.
const RE2& re(const char* pattern) {
    // A handful of constant patterns, each compiled once.
    static std::mutex mutex;
    // Each RE2 sits on the heap behind its own pointer and no entry is ever removed, so a
    // reference handed out earlier stays valid when the vector grows. The lock covers only the
    // lookup; matching with a const RE2 needs none.
    static std::vector<std::pair<const char*, std::unique_ptr<const RE2>>> cache;
    std::lock_guard lock(mutex);
    for (const auto& [p, r] : cache)
        if (p == pattern) return *r;
    cache.emplace_back(pattern, rx::compile_or_abort(pattern));
    return *cache.back().second;
}

// The minus sign is optional because a status may be negative: "exit_code: -1" captures "-1".
constexpr const char* kExitCode = R"(exit_code:\s*(-?\d+))";
constexpr const char* kAddedRemoved = R"(\(\+(\d+)\s+lines,\s+-(\d+)\s+lines\))";
// The captured number may carry its plus sign, which edit_head strips before adding its own. The
// closing bracket must follow directly, so "(+12 lines, -3 lines)" does not match here and is left
// to kAddedRemoved.
constexpr const char* kAddedOnly = R"(\((\+?\d+)\s+lines(?:\s+(?:created|written|applied))?\))";
constexpr const char* kSources = R"((?m)^\[\d+\])";
// Matches a search that found nothing in the asked folder and was widened, as in "Found 3 matches
// for 'x' (0 in 'src', auto-expanded to workspace root)": the captures are "3" and "src".
constexpr const char* kFoundWidened =
    R"(Found\s+(\d+)\s+(?:matching\s+files|matches)\s+for\s+'[^']+'\s+\(0 in '([^']+)',\s+auto-expanded to workspace root)";
constexpr const char* kFoundFiles = R"(Found\s+(\d+)\s+(?:matching\s+files|matches))";
constexpr const char* kFoundMatches = R"(Found\s+(\d+)\s+(?:matches|matching))";

std::string check() { return paint("✔", fg(palette::kBrightText)); }
std::string cross() { return paint("✖", bold(palette::kAlertRed)); }
std::string warn() { return paint("⚠", bold(palette::kAlertRed)); }

// The failed and errored tests a run's output reports, summed over the
// whole output by the runners' table; none when it reports no failure.
std::optional<uint64_t> failed_count(const runner_report::TestReport& report) {
    if (!report.any_failure()) return std::nullopt;
    return report.failures();
}

// The head goes in as it is, because it may already hold painted marks and a second paint would
// turn their colour codes into visible text. Outside text in a head therefore has to pass through
// safe() first.
std::string result_line(std::string_view head) { return "    " + paint("↳", dimmed()) + " " + std::string(head); }
// Unlike result_line, this paints the whole status itself, so `status` must be plain text without
// colour codes of its own.
std::string failure_line(std::string_view status) {
    return "    " + paint("↳", dimmed()) + " " + paint("✖", bold(palette::kAlertRed)) + " " +
           paint(status, fg(palette::kAlertRed));
}
// Tabs in outside text (go's summary lines) would be expanded by the
// terminal past the tree's columns: each becomes one blank.
std::string without_tabs(std::string_view s) { return text::replace_all(std::string(s), "\t", " "); }

// Eight blanks put the text under the status word of failure_line, past its four blanks, the
// arrow, the cross and the blank after each.
std::string diagnostic_line(std::string_view text) {
    return "        " + paint(without_tabs(text), fg(palette::kMutedText));
}

// Outside text for a head: neutralised, never styled.
std::string safe(std::string_view s) { return text::terminal_safe(s); }

// Preview text: quotes stripped, neutralised, cut to the tree width; none when empty.
std::optional<std::string> preview_text(std::string_view s) {
    std::string shown = ellipsize_to_width(text::terminal_safe(text::strip_wrapping_quotes(s)), step_tree_width());
    if (shown.empty()) return std::nullopt;
    return shown;
}
void add_preview(Lines& out, std::string_view s) {
    if (auto t = preview_text(s)) out.push_back("      " + paint("│", dimmed()) + " " + paint(*t, dimmed()));
}

// Trimmed, non-empty lines in their order. They are views into `output`, so they must not outlive
// it. Indentation is lost here, which is why list_files splits the output itself.
std::vector<std::string_view> kept_lines(std::string_view output) {
    std::vector<std::string_view> out;
    for (auto line : text::split_lines(output)) {
        line = utf8::trim(line);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}
// The comparison is case-sensitive; failed_lines lower-cases its text first, so the needles it
// passes must be in lower case.
bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

// The note brings its own separator, so callers place it directly after their text and an absent
// note leaves no gap.
std::string syntax_note(std::string_view output) {
    return output.find("[Syntax verified") != std::string_view::npos ? " · syntax ok" : "";
}

// The head counts every listed entry, nested ones included, while the preview names at most five,
// from the top level where there is one.
void list_files(Lines& out, std::string_view output, const std::string& el) {
    if (output.find("is empty or contained only ignored files") != std::string_view::npos || utf8::trim(output).empty()) {
        out.insert(out.begin(), result_line(fmt::format("0 items indexed · {}", el)));
        return;
    }
    std::vector<std::string_view> listing;
    for (auto line : text::split_lines(output)) {
        const auto t = utf8::trim(line);
        if (t.empty() || starts_with_any(t, {"[...Vestrel Token Surgery:", "[Note: All direct entries",
                                             "Directory structure of"}))
            continue;
        // The untrimmed line is kept, since its leading blank or tab is what marks a nested entry
        // in the next step.
        listing.push_back(line);
    }
    std::vector<std::string_view> top;
    for (auto line : listing)
        if (!line.starts_with(' ') && !line.starts_with('\t')) top.push_back(line);
    // When every line is indented there is no top level to show, so the preview falls back to the
    // whole listing instead of staying empty.
    const auto& source = top.empty() ? listing : top;
    std::vector<std::string> entries;
    for (size_t i = 0; i < source.size() && i < 5; ++i) {
        std::string_view e = utf8::trim(source[i]);
        for (std::string_view tag : {"[DIR]", "[FILE]", "[SYMLINK]"}) {
            if (e.starts_with(tag)) {
                // The tag and the blanks after it go, so "[DIR]  src" is previewed as "src". Only
                // one tag is removed.
                e.remove_prefix(tag.size());
                while (e.starts_with(' ')) e.remove_prefix(1);
                break;
            }
        }
        e = text::strip_wrapping_quotes(e);
        if (!e.empty()) entries.emplace_back(e);
    }
    out.push_back(result_line(fmt::format("{} items indexed · {}", listing.size(), el)));
    // The dots compare the names shown with the full listing, not with the top level: 3 top-level
    // entries among 8 lines show three names and " ...", as nested entries are left out too.
    if (!entries.empty()) add_preview(out, text::join(entries, "  ") + (entries.size() < listing.size() ? " ..." : ""));
}

void find_files(Lines& out, std::string_view summary, std::string_view output, const std::string& el) {
    // The searched folder, taken from the step's summary, is cut from the previewed paths: with
    // "*.cpp in src/tui/" the prefix is "src/tui/" and "src/tui/term.cpp" shows as "term.cpp".
    // Without " in " the prefix stays empty and cuts nothing.
    std::string prefix;
    if (const size_t in = summary.find(" in "); in != std::string_view::npos) {
        std::string_view dir = utf8::trim(summary.substr(in + 4));
        while (dir.ends_with('/')) dir.remove_suffix(1);
        prefix = std::string(dir) + "/";
    }
    std::vector<std::string> entries;
    for (auto line : kept_lines(output)) {
        if (line.size() >= 6 && starts_with_any(line, {"Found ", "No files matching", "[...Vestrel"})) continue;
        if (entries.size() == 4) break;
        // A path outside the folder stays whole, as after a widened search. The size test keeps a
        // line that equals the prefix from becoming an empty entry.
        if (line.starts_with(prefix) && line.size() > prefix.size()) line.remove_prefix(prefix.size());
        entries.emplace_back(line);
    }
    std::string count, dir;
    bool keep_preview = true;
    std::string head;
    // The widened form has to be tried first: the plain pattern matches the same sentence and
    // would drop the fact that the asked folder held nothing. The result reads "0 in 'src' · 3 at
    // root".
    if (RE2::PartialMatch(output, re(kFoundWidened), &count, &dir)) {
        head = fmt::format("0 in '{}' · {} at root · {}", safe(dir.empty() ? "." : dir), count, el);
    } else if (RE2::PartialMatch(output, re(kFoundFiles), &count)) {
        head = fmt::format("{} matches found · {}", count, el);
    } else if (!contains_any(output, {"No files matching", "no matches found"}) && !utf8::trim(output).empty()) {
        // Without a "Found N" sentence each non-empty line counts as one match.
        head = fmt::format("{} matches found · {}", kept_lines(output).size(), el);
    } else {
        keep_preview = false;
        head = fmt::format("0 matches found · {}", el);
    }
    out.push_back(result_line(head));
    if (keep_preview && !entries.empty()) add_preview(out, text::join(entries, "  "));
}

void search_code(Lines& out, std::string_view output, const std::string& el) {
    // At most two hits are previewed, each on its own line; header and notice lines are skipped
    // before the limit is applied, so they use up no place.
    std::vector<std::string_view> preview;
    for (auto line : kept_lines(output)) {
        if (line.size() >= 6 && starts_with_any(line, {"Found ", "No occurrences", "[...Vestrel"})) continue;
        if (preview.size() == 2) break;
        preview.push_back(line);
    }
    std::string count;
    bool keep_preview = true;
    std::string head;
    if (RE2::PartialMatch(output, re(kFoundMatches), &count)) {
        head = fmt::format("{} matches found · {}", count, el);
    } else if (!contains_any(output, {"No occurrences", "no matches found"}) && !utf8::trim(output).empty()) {
        head = fmt::format("{} matches found · {}", kept_lines(output).size(), el);
    } else {
        keep_preview = false;
        head = fmt::format("0 matches found · {}", el);
    }
    out.push_back(result_line(head));
    if (keep_preview)
        for (auto p : preview) add_preview(out, p);
}

void run_command(Lines& out, std::string_view output, const std::string& el, bool test_run) {
    // What the command itself printed, without the exit line, the notices and the dry-run mark. It
    // feeds only the preview; the verdict below is read from the full output.
    std::vector<std::string> cmd;
    for (auto line : kept_lines(output))
        if (!starts_with_any(line, {m::kExitCodeKey, "[Vestrel", "[...Vestrel", m::kDryRun}))
            cmd.push_back(without_tabs(line));
    // The head reads the run as the verdicts do: a command can exit 0 over
    // failing tests (`pytest || true`), over a count too large to hold, or
    // over a filter that matched nothing, and then the line never says a
    // bare "passed". Output no runner's form recognises keeps its exit line:
    // a grep that prints "2 errors" is no failed test run.
    const runner_report::RunEvidence evidence = runner_report::judge_run_evidence(output);
    const runner_report::TestReport& report = evidence.report;
    // The order of these branches matters. A dry run ran nothing, so it is settled before any
    // counts are read; an overflowed count comes before the failure count, which could not be
    // relied on; and the plain "exit 0" forms come last, once no test verdict applies.
    if (utf8::trim(output).starts_with(m::kDryRun)) {
        out.push_back(result_line(fmt::format("dry-run simulated · {}", el)));
    } else if (report.overflow) {
        out.push_back(result_line(fmt::format("{} {} · {}", cross(), evidence.reason, el)));
    } else if (auto failed = failed_count(report)) {
        // The passed count appears only when there is one: 3 failures and 12 passes give "3
        // failed, 12 passed", 3 failures alone give "3 failed".
        out.push_back(result_line(report.passed > 0
                                      ? fmt::format("{} {} failed, {} passed · {}", cross(), *failed, report.passed, el)
                                      : fmt::format("{} {} failed · {}", cross(), *failed, el)));
    } else if (evidence.evidence == runner_report::Evidence::NoTestRan) {
        out.push_back(result_line(fmt::format("{} no tests ran · {}", cross(), el)));
    } else if (evidence.passed() && report.passed > 0) {
        out.push_back(result_line(fmt::format("{} {} passed · {}", check(), report.passed, el)));
    } else if (!evidence.passed() && (test_run || report.recognised())) {
        // A status of 0 is no pass: the line says what the judge found
        // (no summary, a unit that never reported, a cut output).
        out.push_back(result_line(fmt::format("{} exit 0 · not verified: {} · {}", warn(), evidence.reason, el)));
    } else if (cmd.size() == 1 && utf8::char_count(cmd[0]) <= 60) {
        // A single line of up to 60 characters fits into the head, as in "exit 0 · done", and
        // saves a preview line. It is neutralised and painted as a piece of its own, apart from
        // the mark.
        out.push_back(result_line(fmt::format("{} exit 0 · {} · {}", check(), paint(safe(cmd[0]), dimmed()), el)));
    } else {
        out.push_back(result_line(fmt::format("{} exit 0 · {}", check(), el)));
        // Longer output shows its first two lines; a command that printed nothing gets the head
        // alone.
        for (size_t i = 0; i < cmd.size() && i < 2; ++i) add_preview(out, cmd[i]);
    }
}

// Builds the head from the counts the tool reports: "(+12 lines, -3 lines)" gives "+12 -3 lines
// applied", and "(12 lines written)" gives "+12 lines written" for a write. Nothing is counted
// here.
std::string edit_head(std::string_view output, const std::string& el, bool write) {
    std::string added, removed;
    const std::string note = syntax_note(output);
    if (RE2::PartialMatch(output, re(kAddedRemoved), &added, &removed))
        return fmt::format("+{} -{} lines applied{} · {}", added, removed, note, el);
    if (RE2::PartialMatch(output, re(kAddedOnly), &added)) {
        while (added.starts_with('+')) added.erase(0, 1);
        // fmt::runtime is needed because the format string is chosen while running and cannot be
        // checked at compile time. Both strings must keep the same three placeholders.
        return fmt::format(fmt::runtime(write ? "+{} lines written{} · {}" : "+{} lines applied{} · {}"), added, note, el);
    }
    // Without any count a write reports zero lines, while an edit says only that changes were
    // applied.
    return write ? fmt::format("+0 lines written{} · {}", note, el) : fmt::format("changes applied{} · {}", note, el);
}

// `name` must be the canonical tool name, or an alias would end in the generic branch. `summary`
// matters only to find_files and git_action, `test_run` only to run_command.
Lines succeeded_lines(std::string_view name, std::string_view summary, std::string_view output, const std::string& el,
                      bool test_run) {
    Lines out;
    if (name == "read_file") {
        const auto t = utf8::trim(output);
        if (t.empty() || t == "(empty file)" || output.find("(0 lines)") != std::string_view::npos) {
            out.push_back(result_line(fmt::format("0 lines (0 B) · {}", el)));
        } else {
            // Lines and bytes are measured on the output text handed in, not on the file on disk.
            out.push_back(result_line(fmt::format("{} lines ({}) · {}", text::split_lines(output).size(),
                                                  format_byte_size(output.size()), el)));
        }
    } else if (name == "list_files") {
        list_files(out, output, el);
    } else if (name == "find_files") {
        find_files(out, summary, output, el);
    } else if (name == "search_code") {
        search_code(out, output, el);
    } else if (name == "run_command") {
        run_command(out, output, el, test_run);
    } else if (name == "write_file" || name == "edit_file") {
        out.push_back(result_line(edit_head(output, el, name == "write_file")));
    } else if (name == "web_search") {
        int n = 0;
        // Each successful match moves `in` past the source marker it found, so the loop ends when
        // no marker is left.
        re2::StringPiece in(output.data(), output.size());
        while (RE2::FindAndConsume(&in, re(kSources))) ++n;
        out.push_back(result_line(fmt::format("{} sources analyzed · {}", n, el)));
    } else if (name == "fetch_web_page") {
        out.push_back(result_line(fmt::format("{} words analyzed · {}", text::split_whitespace(output).size(), el)));
    } else if (name == "git_action") {
        const auto s = text::strip_wrapping_quotes(summary);
        out.push_back(result_line(s.empty() ? fmt::format("{} git action completed · {}", check(), el)
                                            : fmt::format("{} git {} completed · {}", check(), safe(s), el)));
    } else {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDone = {{
            {"send_email", "email dispatched"},
            {"run_selkra", "sandbox executed"},
            {"scan_blast_radius", "AST blast radius mapped"},
            {"simulate_trajectory", "MCTS trajectory evaluated"},
            {"lookup_crystal_memory", "crystal memory recalled"},
        }};
        // A tool missing from the table still gets a line, with the plain word "completed".
        std::string_view what = "completed";
        for (const auto& [tool, text] : kDone)
            if (tool == name) what = text;
        out.push_back(result_line(fmt::format("{} {} · {}", check(), what, el)));
    }
    return out;
}

Lines failed_lines(std::string_view name, std::string_view output, const std::string& el) {
    Lines out;
    // The lower-case copy serves matching only; the lines shown further down come from the
    // original output.
    const std::string lower = utf8::to_lower(utf8::trim(output));
    // For these four lookup tools a missing path gets one fixed explanation, and the tool's own
    // wording is dropped. Other tools, run_command among them, go on to the general treatment,
    // where their own lines are shown.
    if ((name == "list_files" || name == "read_file" || name == "find_files" || name == "search_code") &&
        contains_any(lower, {"does not exist", "no such file or directory", "file not found", "path not found",
                             "cannot find the path"})) {
        out.push_back(failure_line(fmt::format("failed (not found) · {}", el)));
        out.push_back(diagnostic_line("path not found in workspace"));
        return out;
    }
    const auto trimmed = utf8::trim(output);
    std::string code;
    const bool has_code = RE2::PartialMatch(output, re(kExitCode), &code);
    // A blocked call is recognised by how its output begins and is named before the exit code is
    // considered, so a refusal never reads as a failed command.
    if (starts_with_any(trimmed, {m::kSecurityBlock, m::kSecurityBlockBracket, m::kSecurityGate, m::kSecurityGateParen,
                                  m::kPrivilegeGate, m::kApprovalGate, m::kAirGappedBoundary})) {
        out.push_back(failure_line(fmt::format("blocked · {}", el)));
    } else if (name == "run_command" && has_code) {
        // The test count is added only when the report has failures: "exit 1 · 3 failed" against a
        // plain "exit 1".
        const auto failed = failed_count(runner_report::read_test_report(output));
        out.push_back(failure_line(failed ? fmt::format("exit {} · {} failed · {}", code, *failed, el)
                                          : fmt::format("exit {} · {}", code, el)));
    } else {
        out.push_back(failure_line(fmt::format("failed · {}", el)));
    }
    // Lines fit to explain the failure. The exit line is left out, since for a command the status
    // above or the fallback below already gives the code.
    std::vector<std::string_view> candidates;
    for (auto line : kept_lines(output))
        if (!starts_with_any(line, {m::kExitCodeKey, "[Vestrel Notice]:"})) candidates.push_back(line);
    if (candidates.empty()) {
        if (name == "run_command") {
            out.push_back(diagnostic_line(has_code ? fmt::format("command exited with status {} (no stdout/stderr)", code)
                                                   : std::string("(no stdout/stderr output)")));
        } else {
            out.push_back(diagnostic_line("execution failed without diagnostic output"));
        }
        return out;
    }
    // Here `from` equal to the size means that no telling line has been found yet; the loop stops
    // at the first one, because later errors often follow from it.
    size_t from = candidates.size();
    for (size_t i = 0; i < candidates.size() && from == candidates.size(); ++i) {
        const std::string l = utf8::to_lower(candidates[i]);
        if (starts_with_any(l, {"error:", "error[", "failed:", "mcp error", "mcp tool error", "mcp execution error"}) ||
            contains_any(l, {"assertion failed", "traceback (most recent call last)", "exception:", "syntaxerror",
                             "panic:", "syntax verification failed", "syntax error", "security gate:",
                             "security gate (", "security block:", "security block [", "privilege gate:",
                             "air-gapped privacy boundary:", "approval gate:", "scope error:"}))
            from = i;
    }
    size_t to;
    if (from < candidates.size()) {
        to = std::min(candidates.size(), from + 4);
    } else {
        // With no telling line the end of the output is shown, where tools tend to put their
        // conclusion: of 10 candidates, indexes 6 to 9.
        from = candidates.size() > 4 ? candidates.size() - 4 : 0;
        to = candidates.size();
    }
    for (size_t i = from; i < to; ++i) out.push_back(diagnostic_line(text::strip_wrapping_quotes(candidates[i])));
    return out;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero and the smallest value shown is "1ms", so a step never
    // claims to have taken no time. Milliseconds are cut, not rounded: 999,999,999 ns gives
    // "999ms".
    const auto ns = std::max<int64_t>(elapsed.count(), 0);
    if (ns < 1'000'000'000) return fmt::format("{}ms", std::max<int64_t>(ns / 1'000'000, 1));
    // Seconds are the largest unit, so a minute and a half reads "90.0s".
    return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
}

// Units step by 1024, so 1536 bytes read "1.5 KB". Megabytes are the largest unit, however big the
// size.
std::string format_byte_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

ToolSummary summarize_tool_output(std::string_view display_name, std::string_view summary, std::string_view output,
                                  std::chrono::nanoseconds elapsed, bool test_run) {
    // Aliases are resolved first, so the success check and the layout both see one name:
    // "view_file" is judged and shown as "read_file".
    const std::string name = canonical_tool_name(display_name);
    const std::string el = format_elapsed(elapsed);
    ToolSummary out;
    out.succeeded = tool_output_succeeded(name, output);
    // `succeeded` follows the tool's own outcome, not the mark on the line: a command that exits 0
    // over failing tests can count as succeeded here and still show a cross, set by run_command.
    out.lines = out.succeeded ? succeeded_lines(name, summary, output, el, test_run) : failed_lines(name, output, el);
    return out;
}

}  // namespace brenwick::tui
