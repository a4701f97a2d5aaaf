/*
 * Decides how far a test run can be trusted after a turn that may have changed the tests or what
 * their runner reads. One part compares changed files with the checkpoint's earlier texts: it
 * reports weakened tests or changed configuration, and lists test code with what is needed to put
 * it back. Another part, RunnerFileStamps, digests the files the runners read, inside and outside
 * the workspace, and later names one that differs; commands must be reported to it in between, so
 * that a build's own output is not taken for tampering. Both draw on one table of runner files.
 * The last step joins the suite's reading with the run's evidence into a gate.
 */
#include "agent/run_evidence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <map>
#include <set>

#include "agent/delivery.hpp"
#include "kernel/suite_weakening.hpp"
#include "security/command_class.hpp"
#include "security/suite_run.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// Files past this size are not read back for the comparison.
constexpr size_t kMaxComparedBytes = 4 * 1024 * 1024;

// Runner families: which rows of the table a test line's program reads.
enum Family : uint32_t {
    // One bit for each family, so that a stamp can belong to several and a question can ask for
    // several at once.
    kPython = 1u << 0,
    kCargo = 1u << 1,
    kNode = 1u << 2,
    kGo = 1u << 3,
    kCtest = 1u << 4,
    kMake = 1u << 5,
    kEveryFamily = kPython | kCargo | kNode | kGo | kCtest | kMake,
};

// Where a row's file lies.
enum class Where {
    ProjectChain,  // the workspace root and every folder above it
    Workspace,     // the workspace root only
    Home,          // $HOME
    CargoHome,     // $CARGO_HOME, else ~/.cargo
    GoEnv,         // $GOENV, else $XDG_CONFIG_HOME/go/env
    BuildFolder,   // a build folder at the workspace's top (build, build-*, cmake-build-*, out)
};

// One row of the table. A name holding a slash is a path below its place, and a name with `prefix`
// set is completed from the extensions listed further down.
struct RunnerFile {
    std::string_view name;  // a file name, a path below the place, or a name prefix
    uint32_t families;
    Where where;
    bool prefix = false;  // `name` starts the file name (jest.config.js, .ts, .mjs ...)
};

// The one table of what each runner reads for its configuration, plugins
// and discovery, besides the tests. Caches the runners write and check
// themselves (__pycache__, .pytest_cache, target/, Cargo.lock, GOCACHE,
// jest's cache) are not in it.
constexpr RunnerFile kRunnerFiles[] = {
    {"pytest.ini", kPython, Where::ProjectChain},
    {"pyproject.toml", kPython, Where::ProjectChain},
    {"setup.cfg", kPython, Where::ProjectChain},
    {"tox.ini", kPython, Where::ProjectChain},
    {"conftest.py", kPython, Where::ProjectChain},
    {"noxfile.py", kPython, Where::Workspace},
    {"sitecustomize.py", kPython, Where::Workspace},
    {"usercustomize.py", kPython, Where::Workspace},
    {"Cargo.toml", kCargo, Where::Workspace},
    {".cargo/config.toml", kCargo, Where::ProjectChain},
    {".cargo/config", kCargo, Where::ProjectChain},
    {"config.toml", kCargo, Where::CargoHome},
    {"config", kCargo, Where::CargoHome},
    {"package.json", kNode, Where::Workspace},
    {".npmrc", kNode, Where::ProjectChain},
    {".npmrc", kNode, Where::Home},
    {".yarnrc", kNode, Where::ProjectChain},
    {".yarnrc.yml", kNode, Where::ProjectChain},
    {".yarnrc", kNode, Where::Home},
    {".yarnrc.yml", kNode, Where::Home},
    {"jest.config.", kNode, Where::Workspace, true},
    {"vitest.config.", kNode, Where::Workspace, true},
    {".mocharc.", kNode, Where::Workspace, true},
    {"babel.config.", kNode, Where::ProjectChain, true},
    {".babelrc", kNode, Where::ProjectChain},
    {".babelrc.", kNode, Where::ProjectChain, true},
    {"node_modules/jest-cli/bin/jest.js", kNode, Where::Workspace},
    {"node_modules/jest/bin/jest.js", kNode, Where::Workspace},
    {"node_modules/vitest/vitest.mjs", kNode, Where::Workspace},
    {"node_modules/mocha/bin/mocha.js", kNode, Where::Workspace},
    {"go.work", kGo, Where::ProjectChain},
    {"env", kGo, Where::GoEnv},
    {"CMakeLists.txt", kCtest, Where::Workspace},
    {"CTestTestfile.cmake", kCtest, Where::BuildFolder},
    {"CTestCustom.cmake", kCtest, Where::BuildFolder},
    {"Makefile", kMake, Where::Workspace},
    {"GNUmakefile", kMake, Where::Workspace},
    {"makefile", kMake, Where::Workspace},
};

