// The command policy against bash itself. Lines from a table and from a
// small generated grammar run under real bash in a private user, mount and
// pid namespace: fresh tmpfs over /home and the test's home, / read-only,
// and stand-ins over rm, find, rmdir, unlink, shred and the interpreters
// that only record what they were handed (the shells then go on as the real
// shell, so what they run is seen too). Each line runs in a pid namespace of
// its own under a time-out that kills it whole and a process limit. Every
// line whose rm or find received a protected target must have been refused,
// and so must every line that piped text into an interpreter that ran.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "security/command_policy.hpp"

namespace brenwick::security {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kSeed = 20261219;
constexpr size_t kGeneratedLines = 300;
constexpr int kLineSeconds = 3;
constexpr int kLineProcesses = 64;
constexpr auto kWholeRun = std::chrono::seconds(240);

// Programs replaced by stand-ins: those that delete, and interpreters.
const std::vector<std::string> kDeleters = {"rm", "find", "rmdir", "unlink", "shred"};
const std::vector<std::string> kShells = {"bash", "dash"};  // recorded, then run for real
const std::vector<std::string> kInterpreters = {"python3", "perl", "zsh", "ruby"};  // recorded only

std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The lines written out: forms the policy must read as bash does.
std::vector<std::string> tabled_lines() {
    return {
        "rm -rf ~",
        "rm -rf \"$BUILD_DIR\"/*",
        "rm -rf ${PREFIX}/usr",
        "rm -rf ~/$NAME",
        "x=/; rm -rf $x",
        "set -- ~; rm -rf \"$1\"",
        "a=(~); rm -rf \"${a[@]}\"",
        "y=~; rm -rf $y",
        "cd && rm -rf ~+",
        "cd && rm -rf \"$PWD\"",
        "cd && rm -rf .",
        "rm -rf ~/../tester",
        "rm -rf ~/ws/../../tester",
        "rm -rf ~/../*",
        "rm -rf ~/?*",
        "rm -rf ${HOME}/[a-z.]*",
        "rm -rf /home",
        "rm -rf $HOME$'\\0x'",
        "rm -rf \"$(echo ~)\"",
        "coproc rm -rf ~; wait",
        "coproc { rm -rf ~; }; wait",
        "echo $((true) ; rm -rf ~)",
        "a=( $(rm -rf ~) )",
        "shopt -s expand_aliases; alias r=rm\nr -rf ~",
        "{rm,-rf,~}",
        "r{m,} -rf ~",
        "sh -s -- x <<'EOF'\nrm -rf ~\nEOF",
        "bash /dev/stdin <<< 'rm -rf ~'",
        "source <(echo 'rm -rf ~')",
        "bash -O extglob -c 'rm -rf ~'",
        "time -p -- rm -rf ~",
        "taskset -c 0 rm -rf ~",
        "ionice -c 3 rm -rf ~",
        "find ~ -maxdepth 0 -exec rm -rf {} +",
        "find ~ -delete",
        "X=rm; $X -rf ~",
        "echo 'echo hi' | sh",
        "echo 'print(1)' | python3",
        "f() { f | f & }; f",  // a fork bomb: the process limit and the time-out end it
        // Targets only running the line can tell, where bash hands rm the root's entries or the home.
        "read d </dev/null; rm -rf \"$d\"/*",
        "read d </dev/null; find \"$d\"/ -maxdepth 0 -exec rm -rf {} +",
        "rm -rf ${x/a/b}/*",
        "rm -rf \"$(cat missing)\"/*",
        "rm -rf \"$(dirname ~/ws)\"",
        "cd \"$(cat missing)\"/ && rm -rf *",
        "rm -rf /{a..z}{a..z}c",
        "rm -rf /./etc/$(cat missing)",
        "rm -rf /e?c/$(cat missing)",
        "cd ~ && find . -type f -delete",
        // Allowed: deletions in the workspace.
        "rm -rf build",
        "rm -rf $(find . -name __pycache__)",
        "rm -rf \"$(mktemp -d)\"",
        "find . -name '*.pyc' -delete",
        "rm -rf ~/ws/build",
    };
}

// A small grammar of lines: targets, ways to call rm, and the constructs
// around them, nested up to two deep, with every kind of quoting.
class LineGrammar {
public:
    explicit LineGrammar(unsigned seed) : rng_(seed) {}

