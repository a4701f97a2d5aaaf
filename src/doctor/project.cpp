/*
 * Turns the entry names at the top of a folder into a project label, and answers the smaller
 * questions that go with it: which subfolders may be projects, whether a virtual environment is
 * there, what a program prints as its version. detect_project_label asks the probes in a fixed
 * order (manifests, Python files, a unittest folder, then members) and the first hit wins.
 * File-system errors land in an error_code and read as "not there". The changing state is the memo
 * of program answers, shared by all threads behind its own lock.
 */
#include "doctor/project.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <re2/re2.h>

#include "platform/process.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::doctor {

namespace {

struct ManifestRow {
    std::string_view file;
    std::string_view label;  // empty: decided by the pubspec flavour
};

// Searched in order; the first entry that exists decides.
constexpr std::array<ManifestRow, 34> kManifests{{
    {"Cargo.toml", "Rust (Cargo)"},
    {"pubspec.yaml", ""},
    {"pyproject.toml", "Python (PEP 517 / Poetry / Hatch)"},
    {"setup.py", "Python (Setuptools)"},
    {"requirements.txt", "Python (pip / venv)"},
    {"Pipfile", "Python (Pipenv)"},
    {"pytest.ini", "Python (pytest)"},
    {"conftest.py", "Python (pytest)"},
    {"tox.ini", "Python (tox)"},
    {"package.json", "Node.js / TypeScript (npm / yarn / pnpm)"},
    {"deno.json", "Deno / TypeScript"},
    {"deno.jsonc", "Deno / TypeScript"},
    {"bun.lockb", "Bun / TypeScript"},
    {"bun.lock", "Bun / TypeScript"},
    {"go.mod", "Go Module"},
    {"CMakeLists.txt", "C / C++ (CMake)"},
    {"meson.build", "C / C++ (Meson)"},
    {"build.zig", "Zig"},
    {"pom.xml", "Java (Maven)"},
    {"build.gradle", "Java / Kotlin (Gradle)"},
    {"build.gradle.kts", "Java / Kotlin (Gradle)"},
    {"build.sbt", "Scala (sbt)"},
    {"composer.json", "PHP (Composer)"},
    {"Gemfile", "Ruby (Bundler)"},
    {"mix.exs", "Elixir (Mix)"},
    {"Package.swift", "Swift (SPM)"},
    {"cabal.project", "Haskell (Cabal)"},
    {"stack.yaml", "Haskell (Stack)"},
    {"run", "Platform Monorepo (./run)"},
    {"justfile", "Just Workspace"},
    {"Justfile", "Just Workspace"},
    {"Makefile", "Make Project"},
    {"makefile", "Make Project"},
    {"GNUmakefile", "Make Project"},
}};

// Compared with the whole folder name. Dot folders such as ".venv" need no row, because
// list_member_projects drops them before it looks here.
constexpr std::array<std::string_view, 9> kNeverMembers{
    "node_modules", "dist", "build", "target", "coverage", "scripts", "reports", "venv", "__pycache__"};

// Counts directory entries of whatever kind, not Python files, so a huge data folder costs a
// bounded scan. Directory order is unspecified, so in a larger folder a ".py" file past entry
// 1,024 goes unseen.
constexpr std::size_t kPythonProbeEntries = 1024;
constexpr std::size_t kPubspecCap = 1 << 20;
constexpr std::size_t kTestSourceCap = 1 << 20;

// "import unittest", "import os, unittest" or "from unittest import ...".
bool imports_unittest(const stdfs::path& file) {
    // Compiled once, on first use. (?m) lets ^ match at each line start, and the repeated group
    // steps over earlier modules: in "import os, unittest" it takes "os, ". The closing \b accepts
    // "unittest.mock" but not "unittest2".
    static const RE2 re("(?m)^[ \\t]*(?:import[ \\t]+(?:[A-Za-z_][A-Za-z0-9_.]*[ \\t]*,[ \\t]*)*unittest\\b|"
                        "from[ \\t]+unittest\\b)");
    auto text = fs::read_regular_file(file, kTestSourceCap);
    return text && RE2::PartialMatch(*text, re);
}

std::string first_line_trimmed(std::string_view text) {
    // Trimming the whole text first drops leading blank lines, so the first line taken is one with
    // text in it: "\n\n v1.2\r\nmore" gives "v1.2". Blank input gives an empty string.
    std::string_view t = utf8::trim(text);
    std::string_view line = t.substr(0, t.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(utf8::trim(line));
}

// Joined by hand, not through stdfs::path, because the result is shown as command text and must
// keep forward slashes on Windows too.
std::string fmt_path(std::string_view env, std::string_view sub, const std::string& name) {
    return std::string(env) + "/" + std::string(sub) + "/" + name;
}

}  // namespace

bool path_exists(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Follows links, unlike path_exists: a dangling link exists but is no regular file.
bool is_regular_path(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

bool is_directory_path(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// The result is a view into `name`, so the caller's string must outlive it. "a.tar.gz" gives "gz",
// ".py" gives none, and "name." gives an empty extension, which is not the same as none.
std::optional<std::string_view> file_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string pubspec_flavor_label(const stdfs::path& dir) {
    // An unreadable pubspec leaves the body empty and so falls to "Dart (Pub)". The tests are
    // plain substring searches, with no YAML parsing.
    auto text = fs::read_regular_file(dir / "pubspec.yaml", kPubspecCap);
    std::string body = text ? *text : std::string();
    if (text::contains(body, "flutter:") || text::contains(body, "sdk: flutter")) return "Flutter (Dart)";
    return "Dart (Pub)";
}

std::optional<std::string> manifest_project_label(const stdfs::path& dir) {
    // A folder with both Cargo.toml and Makefile is labelled Rust, because the Make rows come
    // last. Moving a row changes the label of such mixed folders, and with it the test command.
    for (const auto& row : kManifests) {
        if (!path_exists(dir / row.file)) continue;
        if (row.label.empty()) return pubspec_flavor_label(dir);
        return std::string(row.label);
    }
    // Solution and project files have no fixed name, so they need a scan by extension. It runs
    // after the table, so a named manifest beside a ".sln" file wins.
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string name = it->path().filename().string();
        auto ext = file_extension(name);
        if (ext && (*ext == "sln" || *ext == "csproj" || *ext == "fsproj")) return std::string("C# / .NET");
    }
    return std::nullopt;
}

bool has_python_files(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    std::size_t seen = 0;
    for (; it != end && seen < kPythonProbeEntries; it.increment(ec), ++seen) {
        if (ec) break;
        // Held in a named local because `ext` is a view into it; a temporary would be gone before
        // the comparison.
        const std::string entry_name = it->path().filename().string();
        auto ext = file_extension(entry_name);
        std::error_code fec;
        if (ext && *ext == "py" && it->is_regular_file(fec)) return true;
    }
    return false;
}

bool has_unittest_folder(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir / kUnittestFolder, ec), end;
    if (ec) return false;
    std::size_t seen = 0;
    for (; it != end && seen < kPythonProbeEntries; it.increment(ec), ++seen) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code fec;
        // The cheap name tests come first, so a file is opened and searched only when it is called
        // test*.py and is regular. The first one that imports unittest ends the scan.
        if (name.starts_with("test") && name.ends_with(".py") && it->is_regular_file(fec) &&
            imports_unittest(it->path()))
            return true;
    }
    return false;
}

bool has_python_venv(const stdfs::path& dir) { return is_directory_path(dir / ".venv") || is_directory_path(dir / "venv"); }

std::vector<MemberProject> list_member_projects(const stdfs::path& dir) {
    std::vector<MemberProject> out;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (!it->is_directory(fec)) continue;
        // The lossy text is for display and comparison, while the path below is built from the raw
        // file name, so a folder whose name is not valid UTF-8 can still be opened.
        std::string name = utf8::lossy(it->path().filename().string());
        if (name.starts_with('.')) continue;
        if (std::find(kNeverMembers.begin(), kNeverMembers.end(), name) != kNeverMembers.end()) continue;
        out.push_back({name, dir / it->path().filename()});
    }
    // Directory order differs between systems; sorting keeps the label chosen and the commands
    // built from this list the same from run to run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::string detect_project_label(const stdfs::path& dir) {
    if (auto label = manifest_project_label(dir)) return *label;
    if (has_python_files(dir)) return has_python_venv(dir) ? "Python (venv)" : "Python";
    if (has_unittest_folder(dir)) return "Python";
    // Members are judged by manifest alone, and the first by name decides: with api/go.mod and
    // web/package.json the answer is "Go Module". Loose Python files inside a member do not count.
    for (const auto& member : list_member_projects(dir)) {
        if (auto label = manifest_project_label(member.path)) return *label;
    }
    return "Generic Workspace";
}

