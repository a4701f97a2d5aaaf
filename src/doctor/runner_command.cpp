/*
 * Builds the shell line that runs a workspace's tests. detect_test_command goes through its
 * sources in order: an override, a committed script, a go.work file, and last one part for the
 * root and one for each member folder, joined with "&&". test_command_for_label turns the words of
 * a label into a runner, leaving Rust, Dart, Python, Node and CMake to helpers that read the
 * project's files. The test line itself is returned and not run; what gets started on the way are
 * version probes and a git query. The git answers sit in a memo of their own, behind one lock.
 */
#include "doctor/runner_command.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "doctor/project.hpp"
#include "git/run.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::doctor {

namespace {

constexpr std::size_t kManifestCap = 4 << 20;


// Absent, unreadable and empty files look alike to callers: each gives an empty string, in which
// the searches for a marker find nothing.
std::string file_text(const stdfs::path& p) {
    auto text = fs::read_regular_file(p, kManifestCap);
    return text ? *text : std::string();
}

// Each name is quoted on its own before joining, so a space inside a name does not split it:
// a.test.js and "b c.test.js" become a.test.js 'b c.test.js'.
std::string join_words(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    quoted.reserve(names.size());
    for (const auto& n : names) quoted.push_back(shell_word(n));
    return text::join(quoted, " ");
}

std::string node_test_line(const std::vector<std::string>& files) {
    return fmt::format("node --test {}", join_words(files));
}

// Moves the shell itself, so this form suits a command that is the whole line. `command` goes in
// as it is and must already be valid shell text; the folder name is quoted here.
std::string cd_line(std::string_view dir, std::string_view command) {
    return fmt::format("cd {} && {}", shell_word(dir), command);
}

// The parentheses start a subshell, so the cd ends with the group. In "(cd api && go test ./...)
// && (cd web && npm test)" the second cd would otherwise look for api/web.
std::string cd_group(std::string_view dir, std::string_view command) {
    return fmt::format("(cd {} && {})", shell_word(dir), command);
}

// A workspace whose root is a package of its own: plain `cargo test` tests
// the root package alone, so the members are named by --workspace. A
// virtual manifest's `cargo test` already tests every member.
std::string cargo_command(const stdfs::path& dir) {
    const std::string manifest = file_text(dir / "Cargo.toml");
    if (text::contains(manifest, "[workspace]") && text::contains(manifest, "[package]")) return "cargo test --workspace";
    return "cargo test";
}

// Row order decides: "C / C++ (CMake)" reaches CMake before Make.
std::optional<std::string> dart_command(const stdfs::path& dir) {
    if (!is_regular_path(dir / "pubspec.yaml")) return std::nullopt;
    bool flutter = text::contains(pubspec_flavor_label(dir), "Flutter");
    bool tests = false;
    std::error_code ec;
    stdfs::directory_iterator it(dir / "test", ec), end;
    if (!ec) {
        // Looks in test/ and one level below: test/a_test.dart and test/unit/a_test.dart count,
        // test/unit/deep/a_test.dart does not. A missing test folder leaves `tests` false.
        for (; it != end && !tests; it.increment(ec)) {
            if (ec) break;
            const std::string entry_name = it->path().filename().string();
        auto ext = file_extension(entry_name);
            std::error_code dec;
            if (ext && *ext == "dart") tests = true;
            else if (it->is_directory(dec) && dir_has_dart_file(it->path())) tests = true;
        }
    }
    // With no Dart file under test/, static analysis takes the place of the suite, so the project
    // still gets a command that checks something.
    if (tests) return std::string(flutter ? "flutter test" : "dart test");
    return std::string(flutter ? "flutter analyze" : "dart analyze");
}

std::string unittest_command(const stdfs::path& dir) {
    // The venv path is relative to `dir`, as in ".venv/bin/python -m unittest discover -v", so the
    // line must run from `dir`. For a member folder the cd wrapper takes care of that.
    auto python = find_venv_tool(dir, "python");
    return fmt::format("{} -m unittest discover -v", python ? python->command : std::string("python3"));
}

// A project poetry manages whose suite is pytest: `[tool.poetry]` in its
// pyproject.toml, or a poetry.lock beside it, and pytest named by either.
bool is_poetry_pytest_project(const stdfs::path& dir) {
    const std::string pyproject = file_text(dir / "pyproject.toml");
    const bool lock = is_regular_path(dir / "poetry.lock");
    // The bracket is left open in the search so that subtables such as [tool.poetry.dependencies]
    // count too.
    if (!lock && !text::contains(pyproject, "[tool.poetry")) return false;
    // In the lock file the quotes are part of the search: "pytest-cov" alone does not match
    // "\"pytest\"". The lock is read only when pyproject.toml does not mention pytest.
    return text::contains(pyproject, "pytest") || (lock && text::contains(file_text(dir / "poetry.lock"), "\"pytest\""));
}

// A tox or nox project whose sessions run pytest: the tool itself is the
// last resort, where no pytest is found outside it.
std::optional<std::string> session_tool_running_pytest(const stdfs::path& dir) {
    // Both halves are needed: the file must mention pytest and the tool must be on PATH, or the
    // line would name a program that cannot start. tox is asked before nox.
    if (text::contains(file_text(dir / "tox.ini"), "pytest") && on_path("tox")) return std::string("tox");
    if (text::contains(file_text(dir / "noxfile.py"), "pytest") && on_path("nox")) return std::string("nox");
    return std::nullopt;
}

// The venv's own pytest first; then poetry's, where the project is poetry's
// and poetry runs; then a pytest on PATH that runs (a version manager's
// shim may name a pytest another interpreter holds); then python3's
// module. Each program is asked once per process.
std::string python_command(const stdfs::path& dir) {
    if (auto venv = find_venv_tool(dir, "pytest")) return venv->command;
    if (is_poetry_pytest_project(dir) && first_output_line_once("poetry", {"--version"})) return "poetry run pytest";
    if (first_output_line_once("pytest", {"--version"})) return "pytest";
    if (first_output_line_once("python3", {"-m", "pytest", "--version"})) return "python3 -m pytest";
    if (auto tool = session_tool_running_pytest(dir)) return *tool;
    // Reached when no pytest answered and neither tox nor nox fits. unittest comes with Python
    // itself, so this line needs nothing installed.
    return unittest_command(dir);
}

// Discovery from the root descends only into packages: a tests folder with
// no __init__.py would run nothing and exit 0, so it is named as the start.
std::string unittest_folder_command(const stdfs::path& dir) {
    std::string line = unittest_command(dir);
    // With no venv and no tests/__init__.py the result is "python3 -m unittest discover -v -s
    // tests".
    if (!is_regular_path(dir / kUnittestFolder / "__init__.py")) line += fmt::format(" -s {}", kUnittestFolder);
    return line;
}

// The version ctest reports ("ctest version 3.25.1"), major and minor.
std::optional<std::pair<int, int>> ctest_version(std::string_view line) {
    const auto words = text::split_whitespace(line);
    if (words.empty()) return std::nullopt;
    // The last word holds the number: "ctest version 3.25.1" gives "3.25.1", split into 3, 25 and
    // 1, and so {3, 25}. Later pieces are not checked, so "3.20.0-rc1" still gives {3, 20}.
    const auto parts = text::split(words.back(), '.');
    if (parts.size() < 2) return std::nullopt;
    auto number = [](const std::string& p) -> std::optional<int> {
        // At most six digits, so the largest value is 999999 and std::stoi can neither overflow
        // nor throw. A piece with other characters makes the whole version unknown.
        if (p.empty() || p.size() > 6 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return std::stoi(p);
    };
    auto major = number(parts[0]), minor = number(parts[1]);
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
}

// ctest learnt --test-dir in 3.20; before, it runs in the test folder.
constexpr std::pair<int, int> kCtestTestDirSince{3, 20};

// What older settings and AGENTS.md files hold for a CMake project: run in
// the source folder, it finds no tests and exits 0.
constexpr std::string_view kSourceFolderCtest = "ctest --output-on-failure";

bool python_test_file_in(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::error_code fec;
        if (!name.ends_with(".py") || !it->is_regular_file(fec)) continue;
        // These are the two file name patterns pytest collects by default, test_*.py and
        // *_test.py. A conf.py or setup.py does not count.
        if (name.starts_with("test_") || name.ends_with("_test.py")) return true;
    }
    return false;
}

// A Python member that holds no test pytest would find (a docs/ folder with
// a conf.py) makes pytest exit 5 there, failing a healthy tree: it takes
// part only with test files in its folder, tests/ or test/, or a configured
// `testpaths`.
bool python_member_has_tests(const stdfs::path& dir) {
    for (const stdfs::path& where : {dir, dir / "tests", dir / "test"})
        if (python_test_file_in(where)) return true;
    for (auto config : {"pytest.ini", "pyproject.toml", "setup.cfg", "tox.ini"})
        if (text::contains(file_text(dir / config), "testpaths")) return true;
    return false;
}

// The folders a root pytest collects from, when its configuration names
// them (`testpaths`); none when it does not, and then it collects every
// folder below the root.
std::optional<std::vector<std::string>> root_testpaths(const stdfs::path& dir) {
    // The first file that yields words for `testpaths` decides, and the later ones are not read.
    for (auto config : {"pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg"}) {
        auto paths = text::setting_words(file_text(dir / config), "testpaths");
        if (paths.empty()) continue;
        // Each path is cut to its top folder so it can be compared with a member's name:
        // "./api/tests" becomes "api/tests", then "api". The "./" has to go first, or the cut at
        // "/" would leave just ".".
        for (auto& w : paths) {
            while (w.starts_with("./")) w.erase(0, 2);
            w = w.substr(0, w.find('/'));
        }
        return paths;
    }
    return std::nullopt;
}

// Whether the root's pytest run already collects the member's tests: a
// second run inside the member would run them twice.
bool root_pytest_collects(const stdfs::path& root, std::string_view member) {
    auto paths = root_testpaths(root);
    // No `testpaths` means pytest walks everything below the root, members included, so the member
    // must not get a part of its own.
    if (!paths) return true;
    return std::any_of(paths->begin(), paths->end(), [&](const std::string& p) { return p == "." || p == member; });
}

bool has_any(std::string_view label, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text::contains(label, w); });
}