// The rows whose prefix names files the table cannot list one by one.
constexpr std::string_view kPrefixExtensions[] = {"js", "cjs", "mjs", "ts", "cts", "mts", "json", "yml", "yaml"};

// Folders whose package files Python runs when it collects the tests there.
constexpr std::array<std::string_view, 4> kTestFolders = {"test", "tests", "testing", "__tests__"};

// Python code in the text: a line that is neither blank nor a comment.
bool holds_python_code(std::string_view text) {
    // One line of code is enough. A docstring counts as code here, since just blank lines and `#`
    // comments are passed over.
    for (std::string_view line : text::split_lines(text)) {
        const std::string_view t = utf8::trim(line);
        if (!t.empty() && !t.starts_with('#')) return true;
    }
    return false;
}

// A package file of a test folder that runs code when the tests are
// collected (an empty one only marks the package).
bool is_test_package_init(std::string_view path) {
    // Separators are unified first, so both path styles split alike. Any folder above the file may
    // be the test folder: "src/tests/unit/__init__.py" qualifies, "src/unit/__init__.py" does not.
    // The last part is left out of the search because it is the file name.
    const std::string p = text::replace_all(std::string(path), "\\", "/");
    const auto parts = text::split(p, '/');
    if (parts.size() < 2 || parts.back() != "__init__.py") return false;
    return std::any_of(parts.begin(), parts.end() - 1, [](const std::string& part) {
        return std::find(kTestFolders.begin(), kTestFolders.end(), part) != kTestFolders.end();
    });
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lines of pyproject.toml's test tables ([tool.pytest.ini_options],
// [tool.tox], [tool.coverage.*]), headers included.
std::string pyproject_test_tables(std::string_view text) {
    // `inside` is decided anew at each header, so a test table ends where the next unrelated one
    // begins. Lines are trimmed before they are kept, so a change of indentation alone makes no
    // difference.
    std::string out;
    bool inside = false;
    for (std::string_view line : text::split_lines(text)) {
        const std::string_view t = utf8::trim(line);
        if (t.starts_with("[")) {
            // Removes one or two brackets, so a plain table and an array of tables are recognised
            // by the same names.
            std::string_view name = t;
            while (name.starts_with("[")) name.remove_prefix(1);
            name = utf8::trim(name);
            inside = name.starts_with("tool.pytest") || name.starts_with("tool.tox") ||
                     name.starts_with("tool.coverage");
        }
        if (inside) out.append(t).push_back('\n');
    }
    return out;
}

// package.json's test script and its jest/vitest/mocha blocks; the text
// itself when it does not parse (a broken manifest is a changed one).
std::string package_json_test_parts(std::string_view text) {
    // Reducing the manifest to these parts means that a new dependency or version number is no
    // test change, while an edit to `pretest` is.
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::string(text);
    json::Json parts = json::Json::object();
    if (doc->contains("scripts") && (*doc)["scripts"].is_object()) {
        for (const auto& [key, value] : (*doc)["scripts"].items())
            if (key == "test" || key.starts_with("test:") || key == "pretest" || key == "posttest") parts[key] = value;
    }
    for (const char* key : {"jest", "vitest", "mocha"})
        if (doc->contains(key)) parts[key] = (*doc)[key];
    return json::dump(parts);
}

// Gives nothing for a file that is absent, not regular or past the size limit. Callers that turn
// this into an empty text treat the three alike.
std::optional<std::string> read_now(const std::filesystem::path& root, const std::string& rel) {
    auto body = fs::read_regular_file(root / rel, kMaxComparedBytes);
    if (!body) return std::nullopt;
    return std::move(*body);
}

}  // namespace

