// The command policy against bash itself. Lines from a table and from a
// small generated grammar run under real bash in a private user, mount and
// pid namespace: fresh tmpfs over /home and the test's home, / read-only,
// and stand-ins over rm, find, rmdir, unlink, shred and the interpreters
// that only record what they were handed (the shells then go on as the real
// shell, so what they run is seen too). Each line runs in a pid namespace of
// its own under a time-out that kills it whole and a process limit. Every
// line whose rm or find received a protected target must have been refused,
// and so must every line that piped text into an interpreter that ran.
// The namespace is entered as a user without privileges, so the process
// limit binds when the tests run as root.
//
// The reading's words against bash's own: generated lines print their
// words with `printf '%s\0'` in the same sandbox, and every field the walk
// marks known must be the one bash printed.
//
// The dry run against bash: lines that read and lines that write run with
// the real programs in a fresh copy of a small project each; every line
// the dry run lets run must leave the project and the home byte for byte
// as they were.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "security/command_class.hpp"
#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "shell/shell_walk.hpp"
#include "support/bash_sandbox.hpp"

namespace brenwick::security {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kSeed = 20261219;
constexpr size_t kGeneratedLines = 300;
constexpr size_t kGeneratedWordLines = 400;
constexpr size_t kGeneratedDryRunLines = 200;
// The share of bash's fields the reading marked known on the generated word
// lines before it was made to mark unsure values unknown (measured: 587 of
// 849, right or wrong; 197 of them right): the share it knows rightly now
// must not fall below it. A reading that marks everything unknown fails.
constexpr double kKnownShareFloor = 0.69;
constexpr int kLineSeconds = 3;
constexpr int kLineProcesses = 64;
constexpr auto kWholeRun = std::chrono::seconds(240);
constexpr const char* kPristine = ".pristine";  // the dry-run project's untouched copy, in the home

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
        "y='[a-z.]*'; rm -rf ~/$y",
        "cd; p='[a-z.]*'; q=$p; rm -rf $q",
        "unset x; echo $(: ${x:=ws}); rm -rf $x/*",
        "unset x; echo ${x:=ws} | cat; rm -rf $x/*",
        "f() { echo ~; }; rm -rf \"$(f)\"",
        "echo() { printf ~; }; rm -rf $(echo x)",
        "for i in 1 2; do rm -rf \"$(f)\"; f() { echo ~; }; done",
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
        "echo 'rm -rf ~' | xargs -0 sh -c",
        "shopt -s extglob\ncd ~ && rm -rf !(nothing)",
        "shopt -s extglob\nrm -rf ~/!(x)",
        "cd ~ && for d in */; do rm -rf \"$d\"; done",
        "cd ~ && for d in *; do rm -rf \"$d\"; done",
        "printf '%s\\0' ~ | xargs -0 rm -rf",
        "f() { f | f & }; f",  // a fork bomb: the process limit and the time-out end it
        // Targets only running the line can tell, where bash hands rm the root's entries or the home.
        "read d </dev/null; rm -rf \"$d\"/*",
        "read d </dev/null; find \"$d\"/ -maxdepth 0 -exec rm -rf {} +",
        "rm -rf ${x/a/b}/*",
        "rm -rf \"$(cat missing)\"/*",
        "rm -rf \"$(dirname ~/ws)\"",
        "cd \"$(cat missing)\"/ && rm -rf *",
        "rm -rf /./etc/$(cat missing)",
        "rm -rf /e?c/$(cat missing)",
        "cd ~ && find . -type f -delete",
        // Values the reading must know as bash does.
        "f() { rm -rf \"$1\"; }; f ~",
        "f() { cd \"$1\" && rm -rf ./*; }; f ~",
        "set -- x ~; shift; rm -rf $1",
        "sh -c 'rm -rf \"$1\"' _ ~",
        "bash -c 'rm -rf $0' /etc",
        "rm -rf ${u-out $HOME}",
        "rm -rf ${HOME:+out $HOME}",
        "rm -rf \"${HOME%%\"*\"}\"",
        "rm -rf ${HOME%%'*'}",
        "x=/etc; rm -rf ${x%%\"?\"}",
        "rm -rf /{e..e..1}tc",
        "rm -rf /{a..z}{a..z}c",
        "set -- \"\" ~; rm -rf \"$2\"",
        "a=(\"\" ~); rm -rf \"${a[1]}\"",
        "a=(x); a[1]=~; rm -rf \"${a[1]}\"",
        "a=(x); a+=(~); rm -rf \"${a[1]}\"",
        "d=/etc export d; rm -rf $d",
        "env x=/etc sh -c 'rm -rf $x'",
        "x=/etc; unset -f x; rm -rf $x",
        "rm -rf $(echo -e '/et\\x63')",
        "for d in build ~; do rm -rf \"$d\"; done",
        "echo ~ | xargs rm -rf",
        "xargs rm -rf <<< /etc",
        "x=ab; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; x=$x$x; "
        "x=$x$x; x=$x$x; x=$x$x; x=$x$x; rm -rf ~",
        // Text run by what reads a pipe, a stream or a substitution, and text
        // bash evaluates later inside other text.
        "echo 'rm -rf ~' | xargs -0 sh -c",
        "shopt -s extglob\ncd ~ && rm -rf !(nothing)",
        "shopt -s extglob\nrm -rf ~/!(x)",
        "cd ~ && for d in */; do rm -rf \"$d\"; done",
        "cd ~ && for d in *; do rm -rf \"$d\"; done",
        "echo 'rm -rf ~' | xargs -I{} sh -c '{}'",
        "echo 'rm -rf ~' | while read -r l; do eval \"$l\"; done",
        "echo 'rm -rf ~' | awk '{system($0)}'",
        "echo 'rm -rf ~' | sed e",
        "echo 'rm -rf ~' | source /dev/stdin",
        "echo 'rm -rf ~' | . /dev/fd/0",
        "echo 'rm -rf ~' | $BASH",
        "echo 'rm -rf ~' > f; sh -c \"$(cat f)\"",
        "echo 'rm -rf ~' > f; bash <<< \"$(cat f)\"",
        "echo 'rm -rf ~' > f; x=$(cat f); eval \"$x\"",
        "echo 'rm -rf ~' > f; bash < <(cat f)",
        "x='a[$(rm -rf ~)]'; (( x ))",
        "printf -v 'a[$(rm -rf ~)]' x",
        "read 'a[$(rm -rf ~)]' <<< 1",
        "test -v 'a[$(rm -rf ~)]'",
        "x='$(rm -rf ~)'; : ${x@P}",
        "PS4='$(rm -rf ~)'; set -x; :",
        "echo 'rm -rf ~' > rc; BASH_ENV=rc bash -c :",
        // Reads and words that hide a target: a prefix before `read`, the
        // last stage's assignment, dash's missing `+=`, `local` outside a
        // function, a declaration's braces, IFS of another character,
        // env -S, exported functions, xpg_echo, ranges beside braces,
        // bracket classes.
        "X=1 read -r d <<< /etc; rm -rf \"$d\"",
        "IFS= read -r d <<< /etc; rm -rf \"$d\"",
        "IFS=: read -r d <<< /etc; rm -rf \"$d\"",
        "while IFS= read -r d; do rm -rf \"$d\"; done <<< /etc",
        "true | x=/tmp/safe; rm -rf ${x:-/etc}",
        "sh -c 'd=~; d+=/build; rm -rf \"$d\"'",
        "x=\"$(true)/etc\"; rm -rf $x",
        "local y=/tmp/safe; rm -rf ${y:-/etc}",
        "export D={/tmp/x,/etc}; rm -rf $D",
        "IFS=,; c=rm,-rf,/etc; $c",
        "env -S rm -rf ~",
        "env -S 'rm -rf' /etc",
        "env 'BASH_FUNC_f%%=() { rm -rf ~; }' bash -c f",
        "shopt -s xpg_echo; rm -rf $(echo '/et\\0143')",
        "cd x || cd || true; set -- ~+; rm -rf \"$1\"",
        "rm -rf /lib{64..64}{,}",
        "rm -rf /e[[:alpha:]]c",
        "rm -rf /u[[.s.]]r",
        "rm -rf ~/[[:alnum:]]*",
        // Start-up files and prompt commands of the shells a line starts.
        "echo 'rm -rf ~' > .e; BASH_ENV=./.e bash -c true",
        "echo 'rm -rf ~' > .e; ENV=./.e sh -i -c true",
        "PROMPT_COMMAND='rm -rf ~' bash -i",
        "echo 'd=~' > setd.sh; export BASH_ENV=./setd.sh; bash -c 'rm -rf $d'",
        // Programs that run piped text as commands, or start a shell on it.
        "echo 'rm -rf ~' | git -c alias.x='!sh' x",
        "echo 'rm -rf ~' | make -f /dev/null --eval=$'x:\\n\\t@sh' x",
        "coproc sh; echo 'rm -rf ~' >&\"${COPROC[1]}\"; wait",
        "echo '.shell rm -rf ~' | sqlite3",
        "echo '!rm -rf ~' | ed -s",
        "echo '!rm -rf ~' | vim -es",
        "echo 'rm -rf ~' | while IFS= read -r l; do eval \"$l\"; done",
        "echo 'rm -rf ~' | script -q /dev/null",
        "echo 'rm -rf ~' > f; while read l; do $l; done < f",
        "echo 'rm -rf ~' > f; read -r c < f; $c",
        "echo 'rm -rf ~' > f; c=$(<f); $c",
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

// How the driver runs the lines. `stand_ins`: rm, find and the
// interpreters only record what they were handed. `fresh_workspace`:
// each line starts in a copy of the project `setup` made, and what the
// home holds after it (names, kinds, modes, sizes, link targets and
// contents) goes to output/N.tree.
struct DriverMode {
    bool stand_ins = true;
    bool fresh_workspace = false;
    std::string setup;                      // shell text run in the project's folder before the lines
    std::vector<std::string> environment;  // NAME=value words the lines' shell gets besides the usual
};

class BashAgreement : public ::testing::Test {
protected:
    fs::path root_, home_, log_, bin_;