// Any of these in the root's test script means it already hands the run on to the members;
// workspace_member_node_commands then adds nothing.
constexpr std::array<std::string_view, 6> kRunnerMarkers{"--workspaces", "-ws", "pnpm -r", "turbo", "nx ", "lerna"};
constexpr std::array<std::string_view, 4> kTestSuffixes{".test.mjs", ".test.js", ".spec.mjs", ".spec.js"};
// Tried in this order by node_test_command when no tests are found at all; the first script that
// is not blank is used.
constexpr std::array<std::string_view, 4> kFallbackScripts{"check", "typecheck", "lint", "build"};

// Null when `obj` is no object, lacks the key, or holds something other than a string. The pointer
// goes into `obj`, so it is valid only while `obj` lives unchanged.
const json::Json* string_member(const json::Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &*it;
}

// These are the lock files for which detect_node_package_manager answers something other than npm.
// A member without one takes the root's manager instead of falling back to npm.
bool has_lock_file(const stdfs::path& dir) {
    for (auto f : {"pnpm-lock.yaml", "yarn.lock", "bun.lock", "bun.lockb"})
        if (is_regular_path(dir / f)) return true;
    return false;
}

}  // namespace

std::string shell_word(std::string_view name) {
    // An empty name counts as not plain and becomes '', which keeps it an argument of its own
    // instead of vanishing from the line.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/' || c == '+' || c == '@';
    });
    // A leading "-" would read as an option of cd or node.
    std::string prefix = name.starts_with('-') ? "./" : "";
    if (plain) return prefix + std::string(name);
    // Nothing is special inside single quotes except the quote itself, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The "./" prefix
    // stays outside the quotes, so "-a b" gives ./'-a b'.
    return prefix + "'" + text::replace_all(std::string(name), "'", "'\\''") + "'";
}