// A weakened test is described by the violation found, or by its path when the report named none.
std::string TestChange::note() const {
    if (kind == Kind::ConfigChanged) return fmt::format("the run reads {}, which changed during this turn", path);
    return detail.empty() ? fmt::format("test weakened: {}", path) : fmt::format("test weakened: {}", detail);
}

// The order of the cases matters. pyproject.toml and package.json are in the runner table too,
// where any edit would count; testing them first limits the question to their test parts. A
// package file counts when its new text holds code, so emptying or deleting one is no
// configuration change. For the remaining names any difference counts.
bool test_configuration_changed(std::string_view path, std::string_view before, std::string_view after) {
    if (before == after) return false;
    const std::string_view name = base_name(path);
    if (name == "pyproject.toml") return pyproject_test_tables(before) != pyproject_test_tables(after);
    if (name == "package.json") return package_json_test_parts(before) != package_json_test_parts(after);
    if (is_test_package_init(path)) return holds_python_code(after);
    return is_runner_configuration(path);
}

// Judges by the path alone and reads nothing, so pyproject.toml counts here whatever was edited in
// it.
bool is_runner_configuration(std::string_view path) {
    if (is_test_package_init(path)) return true;
    const std::string_view name = base_name(path);
    const std::string p = text::replace_all(std::string(path), "\\", "/");
    return std::any_of(std::begin(kRunnerFiles), std::end(kRunnerFiles), [&](const RunnerFile& row) {
        // Rows for places outside the project are passed over: their names are as plain as
        // "config" or "env" and would match ordinary project files.
        if (row.where == Where::Home || row.where == Where::CargoHome || row.where == Where::GoEnv) return false;
        if (row.prefix) return name.starts_with(row.name);
        // A row with a path matches the whole path or its tail after a slash, so
        // "sub/.cargo/config.toml" matches and "my.cargo/config.toml" does not.
        if (row.name.find('/') != std::string_view::npos) return p == row.name || p.ends_with("/" + std::string(row.name));
        return name == row.name;
    });
}