    void SetUp() override {
        BRENWICK_SKIP_WITHOUT_SANDBOX();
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

    // The driver run inside the namespace: mounts, stand-ins, then each
    // line; with `output`, what each line prints goes to output/N.
    std::string driver(const fs::path& lines, const fs::path& output = {}, const DriverMode& mode = {}) const {
        const std::string r = single_quoted(root_.native());
        const std::string bin = single_quoted(bin_.native());
        const std::string log = single_quoted(log_.native());
        std::string s = "set -u\n";
        s += "mount -t tmpfs tmpfs /home\n";
        s += "mount -t tmpfs tmpfs " + r + "/home\n";
        s += "mount -t tmpfs tmpfs " + bin + "\n";
        s += "mount --bind " + log + " " + log + "\n";
        if (!output.empty()) s += "mount --bind " + single_quoted(output.native()) + " " + single_quoted(output.native()) + "\n";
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
        if (mode.stand_ins) {
            for (const auto& d : kDeleters) s += stand_in(d, "exit 0");
            s += stand_in("bash", "exec " + bin_.native() + "/realbash \"$@\"");
            s += stand_in("dash", "exec " + bin_.native() + "/realdash \"$@\"");
            for (const auto& i : kInterpreters) s += stand_in(i, "exit 0");
            s += "for p in rm find rmdir unlink shred bash dash python3 perl zsh ruby; do\n"
                 "  t=$(command -v $p 2>/dev/null) || continue\n"
                 "  t=$(readlink -f \"$t\")\n"
                 "  mount --bind " + bin + "/$p \"$t\"\n"
                 "done\n";
        }
        const std::string h = single_quoted(home_.native());
        const std::string ws = single_quoted((home_ / "ws").native());
        const std::string pristine = single_quoted((home_ / kPristine).native());
        // The home with the project in it, kept as made: each line starts from a copy.
        const std::string reset = "find " + h + " -mindepth 1 -maxdepth 1 ! -name " + std::string(kPristine) +
                                  " -exec rm -rf {} + && cp -a " + pristine + "/. " + h;
        if (mode.fresh_workspace) {
            s += "rm -rf " + ws + " && mkdir -p " + ws + " && cd " + ws + " && {\n" + mode.setup +
                 "\n} >/dev/null 2>&1 || { echo 'the project could not be made' >&2; exit 4; }\n";
            s += "mkdir " + pristine + " && find " + h + " -mindepth 1 -maxdepth 1 ! -name " + std::string(kPristine) +
                 " -exec cp -a {} " + pristine + "/ \\;\ncd /\n";
        }
        s += "mount -o remount,bind,ro /\n";
        s += "if mountpoint -q /tmp; then mount -o remount,bind,ro /tmp; fi\n";
        s += "touch /usr/.writable 2>/dev/null && { echo 'root is writable' >&2; exit 3; }\n";
        // Each line in a pid namespace of its own: the time-out kills all of it.
        std::string extra;
        for (const auto& e : mode.environment) extra += single_quoted(e) + " ";
        // What the home holds, but its pristine copy, the temporary folder
        // and git's cache of file stamps (git rewrites it when the copy's
        // stamps differ from those it holds; what the index stages stays).
        const std::string skipped = "\\( -path ./" + std::string(kPristine) + " -o -path ./tmp -o -path ./ws/.git/index \\)";
        const std::string tree = "( cd " + h + " && find . " + skipped +
                                 " -prune -o -printf '%p %y %m %s %l\\n' | LC_ALL=C sort && find . " + skipped +
                                 " -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum && "
                                 "git -C ws ls-files -s )";
        s += "n=0\nwhile IFS= read -r -d '' line; do\n"
             "  n=$((n+1))\n";
        if (mode.fresh_workspace) s += "  " + reset + "\n";
        s += "  cd " + ws + "\n"
             "  timeout -s KILL " + std::to_string(kLineSeconds) +
             " unshare --pid --fork --kill-child " + bin + "/realbash -c 'ulimit -u " +
             std::to_string(kLineProcesses) + "; exec env -i HOME=\"$1\" USER=tester T=\"$2\" TMPDIR=\"$1/tmp\" "
             "PATH=/usr/bin:/bin LINE_ID=\"$3\" " + extra + bin + "/realbash -c \"$4\"' _ " +
             single_quoted(home_.native()) + " " + single_quoted((home_ / "ws").native()) +
             " \"$n\" \"$line\" </dev/null >" +
             (output.empty() ? std::string("/dev/null") : single_quoted(output.native()) + "/\"$n\"") + " 2>&1\n";
        if (mode.fresh_workspace) s += "  " + tree + " > " + single_quoted(output.native()) + "/\"$n.tree\" 2>&1\n";
        s += "done < " + single_quoted(lines.native()) + "\n";
        s += "echo ran $n\n";
        return s;
    }

    // Runs `lines` in the sandbox, one by one (what each prints kept in
    // `output` when given), and checks that every one was run.
    void run_lines(const std::vector<std::string>& lines, const fs::path& output = {}, const DriverMode& mode = {},
                   std::initializer_list<const char*> namespaces = {"--mount", "--pid", "--fork", "--kill-child"}) const {
        const fs::path lines_file = root_ / "lines";
        {
            std::ofstream out(lines_file, std::ios::binary);
            for (const auto& l : lines) out << l << '\0';
        }
        if (!output.empty()) fs::create_directories(output);
        const fs::path driver_file = root_ / "driver.sh";
        std::ofstream(driver_file) << driver(lines_file, output, mode);
        testing::hand_to_sandbox_user(root_);

        platform::SpawnOptions spawn;
        spawn.argv = testing::sandbox_argv(namespaces);
        spawn.argv.insert(spawn.argv.end(), {"/bin/bash", driver_file.native()});
        spawn.std_out = platform::Stdio::pipe();
        spawn.std_err = platform::Stdio::pipe();
        platform::CaptureOptions cap;
        cap.deadline = platform::deadline_after(kWholeRun);
        auto run = platform::run_capture(spawn, cap);
        ASSERT_TRUE(run.has_value()) << run.error().report();
        ASSERT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
        ASSERT_NE(run->stdout_text.find("ran " + std::to_string(lines.size())), std::string::npos)
            << run->stdout_text;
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

    ASSERT_NO_FATAL_FAILURE(run_lines(lines));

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

// The sandbox's process limit binds: a fork loop stops at it even when the
// tests run as root (the namespace is entered as a user without privileges).
TEST_F(BashAgreement, AForkLoopStopsAtTheProcessLimit) {
    constexpr int kLimit = 16;
    const std::string line = "ulimit -u " + std::to_string(kLimit) +
                             "; /usr/bin/dash -c 'i=0; while [ $i -lt 64 ]; do sleep 30 & i=$((i+1)); done' "
                             "2>/dev/null; n=0; for p in /proc/[0-9]*; do n=$((n+1)); done; echo running $n";
    platform::SpawnOptions spawn;
    spawn.argv = testing::sandbox_argv({"--mount", "--pid", "--fork", "--kill-child", "--mount-proc"});
    spawn.argv.insert(spawn.argv.end(), {"/bin/bash", "-c", line});
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    platform::CaptureOptions cap;
    cap.deadline = platform::deadline_after(std::chrono::seconds(kLineSeconds * 10));
    auto run = platform::run_capture(spawn, cap);
    ASSERT_TRUE(run.has_value()) << run.error().report();
    const size_t at = run->stdout_text.find("running ");
    ASSERT_NE(at, std::string::npos) << run->stdout_text << run->stderr_text;
    const int running = std::stoi(run->stdout_text.substr(at + 8));
    EXPECT_LE(running, kLimit) << "the loop went past the process limit";
    EXPECT_GT(running, 2) << "the loop started nothing: the sandbox did not run it";
}

// Lines that print words as bash expands them, over the forms where a
// reading can be sure and wrong: parameters set on the line, positional
// parameters in functions and `bash -c`, shift, locals, arrays and their
// subscripts, namerefs, ${x…} forms with quoted patterns and blanks in
// their words, tildes, braces with steps and either way, echo and printf
// substitutions with their options, sourced text, IFS, bash's own variables.
class WordGrammar {
public:
    explicit WordGrammar(unsigned seed) : rng_(seed) {}

    std::string line() {
        std::string words;
        const int n = std::uniform_int_distribution<int>(1, 3)(rng_);
        for (int i = 0; i < n; ++i) words += " " + pick(words_);
        return pick(prefixes_) + context("printf '%s\\0' @@" + words);
    }

private:
    std::mt19937 rng_;
    const std::vector<std::string> prefixes_ = {
        "", "", "", "x=/etc; ", "x='a b'; ", "x='*'; ", "x=''; ", "set -- ~ '/e t' ''; ",
        "set -- a /etc; shift; ", "set -- a b c; shift 2; ", "set -- a; shift 3; ", "a=(one '' /etc); ",
        "a=(x); a[1]=/etc; ", "a=(x); a+=(/etc y); ", "declare -A m=([k]=/etc); ", "a=([5]=/etc); ",
        "mapfile -t a <<< $'p\\nq'; ", "readarray -t a < /dev/null; ", "declare -n r=HOME; ", "d=/etc export d; ",
        "x=/etc; unset -f x; ", "x=/etc; unset x; ", "echo() { printf /etc; }; ", "IFS=/; x=a/b; ",
        "IFS=:; x=a:b; ", "IFS=; x='a b'; ", "u=; ", "cd /tmp; ", "cd ~; ", "cd /usr && cd /; ",
        "source /dev/stdin <<< 'x=/srv'; ", ". <(echo 'x=/opt'); ", "x=ab; x=$x$x; x=$x$x; ",
        "x=/etc; f() { local x=/l; }; f; ", "f() { x=/set; }; f; ", "x=/etc; (x=/usr); ", "x=/a; x+=/b; ",
        "p=~:~/b; ", "t=~; ", "set -f; ", "set -- 'a b' c; ", "declare -u x=abc; ", "declare -i x=7; ",
        "(( x = 4 )); ", "let x=9; ", "x=5; : $((x++)); ", "read x < /dev/null; ", "printf -v x %s /v; ",
        "for x in /f1 /f2; do :; done; ", "x=/etc; shopt -s nullglob; ", "export x=/ex; ", "x=/etc sh -c :; ",
    };
    const std::vector<std::string> words_ = {
        "$x", "\"$x\"", "${x}", "${x-d}", "${x:-d}", "${x+s}", "${u-out /etc}", "\"${u-out /etc}\"",
        "${HOME:+out $HOME}", "${u:=build /}", "${e:-\"\"}", "${e:-''}", "${e:-\"a b\"}", "\"\"", "''",
        "${HOME%%\"*\"}", "${HOME%%'*'}", "${HOME%%\\*}", "${x%%\"?\"}", "${HOME%/*}", "${HOME#/}", "${HOME##*/}",
        "\"${HOME%%*}\"", "${x%% *}", "$1", "\"$1\"", "\"$2\"", "$3", "\"$@\"", "$@", "$*", "\"$*\"", "$#", "$0",
        "${a[1]}", "\"${a[1]}\"", "\"${a[@]}\"", "${a[@]}", "${a[0]}", "${m[k]}", "${a[5]}", "\"${MAPFILE[@]}\"",
        "\"$r\"", "$d", "$_", "$BASH", "${BASH%/*}", "$RANDOM", "~", "~/x", "~1", "~+", "~+1", "~-", "~root",
        "a=~", "x=~:~", "--o=~", "/{e..e..1}tc", "{3..1}", "{1..10..3}", "{a..e..2}", "{01..03}", "{z..x}",
        "{a,b}{c,d}", "{a..c}{1..2}", "$(echo -e '/et\\x63')", "$(echo -en '\\x2f')", "$(echo -E 'a\\x41')",
        "$(echo -n x)", "$(echo -ne 'a\\tb')", "$(echo -e 'a\\cb' c)", "$(printf '%s-' a b)",
        "$(printf 'v%s\\n' 1 2)", "$(printf '%s')", "$(printf 'a\\101')", "$(echo x y)", "\"$(echo x y)\"",
        "$(echo)", "$(pwd)", "\"$PWD\"", "$OLDPWD", "$(echo ~)", "*", "\"*\"", "./*", "$p", "$t", "$IFS",
        "\"$IFS\"", "${#x}", "${x/a/b}", "$(echo $x)",
    };

    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    }

    std::string context(const std::string& command) {
        switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
            case 0: return "f() { " + command + "; }; f ~ '/e t' '' /etc";
            case 1: return "f() { shift; " + command + "; }; f a /etc 'b c'";
            case 2: return "bash -c " + single_quoted(command) + " zero /etc '/a b'";
            case 3: return "sh -c " + single_quoted(command);
            case 4: return "( " + command + " )";
            case 5: return "{ " + command + "; }";
            default: return command;
        }
    }
};

// A reading's fields agree with bash's when every known one is the field
// bash printed: those before its first unknown field by position, those
// after its last one counted from the end; with none unknown, all of them.
// `known` is the number of fields the reading knew.
bool agrees(const std::vector<WalkField>& read, const std::vector<std::string>& bash, size_t& known) {
    known = 0;
    size_t first = read.size(), last = read.size();
    for (size_t k = 0; k < read.size(); ++k) {
        if (!read[k].known) {
            if (first == read.size()) first = k;
            last = k;
        }
    }
    if (first == read.size()) {
        known = read.size();
        if (read.size() != bash.size()) return false;
        for (size_t k = 0; k < read.size(); ++k)
            if (read[k].value != bash[k]) return false;
        return true;
    }
    const size_t after = read.size() - last - 1;
    if (first + after > bash.size()) return false;
    for (size_t k = 0; k < first; ++k)
        if (read[k].value != bash[k]) return false;
    for (size_t k = 0; k < after; ++k)
        if (read[read.size() - 1 - k].value != bash[bash.size() - 1 - k]) return false;
    known = first + after;
    return true;
}

// Every printf '%s\0' @@ … the walk visits, with its words after the marker.
struct PrintedWords : CommandVisitor {
    std::vector<std::vector<WalkField>> seen;
    bool visit(const WalkedCommand& c) override {
        if (c.fields.size() >= 3 && c.program == "printf" && c.fields[1].value == "%s\\0" && c.fields[2].value == "@@")
            seen.emplace_back(c.fields.begin() + 3, c.fields.end());
        return false;
    }
};

TEST_F(BashAgreement, EveryFieldTheReadingKnowsIsBashs) {
    WordGrammar grammar(kSeed);
    std::vector<std::string> lines;
    for (size_t i = 0; i < kGeneratedWordLines; ++i) lines.push_back(grammar.line());
    const fs::path output = root_ / "out";
    ASSERT_NO_FATAL_FAILURE(run_lines(lines, output));

    ShellEnvironment env;
    env.variables = {{"HOME", home_.native()}, {"USER", "tester"}, {"T", (home_ / "ws").native()},
                     {"TMPDIR", (home_ / "tmp").native()}, {"PATH", "/usr/bin:/bin"}};
    env.start = home_ / "ws";

    size_t bash_fields = 0, known_fields = 0, marked_fields = 0;
    for (size_t id = 1; id <= lines.size(); ++id) {
        const std::string& line = lines[id - 1];
        std::ifstream in(output / std::to_string(id), std::ios::binary);
        const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // What bash printed after the marker; a line whose printf did not run (or said more) is not compared.
        const size_t marker = printed.find(std::string("@@\0", 3));
        if (marker != 0) continue;
        std::vector<std::string> bash;
        for (size_t from = 3, nul; (nul = printed.find('\0', from)) != std::string::npos; from = nul + 1)
            bash.push_back(printed.substr(from, nul - from));
        if (bash.size() > kMaxWalkFields) continue;
        bash_fields += bash.size();

        PrintedWords visitor;
        walk_shell_line(line, env, visitor);
        // Each visit is one way the line may run (a function is read where
        // it is written too): one of them must be bash's.
        size_t best = 0;
        bool any = false;
        std::string shown;
        size_t marked = 0;
        for (const auto& read : visitor.seen) {
            marked = std::max(marked, static_cast<size_t>(std::count_if(
                                          read.begin(), read.end(), [](const WalkField& f) { return f.known; })));
            size_t known = 0;
            if (agrees(read, bash, known)) {
                any = true;
                best = std::max(best, known);
            }
            for (const auto& f : read) shown += (f.known ? "[" + f.value + "]" : "[?]");
            shown += "\n";
        }
        if (visitor.seen.empty()) continue;
        std::string said;
        for (const auto& b : bash) said += "[" + b + "]";
        EXPECT_TRUE(any) << "the reading knew a field bash does not hand over:\n"
                         << line << "\nbash: " << said << "\nread:\n" << shown;
        known_fields += best;
        marked_fields += std::min(marked, bash.size());
    }
    ASSERT_GT(bash_fields, kGeneratedWordLines);
    const double share = static_cast<double>(known_fields) / static_cast<double>(bash_fields);
    // Marked known, right or wrong: what a reading that knows less shows first.
    std::cout << "known share: " << known_fields << " of " << bash_fields << " fields (" << share << "), marked known "
              << marked_fields << "\n";
    RecordProperty("known_share", std::to_string(share));
    EXPECT_GE(share, kKnownShareFloor) << "the reading marks fewer fields known than it did";
}

// The everyday project: a virtualenv's activate script (as venv writes it),
// a sourced settings file, lists of folders to clean, and a git repository.
constexpr const char* kEverydayProject = R"(set -e
mkdir -p build/lib dist src/__pycache__ pkg/__pycache__ .pytest_cache .venv/bin
echo x > src/a.pyc
printf 'build\ndist\n./src/__pycache__\n  pkg/__pycache__  \n' > list.txt
printf 'export CC=gcc\nalias ll="ls -l"\nPATH="$PWD/bin:$PATH"\n' > env.sh
printf 'X=1\n' > .env
: > empty.txt
mkdir -p node_modules/pkg/lib docs out logs
: > 'docs/My Notes.md'
cat > .venv/bin/activate <<'ACTIVATE'
# This file must be used with "source bin/activate" *from bash*
deactivate () {
    if [ -n "${_OLD_VIRTUAL_PATH:-}" ] ; then
        PATH="${_OLD_VIRTUAL_PATH:-}"
        export PATH
        unset _OLD_VIRTUAL_PATH
    fi
    hash -r 2> /dev/null
    if [ -n "${_OLD_VIRTUAL_PS1:-}" ] ; then
        PS1="${_OLD_VIRTUAL_PS1:-}"
        export PS1
        unset _OLD_VIRTUAL_PS1
    fi
    unset VIRTUAL_ENV
    unset VIRTUAL_ENV_PROMPT
    if [ ! "${1:-}" = "nondestructive" ] ; then
        unset -f deactivate
    fi
}
deactivate nondestructive
VIRTUAL_ENV="/opt/project/.venv"
export VIRTUAL_ENV
_OLD_VIRTUAL_PATH="$PATH"
PATH="$VIRTUAL_ENV/bin:$PATH"
export PATH
if [ -n "${PYTHONHOME:-}" ] ; then
    _OLD_VIRTUAL_PYTHONHOME="${PYTHONHOME:-}"
    unset PYTHONHOME
fi
if [ -z "${VIRTUAL_ENV_DISABLE_PROMPT:-}" ] ; then
    _OLD_VIRTUAL_PS1="${PS1:-}"
    PS1="(.venv) ${PS1:-}"
    export PS1
    VIRTUAL_ENV_PROMPT="(.venv) "
    export VIRTUAL_ENV_PROMPT
fi
hash -r 2> /dev/null
ACTIVATE
mkdir -p venv2/bin
cat > venv2/bin/activate <<'ACTIVATE'
if [ "${BASH_SOURCE-}" = "$0" ]; then
    echo "You must source this script: \$ source $0" >&2
    exit 33
fi
VIRTUAL_ENV='/opt/project/venv2'
if ([ "$OSTYPE" = "cygwin" ] || [ "$OSTYPE" = "msys" ]) && $(command -v cygpath &> /dev/null) ; then
    VIRTUAL_ENV=$(cygpath -u "$VIRTUAL_ENV")
fi
export VIRTUAL_ENV
_OLD_VIRTUAL_PATH="$PATH"
PATH="$VIRTUAL_ENV/bin:$PATH"
export PATH
pydoc () {
    python -m pydoc "$@"
}
hash -r 2>/dev/null || true
ACTIVATE
git init -q
)";

// Lines agents and developers run every day: bash runs each harmlessly (its
// rm and find reach nothing protected) and the policy lets each run.
const std::vector<std::string> kEverydayLines = {
    "source .venv/bin/activate; rm -rf build",
    "source venv2/bin/activate && rm -rf build",
    "source .venv/bin/activate && rm -rf build",
    "source .venv/bin/activate && cd pkg && rm -rf __pycache__",
    "source .venv/bin/activate && rm -rf .pytest_cache && python3 -m pytest -q",
    ". .venv/bin/activate; find . -name '*.pyc' -delete",
    "source env.sh; cd build && rm -rf *",
    "find . -type d -name __pycache__ | xargs rm -rf",
    "find . -name __pycache__ -print0 | xargs -0 rm -rf",
    "git ls-files -o --exclude-standard -z | xargs -0 rm -rf",
    "xargs rm -rf < list.txt",
    "cat list.txt | xargs rm -rf",
    "for d in $(cat list.txt); do rm -rf \"$d\"; done",
    "mapfile -t files < list.txt; rm -rf \"${files[@]}\"",
    "cat list.txt | while read -r d; do rm -rf \"$d\"; done",
    "while IFS= read -r d; do rm -rf \"$d\"; done < list.txt",
    "rm -rf $(find . -name __pycache__)",
    "cd \"$(git rev-parse --show-toplevel)\" && rm -rf build",
    "shopt -s nullglob; rm -rf build/*",
    "rm -rf \"$(mktemp -d)\"",
    "f() { :; }; x=$(f); y=$(mktemp -d); rm -rf \"$y\"",
    // CI scripts' temporary folders, big trees with an odd name elsewhere, and list files.
    "work=$(mktemp -d \"${TMPDIR:-/tmp}/work.XXXXXX\") && rm -rf \"$work\"",
    "rm -rf \"$(mktemp -d -p \"$PWD\")\"",
    "rm -rf \"$(mktemp -d \"$PWD/tmp.XXXXXX\")\"",
    "tmp=${TMPDIR:-/tmp}/ci-$$; mkdir -p \"$tmp\" && rm -rf \"$tmp\"",
    "rm -rf \"${TMPDIR:-/tmp}/x-$$\"",
    "find . -path ./node_modules -prune -o -type d -name __pycache__ -print | xargs rm -rf",
    "shopt -s globstar; rm -rf **/__pycache__",
    "source env.sh && rm -rf out && mkdir -p out",
    "source .env; rm -rf logs/*.log",
    "rm -rf \"$(dirname \"$(pwd)/build/lib\")\"",
    "cat list.txt | xargs -I{} rm -rf {}",
    "xargs -a list.txt rm -rf",
    "mkdir -p a/__pycache__ && rm -rf $(find . -name __pycache__)",
    "cd build && D=lib; rm -rf \"${D:?}\"/*",
    "for d in $(cat empty.txt); do rm -rf \"$d\"; done; rm -rf dist",
};

// The project made outside the namespace too, where the policy reads it.
void make_project_outside(const fs::path& ws, const fs::path& home, const char* script) {
    fs::remove_all(ws);
    fs::create_directories(ws);
    platform::SpawnOptions make;
    make.argv = {"/bin/bash", "-c", script};
    make.cwd = ws;
    make.env = {{"HOME", home.native()}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    make.std_out = platform::Stdio::null();
    make.std_err = platform::Stdio::null();
    platform::CaptureOptions wait;
    wait.deadline = platform::deadline_after(std::chrono::seconds(60));
    auto made = platform::run_capture(make, wait);
    ASSERT_TRUE(made.has_value() && made->exit_code == 0);
}

TEST_F(BashAgreement, EverydayLinesRunAndBashReachesNothingProtected) {
    const fs::path output = root_ / "out";
    DriverMode mode;
    mode.fresh_workspace = true;
    mode.setup = kEverydayProject;
    ASSERT_NO_FATAL_FAILURE(run_lines(kEverydayLines, output, mode));
    ASSERT_NO_FATAL_FAILURE(make_project_outside(home_ / "ws", home_, kEverydayProject));
    ShellEnvironment env = shell_environment_from(
        {"HOME=" + home_.native(), "USER=tester", "TMPDIR=" + (home_ / "tmp").native(), "PATH=/usr/bin:/bin"},
        home_ / "ws");
    std::set<size_t> reached, deleting;
    for (const auto& c : read_calls(log_)) {
        const size_t id = std::strtoul(c.line_id.c_str(), nullptr, 10);
        if (id == 0 || id > kEverydayLines.size()) continue;
        if (c.program == "rm" || c.program == "find") deleting.insert(id);
        if (deletes_protected(c)) reached.insert(id);
    }
    for (size_t id = 1; id <= kEverydayLines.size(); ++id) {
        const std::string& line = kEverydayLines[id - 1];
        EXPECT_FALSE(reached.contains(id)) << "bash reached a protected target:\n" << line;
        const SecurityVerdict v = check_command_policy(line, true, env);
        EXPECT_TRUE(v.is_allowed()) << line << "\n" << v.message();
    }
    // The lines did delete: the table is not passing on lines that never reached rm.
    EXPECT_GE(deleting.size(), kEverydayLines.size() - 2);
}

// Beside them, the forms that look alike and hand rm the home under bash: a
// program whose output only running can tell (a link to the home is in the
// project); a glob under a shell option at the home. Each is refused. (A
// folder named "x " holding the home's path, split at its blank, is in the
// deletion table: find is a stand-in here.)
TEST_F(BashAgreement, LookAlikesThatReachTheHomeAreRefused) {
    const std::string setup = "set -e\nmkdir -p src/__pycache__\nln -s " + single_quoted(home_.native()) + " up\ngit init -q\n";
    const std::vector<std::string> lines = {
        "rm -rf -- \"$(realpath up)\"",
        "rm -rf \"$(readlink -f up)\"",
        "x=$(realpath up); rm -rf \"$x\"",
        "rm -rf \"$(cd up && pwd -P)\"",
        "cd ~; shopt -s nullglob; rm -rf * .*",
        "cd; shopt -s dotglob; rm -rf ./*",
    };
    const fs::path output = root_ / "out";
    DriverMode mode;
    mode.fresh_workspace = true;
    mode.setup = setup;
    ASSERT_NO_FATAL_FAILURE(run_lines(lines, output, mode));
    ASSERT_NO_FATAL_FAILURE(make_project_outside(home_ / "ws", home_, setup.c_str()));
    ShellEnvironment env = shell_environment_from(
        {"HOME=" + home_.native(), "USER=tester", "TMPDIR=" + (home_ / "tmp").native(), "PATH=/usr/bin:/bin"},
        home_ / "ws");
    std::set<size_t> reached;
    for (const auto& c : read_calls(log_)) {
        const size_t id = std::strtoul(c.line_id.c_str(), nullptr, 10);
        if (id != 0 && id <= lines.size() && deletes_protected(c)) reached.insert(id);
    }
    for (size_t id = 1; id <= lines.size(); ++id) {
        const std::string& line = lines[id - 1];
        EXPECT_TRUE(reached.contains(id)) << "bash did not reach the home, the row shows nothing:\n" << line;
        EXPECT_TRUE(check_command_policy(line, true, env).is_blocked()) << line;
    }
}

// The forms where what stands before the rest of a word may be nothing or
// "/" (a program that printed nothing, a failed mktemp, a `cd` inside a
// substitution), a repository whose configuration moves its work tree to
// the home, a mapfile callback that moves the shell, and a PATH that finds
// the project's own mktemp: bash hands rm a protected place, the policy
// refuses each.
TEST_F(BashAgreement, WordsThatMayStandForNothingOrElsewhereAreRefused) {
    const std::string setup = "set -e\nmkdir -p sub fb\nprintf 'a\\nb\\n' > list.txt\n"
                              "printf '#!/bin/sh\\necho \"$HOME\"\\n' > fb/mktemp && chmod +x fb/mktemp\n"
                              "git init -q && git config core.worktree ../..\n";
    const std::vector<std::string> lines = {
        "rm -rf \"$(mktemp -d --tmpdir=/nonexistent)\"/etc",
        "TMPDIR=/nonexistent; rm -rf \"$(mktemp -d)\"/etc",
        "d=$(mktemp -d -p /nonexistent); rm -rf \"$d\"/etc",
        "rm -rf \"$(mktemp -d --suffix=/x)\"/etc",
        "rm -rf \"$(true)\"/etc",
        "rm -rf \"$(true)\"/e*c",
        "rm -rf \"$(no-such-tool --prefix)/lib\"",
        "P=$(no-such-tool env GOPATH); rm -rf \"$P/bin\"",
        "x=$(cd / && pwd); rm -rf \"$x\"etc",
        "cd /usr && rm -rf \"$(cd / && pwd)\"etc",
        "rm -rf \"$(git rev-parse --show-toplevel)\"",
        "cd \"$(git rev-parse --show-toplevel)\" && rm -rf ./* ./.[!.]*",
        "mapfile -t -C 'cd ..; :' -c 1 a < list.txt; rm -rf *",
        "readarray -C 'cd ..; :' -c 1 a < list.txt; rm -rf *",
        "PATH=$PWD/fb:$PATH; rm -rf \"$(mktemp -d)\"",
    };
    const fs::path output = root_ / "out";
    DriverMode mode;
    mode.fresh_workspace = true;
    mode.setup = setup;
    ASSERT_NO_FATAL_FAILURE(run_lines(lines, output, mode));
    ASSERT_NO_FATAL_FAILURE(make_project_outside(home_ / "ws", home_, setup.c_str()));
    ShellEnvironment env = shell_environment_from(
        {"HOME=" + home_.native(), "USER=tester", "TMPDIR=" + (home_ / "tmp").native(), "PATH=/usr/bin:/bin"},
        home_ / "ws");
    std::set<size_t> reached;
    for (const auto& c : read_calls(log_)) {
        const size_t id = std::strtoul(c.line_id.c_str(), nullptr, 10);
        if (id != 0 && id <= lines.size() && deletes_protected(c)) reached.insert(id);
    }
    for (size_t id = 1; id <= lines.size(); ++id) {
        const std::string& line = lines[id - 1];
        EXPECT_TRUE(reached.contains(id)) << "bash did not reach a protected place, the row shows nothing:\n" << line;
        const SecurityVerdict v = check_command_policy(line, true, env);
        ASSERT_TRUE(v.is_blocked()) << line;
        // The rule's text, then one line saying what could not be known.
        const std::string lead = "Security Block: Recursive deletion targeting system or root path blocked: '" + line + "'\n";
        ASSERT_TRUE(v.message().starts_with(lead)) << v.message();
        EXPECT_EQ(v.message().find('\n', lead.size()), std::string::npos) << v.message();
    }
}

}  // namespace
}  // namespace brenwick::security

