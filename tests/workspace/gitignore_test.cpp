/*
 * Checks ignore rules at three levels: gitignore_rule_regex turns one pattern into a regular
 * expression, parse_gitignore_text and load_gitignore_rules gather rules into a matcher, and
 * is_gitignored answers for one path. Hand-written tables fix the expected answers, including
 * cases such as brackets where the behaviour differs from git. The last two tests take git's own
 * verdict as the expected answer, first on chosen scenarios and then on generated rule sets, and
 * are skipped where git cannot be run.
 */
#include "workspace/gitignore.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "util/list_helpers.hpp"
#include "workspace/temp_tree.hpp"

namespace brenwick::workspace {
namespace {

using testing::TempTree;

struct Query {
    const char* path;
    // The caller states whether the path is a folder, so a query can name something that does not
    // exist on disk.
    bool is_folder;
    bool ignored;
};

void expect_queries(const GitignoreMatcher& m, const std::vector<Query>& queries, const std::string& label) {
    for (const auto& q : queries)
        EXPECT_EQ(is_gitignored(m, q.path, q.is_folder), q.ignored) << label << " :: " << q.path;
}

TEST(GitignoreRegex, WorkedTranslations) {
    struct Case {
        const char* pattern;
        const char* expression;
        bool dir_only;
    };
    const Case cases[] = {
        {"*.log", "(?:^|/)[^/]*\\.log$", false},
        {"/build", "^build$", false},
        {"docs/*.md", "^docs/[^/]*\\.md$", false},
        {"out/", "(?:^|/)out$", true},
        {"**/temp", "^(?:.*/)?temp$", false},
        {"logs/**", "^logs/.*$", false},
        {"a?b", "(?:^|/)a[^/]b$", false},
        {"x//", "(?:^|/)x$", true},
        {"//", "(?:^|/)$", true},
        {"a\\b", "(?:^|/)a\\b$", false},
    };
    for (const auto& c : cases) {
        auto r = gitignore_rule_regex(c.pattern);
        EXPECT_EQ(r.expression, c.expression) << c.pattern;
        EXPECT_EQ(r.dir_only, c.dir_only) << c.pattern;
    }
}

TEST(Gitignore, BuiltinNamesWithoutAFile) {
    TempTree t;
    auto m = load_gitignore_rules(t.root());
    // rules holds what came from a file. The built-in names work without an entry there, so an
    // empty list still ignores node_modules.
    EXPECT_TRUE(m.rules.empty());
    // A name must equal a whole path component, which is why node_modules.txt and build.rs stay
    // visible. Backslashes count as separators and a leading slash is passed over, so `\Pods\x` is
    // found through its first component.
    expect_queries(m,
                   {
                       {"node_modules", true, true},
                       {"node_modules/x", false, true},
                       {"a/node_modules/x", false, true},
                       // a built-in name is ignored as a whole component anywhere
                       {"a/node_modules", true, true},
                       {"a/node_modules.txt", false, false},
                       {"build.rs", false, false},
                       {"\\Pods\\x", false, true},
                       {"/target/debug", true, true},
                       {"src/main.rs", false, false},
                   },
                   "builtins");
}

TEST(Gitignore, RuleSemantics) {
    struct Scenario {
        const char* text;
        std::vector<Query> queries;
    };
    // The last rule that matches decides: `*.log` followed by `!keep.log` frees keep.log, and the
    // reverse order ignores it again. Parents are tested too, so `out/` covers out/a.txt through
    // its folder, while a plain file called out is not matched by a folder-only rule.
    const Scenario scenarios[] = {
        {"*.log\n", {{"a.log", false, true}, {"logs/b.log", false, true}, {"a.log.txt", false, false}}},
        {"/docs\n", {{"docs", true, true}, {"src/docs", true, false}}},
        // below an ignored folder everything is ignored, as in git
        {"out/\n", {{"out", true, true}, {"src/out", true, true}, {"out/a.txt", false, true}, {"out", false, false}}},
        // a folder-only rule names the folder, so negating its parent cannot reach it
        {"out/cache/\n!out/\n", {{"out", true, false}, {"out/cache", true, true}, {"out/cache/x", false, true}, {"out/b", false, false}}},
        {"*.log\n!keep.log\n", {{"keep.log", false, false}, {"a.log", false, true}}},
        {"!keep.log\n*.log\n", {{"keep.log", false, true}}},
        {"docs/*.md\n", {{"docs/a.md", false, true}, {"docs/sub/a.md", false, false}, {"x/docs/a.md", false, false}}},
        // brackets are literal characters here
        {"[ab]word\n", {{"[ab]word", false, true}, {"aword", false, false}}},
        {"# comment\n\n   \n!\n  !  \n", {}},
        {"*.TXT\n", {{"a.txt", false, false}, {"a.TXT", false, true}}},
        {"notes.md   \r\n", {{"notes.md", false, true}}},
        // a line that does not compile is dropped; the others still count
        {"a\\qb\nkeep.me\n", {{"keep.me", false, true}}},
    };
    for (const auto& s : scenarios) expect_queries(parse_gitignore_text(s.text), s.queries, s.text);
    // The scenario with this text has no queries, so the loop proves nothing about it. Comments,
    // blank lines and a lone `!` must leave no rule behind.
    EXPECT_TRUE(parse_gitignore_text("# comment\n\n   \n!\n  !  \n").rules.empty());
    // The backslash goes into the expression as it stands, and `\q` is no valid escape there, so
    // one rule of the two is left.
    EXPECT_EQ(parse_gitignore_text("a\\qb\nkeep.me\n").rules.size(), 1u);
    // either separator, and a leading slash, read the same
    auto m = parse_gitignore_text("docs/*.md\n");
    EXPECT_TRUE(is_gitignored(m, "docs\\a.md", false));
    EXPECT_TRUE(is_gitignored(m, "/docs/a.md", false));
}

TEST(Gitignore, LoadsTheRootFileOnly) {
    TempTree t;
    t.file(".gitignore", "*.log\n");
    // sub/a.txt would be ignored if this nested file were read, so the second check below depends
    // on it.
    t.file("sub/.gitignore", "*.txt\n");
    auto m = load_gitignore_rules(t.root());
    EXPECT_TRUE(is_gitignored(m, "sub/a.log", false));
    EXPECT_FALSE(is_gitignored(m, "sub/a.txt", false));

    TempTree bad;
    // The byte 0xff cannot occur in valid UTF-8. It costs the whole file and not just its own
    // line: the good `*.log` rule is gone too.
    bad.file(".gitignore", "*.log\n\xff\n");
    EXPECT_TRUE(load_gitignore_rules(bad.root()).rules.empty());
}

// git itself as the judge, on patterns and paths where the two agree by
// design (no brackets, no escapes, no paths inside an ignored folder).
int git_check_ignore(const std::filesystem::path& repo, const std::string& rel) {
    // git answers through its exit status: 0 for ignored, 1 for not ignored, and a higher number
    // for an error. --no-index makes it judge by the rules without looking at what is tracked.
    std::string cmd = "git -C " + shell_quote(repo.string()) + " check-ignore --no-index -q -- " + shell_quote(rel);
    int status = std::system(cmd.c_str());
    // std::system returns a wait status that has to be unpacked first. A shell ended by a signal
    // gives -1, which the caller's check for 0 or 1 reports as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Gitignore, AgreesWithGitCheckIgnore) {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    struct Scenario {
        const char* text;
        std::vector<std::pair<const char*, bool>> paths;  // path, is folder
    };
    const Scenario scenarios[] = {
        {"*.log\n", {{"a.log", false}, {"logs/b.log", false}, {"a.log.txt", false}, {"logs", true}}},
        {"/docs\n", {{"docs", true}, {"src/docs", true}, {"srcdocs", false}}},
        {"out/\n", {{"out", true}, {"src/out", true}, {"x/out", false}, {"out2", true}}},
        {"docs/*.md\n", {{"docs/a.md", false}, {"docs/sub/a.md", false}, {"x/docs/a.md", false}, {"docs/a.txt", false}}},
        {"**/temp\n", {{"temp", false}, {"a/b/temp", false}, {"a/temp", true}, {"temps", false}}},
        {"logs/**\n", {{"logs", true}, {"logs/a", false}, {"logs/x/y", false}, {"xlogs/a", false}}},
        {"*.log\n!keep.log\n", {{"keep.log", false}, {"a.log", false}, {"d/keep.log", false}}},
        {"!keep.log\n*.log\n", {{"keep.log", false}, {"d/keep.log", false}}},
        {"a/**/b\n", {{"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"c/a/x/b", false}}},
        {"*.LOG\n", {{"a.log", false}, {"a.LOG", false}}},
        {"# comment\n\n   \nfoo\n", {{"foo", false}, {"bar/foo", true}, {"foobar", false}}},
        {"doc?/\n", {{"docs", true}, {"doc", true}, {"docs2", true}, {"docx", false}}},
        {"*.txt   \n", {{"a.txt", false}, {"b/c.txt", false}}},
        {"src/*/gen\n", {{"src/a/gen", false}, {"src/a/b/gen", false}, {"gen", false}}},
    };
    for (const auto& s : scenarios) {
        TempTree repo;
        ASSERT_EQ(std::system(("git init -q " + shell_quote(repo.root().string())).c_str()), 0);
        repo.file(".gitignore", s.text);
        // git looks at the disk to tell a folder from a file, and rules such as `out/` depend on
        // that, so the paths must exist before git is asked.
        for (const auto& [path, is_folder] : s.paths) {
            if (is_folder)
                repo.dir(path);
            else
                repo.file(path, "x");
        }
        auto m = load_gitignore_rules(repo.root());
        for (const auto& [path, is_folder] : s.paths) {
            int git = git_check_ignore(repo.root(), path);
            ASSERT_TRUE(git == 0 || git == 1) << "git check-ignore failed on " << path;
            EXPECT_EQ(is_gitignored(m, path, is_folder), git == 0) << s.text << " :: " << path;
        }
    }
}

// git itself as the judge on generated rule sets: negations, folder-only
// rules, anchored and nested patterns, asked about folders and about files
// nested below them. One git call per rule set, all paths at once.
TEST(Gitignore, AgreesWithGitOnGeneratedRuleSets) {
    if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    const char* kPatterns[] = {
        "out",     "out/",       "/out",      "/out/",     "cache/",   "out/cache",  "out/cache/", "cache",
        "*.log",   "a.log",      "src/*.log", "**/cache",  "out/**",   "src/**/gen", "gen/",       "*",
        "src/out", "/src/cache", "*/cache/",  "doc?",      "**/out/",  "src/gen/",   "keep.log",   "x*",
    };
    struct Entry {
        const char* path;
        bool is_folder;
    };
    // Some names occur both as a file and as a folder, such as gen and src/gen, or docs/out and
    // src/out. A folder-only rule must then treat the two differently.
    const Entry kTree[] = {
        {"out", true},          {"out/cache", true},          {"out/cache/a.log", false}, {"out/keep.log", false},
        {"out/x.txt", false},   {"src", true},                {"src/out", true},          {"src/out/b.log", false},
        {"src/cache", true},    {"src/cache/keep.log", false}, {"src/gen", true},          {"src/gen/x.c", false},
        {"src/a/gen", true},    {"src/a/gen/y.c", false},      {"src/a.log", false},       {"cache", true},
        {"cache/keep.log", false}, {"docs", true},             {"docs/out", false},        {"gen", false},
        {"a.log", false},       {"x1", false},                {"src/x2", true},           {"src/x2/z", false},
    };
    // The fixed seed gives the same rule sets on each run, so a mismatch can be repeated. It must
    // not be zero, because shifts and XOR would then produce nothing but zeros.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    TempTree repo;
    ASSERT_EQ(std::system(("git init -q " + shell_quote(repo.root().string())).c_str()), 0);
    for (const auto& e : kTree) {
        if (e.is_folder)
            repo.dir(e.path);
        else
            repo.file(e.path, "x");
    }
    std::string all_paths;
    for (const auto& e : kTree) all_paths += std::string(e.path) + "\n";
    // This list and ignored.txt lie in the repository root as well. kTree does not name them, so a
    // rule such as `*` that matches them has no effect on the comparison.
    repo.file("paths.txt", all_paths);

    size_t compared = 0;
    for (int round = 0; round < 40; ++round) {
        std::string text;
        // One to four rules, about a third of them negated, are enough for later rules to undo
        // earlier ones.
        int lines = 1 + static_cast<int>(next() % 4);
        for (int l = 0; l < lines; ++l) {
            if (next() % 3 == 0) text += '!';
            text += kPatterns[next() % std::size(kPatterns)];
            text += '\n';
        }
        repo.file(".gitignore", text);
        std::string out_file = (repo.root() / "ignored.txt").string();
        // git check-ignore exits with 1 when none of the paths is ignored, which is a normal
        // answer here. `test $? -le 1` accepts 0 and 1 and turns a higher status into a failure.
        std::string cmd = "cd " + shell_quote(repo.root().string()) +
                          " && git check-ignore --no-index --stdin < paths.txt > ignored.txt; test $? -le 1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << text;
        std::ifstream in(out_file);
        // git prints back the paths it ignores, one to a line and spelled as they were given.
        // Being in this set is therefore its verdict, and being absent means not ignored.
        std::set<std::string> ignored;
        for (std::string line; std::getline(in, line);) ignored.insert(line);

        auto m = load_gitignore_rules(repo.root());
        for (const auto& e : kTree) {
            EXPECT_EQ(is_gitignored(m, e.path, e.is_folder), ignored.count(e.path) == 1)
                << "rules:\n" << text << "path: " << e.path;
            ++compared;
        }
    }
    // With 24 entries in kTree this comes to 960 comparisons. Mismatches do not end the loop, so a
    // smaller number would mean that rounds or entries were passed over.
    EXPECT_EQ(compared, 40 * std::size(kTree));
}

}  // namespace
}  // namespace brenwick::workspace