std::optional<std::string> configured_cmake_build_dir(const stdfs::path& dir) {
    // CMake writes CMakeCache.txt when it configures a folder, so its presence tells a real build
    // tree from a folder that merely has the name.
    auto configured = [](const stdfs::path& d) { return is_regular_path(d / "CMakeCache.txt"); };
    if (configured(dir / "build")) return std::string("build");
    auto first_configured = [&](const stdfs::path& parent, auto&& accept) -> std::optional<std::string> {
        std::vector<std::string> names;
        std::error_code ec;
        stdfs::directory_iterator it(parent, ec), end;
        if (ec) return std::nullopt;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            // The name ends up in command text, so one that is not valid UTF-8 is passed over.
            if (utf8::is_valid(name) && accept(name) && configured(it->path())) names.push_back(std::move(name));
        }
        if (names.empty()) return std::nullopt;
        // The smallest name is taken so that directory order has no say: cmake-build-debug wins
        // over cmake-build-release on every run.
        return *std::min_element(names.begin(), names.end());
    };
    if (auto ide = first_configured(dir, [](const std::string& n) { return n.starts_with("cmake-build-"); }))
        return ide;
    // Here any folder name will do, since the preset chooses it. The prefix is put back, because
    // first_configured returns the bare name.
    if (auto preset = first_configured(dir / "out" / "build", [](const std::string&) { return true; }))
        return "out/build/" + *preset;
    return std::nullopt;
}

