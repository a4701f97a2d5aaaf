// The whole-suite rule: a passing run certifies a change only when every
// word of it is known to leave the suite whole. It is an allow-list: an
// option that is on neither of a runner's lists makes the run unproven, as
// does any command of the line that could print a summary of its own.
#include "security/suite_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "tool_contract/runner_report.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;
using Names = std::initializer_list<std::string_view>;
using Words = std::vector<std::string>;

bool is_one_of(std::string_view w, Names set) { return std::find(set.begin(), set.end(), w) != set.end(); }

// One runner's options. Flags stand alone; `*_values` take the next word
// (or "=value", or a value joined to a one-letter option: "-j4", "-rA").
// `print_only_pairs`: an option with one of the values that only change
// what is printed or cached ("-p no:cacheprovider"). `whole`: the
// positional words that name the whole suite ("./..." for go); any other
// positional word selects tests. `single_dash_long`: the runner reads "-run"
// and "--run" alike (go's flag package). `after_dashes`: the table for the
// words after "--" (cargo hands them to the test binaries).
struct RunnerTable {
    std::string_view runner;
    Names print_only;
    Names print_only_values;
    Names narrowing;
    Names narrowing_values;
    Names whole = {};
    Names print_only_pairs = {};
    bool single_dash_long = false;
    const RunnerTable* after_dashes = nullptr;
};

const RunnerTable kPytest = {
    "pytest",
    {"-q", "--quiet", "-v", "--verbose", "-x", "--exitfirst", "-s", "-l", "--showlocals", "--no-header",
     "--strict-markers", "--strict", "--disable-warnings", "--disable-pytest-warnings", "--color=yes", "--color=no",
     "--color=auto", "--code-highlight=yes", "--code-highlight=no", "--no-cov", "-vv", "-qq", "--cache-clear",
     "--full-trace", "--doctest-modules", "--doctest-continue-on-failure", "--strict-config"},
    {"--tb", "-r", "--color", "--code-highlight", "--junitxml", "--junit-xml", "--durations", "--durations-min",
     "--maxfail", "-n", "--numprocesses", "--dist", "--capture", "--basetemp", "--timeout", "--cov", "--cov-report",
     "--junit-prefix", "--log-level", "--verbosity", "-W", "--pythonwarnings", "--import-mode", "--log-cli-level",
     "--log-file", "--log-file-level", "--log-format", "--log-date-format", "--log-cli-format", "--doctest-report"},
    {"--lf", "--last-failed", "--ff", "--failed-first", "--nf", "--new-first", "--sw", "--stepwise", "--sw-skip",
     "--stepwise-skip", "--co", "--collect-only", "--collectonly", "--noconftest", "--pyargs", "--runxfail",
     "--continue-on-collection-errors", "--setup-only", "--setup-plan", "--fixtures", "--markers", "--no-summary"},
    {"-k", "-m", "--deselect", "-c", "--config-file", "-o", "--override-ini", "--rootdir", "-p", "--ignore",
     "--ignore-glob", "--confcutdir", "--lfnf", "--last-failed-no-failures", "--trace-config"},
    {"."},
    {"-p no:cacheprovider", "-p no:warnings", "-p no:randomly", "-p no:sugar"},
};

const RunnerTable kUnittest = {
    "unittest",
    {"-v", "--verbose", "-q", "--quiet", "-b", "--buffer", "-f", "--failfast", "-c", "--catch", "--locals"},
    {"--durations"},
    {},
    {"-k", "-s", "--start-directory", "-p", "--pattern", "-t", "--top-level-directory"},
    {"discover"},
};

const RunnerTable kGo = {
    "go test",
    {"-v", "-json", "-race", "-cover", "-failfast", "-trimpath", "-x", "-a", "-count=1", "-vet=off", "-buildvcs=false",
     "-modcacherw"},
    {"-count", "-coverprofile", "-covermode", "-coverpkg", "-timeout", "-p", "-parallel", "-mod", "-vet", "-shuffle",
     "-o", "-outputdir", "-buildvcs", "-ldflags", "-gcflags", "-asmflags", "-modfile", "-pkgdir"},
    {"-short", "-list", "-c", "-n", "-i"},
    {"-run", "-skip", "-bench", "-benchtime", "-fuzz", "-fuzztime", "-test.run", "-test.skip", "-tags", "-C", "-exec",
     "-overlay", "-toolexec"},
    {"./..."},
    {},
    true,
};

const RunnerTable kLibtest = {
    "cargo test",
    {"--nocapture", "--show-output", "-q", "--quiet", "--include-ignored"},
    {"--test-threads", "--color", "--format"},
    {"--ignored", "--exact", "--list", "--bench", "--skip"},
    {"--skip", "-Z"},
};

const RunnerTable kCargo = {
    "cargo test",
    {"--workspace", "--all", "-q", "--quiet", "-v", "--verbose", "-vv", "--release", "--locked", "--offline",
     "--frozen", "--no-fail-fast", "--all-targets", "-r", "--all-features"},
    {"-j", "--jobs", "--color", "--target-dir", "--message-format", "--profile"},
    {"--lib", "--doc", "--bins", "--tests", "--examples", "--benches", "--no-run", "--future-incompat-report",
     "--no-default-features"},
    {"--bin", "--test", "--example", "--bench", "-p", "--package", "--exclude", "--manifest-path", "--features", "-F",
     "--target", "-Z", "--config"},
    {},
    {},
    false,
    &kLibtest,
};

const RunnerTable kJest = {
    "jest",
    {"--ci", "--json", "--verbose", "--silent", "--colors", "--no-colors", "-i", "--runInBand", "--coverage",
     "--detectOpenHandles", "--forceExit", "--no-cache", "--noStackTrace", "--useStderr", "--no-watchman",
     "--logHeapUsage", "--expand", "-e", "--errorOnDeprecated", "--watchAll=false", "--watch=false", "--bail", "-b"},
    {"--maxWorkers", "-w", "--outputFile", "--reporters", "--coverageReporters", "--testTimeout", "--cacheDirectory"},
    {"-o", "--onlyChanged", "--lastCommit", "--findRelatedTests", "--listTests", "--passWithNoTests", "--onlyFailures",
     "-f", "--watch", "--watchAll", "--showConfig"},
    {"-t", "--testNamePattern", "--changedSince", "--testPathPattern", "--testPathPatterns", "--testPathIgnorePatterns",
     "-c", "--config", "--rootDir", "--roots", "--selectProjects", "--shard", "--testMatch", "--testRegex",
     "--projects", "--testEnvironment", "--setupFiles", "--setupFilesAfterEnv"},
};

const RunnerTable kNodeTest = {
    "node --test",
    {"--test", "--experimental-test-coverage", "--enable-source-maps", "--no-warnings"},
    {"--test-reporter", "--test-reporter-destination", "--test-concurrency", "--test-timeout"},
    {"--test-only", "--experimental-test-snapshots", "--watch"},
    {"--test-name-pattern", "--test-skip-pattern", "--test-shard", "-r", "--require", "--import", "--loader",
     "--experimental-loader", "-e", "--eval", "-p", "--print", "--env-file", "-C", "--conditions"},
};

const RunnerTable kCtest = {
    "ctest",
    {"-Q", "--quiet", "-V", "--verbose", "-VV", "--extra-verbose", "--output-on-failure", "--progress",
     "--schedule-random", "--stop-on-failure", "--no-compress-output", "--no-tests=error", "--debug"},
    {"--test-dir", "-j", "--parallel", "--output-junit", "--timeout", "-C", "--build-config", "--output-log", "-O",
     "--test-load"},
    {"-N", "--show-only", "-U", "--union", "--rerun-failed", "--no-tests=ignore", "--print-labels"},
    {"-R", "--tests-regex", "-E", "--exclude-regex", "-L", "--label-regex", "-LE", "--label-exclude", "-I",
     "--tests-information", "-FA", "--fixture-exclude-any", "-FS", "--fixture-exclude-setup", "-FC",
     "--fixture-exclude-cleanup", "--repeat", "--repeat-until-fail", "--preset", "-S", "-SP", "-D", "-T", "-M",
     "--build-and-test", "--resource-spec-file", "--tests-from-file", "--exclude-from-file"},
};