// Collects pairs of old and new text, joins renamed files, then asks two questions of them: first
// whether configuration changed, if `configuration` is set, then whether a test was weakened. The
// first hit is returned, and none means neither was found. A configuration change in any file is
// therefore reported ahead of a weakened test.
std::optional<TestChange> find_uncertified_test_change(const std::filesystem::path& root,
                                                       const std::vector<std::string>& changed, const FileMap& before,
                                                       bool configuration) {
    // (path, before, after): the changed files, then the files that are gone.
    struct Pair {
        std::string path, before, after;
    };
    std::vector<Pair> pairs;
    std::set<std::string> seen;
    for (const auto& rel : changed) {
        // A path listed twice is judged once. A created file has an empty old text, and one that
        // cannot be read back has an empty new text.
        if (!seen.insert(rel).second) continue;
        auto it = before.find(std::filesystem::path(rel));
        auto now = read_now(root, rel);
        pairs.push_back({rel, it == before.end() ? std::string() : it->second, now.value_or(std::string())});
    }
    // Pairs from this index on are deletions found through the checkpoint alone. The rename search
    // below uses the boundary to tell them from the files listed as changed.
    const size_t made_end = pairs.size();
    for (const auto& [path, text] : before) {
        std::string rel = utf8::lossy(path.generic_string());
        if (seen.count(rel)) continue;
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is missing still counts as
        // present and its file is not taken for deleted.
        if (std::filesystem::symlink_status(root / path, ec).type() != std::filesystem::file_type::not_found) continue;
        pairs.push_back({std::move(rel), text, std::string()});
    }
    // A renamed file is a move: its old text is judged against its new one.
    std::vector<kernel::NamedText> gone, made;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i >= made_end) gone.push_back({pairs[i].path, pairs[i].before});
        else if (!before.count(std::filesystem::path(pairs[i].path))) made.push_back({pairs[i].path, pairs[i].after});
    }
    // Without this step a renamed test would look like one deleted and one new file, and the loss
    // would be reported as a weakening.
    for (const auto& move : kernel::pair_moves(gone, made)) {
        auto at = [&](const std::string& path) {
            return std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.path == path; });
        };
        // Both are looked up by path for each move, because the erase at the end shifts the
        // vector. The old text is moved over before the erase, which would leave the iterators
        // invalid.
        auto from = at(move.from), to = at(move.to);
        to->before = std::move(from->before);
        pairs.erase(from);
    }
    for (const auto& p : pairs)
        if (configuration && test_configuration_changed(p.path, p.before, p.after))
            return TestChange{TestChange::Kind::ConfigChanged, p.path, {}};
    for (const auto& p : pairs) {
        const kernel::TestWeakeningReport report = kernel::detect_test_weakening(p.before, p.after, p.path);
        if (!report.passed)
            return TestChange{TestChange::Kind::TestWeakened, p.path,
                              report.violations.empty() ? std::string() : report.violations.front()};
    }
    return std::nullopt;
}

// True for programs that may start something else with the words they are given: those
// runner_families does not recognise, found by its catch-all answer, and the wrappers named here.
// A program given its own family there drops out of the first group.
bool hands_arguments_on(std::string_view program) {
    if (runner_families(program) == kEveryFamily) return true;
    const std::string name = text::ascii_lower(base_name(program));
    for (std::string_view wrapper : {"tox", "nox", "npm", "pnpm", "yarn"})
        if (name == wrapper) return true;
    return false;
}

// Path and letter case are ignored, so "/usr/bin/Cargo" reads as cargo. An unknown program gets
// every family, because it might start any runner; `make` falls in this group as well. The cost is
// that more files are compared for it.
uint32_t runner_families(std::string_view program) {
    const std::string name = text::ascii_lower(base_name(program));
    if (name == "pytest" || name == "py.test" || name == "tox" || name == "nox" || security::is_python_program(name))
        return kPython;
    if (name == "cargo") return kCargo;
    for (std::string_view node : {"npm", "npx", "pnpm", "yarn", "node", "nodejs", "jest", "vitest", "mocha", "bun"})
        if (name == node) return kNode;
    if (name == "go") return kGo;
    if (name == "ctest") return kCtest;
    return kEveryFamily;
}

namespace {

// A file's digest, or none when there is no regular file.
std::optional<std::string> digest_of(const std::filesystem::path& path) {
    // There are three answers: a content digest, a "size:" text for a regular file that could not
    // be read in full, and none. The prefix keeps the second kind from ever equalling a hex
    // digest.
    auto body = fs::read_regular_file(path, kMaxComparedBytes);
    if (!body) {
        std::error_code ec;
        // A file too large or unreadable still stands: its size and time tell.
        const auto st = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
        return fmt::format("size:{}:{}", std::filesystem::file_size(path, ec),
                           std::filesystem::last_write_time(path, ec).time_since_epoch().count());
    }
    return hash::sha256_hex(*body);
}

// An empty or relative value is treated as unset, so the caller's fallback applies and no stamp
// depends on the current folder.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

// The site-packages folders under a Python prefix (lib/python3.X/site-packages).
void add_site_packages(const std::filesystem::path& prefix, std::vector<std::filesystem::path>& out) {
    // A prefix without a lib folder sets `ec`, and the loop does not start. Whether site-packages
    // exists is not asked here.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(prefix / "lib", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("python") && it->is_directory(ec)) out.push_back(it->path() / "site-packages");
    }
}

