/*
 * Feeds literal `git diff` text to the parser and checks the per-file records it returns: path,
 * old path, status letter, hunk ranges, and added lines with their line numbers in the new file.
 * The inputs are plain strings, so no repository is needed. Path unquoting is also tested on its
 * own, apart from the diff headers that carry quoted names.
 */
#include <gtest/gtest.h>

#include "guard/guard.hpp"

namespace brenwick::guard {
namespace {

TEST(ParseDiffFiles, NewFileGivesAddedLinesHunkAndStatus) {
    auto files = parse_diff_files(
        "diff --git a/src/a.rs b/src/a.rs\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n"
        "+++ b/src/a.rs\n@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
    ASSERT_EQ(files.size(), 1u);
    const auto& f = files[0];
    EXPECT_EQ(f.path, "src/a.rs");
    EXPECT_EQ(f.status, 'A');
    EXPECT_FALSE(f.old_path);
    EXPECT_EQ(f.hunks, (std::vector<HunkRange>{{1, 3}}));
    EXPECT_EQ(f.added_lines, (std::vector<AddedLine>{{1, "one"}, {2, "two"}, {3, "three"}}));
    EXPECT_EQ(f.insertions, 3u);
    EXPECT_EQ(f.deletions, 0u);
}

TEST(ParseDiffFiles, ModifiedDeletedRenamedAndOddHunks) {
    auto files = parse_diff_files(
        "preamble ignored\n"
        "diff --git a/m.rs b/m.rs\n--- a/m.rs\n+++ b/m.rs\n@@ -10,2 +10,3 @@ fn x\n-a\n-b\n+c\n+d\n+e\n"
        "@@ -5,2 +4,0 @@\n-gone\n--- note\n"  // "-- note" removed inside a hunk
        "@@ -7 +7 @@\n+++ x\n\\ No newline at end of file\n"
        "@@ -1,2 +x,3 @@\n+after bad header\n"
        "diff --git a/old.rs b/old.rs\ndeleted file mode 100644\n--- a/old.rs\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
        "diff --git a/a.rs b/b.rs\nsimilarity index 100%\nrename from a.rs\nrename to b.rs\n"
        "diff --git a/my file.rs b/my file.rs\n--- a/my file.rs\t\n+++ b/my file.rs\t\n"
        "diff --git \"a/t\\tab.rs\" \"b/t\\tab.rs\"\n--- \"a/t\\tab.rs\"\n+++ \"b/t\\tab.rs\"\n"
        "diff --git a/bin.png b/bin.png\nindex 1..2 100644\nBinary files a/bin.png and b/bin.png differ\n");
    ASSERT_EQ(files.size(), 6u);
    const auto& m = files[0];
    EXPECT_EQ(m.status, 'M');
    EXPECT_EQ(m.old_path, "m.rs");
    // `+10,3` ends at 10 + 3 - 1 = 12. A count of zero, as in `+4,0`, still gives the one-line
    // range 4 to 4, and a missing count means one line. The unreadable header adds no range.
    EXPECT_EQ(m.hunks, (std::vector<HunkRange>{{10, 12}, {4, 4}, {7, 7}}));
    // The four are a, b, gone and `-- note`; inside a hunk, a line starting with `---` is a
    // removal, not a file header.
    EXPECT_EQ(m.deletions, 4u);
    EXPECT_EQ(m.insertions, 5u);
    ASSERT_EQ(m.added_lines.size(), 5u);
    EXPECT_EQ(m.added_lines[2], (AddedLine{12, "e"}));
    // Likewise `+++ x` inside a hunk is an added line whose text is `++ x`. The backslash line
    // after it is neither added nor removed.
    EXPECT_EQ(m.added_lines[3], (AddedLine{7, "++ x"}));
    // The unreadable header keeps counting from where the previous hunk was.
    EXPECT_EQ(m.added_lines[4], (AddedLine{8, "after bad header"}));

    EXPECT_EQ(files[1].status, 'D');
    EXPECT_EQ(files[1].path, "old.rs");
    EXPECT_EQ(files[2].status, 'R');
    EXPECT_EQ(files[2].path, "b.rs");
    EXPECT_EQ(files[2].old_path, "a.rs");
    EXPECT_TRUE(files[2].hunks.empty());
    // Git ends a header path that contains spaces with a tab, which must not become part of the
    // name.
    EXPECT_EQ(files[3].path, "my file.rs");
    EXPECT_EQ(files[4].path, "t\tab.rs");
    // A binary entry has no `---` and `+++` lines to take the path from.
    EXPECT_EQ(files[5].path, "bin.png");
    EXPECT_TRUE(files[5].added_lines.empty());
}

TEST(ParseDiffFiles, EmptyAndHugeNumbersDoNotBreak) {
    EXPECT_TRUE(parse_diff_files("").empty());
    auto files = parse_diff_files("diff --git a/x b/x\n@@ -1 +18446744073709551615,5 @@\n+a\n+b\n");
    ASSERT_EQ(files.size(), 1u);
    // Start plus count would pass the largest 64-bit value, so the end stays at that maximum
    // instead of wrapping to a small number.
    EXPECT_EQ(files[0].hunks[0].end, UINT64_MAX);
    EXPECT_EQ(files[0].added_lines[1].line, UINT64_MAX);
}

TEST(UnquoteGitPath, UndoesCEscapesKeepsOctal) {
    EXPECT_EQ(unquote_git_path("  plain.rs\t"), "plain.rs");
    EXPECT_EQ(unquote_git_path("\"a\\\\b\\\"c\\n\\t\""), "a\\b\"c\n\t");
    // Octal escapes stay as written, so this result is still the escaped text, not the bytes of
    // the name.
    EXPECT_EQ(unquote_git_path("\"caf\\303\\251\""), "caf\\303\\251");
    // The last quote is taken as the closing one even after a backslash, and the backslash left
    // alone at the end is kept.
    EXPECT_EQ(unquote_git_path("\"end\\\""), "end\\");
}

}  // namespace
}  // namespace brenwick::guard