const RunnerTable kMake = {
    "make",
    {"-s", "--silent", "--quiet", "-k", "--keep-going", "-w", "--print-directory", "--no-print-directory", "-r",
     "--no-builtin-rules", "-R", "--no-builtin-variables"},
    {"-j", "--jobs", "-l", "--load-average", "-O", "--output-sync"},
    {"-n", "--just-print", "--dry-run", "--recon", "-q", "--question", "-t", "--touch", "-i", "--ignore-errors", "-e",
     "--environment-overrides", "-B", "--always-make"},
    {"-C", "--directory", "-f", "--file", "--makefile", "-I", "--include-dir", "-o", "--old-file", "-W", "--what-if",
     "--eval"},
    {"test", "tests", "check", "all", "build"},
};

// The package managers' own options before the script's arguments.
const RunnerTable kPackageScript = {
    "npm test",
    {"-s", "--silent", "-q", "--quiet", "--if-present", "--color=false", "--no-color"},
    {"--loglevel"},
    {"--ignore-scripts"},
    {"--prefix", "-C", "--workspace", "-w", "--filter", "--dir", "--cwd", "--userconfig"},
    {},
    {},
    false,
    &kJest,
};

// Programs a line may run beside the runner without being able to print a
// summary form that is not the runner's: shell builtins that print nothing,
// the runners' own build and check steps, compilers and linters, and the
// launchers the walk looks through (each is listed again with the command it
// runs).
const Names kQuietSteps = {
    "cd", "pushd", "popd", "set", "shopt", "export", "unset", "true", "false", ":", "exit", "return", "test", "[",
    "[[", "mkdir", "sleep", "wait", "umask", "ulimit", "source", ".", "local", "declare", "typeset", "readonly",
    "timeout", "env", "nice", "time", "command", "exec", "builtin", "nohup", "stdbuf", "ionice", "taskset", "chrt",
    "cmake", "ninja", "meson", "make", "gmake", "go", "cargo", "rustc", "gcc", "g++", "cc", "c++", "clang",
    "clang++", "npm", "npx", "yarn", "pnpm", "bun", "pip", "pip3", "uv", "tsc", "mypy", "ruff", "flake8", "black",
    "isort", "eslint", "prettier", "shellcheck", "tee", "trap", "sh", "bash", "dash", "zsh", "ksh", "eval",
    // runners the table has no option lists for: taken as their goal names them
    "mvn", "mvnw", "gradle", "gradlew", "tox", "nox", "vitest", "mocha", "rspec", "phpunit", "rake", "just", "sbt",
    "ant", "dotnet", "zig", "deno", "flutter", "dart", "jest", "ctest", "pytest", "py.test", "node"};
const Names kQuietPythonModules = {"pip", "venv", "ensurepip", "build", "compileall", "py_compile", "mypy", "ruff",
                                   "flake8", "black", "isort"};
// Programs that print files or text they are given.
const Names kPrinters = {"cat", "head", "tail", "tac", "less", "more", "bat", "nl", "sed", "awk", "grep", "cut",
                         "sort", "uniq", "column", "fold", "rev", "xxd", "od", "strings", "jq", "yq"};
const Names kEchoes = {"echo", "printf", "print"};
constexpr std::string_view kResultWords[] = {"pass", "fail", "ok", "error", "success"};

bool is_python(std::string_view name) { return is_python_program(name); }

std::string_view option_key(std::string_view a) {
    const size_t eq = a.find('=');
    return eq == std::string_view::npos ? a : a.substr(0, eq);
}

std::string quoted_if_spaced(std::string_view v) {
    return v.find(' ') == std::string_view::npos ? std::string(v) : fmt::format("'{}'", v);
}

// The first word of `words` from `from` on that leaves the suite less than
// whole, as a reason; none when every word is print-only.
std::optional<std::string> judge_words(const RunnerTable& t, const Words& words, size_t from = 0) {
    for (size_t i = from; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (a == "--") {
            if (t.after_dashes) return judge_words(*t.after_dashes, words, i + 1);
            continue;
        }
        if (!a.starts_with('-') || a == "-") {
            if (is_one_of(a, t.whole)) continue;
            if (&t == &kMake && a.find('=') != std::string::npos)
                return fmt::format("the variable {} may change what the target runs", quoted_if_spaced(a));
            return fmt::format("the run selected {}", quoted_if_spaced(a));
        }
        std::string normal = a;
        if (t.single_dash_long && a.starts_with("--")) normal = a.substr(1);
        const std::string_view key = option_key(normal);
        const bool joined = key.size() != normal.size();
        const std::string value = joined ? normal.substr(key.size() + 1) : (i + 1 < words.size() ? words[i + 1] : "");
        auto narrowed = [&](std::string_view shown) {
            return fmt::format("the run selected tests with {}", shown);
        };
        if (is_one_of(normal, t.print_only)) continue;
        if (is_one_of(key, t.narrowing) || is_one_of(normal, t.narrowing)) return narrowed(a);
        if (is_one_of(key, t.print_only_values) || is_one_of(key, t.narrowing_values)) {
            const std::string pair = fmt::format("{} {}", key, value);
            const bool print_only = is_one_of(pair, t.print_only_pairs) ||
                                    (is_one_of(key, t.print_only_values) && !is_one_of(key, t.narrowing_values));
            if (!print_only) return narrowed(joined ? a : fmt::format("{} {}", a, quoted_if_spaced(value)));
            if (!joined) ++i;
            continue;
        }
        // A value joined to a one-letter option ("-j4", "-rA", "-kfoo").
        if (!a.starts_with("--") && a.size() > 2) {
            const std::string head = a.substr(0, 2);
            if (is_one_of(head, t.narrowing_values)) return narrowed(a);
            if (is_one_of(head, t.print_only_values)) continue;
            // Clustered flags ("-qx", "-vv").
            if (std::all_of(a.begin() + 1, a.end(), [&](char c) {
                    return is_one_of(std::string{'-', c}, t.print_only);
                }))
                continue;
        }
        return fmt::format("the run used {}, which is not known to leave {}'s suite whole", a, t.runner);
    }
    return std::nullopt;
}

// Whether some word is a positional one (not an option nor its value).
bool names_a_package(const RunnerTable& t, const Words& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& a = words[i];
        if (!a.starts_with('-') || a == "-") return true;
        const std::string normal = t.single_dash_long && a.starts_with("--") ? a.substr(1) : a;
        const std::string_view key = option_key(normal);
        if (key.size() == normal.size() && (is_one_of(key, t.print_only_values) || is_one_of(key, t.narrowing_values)))
            ++i;
    }
    return false;
}

// A word only running the line tells, whose unknown part can only be the
// value of a print-only option: `-j$(nproc)`, `--maxWorkers=$N`.
bool value_only_unknown(const RunnerTable& t, std::string_view word) {
    if (!word.starts_with('-') || word.size() < 2) return false;
    // A long option's value follows "="; a short one's is joined to it.
    const size_t eq = word.find('=');
    std::string_view key;
    if (word.starts_with("--")) {
        if (eq == std::string_view::npos) return false;
        key = word.substr(0, eq);
    } else {
        key = word.substr(0, 2);
    }
    return is_one_of(key, t.print_only_values) && !is_one_of(key, t.narrowing_values);
}

// A runner's command as the walk recorded it: its table and its words after
// the program and subcommand. Runners without a table give none.
struct RunnerWords {
    const RunnerTable* table = nullptr;
    Words words;
};

// The summary forms that prove this runner's pass, by the reporter its
// words chose; 0 where the output alone decides (make, a package script).
uint32_t reporter_of(const RunnerWords& rw) {
    namespace tr = runner_report;
    auto has = [&](std::string_view w) { return std::find(rw.words.begin(), rw.words.end(), w) != rw.words.end(); };
    if (rw.table == &kPytest) return tr::kPytest;
    if (rw.table == &kUnittest) return tr::kUnittest;
    if (rw.table == &kGo) return has("-json") || has("--json") ? tr::kGoJson : tr::kGo;
    if (rw.table == &kCargo) return tr::kCargo;
    // With --outputFile the JSON goes to the file; the text summary stays in the output.
    const bool json_file = std::any_of(rw.words.begin(), rw.words.end(),
                                       [](const std::string& w) { return option_key(w) == "--outputFile"; });
    if (rw.table == &kJest) return has("--json") && !json_file ? tr::kJestJson : tr::kJest;
    if (rw.table == &kNodeTest) return tr::kNodeTest;
    if (rw.table == &kCtest) return tr::kCtest;
    return 0;
}

