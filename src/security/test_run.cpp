// The test-run decision: whether a successful exit of a command line proves
// that a test suite ran and passed. The turn's receipt rests on it, so it
// reads the line as sh does and looks only at the commands whose failure
// would make the line fail.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "security/command_class.hpp"
#include "security/command_reading.hpp"
#include "security/path_canon.hpp"
#include "security/shell_syntax.hpp"
#include "security/suite_run.hpp"
#include "security/word_set.hpp"
#include "util/file_lock.hpp"
#include "util/text.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;
using Names = std::initializer_list<std::string_view>;
using Args = std::vector<std::string>;

// `sh -c` and `eval` strings read inside one another before giving up.
constexpr int kMaxInnerReadings = 4;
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
// Shells that read a command string after -c.
const Names kShells = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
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

std::string first_word(const Args& args) { return args.empty() ? std::string() : text::ascii_lower(args[0]); }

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
    return stem == "tests" || stem.starts_with("test_") || stem.starts_with("test-");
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
        const std::string a0 = first_word(args);
        const std::string a1 = args.size() > 1 ? text::ascii_lower(args[1]) : std::string();
        return a0 == "t" || a0 == "test" ||
               (a0 == "run" && (a1 == "test" || a1 == "jest" || a1 == "vitest" || a1.starts_with("test:")));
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

// ---- the line's structure ------------------------------------------------

const ShellList* body_of(const ShellCommand& c) {
    if ((c.kind == ShellCommand::Kind::Subshell || c.kind == ShellCommand::Kind::Group) && !c.lists.empty())
        return &c.lists[0];
    return nullptr;
}

std::vector<std::string> values_of(const ShellCommand& c) {
    std::vector<std::string> out;
    out.reserve(c.words.size());
    for (const auto& w : c.words) out.push_back(w.value);
    return out;
}

bool sets_search_path(std::string_view assignment) {
    for (std::string_view var : {"PATH", "CDPATH"})
        if (assignment.starts_with(var) && assignment.size() > var.size() &&
            (assignment[var.size()] == '=' || assignment.substr(var.size()).starts_with("+=")))
            return true;
    return false;
}

bool is_directory_change(std::string_view name) { return is_one_of(name, {"cd", "pushd", "popd", "chdir"}); }

// Builtins whose NAME=value operands set variables.
const WordSet kDeclarers = {"export", "declare", "typeset", "local", "readonly"};
// Programs whose operands the line may write or make runnable.
const WordSet kFileWriters = {"cp", "mv", "ln", "install", "tee", "chmod", "dd"};
// Redirections that write their target.
const WordSet kWritingRedirects = {">", ">>", ">|", "&>", "&>>", "<>"};
// bash's tables behind `hash` and `alias`: an entry names what a word runs.
const Names kCommandTables = {"BASH_CMDS", "BASH_ALIASES"};
// A function bash calls in place of any program it cannot find.
constexpr std::string_view kNotFoundHandler = "command_not_found_handle";
// Variables that make every program, or every shell the line starts, load
// code the line chose first.
// (A library search path only adds folders to look in: the whole-suite
// rule judges what the turn wrote there.)
const Names kLoaderVariables = {"LD_PRELOAD", "LD_AUDIT", "BASH_ENV", "ENV"};

// What the line does to where programs are found, to what a name runs and
// to how it fails: how many directory changes and `set` commands it holds,
// whether it sets PATH or CDPATH anywhere, the names it gives another
// meaning (functions, aliases, `hash -p`), the option variables it sets, the
// files it writes, and the first command that can end the line with a
// status of its own (a trap, an `exit`, an `exec` of another program).
struct LineEffects {
    size_t directory_changes = 0;
    size_t option_changes = 0;
    bool search_path_set = false;
    std::vector<std::string> overridden;
    bool all_overridden = false;  // a name the text cannot tell, or a handler for missing programs
    Variables variables;
    std::vector<std::string> written;  // last path components of what the line writes
    // Files the line reads into its own shell (`source`, `.`), with the
    // place of the command in `order`.
    struct Sourced {
        const ShellCommand* command;
        const ShellWord* file;
        size_t at;
    };
    std::vector<Sourced> sourced;
    // Every simple command read, in source order, and the place of the first
    // that may end the line.
    std::unordered_map<const ShellCommand*, size_t> order;
    std::optional<size_t> first_status_break;
    // The functions the line defines, by name (the last definition).
    std::unordered_map<std::string, const ShellCommand*> functions;

