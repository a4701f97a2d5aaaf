/*
 * Builds the complete init report for a workspace: project profile, source statistics and the
 * AGENTS.md text. generate_init_report runs the project probes on another thread while it
 * summarises the sources, derives languages, entry points, hubs and modules from one sorted list
 * of summaries, then joins the two halves. Rendering comes last because render_agents_markdown
 * reads nothing but the filled InitReport. Writing the document is left to the caller, so the
 * report leaves here marked as unwritten.
 */
#include "init_agents/report.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "blast_scanner/collect.hpp"
#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "security/path_policy.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::init_agents {

namespace {

namespace stdfs = std::filesystem;

// 4 << 20 is 4,194,304 bytes; the cap applies to every manifest read through read_text.
constexpr std::size_t kManifestCap = 4u << 20;
// The display limits shorten only the Markdown. The report and its JSON form keep the full lists.
constexpr std::size_t kMaxLanguagesShown = 6;
constexpr std::size_t kMaxEntryPointsShown = 10;
constexpr std::size_t kMaxModulesShown = 14;
constexpr std::size_t kMaxModuleSymbolsShown = 5;
// Leaves room for the closing lines: 5953 bytes, a newline, the 45-byte truncation line and its
// newline make 6000. Changing the wording of that line means changing this number.
constexpr std::size_t kCutBoundary = 5953;
constexpr std::string_view kTruncationLine = "<!-- truncated to 6000-byte prompt budget -->";

constexpr std::string_view kEntryNames[] = {
    "main.rs", "lib.rs",  "main.go",   "main.py", "__main__.py", "app.py",    "wsgi.py",  "asgi.py",  "manage.py",
    "index.ts", "index.tsx", "main.ts", "main.tsx", "server.ts", "index.js", "server.js", "app.ts", "app.js"};
// Names that count as entry points at any depth. Each must also be in kEntryNames, because the
// depth exception is tested only together with that list.
constexpr std::string_view kDeepEntryNames[] = {"main.rs", "main.go", "lib.rs", "__main__.py"};



// Turns any read failure into an empty result, so a missing manifest and an unreadable one both
// send the caller on to its next source.
std::optional<std::string> read_text(const stdfs::path& p) {
    auto t = fs::read_regular_file(p, kManifestCap);
    if (!t) return std::nullopt;
    return std::move(*t);
}

std::optional<std::string> toml_name(const stdfs::path& file, const char* table) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    // toml::parse throws on malformed input. A missing table or a name that is not a string gives
    // an empty result without an exception.
    try {
        toml::table doc = toml::parse(*text);
        const toml::table* section = doc[table].as_table();
        if (!section) return std::nullopt;
        return (*section)["name"].value<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;  // malformed manifests name nothing
    }
}

// A document whose top level is an array or a plain value counts as no manifest, which lets
// callers search it by key directly.
std::optional<json::Json> read_json_object(const stdfs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

std::string display(const stdfs::path& p) { return utf8::lossy(p.string()); }

// hardware_concurrency may return 0 when the number is unknown; one processor is assumed then.
std::size_t processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::string code_span(std::string_view s) { return fmt::format("`{}`", s); }

}  // namespace