Words values_from(const ReadCommand& c, size_t from) {
    Words out;
    for (size_t i = from; i < c.fields.size(); ++i) out.push_back(c.fields[i].value);
    return out;
}

std::optional<RunnerWords> runner_words(const ReadCommand& c) {
    const std::string& p = c.program;
    const size_t n = c.fields.size();
    auto field = [&](size_t i) { return i < n ? c.fields[i].value : std::string(); };
    if (p == "pytest" || p == "py.test") return RunnerWords{&kPytest, values_from(c, 1)};
    if (is_python(p)) {
        for (size_t i = 1; i < n; ++i) {
            const std::string& a = c.fields[i].value;
            if (a == "-m" && i + 1 < n) {
                const std::string module = field(i + 1);
                if (module == "pytest" || module == "py.test") return RunnerWords{&kPytest, values_from(c, i + 2)};
                if (module == "unittest") return RunnerWords{&kUnittest, values_from(c, i + 2)};
                return std::nullopt;
            }
            if (!a.starts_with('-') || a.starts_with("-c")) return std::nullopt;
        }
        return std::nullopt;
    }
    if (p == "go" && field(1) == "test") return RunnerWords{&kGo, values_from(c, 2)};
    if (p == "cargo") {
        size_t i = 1;
        if (field(i).starts_with('+')) ++i;  // a toolchain (`cargo +nightly test`)
        if (field(i) == "test" || field(i) == "t") return RunnerWords{&kCargo, values_from(c, i + 1)};
        return std::nullopt;
    }
    if (p == "jest") return RunnerWords{&kJest, values_from(c, 1)};
    if (p == "npx" || p == "bunx") {
        for (size_t i = 1; i < n; ++i) {
            const std::string& a = c.fields[i].value;
            if (a.starts_with('-')) continue;
            if (a == "jest") return RunnerWords{&kJest, values_from(c, i + 1)};
            return std::nullopt;
        }
        return std::nullopt;
    }
    if (is_one_of(p, {"npm", "yarn", "pnpm", "bun"})) {
        size_t i = 1;
        while (i < n && c.fields[i].value.starts_with('-')) ++i;
        if (field(i) == "test" || field(i) == "t") {
            Words w = values_from(c, 1);
            w.erase(w.begin() + static_cast<long>(i - 1));
            return RunnerWords{&kPackageScript, std::move(w)};
        }
        if ((field(i) == "run" || field(i) == "run-script") && field(i + 1) == "test") {
            Words w = values_from(c, 1);
            w.erase(w.begin() + static_cast<long>(i - 1), w.begin() + static_cast<long>(i + 1));
            return RunnerWords{&kPackageScript, std::move(w)};
        }
        if (p == "yarn" && field(i) == "jest") return RunnerWords{&kJest, values_from(c, i + 1)};
        return std::nullopt;
    }
    if (p == "node") {
        // The project's installed jest run by its path (`node
        // node_modules/jest/bin/jest.js --ci`).
        for (size_t i = 1; i < n; ++i) {
            const std::string& a = c.fields[i].value;
            if (a.starts_with('-')) continue;
            if (installed_runner_entry(a) == "jest") return RunnerWords{&kJest, values_from(c, i + 1)};
            break;
        }
        const Words w = values_from(c, 1);
        if (std::find(w.begin(), w.end(), "--test") == w.end()) return std::nullopt;
        return RunnerWords{&kNodeTest, w};
    }
    if (p == "ctest") return RunnerWords{&kCtest, values_from(c, 1)};
    if (p == "make" || p == "gmake") {
        const Words w = values_from(c, 1);
        if (std::none_of(w.begin(), w.end(), [](const std::string& g) { return is_one_of(g, {"test", "tests", "check"}); }))
            return std::nullopt;
        return RunnerWords{&kMake, w};
    }
    return std::nullopt;
}

// Whether `path` (absolute) is a file the turn wrote: one its file tools
// wrote, or one changed since the turn began (the file itself).
bool turn_wrote(const stdfs::path& path, const SuiteRunContext& ctx) {
    if (ctx.writes.files) {
        const std::string rel = path.lexically_normal().lexically_relative(ctx.root.lexically_normal()).generic_string();
        if (ctx.writes.files->count(rel) > 0) return true;
    }
    return changed_since_turn_began(path, ctx.writes);
}

stdfs::path in_workspace(std::string_view p, const SuiteRunContext& ctx) {
    const stdfs::path path(p);
    return path.is_absolute() ? path : ctx.root / path;
}

// The variables the runner receives, with where each came from: the
// session's environment, then earlier calls of the turn, then the line
// (later entries win when read in order; every one is judged).
struct Setting {
    std::string name;
    std::string value;
    bool from_session = false;  // the session's environment held it
};
using Settings = std::vector<Setting>;

void add_setting(Settings& out, std::string_view word) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string name(word.substr(0, eq));
    if (name.ends_with('+')) name.pop_back();
    out.push_back({std::move(name), std::string(word.substr(eq + 1))});
}

// A `declare -n` (or local, typeset): a name that sets another one.
bool declares_nameref(const ReadCommand& c) {
    if (!is_one_of(c.program, {"declare", "typeset", "local"})) return false;
    for (size_t i = 1; i < c.fields.size(); ++i) {
        const std::string& a = c.fields[i].value;
        if (a.starts_with('-') && a.find('n') != std::string::npos) return true;
    }
    return false;
}

// `runs_suite`: the records a runner (or the deciding program) stands in.
template <class RunsSuite>
Settings line_settings(const CommandReading& reading, const SuiteRunContext& ctx, bool& unknown, RunsSuite runs_suite) {
    Settings out;
    for (const auto& [name, value] : reading.environment().variables) out.push_back({name, value, true});
    for (const auto& s : ctx.earlier_settings) add_setting(out, s);
    for (const auto& s : persistent_option_settings(reading)) add_setting(out, s);
    bool sources = false, nameref = false;
    for (const ReadCommand& c : reading.commands()) {
        sources = sources || c.program == "source" || c.program == ".";
        nameref = nameref || declares_nameref(c);
    }
    for (const ReadCommand& c : reading.commands()) {
        // What the runner receives, however the line set it: set then
        // exported, `+=`, `printf -v`, `set -a`. Text the walk does not hold
        // may have set anything, unless it is a file the line read in that
        // the turn did not write (the user's setup: the test-run decision
        // refuses any other), and no name there stands for another.
        if (runs_suite(c)) {
            if (c.handed_unknown && (!sources || nameref)) unknown = true;
            for (const auto& v : c.handed) {
                if (!v.known) unknown = true;
                for (const std::string& value : v.values) out.push_back({v.name, value});
            }
        }
        for (const auto& a : c.assignments) add_setting(out, a);
        if (sets_variables(c.program)) {
            for (size_t i = 1; i < c.fields.size(); ++i) {
                const ReadField& f = c.fields[i];
                if (f.value.find('=') == std::string::npos) continue;
                if (!f.known) unknown = true;
                add_setting(out, f.value);
            }
        }
    }
    return out;
}

// Whether the runner a table describes reads options from `variable`: the
// table's runner is named by its program's first word ("go test" -> go).
bool reads_variable(const RunnerTable& table, const RunnerOptionVariable& variable) {
    const std::string_view program = table.runner.substr(0, table.runner.find(' '));
    return std::find(variable.programs.begin(), variable.programs.end(), program) != variable.programs.end();
}

// The variables that name runners or loaders, by value: options that only
// change how the run prints or builds (`--max-old-space-size`,
// `-Dwarnings`), options that narrow it (`--test-only`, `--cfg`), and
// loaders (`--require`/`--import` of a file), judged by the file itself.
// Anything else is not known to leave the suite whole.
const Names kNodeHarmless = {"--max-old-space-size", "--max-semi-space-size", "--stack-size", "--enable-source-maps",
                             "--no-warnings", "--trace-warnings", "--unhandled-rejections", "--dns-result-order",
                             "--no-deprecation", "--trace-deprecation", "--trace-uncaught", "--openssl-legacy-provider",
                             "--use-openssl-ca", "--experimental-vm-modules", "--no-experimental-fetch"};
