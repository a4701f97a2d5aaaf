/*
 * Builds small folder trees on disk, runs the find, search and list walks over them, and checks
 * the returned lines together with their order. The helpers find, search and list wrap the walks:
 * each collects the lines in a fresh vector, passes the same test guards and supplies default
 * limits. Start and root are separate arguments, and the paths printed by find and search are
 * relative to the root, not to the start. The last tests cover reading a depth from JSON and
 * turning a glob into a regular expression.
 */
#include "workspace/walk.hpp"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workspace/temp_tree.hpp"

namespace brenwick::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempTree;
namespace stdfs = std::filesystem;

// The zero padding makes name order equal number order: f02 sorts before f10, where f2 would sort
// after it. The tests that index into sorted results depend on this.
std::string fmt_name(const std::string& prefix, int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", i);
    return prefix + buf;
}

// Stand-ins for the security policy: refuse a few secret names, mask "sk-"
// keys. The walks must consult both.
WalkGuards test_guards() {
    WalkGuards g;
    g.refuses = [](const std::string& rel, const std::string&) {
        // Takes the last path component, or the whole of rel when it has no slash, so "a/.env" is
        // refused just like ".env".
        std::string name = rel.substr(rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/') + 1);
        return name == ".env" || name == "id_rsa" || rel.find("..") != std::string::npos;
    };
    g.redact = [](std::string_view line) {
        std::string s(line);
        // Masks from "sk-" to the end of the line, not just the key: "token=sk-abcdef" becomes
        // "token=[REDACTED]".
        size_t at = s.find("sk-");
        if (at != std::string::npos) s = s.substr(0, at) + "[REDACTED]";
        return s;
    };
    return g;
}

std::vector<std::string> find(const stdfs::path& start, std::string_view pattern, const stdfs::path& root,
                              size_t limit = kFindLimit) {
    std::vector<std::string> lines;
    find_workspace_files(start, pattern, limit, lines, root, test_guards());
    return lines;
}

std::vector<std::string> search(const stdfs::path& start, std::string_view query, const stdfs::path& root,
                                size_t limit = kSearchLimit) {
    std::vector<std::string> lines;
    search_workspace_code(start, query, limit, lines, root, test_guards());
    return lines;
}

// Keeps the lines next to the outcome, because a short listing can be whole or cut and only the
// outcome tells which.
struct Listing {
    std::vector<std::string> lines;
    ListOutcome outcome;
};

Listing list(const stdfs::path& folder, const stdfs::path& root, size_t max_depth = kDefaultListDepth,
             size_t budget = kListBudget) {
    Listing l;
    l.outcome = list_workspace_tree(folder, 0, max_depth, l.lines, root, budget, test_guards());
    return l;
}

// --- find -------------------------------------------------------------------

TEST(FindWalk, StarListsEntriesInPreOrderUpToTheLimit) {
    TempTree t;
    for (int i = 0; i < 30; ++i) t.file(fmt_name("a/f", i));
    for (int i = 0; i < 30; ++i) t.file(fmt_name("b/g", i));
    t.file("Top.txt");
    auto lines = find(t.root(), "*", t.root());
    // The tree has 63 entries. a/ and its 30 files fill indexes 0 to 30, b/ is 31, and g00 to g17
    // take 32 to 49, so the limit cuts inside b. Top.txt would come first in byte order; a/
    // leading shows that sorting ignores case.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[0], "a/");
    EXPECT_EQ(lines[1], "a/f00");
    EXPECT_EQ(lines[30], "a/f29");
    EXPECT_EQ(lines[31], "b/");
    EXPECT_EQ(lines[49], "b/g17");
}

TEST(FindWalk, GlobAndSubstringRules) {
    TempTree t;
    t.file("src/main.rs");
    t.file("src/lib.RS");
    t.file("notes/rs_notes.txt");
    // Has "main" in the middle of its name, so "main*" finds it only through the contains rule,
    // while "src/m" must miss it because "d" follows the slash.
    t.file("src/domain_model.py");
    // Ends one character after ".rs": "*.rs" must not match it, and "a.rs?" must.
    t.file("a.rsx");
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // extension patterns match case-insensitively and only at the end
        {"*.rs", {"src/lib.RS", "src/main.rs"}},
        {"*.RS", {"src/lib.RS", "src/main.rs"}},
        // a trailing star also finds names that merely contain the text
        {"main*", {"src/domain_model.py", "src/main.rs"}},
        // no star: a substring of the name or the relative path
        {"NOTES", {"notes/", "notes/rs_notes.txt"}},
        {"src/m", {"src/main.rs"}},
        // "?" is one character; the expression must match a whole name or path
        {"a.rs?", {"a.rsx"}},
        {"src/*.py", {"src/domain_model.py"}},
    };
    for (const auto& c : cases) EXPECT_EQ(find(t.root(), c.pattern, t.root()), c.expected) << c.pattern;
}

