// The test-run decision: whether a successful exit of a command line proves
// that a test suite ran and passed. The turn's receipt rests on it, so it
// reads the line's one reading (command_reading.hpp): the walk's records, in
// the order bash runs them, with their words expanded as bash hands them
// over and the status path the walk stamped on each (status_path.hpp). Only
// a command whose failure fails the line counts, under its own name (not a
// function, alias or `hash -p` entry of the line), with nothing before it
// that may end the line on its own terms.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/shell_names.hpp"
#include "security/command_class.hpp"
#include "security/command_reading.hpp"
#include "security/path_canon.hpp"
#include "shell/shell_walk.hpp"
#include "shell/status_path.hpp"
#include "security/suite_run.hpp"
#include "shell/word_set.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;
using Names = std::initializer_list<std::string_view>;
using Args = std::vector<std::string>;

// The kernel stamps change times from a clock that trails the system clock
// by up to a tick, and some file systems keep whole seconds only; a change
// this close before the turn began counts as the turn's.
constexpr std::chrono::seconds kFileClockSlack{1};

bool is_one_of(std::string_view w, Names set) { return std::find(set.begin(), set.end(), w) != set.end(); }

// Programs that are themselves test runners.
const Names kRunners = {"pytest", "py.test", "vitest", "jest", "ctest", "mocha", "tox", "nox", "rspec", "phpunit"};
// Package managers whose "test" script runs the project's suite.
const Names kPackageManagers = {"npm", "yarn", "pnpm", "bun"};
// Python modules that run a suite.
const Names kPythonTestModules = {"pytest", "py.test", "unittest", "nose", "nose2", "tox", "nox"};
// Names that stand for a runner the user installed. Written as a path into
// the workspace, such a name is only a file that happens to carry it.
const Names kInstalledTools = {"pytest", "py.test", "vitest", "jest", "ctest", "mocha", "tox",  "nox",
                                   "cargo",  "go",      "vite",   "flutter", "dart", "deno", "make", "npm",
                                   "yarn",   "pnpm",    "bun",    "node",    "ruby", "php",  "perl", "rspec"};

// Programs for which a first argument "test" names a file, a message or a
// topic, not a suite: probes and viewers, file and package commands, shell
// builtins, editors, version control.
const Names kNotTestDrivers = {
    // probes and viewers
    "ls", "fd", "rg", "ag", "wc", "nl", "du", "id", "ps", "ss", "cat", "pwd", "env", "tree", "find", "grep",
    "head", "tail", "less", "more", "stat", "file", "lsof", "curl", "wget", "echo", "which", "uname", "pgrep",
    "printf", "command", "netstat", "printenv", "sed", "awk", "sort", "uniq", "cut", "tr", "diff", "cmp", "od",
    "xxd", "strings", "basename", "dirname", "realpath", "readlink", "whereis", "whatis", "man", "info", "help",
    "type", "hash", "bat", "jq", "yq", "egrep", "fgrep", "column", "fold", "rev", "tac", "yes",
    // file commands
    "mkdir", "rmdir", "rm", "touch", "cp", "mv", "ln", "chmod", "chown", "chgrp", "install", "truncate", "tee",
    "dd", "mktemp", "rsync", "scp", "tar", "zip", "unzip", "gzip", "gunzip", "xz", "shred", "unlink", "mkfifo",
    // shell builtins and trivial programs
    "cd", "pushd", "popd", "true", "false", ":", "export", "unset", "set", "exit", "return", "shift", "read",
    "source", ".", "alias", "unalias", "sleep", "kill", "wait", "trap", "ulimit", "umask", "declare", "local",
    "readonly", "typeset", "let", "shopt", "builtin", "exec", "xargs", "watch", "nohup",
    // package managers' non-test commands, editors, version control, containers
    "pip", "pip3", "apt", "apt-get", "brew", "dnf", "yum", "apk", "gem", "conda", "vi", "vim", "nvim", "nano",
    "emacs", "code", "subl", "open", "xdg-open", "git", "hg", "svn", "docker", "podman", "kubectl", "ssh"};

// Per-program options. `values`: options that take the next word.
// `listing`: options after which the program only lists, describes or
// builds, running no test (compared case-sensitively, before any "=").
// `listing_subcommands`: a first argument that does the same.
// `excludes`: an option whose value "test" leaves the tests out.
// `cluster_values`: the program reads clustered short options ("-qV"); the
// letters that take a value and end a cluster.
// `goals`: the program takes a list of goals, any of which may run the
// tests; otherwise only its first positional argument can.
// `test_goals`: the goal or subcommand names that run tests ("test" when
// none are given); `suffixed_goals`: names ending "-test" or "_test" run
// tests too (`just core-test`).
// `long_prefixes`: the program takes any unambiguous start of a long option
// (`make --dry` is `--dry-run`), so a start of a listing option lists.
struct ToolOptions {
    std::string_view program;
    Names values;
    Names listing;
    Names listing_subcommands = {};
    Names excludes = {};
    std::string_view cluster_values = {};
    bool goals = false;
    Names test_goals = {};
    bool suffixed_goals = false;
    bool long_prefixes = false;
};

const Names kPytestListing = {"-V",         "--version",           "--collect-only", "--co", "--collectonly",
                                  "--fixtures", "--fixtures-per-test", "--markers",      "--setup-plan",
                                  "--setup-only"};
const Names kMavenValues = {"-f", "--file", "-s", "--settings", "-gs", "--global-settings", "-P",
                                "--activate-profiles", "-pl", "--projects", "-rf", "--resume-from", "-T",
                                "--threads", "-l", "--log-file", "-D", "-t", "--toolchains"};