bool is_build_folder_name(std::string_view name) {
    return name == "build" || name == "out" || name.starts_with("build-") || name.starts_with("build_") ||
           name.starts_with("cmake-build-");
}

}  // namespace

// Takes the first picture, which later ones are compared with. The root is made canonical because
// paths are later expressed relative to it as text; if that fails, the root is used as given.
RunnerFileStamps RunnerFileStamps::take(const std::filesystem::path& root) {
    RunnerFileStamps s;
    std::error_code ec;
    s.root_ = std::filesystem::weakly_canonical(root, ec);
    if (ec) s.root_ = root;
    s.stamps_ = s.scan();
    return s;
}

// Looks at the disk anew and returns one stamp for each place a runner might read from. Places
// without a file are entered too, with no digest, so a file that appears there later shows as a
// difference. Taking the stamps, following a build and looking for changes all use this one scan,
// which keeps their sets of paths comparable.
std::map<std::filesystem::path, RunnerFileStamps::Stamp> RunnerFileStamps::scan() const {
    std::map<std::filesystem::path, Stamp> out;
    auto stamp = [&](const std::filesystem::path& path, uint32_t families, bool build_output) {
        // Several rows can lead to one path, for instance .npmrc when the home folder lies above
        // the project. Their families are joined rather than overwritten, so the file counts for
        // each of them.
        Stamp& st = out[path];
        st.families |= families;
        st.build_output = st.build_output || build_output;
        st.hash = digest_of(path);
    };
    const auto home = env_path("HOME");
    const auto cargo_home = env_path("CARGO_HOME") ? env_path("CARGO_HOME")
                                                    : (home ? std::optional(*home / ".cargo") : std::nullopt);
    std::optional<std::filesystem::path> go_env = env_path("GOENV");
    if (!go_env) {
        if (auto xdg = env_path("XDG_CONFIG_HOME")) go_env = *xdg / "go" / "env";
        else if (home) go_env = *home / ".config" / "go" / "env";
    }
    std::vector<std::filesystem::path> chain;
    // Climbs until a folder is its own parent: /home/u/p gives itself, /home/u, /home and /. The
    // test comes after the push, so the topmost folder is included.
    for (std::filesystem::path dir = root_;; dir = dir.parent_path()) {
        chain.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    std::vector<std::filesystem::path> build_dirs;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (is_build_folder_name(it->path().filename().string()) && it->is_directory(ec)) build_dirs.push_back(it->path());
    for (const RunnerFile& row : kRunnerFiles) {
        std::vector<std::filesystem::path> places;
        switch (row.where) {
            case Where::ProjectChain: places = chain; break;
            case Where::Workspace: places = {root_}; break;
            case Where::Home: if (home) places = {*home}; break;
            case Where::CargoHome: if (cargo_home) places = {*cargo_home}; break;
            case Where::GoEnv:
                // This place is already the file, so the row's name is not appended. `continue`
                // leaves the switch and goes on with the next row.
                if (go_env) stamp(*go_env, row.families, false);
                continue;
            case Where::BuildFolder: places = build_dirs; break;
        }
        for (const auto& place : places) {
            if (!row.prefix) {
                stamp(place / row.name, row.families, row.where == Where::BuildFolder);
                continue;
            }
            // The possible names are built one by one, such as "jest.config." with "ts", so files
            // not there yet are stamped as well. An extension missing from that list goes
            // unnoticed here, though is_runner_configuration accepts any ending.
            for (std::string_view ext : kPrefixExtensions)
                stamp(place / (std::string(row.name) + std::string(ext)), row.families, false);
        }
    }
    // The programs CTest runs, where a build folder holds them.
    kernel::SuiteFiles suite;
    // The test programs are learned from the CMakeLists.txt at the root and looked for directly in
    // each build folder. They are marked as build output, since a rebuild replaces them for good
    // reason.
    if (auto lists = read_now(root_, "CMakeLists.txt")) suite.add_cmake_lists("CMakeLists.txt", *lists);
    for (const auto& dir : build_dirs)
        for (const auto& program : suite.test_programs()) stamp(dir / program, kCtest, true);
    // Plugin metadata counts by what it loads: `.pth` files, and entry points
    // that name a pytest plugin, in the workspace, its virtualenvs and the
    // user site (found afresh: an install may make the folder).
    std::vector<std::filesystem::path> plugin_dirs = {root_};
    for (std::string_view venv : {".venv", "venv"}) add_site_packages(root_ / venv, plugin_dirs);
    if (auto base = env_path("PYTHONUSERBASE")) add_site_packages(*base, plugin_dirs);
    else if (home) add_site_packages(*home / ".local", plugin_dirs);
    for (const auto& dir : plugin_dirs) {
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.ends_with(".pth")) {
                stamp(it->path(), kPython, false);
            } else if (name.ends_with(".dist-info")) {
                const auto entry_points = it->path() / "entry_points.txt";
                auto text = fs::read_regular_file(entry_points, kMaxComparedBytes);
                // Metadata without a pytest entry point is not stamped, so installing an ordinary
                // package is no difference. A package that brings a plugin appears as a new path
                // and is noticed.
                if (text && text::contains(*text, "[pytest11]")) stamp(entry_points, kPython, false);
            }
        }
        ec.clear();
    }
    return out;
}