TEST(FindWalk, DotFoldersAreEnteredOnlyForDotPatterns) {
    TempTree t;
    t.file(".github/workflows/ci.yml");
    t.file(".hidden_file_ci.yml");
    // The dot file at the top is found although the pattern has no leading dot. Only the dot
    // folder is closed to such a pattern, which hides the ci.yml inside it.
    EXPECT_THAT(find(t.root(), "ci.yml", t.root()), ElementsAre(".hidden_file_ci.yml"));
    // inside, the relative paths match the pattern too
    EXPECT_THAT(find(t.root(), ".github", t.root()),
                ElementsAre(".github/", ".github/workflows/", ".github/workflows/ci.yml"));
    EXPECT_THAT(find(t.root(), ".g*", t.root()),
                ElementsAre(".github/", ".github/workflows/", ".github/workflows/ci.yml"));
}

TEST(FindWalk, SkipNamesApplyToEntriesNotToTheStart) {
    TempTree t;
    t.file("src/build");      // a file named like a skipped folder
    t.file("reports");
    t.file("node_modules/pkg/index.js");
    t.file("src/x.js");
    // The skipped names apply to files as well as folders, so src/build and reports are missing
    // along with node_modules.
    EXPECT_THAT(find(t.root(), "*", t.root()), ElementsAre("src/", "src/x.js"));
    // The start folder is not tested against the skipped names, so a caller can still look inside
    // one by naming it. The result keeps the node_modules/ prefix because paths are relative to
    // the root.
    EXPECT_THAT(find(t / "node_modules", "*.js", t.root()), ElementsAre("node_modules/pkg/index.js"));
}

TEST(FindWalk, LinksAndGuardRefusals) {
    TempTree t;
    TempTree outside;
    outside.file("secret.txt", "x");
    t.file("real/a.txt");
    t.file(".env", "K=1");
    t.file("id_rsa");
    stdfs::create_directory_symlink(t / "real", t / "dirlink");
    stdfs::create_symlink(t / "real/a.txt", t / "filelink.txt");
    stdfs::create_symlink(outside / "secret.txt", t / "outlink.txt");
    // A link to a file inside the root is listed under its own name. The link to a folder is
    // neither listed nor entered, the link leading out of the root is dropped, and the guard
    // removes .env and id_rsa.
    EXPECT_THAT(find(t.root(), "*", t.root()), ElementsAre("filelink.txt", "real/", "real/a.txt"));
    // a start path that is itself a link is outside the workspace
    EXPECT_THAT(find(t / "dirlink", "*", t.root()), IsEmpty());
    EXPECT_THAT(find(outside.root(), "*", t.root()), IsEmpty());
}

// --- search -----------------------------------------------------------------

TEST(SearchWalk, ExpressionThenLiteralFallback) {
    TempTree t;
    t.file("a.txt", "xy\nxxy\nx+y literal\nplain\n");
    t.file("b.txt", "call(x\n");
    EXPECT_THAT(search(t.root(), "x+y", t.root()), ElementsAre("a.txt:1: xy", "a.txt:2: xxy"));
    EXPECT_THAT(search(t.root(), "y l", t.root()), ElementsAre("a.txt:3: x+y literal"));
    // no expression match: the text is looked for literally
    TempTree u;
    // The expression "x+y b" would need something like "xy b", which neither line contains, so
    // only the literal search can produce the hit.
    u.file("c.txt", "a x+y b\nxy\n");
    EXPECT_THAT(search(u.root(), "x+y b", u.root()), ElementsAre("c.txt:1: a x+y b"));
    // an unbalanced parenthesis does not compile and is searched literally
    EXPECT_THAT(search(t.root(), "call(", t.root()), ElementsAre("b.txt:1: call(x"));
}