const Names kMavenListing = {"-v", "--version", "-DskipTests", "-Dmaven.test.skip"};
const Names kGradleValues = {"-x", "--exclude-task", "-p", "--project-dir", "-b", "--build-file", "-c",
                                 "--settings-file", "-g", "--gradle-user-home", "-I", "--init-script", "-D", "-P"};
const Names kGradleListing = {"--dry-run", "-m", "-v", "--version"};
const Names kMakeValues = {"-C", "--directory", "-f", "--file", "--makefile", "-I", "--include-dir", "-o",
                               "--old-file", "-W", "--what-if"};
// Dry runs, questions and touching run no recipe; ignoring errors makes a
// failing recipe pass.
const Names kMakeListing = {"-n", "--just-print", "--dry-run", "--recon", "-q", "--question", "-t", "--touch",
                                "-i", "--ignore-errors", "-v", "--version"};
// make's short options that take a value, which ends a cluster ("-j4", "-Cdir").
constexpr std::string_view kMakeClusterValues = "CfIoWEjlO";
const Names kMakeGoals = {"test", "tests", "check"};
// Lifecycle phases that run the unit tests on the way.
const Names kMavenGoals = {"test", "verify", "package", "install", "integration-test"};

const ToolOptions kToolOptions[] = {
    {"pytest", {}, kPytestListing, {}, {}, "kmpcorWn"},
    {"py.test", {}, kPytestListing, {}, {}, "kmpcorWn"},
    {"jest", {}, {"-v", "--version", "--listTests", "--showConfig"}},
    {"vitest", {}, {"-v", "--version"}, {"list"}},
    {"mocha", {}, {"-V", "--version", "--list-reporters", "--list-interfaces", "--dry-run"}},
    {"ctest", {}, {"-N", "--show-only", "--print-labels", "--version"}},
    {"tox",
     {"-e", "-c", "--conf", "--workdir", "-x", "--override"},
     {"-l", "--listenvs", "-a", "--listenvs-all", "--showconfig", "--help-ini", "--hi", "--version"},
     {"list", "l", "config", "c", "depends", "de", "quickstart", "q", "exec", "e"}},
    {"nox", {}, {"-l", "--list", "--list-sessions", "--usage", "--version"}},
    {"rspec", {}, {"--dry-run", "-v", "--version", "--init"}},
    {"phpunit", {}, {"--list-tests", "--list-tests-xml", "--list-groups", "--list-suites", "--version"}},
    {"cargo",
     {"-Z", "-C", "--config", "--color", "-p", "--package", "-j", "--jobs", "--manifest-path"},
     {"--no-run", "--list", "-V", "--version"}, {}, {}, {}, false, {"test", "t"}},
    {"go", {"-C"}, {"-list", "--list", "-c", "-n"}},
    {"dotnet", {}, {"--list-tests", "-t"}},
    {"mvn", kMavenValues, kMavenListing, {}, {}, {}, true, kMavenGoals},
    {"mvnw", kMavenValues, kMavenListing, {}, {}, {}, true, kMavenGoals},
    {"gradle", kGradleValues, kGradleListing, {}, {"-x", "--exclude-task"}, {}, true, {"test", "check"}},
    {"gradlew", kGradleValues, kGradleListing, {}, {"-x", "--exclude-task"}, {}, true, {"test", "check"}},
    {"make", kMakeValues, kMakeListing, {}, {}, kMakeClusterValues, true, kMakeGoals, false, true},
    {"gmake", kMakeValues, kMakeListing, {}, {}, kMakeClusterValues, true, kMakeGoals, false, true},
    {"just", {"-f", "--justfile", "-d", "--working-directory", "--set"}, {"-l", "--list", "-n", "--dry-run",
     "--summary", "--show", "-s", "--evaluate", "--dump"}, {}, {}, {}, true, {"test", "check"}, true},
    // A project's own task runner (`./run core-test`).
    {"run", {}, {}, {}, {}, {}, false, {"test"}, true},
    {"zig", {}, {}, {}, {}, {}, true},
    {"rake",
     {"-f", "--rakefile", "-C", "--directory", "-I", "--libdir", "-r", "--require"},
     {"-T", "--tasks", "-n", "--dry-run", "-P", "--prereqs", "-W", "--where", "-D", "--describe"},
     {}, {}, {}, true},
    {"sbt", {}, {}, {}, {}, {}, true},
    {"ant", {"-f", "-buildfile", "--file", "-lib", "-logfile", "-l"}, {"-p", "-projecthelp", "-version"},
     {}, {}, {}, true},
};

// Asking for help or a version never runs tests, whatever the program.
const Names kGenericListing = {"--help", "-h", "--version"};

const ToolOptions* tool_options(std::string_view program) {
    for (const auto& t : kToolOptions)
        if (t.program == program) return &t;
    return nullptr;
}

// An option word without its "=value".
std::string_view option_key(std::string_view arg) {
    const size_t eq = arg.find('=');
    return eq == std::string_view::npos ? arg : arg.substr(0, eq);
}

// Every argument (those after "--" too: a package script passes them on to
// its runner) is looked at.
bool lists_only(const ToolOptions* tool, const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (!a.starts_with('-') || a.size() < 2) continue;
        const std::string_view key = option_key(a);
        if (is_one_of(key, kGenericListing)) return true;
        if (!tool) continue;
        if (is_one_of(key, tool->listing)) return true;
        if (tool->long_prefixes && key.starts_with("--") && key.size() > 2 &&
            std::any_of(tool->listing.begin(), tool->listing.end(),
                        [&](std::string_view l) { return l.starts_with("--") && l.starts_with(key); }))
            return true;
        if (is_one_of(a, tool->excludes) && i + 1 < args.size() && text::ascii_lower(args[i + 1]) == "test")
            return true;
        if (!tool->cluster_values.empty() && !a.starts_with("--") && a.find('=') == std::string_view::npos) {
            for (char c : a.substr(1)) {
                if (tool->cluster_values.find(c) != std::string_view::npos) break;
                if (is_one_of(std::string(1, '-') + c, tool->listing) || c == 'h') return true;
            }
        }
    }
    return false;
}