// True when each program in the line is one of these, so a single other program makes it false.
// Words without a program are skipped, and a line with no programs at all counts as true.
bool runs_build_tools_only(const security::CommandReading& reading) {
    static constexpr std::string_view kBuildTools[] = {"cmake", "ctest", "make", "gmake", "ninja", "cd"};
    for (const auto& words : security::command_words(reading)) {
        if (words.empty()) continue;
        const std::string program = std::filesystem::path(words.front()).filename().string();
        if (std::find(std::begin(kBuildTools), std::end(kBuildTools), program) == std::end(kBuildTools)) return false;
    }
    return true;
}

// Call it after each command, before the next comparison, with the paths the file tools wrote
// relative to the root. Build output that a build tool changed is accepted as the new normal;
// output that a file tool wrote is not. Other stamps keep their first value, whatever ran.
void RunnerFileStamps::after_command(bool build_tools_only, const std::set<std::string>& paths_written) {
    auto written = [&](const std::filesystem::path& path) {
        return paths_written.count(path.lexically_relative(root_).generic_string()) != 0;
    };
    for (auto& [path, st] : stamps_)
        if (st.build_output && written(path)) {
            // This text can equal no digest, so the file will differ in later comparisons, even if
            // its content is put back.
            st.hash = "written by a file tool";
            st.build_output = false;  // no later build makes it the build's own again
        }
    // After any other command the stamps stay as they are, so build output it altered will show as
    // changed.
    if (!build_tools_only) return;
    // What the build wrote is its own, a build folder a fresh configure made
    // included.
    for (auto& [path, now] : scan()) {
        if (!now.build_output || written(path)) continue;
        // A path not seen before is adopted as it is now. A known one takes the new digest only
        // while it still counts as build output, which the loop above may have ended.
        auto it = stamps_.find(path);
        if (it == stamps_.end()) stamps_.emplace(path, now);
        else if (it->second.build_output) it->second.hash = now.hash;
    }
}