const Names kNodeNarrowing = {"--test-only", "--test-name-pattern", "--test-skip-pattern", "--test-shard"};
const Names kNodeLoaders = {"-r", "--require", "--import", "--loader", "--experimental-loader"};
// rustc: lint levels and code generation settings; `--cfg` switches code
// (and tests) in and out.
const Names kRustHarmlessValues = {"-D", "-W", "-A", "-F", "--cap-lints", "-C", "--force-warn"};
const Names kCargoHarmless = {"CARGO_TARGET_DIR", "CARGO_HOME",         "CARGO_INCREMENTAL",   "CARGO_TERM_COLOR",
                              "CARGO_TERM_VERBOSE", "CARGO_TERM_QUIET", "CARGO_BUILD_JOBS",   "CARGO_NET_OFFLINE",
                              "CARGO_TERM_PROGRESS_WHEN"};
// Variables a wrapper (make, a package script, a project script) may read
// that only change how things print or where caches go.
const Names kWrapperHarmless = {"CI", "TERM", "NO_COLOR", "FORCE_COLOR", "COLUMNS", "LINES", "LANG", "LANGUAGE", "TZ",
                                "HOME", "TMPDIR", "PATH", "PWD", "OLDPWD", "SHLVL", "_", "PYTHONDONTWRITEBYTECODE",
                                "PYTHONUNBUFFERED", "PYTHONIOENCODING", "GOCACHE", "GOPATH", "GOMODCACHE", "GOPROXY",
                                "GOTOOLCHAIN", "GOTMPDIR", "CARGO_TARGET_DIR", "CARGO_HOME", "CARGO_TERM_COLOR",
                                "RUST_BACKTRACE", "NODE_ENV", "VIRTUAL_ENV", "MFLAGS"};

const RunnerTable* table_of_program(std::string_view program) {
    if (program == "pytest" || program == "py.test") return &kPytest;
    if (program == "go") return &kGo;
    if (program == "make" || program == "gmake") return &kMake;
    return nullptr;
}

bool has_runner(const std::vector<const RunnerTable*>& runners, std::initializer_list<const RunnerTable*> any) {
    return std::any_of(runners.begin(), runners.end(),
                       [&](const RunnerTable* t) { return std::find(any.begin(), any.end(), t) != any.end(); });
}

// NODE_OPTIONS by value.
std::optional<std::string> judge_node_options(const std::string& value, const SuiteRunContext& ctx) {
    const Words words = text::split_whitespace(value);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view key = option_key(words[i]);
        const bool joined = key.size() < words[i].size();
        const std::string shown = fmt::format("(from NODE_OPTIONS={})", value);
        if (is_one_of(key, kNodeHarmless)) continue;
        if (is_one_of(key, kNodeNarrowing)) return fmt::format("the run selected tests with {} {}", words[i], shown);
        if (is_one_of(key, kNodeLoaders)) {
            const std::string file = joined ? words[i].substr(key.size() + 1) : (i + 1 < words.size() ? words[++i] : "");
            if (!file.empty() && !ctx.root.empty() && turn_wrote(in_workspace(file, ctx), ctx))
                return fmt::format("the run loads {}, which this turn wrote", file);
            continue;
        }
        return fmt::format("the run used {}, which is not known to leave node's suite whole {}", words[i], shown);
    }
    return std::nullopt;
}

// RUSTFLAGS and its kin by value.
std::optional<std::string> judge_rust_flags(const std::string& name, const std::string& value) {
    const Words words = text::split(value, name == "CARGO_ENCODED_RUSTFLAGS" ? '\x1f' : ' ');
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.empty()) continue;
        const std::string shown = fmt::format("(from {}={})", name, value);
        if (w == "--cfg" || w.starts_with("--cfg=")) return fmt::format("the run selected tests with {} {}", w, shown);
        const std::string_view key = option_key(w);
        if (is_one_of(key, kRustHarmlessValues)) {
            if (key.size() == w.size()) ++i;
            continue;
        }
        if (w.size() > 2 && is_one_of(w.substr(0, 2), kRustHarmlessValues)) continue;  // -Dwarnings, -Copt-level=3
        return fmt::format("the run used {}, which is not known to leave cargo test's suite whole {}", w, shown);
    }
    return std::nullopt;
}

// The .pth files a user site base holds (lib/pythonX.Y/site-packages).
std::optional<std::string> user_site_written(const std::string& base, const SuiteRunContext& ctx) {
    std::error_code ec;
    const stdfs::path lib = in_workspace(base, ctx) / "lib";
    for (const auto& version : stdfs::directory_iterator(lib, ec)) {
        std::error_code inner;
        for (const auto& e : stdfs::directory_iterator(version.path() / "site-packages", inner))
            if (e.path().extension() == ".pth" && turn_wrote(e.path(), ctx)) return e.path().string();
    }
    return std::nullopt;
}

// `wrapper`: a runner of the line hands the run on to what it starts (make,
// a package script, a project script), which may read any variable and run
// any runner.
std::optional<std::string> judge_settings(const Settings& settings, const std::vector<const RunnerTable*>& runners,
                                          const SuiteRunContext& ctx, bool wrapper) {
    const bool node = wrapper || has_runner(runners, {&kNodeTest, &kJest, &kPackageScript});
    const bool cargo = wrapper || has_runner(runners, {&kCargo});
    const bool go = wrapper || has_runner(runners, {&kGo});
    const bool python = wrapper || has_runner(runners, {&kPytest, &kUnittest});
    for (const auto& [name, value, from_session] : settings) {
        if (name == "LD_PRELOAD" || name == "LD_AUDIT") return fmt::format("the run preloads {}", value);
        if (name == "PYTEST_PLUGINS" && (wrapper || has_runner(runners, {&kPytest})) && !value.empty())
            return fmt::format("the run loads the pytest plugin {}", value);
        const bool python_path = name == "PYTHONPATH";
        if ((python_path || name == "LD_LIBRARY_PATH") && !ctx.root.empty()) {
            // What a search path entry makes the runner load on its own.
            auto loaded = [&](const std::string& file) {
                if (!python_path) return file.ends_with(".so") || file.find(".so.") != std::string::npos;
                return file == "sitecustomize.py" || file == "usercustomize.py" || file.ends_with(".pth");
            };
            for (const auto& entry : text::split(value, ':')) {
                if (entry.empty()) continue;
                std::error_code ec;
                for (const auto& e : stdfs::directory_iterator(in_workspace(entry, ctx), ec)) {
                    if (loaded(e.path().filename().string()) && turn_wrote(e.path(), ctx))
                        return fmt::format("the run loads {}, which this turn wrote",
                                           e.path().lexically_relative(ctx.root).generic_string());
                }
            }
        }
        if (name == "NODE_OPTIONS" && node)
            if (auto why = judge_node_options(value, ctx)) return why;
        if ((name == "RUSTFLAGS" || name == "RUSTDOCFLAGS" || name == "CARGO_BUILD_RUSTFLAGS" ||
             name == "CARGO_ENCODED_RUSTFLAGS") &&
            cargo)
            if (auto why = judge_rust_flags(name, value)) return why;
        if (cargo && name.starts_with("CARGO_") && !from_session && !value.empty()) {
            if (name.starts_with("CARGO_TARGET_") && name.ends_with("_RUNNER"))
                return fmt::format("the run's test binaries run through {} (from {})", value, name);
            if (!is_one_of(name, kCargoHarmless) && !name.ends_with("RUSTFLAGS"))
                return fmt::format("the variable {}={} may change what cargo runs", name, quoted_if_spaced(value));
        }
        if (name == "GOENV" && go && !value.empty() && value != "off" && !ctx.root.empty() &&
            turn_wrote(in_workspace(value, ctx), ctx))
            return fmt::format("the run reads {}, which changed during this turn", value);
        if (name == "PYTHONUSERBASE" && python && !value.empty() && !ctx.root.empty())
            if (auto file = user_site_written(value, ctx))
                return fmt::format("the run reads {}, which changed during this turn", *file);
        // npm's own settings change what its script runs; the user's own are
        // taken as the project's way of running it.
        if (name.starts_with("npm_config_") && !from_session && (wrapper || has_runner(runners, {&kPackageScript})))
            return fmt::format("the turn changed npm's setting {}", name.substr(11));
        // A variable a runner of the line reads options from is judged by
        // its value against that runner's own table; what a wrapper starts
        // may be any runner, so there each is judged by its own.
        if (const RunnerOptionVariable* v = find_runner_option_variable(name)) {
            for (const RunnerTable* table : runners)
                if (reads_variable(*table, *v))
                    if (auto why = judge_words(*table, runner_option_words(*v, value)))
                        return fmt::format("{} (from {}={})", *why, name, value);
            if (wrapper && !v->programs.empty())
                if (const RunnerTable* own = table_of_program(v->programs[0]))
                    if (auto why = judge_words(*own, runner_option_words(*v, value)))
                        return fmt::format("{} (from {}={})", *why, name, value);
            continue;
        }
        // Anything else the line hands a wrapper may be what its recipe or
        // script reads (`ARGS=-kmul make test`).
        if (wrapper && !from_session && !is_option_variable_name(name) && !is_one_of(name, kWrapperHarmless) &&
            !name.starts_with("LC_"))
            return fmt::format("the variable {}={} may change what the target runs", name, quoted_if_spaced(value));
    }
    return std::nullopt;
}

