#include "workspace/gitignore.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "util/list_helpers.hpp"
#include "workspace/temp_tree.hpp"

namespace brenwick::workspace {
namespace {

using testing::TempTree;

struct Query {
    const char* path;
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
        {"out/", "(?:^|/)out(?:/|$)", true},
        {"**/temp", "^(?:.*/)?temp$", false},
        {"logs/**", "^logs/.*$", false},
        {"a?b", "(?:^|/)a[^/]b$", false},
        {"x//", "(?:^|/)x(?:/|$)", true},
        {"//", "(?:^|/)(?:/|$)", true},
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
    EXPECT_TRUE(m.rules.empty());
    expect_queries(m,
                   {
                       {"node_modules", true, true},
                       {"node_modules/x", false, true},
                       {"a/node_modules/x", false, true},
                       {"a/node_modules", true, false},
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
    const Scenario scenarios[] = {
        {"*.log\n", {{"a.log", false, true}, {"logs/b.log", false, true}, {"a.log.txt", false, false}}},
        {"/docs\n", {{"docs", true, true}, {"src/docs", true, false}}},
        {"out/\n", {{"out", true, true}, {"src/out", true, true}, {"out/a.txt", false, false}, {"out", false, false}}},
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
    EXPECT_TRUE(parse_gitignore_text("# comment\n\n   \n!\n  !  \n").rules.empty());
    EXPECT_EQ(parse_gitignore_text("a\\qb\nkeep.me\n").rules.size(), 1u);
    // either separator, and a leading slash, read the same
    auto m = parse_gitignore_text("docs/*.md\n");
    EXPECT_TRUE(is_gitignored(m, "docs\\a.md", false));
    EXPECT_TRUE(is_gitignored(m, "/docs/a.md", false));
}

TEST(Gitignore, LoadsTheRootFileOnly) {
    TempTree t;
    t.file(".gitignore", "*.log\n");
    t.file("sub/.gitignore", "*.txt\n");
    auto m = load_gitignore_rules(t.root());
    EXPECT_TRUE(is_gitignored(m, "sub/a.log", false));
    EXPECT_FALSE(is_gitignored(m, "sub/a.txt", false));

    TempTree bad;
    bad.file(".gitignore", "*.log\n\xff\n");
    EXPECT_TRUE(load_gitignore_rules(bad.root()).rules.empty());
}

// git itself as the judge, on patterns and paths where the two agree by
// design (no brackets, no escapes, no paths inside an ignored folder).
int git_check_ignore(const std::filesystem::path& repo, const std::string& rel) {
    std::string cmd = "git -C " + shell_quote(repo.string()) + " check-ignore --no-index -q -- " + shell_quote(rel);
    int status = std::system(cmd.c_str());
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

}  // namespace
}  // namespace brenwick::workspace