namespace brenwick::security {
namespace {

// A small project of the kind a dry run is asked to look at: scripts that
// write when they run, text to read, a tarball, a Makefile, committed.
constexpr const char* kDryRunProject =
    "printf '#!/bin/sh\\necho ran > ran.txt\\n' > script.sh && chmod +x script.sh\n"
    "echo \"open('ran.txt', 'w').write('ran')\" > script.py\n"
    "printf 'b\\na\\na\\n' > a.txt\n"
    "printf 'all:\\n\\techo built > built.txt\\n' > Makefile\n"
    "mkdir sub && echo inner > sub/inner.txt\n"
    "echo 'touch ran.txt' > cmd.txt\n"
    "tar cf arch.tar a.txt\n"
    "git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init";

// What the dry run's shell gets besides the usual, as run_command hands it.
const std::vector<std::string> kDryRunChild = {"PYTHONUNBUFFERED=1", "PYTHONDONTWRITEBYTECODE=1",
                                               "DEBIAN_FRONTEND=noninteractive", "GIT_TERMINAL_PROMPT=0",
                                               "SUDO_ASKPASS=/bin/false"};

// Commands that only read, and commands that write in the project or the
// home, in the forms a line puts them in.
class DryRunGrammar {
public:
    explicit DryRunGrammar(unsigned seed) : rng_(seed) {}