    void status_break_at(size_t at) {
        if (!first_status_break || at < *first_status_break) first_status_break = at;
    }
    // `c` runs after something that may end the line on its own terms.
    bool broken_before(const ShellCommand& c) const {
        const auto it = order.find(&c);
        return first_status_break && it != order.end() && it->second > *first_status_break;
    }
    bool gives_other_meaning(std::string_view word) const {
        return all_overridden || std::find(overridden.begin(), overridden.end(), word) != overridden.end();
    }
};

std::optional<std::string> simple_program(const ShellCommand& c) {
    if (c.kind != ShellCommand::Kind::Simple) return std::nullopt;
    const auto values = values_of(c);
    const auto at = program_word_index(values);
    if (!at) return std::nullopt;
    return program_name(values[*at]);
}

std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// NAME=value, NAME+=value or NAME[key]=value: the name with its key, and the value.
std::optional<std::pair<std::string_view, std::string_view>> split_assignment(std::string_view w) {
    const size_t eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view name = w.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return std::nullopt;
    return std::pair{name, w.substr(eq + 1)};
}

void note_assignment(const ShellWord& w, LineEffects& fx) {
    const auto split = split_assignment(w.value);
    if (!split) return;
    const auto [name, value] = *split;
    if (is_one_of(name, kLoaderVariables)) fx.all_overridden = true;
    const size_t bracket = name.find('[');
    if (is_one_of(name.substr(0, bracket), kCommandTables)) {
        if (bracket == std::string_view::npos || w.expands || !name.ends_with(']'))
            fx.all_overridden = true;
        else
            fx.overridden.emplace_back(name.substr(bracket + 1, name.size() - bracket - 2));
        return;
    }
    if (find_runner_option_variable(name))
        fx.variables.push_back({std::string(name), w.expands ? std::nullopt : std::optional(std::string(value))});
}

// What the shared walk saw `export`, `env` and their kin hand on to a
// runner, its words expanded as bash will (`p=PYTEST_ADDOPTS; export
// $p=--co`), which the line's text alone does not show. A value the walk
// cannot know is none.
void add_walk_variables(const CommandReading& reading, Variables& out) {
    for (const ReadCommand& c : reading.commands()) {
        if (!sets_variables(c.program)) continue;
        for (size_t i = 1; i < c.fields.size(); ++i) {
            const ReadField& f = c.fields[i];
            const auto split = split_assignment(f.value);
            if (!split || !find_runner_option_variable(split->first)) continue;
            out.push_back({std::string(split->first), f.known ? std::optional(std::string(split->second)) : std::nullopt});
        }
    }
}

// `trap` with an action (not `trap`, `trap -l`, `trap -p …` or `trap - SIG`).
bool sets_trap(const std::vector<const ShellWord*>& args) {
    size_t i = 0;
    if (i < args.size() && args[i]->value == "--") ++i;
    if (i >= args.size()) return false;
    const std::string& first = args[i]->value;
    if (!args[i]->expands && (first == "-l" || first == "-p" || first == "-lp" || first == "-pl")) return false;
    return args[i]->expands || first != "-";
}

// `exit`/`logout` ends the line with its own status, unless that status is
// a written number that is not 0 modulo 256 (a failure either way).
bool exits_with_own_status(const std::vector<const ShellWord*>& args) {
    if (args.empty() || args[0]->expands) return true;
    const std::string& n = args[0]->value;
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return std::stoul(n) % 256 == 0;
}

// `hash -p FILE NAME…` makes each NAME run FILE.
void note_hash(const std::vector<const ShellWord*>& args, LineEffects& fx) {
    bool path_given = false;
    size_t i = 0;
    for (; i < args.size() && args[i]->value.starts_with('-') && args[i]->value.size() > 1; ++i) {
        if (args[i]->value == "--") {
            ++i;
            break;
        }
        if (args[i]->value.find('p') != std::string::npos) {
            path_given = true;
            ++i;  // the file
        }
    }
    if (!path_given) return;
    for (; i < args.size(); ++i) {
        if (args[i]->expands) fx.all_overridden = true;
        fx.overridden.push_back(args[i]->value);
    }
}