// A variable the line sets, as the shell leaves it: its value, or none when
// the text cannot tell it (an expansion).
struct SetVariable {
    std::string name;
    std::optional<std::string> value;
};
using Variables = std::vector<SetVariable>;

// Whether options the runner reads from a variable of the line list only or
// ignore failures. A value the text cannot tell proves nothing either.
bool variables_list_only(const ToolOptions& tool, const Variables& vars, const Args& args) {
    for (const RunnerOptionVariable& v : runner_option_variables()) {
        if (std::find(v.programs.begin(), v.programs.end(), tool.program) == v.programs.end()) continue;
        auto lists = [&](const std::optional<std::string>& value) {
            return !value || lists_only(&tool, runner_option_words(v, *value));
        };
        for (const SetVariable& set : vars)
            if (set.name == v.name && lists(set.value)) return true;
        if (!v.letters) continue;
        for (const std::string& a : args)
            if (a.size() > v.name.size() && a.starts_with(v.name) && a[v.name.size()] == '=' &&
                lists(a.substr(v.name.size() + 1)))
                return true;
    }
    return false;
}

// A package script passes its arguments on to a runner it does not name:
// any runner's long listing option there (`npm test -- --listTests`) counts.
bool forwards_listing_option(const Args& args) {
    for (const std::string& a : args) {
        if (!a.starts_with("--")) continue;
        for (const auto& t : kToolOptions)
            if (is_one_of(t.program, kRunners) && is_one_of(option_key(a), t.listing)) return true;
    }
    return false;
}

// Lower-cased arguments that are not options or options' values, up to "--".
std::vector<std::string> positional_arguments(const ToolOptions& tool, const Args& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (a.starts_with('-') && a.size() > 1) {
            if (is_one_of(a, tool.values)) ++i;
            continue;
        }
        if (a.starts_with('+')) continue;  // a toolchain choice (`cargo +nightly test`)
        out.push_back(text::ascii_lower(a));
    }
    return out;
}

bool is_test_goal(const ToolOptions& tool, std::string_view goal) {
    if (tool.test_goals.size() == 0 ? goal == "test" : is_one_of(goal, tool.test_goals)) return true;
    return tool.suffixed_goals && (goal.ends_with("-test") || goal.ends_with("_test"));
}

// `cmake --build DIR --target test` (or `-t`, `--target=test`, several
// targets after one option): the generated target that runs ctest.
bool builds_test_target(const Args& args) {
    if (std::find(args.begin(), args.end(), "--build") == args.end()) return false;
    bool in_targets = false;
    for (const std::string& a : args) {
        if (a.starts_with("--target=")) {
            in_targets = false;
            if (is_one_of(a.substr(9), {"test", "check", "RUN_TESTS"})) return true;
            continue;
        }
        if (a == "--target" || a == "-t") {
            in_targets = true;
            continue;
        }
        if (a.starts_with('-')) in_targets = false;
        else if (in_targets && is_one_of(a, {"test", "check", "RUN_TESTS"})) return true;
    }
    return false;
}

// A file name of a test module or script: test, tests, test_x, x_test,
// x.test.js, x_spec.rb, or anything in a test folder.
bool looks_like_test_script(std::string_view path) {
    const std::string p = text::ascii_lower(path);
    const auto parts = text::split(p, '/');
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (is_one_of(parts[i], {"test", "tests", "__tests__", "spec"})) return true;
    const std::string_view name = parts.empty() ? std::string_view() : std::string_view(parts.back());
    const std::string_view stem = name.substr(0, name.find('.'));
    return stem == "test" || stem == "tests" || stem.starts_with("test_") || stem.starts_with("test-") ||
           stem.ends_with("_test") || stem.ends_with("_spec") || name.find(".test.") != std::string_view::npos ||
           name.find(".spec.") != std::string_view::npos;
}

// A program of the project named for its tests: `./scripts/test`,
// `test_all.sh`, `./test.sh`. A bare `test` is the shell's builtin.
bool is_test_named_program(std::string_view word) {
    const std::string name = program_name(word);
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (stem == "test") return word.find('/') != std::string_view::npos || name != "test";
    return stem == "tests" || stem.starts_with("test_") || stem.starts_with("test-") || stem.ends_with("_tests") ||
           stem.ends_with("-tests");
}

bool is_python(std::string_view name) { return is_python_program(name); }

// How an interpreter's command line names what it runs.
struct Interpreter {
    std::string_view name;
    Names code;    // the program text follows: no script or module is run
    Names values;  // options that take a value (next word, or joined)
    // Clustered short options ("-ne 'code'"): letters that bring program
    // text, and letters that take a value and end the cluster.
    std::string_view cluster_code = {};
    std::string_view cluster_values = {};
};
const Interpreter kInterpreters[] = {
    {"node", {"-e", "--eval", "-p", "--print"},
     {"-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions", "--input-type",
      "--env-file"}},
    {"ruby", {"-e"}, {"-I", "-r", "-C", "-E", "-F"}, "e", "IrCEFx"},
    {"php", {"-r"}, {"-d", "-c", "-z"}},
    {"perl", {"-e", "-E"}, {"-I", "-M", "-m"}, "eE", "IMmx"},
};

const Interpreter* interpreter(std::string_view name) {
    for (const auto& in : kInterpreters)
        if (in.name == name) return &in;
    return nullptr;
}