std::string cmake_test_command(const stdfs::path& dir, std::optional<std::string_view> ctest_version_line) {
    const auto version = ctest_version_line ? ctest_version(*ctest_version_line) : std::nullopt;
    // Pairs compare major first and then minor, as numbers, so 3.9 is older than 3.20 and 4.0 is
    // newer. An unknown version is taken to have the option.
    const bool test_dir_option = !version || *version >= kCtestTestDirSince;
    const auto existing = configured_cmake_build_dir(dir);
    // Quoted once here, because the same word goes into the configure, build and test steps.
    const std::string build = shell_word(existing.value_or("build"));
    // Configured every time: an ignored build folder may be missing where
    // the line runs (a fresh clone, a view without it), and configuring a
    // configured folder only re-reads the lists.
    std::string line = fmt::format("cmake -S . -B {} && ", build);
    line += fmt::format("cmake --build {} && ", build);
    // For ctest 3.16 and no configured folder the whole line is "cmake -S . -B build && cmake
    // --build build && cd build && ctest --output-on-failure".
    line += test_dir_option ? fmt::format("ctest --test-dir {} --output-on-failure", build)
                            : fmt::format("cd {} && ctest --output-on-failure", build);
    return line;
}

bool dir_has_dart_file(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string entry_name = it->path().filename().string();
        auto ext = file_extension(entry_name);
        if (ext && *ext == "dart") return true;
    }
    return false;
}

// The label is searched for words, so the order of the tests matters wherever one word contains
// another. Labels that match nothing, such as "Generic Workspace", give none, and so do the Dart
// and Node helpers when they find nothing to run.
std::optional<std::string> test_command_for_label(const stdfs::path& dir, std::string_view label) {
    auto has = [&](std::string_view w) { return text::contains(label, w); };
    if (has("Rust")) return cargo_command(dir);
    if (has("Flutter") || has("Dart")) return dart_command(dir);
    if (has("Python")) return python_command(dir);
    if (has("Bun")) return "bun test";
    if (has("Deno")) return "deno test";
    if (has("Node")) return node_test_command(dir);
    if (has("Go")) return "go test ./...";
    // Must stay ahead of the "Make" test, because "CMake" contains "Make" and would otherwise get
    // "make test".
    if (has("CMake")) return cmake_test_command(dir, first_output_line_once("ctest", {"--version"}));
    if (has("Meson")) return "meson test";
    if (has("Zig")) return "zig build test";
    if (has("Maven")) return "mvn test";
    // A wrapper script in the project is preferred, as it brings the Gradle release the project
    // was set up for; a gradle on PATH is the fallback.
    if (has("Gradle")) return std::string(is_regular_path(dir / "gradlew") ? "./gradlew test" : "gradle test");
    if (has("Scala")) return "sbt test";
    if (has("PHP")) return std::string(is_regular_path(dir / "vendor/bin/phpunit") ? "vendor/bin/phpunit" : "composer test");
    if (has("Ruby")) return std::string(is_regular_path(dir / "bin/rails") ? "bin/rails test" : "bundle exec rspec");
    if (has("Elixir")) return "mix test";
    if (has("Swift")) return "swift test";
    if (has("Haskell")) return std::string(is_regular_path(dir / "stack.yaml") ? "stack test" : "cabal test");
    if (has("C#") || has(".NET")) return "dotnet test";
    if (has("Platform Monorepo")) return "./run core-test";
    if (has("Just")) return "just core-test";
    if (has("Make")) return "make test";
    return std::nullopt;
}