void note_alias(const std::vector<const ShellWord*>& args, LineEffects& fx) {
    for (const ShellWord* w : args) {
        if (w->expands) fx.all_overridden = true;
        const size_t eq = w->value.find('=');
        if (eq != std::string::npos && eq > 0) fx.overridden.push_back(w->value.substr(0, eq));
    }
}

// The operands of a file-writing program, and dd's "of=" file.
void note_writes(std::string_view program, const std::vector<const ShellWord*>& args, LineEffects& fx) {
    for (const ShellWord* w : args) {
        std::string_view v = w->value;
        if (program == "dd") {
            if (!v.starts_with("of=")) continue;
            v.remove_prefix(3);
        } else if (v.starts_with("--target-directory=")) {
            v.remove_prefix(19);
        } else if (v.starts_with('-') && v.size() > 1) {
            continue;
        }
        fx.written.push_back(last_component(v));
    }
}

constexpr int kMaxEvalEffects = 4;

// Nested text (eval's words, a `sh -c` string) as the shared walk read it,
// when it read that same text; read here otherwise.
class NestedText {
public:
    NestedText(std::string_view text, const CommandReading* reading)
        : script_(reading != nullptr ? reading->nested_script(text) : nullptr) {
        if (script_ == nullptr) script_ = &own_.emplace(parse_shell(text));
    }
    NestedText(const NestedText&) = delete;
    NestedText& operator=(const NestedText&) = delete;
    const ShellScript& script() const { return *script_; }

private:
    std::optional<ShellScript> own_;
    const ShellScript* script_;
};

void collect_effects(const ShellList& list, LineEffects& fx, const CommandReading* reading, int depth = 0);

// One simple command's effects on the rest of the line; returns its
// program (`simple_program`).
// `after_or`: the command is the right side of "||", where a bare `exit`
// keeps the failure that led to it.
std::optional<std::string> collect_simple_effects(const ShellCommand& c, LineEffects& fx,
                                                  const CommandReading* reading, int depth, bool after_or) {
    const size_t at_order = fx.order.size();
    fx.order.emplace(&c, at_order);
    for (const auto& a : c.assignments) note_assignment(a, fx);
    const auto values = values_of(c);
    const auto at = program_word_index(values);
    if (!values.empty() && values[0] == "exec" && at) fx.status_break_at(at_order);
    if (!at) return std::nullopt;
    for (size_t i = 0; i < *at; ++i) note_assignment(c.words[i], fx);  // env NAME=value
    std::string program = program_name(values[*at]);
    // Compared as a view: against a literal that checks the length first, not a strlen per test.
    const std::string_view name = program;
    std::vector<const ShellWord*> args;
    for (size_t i = *at + 1; i < c.words.size(); ++i) args.push_back(&c.words[i]);
    if (kDeclarers.contains(name))
        for (const ShellWord* w : args) note_assignment(*w, fx);
    if (name == "alias") note_alias(args, fx);
    if ((name == "source" || name == ".") && !args.empty()) fx.sourced.push_back({&c, args[0], at_order});
    // `enable -f LIB NAME` loads a builtin of that name from a library.
    if (name == "enable" && std::any_of(args.begin(), args.end(), [](const ShellWord* w) {
            return w->expands || (w->value.starts_with('-') && w->value.find('f') != std::string::npos);
        }))
        fx.all_overridden = true;
    if (name == "hash") note_hash(args, fx);
    const bool own_exit = (name == "exit" || name == "logout") && !(after_or && args.empty()) &&
                          exits_with_own_status(args);
    if ((name == "trap" && sets_trap(args)) || own_exit) fx.status_break_at(at_order);
    if (kFileWriters.contains(name)) note_writes(program, args, fx);
    if (name == "eval") {
        // eval's text runs in this shell: what it defines or traps holds for
        // the rest of the line.
        if (depth >= kMaxEvalEffects) {
            fx.all_overridden = true;
            return program;
        }
        const NestedText inner(text::join(Args(values.begin() + static_cast<long>(*at) + 1, values.end()), " "), reading);
        LineEffects in;
        collect_effects(inner.script().list, in, reading, depth + 1);
        if (in.first_status_break || !in.sourced.empty()) fx.status_break_at(at_order);
        fx.overridden.insert(fx.overridden.end(), in.overridden.begin(), in.overridden.end());
        fx.variables.insert(fx.variables.end(), in.variables.begin(), in.variables.end());
        fx.written.insert(fx.written.end(), in.written.begin(), in.written.end());
        fx.all_overridden |= in.all_overridden;
        fx.search_path_set |= in.search_path_set;
    }
    return program;
}