// Tries Cargo.toml, package.json, pyproject.toml, go.mod and the folder name in that order. The
// first usable name wins, so a repository with several manifests is named after the earliest of
// these.
std::string detect_project_name(const stdfs::path& workspace) {
    // A blank name is treated as none, so it falls through to the next source instead of giving
    // the document an empty title.
    auto accept = [](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        std::string_view t = utf8::trim(*v);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    if (auto n = accept(toml_name(workspace / "Cargo.toml", "package"))) return *n;
    if (auto doc = read_json_object(workspace / "package.json")) {
        auto it = doc->find("name");
        if (it != doc->end() && it->is_string())
            if (auto n = accept(it->get<std::string>())) return *n;
    }
    if (auto n = accept(toml_name(workspace / "pyproject.toml", "project"))) return *n;
    if (auto gomod = read_text(workspace / "go.mod")) {
        // Takes the last element of the module path: "module host/tools/widget" names the project
        // "widget". The search stops at the first module line, even if that line gives no usable
        // name.
        for (auto& line : text::split(*gomod, '\n')) {
            std::string_view l = line;
            if (l.ends_with('\r')) l.remove_suffix(1);
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            if (!l.starts_with("module ")) continue;
            // Seven is the length of "module " with its space.
            std::string_view module = utf8::trim(l.substr(7));
            auto slash = module.rfind('/');
            std::string_view last = slash == std::string_view::npos ? module : module.substr(slash + 1);
            if (auto n = accept(std::string(last))) return *n;
            break;
        }
    }
    // A path with a trailing slash has an empty filename: for "/work/app/" the parent is
    // "/work/app", whose filename is "app". A root folder has no name at all and ends at the fixed
    // fallback.
    stdfs::path name = workspace.filename();
    if (name.empty()) name = workspace.parent_path().filename();
    if (auto n = accept(utf8::lossy(name.string()))) return *n;
    return "repository";
}

// The order of the calls is the order in the document, with the detected test runner first.
std::vector<std::string> collect_verify_commands(const stdfs::path& workspace,
                                                 const std::optional<std::string>& test_runner) {
    std::vector<std::string> out;
    // Drops repeats but keeps the first position, so a command that is also the test runner stays
    // in front.
    auto add = [&](std::string cmd) {
        if (std::find(out.begin(), out.end(), cmd) == out.end()) out.push_back(std::move(cmd));
    };
    if (test_runner) add(*test_runner);
    if (doctor::is_regular_path(workspace / "Cargo.toml")) {
        add("cargo check");
        // A detected runner takes the place of the plain cargo test command.
        if (!test_runner) add("cargo test");
    }
    if (doctor::is_regular_path(workspace / "go.mod")) add("go vet ./...");
    if (auto doc = read_json_object(workspace / "package.json")) {
        auto scripts = doc->find("scripts");
        if (scripts != doc->end() && scripts->is_object()) {
            // The first lock file found decides the package manager, so pnpm wins over yarn and
            // yarn over bun. Without a lock file it stays npm.
            std::string pm = "npm";
            if (doctor::is_regular_path(workspace / "pnpm-lock.yaml")) pm = "pnpm";
            else if (doctor::is_regular_path(workspace / "yarn.lock")) pm = "yarn";
            else if (doctor::is_regular_path(workspace / "bun.lock")) pm = "bun";
            else if (doctor::path_exists(workspace / "bun.lockb")) pm = "bun";
            // Only scripts that package.json really defines, with non-blank text, are offered. The
            // string check must come before get_ref, which throws on another type.
            for (const char* name : {"typecheck", "lint", "build"}) {
                auto s = scripts->find(name);
                if (s == scripts->end() || !s->is_string() || utf8::trim(s->get_ref<const std::string&>()).empty())
                    continue;
                add(doctor::package_script_command(pm, name));
            }
        }
    }
    return out;
}

std::vector<std::string> find_entry_points(const std::vector<FileSummary>& summaries) {
    // The set removes duplicates and returns the paths in byte order, which also decides which
    // ones the shortened Markdown list shows.
    std::set<std::string> found;
    for (const auto& s : summaries) {
        if (s.is_test) continue;
        auto slash = s.path.rfind('/');
        std::string_view name = slash == std::string::npos ? std::string_view(s.path) : std::string_view(s.path).substr(slash + 1);
        bool named = std::find(std::begin(kEntryNames), std::end(kEntryNames), name) != std::end(kEntryNames);
        // Fewer than three slashes means at most two folders: "src/web/index.ts" is accepted and
        // "a/b/c/index.ts" is not, while "a/b/c/main.go" passes through the deep names.
        bool shallow = std::count(s.path.begin(), s.path.end(), '/') < 3;
        bool deep_ok = std::find(std::begin(kDeepEntryNames), std::end(kDeepEntryNames), name) != std::end(kDeepEntryNames);
        if (named && (shallow || deep_ok)) {
            found.insert(s.path);
            continue;
        }
        // Catches programs whose file name says nothing, by a non-test symbol called main at any
        // depth.
        if (std::any_of(s.symbols.begin(), s.symbols.end(), [](const SymbolRecord& r) { return r.name == "main" && !r.is_test; })) {
            found.insert(s.path);
            continue;
        }
        // A plain text search for the usual Python main guard, in either quote style. It needs
        // exactly this spacing, and a match inside a comment or string counts too.
        if (s.path.ends_with(".py") && (text::contains(s.content, "if __name__ == '__main__'") ||
                                        text::contains(s.content, "if __name__ == \"__main__\"")))
            found.insert(s.path);
    }
    return {found.begin(), found.end()};
}

std::vector<LanguageStat> language_stats(const std::vector<FileSummary>& summaries) {
    std::map<std::string, LanguageStat> by_name;
    for (const auto& s : summaries) {
        // The first file of a language creates its zeroed entry; the later ones add to it.
        LanguageStat& st = by_name[s.language];
        st.language = s.language;
        ++st.files;
        st.lines += s.line_count;
    }
    std::vector<LanguageStat> out;
    for (auto& [_, st] : by_name) out.push_back(std::move(st));
    // Most files first, then most lines, then the name, so the order is the same on every run.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.files != b.files) return a.files > b.files;
        if (a.lines != b.lines) return a.lines > b.lines;
        return a.language < b.language;
    });
    return out;
}