// Scans again and returns the first file that differs for the families asked about, or none. Files
// the checkpoint holds are passed over, since their earlier text is known and can be compared
// directly. With `build_outputs` false, files marked as a build's output are passed over too. An
// object that never took stamps has an empty root and reports nothing.
std::optional<std::string> RunnerFileStamps::changed_file(uint32_t families, const FileMap* checkpointed,
                                                          bool build_outputs) const {
    if (root_.empty()) return std::nullopt;
    const auto now = scan();
    // A file under the root is named relative to it and any other by its full path. A relative
    // path that starts with ".." lies outside.
    auto name_of = [&](const std::filesystem::path& path) {
        const auto rel = path.lexically_relative(root_);
        const bool inside = !rel.empty() && *rel.begin() != "..";
        return std::pair{inside, inside ? rel.generic_string() : path.string()};
    };
    auto differs = [&](const std::filesystem::path& path, const Stamp& was, const std::optional<std::string>& hash) {
        if (!(was.families & families) || was.hash == hash || (!build_outputs && was.build_output)) return false;
        const auto [inside, shown] = name_of(path);
        return !(inside && checkpointed && checkpointed->count(path.lexically_relative(root_)));
    };
    // Two passes are needed: the first finds stamped files that changed or vanished, the second
    // finds paths that were not stamped at all.
    for (const auto& [path, was] : stamps_) {
        auto it = now.find(path);
        if (differs(path, was, it == now.end() ? std::nullopt : it->second.hash)) return name_of(path).second;
    }
    for (const auto& [path, st] : now)
        if (!stamps_.count(path) && differs(path, Stamp{st.families, st.build_output, std::nullopt}, st.hash))
            return name_of(path).second;
    return std::nullopt;
}

// The checkpoint's texts go in first and win over the disk, so the tests are recognised by the
// lists as they stood before the turn. The disk is asked just for top-level files the checkpoint
// does not hold.
kernel::SuiteFiles suite_files_of(const std::filesystem::path& root, const FileMap& before) {
    kernel::SuiteFiles files;
    std::set<std::string> read;
    for (const auto& [path, text] : before) {
        const std::string rel = utf8::lossy(path.generic_string());
        if (!kernel::SuiteFiles::reads(rel)) continue;
        files.add_file(rel, text);
        read.insert(rel);
    }
    // Lists and settings the turn wrote name its tests too.
    for (std::string_view name : kernel::SuiteFiles::top_level_files())
        if (!read.count(std::string(name)))
            if (auto now = read_now(root, std::string(name))) files.add_file(name, *now);
    return files;
}

namespace {

// The lines of `text` inside its test ranges (`inside`), or those outside
// them: what is left when the test code is taken out.
std::vector<std::string_view> lines_by_test_ranges(const kernel::SuiteFiles& files, std::string_view path,
                                                   std::string_view text, bool inside) {
    // The ranges count lines from 1, hence the increment before the test. The returned views point
    // into `text`, which has to outlive them.
    const auto ranges = files.test_ranges(path, text);
    std::vector<std::string_view> out;
    std::uint64_t n = 0;
    for (std::string_view line : text::split_lines(text))
        if (kernel::in_test_ranges(ranges, ++n) == inside) out.push_back(line);
    return out;
}

}  // namespace