void collect_effects(const ShellList& list, LineEffects& fx, const CommandReading* reading, int depth) {
    for (const auto& item : list.items) {
        for (const auto& pipeline : item.pipelines) {
            for (const auto& c : pipeline.commands) {
                for (const auto& l : c.lists) collect_effects(l, fx, reading, depth);
                if (c.kind == ShellCommand::Kind::Function) {
                    if (c.name == kNotFoundHandler) fx.all_overridden = true;
                    fx.overridden.push_back(c.name);
                    fx.functions[c.name] = &c;
                }
                for (const auto& r : c.redirects)
                    if (kWritingRedirects.contains(r.op)) fx.written.push_back(last_component(r.target.value));
                for (const auto& a : c.assignments)
                    if (sets_search_path(a.value)) fx.search_path_set = true;
                for (const auto& w : c.words)
                    if (sets_search_path(w.value)) fx.search_path_set = true;
                if (c.kind != ShellCommand::Kind::Simple) continue;
                const auto program = collect_simple_effects(
                    c, fx, reading, depth, pipeline.joiner == ShellPipeline::Joiner::Or && pipeline.commands.size() == 1);
                if (program && is_directory_change(*program)) ++fx.directory_changes;
                if (program && std::string_view(*program) == "set") ++fx.option_changes;
            }
        }
    }
}

// The directory the next command runs in, when the text tells it.
struct Place {
    bool known = true;
    stdfs::path dir;  // absolute, or relative to the workspace root
};

// A literal `cd DIR` / `pushd DIR` moves the place; any other form (no
// operand, "-", `popd`, an expansion, a tilde) leaves it unknown.
void follow_directory_change(const ShellCommand& c, Place& place) {
    const auto values = values_of(c);
    const auto at = program_word_index(values);
    if (!at || !place.known) {
        place.known = false;
        return;
    }
    const std::string name = program_name(values[*at]);
    std::vector<const ShellWord*> operands;
    for (size_t i = *at + 1; i < c.words.size(); ++i) {
        if (is_one_of(c.words[i].value, {"-P", "-L", "-e", "-@", "--"})) continue;
        operands.push_back(&c.words[i]);
    }
    if (name == "popd" || operands.size() != 1 || operands[0]->expands || operands[0]->tilde ||
        operands[0]->value.empty() || operands[0]->value.starts_with('-') || operands[0]->value.starts_with('+')) {
        place.known = false;
        return;
    }
    place.dir = (place.dir / operands[0]->value).lexically_normal();
}

// The shell options that decide which commands can fail a line.
struct FailureModes {
    bool errexit = false;   // set -e: a failing command ends the line
    bool pipefail = false;  // set -o pipefail: any failing stage fails its pipeline
};

// Reads the options of `set` or of a shell's own command line into `modes`;
// gives the index of the first operand and whether "c" (command string) was
// among the options.
std::pair<size_t, bool> read_shell_options(const Args& args, FailureModes& modes) {
    bool command_mode = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--" || a == "-") return {i + 1, command_mode};
        if (a.starts_with("--")) continue;  // a shell's long options (--norc, --login)
        if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) return {i, command_mode};
        const bool on = a[0] == '-';
        bool named_taken = false;
        for (char c : std::string_view(a).substr(1)) {
            if (c == 'e') modes.errexit = on;
            if (c == 'c') command_mode = true;
            if ((c == 'o' || c == 'O') && !named_taken && i + 1 < args.size()) {
                named_taken = true;
                const std::string& name = args[++i];
                if (name == "pipefail") modes.pipefail = on;
                if (name == "errexit") modes.errexit = on;
            }
        }
    }
    return {args.size(), command_mode};
}

struct Candidate {
    const ShellCommand* command;
    Place place;
    // The call of the line's function whose body holds it, if any: what
    // may end the line is judged from there.
    const ShellCommand* call = nullptr;
};

// One reading of the commands that decide a list, with what it followed.
// ---- commands that keep the status before them --------------------------

// A written status that is a failure (not 0 modulo 256).
bool failing_status_word(const ShellWord& w) { return !exits_with_own_status({&w}); }

