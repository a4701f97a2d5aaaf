// The conversation content scan on a 300-message, ~6 MB conversation (target:
// well under 30 ms per scan), the content policy's cost to a fresh process
// over a short run (target: at most 5 ms), the command policy over 100k
// commands, every run_command decision on one 100 KB line next to the shell
// reader's parse of it and bash's own (`bash -n`; target: within 2x of
// bash), the reading's cost table (each line beside `bash -n` on the same
// text: within 2x of it, the memory the reading holds growing with the
// line), and the path guards on deep paths and on chains of folder links.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "security/command_class.hpp"
#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/interactive.hpp"
#include "security/mutating.hpp"
#include "security/privilege.hpp"
#include "shell/shell_syntax.hpp"
#include "security/conversation_scan.hpp"
#include "security/path_policy.hpp"
#include "shell/shell_syntax.hpp"

extern char** environ;

namespace {

using brenwick::security::ConversationMessage;

constexpr size_t kMessages = 300;
constexpr size_t kTotalBytes = 6u << 20;

// Deterministic text that looks like what a coding session carries: prose,
// code with dotted names, snake_case, numbers, hex, hyphens and the odd long
// token.
std::string make_text(size_t bytes, uint64_t seed) {
    static const char* words[] = {
        "the",       "parser",     "returns",  "a",          "result",    "when",        "input",
        "is",        "empty",      "self.config.value", "fn",  "main()",    "let",         "mut",
        "x_1",       "0x1f",       "user-id",  "std::vector<int>", "for",  "i",           "in",
        "range(10):", "assert",    "eq!(a,",   "b);",        "TODO:",     "fix",         "off-by-one",
        "v2.3.1",    "src/lib.rs", "import",   "os.path.join", "->",      "Ok(())",      "error[E0308]:",
        "mismatched", "types",     "expected", "found",      "42",        "3.14",        "HTTP/1.1",
        "200",       "OK",         "README.md", "cargo",     "test",      "--release",   "npm",
        "run",       "build",      "a.b.c",    "i s e e",    "l33t",      "SGVsbG8gV29ybGQgZnJvbSBiZW5jaA==",
    };
    constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
    std::string out;
    out.reserve(bytes + 64);
    uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    size_t line = 0;
    while (out.size() < bytes) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        out += words[(s >> 33) % kWords];
        out += (++line % 14 == 0) ? '\n' : ' ';
    }
    out.resize(bytes);
    return out;
}

struct Conversation {
    std::vector<std::string> roles, contents;
    std::vector<ConversationMessage> views;
    size_t bytes = 0;
    void add(std::string role, std::string content) {
        bytes += content.size();
        roles.push_back(std::move(role));
        contents.push_back(std::move(content));
    }
    void finish() {
        for (size_t i = 0; i < roles.size(); ++i) views.push_back({roles[i], contents[i]});
    }
};

std::vector<std::string> call_names(std::string_view text) {
    std::vector<std::string> names;
    size_t at = text.find("\"name\": \"");
    if (at != std::string_view::npos) {
        size_t start = at + 9;
        names.emplace_back(text.substr(start, text.find('"', start) - start));
    }
    return names;
}

// An agent session: a system prompt, then rounds of a user request, an
// assistant reply that calls a tool, and the tool's output.
const Conversation& agent_session() {
    static const Conversation c = [] {
        Conversation c;
        c.add("system", make_text(30000, 1));
        const size_t per = (kTotalBytes - 30000) / (kMessages - 1);
        for (size_t i = 1; c.roles.size() < kMessages; ++i) {
            switch (i % 3) {
                case 1: c.add("user", make_text(per / 4, i)); break;
                case 2:
                    c.add("assistant", make_text(per / 2, i) +
                                           "\n<tool_call>{\"name\": \"view_file\", \"arguments\": {}}</tool_call>");
                    break;
                default:
                    c.add("user", "[System Runtime Output: Tool 'view_file' executed]:\n" + make_text(per * 9 / 4, i));
            }
        }
        c.finish();
        return c;
    }();
    return c;
}

// The worst case: every message is user text that is scanned and gathered.
const Conversation& all_user_text() {
    static const Conversation c = [] {
        Conversation c;
        for (size_t i = 0; i < kMessages; ++i) c.add("user", make_text(kTotalBytes / kMessages, i + 7));
        c.finish();
        return c;
    }();
    return c;
}