namespace {

// What a tracked-script answer stands on: each candidate's size and
// modification time (absent files included), so a script written or
// changed since asks git again.
struct ScriptStamp {
    std::vector<std::pair<std::uintmax_t, stdfs::file_time_type>> files;
    bool operator==(const ScriptStamp&) const = default;
};

ScriptStamp stamp_scripts(const stdfs::path& workspace) {
    ScriptStamp st;
    // One entry is pushed per candidate, present or not, so the positions line up and two stamps
    // can be compared as whole lists.
    for (const auto& script : kProjectTestScripts) {
        std::error_code ec;
        const stdfs::path p = workspace / script;
        auto size = stdfs::file_size(p, ec);
        auto time = ec ? stdfs::file_time_type{} : stdfs::last_write_time(p, ec);
        // `ec` carries a failure of either call, so an absent file gives size 0 and the default
        // time. A script that appears later changes the stamp.
        st.files.emplace_back(ec ? 0 : size, ec ? stdfs::file_time_type{} : time);
    }
    return st;
}

struct TrackedScripts {
    ScriptStamp stamp;
    std::vector<std::string> committed;
};

std::mutex& tracked_lock() {
    static auto* m = new std::mutex();
    return *m;
}
// The map has no lock inside, so tracked_lock() must be held for each lookup and each store.
std::map<std::string, TrackedScripts>& tracked_memo() {
    static auto* memo = new std::map<std::string, TrackedScripts>();
    return *memo;
}

// The candidate scripts HEAD holds, asked of git once per process while the
// files stay as they were.
std::vector<std::string> committed_scripts(const stdfs::path& workspace) {
    std::vector<std::string> present;
    for (const auto& script : kProjectTestScripts)
        if (is_regular_path(workspace / script)) present.emplace_back(script);
    // With no candidate on disk, git is not started at all.
    if (present.empty()) return {};
    const std::string key = workspace.string();
    // Taken before git runs, so a script edited during the query makes the stored stamp out of
    // date and the next call asks again.
    ScriptStamp stamp = stamp_scripts(workspace);
    {
        std::lock_guard guard(tracked_lock());
        auto& memo = tracked_memo();
        if (auto it = memo.find(key); it != memo.end() && it->second.stamp == stamp) return it->second.committed;
    }
    // The "--" ends the options and the revision, so what follows is read as paths.
    std::vector<std::string> args{"ls-tree", "--name-only", "HEAD", "--"};
    args.insert(args.end(), present.begin(), present.end());
    std::vector<std::string> committed;
    // If git gives no output, as in a folder without a commit, the list stays empty, and that
    // empty answer is kept under the stamp too. The lines that do come back are matched against
    // `present`, so nothing but a candidate name gets through.
    if (auto out = git::git_stdout(workspace, std::move(args), {.deadline = platform::deadline_after(kVersionProbeLimit)}))
        for (const auto& line : text::split_lines(*out))
            if (std::find(present.begin(), present.end(), utf8::trim(line)) != present.end())
                committed.emplace_back(utf8::trim(line));
    std::lock_guard guard(tracked_lock());
    tracked_memo()[key] = TrackedScripts{std::move(stamp), committed};
    return committed;
}

bool shell_script_text(const stdfs::path& file) {
    const std::string body = file_text(file);
    // A view into `body`, which lives until the return. "#!/bin/bash" and "#!/usr/bin/env sh" pass
    // the test below; "#!/usr/bin/env python3" does not.
    const std::string_view first = std::string_view(body).substr(0, body.find('\n'));
    return first.starts_with("#!") && (text::contains(first, "sh"));
}

}  // namespace

std::optional<std::string> project_test_script_command(const stdfs::path& workspace) {
    const auto committed = committed_scripts(workspace);
    // Walks the candidate table and not git's output, so the table's order sets the preference.
    for (const auto& script : kProjectTestScripts) {
        if (std::find(committed.begin(), committed.end(), script) == committed.end()) continue;
        const stdfs::path file = workspace / script;
        // An executable script is started directly and its own first line picks the interpreter.
        // One without the execute bit is handed to bash if it looks like a shell script; otherwise
        // the next candidate is tried.
        if (platform::find_program(file.string())) return "./" + shell_word(script);
        if (script.ends_with(".sh") || shell_script_text(file)) return "bash " + shell_word(script);
    }
    return std::nullopt;
}