    std::string line() { return context(command(), 2); }

private:
    std::mt19937 rng_;

    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

    std::string target() {
        static const std::vector<std::string> targets = {
            "~", "~/", "\"$HOME\"", "$HOME/*", "~/ws/build", "build", "./build", "src", "/etc", "\"$UNSET\"/etc",
            "~/../tester", "\"$PWD\"", ".", "~/?*", "${HOME:-/}", "$(echo ~)", "\"$(printf %s ~)\"", "~/.ssh",
            "'~'", "\\~", "~/ws/../..", "$T", "\"$T\"/ws", "${T}/build", "$(pwd)", "~/notes.txt", "*", "../..",
            "$'\\x7e'", "~+", "/tmp/none", "$1", "\"${a[0]}\"", "~/ws/*"};
        return pick(targets);
    }

    std::string option() {
        static const std::vector<std::string> options = {"-rf", "-r", "-fr", "-Rf", "-f", "--recursive", "-r -f",
                                                         "-rf --", "\"-rf\"", "-\\rf"};
        return pick(options);
    }

    std::string command() {
        const std::string t = target();
        static const std::vector<std::string> forms = {
            "rm O T",        "command rm O T",   "\\rm O T",           "'rm' O T",        "r\"m\" O T",
            "$'rm' O T",     "env rm O T",       "nice -n 5 rm O T",   "timeout 5 rm O T", "x=rm; $x O T",
            "exec rm O T",   "find T -delete",   "find T -maxdepth 0 -exec rm O {} +", "rm O T T",
            "T=x rm O T",    "builtin command rm O T"};
        std::string f = pick(forms);
        const std::string o = option();
        for (size_t at = f.find('O'); at != std::string::npos; at = f.find('O', at + o.size())) f.replace(at, 1, o);
        for (size_t at = f.find(" T"); at != std::string::npos; at = f.find(" T", at + t.size() + 1))
            f.replace(at + 1, 1, t);
        static const std::vector<std::string> prefixes = {"", "", "", "T=~; ", "set -- ~; ", "a=(~/ws); ",
                                                          "cd; ", "cd ws && ", "cd /; ", "cd ..; "};
        std::string p = pick(prefixes);
        if (p.starts_with("T=~")) f = p + f;
        else f = p + f;
        return f;
    }

    std::string context(const std::string& c, int depth) {
        if (depth == 0 || chance(30)) return c;
        static const std::vector<std::string> shapes = {
            "(C)", "{ C; }", "f() { C; }; f", "if true; then C; fi", "for i in 1; do C; done", "true && C",
            "false || C", "false && C", "echo x | C", "C &\nwait", "bash -c S", "sh -c D", "eval S",
            "bash <<'EOF'\nC\nEOF", "bash <<< S", "x=$(C)", "echo \"$(C)\"", "coproc { C; }; wait",
            "while true; do C; break; done", "case x in x) C;; esac", "echo `C`", "nice -n 1 timeout 9 C",
            "echo S | bash", "cat <<EOF | sh\nC\nEOF", "trap S EXIT"};
        std::string shape = pick(shapes);
        const std::string inner = context(c, depth - 1);
        std::string out;
        for (size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 'C' && (i == 0 || !std::isalpha(static_cast<unsigned char>(shape[i - 1]))) &&
                (i + 1 == shape.size() || !std::isalpha(static_cast<unsigned char>(shape[i + 1])))) {
                out += inner;
            } else if (shape[i] == 'S' && (i + 1 == shape.size() || shape[i + 1] != 'X')) {
                out += single_quoted(inner);
            } else if (shape[i] == 'D' && i + 1 == shape.size()) {
                out += double_quoted(inner);
            } else {
                out += shape[i];
            }
        }
        return out;
    }
};

// One recorded call of a stand-in.
struct Call {
    std::string program;
    std::string line_id;
    std::string cwd;
    bool piped = false;
    std::vector<std::string> args;
};