// The simple command's words, when it sets no variables: `false`, `exit 1`,
// `echo failed`.
const std::vector<ShellWord>* plain_words(const ShellCommand& c) {
    if (c.kind != ShellCommand::Kind::Simple || !c.assignments.empty() || c.words.empty()) return nullptr;
    return &c.words;
}

bool list_keeps_failure(const ShellList& list);

// `false`, `exit N`/`return N` with a failing N, or a group or subshell
// that only prints and then does one of these.
bool pipeline_keeps_failure(const ShellPipeline& p) {
    if (p.negated || p.commands.size() != 1) return false;
    const ShellCommand& c = p.commands[0];
    if ((c.kind == ShellCommand::Kind::Group || c.kind == ShellCommand::Kind::Subshell) && !c.lists.empty())
        return list_keeps_failure(c.lists[0]);
    const auto* words = plain_words(c);
    if (!words) return false;
    const std::string& name = (*words)[0].value;
    if (name == "false" && words->size() == 1) return true;
    return (name == "exit" || name == "return") && words->size() == 2 && failing_status_word((*words)[1]);
}

bool list_keeps_failure(const ShellList& list) {
    if (list.items.empty()) return false;
    for (size_t i = 0; i + 1 < list.items.size(); ++i) {
        const ShellListItem& item = list.items[i];
        if (item.pipelines.size() != 1 || item.pipelines[0].commands.size() != 1) return false;
        const auto* words = plain_words(item.pipelines[0].commands[0]);
        if (!words || !is_one_of((*words)[0].value, {"echo", "printf"})) return false;
    }
    const ShellListItem& last = list.items.back();
    return last.pipelines.size() == 1 && last.end != ShellListItem::End::Background &&
           pipeline_keeps_failure(last.pipelines[0]);
}

// `exit $?` hands on the status of the command before it;
// `exit ${PIPESTATUS[0]}` that of the first stage of the pipeline before it.
enum class StatusPassOn { None, Last, FirstStage };
StatusPassOn passes_status_on(const ShellListItem& item) {
    if (item.pipelines.size() != 1 || item.pipelines[0].negated || item.pipelines[0].commands.size() != 1)
        return StatusPassOn::None;
    const auto* words = plain_words(item.pipelines[0].commands[0]);
    if (!words || words->size() != 2 || (*words)[0].value != "exit") return StatusPassOn::None;
    std::string_view arg = (*words)[1].text;
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    if (arg == "$?") return StatusPassOn::Last;
    if (arg == "${PIPESTATUS[0]}") return StatusPassOn::FirstStage;
    return StatusPassOn::None;
}

struct Deciding {
    std::vector<Candidate> commands;
    size_t directory_changes = 0;
    size_t option_changes = 0;
};

// What an inner reading takes over from the line around it: `eval` runs in
// the same shell (names, variables and all); `sh -c` gets only the exported
// environment, which the text does not tell apart from the rest.
enum class Inherit { Environment, Everything };

class TestRunReader {
public:
    // `reading`: the line's shared reading, whose nested texts are taken as
    // the walk read them.
    TestRunReader(const stdfs::path& root, const TurnWrites& writes, const CommandReading& reading, int depth,
                  const LineEffects* outer = nullptr, Inherit inherit = Inherit::Environment,
                  std::optional<DecidingRun>* found = nullptr)
        : root_(root), writes_(writes), reading_(reading), depth_(depth), outer_(outer), inherit_(inherit),
          found_(found) {}

    // An inner text (eval's words, a `sh -c` string): the tree the shared
    // walk read for the same text, else read here. The line itself comes
    // already read.
    bool text_runs_tests(std::string_view text, const Place& start, FailureModes modes) {
        return line_runs_tests(NestedText(text, &reading_).script(), start, modes);
    }