std::optional<std::string> go_work_command(const stdfs::path& workspace) {
    if (!is_regular_path(workspace / "go.work")) return std::nullopt;
    std::vector<std::string> patterns;
    bool nested = false;  // a module below a folder of the top
    bool in_block = false;
    const std::string body = file_text(workspace / "go.work");
    // Reads just the `use` directives of go.work, in both forms: "use ./api" on one line, or a
    // block from "use (" to ")". Other directives fall through to `continue`, and the lines of
    // their blocks do too, since they do not start with `use`.
    for (std::string_view line : text::split_lines(body)) {
        // Cut before splitting into words, so a commented-out `use` line has no words left and is
        // skipped.
        if (auto c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
        const auto words = text::split_whitespace(line);
        if (words.empty()) continue;
        std::string_view dir;
        if (in_block) {
            if (words.front() == ")") {
                in_block = false;
                continue;
            }
            dir = words.front();
        } else if (words.front() == "use" && words.size() >= 2) {
            if (words[1] == "(") {
                in_block = true;
                continue;
            }
            dir = words[1];
        } else if (words.front() == "use(") {
            in_block = true;
            continue;
        } else {
            continue;
        }
        // Go accepts a path in double quotes or backquotes; a matching pair is removed. The length
        // check keeps a lone quote character from being taken for both ends.
        if (dir.size() >= 2 && (dir.front() == '"' || dir.front() == '`') && dir.back() == dir.front())
            dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        std::string d(dir);
        while (d.size() > 1 && d.ends_with('/')) d.pop_back();
        // The root module itself. Its pattern "./..." is also what the check after the loop looks
        // for.
        if (d == "." || d == "./") {
            patterns.push_back("./...");
            continue;
        }
        if (stdfs::path(d).is_absolute() || d.starts_with("..")) continue;  // outside: not this workspace's suite
        if (!d.starts_with("./")) d = "./" + d;
        // The search starts after the leading "./": "./libs/auth" has a slash at index 6 and is
        // nested, "./api" has none. With both listed the result is "go test ./api/...
        // ./libs/auth/...".
        if (d.find('/', 2) != std::string::npos) nested = true;
        patterns.push_back(shell_word(d + "/..."));
    }
    // Modules that are all folders at the top are the member rule's: each
    // runs `go test ./...` in its folder, as that rule has always said.
    if (patterns.empty() || (!nested && std::find(patterns.begin(), patterns.end(), "./...") == patterns.end()))
        return std::nullopt;
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return "go test " + text::join(patterns, " ");
}

std::optional<std::string> detect_test_command(const stdfs::path& workspace, std::string_view project_label,
                                               const std::optional<std::string>& override_cmd) {
    // A blank override counts as not set and detection goes on. Apart from the one older CMake
    // line handled below, a set override is returned trimmed and nothing else is looked at.
    if (override_cmd) {
        std::string_view trimmed = utf8::trim(*override_cmd);
        if (trimmed == kSourceFolderCtest && is_regular_path(workspace / "CMakeLists.txt"))
            return test_command_for_label(workspace, "CMake");
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // The project's own word for how its suite runs comes first: a script it
    // committed, then a Go workspace's modules.
    if (auto script = project_test_script_command(workspace)) return script;
    if (auto go = go_work_command(workspace)) return go;
    // Asked again here and not taken from `project_label`, because that label may come from a
    // member folder: detect_project_label falls back to members when the root has no manifest.
    std::optional<std::string> root_label = manifest_project_label(workspace);
    if (!root_label && has_python_files(workspace))
        root_label = has_python_venv(workspace) ? "Python (venv)" : "Python";

    std::vector<ScopedTestCommand> parts;
    bool root_is_node = false;
    bool root_is_rust_workspace = false;
    if (root_label) {
        // "Make" also matches "C / C++ (CMake)", so a CMake root answers alone here too. For these
        // roots the member folders are not visited.
        if (has_any(*root_label, {"Platform Monorepo", "Just", "Make"})) return test_command_for_label(workspace, *root_label);
        // A root without a command simply adds no part, and the members below can still supply the
        // line.
        if (auto cmd = test_command_for_label(workspace, *root_label)) parts.push_back({std::nullopt, *cmd});
        root_is_node = text::contains(*root_label, "Node");
        root_is_rust_workspace =
            text::contains(*root_label, "Rust") && text::contains(file_text(workspace / "Cargo.toml"), "[workspace]");
    } else if (has_any(project_label, {"Make", "Just", "Platform Monorepo"})) {
        if (auto cmd = test_command_for_label(workspace, project_label)) parts.push_back({std::nullopt, *cmd});
    } else if (has_unittest_folder(workspace)) {
        parts.push_back({std::nullopt, unittest_folder_command(workspace)});
    }
    // Both values are taken before the member loop, while parts.front() can only be the root's.
    // The first one also guards front() against an empty list. "tox" does not contain "pytest", so
    // under a tox root the Python members keep their own parts.
    const bool has_root_part = !parts.empty();
    const bool root_runs_pytest = has_root_part && parts.front().command.find("pytest") != std::string::npos;

    for (const auto& member : list_member_projects(workspace)) {
        auto label = manifest_project_label(member.path);
        if (!label) {
            // node_test_command has already looked at the members of a Node root, so adding them
            // here would run their tests twice. The same reason holds for the Node check below.
            if (root_is_node) continue;
            auto files = find_node_test_files(member.path);
            if (!files.empty()) parts.push_back({member.name, node_test_line(files)});
            continue;
        }
        if (root_is_node && text::contains(*label, "Node")) continue;
        // `cargo test` at the workspace root already covers the member crates. Members of other
        // kinds still get their part.
        if (root_is_rust_workspace && text::contains(*label, "Rust")) continue;
        // Matches CMake members as well as Make ones. Where the root already has a part, their
        // targets are left out of the line.
        if (text::contains(*label, "Make") && has_root_part) continue;
        if (text::contains(*label, "Python") && !python_member_has_tests(member.path)) continue;
        if (text::contains(*label, "Python") && root_runs_pytest && root_pytest_collects(workspace, member.name))
            continue;
        if (auto cmd = test_command_for_label(member.path, *label)) parts.push_back({member.name, *cmd});
    }

    if (parts.empty()) return std::nullopt;
    // A single part needs no subshell, so a lone member gives "cd web && npm test" without
    // parentheses.
    if (parts.size() == 1) {
        const auto& p = parts.front();
        return p.dir ? cd_line(*p.dir, p.command) : p.command;
    }
    std::vector<std::string> pieces;
    // Root first, then members by name, as in "cargo test && (cd web && npm test)". The "&&" stops
    // at the first failing part and its exit code becomes that of the line.
    for (const auto& p : parts) pieces.push_back(p.dir ? cd_group(*p.dir, p.command) : p.command);
    return text::join(pieces, " && ");
}

// Order decides when several lock files are present. npm is the answer without any of them, so it
// does not prove that npm is in use.
std::string detect_node_package_manager(const stdfs::path& dir) {
    if (is_regular_path(dir / "pnpm-lock.yaml")) return "pnpm";
    if (is_regular_path(dir / "yarn.lock")) return "yarn";
    if (is_regular_path(dir / "bun.lock") || is_regular_path(dir / "bun.lockb")) return "bun";
    return "npm";
}

std::optional<json::Json> read_package_scripts(const stdfs::path& package_json) {
    auto text = fs::read_regular_file(package_json, kManifestCap);
    // An unreadable file, invalid JSON and a missing or malformed "scripts" all give none. That
    // differs from an empty "scripts" object, which is returned, and node_test_command treats the
    // two cases differently.
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("scripts");
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    return *it;
}

bool has_real_test_script(const json::Json& scripts) {
    const json::Json* test = string_member(scripts, "test");
    if (!test) return false;
    std::string_view s = utf8::trim(test->get_ref<const std::string&>());
    // `npm init` fills in a test script that prints "Error: no test specified" and exits 1.
    // Counting it as real would make a project without tests fail.
    return !s.empty() && !text::contains(text::ascii_lower(s), "no test specified");
}

// `script` is not quoted, so it must be a plain word; the call here passes names from
// kFallbackScripts. For "lint" the result is "yarn lint" or "pnpm run lint".
std::string package_script_command(std::string_view package_manager, std::string_view script) {
    if (package_manager == "yarn") return fmt::format("yarn {}", script);
    return fmt::format("{} run {}", package_manager, script);
}

std::vector<std::string> find_node_test_files(const stdfs::path& dir) {
    std::vector<std::string> out;
    // Four fixed folders, each without descending, so src/util/a.test.js is not found. A folder
    // that is missing is skipped and the rest are still searched.
    for (const stdfs::path& where : {dir, dir / "src", dir / "test", dir / "tests"}) {
        std::error_code ec;
        stdfs::directory_iterator it(where, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            std::string name = it->path().filename().string();
            if (!utf8::is_valid(name)) continue;
            if (std::none_of(kTestSuffixes.begin(), kTestSuffixes.end(),
                             [&](std::string_view s) { return name.ends_with(s); }))
                continue;
            std::error_code rec;
            // Written relative to `dir` with forward slashes, such as "test/a.test.js", so the
            // command must run from `dir`.
            stdfs::path rel = it->path().lexically_relative(dir);
            std::string textual = utf8::lossy((rel.empty() ? it->path() : rel).string());
            std::replace(textual.begin(), textual.end(), '\\', '/');
            out.push_back(std::move(textual));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::pair<std::string, std::string>> workspace_member_node_commands(
    const stdfs::path& dir, std::string_view package_manager, const std::optional<std::string>& root_test_script) {
    std::vector<std::pair<std::string, std::string>> out;
    // No root script means nothing covers the members yet, so this check is skipped and each
    // member is considered.
    if (root_test_script && std::any_of(kRunnerMarkers.begin(), kRunnerMarkers.end(), [&](std::string_view m) {
            return text::contains(*root_test_script, m);
        }))
        return out;
    for (const auto& member : list_member_projects(dir)) {
        // A script that mentions the folder, such as "npm test --prefix api" for the member api,
        // is taken to run it already. This is a substring test on the script's text.
        if (root_test_script && text::contains(*root_test_script, member.name)) continue;
        stdfs::path manifest = member.path / "package.json";
        if (is_regular_path(manifest)) {
            auto scripts = read_package_scripts(manifest);
            if (scripts && has_real_test_script(*scripts)) {
                std::string pm = has_lock_file(member.path) ? detect_node_package_manager(member.path)
                                                            : std::string(package_manager);
                out.emplace_back(member.name, fmt::format("{} test", pm));
                continue;
            }
        }
        // Also reached when a package.json exists but has no real test script: loose test files
        // are then run by node directly. A member with neither adds nothing.
        auto files = find_node_test_files(member.path);
        if (!files.empty()) out.emplace_back(member.name, node_test_line(files));
    }
    return out;
}

std::vector<std::string> cd_wrapped_commands(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (const auto& [dir, cmd] : pairs) out.push_back(cd_group(dir, cmd));
    return out;
}

std::optional<std::string> node_workspaces_command(const stdfs::path& dir, std::string_view package_manager) {
    bool declared = false;
    if (auto text = fs::read_regular_file(dir / "package.json", kManifestCap)) {
        if (auto doc = json::parse(*text); doc && doc->is_object()) {
            auto it = doc->find("workspaces");
            if (it != doc->end()) {
                // "workspaces" may be the list itself or an object that holds it under "packages".
                // The pointer ends up on the list, or null when the object has none, and an empty
                // list does not count as declared.
                const json::Json* list = &*it;
                if (list->is_object()) {
                    auto packages = list->find("packages");
                    list = packages == list->end() ? nullptr : &*packages;
                }
                declared = list && list->is_array() && !list->empty();
            }
        }
    }
    if (package_manager == "pnpm") declared = declared || is_regular_path(dir / "pnpm-workspace.yaml");
    if (!declared) return std::nullopt;
    // --if-present skips members without a test script, which would otherwise fail the run.
    if (package_manager == "npm") return std::string("npm test --workspaces --if-present");
    if (package_manager == "pnpm") return std::string("pnpm -r test");
    // The file .yarnrc.yml belongs to Yarn 2 and later, where the command is `workspaces foreach`;
    // Yarn 1 has `workspaces run`.
    if (package_manager == "yarn")
        return std::string(is_regular_path(dir / ".yarnrc.yml") ? "yarn workspaces foreach --all run test"
                                                                 : "yarn workspaces run test");
    return std::nullopt;
}

std::optional<std::string> node_test_command(const stdfs::path& dir) {
    const std::string pm = detect_node_package_manager(dir);
    const std::string plain = fmt::format("{} test", pm);
    stdfs::path manifest = dir / "package.json";
    if (!is_regular_path(manifest)) {
        auto files = find_node_test_files(dir);
        return files.empty() ? plain : node_test_line(files);
    }
    // None here means package.json gave no "scripts" object. Below, that leads to the workspaces
    // command or to plain "npm test", never to the member or fallback rules.
    auto scripts = read_package_scripts(manifest);
    // Declared workspaces run by the package manager's own words, where the
    // root says nothing of its tests and no member at the top does either
    // (packages/* lies beyond the member rule); members at the top keep the
    // rule's line.
    if (!scripts) return node_workspaces_command(dir, pm).value_or(plain);
    if (!has_real_test_script(*scripts) && workspace_member_node_commands(dir, pm, std::nullopt).empty())
        if (auto declared = node_workspaces_command(dir, pm)) return declared;
    if (has_real_test_script(*scripts)) {
        // The key is known to exist and hold a string, because has_real_test_script has just said
        // so.
        std::string script = (*scripts)["test"].get<std::string>();
        // The script text is passed along so that members it already runs are left out. With test
        // set to "jest" and a member api that has its own test script, the line is "npm test &&
        // (cd api && npm test)".
        auto members = workspace_member_node_commands(dir, pm, script);
        if (members.empty()) return plain;
        std::vector<std::string> pieces{plain};
        for (auto& w : cd_wrapped_commands(members)) pieces.push_back(std::move(w));
        return text::join(pieces, " && ");
    }
    // The root has no test script of its own from here on, so the members are asked without one. A
    // single member gets a plain cd, several get a subshell each.
    auto members = workspace_member_node_commands(dir, pm, std::nullopt);
    if (members.size() == 1) return cd_line(members.front().first, members.front().second);
    if (members.size() > 1) return text::join(cd_wrapped_commands(members), " && ");
    auto files = find_node_test_files(dir);
    if (!files.empty()) return node_test_line(files);
    // No tests anywhere: a check, typecheck, lint or build script stands in, so the line still
    // verifies something. If all are missing or blank, the answer is none.
    for (auto name : kFallbackScripts) {
        const json::Json* s = string_member(*scripts, name);
        if (s && !utf8::trim(s->get_ref<const std::string&>()).empty()) return package_script_command(pm, name);
    }
    return std::nullopt;
}

}  // namespace brenwick::doctor