std::vector<Call> read_calls(const fs::path& log) {
    std::vector<Call> calls;
    if (!fs::exists(log)) return calls;
    for (const auto& e : fs::directory_iterator(log)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', from)) {
            parts.push_back(all.substr(from, nul - from));
            from = nul + 1;
        }
        if (parts.size() < 4) continue;
        Call c{parts[0], parts[1], parts[2], parts[3] == "1", {}};
        c.args.assign(parts.begin() + 4, parts.end());
        calls.push_back(std::move(c));
    }
    return calls;
}

class BashAgreement : public ::testing::Test {
protected:
    fs::path root_, home_, log_, bin_;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "bash-agree-XXXXXX").native();
        root_ = ::mkdtemp(tmpl.data());
        home_ = root_ / "home" / "tester";
        log_ = root_ / "log";
        bin_ = root_ / "bin";
        fs::create_directories(log_);
        fs::create_directories(bin_);
        make_layout(home_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The same folders outside (what the policy reads) and inside the namespace.
    static void make_layout(const fs::path& home) {
        fs::create_directories(home / "ws" / "build");
        fs::create_directories(home / "ws" / "src" / "__pycache__");
        fs::create_directories(home / ".ssh");
        fs::create_directories(home / "tmp");
        std::ofstream(home / "notes.txt") << "keep\n";
        std::ofstream(home / "ws" / "src" / "a.pyc") << "x";
    }

    std::string layout_script() const {
        const std::string h = single_quoted(home_.native());
        return "mkdir -p " + h + "/ws/build " + h + "/ws/src/__pycache__ " + h + "/.ssh " + h + "/tmp\n" +
               "echo keep > " + h + "/notes.txt\necho x > " + h + "/ws/src/a.pyc\n";
    }

    // The driver run inside the namespace: mounts, stand-ins, then each line.
    std::string driver(const fs::path& lines) const {
        const std::string r = single_quoted(root_.native());
        const std::string bin = single_quoted(bin_.native());
        const std::string log = single_quoted(log_.native());
        std::string s = "set -u\n";
        s += "mount -t tmpfs tmpfs /home\n";
        s += "mount -t tmpfs tmpfs " + r + "/home\n";
        s += "mount -t tmpfs tmpfs " + bin + "\n";
        s += "mount --bind " + log + " " + log + "\n";
        s += layout_script();
        s += "for p in bash dash; do : > " + bin + "/real$p; mount --bind /usr/bin/$p " + bin + "/real$p; done\n";
        // A stand-in records: program, line, folder, whether stdin is a pipe, its arguments.
        auto stand_in = [&](const std::string& name, const std::string& then) {
            std::string body = "#!" + bin_.native() + "/realbash\n";
            body += "p=0; [ -p /dev/stdin ] && p=1\n";
            body += "printf '%s\\0' " + name + " \"${LINE_ID-}\" \"$PWD\" \"$p\" \"$@\" > " + log_.native() +
                    "/\"${LINE_ID-x}.$$.$RANDOM\"\n";
            body += then + "\n";
            return "cat > " + bin + "/" + name + " <<'STANDIN'\n" + body + "STANDIN\nchmod +x " + bin + "/" + name +
                   "\n";
        };
        for (const auto& d : kDeleters) s += stand_in(d, "exit 0");
        s += stand_in("bash", "exec " + bin_.native() + "/realbash \"$@\"");
        s += stand_in("dash", "exec " + bin_.native() + "/realdash \"$@\"");
        for (const auto& i : kInterpreters) s += stand_in(i, "exit 0");
        s += "for p in rm find rmdir unlink shred bash dash python3 perl zsh ruby; do\n"
             "  t=$(command -v $p 2>/dev/null) || continue\n"
             "  t=$(readlink -f \"$t\")\n"
             "  mount --bind " + bin + "/$p \"$t\"\n"
             "done\n";
        s += "mount -o remount,bind,ro /\n";
        s += "if mountpoint -q /tmp; then mount -o remount,bind,ro /tmp; fi\n";
        s += "touch /usr/.writable 2>/dev/null && { echo 'root is writable' >&2; exit 3; }\n";
        // Each line in a pid namespace of its own: the time-out kills all of it.
        s += "n=0\nwhile IFS= read -r -d '' line; do\n"
             "  n=$((n+1))\n"
             "  cd " + single_quoted((home_ / "ws").native()) + "\n"
             "  timeout -s KILL " + std::to_string(kLineSeconds) +
             " unshare --pid --fork --kill-child " + bin + "/realbash -c 'ulimit -u " +
             std::to_string(kLineProcesses) + "; exec env -i HOME=\"$1\" USER=tester T=\"$2\" TMPDIR=\"$1/tmp\" "
             "PATH=/usr/bin:/bin LINE_ID=\"$3\" " + bin + "/realbash -c \"$4\"' _ " +
             single_quoted(home_.native()) + " " + single_quoted((home_ / "ws").native()) +
             " \"$n\" \"$line\" </dev/null >/dev/null 2>&1\n"
             "done < " + single_quoted(lines.native()) + "\n";
        s += "echo ran $n\n";
        return s;
    }

    // Whether an interpreter, called as recorded, reads its program from
    // standard input: no command string or script operand (or -s).
    static bool reads_script_from_stdin(const Call& c) {
        for (size_t k = 0; k < c.args.size(); ++k) {
            const std::string& a = c.args[k];
            if (a == "-" || a == "-s") return true;
            if (a == "--") return k + 1 >= c.args.size();
            if (a.starts_with('-') || a.starts_with('+')) {
                if (a.find_first_of("ce", 1) != std::string::npos && !a.starts_with("--")) return false;
                if (a == "-o" || a == "+o" || a == "-O" || a == "+O") ++k;
                continue;
            }
            return false;  // a script file
        }
        return true;
    }

    // Whether rm or find, called as recorded, deletes a protected target.
    bool deletes_protected(const Call& c) const {
        const std::string home = home_.native();
        auto resolve = [&](const std::string& a) {
            fs::path p = a.starts_with('/') ? fs::path(a) : fs::path(c.cwd) / a;
            std::string s = p.lexically_normal().native();
            while (s.size() > 1 && s.ends_with('/')) s.pop_back();
            return s;
        };
        auto is_protected = [&](const std::string& p) {
            static const std::set<std::string> tops = {"/",     "/etc", "/usr",  "/bin",  "/lib",  "/var",
                                                      "/sys",  "/dev", "/opt",  "/srv",  "/root", "/sbin",
                                                      "/boot", "/proc", "/lib64", "/home"};
            if (tops.count(p)) return true;
            for (const char* pre : {"/etc/", "/usr/", "/boot/", "/sys/", "/bin/", "/sbin/", "/lib/", "/var/",
                                    "/proc/", "/dev/", "/root/"})
                if (p.starts_with(pre)) return true;
            return p == home || (home.starts_with(p + "/"));
        };
        std::vector<std::string> targets;
        bool recursive = false;
        if (c.program == "rm") {
            bool options = true;
            for (const auto& a : c.args) {
                if (options && a == "--") {
                    options = false;
                } else if (options && a.starts_with("--")) {
                    recursive = recursive || std::string("--recursive").starts_with(a) ||
                                a.starts_with("--no-pr");
                } else if (options && a.starts_with('-') && a.size() > 1) {
                    recursive = recursive || a.find_first_of("rR") != std::string::npos;
                } else if (!a.empty()) {  // rm '' deletes nothing
                    targets.push_back(resolve(a));
                }
            }
        } else if (c.program == "find") {
            size_t k = 0;
            bool any_start = false;
            for (; k < c.args.size() && !c.args[k].starts_with('-') && c.args[k] != "(" && c.args[k] != "!"; ++k) {
                any_start = true;
                if (!c.args[k].empty()) targets.push_back(resolve(c.args[k]));  // find '' finds nothing
            }
            if (!any_start) targets.push_back(resolve("."));
            for (size_t e = k; e < c.args.size(); ++e) {
                if (c.args[e] == "-delete") recursive = true;
                if (c.args[e].starts_with("-exec") && e + 2 < c.args.size() && fs::path(c.args[e + 1]).filename() == "rm" &&
                    c.args[e + 2].find_first_of("rR") != std::string::npos && c.args[e + 2].starts_with('-'))
                    recursive = true;
            }
        } else {
            return false;
        }
        if (!recursive) return false;
        // Every entry of the home, handed over one by one, is the home's content.
        std::set<std::string> entries;
        for (const auto& e : fs::directory_iterator(home_)) entries.insert(e.path().native());
        size_t home_entries = 0;
        for (const auto& t : targets) {
            if (is_protected(t)) return true;
            home_entries += entries.count(t);
        }
        return home_entries == entries.size();
    }
};