// The option word brings program text (`node -e`, `perl -ne`).
bool is_code_option(const Interpreter& in, std::string_view a) {
    if (is_one_of(option_key(a), in.code)) return true;
    if (a.starts_with("--")) return false;
    if (std::any_of(in.code.begin(), in.code.end(), [&](std::string_view o) { return o.size() == 2 && a.starts_with(o); }))
        return true;
    for (char c : a.substr(1)) {
        if (in.cluster_values.find(c) != std::string_view::npos) return false;
        if (in.cluster_code.find(c) != std::string_view::npos) return true;
    }
    return false;
}

bool program_runs_tests(const std::string& name, std::string_view word, const Args& args, const Variables& vars);


// The script an interpreter runs and its arguments, then whether it is a
// test file or a script asked to run tests (`python manage.py test`).
bool script_runs_tests(const Args& args, size_t script_at, const Variables& vars) {
    if (script_at >= args.size() || args[script_at] == "-") return false;
    const std::string& script = args[script_at];
    const Args rest(args.begin() + static_cast<long>(script_at) + 1, args.end());
    if (looks_like_test_script(script)) return !lists_only(nullptr, rest);
    // A runner's own entry installed under node_modules
    // (`node node_modules/jest/bin/jest.js`) is that runner.
    if (const std::string entry = installed_runner_entry(script); !entry.empty())
        return program_runs_tests(entry, entry, rest, vars);
    // A script that carries a runner's name is a file, not the installed runner.
    const std::string name = program_name(script);
    if (is_one_of(name, kInstalledTools) || is_python(name)) return false;
    return program_runs_tests(name, script, rest, vars);
}

// Python reads clustered short options ("-Bm pytest", "-cprint(1)"): -c ends
// the options with program text (what follows is that program's argv), -m
// with a module name.
// `module`, when given, receives the test module named by -m.
bool python_runs_tests(const Args& args, const Variables& vars, std::string* module_out = nullptr) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return script_runs_tests(args, i + 1, vars);
        if (!a.starts_with('-') || a == "-") return script_runs_tests(args, i, vars);
        if (a.starts_with("--")) {
            if (a == "--check-hash-based-pycs") ++i;
            continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
            const char c = a[k];
            if (c == 'c') return false;
            if (c == 'm') {
                std::string module;
                size_t rest_at = i + 1;
                if (k + 1 < a.size()) {
                    module = a.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    module = args[i + 1];
                    rest_at = i + 2;
                }
                module = text::ascii_lower(module);
                if (!is_one_of(module, kPythonTestModules)) return false;
                if (module_out) *module_out = module;
                const Args rest(args.begin() + static_cast<long>(rest_at), args.end());
                if (is_one_of(module, kRunners)) return program_runs_tests(module, module, rest, vars);
                return !lists_only(nullptr, rest);
            }
            if (c == 'W' || c == 'X') {
                if (k + 1 == a.size()) ++i;
                break;
            }
        }
    }
    return false;
}

bool interpreter_runs_tests(const Interpreter& in, const Args& args, const Variables& vars) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") return script_runs_tests(args, i + 1, vars);
        if (!a.starts_with('-') || a == "-") return script_runs_tests(args, i, vars);
        if (is_code_option(in, a)) return false;
        if (is_one_of(a, in.values)) ++i;
    }
    return false;
}

bool program_runs_tests(const std::string& name, std::string_view word, const Args& args, const Variables& vars) {
    if (name == "[" || (name == "test" && word.find('/') == std::string_view::npos)) return false;
    const ToolOptions* tool = tool_options(name);
    if (lists_only(tool, args)) return false;
    if (tool && variables_list_only(*tool, vars, args)) return false;
    if (is_one_of(name, kRunners)) {
        if (!tool) return true;
        const auto pos = positional_arguments(*tool, args);
        return pos.empty() || !is_one_of(pos[0], tool->listing_subcommands);
    }
    if (is_one_of(name, kPackageManagers)) {
        if (forwards_listing_option(args)) return false;
        // A run over a monorepo's members names the script after the
        // package manager's own words: `pnpm -r test`, `yarn workspaces run
        // test`, `yarn workspaces foreach --all run test`.
        size_t k = 0;
        if (name == "pnpm")
            while (k < args.size() && is_one_of(args[k], {"-r", "--recursive"})) ++k;
        if (name == "yarn" && !args.empty() && args[0] == "workspaces") {
            k = 1;
            if (k < args.size() && args[k] == "foreach")
                while (++k < args.size() && args[k] != "run" && args[k].starts_with('-')) {
                }
        }
        const std::string a0 = k < args.size() ? text::ascii_lower(args[k]) : std::string();
        const std::string a1 = k + 1 < args.size() ? text::ascii_lower(args[k + 1]) : std::string();
        return a0 == "t" || a0 == "test" ||
               ((a0 == "run" || a0 == "run-script") &&
                (a1 == "test" || a1 == "jest" || a1 == "vitest" || a1.starts_with("test:")));
    }
    if (is_python(name)) return python_runs_tests(args, vars);
    if (const Interpreter* in = interpreter(name)) {
        // Node's own runner, unless program text is what runs.
        if (name == "node" && std::find(args.begin(), args.end(), "--test") != args.end())
            return std::none_of(args.begin(), args.end(), [&](const std::string& a) {
                return a.starts_with('-') && is_code_option(*in, a);
            });
        return interpreter_runs_tests(*in, args, vars);
    }
    if (is_test_named_program(word)) return true;
    if (is_one_of(name, kNotTestDrivers)) return false;
    if (name == "cmake") return builds_test_target(args);
    if (!tool) return first_positional_argument(args) == "test";
    const auto pos = positional_arguments(*tool, args);
    if (tool->goals) return std::any_of(pos.begin(), pos.end(), [&](const std::string& g) { return is_test_goal(*tool, g); });
    return !pos.empty() && is_test_goal(*tool, pos[0]);
}

// ---- the line, as the one reading's records tell it -----------------------