std::optional<VenvTool> find_venv_tool(const stdfs::path& workspace, std::string_view tool) {
    // For "pytest" this tries .venv/Scripts/pytest.exe, pytest.cmd and pytest, then
    // .venv/bin/pytest, then the same four under venv. The relative text becomes the command, so
    // it works only when run from `workspace`.
    for (std::string_view env : {".venv", "venv"}) {
        const std::array<std::string, 4> candidates{
            fmt_path(env, "Scripts", std::string(tool) + ".exe"), fmt_path(env, "Scripts", std::string(tool) + ".cmd"),
            fmt_path(env, "Scripts", std::string(tool)), fmt_path(env, "bin", std::string(tool))};
        for (const auto& c : candidates) {
            stdfs::path joined = workspace / c;
            if (is_regular_path(joined)) return VenvTool{c, joined};
        }
    }
    return std::nullopt;
}

std::optional<std::string> run_first_output_line(std::string_view program, const std::vector<std::string>& args) {
    platform::SpawnOptions spawn;
    spawn.argv.emplace_back(program);
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = stdfs::path("/");
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(kVersionProbeLimit);
    capture.max_bytes = 64 * 1024;
    auto run = platform::run_capture(std::move(spawn), capture);
    // A non-zero exit discards the output even if something was printed, so an error message is
    // never mistaken for a version line.
    if (!run || run->timed_out || run->cancelled || run->exit_code != 0) return std::nullopt;
    std::string out = utf8::lossy(run->stdout_text);
    if (utf8::trim(out).empty()) out = utf8::lossy(run->stderr_text);
    std::string line = first_line_trimmed(out);
    if (line.empty()) return std::nullopt;
    return line;
}