    bool line_runs_tests(const ShellScript& script, const Place& start, FailureModes modes) {
        // A line the shell would reject, or one too deep to read, proves nothing.
        if (!script.complete || script.truncated) return false;
        LineEffects fx;
        if (outer_) {
            fx.variables = outer_->variables;
            fx.search_path_set = outer_->search_path_set;
            fx.written = outer_->written;
            if (inherit_ == Inherit::Everything) {
                fx.overridden = outer_->overridden;
                fx.all_overridden = outer_->all_overridden;
            }
        }
        collect_effects(script.list, fx, &reading_);
        if (!outer_) add_walk_variables(reading_, fx.variables);
        Deciding d;
        Place place = start;
        // `set` is looked for among the deciding commands only when the
        // effects found one somewhere in the tree: with none, the search
        // cannot succeed and would cost a program lookup per command.
        collect_deciding(script.list, place, modes, fx.option_changes > 0, d, true);
        if (d.option_changes != fx.option_changes) {
            // A `set` the reading could not place (inside a condition or a
            // group): read again without following any.
            d = Deciding{};
            place = start;
            collect_deciding(script.list, place, FailureModes{}, false, d, true);
        }
        const bool places_known = d.directory_changes == fx.directory_changes && !fx.search_path_set;
        note_sourced_files(fx, d, start, places_known);
        expand_function_calls(d, fx, modes);
        for (auto& c : d.commands) {
            if (!places_known) c.place.known = false;
            if (fx.broken_before(*c.command) || (c.call && fx.broken_before(*c.call))) continue;
            if (simple_runs_tests(*c.command, c.place, fx)) {
                // The innermost reader that accepted it knows its place.
                if (found_ && !*found_)
                    *found_ = DecidingRun{simple_program(*c.command).value_or(std::string()), c.place.known, c.place.dir};
                return true;
            }
        }
        return false;
    }

private:
    // A call, without arguments, of a function the line defines runs its
    // body: the body's deciding commands decide the call (`t() { pytest
    // -q; }; t`). Calls inside bodies are followed a bounded number of times.
    void expand_function_calls(Deciding& d, const LineEffects& fx, const FailureModes& modes) {
        size_t expansions = 0;
        for (size_t k = 0; k < d.commands.size() && expansions < kMaxInnerReadings; ++k) {
            const Candidate c = d.commands[k];
            if (c.command->kind != ShellCommand::Kind::Simple || c.command->words.size() != 1 ||
                !c.command->assignments.empty())
                continue;
            const auto fn = fx.functions.find(c.command->words[0].value);
            if (fn == fx.functions.end() || fn->second->lists.empty()) continue;
            ++expansions;
            Deciding body;
            Place place = c.place;
            collect_deciding(fn->second->lists[0], place, modes, false, body);
            for (Candidate inner : body.commands) {
                inner.call = c.call ? c.call : c.command;
                d.commands.push_back(inner);
            }
        }
    }

    // A file the line reads into its own shell may define or trap anything.
    // One installed before the turn (a virtual environment's activate
    // script) is taken as it is; one the line or the turn wrote, or one the
    // reading cannot place, ends what the line proves there.
    // Its place is the one the reading followed to it, when it is one of the
    // deciding commands, else the start when the line never changes folder.
    void note_sourced_files(LineEffects& fx, const Deciding& d, const Place& start, bool places_known) const {
        if (root_.empty()) return;
        for (const auto& s : fx.sourced) {
            Place place = start;
            place.known = fx.directory_changes == 0;
            for (const Candidate& c : d.commands)
                if (c.command == s.command) place = c.place;
            if (!places_known) place.known = false;
            const ShellWord& file = *s.file;
            const bool placed = file.value.find('/') != std::string::npos || file.tilde;
            if (file.expands || !placed || !path_of(file, place) || written_here(file, place, fx))
                fx.status_break_at(s.at);
        }
    }