// Text within the budget is returned untouched. Longer text loses its end and gains a line saying
// so.
std::string apply_markdown_budget(std::string text) {
    if (text.size() <= kMarkdownBudget) return text;
    // Cutting happens in two steps: back to a character boundary, so no UTF-8 sequence is split,
    // then back to the last newline, so no half line or table row remains. Text without a newline
    // is cut at the character boundary.
    std::size_t boundary = utf8::floor_boundary(text, kCutBoundary);
    std::size_t nl = std::string_view(text).substr(0, boundary).rfind('\n');
    text.resize(nl == std::string::npos ? boundary : nl);
    text += '\n';
    text += kTruncationLine;
    text += '\n';
    return text;
}

// Sections without data are left out with their headings. The budget is applied to the finished
// text, so what stands last is lost first.
std::string render_agents_markdown(const InitReport& r) {
    std::string md;
    md.reserve(3072);
    auto line = [&](std::string_view s) {
        md += s;
        md += '\n';
    };
    line(kGeneratedMarker);
    line(fmt::format("# {} — Agent Instructions", r.project_name));
    line("");
    line("## Repository Profile");
    line("");
    line(fmt::format("- **Detected Stack:** {}", r.project_type));
    if (!r.languages.empty()) {
        std::vector<std::string> langs;
        for (std::size_t i = 0; i < r.languages.size() && i < kMaxLanguagesShown; ++i)
            langs.push_back(fmt::format("{} ({} files, {} LOC)", r.languages[i].language, r.languages[i].files,
                                        r.languages[i].lines));
        line(fmt::format("- **Languages:** {}", text::join(langs, ", ")));
    }
    if (r.test_runner) line(fmt::format("- **Primary Test Runner:** `{}`", *r.test_runner));
    else line("- **Primary Test Runner:** Not auto-detected (configure via `.brenwick.toml` or `--test-cmd`)");
    // A single command gets no line of its own; when it is the detected runner, the line above
    // already shows it.
    if (r.verify_commands.size() >= 2) {
        std::vector<std::string> wrapped;
        for (const auto& c : r.verify_commands) wrapped.push_back(code_span(c));
        line(fmt::format("- **Verification Commands:** {}", text::join(wrapped, ", ")));
    }
    line("");
    if (!r.entry_points.empty()) {
        line("## Entry Points");
        line("");
        for (std::size_t i = 0; i < r.entry_points.size() && i < kMaxEntryPointsShown; ++i)
            line(fmt::format("- `{}`", r.entry_points[i]));
        line("");
    }
    if (!r.modules.empty()) {
        line("## Module Architecture");
        line("");
        line("| Module | Files | Key Exported Symbols |");
        line("| :--- | ---: | :--- |");
        // At most 14 modules with five symbols each are shown, although a module can carry eight.
        // Modules arrive largest first, so the small ones are dropped.
        for (std::size_t i = 0; i < r.modules.size() && i < kMaxModulesShown; ++i) {
            const auto& m = r.modules[i];
            std::vector<std::string> syms;
            for (std::size_t j = 0; j < m.key_symbols.size() && j < kMaxModuleSymbolsShown; ++j)
                syms.push_back(code_span(m.key_symbols[j]));
            // The dash keeps the cell filled for a module without key symbols.
            line(fmt::format("| `{}` | {} | {} |", m.module_path, m.files, syms.empty() ? "—" : text::join(syms, ", ")));
        }
        line("");
    }
    if (!r.high_blast_symbols.empty()) {
        line("## High-Blast-Radius Symbols");
        line("");
        line("Changes to these symbols impact multiple files; inspect callers with `brenwick blast <symbol>` and "
             "update tests before modifying signatures.");
        line("");
        line("| Symbol | Risk | Source | Coupling |");
        line("| :--- | :--- | :--- | :--- |");
        // No display limit is needed here, since compute_symbol_hubs returns at most ten.
        for (const auto& h : r.high_blast_symbols)
            line(fmt::format("| `{}` ({}) | **{}** | `{}` | {} files / {} refs |", h.name, h.kind, h.risk_level,
                             h.source_file, h.affected_files, h.total_refs));
        line("");
    }
    // These rules close the document, so they are the first to go when the text exceeds the
    // budget.
    line("## Engineering Rules");
    line("");
    if (r.test_runner) line(fmt::format("- Always verify changes by running `{}` before finishing.", *r.test_runner));
    line("- Run `brenwick guard` before committing to catch secret leaks, new `.unwrap()` panics, and untested "
         "high-blast edits.");
    line("- Run `brenwick review` before opening a Pull Request to inspect blast radius, net-new AST hazards, and "
         "diff integrity.");
    line("- Never hardcode API keys, tokens, or commit `.env*` / private key files.");
    line("- Never weaken or delete existing tests to force a green build.");
    return apply_markdown_budget(std::move(md));
}