TEST(SearchWalk, CaseInsensitiveWithAndWithoutExpression) {
    TempTree t;
    t.file("a.txt", "Hello World\nhello there\nHÉLLO\n");
    // The third line must not match, as É is a different letter from E. The "héllo" query below
    // shows that case is ignored outside ASCII too.
    EXPECT_THAT(search(t.root(), "HELLO", t.root()), ElementsAre("a.txt:1: Hello World", "a.txt:2: hello there"));
    // The plus sign makes this an expression, so it checks that expressions ignore case as well.
    EXPECT_THAT(search(t.root(), "HEL+O", t.root()), ElementsAre("a.txt:1: Hello World", "a.txt:2: hello there"));
    EXPECT_THAT(search(t.root(), "héllo", t.root()), ElementsAre("a.txt:3: HÉLLO"));
}

// The literal search compares raw bytes without case before any lowering;
// these are the places where that could disagree with lowering each line.
TEST(SearchWalk, RawByteMatchingAgreesWithLowerCasing) {
    struct Case {
        const char* text;
        const char* query;
        std::vector<std::string> lines;
    };
    // The first row holds U+0130, whose lower case begins with a plain i, and the next two hold
    // the Kelvin sign U+212A, whose lower case is k; comparing bytes with ASCII case folding alone
    // would miss all three. In the third row the literal is split before "elvin" because e is a
    // hex digit and would otherwise be read as part of the \xAA escape.
    const Case cases[] = {
        // capitals outside ASCII whose lower case is ASCII
        {"L\xC4\xB0NK\nplain\n", "li", {"f.txt:1: L\xC4\xB0NK"}},
        {"5 \xE2\x84\xAA\nplain\n", "5 k", {"f.txt:1: 5 \xE2\x84\xAA"}},
        {"\xE2\x84\xAA" "elvin\n", "KELVIN", {"f.txt:1: \xE2\x84\xAA" "elvin"}},
        // a hit across a line end, or onto the carriage return, is no hit
        {"abc\ndef\n", "c\nd", {}},
        {"abc\r\nabc\n", "abc\r", {}},
        // line numbers count every line before the hit, also after earlier hits
        {"x\n\nmiddle NEEDLE\n\n\nneedle\n", "needle", {"f.txt:3: middle NEEDLE", "f.txt:6: needle"}},
        // the rarest byte of the query occurs often before the first real hit
        {"qqqq qq q\nzq QUIZ\n", "quiz", {"f.txt:2: zq QUIZ"}},
        // a file that is not UTF-8 shows nothing, even with a hit
        {"quiz \xff\n", "quiz", {}},
        // a query shorter than the text's tail, hit at the very end
        {"aaaa\nend", "END", {"f.txt:2: end"}},
    };
    for (const auto& c : cases) {
        TempTree t;
        t.file("f.txt", c.text);
        EXPECT_EQ(search(t.root(), c.query, t.root()), c.lines) << c.query;
    }
}

TEST(SearchWalk, LineFormsNumberingAndCuts) {
    TempTree t;
    std::string long_line(300, 'a');
    std::string straddle = std::string(239, 'b') + "é" + "tail";  // é occupies bytes 240-241
    t.file("f.txt", "\n  needle one  \r\n\nneedle " + long_line + "\n" + straddle + " needle\nlast needle");
    auto lines = search(t / "f.txt", "needle", t.root());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "f.txt:2: needle one");
    // The cut keeps 240 bytes, here "needle " and 233 letters, before the dots are added.
    EXPECT_EQ(lines[1], "f.txt:4: " + ("needle " + long_line).substr(0, 240) + "...");
    // A cut at 240 bytes would split the two-byte é, so the whole character is dropped and 239
    // bytes remain.
    EXPECT_EQ(lines[2], "f.txt:5: " + std::string(239, 'b') + "...");
    EXPECT_EQ(lines[3], "f.txt:6: last needle");
}

