/*
 * Carries an init run from option parsing to printed result. run_init_agents is the core: it
 * settles the target path, has generate_init_report analyse the workspace, then either returns a
 * preview or writes the document. The interactive path chains parse_init_line, run_init_agents and
 * a printer, and ends with the note built from the same report. The printers read only the
 * InitReport, so output_path and written must hold their final values before one is called.
 */
#include "init_agents/command.hpp"

#include <iostream>

#include <fmt/format.h>

#include "security/path_policy.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::init_agents {

namespace {

namespace stdfs = std::filesystem;

// The card shows fewer hubs than the report holds; they arrive ranked, so the first five are the
// strongest.
constexpr std::size_t kHubsOnCard = 5;

std::string display(const stdfs::path& p) { return utf8::lossy(p.string()); }

void print_fail_line(std::string_view message) {
    std::cerr << "  " << tui::paint("[FAIL]", tui::bold(tui::palette::kAlertRed)) << ' ' << message << '\n'
              << std::flush;
}

}  // namespace

// Both refusals come before the analysis, so a bad path or an unforced overwrite costs no scan. An
// absolute or relative output goes through the same path guard, and only the resolved target is
// used from then on.
Result<InitReport> run_init_agents(const stdfs::path& workspace, const InitOptions& options) {
    const std::string output = options.output.value_or("AGENTS.md");
    auto resolved = security::resolve_guarded_path(output, workspace);
    if (!resolved) return fail(ErrorKind::Refused, fmt::format("Invalid output path `{}`: {}", output, resolved.error()));
    const stdfs::path target = *resolved;
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling symlink at the target also counts as
    // existing. A preview skips this test because it writes nothing. The error code is passed to
    // keep the lookup from throwing.
    if (!options.stdout && stdfs::exists(stdfs::symlink_status(target, ec)) && !options.force)
        return fail(ErrorKind::Refused,
                    fmt::format("`{}` already exists. Pass `--force` to regenerate or `--stdout` to preview without "
                                "overwriting.",
                                display(target)));

    // The generator fills output_path with the default name in the workspace, so it is replaced
    // here by the path resolved from the options.
    InitReport report = generate_init_report(workspace);
    report.output_path = display(target);
    // A preview leaves here with `written` still false, before any directory is made.
    if (options.stdout) return report;

    // An output such as "docs/AGENTS.md" needs its folder before the file can be written.
    if (auto made = fs::create_dirs(target.parent_path()); !made)
        return std::unexpected(
            std::move(made.error()).context(fmt::format("Failed to create directory {}", display(target.parent_path()))));
    if (auto wrote = fs::atomic_write(target, report.markdown); !wrote)
        return std::unexpected(std::move(wrote.error()).context(fmt::format("Failed to write {}", display(target))));
    // Set only once the write has succeeded, so the card, the JSON and the note can rely on it.
    report.written = true;
    return report;
}

// The prefix stands alone on the first line and the figures follow on the second. Counts are of
// the full lists in the report, not of the shortened ones shown on the card.
std::string init_ui_event_note(const InitReport& r) {
    return fmt::format(
        "{}\nOutput: {} ({} bytes, written={}) | Files: {} | Modules: {} | Entry Points: {} | High-Blast Hubs: {} | "
        "Duration: {}ms",
        kInitEventPrefix, r.output_path, r.bytes, r.written ? "true" : "false", r.files_scanned, r.modules.size(),
        r.entry_points.size(), r.high_blast_symbols.size(), r.duration_ms);
}

void print_init_report(const InitReport& r) {
    using tui::paint;
    const tui::Style dim = tui::dimmed();
    const tui::Style white = tui::fg(tui::palette::kWhite);
    const tui::Style strong = tui::bold(tui::palette::kBrightWhite);
    const tui::Style bright = tui::fg(tui::palette::kBrightWhite);
    std::cout << '\n' << std::flush;
    const std::size_t width = tui::card_width();
    tui::print_card_title(width, "INIT · AGENTS.md GENERATED (0-LLM AST)");
    auto field = [&](std::string_view label, const std::string& value) {
        tui::print_card_field(width, paint(label, dim), value);
    };
    field("Project:", paint(fmt::format("{} ({})", r.project_name, r.project_type), strong));
    field("Output:", paint(fmt::format("{} ({} bytes · {})", r.output_path, r.bytes, r.written ? "written" : "preview"),
                           white));
    field("Coverage:", paint(fmt::format("{} files · {} modules · {} entry point(s) · {} high-blast hub(s)",
                                         r.files_scanned, r.modules.size(), r.entry_points.size(),
                                         r.high_blast_symbols.size()),
                             white));
    field("Test Runner:", paint(r.test_runner ? *r.test_runner : "Not auto-detected", bright));
    field("Duration:", paint(fmt::format("{}ms (0-LLM Tree-sitter AST)", r.duration_ms), dim));
    // Without hubs the heading is left out too, so the card never shows an empty section.
    if (!r.high_blast_symbols.empty()) {
        tui::print_card_heading(width, "TOP ARCHITECTURAL HUBS");
        for (std::size_t i = 0; i < r.high_blast_symbols.size() && i < kHubsOnCard; ++i) {
            const auto& h = r.high_blast_symbols[i];
            tui::print_card_paragraph(
                width, fmt::format("• {} ({}) — {} · {} files / {} refs", paint(h.name, strong),
                                   paint(h.source_file, dim), paint(h.risk_level, white), h.affected_files, h.total_refs));
        }
    }
    tui::print_card_rule(width);
    std::cout << '\n' << std::flush;
}

// Words other than the two flags are ignored, and `output` and `json` keep their defaults: "/init
// --force x" sets only `force`.
std::optional<InitOptions> parse_init_line(std::string_view line) {
    if (line != "/init" && !line.starts_with("/init ")) return std::nullopt;
    InitOptions o;
    // "/init" is five bytes, so "/init --force" leaves " --force" to split, and the bare command
    // leaves an empty rest and default options.
    for (const auto& w : text::split_whitespace(line.substr(5))) {
        if (w == "--force") o.force = true;
        else if (w == "--stdout") o.stdout = true;
    }
    return o;
}

// `json` is tested first and wins when both flags are set.
void print_init_outcome(const InitReport& report, const InitOptions& options) {
    if (options.json) std::cout << json::dump_pretty(init_report_json(report)) << '\n';
    // The preview carries file and folder names from the workspace: printed
    // through the sanitiser, so a crafted name cannot drive the terminal.
    else if (options.stdout) std::cout << text::terminal_safe(report.markdown);
    else print_init_report(report);
    std::cout << std::flush;
}

// An empty result has two meanings: the line was no /init command, and nothing was printed, or the
// run failed, and the failure line was.
std::optional<std::string> run_init_slash_command(const stdfs::path& workspace, std::string_view line) {
    auto options = parse_init_line(line);
    if (!options) return std::nullopt;
    auto report = run_init_agents(workspace, *options);
    if (!report) {
        // Causes are appended outermost first in the order the error lists them, giving "message:
        // cause: cause". The whole text is sanitised at once, since it can carry path names.
        std::string message = report.error().message();
        for (const auto& cause : report.error().causes()) message += ": " + cause;
        print_fail_line(text::terminal_safe(message));
        return std::nullopt;
    }
    if (options->stdout) std::cout << '\n' << text::terminal_safe(report->markdown) << '\n' << std::flush;
    else print_init_report(*report);
    // The note is given for previews as well, where it reads written=false.
    return init_ui_event_note(*report);
}

}  // namespace brenwick::init_agents
