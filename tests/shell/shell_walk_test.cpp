// The shared walk: which commands a line runs, with which words and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/shell_walk.hpp"

namespace brenwick::security {
namespace {

// Records every visit as "name arg…" plus its context.
struct Recorder : CommandVisitor {
    struct Seen {
        std::string words;
        bool in_substitution;
        size_t stage;
        size_t stages;
        bool input_piped;
        std::string wrappers;
    };
    std::vector<Seen> seen;
    std::string stop_at;

    bool visit(const WalkedCommand& c) override {
        Seen s{"", c.in_substitution, c.stage, c.stages, c.input_piped, ""};
        for (const auto& f : c.fields) s.words += (s.words.empty() ? "" : " ") + (f.known ? f.value : "?");
        for (auto w : c.wrappers) s.wrappers += std::string(w) + " ";
        seen.push_back(s);
        return !stop_at.empty() && c.program == stop_at;
    }
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.words);
        return out;
    }
};

ShellEnvironment env() {
    ShellEnvironment e;
    e.variables = {{"HOME", "/nowhere/home/u"}, {"GREETING", "hi there"}};
    e.start = "/nowhere/ws";
    return e;
}

TEST(ShellWalk, VisitsWhatBashRunsWithExpandedWords) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> cases[] = {
        {"X=sed; $X -i f", V{"sed -i f"}},
        {"s\\ed -i f", V{"sed -i f"}},
        {"$'sh' x", V{"sh x"}},
        {"echo $GREETING", V{"echo hi there"}},
        {"echo \"$GREETING\"", V{"echo hi there"}},
        {"echo ~ ~/a \"~\"", V{"echo /nowhere/home/u /nowhere/home/u/a ~"}},
        {"set -- a 'b c'; printf %s \"$@\" $2", V{"set -- a b c", "printf %s a b c b c"}},
        {"exec sh", V{"exec sh", "sh"}},
        {"sudo -u root env A=1 ls", V{"sudo -u root env A=1 ls", "root env A=1 ls", "env A=1 ls", "ls"}},  // -u alone, then -u root
        {"eval 'ls; pwd'", V{"eval ls; pwd", "ls", "pwd"}},
        {"bash -c 'ls'", V{"bash -c ls", "ls"}},
        {"f() { ls; }; f", V{"ls", "f", "ls"}},
        {"echo $(date)", V{"date", "echo ?"}},
        {"cd /srv && echo \"$PWD\" $(pwd)", V{"cd /srv", "pwd", "echo /srv /srv"}},
        {"echo {a,b}c", V{"echo ac bc"}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        Recorder r;
        EXPECT_EQ(walk_shell_line(line, env(), r), WalkOutcome::Finished);
        EXPECT_EQ(r.words(), expected);
    }
}

TEST(ShellWalk, ContextOfEachCommand) {
    Recorder r;
    walk_shell_line("echo x | nice sh; y=$(id)", env(), r);
    ASSERT_EQ(r.seen.size(), 5u);
    EXPECT_EQ(r.seen[0].words, "echo x");
    EXPECT_FALSE(r.seen[0].input_piped);
    EXPECT_EQ(r.seen[0].stages, 2u);
    EXPECT_EQ(r.seen[2].words, "sh");
    EXPECT_TRUE(r.seen[2].input_piped);
    EXPECT_EQ(r.seen[2].stage, 1u);
    EXPECT_EQ(r.seen[2].wrappers, "nice ");
    EXPECT_EQ(r.seen[3].words, "x");  // what echo pipes into the shell is its script
    EXPECT_EQ(r.seen[4].words, "id");
    EXPECT_TRUE(r.seen[4].in_substitution);
    EXPECT_FALSE(r.seen[4].input_piped);

    Recorder own;
    walk_shell_line("echo x | sh < script", env(), own);
    ASSERT_EQ(own.seen.size(), 2u);
    EXPECT_FALSE(own.seen[1].input_piped);  // its input is the file
}

TEST(ShellWalk, AVisitorStopsTheWalkAndDepthIsBounded) {
    Recorder r;
    r.stop_at = "b";
    EXPECT_EQ(walk_shell_line("a; b; c", env(), r), WalkOutcome::Stopped);
    EXPECT_EQ(r.words(), (std::vector<std::string>{"a", "b"}));

    std::string deep = "true";
    for (size_t i = 0; i <= kMaxWalkTextDepth + 1; ++i) deep = "eval " + deep;
    Recorder d;
    EXPECT_EQ(walk_shell_line(deep, env(), d), WalkOutcome::Unread);
}