bool sets_variable(std::string_view assignment, std::string_view var) {
    return assignment.starts_with(var) && assignment.size() > var.size() &&
           (assignment[var.size()] == '=' || assignment.substr(var.size()).starts_with("+="));
}
bool sets_search_path(std::string_view assignment) {
    return sets_variable(assignment, "PATH") || sets_variable(assignment, "CDPATH");
}

// Builtins whose NAME=value operands set variables.
const WordSet kDeclarers = {"export", "declare", "typeset", "local", "readonly"};
// Programs whose operands the line may write or make runnable.
const WordSet kFileWriters = {"cp", "mv", "ln", "install", "tee", "chmod", "dd"};
// Redirections that write their target.
const WordSet kWritingRedirects = {">", ">>", ">|", "&>", "&>>", "<>"};

std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What the whole line does that a runner's verdict rests on, wherever it
// does it: whether it sets PATH or CDPATH, the runner option variables it
// sets (a value only running tells is none), and the last path components of
// the files it writes or makes runnable.
struct LineFacts {
    bool search_path_set = false;  // PATH or CDPATH
    bool cdpath_set = false;
    Variables variables;
    std::vector<std::string> written;

    void note_assignment(std::string_view word, bool known) {
        if (sets_search_path(word)) search_path_set = true;
        if (sets_variable(word, "CDPATH")) cdpath_set = true;
        const size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0) return;
        std::string_view name = word.substr(0, eq);
        if (name.ends_with('+')) name.remove_suffix(1);
        if (find_runner_option_variable(name))
            variables.push_back({std::string(name), known ? std::optional(std::string(word.substr(eq + 1))) : std::nullopt});
    }

    // The operands of a file-writing program, and dd's "of=" file.
    void note_writes(std::string_view program, const ReadCommand& c) {
        for (size_t i = 1; i < c.fields.size(); ++i) {
            std::string_view v = c.fields[i].value;
            if (program == "dd") {
                if (!v.starts_with("of=")) continue;
                v.remove_prefix(3);
            } else if (v.starts_with("--target-directory=")) {
                v.remove_prefix(19);
            } else if (v.starts_with('-') && v.size() > 1) {
                continue;
            }
            written.push_back(last_component(v));
        }
    }
};

std::vector<std::string> field_values(const ReadCommand& c) {
    std::vector<std::string> out;
    out.reserve(c.fields.size());
    for (const auto& f : c.fields) out.push_back(f.value);
    return out;
}

LineFacts line_facts(const CommandReading& reading) {
    LineFacts facts;
    for (const ReadAssignment& a : reading.shell_assignments()) facts.note_assignment(a.word, !a.expands);
    for (const ReadCommand& c : reading.commands()) {
        for (size_t i = 0; i < c.assignments.size(); ++i)
            facts.note_assignment(c.assignments[i], !c.assignment_expands(i));
        for (const ReadRedirect& r : c.redirects)
            if (kWritingRedirects.contains(r.op)) facts.written.push_back(last_component(r.target));
        // The records past a wrapper repeat the words of the one before it.
        if (!c.wrappers.empty()) continue;
        const bool declares = kDeclarers.contains(c.program);
        // `env NAME=value`, `sudo NAME=value`, `export NAME=value`: the
        // program's own words are looked for only when some word assigns.
        std::optional<size_t> at;
        for (size_t i = 1; i < c.fields.size(); ++i) {
            const ReadField& f = c.fields[i];
            if (f.value.find('=') == std::string::npos) continue;
            if (!at && !declares) at = program_word_index(field_values(c)).value_or(c.fields.size());
            if (declares || i < *at) facts.note_assignment(f.value, f.known);
            else if (sets_search_path(f.value)) {
                facts.search_path_set = true;
                if (sets_variable(f.value, "CDPATH")) facts.cdpath_set = true;
            }
        }
        if (kFileWriters.contains(c.program)) facts.note_writes(c.program, c);
    }
    return facts;
}

// `trap` with an action (not `trap`, `trap -l`, `trap -p …` or `trap - SIG`).
bool sets_trap(const ReadCommand& c) {
    size_t i = 1;
    if (i < c.fields.size() && c.fields[i].value == "--") ++i;
    if (i >= c.fields.size()) return false;
    const ReadField& first = c.fields[i];
    if (!first.known) return true;
    if (is_one_of(first.value, {"-l", "-p", "-lp", "-pl"})) return false;
    return first.value != "-";
}

// The command can end the line with a status of its own before what comes
// after it runs: a trap, an `exit` (or a function's or sourced file's
// `return`) with its own status (a bare one after `||` keeps the failure
// that led to it), an `exec` of another program.
bool may_end_line(const ReadCommand& c) {
    if (c.in_substitution || c.fields.empty()) return false;
    if (!c.name_known()) return false;
    // Compared as a view: against a literal that checks the length first.
    const std::string_view program = c.program;
    if (program == "trap") return sets_trap(c);
    if (program == "exit" || program == "logout" || program == "return") {
        if (c.fields.size() == 1) return !c.after_failure;
        return exits_with_own_status(c.fields[1].value, true, !c.fields[1].known);
    }
    return program == "exec" && c.wrappers.empty() && c.fields.size() > 1;
}

bool reads_into_shell(std::string_view program) { return program == "source" || program == "."; }

// The folder a command runs in, when the walk tells one place.
struct Place {
    bool known = false;
    stdfs::path dir;  // absolute, or relative to the workspace root
};

bool is_directory_change(std::string_view name) { return is_one_of(name, {"cd", "pushd", "popd", "chdir"}); }