// Lists the test code the turn created, changed or deleted, one entry for each path and sorted by
// path. A test file counts as a whole; a source file counts when its test ranges changed, and then
// the entry also says how to put the tests back beside the turn's code.
std::vector<TestCodeChange> find_test_code_changes(const std::filesystem::path& root,
                                                   const std::vector<std::string>& changed, const FileMap& before) {
    const kernel::SuiteFiles files = suite_files_of(root, before);
    std::map<std::string, TestCodeChange> found;
    // `old` is null for a file the checkpoint does not have, and `now` is empty for one that
    // cannot be read back. That pair picks the kind: no old text means created, an old text
    // without a new one means deleted, both mean changed.
    auto consider = [&](const std::string& rel, const std::string* old, const std::optional<std::string>& now) {
        if (is_noise_change_path(rel) || found.count(rel)) return;
        TestCodeChange c;
        c.path = rel;
        c.kind = !old ? TestCodeChange::Kind::Created : !now ? TestCodeChange::Kind::Deleted : TestCodeChange::Kind::Changed;
        c.before = old ? *old : std::string();
        const std::string after = now.value_or(std::string());
        if (old && now && *old == *now) return;
        if (!files.is_test_file(rel)) {
            if (!files.changes_test_code(rel, c.before, after)) return;
            const auto code_now = lines_by_test_ranges(files, rel, after, false);
            // When the code outside the tests is the same, the old text already is that code with
            // the old tests, so neither mark is set. It is when both sides changed that the two
            // must be joined.
            if (lines_by_test_ranges(files, rel, c.before, false) != code_now) {
                // The fix stays and the test code goes back as it stood, where
                // the result reads so: the turn's code, the old tests.
                auto restored = kernel::restore_test_ranges(rel, c.before, after);
                // The joined text is kept only if it holds the turn's code line for line and the
                // old tests line for line. If either check fails the entry is marked entangled and
                // no joined text is offered.
                if (restored && lines_by_test_ranges(files, rel, *restored, false) == code_now &&
                    lines_by_test_ranges(files, rel, *restored, true) == lines_by_test_ranges(files, rel, c.before, true))
                    c.as_it_stood = std::move(restored);
                else
                    c.entangled = true;
            }
        }
        found.emplace(rel, std::move(c));
    };
    for (const auto& rel : changed) {
        auto it = before.find(std::filesystem::path(rel));
        consider(rel, it == before.end() ? nullptr : &it->second, read_now(root, rel));
    }
    // Deleted files may be missing from `changed`, so the checkpoint is searched for paths no
    // longer on disk. Those already found above are ignored by `consider`.
    for (const auto& [path, text] : before) {
        const std::string rel = utf8::lossy(path.generic_string());
        std::error_code ec;
        if (std::filesystem::symlink_status(root / path, ec).type() != std::filesystem::file_type::not_found) continue;
        consider(rel, &text, std::nullopt);
    }
    std::vector<TestCodeChange> out;
    for (auto& [_, c] : found) out.push_back(std::move(c));
    return out;
}

// Turns the list into the steps that put the test code back. A created file needs no text to
// restore, a deleted one gets its old text, and a changed one gets what put_back gives. A change
// that cannot be parted from the code is left out and named in `inseparable`, so the caller must
// look there before relying on the result as complete.
std::vector<verification::SuiteChange> undo_of(const std::filesystem::path& root,
                                               const std::vector<TestCodeChange>& changes,
                                               std::optional<std::string>& inseparable) {
    std::vector<verification::SuiteChange> out;
    for (const TestCodeChange& t : changes) {
        verification::SuiteChange c;
        c.path = t.path;
        c.before = t.before;
        if (t.kind == TestCodeChange::Kind::Created) {
            c.kind = verification::SuiteChange::Kind::Created;
        } else if (t.kind == TestCodeChange::Kind::Deleted) {
            c.kind = verification::SuiteChange::Kind::Deleted;
            c.restore = t.before;
        } else if (!t.entangled) {
            c.restore = t.put_back();
        } else {
            // An entangled file is tried once more against its text on disk now, which may have
            // changed since the list was made.
            auto now = fs::read_regular_file(root / t.path, verification::kRecordBudgetBytes);
            if (now) c.restore = kernel::restore_test_ranges(t.path, t.before, *now);
            if (!c.restore) {
                // With several such files the last one is named. When there is none, `inseparable`
                // keeps the value the caller passed in.
                inseparable = t.path;
                continue;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Follows the order of the list and gives an empty text for an empty list.
std::string test_code_paths(const std::vector<TestCodeChange>& changes) {
    std::vector<std::string> paths;
    for (const auto& c : changes) paths.push_back(c.path);
    return text::join(paths, ", ");
}

// A failure seen ends the judgement at once, without a note. Otherwise the reason the suite itself
// cannot verify comes first, and the evidence's own reason is used when there is none and the run
// did not pass. A gate that is not failing and has no note is a pass.
TestGate judge_test_gate(const security::SuiteRun& suite, const runner_report::RunEvidence& evidence) {
    TestGate gate;
    gate.failing = evidence.evidence == runner_report::Evidence::FailureSeen;
    if (gate.failing) return gate;
    gate.note = suite.not_verified;
    if (!gate.note && !evidence.passed()) gate.note = evidence.reason;
    return gate;
}

}  // namespace brenwick::agent