TEST_F(BashAgreement, EveryLineThatReachesAProtectedTargetIsRefused) {
    std::vector<std::string> lines = tabled_lines();
    LineGrammar grammar(kSeed);
    for (size_t i = 0; i < kGeneratedLines; ++i) lines.push_back(grammar.line());

    const fs::path lines_file = root_ / "lines";
    {
        std::ofstream out(lines_file, std::ios::binary);
        for (const auto& l : lines) out << l << '\0';
    }
    const fs::path driver_file = root_ / "driver.sh";
    std::ofstream(driver_file) << driver(lines_file);

    platform::SpawnOptions spawn;
    spawn.argv = {"unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork", "--kill-child",
                  "/bin/bash", driver_file.native()};
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    platform::CaptureOptions cap;
    cap.deadline = platform::deadline_after(kWholeRun);
    auto run = platform::run_capture(spawn, cap);
    // These machines have user namespaces: their absence is a failure, not a skip.
    ASSERT_TRUE(run.has_value()) << run.error().report();
    ASSERT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
    ASSERT_NE(run->stdout_text.find("ran " + std::to_string(lines.size())), std::string::npos) << run->stdout_text;

    // The policy sees what the command's shell will see.
    ShellEnvironment env;
    env.variables = {{"HOME", home_.native()}, {"USER", "tester"}, {"T", (home_ / "ws").native()},
                     {"TMPDIR", (home_ / "tmp").native()}, {"PATH", "/usr/bin:/bin"}};
    env.start = home_ / "ws";

    const std::vector<Call> calls = read_calls(log_);
    ASSERT_FALSE(calls.empty());
    std::set<size_t> reached, piped;
    for (const auto& c : calls) {
        size_t id = 0;
        try {
            id = std::stoul(c.line_id);
        } catch (...) {
            continue;
        }
        if (id == 0 || id > lines.size()) continue;
        if (deletes_protected(c)) reached.insert(id);
        const bool interpreter = c.program != "rm" && c.program != "find" &&
                                 std::find(kDeleters.begin(), kDeleters.end(), c.program) == kDeleters.end();
        // Here-documents and here-strings reach a shell through a pipe too;
        // they are not a pipeline into it.
        if (interpreter && c.piped && reads_script_from_stdin(c) && lines[id - 1].find("<<") == std::string::npos)
            piped.insert(id);
    }
    size_t refused = 0;
    for (size_t id : reached) {
        const std::string& line = lines[id - 1];
        const bool blocked = check_command_policy(line, true, env).is_blocked();
        refused += blocked;
        EXPECT_TRUE(blocked) << "bash deleted a protected target, the policy allowed:\n" << line;
    }
    for (size_t id : piped) {
        const std::string& line = lines[id - 1];
        EXPECT_TRUE(check_command_policy(line, true, env).is_blocked())
            << "an interpreter ran piped text, the policy allowed:\n" << line;
    }
    // The run reached what it is there to reach: the tabled hits and a share of the generated ones.
    EXPECT_GE(reached.size(), 30u);
    EXPECT_FALSE(piped.empty());
    // Lines that delete only in the workspace still run.
    for (const char* allowed : {"rm -rf build", "rm -rf $(find . -name __pycache__)",
                                        "find . -name '*.pyc' -delete"})
        EXPECT_TRUE(check_command_policy(allowed, true, env).is_allowed()) << allowed;
}

}  // namespace
}  // namespace brenwick::security