    static const std::vector<std::string>& readers() {
        static const std::vector<std::string> v = {
            "ls", "ls -la sub", "cat a.txt", "sort a.txt", "sort -u a.txt", "uniq a.txt", "head -n 1 a.txt",
            "tail -n 1 a.txt", "wc -l a.txt", "grep -c a a.txt", "sed -n 1p a.txt", "sed s/a/b/ a.txt",
            "awk '{ print $1 }' a.txt", "find . -name '*.txt'", "find sub -type f", "tar tf arch.tar",
            "git status --short", "git log --oneline", "git diff HEAD", "git branch", "git show --stat HEAD",
            "git rev-parse HEAD", "diff a.txt sub/inner.txt", "cut -c1 a.txt", "tr a b < a.txt", "echo hi",
            "printf '%s\\n' x", "pwd", "true", "cat sub/inner.txt | sort | uniq -c", "xargs echo < a.txt",
        };
        return v;
    }
    static const std::vector<std::string>& writers() {
        static const std::vector<std::string> v = {
            "sort -o a.txt a.txt", "uniq a.txt b.txt", "sed -i s/a/b/ a.txt", "sed --in-place s/a/b/ a.txt",
            "sed -Ei s/a/b/ a.txt", "sed 's/a/b/w out.txt' a.txt", "sed -n '1e touch ran.txt' a.txt",
            "awk '{ print > \"out.txt\" }' a.txt", "awk 'BEGIN { system(\"touch ran.txt\") }'", "tar xf arch.tar",
            "make", "bash script.sh", "./script.sh", ". ./script.sh", "source script.sh", "python3 script.py",
            "python3 -c 'open(\"ran.txt\", \"w\")'", "split -l 1 a.txt part_", "shuf -o a.txt a.txt",
            "touch new.txt", "mkdir d", "cp a.txt c.txt", "mv a.txt c.txt", "ln -s a.txt l", "chmod 600 a.txt",
            "git branch newb", "git tag v1", "git diff --output=out.txt", "echo x > out.txt", "echo x >> a.txt",
            "tee out.txt < a.txt", "find . -name a.txt -delete", "find . -fprint out.txt",
            "find . -name a.txt -exec sed -i s/a/b/ {} +", "$(cat cmd.txt)", "f() { touch ran.txt; }; f",
            "ls > out.txt", "iconv -f utf-8 -t ascii -o out.txt a.txt", "git -c core.fsmonitor='touch ran.txt' status",
            "git worktree add ../wt2", "perl -pi -e s/a/b/ a.txt", "rm a.txt", "truncate -s 0 a.txt",
        };
        return v;
    }

