// The test-run decision: whether a successful exit of a command line proves
// that a test suite ran and passed. The turn's receipt rests on it, so it
// reads the line as sh does and looks only at the commands whose failure
// would make the line fail.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "security/command_class.hpp"
#include "security/path_canon.hpp"
#include "security/shell_syntax.hpp"
#include "util/text.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;
using Names = std::initializer_list<std::string_view>;
using Args = std::vector<std::string>;

// `sh -c` and `eval` strings read inside one another before giving up.
constexpr int kMaxInnerReadings = 4;

bool is_one_of(std::string_view w, Names set) { return std::find(set.begin(), set.end(), w) != set.end(); }

// Programs that are themselves test runners.
const Names kRunners = {"pytest", "py.test", "vitest", "jest", "ctest", "mocha", "tox", "nox"};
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
                                   "yarn",   "pnpm",    "bun",    "node",    "ruby", "php",  "perl"};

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
// `goals`: the program takes a list of goals, any of which may be "test".
struct ToolOptions {
    std::string_view program;
    Names values;
    Names listing;
    Names listing_subcommands = {};
    Names excludes = {};
    std::string_view cluster_values = {};
    bool goals = false;
};

const Names kPytestListing = {"-V",         "--version",           "--collect-only", "--co",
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
const Names kMakeListing = {"-n", "--just-print", "--dry-run", "--recon", "-q", "--question"};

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
    {"cargo",
     {"-Z", "-C", "--config", "--color", "-p", "--package", "-j", "--jobs", "--manifest-path"},
     {"--no-run", "--list", "-V", "--version"}},
    {"go", {"-C"}, {"-list", "--list", "-c", "-n"}},
    {"dotnet", {}, {"--list-tests", "-t"}},
    {"mvn", kMavenValues, kMavenListing, {}, {}, {}, true},
    {"mvnw", kMavenValues, kMavenListing, {}, {}, {}, true},
    {"gradle", kGradleValues, kGradleListing, {}, {"-x", "--exclude-task"}, {}, true},
    {"gradlew", kGradleValues, kGradleListing, {}, {"-x", "--exclude-task"}, {}, true},
    {"make", kMakeValues, kMakeListing, {}, {}, {}, true},
    {"gmake", kMakeValues, kMakeListing, {}, {}, {}, true},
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

bool is_python(std::string_view name) {
    if (name == "py" || name == "pypy" || name == "pypy3") return true;
    if (!name.starts_with("python")) return false;
    return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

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

bool program_runs_tests(const std::string& name, std::string_view word, const Args& args);

// The script an interpreter runs and its arguments, then whether it is a
// test file or a script asked to run tests (`python manage.py test`).
bool script_runs_tests(const Args& args, size_t script_at) {
    if (script_at >= args.size() || args[script_at] == "-") return false;
    const std::string& script = args[script_at];
    const Args rest(args.begin() + static_cast<long>(script_at) + 1, args.end());
    if (looks_like_test_script(script)) return !lists_only(nullptr, rest);
    // A script that carries a runner's name is a file, not the installed runner.
    const std::string name = program_name(script);
    if (is_one_of(name, kInstalledTools) || is_python(name)) return false;
    return program_runs_tests(name, script, rest);
}

// Python reads clustered short options ("-Bm pytest", "-cprint(1)"): -c ends
// the options with program text (what follows is that program's argv), -m
// with a module name.
bool python_runs_tests(const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return script_runs_tests(args, i + 1);
        if (!a.starts_with('-') || a == "-") return script_runs_tests(args, i);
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
                const Args rest(args.begin() + static_cast<long>(rest_at), args.end());
                if (is_one_of(module, kRunners)) return program_runs_tests(module, module, rest);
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

bool interpreter_runs_tests(const Interpreter& in, const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") return script_runs_tests(args, i + 1);
        if (!a.starts_with('-') || a == "-") return script_runs_tests(args, i);
        if (is_code_option(in, a)) return false;
        if (is_one_of(a, in.values)) ++i;
    }
    return false;
}

bool program_runs_tests(const std::string& name, std::string_view word, const Args& args) {
    if (name == "[" || (name == "test" && word.find('/') == std::string_view::npos)) return false;
    const ToolOptions* tool = tool_options(name);
    if (lists_only(tool, args)) return false;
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
    if (is_python(name)) return python_runs_tests(args);
    if (const Interpreter* in = interpreter(name)) {
        // Node's own runner, unless program text is what runs.
        if (name == "node" && std::find(args.begin(), args.end(), "--test") != args.end())
            return std::none_of(args.begin(), args.end(), [&](const std::string& a) {
                return a.starts_with('-') && is_code_option(*in, a);
            });
        return interpreter_runs_tests(*in, args);
    }
    if (is_test_named_program(word)) return true;
    if (is_one_of(name, kNotTestDrivers)) return false;
    if (!tool) return first_positional_argument(args) == "test";
    const auto pos = positional_arguments(*tool, args);
    if (tool->goals) return std::find(pos.begin(), pos.end(), "test") != pos.end();
    return !pos.empty() && pos[0] == "test";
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

// What the line does to where programs are found and to how it fails: how
// many directory changes and `set` commands it holds, whether it sets PATH or
// CDPATH anywhere, and the functions it defines (which take the place of a
// program of the same name).
struct LineEffects {
    size_t directory_changes = 0;
    size_t option_changes = 0;
    bool search_path_set = false;
    std::vector<std::string> functions;
};

std::optional<std::string> simple_program(const ShellCommand& c) {
    if (c.kind != ShellCommand::Kind::Simple) return std::nullopt;
    const auto values = values_of(c);
    const auto at = program_word_index(values);
    if (!at) return std::nullopt;
    return program_name(values[*at]);
}

void collect_effects(const ShellList& list, LineEffects& fx) {
    for (const auto& item : list.items) {
        for (const auto& pipeline : item.pipelines) {
            for (const auto& c : pipeline.commands) {
                for (const auto& l : c.lists) collect_effects(l, fx);
                if (c.kind == ShellCommand::Kind::Function) fx.functions.push_back(c.name);
                for (const auto& a : c.assignments)
                    if (sets_search_path(a.value)) fx.search_path_set = true;
                for (const auto& w : c.words)
                    if (sets_search_path(w.value)) fx.search_path_set = true;
                const auto program = simple_program(c);
                if (program && is_directory_change(*program)) ++fx.directory_changes;
                if (program == "set") ++fx.option_changes;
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
};

// One reading of the commands that decide a list, with what it followed.
struct Deciding {
    std::vector<Candidate> commands;
    size_t directory_changes = 0;
    size_t option_changes = 0;
};

class TestRunReader {
public:
    TestRunReader(const stdfs::path& root, int depth) : root_(root), depth_(depth) {}

    bool line_runs_tests(std::string_view text, const Place& start, FailureModes modes) {
        const ShellScript script = parse_shell(text);
        // A line the shell would reject, or one too deep to read, proves nothing.
        if (!script.complete || script.truncated) return false;
        LineEffects fx;
        collect_effects(script.list, fx);
        Deciding d;
        Place place = start;
        collect_deciding(script.list, place, modes, true, d, true);
        if (d.option_changes != fx.option_changes) {
            // A `set` the reading could not place (inside a condition or a
            // group): read again without following any.
            d = Deciding{};
            place = start;
            collect_deciding(script.list, place, FailureModes{}, false, d, true);
        }
        const bool places_known = d.directory_changes == fx.directory_changes && !fx.search_path_set;
        for (auto& c : d.commands) {
            if (!places_known) c.place.known = false;
            if (simple_runs_tests(*c.command, c.place, fx)) return true;
        }
        return false;
    }

private:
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
        const ShellListItem& item = list.items.back();
        if (item.end == ShellListItem::End::Background) return;
        size_t start = 0;
        for (size_t k = 0; k < item.pipelines.size(); ++k)
            if (item.pipelines[k].joiner == ShellPipeline::Joiner::Or) start = k + 1;
        for (size_t k = start; k < item.pipelines.size(); ++k) {
            // errexit does not reach into an "&&" chain short of its last command.
            FailureModes at = modes;
            if (k + 1 < item.pipelines.size()) at.errexit = false;
            collect_pipeline(item.pipelines[k], place, at, follow_options, d);
        }
    }

    void collect_pipeline(const ShellPipeline& p, Place& place, const FailureModes& modes, bool follow_options,
                          Deciding& d) {
        if (p.negated || p.commands.empty()) return;
        const bool alone = p.commands.size() == 1;
        const size_t first = modes.pipefail ? 0 : p.commands.size() - 1;
        for (size_t s = first; s < p.commands.size(); ++s) {
            const ShellCommand& stage = p.commands[s];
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

        // A function of the line's own stands in for the program it names.
        if (word.find('/') == std::string::npos &&
            std::find(fx.functions.begin(), fx.functions.end(), word) != fx.functions.end())
            return false;
        if (is_one_of(name, kShells) || name == "eval") {
            if (depth_ >= kMaxInnerReadings) return false;
            if (name == "eval") return TestRunReader(root_, depth_ + 1).line_runs_tests(text::join(args, " "), place, {});
            FailureModes modes;
            const auto [operand, command_mode] = read_shell_options(args, modes);
            if (operand >= args.size()) return false;
            if (command_mode) return TestRunReader(root_, depth_ + 1).line_runs_tests(args[operand], place, modes);
            // `bash scripts/test`: the script is the program.
            const Args rest(args.begin() + static_cast<long>(operand) + 1, args.end());
            return is_test_named_program(args[operand]) && !lists_only(nullptr, rest);
        }
        if (!root_.empty() && (is_one_of(name, kInstalledTools) || is_python(name))) {
            if (word.find('/') != std::string::npos) {
                if (!installed_outside_workspace(c.words[*at], place)) return false;
            } else if (fx.search_path_set) {
                return false;
            }
        }
        return program_runs_tests(name, word, args);
    }

    // A runner written as a path counts when it resolves (links followed)
    // outside the workspace, or inside it where tools are installed rather
    // than written: node_modules, or a Python virtual environment.
    bool installed_outside_workspace(const ShellWord& w, const Place& place) const {
        stdfs::path p;
        if (w.tilde) {
            if (!w.value.starts_with("~/")) return false;
            auto home = platform::profile_dir();
            if (!home) return false;
            p = *home / w.value.substr(2);
        } else if (stdfs::path(w.value).is_absolute()) {
            p = w.value;
        } else {
            if (!place.known) return false;
            p = root_ / place.dir / w.value;
        }
        auto file = canonicalize_lenient(p);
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
    int depth_;
};

}  // namespace

bool is_test_command(std::string_view command, const std::filesystem::path& workspace_root) {
    return TestRunReader(workspace_root, 0).line_runs_tests(command, Place{}, FailureModes{});
}

}  // namespace brenwick::security