// A `cd DIR` / `pushd DIR` whose operand is written out: any other form (no
// operand, "-", `popd`, an expansion, a tilde) leads where only the
// environment tells, and the folders after it count as not known.
bool literal_directory_change(const ReadCommand& c) {
    if (c.program == "popd" || c.written().find('~') != std::string::npos) return false;
    size_t operands = 0;
    for (size_t i = 1; i < c.fields.size(); ++i) {
        const ReadField& f = c.fields[i];
        if (is_one_of(f.value, {"-P", "-L", "-e", "-@", "--"})) continue;
        if (f.expanded || !f.known || f.value.empty() || f.value.starts_with('-') || f.value.starts_with('+'))
            return false;
        ++operands;
    }
    return operands == 1;
}

Place place_of(const ReadCommand& c) {
    const auto& list = c.places.list();
    if (list.size() != 1) return {};
    const Where& w = list[0];
    stdfs::path dir = w.kind == Where::Kind::Absolute ? stdfs::path("/") : stdfs::path();
    if (w.kind != Where::Kind::Workspace && w.kind != Where::Kind::Absolute) return {};
    for (const auto& part : w.components) dir /= part;
    return {true, dir};
}

// A shell's own options before its operand: the operand's index, and
// whether it reads a command string (-c) or its standard input (-s, none).
struct ShellOperand {
    size_t at;
    bool command_string = false;
};
ShellOperand shell_operand(const Args& args) {
    ShellOperand out{args.size()};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--" || a == "-") {
            out.at = i + 1;
            return out;
        }
        if (a.starts_with("--")) continue;  // a shell's long options (--norc, --login)
        if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) {
            out.at = i;
            return out;
        }
        if (a.find('c', 1) != std::string::npos) out.command_string = true;
        if (a.find_first_of("oO", 1) != std::string::npos) ++i;  // the option's name
    }
    return out;
}

class RecordJudge {
public:
    RecordJudge(const stdfs::path& root, const TurnWrites& writes, const LineFacts& facts)
        : root_(root), writes_(writes), facts_(facts) {}

    // A file the line reads into its own shell may define or trap anything.
    // One installed before the turn (a virtual environment's activate
    // script) is taken as it is; one the line or the turn wrote, or one the
    // reading cannot place, ends what the line proves there.
    bool sources_unknown_file(const ReadCommand& c) const {
        if (root_.empty() || !reads_into_shell(c.program) || !c.wrappers.empty()) return false;
        if (c.fields.size() < 2) return false;
        const ReadField& file = c.fields[1];
        const Place place = judged_place(c);
        return !file.known || file.value.find('/') == std::string::npos || !path_of(file.value, place) ||
               written_here(file.value, place);
    }

    // Whether the command, run as recorded, is a test runner whose success
    // means the tests ran and passed.
    bool runs_tests(const ReadCommand& c) const {
        if (c.fields.empty()) return false;
        const auto values = field_values(c);
        const auto at = program_word_index(values);
        if (!at || !c.fields[*at].known) return false;
        const std::string& word = values[*at];
        const std::string name = program_name(word);
        const Args args(values.begin() + static_cast<long>(*at) + 1, values.end());
        const Place place = judged_place(c);
        // eval's text and a shell's command string are records of their own.
        if (name == "eval") return false;
        if (is_shell_program(name)) {
            const ShellOperand operand = shell_operand(args);
            if (operand.command_string || operand.at >= args.size()) return false;
            // `bash scripts/test`: the script is the program.
            const Args rest(args.begin() + static_cast<long>(operand.at) + 1, args.end());
            if (!is_test_named_program(args[operand.at]) || lists_only(nullptr, rest)) return false;
            return !written_here(args[operand.at], place);
        }
        if (word.find('/') != std::string::npos && written_here(word, place)) return false;
        if (!root_.empty() && (is_one_of(name, kInstalledTools) || is_python(name))) {
            if (word.find('/') != std::string::npos) {
                if (!installed_outside_workspace(word, place)) return false;
            } else if (facts_.search_path_set && !found_on_given_path(c, word, place)) {
                return false;
            }
        }
        if (name == "ctest" && !ctest_finds_tests(args, place)) return false;
        if (is_python(name)) {
            std::string module;
            if (!python_runs_tests(args, facts_.variables, &module)) return false;
            return module.empty() || !module_shadowed(module, place);
        }
        return program_runs_tests(name, word, args, facts_.variables);
    }

    // What a command the line runs before the next tells of the places after it.
    void passed(const ReadCommand& c) {
        if (!c.wrappers.empty() || c.in_substitution) return;
        if (is_directory_change(c.program)) {
            if (!literal_directory_change(c)) unplaced_ = true;
            sourced_from_.reset();
        } else if (reads_into_shell(c.program)) {
            // A file installed before the turn (checked above) is taken as
            // it is: it leaves the folder where it was.
            sourced_from_ = place_of(c);
        }
    }

    DecidingRun deciding_run(const ReadCommand& c) const {
        const auto values = field_values(c);
        const auto at = program_word_index(values);
        const Place place = judged_place(c);
        return DecidingRun{at ? program_name(values[*at]) : std::string(), place.known, place.dir};
    }

private:
    // A CDPATH the line sets leaves no folder known (PATH changes which
    // program runs, judged where the program is found, not where).
    Place judged_place(const ReadCommand& c) const {
        if (facts_.cdpath_set || unplaced_) return Place{};
        const Place walked = place_of(c);
        return !walked.known && sourced_from_ ? *sourced_from_ : walked;
    }

    // The PATH the command receives, when the line changed it and the walk
    // tells its value (a virtual environment's activate script prepends
    // its bin folder).
    static const ShellExpander::HandedVariable* given_path(const ReadCommand& c) {
        for (const auto& v : c.handed)
            if (v.name == "PATH") return &v;
        return nullptr;
    }