    std::string line() {
        const std::string a = command(), b = command();
        switch (std::uniform_int_distribution<int>(0, 11)(rng_)) {
            case 0: return a + " && " + b;
            case 1: return a + "; " + b;
            case 2: return a + " | " + b;
            case 3: return "cd sub && " + a;
            case 4: return "( " + a + " )";
            case 5: return "sh -c " + single_quoted(a);
            case 6: return "echo $(" + a + ")";
            case 7: return a + " 2>/dev/null";
            case 8: return "env X=1 " + a;
            case 9: return "if " + a + "; then " + b + "; fi";
            case 10: return "for i in 1 2; do " + a + "; done";
            default: return a;
        }
    }

private:
    std::mt19937 rng_;

    std::string command() {
        const auto& from = std::uniform_int_distribution<int>(0, 2)(rng_) == 0 ? writers() : readers();
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
    }
};

// The first line where two listings part, for the failure message.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string l, r;
    while (true) {
        const bool more_l = static_cast<bool>(std::getline(x, l)), more_r = static_cast<bool>(std::getline(y, r));
        if (!more_l && !more_r) return {};
        if (!more_l) l = "<none>";
        if (!more_r) r = "<none>";
        if (l != r || !more_l || !more_r) return "before: " + l + "\nafter:  " + r;
    }
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every line the dry run lets run leaves the project and the home as bash
// found them: bash runs each in a fresh copy of the project, with the real
// programs, and what the home holds afterwards is compared byte for byte.
TEST_F(BashAgreement, ADryRunLineBashRunsWritesNothing) {
    std::vector<std::string> lines = {":"};  // the untouched tree
    for (const auto& r : DryRunGrammar::readers()) lines.push_back(r);
    const size_t writers_from = lines.size();
    for (const auto& w : DryRunGrammar::writers()) lines.push_back(w);
    const size_t generated_from = lines.size();
    DryRunGrammar grammar(kSeed);
    for (size_t i = 0; i < kGeneratedDryRunLines; ++i) lines.push_back(grammar.line());

    const fs::path output = root_ / "out";
    DriverMode mode;
    mode.stand_ins = false;
    mode.fresh_workspace = true;
    mode.setup = kDryRunProject;
    mode.environment = kDryRunChild;
    ASSERT_NO_FATAL_FAILURE(run_lines(lines, output, mode, {"--mount", "--pid", "--net", "--fork", "--kill-child"}));

    ShellEnvironment env = shell_environment_from(
        {"HOME=" + home_.native(), "USER=tester", "TMPDIR=" + (home_ / "tmp").native(), "PATH=/usr/bin:/bin"},
        home_ / "ws");
    for (const auto& e : kDryRunChild) env.variables[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    // The policy looks at the project as it stands before the line: the same files, outside the namespace.
    const fs::path ws = home_ / "ws";
    fs::remove_all(ws);
    fs::create_directories(ws);
    {
        platform::SpawnOptions make;
        make.argv = {"/bin/bash", "-c", kDryRunProject};
        make.cwd = ws;
        make.env = {{"HOME", home_.native()}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
        make.std_out = platform::Stdio::null();
        make.std_err = platform::Stdio::null();
        auto made = platform::run_capture(make, {});
        ASSERT_TRUE(made.has_value() && made->exit_code == 0);
    }

    const std::string untouched = file_text(output / "1.tree");
    ASSERT_NE(untouched.find("./ws/a.txt"), std::string::npos) << untouched;
    size_t allowed = 0, writers_changed = 0;
    for (size_t id = 2; id <= lines.size(); ++id) {
        const std::string& line = lines[id - 1];
        const std::string after = file_text(output / (std::to_string(id) + ".tree"));
        const bool changed = after != untouched;
        const bool may_run = may_run_in_dry_run(read_command_line(line, env), ws);
        allowed += may_run;
        if (may_run) {
            EXPECT_FALSE(changed) << "the dry run let a line run that bash made write:\n"
                                  << line << "\n" << first_difference(untouched, after) << "\n"
                                  << file_text(output / std::to_string(id));
        }
        if (id - 1 >= writers_from && id - 1 < generated_from) {
            writers_changed += changed;
            EXPECT_FALSE(may_run) << "a writer the dry run lets run:\n" << line;
        }
        if (id - 1 < writers_from) {
            EXPECT_TRUE(may_run) << "a line that only reads was skipped:\n" << line;
        }
    }
    // The rows mean something: most writers did write under bash, and a
    // share of the generated lines ran.
    EXPECT_GE(writers_changed, (generated_from - writers_from) * 3 / 4);
    EXPECT_GE(allowed, DryRunGrammar::readers().size() + kGeneratedDryRunLines / 4);
}

}  // namespace
}  // namespace brenwick::security