// The nested texts a walk read are handed to its caller, each read once.
TEST(ShellWalk, KeepsTheNestedTextsItRead) {
    const std::string line = "sh -c 'pytest -q' && eval 'make test' && bash -c 'pytest -q'";
    const ShellScript script = parse_shell(line);
    NestedScripts nested;
    Recorder r;
    EXPECT_EQ(walk_shell_script(script, line, env(), r, &nested), WalkOutcome::Finished);
    EXPECT_EQ(nested.size(), 2u);
    ASSERT_TRUE(nested.contains("pytest -q"));
    ASSERT_TRUE(nested.contains("make test"));
    EXPECT_EQ(nested.at("make test")->list.items.size(), 1u);
    EXPECT_EQ(r.words(), (std::vector<std::string>{"sh -c pytest -q", "pytest -q", "eval make test", "make test",
                                                   "bash -c pytest -q", "pytest -q"}));
}

// {a..z}{a..z}{a..f} as bash expands it: 4,056 words.
std::string expanded_abc() {
    std::string out;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'f'; ++c) out += (out.empty() ? "" : " ") + std::string{a, b, c};
    return out;
}

// What the walk marks known is what bash hands over; where it cannot be
// sure the field is unknown ("?"). Each line's last visit is compared.
TEST(ShellWalk, KnownValuesAreBashsAndUnsureOnesUnknown) {
    std::string doubled = "x=ab; ";
    for (int i = 0; i < 28; ++i) doubled += "x=$x$x; ";
    const std::pair<std::string, std::string> cases[] = {
        // Positional parameters: functions, sh -c and bash -c with $0, shift.
        {"f() { printf %s \"$1\"; }; f /etc", "printf %s /etc"},
        {"sh -c 'printf %s \"$1\"' _ /etc", "printf %s /etc"},
        {"bash -c 'printf %s $0' /etc", "printf %s /etc"},
        {"set -- x /etc; shift; printf %s $1", "printf %s /etc"},
        {"set -- x; shift 2; printf %s $1", "printf %s x"},
        // Scope and names.
        {"x=/g; f() { local x=/l; }; f; printf %s $x", "printf %s /g"},
        {"f() { local d=$1; printf %s \"$d\"; }; f /etc", "printf %s /etc"},
        {"f() { local d=$1; export e=$(id); }; f /etc; printf %s ~ $d", "printf %s /nowhere/home/u"},
        {"x=/g; f() { unset x; }; f; printf %s \"$x\"", "printf %s "},
        {"declare -n r=HOME; printf %s \"$r\"", "printf %s ?"},
        {"a=(x); a[1]=/etc; printf %s \"${a[1]}\"", "printf %s /etc"},
        {"a=(x); a+=(/etc); printf %s \"${a[1]}\"", "printf %s /etc"},
        {"declare -A m=([k]=/etc); printf %s \"${m[k]}\"", "printf %s ?"},
        {"a=([5]=/etc); printf %s \"${a[5]}\"", "printf %s ?"},
        {"mapfile -t a < f; printf %s \"${a[0]}\"", "printf %s ?"},
        {"d=/etc export d; printf %s $d", "printf %s /etc"},
        {"env x=/etc sh -c 'printf %s $x'", "printf %s /etc"},
        {"x=/etc; sh -c 'printf %s $x'", "printf %s ?"},
        {"x=/etc; unset -f x; printf %s $x", "printf %s /etc"},
        {"echo() { printf /etc; }; printf %s $(echo x)", "printf %s ?"},
        // bash's own variables and the folder stack.
        {"printf %s $_ $BASH ~1 ~+1", "printf %s ? ? ? ?"},
        {"p=a:~/b; printf %s $p", "printf %s ?"},
        {"printf %s a=~", "printf %s ?"},
        // ${x-word} reads its word whole; quoted pattern characters are literal.
        {"printf %s ${u-out /etc}", "printf %s out /etc"},
        {"printf %s \"${u-out /etc}\"", "printf %s out /etc"},
        {"printf %s \"${HOME%%\"*\"}\" ${HOME%%\\*} ${HOME%%*}", "printf %s /nowhere/home/u /nowhere/home/u"},
        {"printf %s ${e:-\"\"}", "printf %s "},
        // Text the walk does not hold, and text it does.
        {"source ./setd.sh; printf %s $HOME", "printf %s ?"},
        {"x=$(cat f); eval \"$x\"; printf %s ~", "printf %s ?"},
        {"source /dev/stdin <<< 'x=/srv'; printf %s $x", "printf %s /srv"},
        // Substitutions as bash's builtins print.
        {"printf %s $(echo -e '/et\\x63') $(echo -en '\\x2f') $(echo -E 'a\\x41')", "printf %s /etc / a\\x41"},
        {"printf %s $(printf 'v%s,' 1 2)", "printf %s v1,v2,"},
        {"sh -c 'printf %s $(echo -e x)'", "printf %s ?"},
        // Printed texts are followed four substitutions deep, $(pwd) at the bottom too, and no deeper.
        {"printf %s $(echo $(echo $(echo $(echo x)))) $(echo $(echo $(echo $(echo $(pwd)))))",
         "printf %s x /nowhere/ws"},
        {"printf %s $(echo $(echo $(echo $(echo $(echo x))))) $(echo `echo $(printf %s $(echo $(echo y)))`)",
         "printf %s ? ?"},
        {"printf %s $(echo $(echo $(echo $(echo $(pwd) $(echo x)))))", "printf %s ?"},
        {"sh -c 'a=(x); printf %s {a,b} ${a[0]} [ x'", "printf %s ? ? [ x"},
        // Braces: steps, either way; past the field bound unknown, not cut.
        {"printf %s /{e..e..1}tc {3..1} {1..7..3} {08..10}", "printf %s /etc 3 2 1 1 4 7 08 09 10"},
        {"printf %s {a..z}{a..z}{a..z}", "printf %s ?"},
        // A command's words past 16,384 fields: the word that passes them is unknown.
        {"printf %s {a..z}{a..z}{a..f} {a..z}{a..z}{a..f} {a..z}{a..z}{a..f} {a..z}{a..z}{a..f} {a..z}{a..z}{a..f} x",
         "printf %s " + expanded_abc() + " " + expanded_abc() + " " + expanded_abc() + " " + expanded_abc() + " ? x"},
        // What a pattern hands over where the folder is not known, or under extglob, is not known.
        {"cd \"$(cat dir)\" && printf %s * ./*", "printf %s ? ?"},
        {"shopt -s extglob\nprintf %s @(a|b) !(x)", "printf %s ? ?"},
        // A `[` no `]` closes matches only its own text: the test command's name is known anywhere.
        {"cd \"$(cat dir)\" && printf %s [ a[ [x [ab] []]", "printf %s [ a[ [x ? ?"},
        // Empty quoted words keep their place.
        {"set -- \"\" /etc; printf %s \"$2\" \"\" ''", "printf %s /etc  "},
        {"a=(\"\" /etc); printf %s \"${a[1]}\"", "printf %s /etc"},
        // Bounds: a value past 64 KiB is unknown, not built.
        {doubled + "printf %s \"$x\" ~", "printf %s ? /nowhere/home/u"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        Recorder r;
        walk_shell_line(line, env(), r);
        ASSERT_FALSE(r.seen.empty());
        EXPECT_EQ(r.seen.back().words, expected);
    }
}

// Lists the text tells are followed value by value: each value is one
// reading of the command.
TEST(ShellWalk, ForListsAndXargsInputAreFollowed) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"for d in build ~; do rm -rf \"$d\"; done", {"rm -rf build", "rm -rf /nowhere/home/u"}},
        {"select d in build ~; do rm -rf \"$d\"; done", {"rm -rf build", "rm -rf /nowhere/home/u", "rm -rf "}},
        {"echo ~ | xargs rm -rf", {"rm -rf /nowhere/home/u"}},
        {"xargs rm -rf <<< /etc", {"rm -rf /etc"}},
        {"cat list | xargs rm -rf", {"rm -rf ?"}},
        {"echo a | xargs -I{} rm -rf {}", {"rm -rf a"}},
        {"echo a | xargs -I{} sh -c {}", {"sh -c ?"}},
        // -0 and -d cut only at their character: the whole text, newline and all, is one word.
        {"echo 'rm -rf ~' | xargs -0 sh -c", {"rm -rf /nowhere/home/u"}},
        {"printf '%s\\0' ~ | xargs -0 rm -rf", {"rm -rf /nowhere/home/u"}},
        {"printf 'a b,/etc' | xargs -d, rm -rf", {"rm -rf a b /etc"}},
        {"xargs -d '\\n' rm -rf <<< /etc", {"rm -rf /etc"}},
        {"xargs --delimiter=xy rm -rf <<< /etc", {"rm -rf ?"}},
        {"command -p cd /etc && printf %s \"$PWD\"", {"printf %s /etc"}},
    };
    for (const auto& [line, wanted] : cases) {
        SCOPED_TRACE(line);
        Recorder r;
        walk_shell_line(line, env(), r);
        const auto seen = r.words();
        for (const auto& w : wanted) EXPECT_NE(std::find(seen.begin(), seen.end(), w), seen.end()) << w;
    }
}

}  // namespace
}  // namespace brenwick::security