    // With PATH set by the line (a sourced activate script the turn did not
    // change): the program is found along that PATH as exec finds it (an
    // empty or relative entry is the working folder), for every value the
    // line may have left PATH with, and counts when the file found is
    // outside the workspace or where tools are installed in it (a virtual
    // environment, node_modules) and the turn did not write it. Found
    // nowhere, the run fails as not found, which passes nothing.
    bool found_on_given_path(const ReadCommand& c, const std::string& word, const Place& place) const {
        const auto* path = given_path(c);
        if (!path || !path->known) return false;
        return std::all_of(path->values.begin(), path->values.end(),
                           [&](const std::string& value) { return found_on(value, word, place); });
    }
    bool found_on(const std::string& path, const std::string& word, const Place& place) const {
        constexpr auto kAnyExec = stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec;
        for (const std::string& dir : text::split(path, ':')) {
            std::string candidate;
            if (dir.empty() || !stdfs::path(dir).is_absolute()) {
                if (!place.known) return false;
                candidate = (dir.empty() ? std::string(".") : dir) + "/" + word;
            } else {
                candidate = (stdfs::path(dir) / word).string();
            }
            const auto p = path_of(candidate, place);
            if (!p) return false;
            // A file there that is not runnable yet may be made so by the
            // line (chmod): any file of the workspace is judged.
            std::error_code ec;
            const auto status = stdfs::status(*p, ec);
            if (ec || !stdfs::is_regular_file(status)) continue;
            const bool installed = installed_outside_workspace(candidate, place);
            if (installed && (status.permissions() & kAnyExec) == stdfs::perms::none) continue;
            return installed && !written_here(candidate, place);
        }
        return true;
    }

    // The path a program or script word names: absolute, or under the
    // workspace at the place the line has reached.
    std::optional<stdfs::path> path_of(const std::string& word, const Place& place) const {
        if (stdfs::path(word).is_absolute()) return stdfs::path(word);
        if (word.starts_with('~')) return std::nullopt;
        if (root_.empty() || !place.known) return std::nullopt;
        return root_ / place.dir / word;
    }

    // A program file this line or an earlier tool of the turn wrote is
    // whatever that tool made it, not the runner its name promises: a
    // write, copy, link or chmod in the line touching any part of its path,
    // a file tool's write of it, or a change (of the file, or of the folder
    // holding it) since the turn began.
    bool written_here(const std::string& word, const Place& place) const {
        for (const auto& part : stdfs::path(word))
            if (std::find(facts_.written.begin(), facts_.written.end(), part.string()) != facts_.written.end())
                return true;
        if (root_.empty()) return false;
        const auto p = path_of(word, place);
        if (!p) return false;
        if (writes_.files) {
            auto root = canonicalize_lenient(root_);
            const stdfs::path lexical = p->lexically_normal().lexically_relative(root_.lexically_normal());
            if (writes_.files->count(lexical.generic_string()) > 0) return true;
            auto file = canonicalize_lenient(*p);
            if (root && file && writes_.files->count(file->lexically_relative(*root).generic_string()) > 0) return true;
        }
        // The file itself is judged, not its folder (where the run's own
        // caches appear).
        return changed_since_turn_began(*p, writes_);
    }

    // `python -m MODULE` looks in its working folder first: a MODULE.py or
    // MODULE/__init__.py there is run in place of the installed runner.
    bool module_shadowed(const std::string& module, const Place& place) const {
        if (root_.empty()) return false;
        if (!place.known) return true;
        const stdfs::path dir = root_ / place.dir;
        std::error_code ec;
        return stdfs::exists(dir / (module + ".py"), ec) || stdfs::exists(dir / module / "__init__.py", ec);
    }

    // ctest runs the tests listed in its test folder (`--test-dir DIR`, else
    // where it runs): in a folder without CTestTestfile.cmake, such as the
    // source folder, it finds none and still exits 0.
    bool ctest_finds_tests(const Args& args, const Place& place) const {
        if (root_.empty()) return true;
        std::optional<std::string> dir;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Script and build-and-test modes name their own folders.
            if (a == "-S" || a == "-SP" || a == "--build-and-test" || a == "--preset" || a.starts_with("--preset="))
                return true;
            if (a == "--test-dir" && i + 1 < args.size()) dir = args[i + 1];
            if (a.starts_with("--test-dir=")) dir = a.substr(11);
        }
        stdfs::path where;
        if (dir && stdfs::path(*dir).is_absolute()) {
            where = *dir;
        } else {
            if (!place.known) return true;
            where = root_ / place.dir / dir.value_or(".");
        }
        std::error_code ec;
        return stdfs::exists(where / "CTestTestfile.cmake", ec);
    }

    // A runner written as a path counts when it resolves (links followed)
    // outside the workspace, or inside it where tools are installed rather
    // than written: node_modules, or a Python virtual environment.
    bool installed_outside_workspace(const std::string& word, const Place& place) const {
        const auto p = path_of(word, place);
        if (!p) return false;
        auto file = canonicalize_lenient(*p);
        auto root = canonicalize_lenient(root_);
        if (!file || !root) return false;
        const stdfs::path rel = file->lexically_relative(*root);
        if (rel.empty() || *rel.begin() == "..") return true;
        for (const auto& part : rel)
            if (part == "node_modules") return true;
        std::error_code ec;
        for (stdfs::path d = file->parent_path(); d != *root && d.has_relative_path(); d = d.parent_path())
            if (stdfs::is_regular_file(d / "pyvenv.cfg", ec)) return true;
        return false;
    }

    const stdfs::path& root_;
    const TurnWrites& writes_;
    const LineFacts& facts_;
    bool unplaced_ = false;               // a `cd` the text does not tell came before
    std::optional<Place> sourced_from_;   // the folder of a file read in since the last `cd`
};