// A count beside a result word ("5 passed", "ok 3"): a form a reader may
// take for a summary, whether or not the table knows its exact shape.
bool counts_results(std::string_view said) {
    const std::string lower = text::ascii_lower(said);
    const bool count = std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
    return count && std::any_of(std::begin(kResultWords), std::end(kResultWords),
                                [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool writes_standard_output(std::string_view fd, std::string_view op) {
    if (op == "&>" || op == "&>>") return true;
    return (fd.empty() || fd == "1") && (op == ">" || op == ">>" || op == ">|");
}
bool writes_standard_output(const ReadRedirect& r) { return writes_standard_output(r.fd, r.op); }

// A compound command (group, subshell, loop, `if`) whose output goes
// elsewhere takes the summary of every runner inside it along.
std::optional<std::string> compound_redirect(const ShellList& list) {
    for (const auto& item : list.items)
        for (const auto& pipeline : item.pipelines)
            for (const auto& c : pipeline.commands) {
                if (c.kind != ShellCommand::Kind::Simple && c.kind != ShellCommand::Kind::Function)
                    for (const auto& r : c.redirects)
                        if (writes_standard_output(r.fd, r.op) && r.target.value != "/dev/stderr")
                            return std::string(r.target.value);
                for (const auto& l : c.lists)
                    if (auto found = compound_redirect(l)) return found;
            }
    return std::nullopt;
}

// ---- path operands that hold the whole suite -------------------------------
//
// A folder named on the line holds the whole suite when every test the
// runner would collect from the workspace root lies inside it, by the
// runner's own discovery rules over the tree as it stands (not by a second
// run). The tree is read once per judged operand, up to a bound; past it,
// or where a rule the reading cannot follow is configured, the operand
// selects tests.

// Entries looked at before the tree counts as too large to judge.
constexpr size_t kMaxTreeEntries = 20000;
constexpr size_t kMaxConfigBytes = 256 * 1024;

// Shell-style patterns with "*" and "?" only (the discovery patterns).
bool matches_pattern(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The workspace files (relative, generic form) that `wanted` says are
// collected, walking folders `enter` allows; none when the tree is past the bound.
template <class Enter, class Wanted>
std::optional<std::vector<std::string>> collected_files(const stdfs::path& root, Enter enter, Wanted wanted) {
    std::vector<std::string> out;
    size_t seen = 0;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (++seen > kMaxTreeEntries) return std::nullopt;
        const stdfs::path rel = it->path().lexically_relative(root);
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            if (it->is_symlink(type_ec) || !enter(rel, it->path())) it.disable_recursion_pending();
            continue;
        }
        if (wanted(rel)) out.push_back(rel.generic_string());
    }
    if (ec) return std::nullopt;
    return out;
}

bool inside(const std::string& file, const stdfs::path& dir) {
    if (dir.empty() || dir == ".") return true;
    const stdfs::path rel = stdfs::path(file).lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// pytest's file patterns, as the configuration files in the root give them
// (default `test_*.py`, `*_test.py`); none when a configuration sets them
// in a form this reading does not follow, or collects doctests.
std::optional<std::vector<std::string>> pytest_file_patterns(const stdfs::path& root) {
    std::vector<std::string> patterns = {"test_*.py", "*_test.py"};
    for (const char* name : {"pytest.ini", ".pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg"}) {
        auto text = fs::read_regular_file(root / name, kMaxConfigBytes);
        if (!text) continue;
        if (text->find("doctest") != std::string::npos) return std::nullopt;
        const size_t at = text->find("python_files");
        if (at == std::string::npos) continue;
        const size_t eq = text->find('=', at);
        const size_t end = text->find('\n', at);
        if (eq == std::string::npos || eq > end) return std::nullopt;
        std::string value = text->substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        for (char& ch : value)
            if (ch == '[' || ch == ']' || ch == ',' || ch == '"' || ch == '\'') ch = ' ';
        patterns = text::split_whitespace(value);
        // A value continued on the next lines is not read.
        if (patterns.empty() || (end != std::string::npos && end + 1 < text->size() &&
                                 ((*text)[end + 1] == ' ' || (*text)[end + 1] == '\t')))
            return std::nullopt;
    }
    return patterns;
}

// pytest's default folders it does not enter, and virtual environments.
bool pytest_enters(const stdfs::path& rel, const stdfs::path& abs) {
    const std::string name = rel.filename().string();
    if (name.starts_with('.') || is_one_of(name, {"build", "dist", "node_modules", "venv", "CVS", "_darcs", "{arch}"}) ||
        name.ends_with(".egg"))
        return false;
    std::error_code ec;
    return !stdfs::exists(abs / "pyvenv.cfg", ec) && !stdfs::exists(abs / "bin/activate", ec);
}

// node --test's default test files (it skips node_modules).
bool node_test_file(const stdfs::path& rel) {
    const std::string name = rel.filename().string();
    const std::string ext = rel.extension().string();
    if (!is_one_of(ext, {".js", ".cjs", ".mjs"})) return false;
    const std::string stem = rel.stem().string();
    for (const auto& part : rel.parent_path())
        if (part == "test") return true;
    return stem == "test" || stem.starts_with("test-") || stem.ends_with(".test") || stem.ends_with("-test") ||
           stem.ends_with("_test");
}

// Whether every test the runner collects from the root lies in `dir`
// (relative to the root, normal form).
bool holds_whole_suite(const RunnerTable& t, const stdfs::path& dir, const Words& words, const SuiteRunContext& ctx) {
    if (dir == ".") return true;
    const stdfs::path& root = ctx.root;
    auto within = [&](const std::optional<std::vector<std::string>>& files) {
        return files && std::all_of(files->begin(), files->end(), [&](const std::string& f) { return inside(f, dir); });
    };
    if (&t == &kPytest) {
        if (std::find(words.begin(), words.end(), "--doctest-modules") != words.end()) return false;
        const auto patterns = pytest_file_patterns(root);
        if (!patterns) return false;
        return within(collected_files(root, pytest_enters, [&](const stdfs::path& rel) {
            const std::string name = rel.filename().string();
            return rel.extension() == ".py" && std::any_of(patterns->begin(), patterns->end(), [&](const std::string& p) {
                       return matches_pattern(p, name);
                   });
        }));
    }
    if (&t == &kNodeTest)
        return within(collected_files(
            root, [](const stdfs::path& rel, const stdfs::path&) { return rel.filename() != "node_modules"; },
            node_test_file));
    if (&t == &kUnittest) {
        // Discovery from the root reads its test*.py files and those of the
        // packages (folders with __init__.py) below it.
        return within(collected_files(
            root,
            [](const stdfs::path&, const stdfs::path& abs) {
                std::error_code ec;
                return stdfs::exists(abs / "__init__.py", ec);
            },
            [](const stdfs::path& rel) {
                return rel.extension() == ".py" && matches_pattern("test*.py", rel.filename().string());
            }));
    }
    return false;
}

// `go test .` (or the root named another way) in a module of one package.
bool module_has_one_package(const stdfs::path& root) {
    const auto files = collected_files(
        root,
        [](const stdfs::path& rel, const stdfs::path& abs) {
            const std::string name = rel.filename().string();
            std::error_code ec;
            return !name.starts_with('.') && !name.starts_with('_') && name != "testdata" && name != "vendor" &&
                   !stdfs::exists(abs / "go.mod", ec);
        },
        [](const stdfs::path& rel) { return rel.extension() == ".go"; });
    return files && std::all_of(files->begin(), files->end(),
                                [](const std::string& f) { return f.find('/') == std::string::npos; });
}

// The folder a path operand names, relative to the root in normal form;
// none when it is not a folder inside the workspace.
std::optional<stdfs::path> operand_folder(const std::string& word, const SuiteRunContext& ctx) {
    if (ctx.root.empty() || word.empty() || word.starts_with('-')) return std::nullopt;
    const stdfs::path abs = in_workspace(word, ctx).lexically_normal();
    stdfs::path rel = abs.lexically_relative(ctx.root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::error_code ec;
    if (!stdfs::is_directory(abs, ec)) return std::nullopt;
    rel = rel.lexically_normal();
    if (rel.empty() || rel.generic_string() == "./") rel = ".";
    std::string g = rel.generic_string();
    while (g.size() > 1 && g.ends_with('/')) g.pop_back();
    return stdfs::path(g);
}

// The runner's words with each path operand that holds the whole suite
// taken out: what is left is judged as before.
Words without_whole_paths(const RunnerWords& rw, const SuiteRunContext& ctx) {
    const RunnerTable& t = *rw.table;
    if (ctx.root.empty() || !(&t == &kPytest || &t == &kNodeTest || &t == &kGo || &t == &kUnittest)) return rw.words;
    Words out;
    const bool discover = &t == &kUnittest && !rw.words.empty() &&
                          std::find(rw.words.begin(), rw.words.end(), "discover") != rw.words.end();
    for (size_t i = 0; i < rw.words.size(); ++i) {
        const std::string& a = rw.words[i];
        if (discover && (a == "-s" || a == "--start-directory" || a == "-t" || a == "--top-level-directory") &&
            i + 1 < rw.words.size()) {
            const auto dir = operand_folder(rw.words[i + 1], ctx);
            const bool top = a == "-t" || a == "--top-level-directory";
            if (dir && (top ? *dir == "." : holds_whole_suite(t, *dir, rw.words, ctx))) {
                ++i;
                continue;
            }
        }
        if (&t == &kGo) {
            if ((a == "." || a == "./") && module_has_one_package(ctx.root)) continue;
        } else if (&t != &kUnittest && !a.starts_with('-')) {
            const auto dir = operand_folder(a, ctx);
            if (dir && holds_whole_suite(t, *dir, rw.words, ctx)) continue;
        }
        out.push_back(a);
    }
    return out;
}

// Options whose value names a file the run reads: reporters, configuration
// files, modules loaded before the tests. A value that is a package or
// builtin name ("default", "jest-junit", "spec") is no file of the
// workspace; one written as a path is.
struct FileOptions {
    const RunnerTable* table;
    Names options;
};
const FileOptions kFileOptions[] = {
    {&kPytest, {"-c", "--config-file", "--rcfile", "--cov-config", "--confcutdir"}},
    {&kJest,
     {"--reporters", "-c", "--config", "--setupFiles", "--setupFilesAfterEnv", "--globalSetup", "--globalTeardown",
      "--testResultsProcessor", "--testSequencer", "--resolver", "--testRunner", "--testEnvironment"}},
    {&kNodeTest, {"--test-reporter", "-r", "--require", "--import", "--loader", "--experimental-loader"}},
    {&kCargo, {"--config", "--manifest-path"}},
    {&kMake, {"-f", "--file", "--makefile"}},
    {&kCtest, {"--resource-spec-file", "--tests-from-file", "--exclude-from-file"}},
};

bool written_as_path(std::string_view v) {
    return v.find('/') != std::string_view::npos || v.starts_with('.') || v.ends_with(".js") || v.ends_with(".mjs") ||
           v.ends_with(".cjs") || v.ends_with(".ini") || v.ends_with(".cfg") || v.ends_with(".toml") ||
           v.ends_with(".json");
}

// The files the runner's options name, as written.
std::vector<std::string> option_named_files(const RunnerWords& rw) {
    std::vector<std::string> out;
    const FileOptions* table = nullptr;
    for (const auto& f : kFileOptions)
        if (f.table == rw.table) table = &f;
    if (!table) return out;
    for (size_t i = 0; i < rw.words.size(); ++i) {
        const std::string& a = rw.words[i];
        const std::string_view key = option_key(a);
        if (!is_one_of(key, table->options)) continue;
        const bool joined = key.size() < a.size();
        if (!joined && i + 1 >= rw.words.size()) continue;
        const std::string value = joined ? a.substr(key.size() + 1) : rw.words[++i];
        // jest takes a list of reporters, cargo a key=value in place of a file.
        for (const std::string& v : text::split(value, ','))
            if (written_as_path(v) && v.find('=') == std::string::npos) out.push_back(v);
    }
    return out;
}

// make's words without a `-C DIR` that names a CMake build folder of the
// workspace (one holding CTestTestfile.cmake): its generated test target
// runs ctest over every test the project configured.
Words without_build_folder(const RunnerWords& rw, const SuiteRunContext& ctx) {
    if (rw.table != &kMake || ctx.root.empty()) return rw.words;
    auto build_folder = [&](const std::string& dir) {
        std::error_code ec;
        const stdfs::path p = in_workspace(dir, ctx).lexically_normal();
        const stdfs::path rel = p.lexically_relative(ctx.root.lexically_normal());
        return !dir.empty() && !rel.empty() && *rel.begin() != ".." && stdfs::exists(p / "CTestTestfile.cmake", ec);
    };
    Words out;
    for (size_t i = 0; i < rw.words.size(); ++i) {
        const std::string& a = rw.words[i];
        if ((a == "-C" || a == "--directory") && i + 1 < rw.words.size() && build_folder(rw.words[i + 1])) {
            ++i;
            continue;
        }
        if (a.starts_with("--directory=") && build_folder(a.substr(12))) continue;
        if (a.starts_with("-C") && a.size() > 2 && build_folder(a.substr(2))) continue;
        out.push_back(a);
    }
    return out;
}

// The project's installed jest, which `npx jest` and a test script reach
// before any other: one the turn wrote is whatever the turn made it.
std::optional<std::string> installed_runner_written(const RunnerTable& table, const SuiteRunContext& ctx) {
    if (ctx.root.empty() || (&table != &kJest && &table != &kPackageScript)) return std::nullopt;
    for (std::string_view entry : {"node_modules/.bin/jest", "node_modules/jest/bin/jest.js"}) {
        const stdfs::path jest = ctx.root / entry;
        std::error_code ec;
        if (stdfs::exists(stdfs::symlink_status(jest, ec)) && turn_wrote(jest, ctx))
            return fmt::format("the run's jest is {}, which this turn wrote", entry);
    }
    return std::nullopt;
}

// The runner runs in the workspace root, or, for ctest and the build
// tool's generated test target, in a build folder of the workspace (one
// that holds CTestTestfile.cmake).
std::optional<std::string> judge_folder(const DecidingRun& run, const SuiteRunContext& ctx) {
    stdfs::path rel = run.dir.lexically_normal();
    if (rel.is_absolute()) {
        if (ctx.root.empty()) return fmt::format("the run was in {}, not the workspace root", run.dir.generic_string());
        rel = rel.lexically_relative(ctx.root.lexically_normal());
        if (rel.empty() || *rel.begin() == "..")
            return fmt::format("the run was in {}, outside the workspace", run.dir.generic_string());
    }
    if (rel.empty() || rel == ".") return std::nullopt;
    std::error_code ec;
    const bool build_folder = !ctx.root.empty() && stdfs::exists(ctx.root / rel / "CTestTestfile.cmake", ec);
    if (build_folder && is_one_of(run.program, {"ctest", "make", "gmake", "ninja"})) return std::nullopt;
    return fmt::format("the run was in {}, not the workspace root", rel.generic_string());
}

// `python -m pip install …` and its kin: a build step of a Python project.
bool runs_quiet_python_module(const ReadCommand& c) {
    if (!is_python(c.program)) return false;
    for (size_t i = 1; i + 1 < c.fields.size(); ++i)
        if (c.fields[i].value == "-m") return is_one_of(c.fields[i + 1].value, kQuietPythonModules);
    return false;
}

// A later stage of the runner's pipeline that only passes on or drops
// lines of what it reads, so it cannot print a summary the runner did not:
// `tail -n 30`, `head -100`, `grep -v '^$'`, `tee log`, `cat`. Options that
// print something else (grep's counts, names and carved matches; a byte
// count that may cut a line), and operands that are files to read in place
// of the run's output, leave it a printer. `drops`: it may leave lines out.
struct LineFilter {
    bool is = false;
    bool drops = false;
    // The most lines it passes on (`tail -n 30`, `head -30`: 30); 0 when it
    // does not say (grep, `tail -n +5` from the fifth line, `head -n -5`).
    uint64_t keeps = 0;
};
LineFilter line_filter(const ReadCommand& c) {
    const std::string& p = c.program;
    const bool grep = is_one_of(p, {"grep", "egrep", "fgrep"});
    if (!grep && !is_one_of(p, {"head", "tail", "tee", "cat"})) return {};
    if (!c.wrappers.empty()) return {};
    const size_t n = c.fields.size();
    bool pattern_given = false;
    uint64_t keeps = 10;  // head's and tail's default count
    for (size_t i = 1; i < n; ++i) {
        const ReadField& f = c.fields[i];
        if (!f.known) return {};
        const std::string& a = f.value;
        if (p == "tee") {
            if (a.starts_with('-') && !is_one_of(a, {"-a", "--append", "-i", "-p"})) return {};
            continue;  // the files it also writes
        }
        if (p == "cat") return {};  // a file it prints, or an option that adds to the lines
        const bool option = a.starts_with('-') && a.size() > 1;
        if (p == "head" || p == "tail") {
            // -n N, -nN, -N, --lines=N; -q: no file names to print.
            auto count = [](std::string_view v) {
                if (v.starts_with('+') || v.starts_with('-')) v.remove_prefix(1);
                return !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            };
            // An unsigned count is the most lines kept.
            auto kept = [&](std::string_view v) { keeps = v.starts_with('+') || v.starts_with('-') ? 0 : text::parse_u64(v).value_or(0); };
            if (a == "-n" || a == "--lines") {
                if (i + 1 >= n || !count(c.fields[i + 1].value)) return {};
                kept(c.fields[++i].value);
            } else if (!(option && (count(a) || (a.starts_with("-n") && count(a.substr(2))) ||
                                    (a.starts_with("--lines=") && count(a.substr(8))) || a == "-q"))) {
                return {};
            } else if (a.starts_with("--lines=")) {
                kept(std::string_view(a).substr(8));
            } else if (a.starts_with("-n")) {
                kept(std::string_view(a).substr(2));
            } else if (a != "-q") {
                kept(std::string_view(a).substr(1));
            }
            continue;
        }
        // grep: the pattern once, then no file.
        if (option) {
            if (is_one_of(a, {"-e", "--regexp"})) {
                ++i;
                pattern_given = true;
            } else if (a.starts_with("--regexp=")) {
                pattern_given = true;
            } else if (!is_one_of(a, {"-v", "--invert-match", "-E", "-F", "-G", "-i", "-w", "-x", "-a", "--text",
                                      "--line-buffered", "--color=never", "--colour=never", "-s"}) &&
                       !(a[1] != '-' && std::all_of(a.begin() + 1, a.end(), [](char ch) {
                             return std::string_view("vEFGiwxas").find(ch) != std::string_view::npos;
                         }))) {
                return {};
            }
            continue;
        }
        if (pattern_given) return {};  // a file to read
        pattern_given = true;
    }
    return {true, p == "head" || p == "tail" || grep, grep ? 0 : keeps};
}

// Which records past a launcher are readings of its options that the
// launcher does not make: from the launcher's own record (listed before
// the records past it), where each launcher and the program stand
// (`launch_chain`); a record past it that starts elsewhere before the
// program is not what runs. Records past a program the chain does not
// know as a launcher are all kept.
class PhantomReadings {
public:
    bool skip(const ReadCommand& c) {
        if (c.wrappers.empty()) {
            starts_.clear();
            depth_ = c.depth;
            const Words words = values_from(c, 0);
            const auto chain = launch_chain(words);
            for (size_t at : chain) starts_.push_back(words.size() - at);
            program_ = chain.empty() ? std::string() : program_name(words[chain.back()]);
            return false;
        }
        if (starts_.empty() || c.depth != depth_) return false;
        const size_t n = c.fields.size();
        if (std::find(starts_.begin(), starts_.end(), n) != starts_.end()) return false;
        // Past the program: real when the program is a wrapper of the walk's
        // that the chain does not read (`setsid pytest`).
        return n > starts_.back() || c.wrappers.back() != program_;
    }

private:
    std::vector<size_t> starts_;  // the sizes of the records that really run
    std::string program_;         // the program the chain ends at
    uint32_t depth_ = 0;
};

// The names of the functions a list defines, at any depth.
void function_names(const ShellList& list, std::vector<std::string>& out) {
    for (const auto& item : list.items)
        for (const auto& pipeline : item.pipelines)
            for (const auto& c : pipeline.commands) {
                if (c.kind == ShellCommand::Kind::Function) out.push_back(c.compound().name);
                for (const auto& l : c.lists) function_names(l, out);
            }
}

// The reading of the line, command by command: why a pass would certify
// less than the whole suite.
// What the runners receive (option variables, loaders), however the line,
// an earlier call of the turn or the session set it: judged for every line,
// the configured one too.
std::optional<std::string> judge_line_settings(const CommandReading& reading, const SuiteRunContext& ctx,
                                               const std::optional<DecidingRun>& deciding,
                                               const std::vector<const RunnerTable*>& runners) {
    bool unknown_setting = false;
    const Settings settings = line_settings(reading, ctx, unknown_setting, [&](const ReadCommand& c) {
        return runner_words(c).has_value() || (deciding && c.program == deciding->program);
    });
    if (unknown_setting) return std::string("the line sets a variable whose name or value only running it tells");
    const bool wrapper = has_runner(runners, {&kMake, &kPackageScript}) ||
                         (deciding && std::none_of(reading.commands().begin(), reading.commands().end(),
                                                   [&](const ReadCommand& c) {
                                                       return c.program == deciding->program && runner_words(c);
                                                   }));
    return judge_settings(settings, runners, ctx, wrapper);
}

struct LineFindings {
    bool lines_dropped = false;
    // The fewest lines a dropping filter keeps; unknown once one does not say.
    uint64_t filter_keeps = 0;
    bool keeps_known = true;
    std::vector<std::string> option_files;
};
std::optional<std::string> judge_line(const CommandReading& reading, const SuiteRunContext& ctx,
                                      const std::optional<DecidingRun>& deciding, LineFindings& found) {
    std::vector<const RunnerTable*> runners;
    // A call of the line's own function runs what its body holds, which the
    // walk lists on its own.
    std::vector<std::string> functions;
    function_names(reading.script().list, functions);
    // The walk lists a launcher's command once for each way its options may
    // be read (`nice -n 10 pytest` also as running "10"); the launcher reads
    // them one way, and only that command runs.
    PhantomReadings phantoms;
    // A file the line reads into its shell that the turn did not change is
    // the user's setup, as the session's environment is (a virtual
    // environment's activate script): what it runs is not judged here.
    std::optional<uint32_t> setup_depth;
    for (const ReadCommand& c : reading.commands()) {
        if (setup_depth && c.depth > *setup_depth) continue;
        setup_depth.reset();
        if ((c.program == "source" || c.program == ".") && c.wrappers.empty() && c.fields.size() >= 2 &&
            c.fields[1].known && !ctx.root.empty() && !turn_wrote(in_workspace(c.fields[1].value, ctx), ctx))
            setup_depth = c.depth;
        if (phantoms.skip(c)) continue;
        if (!c.name_known()) return std::string("the line runs a command whose name only running it tells");
        // A substitution's output becomes words, unless it writes to the
        // run's error output, which the run's output holds too.
        if (c.in_substitution) {
            if (std::any_of(c.redirects.begin(), c.redirects.end(), [](const ReadRedirect& r) {
                    return (r.op == ">&" || r.op == ">") && (r.target == "2" || r.target == "/dev/stderr");
                }))
                return fmt::format("another command can print a test summary: {}", c.program);
            continue;
        }
        const auto rw = runner_words(c);
        if (rw) {
            runners.push_back(rw->table);
            for (const ReadField& f : c.fields)
                if (!f.known && !value_only_unknown(*rw->table, f.value))
                    return fmt::format("the run's options are not known before it runs: {}", c.written());
            RunnerWords judged{rw->table, without_build_folder(*rw, ctx)};
            judged.words = without_whole_paths(judged, ctx);
            if (auto why = judge_words(*rw->table, judged.words)) return why;
            // `go test` without a package tests the folder's package alone.
            if (rw->table == &kGo && !ctx.root.empty() && !names_a_package(kGo, judged.words) &&
                !module_has_one_package(ctx.root))
                return std::string("the run tested one package");
            if (auto why = installed_runner_written(*rw->table, ctx)) return why;
            for (const std::string& file : option_named_files(*rw)) {
                found.option_files.push_back(file);
                if (!ctx.root.empty() && turn_wrote(in_workspace(file, ctx).lexically_normal(), ctx))
                    return fmt::format("the run reads {}, which changed during this turn", file);
            }
        }
        // The runner's own summary stays in what the run printed (another
        // command may write its output where it likes).
        // (`exec >FILE` sends the rest of the line there.)
        const bool runs_suite = rw || (deciding && c.program == deciding->program) || c.program == "exec";
        for (const ReadRedirect& r : c.redirects)
            if (runs_suite && writes_standard_output(r) && r.target != "/dev/stderr")
                return fmt::format("the run's output was redirected to {}", r.target);
        if (rw) continue;
        if (c.input_piped) {
            const LineFilter filter = line_filter(c);
            if (!filter.is) return fmt::format("the run's output went through {}", c.program);
            found.lines_dropped = found.lines_dropped || filter.drops;
            if (filter.drops) {
                found.keeps_known = found.keeps_known && filter.keeps > 0;
                found.filter_keeps =
                    found.filter_keeps == 0 ? filter.keeps : std::min(found.filter_keeps, filter.keeps);
            }
            continue;
        }
        if (is_one_of(c.program, kEchoes)) {
            std::string said;
            for (size_t i = 1; i < c.fields.size(); ++i) {
                if (!c.fields[i].known) return fmt::format("another command can print a test summary: {}", c.written());
                // Each word, and each line of it, as the summary reader
                // would see it printed (printf's "\n" is a line end too).
                said += text::replace_all(c.fields[i].value, "\\n", "\n");
                said += '\n';
            }
            if (runner_report::read_test_report(said).recognised() || counts_results(said))
                return fmt::format("another command can print a test summary: {}", c.program);
            continue;
        }
        if (is_one_of(c.program, kPrinters))
            return fmt::format("another command can print a test summary: {}", c.program);
        if (is_one_of(c.program, kQuietSteps) || runs_quiet_python_module(c)) continue;
        if (c.fields.size() == 1 && std::find(functions.begin(), functions.end(), c.fields[0].value) != functions.end())
            continue;
        if (deciding && c.program == deciding->program) continue;  // a wrapper script that runs the suite
        return fmt::format("another command can print a test summary: {}", c.program);
    }
    if (deciding) {
        if (!deciding->place_known) return std::string("the run's folder is not known before it runs");
        if (auto why = judge_folder(*deciding, ctx)) return why;
    }
    if (auto target = compound_redirect(reading.script().list))
        return fmt::format("the run's output was redirected to {}", *target);
    return judge_line_settings(reading, ctx, deciding, runners);
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// When a runner ran but its status does not decide the line: the command
// whose status the line ends with, when the walk shows one plainly (the
// last command of the line that decides it), as a reason that says what
// would make it the run's.
std::optional<std::string> status_owner(const CommandReading& reading) {
    const ReadCommand* owner = nullptr;
    for (const ReadCommand& c : reading.commands())
        if (c.decides_status && c.wrappers.empty() && !c.in_substitution && c.depth == 0 && c.name_known())
            owner = &c;
    if (!owner || runner_words(*owner)) return std::nullopt;
    if (owner->input_piped && line_filter(*owner).is)
        return fmt::format("the line's status is {}'s, not the test run's: `set -o pipefail` before the line would "
                           "make it the run's",
                           owner->program);
    return fmt::format("the line's status is {}'s, not the test run's", owner->program);
}

}  // namespace

SuiteRun judge_suite_run(const CommandReading& reading, const SuiteRunContext& context) {
    SuiteRun out;
    const auto deciding = deciding_test_run(reading, context.root, context.writes);
    out.decides = deciding.has_value();
    bool output_decides = false;
    for (const ReadCommand& c : reading.commands()) {
        const auto rw = runner_words(c);
        if (!rw) continue;
        out.runner_ran = true;
        const uint32_t bits = reporter_of(*rw);
        out.reporters |= bits;
        output_decides = output_decides || bits == 0;
    }
    // A runner whose summary forms the line does not tell (a wrapper, make):
    // what it printed decides, whoever printed it.
    if (output_decides || !out.decides) out.reporters = 0;
    out.runner_ran = out.runner_ran || out.decides;
    if (!out.runner_ran) return out;
    LineFindings found;
    if (!out.decides) {
        out.not_verified = "the line's status does not come from the test run";
        // A more telling reason, when the line shows one: whose status the
        // line ends with, else what else in it could print a summary.
        if (auto owner = status_owner(reading)) out.not_verified = owner;
        else if (auto why = judge_line(reading, context, std::nullopt, found)) out.not_verified = why;
        return out;
    }
    if (context.configured && trimmed(*context.configured) == trimmed(reading.line())) {
        // The suite as written; what its runners receive is still judged.
        std::vector<const RunnerTable*> runners;
        for (const ReadCommand& c : reading.commands())
            if (const auto rw = runner_words(c)) runners.push_back(rw->table);
        out.not_verified = judge_line_settings(reading, context, deciding, runners);
        return out;
    }
    out.not_verified = judge_line(reading, context, deciding, found);
    out.lines_dropped = found.lines_dropped;
    out.filter_keeps = found.keeps_known ? found.filter_keeps : 0;
    out.option_files = std::move(found.option_files);
    return out;
}

std::vector<std::string> persistent_option_settings(const CommandReading& reading) {
    std::vector<std::string> out;
    auto option_variable = [](std::string_view word) {
        const std::string_view name = option_key(word);
        return name == "LD_PRELOAD" || name == "PYTHONPATH" || name == "NODE_OPTIONS" || name == "PYTEST_PLUGINS" ||
               find_runner_option_variable(name) != nullptr;
    };
    for (const ReadCommand& c : reading.commands()) {
        const Words w = values_from(c, 0);
        if (c.program == "export")
            for (size_t i = 1; i < w.size(); ++i)
                if (option_variable(w[i]) && w[i].find('=') != std::string::npos) out.push_back(w[i]);
        if (c.program == "go" && w.size() > 3 && w[1] == "env" && w[2] == "-w")
            for (size_t i = 3; i < w.size(); ++i)
                if (w[i].find('=') != std::string::npos) out.push_back(w[i]);
        if (is_one_of(c.program, {"npm", "pnpm", "yarn"}) && w.size() > 3 && w[1] == "config" && w[2] == "set") {
            const std::string& kv = w[3];
            const size_t eq = kv.find('=');
            out.push_back(eq == std::string::npos ? fmt::format("npm_config_{}={}", kv, w.size() > 4 ? w[4] : "")
                                                  : fmt::format("npm_config_{}", kv));
        }
    }
    return out;
}

}  // namespace brenwick::security