InitReport generate_init_report(const stdfs::path& workspace) {
    const auto start = std::chrono::steady_clock::now();
    InitReport r;
    r.workspace = display(workspace);
    r.project_name = detect_project_name(workspace);
    // The project probes (one may start a pytest version probe) do not
    // depend on the scan: run them beside it.
    struct Profile {
        std::string type;
        std::optional<std::string> test_runner;
        std::vector<std::string> verify;
    };
    // The steps depend on each other: the runner is detected from the project type, and the verify
    // commands need the runner. Capturing the workspace by reference works because the future
    // waits for the task, in get() or in its destructor, before this function is left.
    auto profile = std::async(std::launch::async, [&workspace] {
        Profile p;
        p.type = doctor::detect_project_label(workspace);
        p.test_runner = doctor::detect_test_command(workspace, p.type, std::nullopt);
        p.verify = collect_verify_commands(workspace, p.test_runner);
        return p;
    });

    std::vector<stdfs::path> files = blast::collect_source_files(workspace);
    std::error_code ec;
    // When the path cannot be canonicalised, the workspace is used as it was given instead of
    // failing the report.
    stdfs::path canonical = stdfs::canonical(workspace, ec);
    if (ec) canonical = workspace;
    canonical = security::simplify_verbatim_path(canonical);

    // A thread count of zero selects the sequential path. Otherwise the chunk size is rounded up
    // so that no file is left over: 100 files on 8 threads give (100 + 7) / 8 = 13 files per
    // chunk.
    std::vector<FileSummary> summaries;
    if (std::size_t threads = summary_thread_count(files.size(), processor_count()); threads > 0)
        summaries = summarize_files_in_parallel(workspace, canonical, files, (files.size() + threads - 1) / threads);
    else
        summaries = summarize_source_files(workspace, canonical, files);
    // Everything derived below depends on this order, not least which file is named as the source
    // of a symbol declared twice. Sorting by path makes it independent of how the files were
    // collected.
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    r.files_scanned = summaries.size();
    r.languages = language_stats(summaries);
    r.entry_points = find_entry_points(summaries);
    // Must run before summarize_modules, which ranks its names by this coupling.
    auto [hubs, coupling] = compute_symbol_hubs(summaries);
    r.high_blast_symbols = std::move(hubs);
    r.modules = summarize_modules(summaries, coupling);
    // Waits for the probes, and rethrows here if one of them threw.
    Profile p = profile.get();
    r.project_type = std::move(p.type);
    r.test_runner = std::move(p.test_runner);
    r.verify_commands = std::move(p.verify);

    // Needs the scan results and the joined profile; a field filled after this line would be
    // missing from the document.
    r.markdown = render_agents_markdown(r);
    // Taken after the budget cut, so it is the size of the text that gets written.
    r.bytes = r.markdown.size();
    r.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Placeholders until run_init_agents sets the resolved path and, after a successful write, the
    // flag.
    r.written = false;
    r.output_path = display(workspace / "AGENTS.md");
    return r;
}

// The ordered type keeps keys in the order they are assigned, so moving a line changes the output.
json::OrderedJson init_report_json(const InitReport& r) {
    json::OrderedJson j;
    j["project_name"] = r.project_name;
    j["project_type"] = r.project_type;
    j["workspace"] = r.workspace;
    j["output_path"] = r.output_path;
    j["written"] = r.written;
    j["bytes"] = r.bytes;
    j["duration_ms"] = r.duration_ms;
    j["files_scanned"] = r.files_scanned;
    j["languages"] = json::OrderedJson::array();
    for (const auto& l : r.languages)
        j["languages"].push_back({{"language", l.language}, {"files", l.files}, {"lines", l.lines}});
    // Without a runner the key is still present, as null, so readers find the same keys in every
    // report.
    j["test_runner"] = r.test_runner ? json::OrderedJson(*r.test_runner) : json::OrderedJson(nullptr);
    j["verify_commands"] = r.verify_commands;
    j["entry_points"] = r.entry_points;
    j["modules"] = json::OrderedJson::array();
    for (const auto& m : r.modules)
        j["modules"].push_back(
            {{"module_path", m.module_path}, {"files", m.files}, {"lines", m.lines}, {"key_symbols", m.key_symbols}});
    j["high_blast_symbols"] = json::OrderedJson::array();
    for (const auto& h : r.high_blast_symbols)
        j["high_blast_symbols"].push_back({{"name", h.name},
                                           {"kind", h.kind},
                                           {"source_file", h.source_file},
                                           {"affected_files", h.affected_files},
                                           {"total_refs", h.total_refs},
                                           {"risk_level", h.risk_level}});
    // The same text as the written file, including the truncation line if the budget was exceeded.
    j["markdown"] = r.markdown;
    return j;
}

}  // namespace brenwick::init_agents