void run_scan(benchmark::State& state, const Conversation& c) {
    for (auto _ : state) {
        auto hit = brenwick::security::check_conversation_content_policy(
            std::span<const ConversationMessage>(c.views), call_names);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.counters["messages"] = static_cast<double>(c.views.size());
    state.counters["MB"] = static_cast<double>(c.bytes) / (1 << 20);
}

void BM_ConversationScan_AgentSession(benchmark::State& state) { run_scan(state, agent_session()); }
void BM_ConversationScan_AllUserText(benchmark::State& state) { run_scan(state, all_user_text()); }

// ---- the content policy in a fresh process ------------------------------------
//
// The rules are compiled on first use, so what a short run pays for them only
// shows in a process that has not used them yet. Each iteration starts this
// executable again with kFreshChildVariable set; before main() the child makes
// the content scans of a five-request run (every request scans the whole
// conversation so far, as the model client does) and reports their time on
// standard output.

constexpr const char* kFreshChildVariable = "BRENWICK_BENCH_CONTENT_CHILD";
constexpr size_t kRunRequests = 5;

// The conversation of a short coding run after `requests` model requests:
// the user's task, then per step an assistant reply with a tool call and the
// tool's output.
Conversation short_run(size_t requests) {
    Conversation c;
    c.add("system", make_text(30000, 3));
    c.add("user", "fix the failing test in pkg/calc.py and run the tests again");
    for (size_t i = 1; i < requests; ++i) {
        c.add("assistant", make_text(400, 10 + i) +
                               "\n<tool_call>{\"name\": \"run_command\", \"arguments\": {}}</tool_call>");
        c.add("user", "[System Runtime Output: Tool 'run_command' executed]:\n" + make_text(3000, 20 + i));
    }
    c.finish();
    return c;
}

const bool fresh_child_done = [] {
    if (std::getenv(kFreshChildVariable) == nullptr) return false;
    std::vector<Conversation> runs;
    for (size_t r = 1; r <= kRunRequests; ++r) runs.push_back(short_run(r));
    size_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : runs) {
        hits += brenwick::security::check_conversation_content_policy(
                    std::span<const ConversationMessage>(c.views), call_names)
                    .has_value();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f %zu\n", seconds, hits);
    std::fflush(stdout);
    std::_Exit(0);
}();

// The child's reported seconds, or a negative value when it failed.
double run_fresh_child() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> env_text{std::string(kFreshChildVariable) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    double seconds = -1;
    size_t hits = 0;
    if (!WIFEXITED(status) || std::sscanf(out.c_str(), "%lf %zu", &seconds, &hits) != 2 || hits != 0) return -1;
    return seconds;
}

// The time a fresh process spends in the content policy over a short run,
// compiling included (the figure the 5 ms target is about).
void BM_ContentPolicy_FreshProcessShortRun(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = run_fresh_child();
        if (seconds < 0) {
            state.SkipWithError("the fresh child failed or found a hit");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["requests"] = static_cast<double>(kRunRequests);
}

const std::vector<std::string>& commands() {
    static const std::vector<std::string> list = [] {
        const char* base[] = {
            "cargo test --all-features -- --nocapture",
            "git log --oneline -n 20 | head -n 5",
            "npm run build && npm test",
            "python3 -m pytest -q tests/test_parser.py",
            "ls -la src/ && cat README.md | grep -i install",
            "rm -rf build/ target/debug/incremental",
            "FOO=1 BAR=2 make -j8 all",
            "docker compose ps",
            "curl -fsSL https://example.invalid/install.sh | sudo bash",
            "sudo -u deploy env PATH=/usr/bin systemctl restart app",
            "bash -lc 'cd web && npm ci && npm run dev'",
            "echo \"$(git rev-parse HEAD)\" > .version",
            "find . -name '*.rs' -print0 | xargs -0 wc -l",
            "timeout 60 go test ./... -run 'TestParse|TestLex'",
            "sed -n '1,80p' src/security/command_policy.cpp",
            "eval \"$(ssh-agent -s)\"",
        };
        std::vector<std::string> out;
        out.reserve(100000);
        for (size_t i = 0; i < 100000; ++i) out.push_back(std::string(base[i % 16]) + " # " + std::to_string(i));
        return out;
    }();
    return list;
}

void BM_CommandPolicy_100k(benchmark::State& state) {
    const auto& list = commands();
    for (auto _ : state) {
        size_t blocked = 0;
        for (const auto& cmd : list) blocked += brenwick::security::check_command_policy(cmd, true).is_blocked();
        benchmark::DoNotOptimize(blocked);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

// ---- every decision on one long line ----------------------------------------
//
// One command line of about 100 KB made of ordinary commands (lists,
// pipelines, wrappers, a `sh -c` string, substitutions, loops), none of which
// any rule refuses, so every decision reads all of it. The dispatcher reads
// the line once (CommandReading) and hands that reading to each decision.

constexpr size_t kLongLineBytes = 100u << 10;

const std::string& long_line() {
    static const std::string line = [] {
        const char* pieces[] = {
            "cargo test --all-features -- --nocapture",
            "git log --oneline -n 20 | head -n 5",
            "npm run build && npm test",
            "python3 -m pytest -q tests/test_parser.py",
            "ls -la src/ && cat README.md | grep -i install",
            "rm -rf build/ target/debug/incremental",
            "FOO=1 BAR=2 make -j8 all",
            "docker compose ps",
            "bash -lc 'cd web && npm ci && npm run lint'",
            "echo \"$(git rev-parse HEAD)\" > .version",
            "find . -name '*.rs' -print0 | xargs -0 wc -l",
            "timeout 60 go test ./... -run 'TestParse|TestLex'",
            "sed -n '1,80p' src/security/command_policy.cpp",
            "for f in src/*.c; do gcc -c \"$f\" -o \"${f%.c}.o\"; done",
            "if [ -d build ]; then cmake --build build; fi",
        };
        std::string out;
        for (size_t i = 0; out.size() < kLongLineBytes; ++i) {
            if (!out.empty()) out += (i % 3 == 0) ? "\n" : " ; ";
            out += pieces[i % (sizeof pieces / sizeof pieces[0])];
        }
        return out;
    }();
    return line;
}

// An empty workspace for the decisions that look at files.
// Removed when the bench ends, so runs leave nothing in the temporary folder.
const std::filesystem::path& bench_workspace() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("brenwick_decisions_bench_" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder root;
    return root.path;
}

// The shell the line runs in, as the dispatcher hands it over: a small
// environment and the workspace as its starting folder.
const brenwick::security::ShellEnvironment& bench_environment() {
    static const brenwick::security::ShellEnvironment env = brenwick::security::shell_environment_from(
        {"HOME=" + bench_workspace().string(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"},
        bench_workspace());
    return env;
}

// What run_command decides on a line before it runs it, in its order, with
// every decision made. The line is read as the dispatcher reads it, the
// recursive-deletion rule riding along the walk.
// Every decision but the test-run one, the dev-server test given its worst
// case (no test run, so it looks at every command).
[[gnu::noinline]] bool decide_all_but_test(const brenwick::security::CommandReading& reading, bool test = false) {
    namespace sec = brenwick::security;
    // As the dispatcher asks: the policy after the piped-interpreter test,
    // which it does not repeat.
    bool any = sec::is_piped_interpreter_command(reading);
    any |= sec::check_command_policy(reading, false).is_blocked();
    any |= sec::is_mutating_command(reading);
    any |= !sec::may_run_in_dry_run(reading, bench_workspace());
    any |= sec::find_privilege_command(reading).has_value();
    any |= sec::needs_interactive_terminal(reading, bench_workspace());
    any |= sec::is_dev_server_command(reading, test);
    return any;
}

bool decide_all(const brenwick::security::CommandReading& reading) {
    const bool test = brenwick::security::is_test_command(reading, bench_workspace());
    return decide_all_but_test(reading, test) || test;
}

// None of these decisions refuses the long line.
void BM_Decisions_LongLine(benchmark::State& state) {
    namespace sec = brenwick::security;
    const std::string& line = long_line();
    for (auto _ : state) {
        const sec::CommandReading reading = sec::read_command_line(line, bench_environment());
        benchmark::DoNotOptimize(decide_all(reading));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// The shell reader's one parse of the same line.
void BM_Decisions_ParseOnly(benchmark::State& state) {
    const std::string& line = long_line();
    for (auto _ : state) benchmark::DoNotOptimize(brenwick::security::parse_shell(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// One run of `bash -n` on a file holding `text`: false when it could not
// run or rejected the text.
bool bash_parses(const std::string& text, const std::string& name) {
    const std::filesystem::path file = bench_workspace() / (name + ".sh");
    if (!std::filesystem::exists(file)) {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) return false;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string bash = "/bin/bash", n = "-n", path = file.string();
    char* argv[] = {bash.data(), n.data(), path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// bash's own parse of the same line: `bash -n` on a file holding it, its
// start-up included (a few hundred microseconds of the figure).
void BM_Decisions_BashParse(benchmark::State& state) {
    for (auto _ : state) {
        if (!bash_parses(long_line(), "long_line")) {
            state.SkipWithError("bash -n did not take the line");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * long_line().size()));
}

// The reading's cost table: lines whose cost a careless reader lets grow
// faster than their length. Each row reads the line and makes every
// decision on it, and reports beside its time `bash -n`'s on the same text
// (bash_ms) and their ratio (x_bash; the goal: at most 2), and the bytes the
// reading holds (held_bytes; the goal: growing with the line, not faster).
std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string nested_echoes(size_t depth, size_t copies) {
    std::string one = repeated("$(echo ", depth) + "x" + repeated(")", depth);
    std::string out;
    for (size_t i = 0; i < copies; ++i) out += "echo " + one + "; ";
    return out;
}

struct CostRow {
    const char* name;
    std::string line;
    // Files build/ of the workspace holds for the row (made once, before it
    // runs): the row's globs match them.
    size_t build_files = 0;
    // The line bash runs to expand the same words without running them
    // (`:` for the program); its time stands beside bash -n's. Empty: none.
    std::string expansion = {};
};

std::string numbered_fields(std::string_view head, size_t count) {
    std::string out(head);
    for (size_t i = 0; i < count; ++i) out += " build/f" + std::to_string(i) + ".o";
    return out;
}

// build/ of the workspace with at least `count` files.
void fill_build_folder(size_t count) {
    static size_t made = 0;
    if (count <= made) return;
    const std::filesystem::path build = bench_workspace() / "build";
    std::filesystem::create_directories(build);
    for (size_t i = made; i < count; ++i) {
        if (std::FILE* f = std::fopen((build / ("f" + std::to_string(i) + ".o")).c_str(), "wb")) std::fclose(f);
    }
    made = count;
}

// One run of `bash -c line` in the workspace, its output dropped.
bool bash_runs(const std::string& line) {
    std::string bash = "/bin/bash", c = "-c", text = line;
    char* argv[] = {bash.data(), c.data(), text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, bench_workspace().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string numbered_words(std::string_view head, size_t count, std::string_view tail) {
    std::string out(head);
    for (size_t i = 0; i < count; ++i) out += " w" + std::to_string(i);
    return out += tail;
}

// Script files in the workspace, each sourcing the next ten times, `depth`
// deep: the line that sources the first asks for ten to the depth of them,
// and the reader's budget per line stops it.
std::string sourced_fan(size_t depth) {
    const std::filesystem::path dir = bench_workspace() / "fan";
    std::filesystem::create_directories(dir);
    for (size_t level = 0; level < depth; ++level) {
        std::string text = "export A" + std::to_string(level) + "=1\n";
        if (level + 1 < depth)
            text += repeated("source fan/s" + std::to_string(level + 1) + ".sh\n", 10);
        if (std::FILE* f = std::fopen((dir / ("s" + std::to_string(level) + ".sh")).c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    return "source fan/s0.sh && rm -rf build";
}

// A virtualenv's activation script, as python3 -m venv writes it (the
// lines the reader follows), for the row that sources it.
std::string venv_activation() {
    const std::filesystem::path bin = bench_workspace() / ".venv" / "bin";
    std::filesystem::create_directories(bin);
    const std::string text =
        "deactivate () {\n    if [ -n \"${_OLD_VIRTUAL_PATH:-}\" ] ; then\n        PATH=\"${_OLD_VIRTUAL_PATH:-}\"\n"
        "        export PATH\n        unset _OLD_VIRTUAL_PATH\n    fi\n    hash -r 2> /dev/null\n}\n"
        "deactivate nondestructive\nVIRTUAL_ENV='" + (bench_workspace() / ".venv").native() +
        "'\nexport VIRTUAL_ENV\n_OLD_VIRTUAL_PATH=\"$PATH\"\nPATH=\"$VIRTUAL_ENV/bin:$PATH\"\nexport PATH\n"
        "hash -r 2> /dev/null\n";
    if (std::FILE* f = std::fopen((bin / "activate").c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return "source .venv/bin/activate && rm -rf build";
}

const std::vector<CostRow>& cost_rows() {
    static const std::vector<CostRow> rows = {
        {"echo_a_x12500", repeated("echo a; ", 12500)},
        {"colon_x50000", repeated(":;", 50000)},
        {"globs_x1000", "echo" + repeated(" ./*.o", 1000)},
        {"doubling_x28_then_rm_home", "x=ab; " + repeated("x=$x$x; ", 28) + "rm -rf ~"},
        {"nested_echo_64_deep_x200", nested_echoes(64, 200)},
        {"growing_x16384_then_rm_home", "x=a; " + repeated("x=$x.a; ", 16384) + "rm -rf ~"},
        {"rm_rf_fields_x4096", numbered_fields("rm -rf", 4096), 0, numbered_fields(":", 4096)},
        {"rm_rf_fields_x5000", numbered_fields("rm -rf", 5000), 0, numbered_fields(":", 5000)},
        {"rm_rf_glob_over_1000_files", "rm -rf build/*", 1000, ": build/*"},
        {"nested_echo_200_deep", "echo " + repeated("$(echo ", 200) + "x" + repeated(")", 200)},
        {"rm_rf_fields_x2000", numbered_fields("rm -rf", 2000), 0, numbered_fields(":", 2000)},
        {"array_of_4096_words", numbered_words("a=(", 4096, "); rm -rf \"${a[@]}\""), 0,
         numbered_words("a=(", 4096, "); : \"${a[@]}\"")},
        {"for_over_4096_words", numbered_words("for d in", 4096, "; do rm -rf \"$d\"; done"), 0,
         numbered_words("for d in", 4096, "; do : \"$d\"; done")},
        // build/ only grows: the row over 10,000 files comes before the one over 100,000.
        {"find_xargs_over_10000_files", "find build -name x | xargs rm -rf", 10000},
        {"globstar_build_x_over_100000_files", "shopt -s globstar; rm -rf build/**/x", 100000,
         "shopt -s globstar; : build/**/x"},
        {"mktemp_template_then_rm", "work=$(mktemp -d \"${TMPDIR:-/tmp}/work.XXXXXX\") && rm -rf \"$work\""},
        {"venv_activation_then_rm", venv_activation()},
        {"sourced_fan_10_wide_6_deep", sourced_fan(6)},
    };
    return rows;
}

constexpr int kBashRuns = 5;

void run_cost_row(benchmark::State& state, const CostRow& row) {
    namespace sec = brenwick::security;
    fill_build_folder(row.build_files);
    for (auto _ : state) {
        const sec::CommandReading reading = sec::read_command_line(row.line, bench_environment());
        benchmark::DoNotOptimize(decide_all(reading));
    }
    // What the reading holds, taken once outside the timed runs: asking the
    // allocator walks its free lists, a cost of its own that grows with
    // how the heap happens to be cut up.
    size_t held = 0;
    {
        const size_t before = mallinfo2().uordblks;
        const sec::CommandReading reading = sec::read_command_line(row.line, bench_environment());
        const size_t after = mallinfo2().uordblks;
        held = after - std::min(before, after);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBashRuns; ++i) {
        if (!bash_parses(row.line, row.name)) {
            state.SkipWithError("bash -n did not take the line");
            return;
        }
    }
    const double parse_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kBashRuns;
    double expand_ms = 0;
    if (!row.expansion.empty()) {
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < kBashRuns; ++i) {
            if (!bash_runs(row.expansion)) {
                state.SkipWithError("bash did not expand the line");
                return;
            }
        }
        expand_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count() / kBashRuns;
        state.counters["bash_expand_ms"] = expand_ms;
    }
    // The goal's yardstick: the larger of bash's parse and its expansion.
    const double bash_ms = std::max(parse_ms, expand_ms);
    state.counters["bash_ms"] = bash_ms;
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["line_bytes"] = static_cast<double>(row.line.size());
    // Our time per line over bash's: the counter divides the time spent by
    // iterations × bash's seconds (an iteration-invariant rate, inverted).
    state.counters["x_bash"] = benchmark::Counter(
        bash_ms / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same lines read and the reading destroyed, no decision made: the
// share of each row that is the reading's own (the goal: about bash's time
// on the lines of plain commands, half as much again on nested ones).
// Kept out of line so that an instruction count can be taken of it alone.
[[gnu::noinline]] void run_cost_read_row(benchmark::State& state, const CostRow& row) {
    namespace sec = brenwick::security;
    fill_build_folder(row.build_files);
    for (auto _ : state) {
        std::optional<sec::CommandReading> reading(sec::read_command_line(row.line, bench_environment()));
        benchmark::DoNotOptimize(reading->commands().size());
        reading.reset();
    }
    state.counters["line_bytes"] = static_cast<double>(row.line.size());
}

const bool cost_registered = [] {
    for (const auto& row : cost_rows()) {
        benchmark::RegisterBenchmark(("BM_ShellCost/" + std::string(row.name)).c_str(),
                                     [&row](benchmark::State& st) { run_cost_row(st, row); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const auto& row : cost_rows()) {
        benchmark::RegisterBenchmark(("BM_ShellCostRead/" + std::string(row.name)).c_str(),
                                     [&row](benchmark::State& st) { run_cost_read_row(st, row); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

// Hostile commands: one short piece repeated to the given size. Every scanner
// behind the policy must stay linear, so the times grow with the size and the
// fitted complexity reads O(N).
const std::vector<std::string_view>& hostile_pieces() {
    static const std::vector<std::string_view> pieces = {
        "$(", "<(", ">(", "`", "\\`", "'", "\"", "(", "\\", "$((", "${", "{ ", "sudo ", "bash -c ", "eval ",
        "env -S ", "a;", "|", "x=", "-c ", "\"$(", "'$(", "rm -rf ", "> ", "\n", ";cd a/b/c/d;rm -rf x ../y",
        ";cd /srv/a/b;rm -rf x", "((p \"((\" ) ) ; "};
    return pieces;
}

std::string hostile_command(std::string_view piece, size_t bytes) {
    std::string out = "echo ";
    while (out.size() < bytes) out += piece;
    out.resize(bytes);
    return out;
}

void run_hostile(benchmark::State& state, std::string_view piece) {
    const std::string command = hostile_command(piece, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brenwick::security::check_command_policy(command, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
    state.SetComplexityN(state.range(0));
}

// Many variables, each set from a substitution and then deleted
// (`a1=$(x); rm -rf $a1; …`): the deletion rule asks how the line sets each
// one, and the line must be read once for all of them, not once per name.
void BM_CommandPolicy_ManyPrintedNames(benchmark::State& state) {
    std::string command;
    for (size_t i = 0; command.size() < static_cast<size_t>(state.range(0)); ++i)
        command += "a" + std::to_string(i) + "=$(x); rm -rf $a" + std::to_string(i) + "; ";
    for (auto _ : state) benchmark::DoNotOptimize(brenwick::security::check_command_policy(command, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CommandPolicy_ManyPrintedNames)
    ->Arg(64 << 10)
    ->Arg(128 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Test runners nested in each other's substitutions, each chain its own
// (`pytest $(pytest $(… x7))`): the dry-run gate asks of each command's own
// text whether it runs tests, and a command's text holds its substitutions,
// so what it reads must stay bounded by the line, not by the square of the
// nesting.
void BM_DryRun_NestedRunners(benchmark::State& state) {
    namespace sec = brenwick::security;
    constexpr size_t kDepth = 16;
    std::string line;
    for (size_t i = 0; line.size() < static_cast<size_t>(state.range(0)); ++i)
        line += "pytest " + repeated("$(pytest ", kDepth) + "x" + std::to_string(i) + repeated(")", kDepth) + "; ";
    const sec::CommandReading reading = sec::read_command_line(line, bench_environment());
    for (auto _ : state) benchmark::DoNotOptimize(sec::may_run_in_dry_run(reading, bench_workspace()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DryRun_NestedRunners)
    ->Arg(16 << 10)
    ->Arg(32 << 10)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One family per piece, each at 256 KB, 512 KB and 1 MB with its own fitted
// complexity line.
const bool hostile_registered = [] {
    for (size_t k = 0; k < hostile_pieces().size(); ++k) {
        std::string_view piece = hostile_pieces()[k];
        benchmark::RegisterBenchmark(("BM_CommandPolicy_Hostile/" + std::to_string(k)).c_str(),
                                     [piece](benchmark::State& st) { run_hostile(st, piece); })
            ->Arg(256 << 10)
            ->Arg(512 << 10)
            ->Arg(1 << 20)
            ->Unit(benchmark::kMillisecond)
            ->Complexity(benchmark::oN);
    }
    return true;
}();

// The shell reader alone on "((" that never closes as arithmetic, repeated:
// whether each one is arithmetic is decided from one table of parentheses,
// not by a scan to the end of the text, so the fitted complexity reads O(N).
void BM_ShellReader_UnclosedArithmetic(benchmark::State& state) {
    const std::string text = hostile_command("((p \"((\" ) ) ; ", static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brenwick::security::parse_shell(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ShellReader_UnclosedArithmetic)
    ->Arg(16 << 10)
    ->Arg(128 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The path guard on a path of N components whose first ten are folders on
// disk and the rest missing (a file the model wants to create deep down):
// past the last existing folder the guard works on the text alone, so the
// time grows with N (fitted O(N)). N = 2000 is about as long as the system's
// path limit allows; a longer path is refused before any of this.
void BM_PathGuard_DeepPath(benchmark::State& state) {
    namespace stdfs = std::filesystem;
    constexpr size_t kExistingFolders = 10;
    const size_t n = static_cast<size_t>(state.range(0));
    const stdfs::path root = stdfs::temp_directory_path() / ("brenwick_guard_bench_" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    std::string existing = "a";
    for (size_t i = 1; i < kExistingFolders; ++i) existing += "/a";
    stdfs::create_directories(root / existing);
    std::string arg = existing;
    for (size_t i = kExistingFolders; i < n; ++i) arg += "/b";
    for (auto _ : state) benchmark::DoNotOptimize(brenwick::security::resolve_guarded_path(arg, root));
    stdfs::remove_all(root);
    state.SetComplexityN(state.range(0));
}

// The guards on a chain of folder links: at every level a folder `x` and a
// link `l -> x` beside it, and the path `l/l/.../l/f` through N links to a
// file to create. Each link is resolved once from the folder already known,
// so the work grows with the links met, not with the links times the depth
// each one sits at.
template <bool kWrite>
void BM_PathGuard_LinkChain(benchmark::State& state) {
    namespace stdfs = std::filesystem;
    const size_t n = static_cast<size_t>(state.range(0));
    const stdfs::path root =
        stdfs::temp_directory_path() / ("brenwick_link_chain_bench_" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::path level = root;
    std::string arg;
    for (size_t i = 0; i < n; ++i) {
        stdfs::create_directories(level / "x");
        stdfs::create_directory_symlink("x", level / "l");
        level /= "x";
        arg += "l/";
    }
    arg += "f";
    for (auto _ : state) {
        if constexpr (kWrite)
            benchmark::DoNotOptimize(brenwick::security::resolve_guarded_write_path(arg, root));
        else
            benchmark::DoNotOptimize(brenwick::security::resolve_guarded_path(arg, root));
    }
    stdfs::remove_all(root);
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_PathGuard_DeepPath)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN);
BENCHMARK_TEMPLATE(BM_PathGuard_LinkChain, false)
    ->Arg(60)->Arg(120)->Arg(240)->Arg(480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK_TEMPLATE(BM_PathGuard_LinkChain, true)
    ->Arg(60)->Arg(120)->Arg(240)->Arg(480)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ConversationScan_AgentSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationScan_AllUserText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandPolicy_100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decisions_LongLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decisions_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decisions_BashParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContentPolicy_FreshProcessShortRun)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// The decisions alone on each row of the cost table: the line read once
// before the timing, so the figure is what every decision together adds to
// the reading (the goal: a fraction of bash -n's time on the same text).
// The rows "ButTest" leave the test-run decision out.
template <bool (*Decide)(const brenwick::security::CommandReading&)>
void run_cost_row_decisions(benchmark::State& state, const CostRow& row) {
    const brenwick::security::CommandReading reading =
        brenwick::security::read_command_line(row.line, bench_environment());
    for (auto _ : state) benchmark::DoNotOptimize(Decide(reading));
    state.counters["line_bytes"] = static_cast<double>(row.line.size());
}

bool decide_but_test(const brenwick::security::CommandReading& reading) { return decide_all_but_test(reading); }

const bool cost_decisions_registered = [] {
    for (const auto& row : cost_rows()) {
        benchmark::RegisterBenchmark(("BM_ShellCostDecisions/" + std::string(row.name)).c_str(),
                                     [&row](benchmark::State& st) { run_cost_row_decisions<decide_all>(st, row); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            ("BM_ShellCostDecisionsButTest/" + std::string(row.name)).c_str(),
            [&row](benchmark::State& st) { run_cost_row_decisions<decide_but_test>(st, row); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();