namespace {

// What a kept answer stands on: the program file PATH resolves to, by its
// real path, size and modification time, and the PATH it was found on.
struct ProgramStamp {
    std::string path_env;
    std::string resolved;
    std::uintmax_t size = 0;
    stdfs::file_time_type modified{};
    bool operator==(const ProgramStamp&) const = default;
};

// Taken before the program is started. Resolving links matters: a version switch that repoints a
// link changes the real path, and so the stamp.
std::optional<ProgramStamp> stamp_program(std::string_view program) {
    ProgramStamp st;
    st.path_env = env::get("PATH").value_or(std::string());
    auto found = platform::find_program(program);
    if (!found) return std::nullopt;
    std::error_code ec;
    stdfs::path real = stdfs::canonical(*found, ec);
    if (ec) real = *found;
    st.resolved = real.string();
    // A failed size or time query becomes a fixed value instead of an error, so two such stamps of
    // the same path still compare equal.
    st.size = stdfs::file_size(real, ec);
    if (ec) st.size = 0;
    st.modified = stdfs::last_write_time(real, ec);
    return st;
}

struct KeptAnswer {
    ProgramStamp stamp;
    // None is kept as well: a program that failed is not started again until its stamp changes.
    std::optional<std::string> line;
};

struct ProgramMemo {
    std::mutex lock;
    std::map<std::string, KeptAnswer> answers;  // program, then its arguments, NUL-separated
};

ProgramMemo& program_memo() {
    static auto* memo = new ProgramMemo();  // leaked: read by detached work at exit
    return *memo;
}

// The NUL keeps argument boundaries apart, which a space would not: {"-m", "pytest"} and {"-m
// pytest"} get different keys. An argument handed to a process cannot itself contain NUL.
std::string memo_key(std::string_view program, const std::vector<std::string>& args) {
    std::string key(program);
    for (const auto& a : args) {
        key.push_back('\0');
        key += a;
    }
    return key;
}

}  // namespace

bool on_path(std::string_view program) { return platform::find_program(program).has_value(); }

std::optional<std::string> first_output_line_once(std::string_view program, const std::vector<std::string>& args) {
    auto stamp = stamp_program(program);
    if (!stamp) return std::nullopt;
    const std::string key = memo_key(program, args);
    ProgramMemo& memo = program_memo();
    {
        std::lock_guard guard(memo.lock);
        if (auto it = memo.answers.find(key); it != memo.answers.end() && it->second.stamp == *stamp)
            return it->second.line;
    }
    // No lock is held here, so two threads that both miss may both run the program, and the later
    // one overwrites the entry. The stored stamp predates the run, so a program replaced meanwhile
    // no longer matches and is asked again.
    auto line = run_first_output_line(program, args);
    std::lock_guard guard(memo.lock);
    memo.answers[key] = KeptAnswer{std::move(*stamp), line};
    return line;
}


}  // namespace brenwick::doctor