    // The simple commands whose failure fails the list. In its last element
    // (unless sent to the background): every pipeline joined to the end by
    // "&&" only and not negated. Under errexit also every earlier element
    // that is one plain pipeline. Of a pipeline its last stage, or every
    // stage under pipefail. Directory changes and `set` on those paths are
    // followed; a `{ …; }` group's directory changes are kept, a subshell's
    // are not.
    void collect_deciding(const ShellList& list, Place& place, FailureModes modes, bool follow_options, Deciding& d,
                          bool top_level = false) {
        if (list.items.empty()) return;
        for (size_t i = 0; i + 1 < list.items.size(); ++i) {
            const ShellListItem& item = list.items[i];
            if (item.end == ShellListItem::End::Background || item.pipelines.size() != 1) continue;
            const ShellPipeline& p = item.pipelines[0];
            // Only the line's own top level is followed: a `set` in a group
            // or subshell leaves the reading unplaced (and read again).
            if (top_level && follow_options && !p.negated && p.commands.size() == 1 &&
                simple_program(p.commands[0]) == "set") {
                const auto values = values_of(p.commands[0]);
                const Args args(values.begin() + static_cast<long>(*program_word_index(values)) + 1, values.end());
                read_shell_options(args, modes);
                ++d.option_changes;
                continue;
            }
            if (modes.errexit) collect_pipeline(p, place, modes, follow_options, d);
        }
        size_t last = list.items.size() - 1;
        // `…; exit $?` and `…; exit ${PIPESTATUS[0]}` end the line with the
        // status of what ran before.
        const StatusPassOn pass_on = passes_status_on(list.items[last]);
        if (pass_on != StatusPassOn::None && last > 0) {
            --last;
            if (pass_on == StatusPassOn::FirstStage) modes.pipefail = true;
        }
        const ShellListItem& item = list.items[last];
        if (item.end == ShellListItem::End::Background) return;
        // `|| exit 1`, `|| false`, `|| { echo failed; exit 1; }` keep a
        // failure a failure: the chain before them decides.
        size_t end = item.pipelines.size();
        while (end > 1 && item.pipelines[end - 1].joiner == ShellPipeline::Joiner::Or &&
               pipeline_keeps_failure(item.pipelines[end - 1]))
            --end;
        size_t start = 0;
        for (size_t k = 0; k < end; ++k)
            if (item.pipelines[k].joiner == ShellPipeline::Joiner::Or) start = k + 1;
        for (size_t k = start; k < end; ++k) {
            // errexit does not reach into an "&&" chain short of its last command.
            FailureModes at = modes;
            if (k + 1 < end) at.errexit = false;
            collect_pipeline(item.pipelines[k], place, at, follow_options, d);
        }
    }

    // `as_condition`: the pipeline is the negated condition of an `if`
    // whose body fails the line, so its own failure does.
    void collect_pipeline(const ShellPipeline& p, Place& place, const FailureModes& modes, bool follow_options,
                          Deciding& d, bool as_condition = false) {
        if ((p.negated && !as_condition) || p.commands.empty()) return;
        const bool alone = p.commands.size() == 1;
        const size_t first = modes.pipefail ? 0 : p.commands.size() - 1;
        for (size_t s = first; s < p.commands.size(); ++s) {
            const ShellCommand& stage = p.commands[s];
            // `if ! CMD; then exit 1; fi`: CMD's failure fails the line.
            if (alone && stage.kind == ShellCommand::Kind::If && stage.lists.size() == 2 &&
                stage.lists[0].items.size() == 1 && stage.lists[0].items[0].pipelines.size() == 1 &&
                stage.lists[0].items[0].pipelines[0].negated && list_keeps_failure(stage.lists[1])) {
                Place inner = place;
                collect_pipeline(stage.lists[0].items[0].pipelines[0], inner, modes, follow_options, d, true);
                continue;
            }
            if (const ShellList* body = body_of(stage)) {
                if (alone && stage.kind == ShellCommand::Kind::Group) {
                    collect_deciding(*body, place, modes, follow_options, d);
                } else {
                    Place inner = place;
                    collect_deciding(*body, inner, modes, follow_options, d);
                }
                continue;
            }
            if (stage.kind != ShellCommand::Kind::Simple) continue;
            if (alone) {
                if (const auto program = simple_program(stage); program && is_directory_change(*program)) {
                    follow_directory_change(stage, place);
                    ++d.directory_changes;
                    continue;
                }
            }
            d.commands.push_back({&stage, place});
        }
    }

