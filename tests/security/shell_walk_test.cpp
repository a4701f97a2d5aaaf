// The shared walk: which commands a line runs, with which words and where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/shell_walk.hpp"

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
    // Empty means visit everything; otherwise the walk ends at the first command of this name.
    std::string stop_at;

    bool visit(const WalkedCommand& c) override {
        Seen s{"", c.in_substitution, c.stage, c.stages, c.input_piped, ""};
        // A word whose value the walk does not know is shown as ?, as in `echo ?` for `echo
        // $(date)`. Joining with spaces loses the borders between words, so `a 'b c'` reads `a b
        // c`.
        for (const auto& f : c.fields) s.words += (s.words.empty() ? "" : " ") + (f.known ? f.value : "?");
        for (auto w : c.wrappers) s.wrappers += std::string(w) + " ";
        seen.push_back(s);
        // Returning true ends the walk. The command was stored before this, so the one that stops
        // the walk is still in the list.
        return !stop_at.empty() && c.name() == stop_at;
    }
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.words);
        return out;
    }
};

ShellEnvironment env() {
    ShellEnvironment e;
    // Fixed variables and a fixed start folder keep the results independent of the host; GREETING
    // holds a space to exercise splitting.
    e.variables = {{"HOME", "/nowhere/home/u"}, {"GREETING", "hi there"}};
    e.start = "/nowhere/ws";
    return e;
}

TEST(ShellWalk, VisitsWhatBashRunsWithExpandedWords) {
    using V = std::vector<std::string>;
    // Expected visits are in walk order, and one line can give several. A wrapper is visited as
    // written and then the command it starts; a function body is seen at its definition and again
    // at the call, hence ls, f, ls. A substitution is visited before the command that uses it.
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
    // The five are echo x, nice sh, sh, the piped text x, and id. ASSERT is needed because the
    // checks below index into the list.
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
    // i runs from 0 to the limit plus one, so the text gets two more evals than kMaxWalkTextDepth
    // and must be reported as Unread.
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
    // Three nested texts are run but only two are distinct: `pytest -q` occurs twice and shares
    // one entry, while the visitor still sees it both times.
    EXPECT_EQ(nested.size(), 2u);
    ASSERT_TRUE(nested.contains("pytest -q"));
    // ASSERT comes before the at() below, which throws for a missing key.
    ASSERT_TRUE(nested.contains("make test"));
    EXPECT_EQ(nested.at("make test")->list.items.size(), 1u);
    EXPECT_EQ(r.words(), (std::vector<std::string>{"sh -c pytest -q", "pytest -q", "eval make test", "make test",
                                                   "bash -c pytest -q", "pytest -q"}));
}

}  // namespace
}  // namespace brenwick::security

namespace brenwick::security {
namespace {
TEST(ShellWalkProbe, Probe) {
    const char* lines[] = {"printf x /tmp/*", "echo /tmp/*", "cd /tmp; echo *", "echo /t*"};
    for (const char* l : lines) {
        Recorder r;
        walk_shell_line(l, env(), r);
        for (auto& w : r.words()) std::cout << l << " => " << w << "|\n";
    }
}
}
}