TEST(SearchWalk, SizeEncodingAndSecrets) {
    TempTree t;
    // "needle\n" is 7 bytes, so this file is exactly 500,000 bytes and is still searched. The next
    // one is a single byte larger and is skipped whole, although its hit is on the first line.
    t.file("exact.txt", "needle\n" + std::string(500'000 - 7, 'x'));
    t.file("over.txt", "needle\n" + std::string(500'001 - 7, 'x'));
    t.file("bad.txt", std::string("needle \xff\xfe\n"));
    t.file("key.txt", "needle token=sk-abcdef\n");
    t.file(".env", "needle=1\n");
    EXPECT_THAT(search(t.root(), "needle", t.root()),
                ElementsAre("exact.txt:1: needle", "key.txt:1: needle token=[REDACTED]"));
}

TEST(SearchWalk, StopsAtTheLimitInsideAFile) {
    TempTree t;
    std::string body;
    for (int i = 0; i < 40; ++i) body += "match\n";
    t.file("a.txt", body);
    t.file("b.txt", "match\n");
    auto lines = search(t.root(), "match", t.root());
    // The limit counts lines over the whole walk, not per file: a.txt uses all 25 and b.txt is
    // never reported.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines.back(), "a.txt:25: match");
}

TEST(SearchWalk, FilesBeforeFoldersDotNamesLast) {
    TempTree t;
    t.file("z.txt", "hit");
    t.file("a/inner.txt", "hit");
    t.file("B.txt", "hit");
    t.file(".dot.txt", "hit");
    t.file(".hiddendir/x.txt", "hit");
    stdfs::create_symlink(t / "a/inner.txt", t / "link.txt");
    // Files of a folder come before its subfolders, and dot files come last. The link is searched
    // under its own name, so the same text appears twice, and .hiddendir is not entered.
    EXPECT_THAT(search(t.root(), "hit", t.root()),
                ElementsAre("B.txt:1: hit", "link.txt:1: hit", "z.txt:1: hit", "a/inner.txt:1: hit", ".dot.txt:1: hit"));
}

// --- list -------------------------------------------------------------------

TEST(ListWalk, LineFormsAndOrder) {
    TempTree t;
    t.file("b.txt");
    t.file("A.md");
    t.file("src/main.rs");
    t.file("src/util/x.rs");
    t.file("src/util/deep/y.rs");
    t.file(".gitignore");
    t.file(".secret_notes");
    t.file(".github/workflows/ci.yml");
    // The default depth opens two levels below the top: deep/ is named but y.rs is not shown. From
    // here .github/ is listed without being expanded, and .gitignore is shown while .secret_notes
    // is left out.
    auto l = list(t.root(), t.root());
    EXPECT_THAT(l.lines, ElementsAre("[DIR]  src/", "  [DIR]  util/", "    [DIR]  deep/", "    [FILE] x.rs",
                                     "  [FILE] main.rs", "[FILE] A.md", "[FILE] b.txt", "[DIR]  .github/",
                                     "[FILE] .gitignore"));
    EXPECT_TRUE(l.outcome.complete);
    EXPECT_FALSE(l.outcome.nested_capped);  // the depth limit is no budget cut

    // listing a dot-folder itself shows its dot-entries and expands subfolders
    t.file(".github/.keep");
    auto g = list(t / ".github", t.root());
    EXPECT_THAT(g.lines, ElementsAre("[DIR]  workflows/", "  [FILE] ci.yml", "[FILE] .keep"));
    EXPECT_TRUE(g.outcome.complete);
    EXPECT_FALSE(g.outcome.nested_capped);
}

TEST(ListWalk, BudgetSmallerThanTheFolder) {
    TempTree t;
    for (int i = 0; i < 100; ++i) t.file(fmt_name("f", i));
    auto l = list(t.root(), t.root());
    // The folder itself has more entries than the budget of 80, so complete is false; the next
    // test shows a cut that affects only subfolders.
    EXPECT_EQ(l.lines.size(), 80u);
    EXPECT_FALSE(l.outcome.complete);
    EXPECT_TRUE(l.outcome.nested_capped);
}

TEST(ListWalk, LargeTopFolderExpandsNoSubfolder) {
    TempTree t;
    for (int i = 0; i < 30; ++i) t.file(fmt_name("d", i) + "/x.txt");
    auto l = list(t.root(), t.root());
    EXPECT_EQ(l.lines.size(), 30u);
    // Each of the 30 top entries is listed, so the folder counts as complete. Only the x.txt files
    // are held back, which nested_capped reports.
    EXPECT_TRUE(l.outcome.complete);
    EXPECT_TRUE(l.outcome.nested_capped);

    TempTree empty_dirs;
    for (int i = 0; i < 30; ++i) empty_dirs.dir(fmt_name("d", i));
    auto e = list(empty_dirs.root(), empty_dirs.root());
    EXPECT_TRUE(e.outcome.complete);
    // Empty subfolders have nothing to hold back, so leaving them unexpanded must not raise the
    // flag.
    EXPECT_FALSE(e.outcome.nested_capped);
}

TEST(ListWalk, PoolIsSharedBetweenSubfolders) {
    TempTree t;
    for (int i = 0; i < 10; ++i) t.file("a/" + fmt_name("f", i));
    for (int i = 0; i < 10; ++i) t.file("b/" + fmt_name("f", i));
    // 2 entries, pool 8: a gets 4 (cut short), b gets the remaining 4
    auto l = list(t.root(), t.root(), 2, 10);
    EXPECT_THAT(l.lines, ElementsAre("[DIR]  a/", "  [FILE] f00", "  [FILE] f01", "  [FILE] f02", "  [FILE] f03",
                                     "[DIR]  b/", "  [FILE] f00", "  [FILE] f01", "  [FILE] f02", "  [FILE] f03"));
    // complete speaks only for the top folder, whose two entries both fit; the six files missing
    // from each subfolder show up in nested_capped alone.
    EXPECT_TRUE(l.outcome.complete);
    EXPECT_TRUE(l.outcome.nested_capped);
}

TEST(ListWalk, LinksToFoldersListAsNothingAndOutsideStartsRefused) {
    TempTree t;
    TempTree outside;
    t.file("real/a.txt");
    t.dir("only_link");
    stdfs::create_directory_symlink(t / "real", t / "only_link/l");
    auto l = list(t / "only_link", t.root());
    EXPECT_THAT(l.lines, IsEmpty());
    // The link gives no line, yet leaving it out does not count as a cut.
    EXPECT_TRUE(l.outcome.complete);

    auto o = list(outside.root(), t.root());
    // A refused start differs from a budget cut by its flags: complete is false in both, but
    // nested_capped is true only for the cut.
    EXPECT_FALSE(o.outcome.complete);
    EXPECT_FALSE(o.outcome.nested_capped);
}

TEST(ListWalk, DepthFromArguments) {
    struct Case {
        const char* json;
        size_t depth;
    };
    // A whole number above the maximum is lowered, so 7 gives 3, and 0 is kept as a real choice. A
    // negative number, a fraction, a string or a missing value falls back to 2 and is not rounded
    // or converted.
    const Case cases[] = {
        {R"({"max_depth":0})", 0}, {R"({"max_depth":1})", 1},   {R"({"max_depth":7})", 3},
        {R"({"max_depth":-1})", 2}, {R"({"max_depth":1.5})", 2}, {R"({"max_depth":"1"})", 2},
        {R"({})", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(list_depth_from_arguments(json::Json::parse(c.json)), c.depth) << c.json;
}

TEST(GlobToRegex, EscapesEveryOperator) {
    // The escaped dot matters: unescaped it would stand for any character, and "*.rs" would also
    // accept "axrs". The anchors make the expression cover the whole text.
    EXPECT_EQ(glob_to_regex("*.rs"), "^.*\\.rs$");
    // Only * and ? have a glob meaning; brackets are plain text here, not a character set. In the
    // expected value, six backslashes before the ] stand for an escaped backslash followed by an
    // escaped bracket.
    EXPECT_EQ(glob_to_regex("a?($)+[\\]^{|}"), "^a.\\(\\$\\)\\+\\[\\\\\\]\\^\\{\\|\\}$");
}

}  // namespace
}  // namespace brenwick::workspace