    bool simple_runs_tests(const ShellCommand& c, const Place& place, const LineEffects& fx) {
        if (c.words.empty()) return false;
        const auto values = values_of(c);
        const auto at = program_word_index(values);
        if (!at || c.words[*at].expands) return false;
        const std::string& word = values[*at];
        const std::string name = program_name(word);
        const Args args(values.begin() + static_cast<long>(*at) + 1, values.end());

        // A function, alias or hash entry of the line's own stands in for
        // the program it names, also when it names a launcher (`timeout`).
        for (size_t i = 0; i <= *at; ++i)
            if (values[i].find('/') == std::string::npos && fx.gives_other_meaning(values[i])) return false;
        if (is_one_of(name, kShells) || name == "eval") {
            if (depth_ >= kMaxInnerReadings) return false;
            if (name == "eval")
                return TestRunReader(root_, writes_, reading_, depth_ + 1, &fx, Inherit::Everything, found_)
                    .text_runs_tests(text::join(args, " "), place, {});
            FailureModes modes;
            const auto [operand, command_mode] = read_shell_options(args, modes);
            if (operand >= args.size()) return false;
            if (command_mode)
                return TestRunReader(root_, writes_, reading_, depth_ + 1, &fx, Inherit::Environment, found_).text_runs_tests(args[operand], place, modes);
            // `bash scripts/test`: the script is the program.
            const Args rest(args.begin() + static_cast<long>(operand) + 1, args.end());
            if (!is_test_named_program(args[operand]) || lists_only(nullptr, rest)) return false;
            return !written_here(c.words[*at + 1 + operand], place, fx);
        }
        if (word.find('/') != std::string::npos || c.words[*at].tilde) {
            if (written_here(c.words[*at], place, fx)) return false;
        }
        if (!root_.empty() && (is_one_of(name, kInstalledTools) || is_python(name))) {
            if (word.find('/') != std::string::npos) {
                if (!installed_outside_workspace(c.words[*at], place)) return false;
            } else if (fx.search_path_set) {
                return false;
            }
        }
        if (name == "ctest" && !ctest_finds_tests(args, place)) return false;
        if (is_python(name)) {
            std::string module;
            if (!python_runs_tests(args, fx.variables, &module)) return false;
            return module.empty() || !module_shadowed(module, place);
        }
        return program_runs_tests(name, word, args, fx.variables);
    }

    // The path a program or script word names: absolute, from the home
    // folder, or under the workspace at the place the line has reached.
    std::optional<stdfs::path> path_of(const ShellWord& w, const Place& place) const {
        if (w.tilde) {
            if (!w.value.starts_with("~/")) return std::nullopt;
            auto home = platform::profile_dir();
            if (!home) return std::nullopt;
            return *home / w.value.substr(2);
        }
        if (stdfs::path(w.value).is_absolute()) return stdfs::path(w.value);
        if (root_.empty() || !place.known) return std::nullopt;
        return root_ / place.dir / w.value;
    }

    // A program file this line or an earlier tool of the turn wrote is
    // whatever that tool made it, not the runner its name promises: a
    // write, copy, link or chmod in the line touching any part of its path,
    // a file tool's write of it, or a change (of the file, or of the folder
    // holding it) since the turn began.
    bool written_here(const ShellWord& w, const Place& place, const LineEffects& fx) const {
        for (const auto& part : stdfs::path(w.value))
            if (std::find(fx.written.begin(), fx.written.end(), part.string()) != fx.written.end()) return true;
        if (root_.empty()) return false;
        const auto p = path_of(w, place);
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
    bool installed_outside_workspace(const ShellWord& w, const Place& place) const {
        const auto p = path_of(w, place);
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
    const CommandReading& reading_;
    int depth_;
    const LineEffects* outer_;
    Inherit inherit_;
    std::optional<DecidingRun>* found_;
};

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

bool sets_variables(std::string_view program) {
    return is_one_of(program, {"export", "declare", "typeset", "readonly", "local", "env"});
}

std::vector<std::string> runner_option_words(const RunnerOptionVariable& variable, std::string_view value) {
    std::vector<std::string> words = text::split_whitespace(value);
    if (variable.letters && !words.empty() && !words[0].starts_with('-') && words[0].find('=') == std::string::npos)
        words[0].insert(0, "-");
    return words;
}

bool is_python_program(std::string_view name) {
    if (name == "py" || name == "pypy" || name == "pypy3") return true;
    if (!name.starts_with("python")) return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool changed_since_turn_began(const std::filesystem::path& path, const TurnWrites& writes) {
    if (!writes.since) return false;
    const auto since_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((*writes.since - kFileClockSlack).time_since_epoch())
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
    return TestRunReader(workspace_root, writes, reading, 0).line_runs_tests(reading.script(), Place{}, FailureModes{});
}

std::optional<DecidingRun> deciding_test_run(const CommandReading& reading, const std::filesystem::path& workspace_root,
                                             const TurnWrites& writes) {
    std::optional<DecidingRun> found;
    if (!TestRunReader(workspace_root, writes, reading, 0, nullptr, Inherit::Environment, &found)
             .line_runs_tests(reading.script(), Place{}, FailureModes{}))
        return std::nullopt;
    if (!found) found = DecidingRun{};
    return found;
}

bool is_test_command(std::string_view command, const std::filesystem::path& workspace_root, const TurnWrites& writes) {
    return is_test_command(CommandReading(command), workspace_root, writes);
}

}  // namespace brenwick::security