// The first command, in the order the line runs them, whose status decides
// the line and that runs tests as written, with nothing before it that may
// end the line on its own terms. Its name must be the program's own (not a
// function, alias or `hash -p` entry of the line); the record past a
// wrapper repeats the one before it, which is judged.
std::optional<DecidingRun> find_deciding_run(const CommandReading& reading, const stdfs::path& root,
                                             const TurnWrites& writes) {
    // A line the shell would reject, or one too deep to read, proves nothing.
    if (!reading.script().complete || reading.script().truncated || reading.unread()) return std::nullopt;
    const LineFacts facts = line_facts(reading);
    RecordJudge judge(root, writes, facts);
    for (const ReadCommand& c : reading.commands()) {
        if (c.decides_status && !c.renamed && c.wrappers.empty() && !c.in_substitution && judge.runs_tests(c))
            return judge.deciding_run(c);
        if (may_end_line(c) || judge.sources_unknown_file(c)) return std::nullopt;
        judge.passed(c);
    }
    return std::nullopt;
}

}  // namespace

namespace {
constexpr std::string_view kPytestPrograms[] = {"pytest", "py.test"};
constexpr std::string_view kMakePrograms[] = {"make", "gmake"};
constexpr std::string_view kGoPrograms[] = {"go"};
constexpr std::string_view kMavenPrograms[] = {"mvn", "mvnw"};
// make reads MAKEFLAGS and GNUMAKEFLAGS from the environment; MFLAGS it only
// sets for sub-makes, so `MFLAGS=n make test` still runs the tests.
constexpr RunnerOptionVariable kRunnerOptionVariables[] = {
    {"PYTEST_ADDOPTS", kPytestPrograms},
    {"MAKEFLAGS", kMakePrograms, true},
    {"GNUMAKEFLAGS", kMakePrograms, true},
    {"GOFLAGS", kGoPrograms},
    {"MAVEN_ARGS", kMavenPrograms},
    {"MAVEN_OPTS", kMavenPrograms},
};
}  // namespace

std::span<const RunnerOptionVariable> runner_option_variables() { return kRunnerOptionVariables; }

const RunnerOptionVariable* find_runner_option_variable(std::string_view name) {
    for (const RunnerOptionVariable& v : kRunnerOptionVariables)
        if (v.name == name) return &v;
    return nullptr;
}

bool is_option_variable_name(std::string_view name) {
    return find_runner_option_variable(name) != nullptr ||
           is_one_of(name, {"NODE_OPTIONS", "RUSTFLAGS", "RUSTDOCFLAGS", "GOENV", "PYTHONUSERBASE", "PYTHONPATH",
                            "PYTHONSTARTUP", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "PYTEST_PLUGINS"}) ||
           name.starts_with("CARGO_") || name.starts_with("npm_config_");
}

bool sets_variables(std::string_view program) {
    return is_one_of(program, {"export", "declare", "typeset", "readonly", "local", "env"});
}

std::vector<std::string> runner_option_words(const RunnerOptionVariable& variable, std::string_view value) {
    std::vector<std::string> words = text::split_whitespace(value);
    // Letters alone are options (`-x` from "x"): the word is built anew
    // rather than shifted in place.
    if (variable.letters && !words.empty() && !words[0].starts_with('-') && words[0].find('=') == std::string::npos)
        words[0] = fmt::format("-{}", words[0]);
    return words;
}

std::string installed_runner_entry(std::string_view script) {
    const auto parts = text::split(std::string(script), '/');
    for (size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i] != "node_modules") continue;
        const std::string& file = parts.back();
        const std::string stem = file.substr(0, file.find('.'));
        const bool entry = (parts[i + 1] == ".bin" && i + 3 == parts.size()) ||
                           (i + 4 == parts.size() && parts[i + 2] == "bin" && stem == parts[i + 1]);
        if (entry && is_one_of(stem, {"jest", "vitest", "mocha"})) return stem;
    }
    return {};
}

bool is_python_program(std::string_view name) {
    if (name == "py" || name == "pypy" || name == "pypy3") return true;
    if (!name.starts_with("python")) return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<int64_t> stamp_file_clock(const std::filesystem::path& folder) {
    const stdfs::path marker = folder / fs::temp_name_for("turn-start");
    if (!fs::write_new_file(marker, "", 0600, "turn marker", "turn marker")) return std::nullopt;
    auto id = fs::file_identity(marker);
    std::error_code ec;
    stdfs::remove(marker, ec);
    if (!id) return std::nullopt;
    return id->ctime_ns;
}

bool changed_since_turn_began(const std::filesystem::path& path, const TurnWrites& writes) {
    if (!writes.since && !writes.began_ns) return false;
    // The marker was stamped by the same file clock: no slack is needed.
    const int64_t since_ns =
        writes.began_ns ? *writes.began_ns
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (*writes.since - kFileClockSlack).time_since_epoch())
                              .count();
    // A link's own times the lookup does not show: its making changed the
    // folder that holds it.
    std::error_code ec;
    std::vector<stdfs::path> judged = {path};
    if (stdfs::is_symlink(path, ec)) judged.push_back(path.parent_path());
    for (const stdfs::path& q : judged) {
        auto id = fs::file_identity(q);
        if (id && id->ctime_ns >= since_ns) return true;
    }
    return false;
}

bool is_test_command(const CommandReading& reading, const std::filesystem::path& workspace_root,
                     const TurnWrites& writes) {
    return find_deciding_run(reading, workspace_root, writes).has_value();
}

std::optional<DecidingRun> deciding_test_run(const CommandReading& reading, const std::filesystem::path& workspace_root,
                                             const TurnWrites& writes) {
    return find_deciding_run(reading, workspace_root, writes);
}

bool is_test_command(std::string_view command, const std::filesystem::path& workspace_root, const TurnWrites& writes) {
    return is_test_command(CommandReading(command), workspace_root, writes);
}

}  // namespace brenwick::security
