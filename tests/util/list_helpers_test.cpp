/*
 * Pins the exact output of helpers that filter, quote, score, format and pick from lists. Each
 * test builds its own input and shares nothing with the others, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "util/list_helpers.hpp"

using namespace brenwick;
using V = std::vector<std::string>;

TEST(ListHelpers, SplitCommandWordsDropsAssignments) {
    EXPECT_EQ(split_command_words("A=1 B=2"), V{});
    // An assignment is dropped after the command name too, here core.x=1, while the -c before it
    // stays. A word that starts with dashes, such as --flag=a below, is kept despite its equals
    // sign.
    EXPECT_EQ(split_command_words("git -c core.x=1 log"), (V{"git", "-c", "log"}));
    EXPECT_EQ(split_command_words("PATH=/x make -j4 CFLAGS=-O2 --flag=a"), (V{"make", "-j4", "--flag=a"}));
}

TEST(ListHelpers, BackticksAndSlashPaths) {
    EXPECT_EQ(wrap_in_backticks({}), V{});
    EXPECT_EQ(wrap_in_backticks({"a`b"}), V{"`a`b`"});
    EXPECT_EQ(slash_path_texts({"a\\b", "c", "d"}, 10), (V{"a/b", "c", "d"}));
    // The second argument caps the number of paths, keeping the first ones.
    EXPECT_EQ(slash_path_texts({"a", "b"}, 1), V{"a"});
}

TEST(ListHelpers, TypeCommandsQuotePaths) {
    // A quote inside a path closes the quoted string, adds an escaped quote and reopens it, so the
    // shell sees one word and the semicolon stays text.
    EXPECT_EQ(type_commands_for_paths({"src/main.rs", "it's; rm -rf x"}),
              (V{"cat -- 'src/main.rs'", "cat -- 'it'\\''s; rm -rf x'"}));
}

TEST(ListHelpers, PaletteScores) {
    auto s = score_palette_matches({"/status", "/test", "/st", "/sxxt", "/zzz"}, "st");
    ASSERT_EQ(s.size(), 5u);
    // Results keep the input order. For "st": the exact name scores 0, a prefix 1, a substring 2
    // (test), scattered letters 3 (sxxt) and no match 4.
    EXPECT_EQ(s[0].score, 1);
    EXPECT_EQ(s[0].name, "status");
    EXPECT_EQ(s[1].score, 2);
    EXPECT_EQ(s[2].score, 0);
    EXPECT_EQ(s[3].score, 3);
    EXPECT_EQ(s[4].score, 4);
    EXPECT_EQ(s[4].position, 4u);
    for (auto& e : score_palette_matches({"/a", "/B"}, "")) EXPECT_EQ(e.score, 1);
    EXPECT_TRUE(fuzzy_match("", ""));
    EXPECT_FALSE(fuzzy_match("a", ""));

    EXPECT_TRUE(fuzzy_match("CMT", "commit"));
}

TEST(ListHelpers, BlastEntryFormats) {
    BlastEntrySummary five{"HIGH", "parse", 7, {"a.rs", "b.rs", "c.rs", "d.rs", "e.rs"}};
    BlastEntrySummary six = five;
    six.callers.push_back("f.rs");
    auto out = format_blast_entries({five, six});
    EXPECT_EQ(out[0], "[HIGH] `parse` (7 files; callers: a.rs, b.rs, c.rs, d.rs, e.rs)");
    EXPECT_EQ(out[1], "[HIGH] `parse` (7 files; callers: a.rs, b.rs, c.rs, d.rs, e.rs +1 more)");
}

TEST(ListHelpers, GroupQuota) {
    QuotaEntry e;
    for (int i = 0; i < 20; ++i) e.items.push_back({"n" + std::to_string(i), "g", i, false, 0});
    e.c1 = 5;
    auto picks = select_names_with_group_quota({{"k", e}});
    EXPECT_EQ(picks[0].names, (V{"n19", "n18"}));
    e.c1 = 1;
    picks = select_names_with_group_quota({{"k", e}});
    EXPECT_EQ(picks[0].names.size(), 8u);
    // Ties: flag first, then secondary count, then name.
    QuotaEntry t;
    // c leads by its flag, d by its 9, and a precedes b by name.
    t.items = {{"b", "x", 1, false, 0}, {"a", "y", 1, false, 0}, {"c", "z", 1, true, 0}, {"d", "w", 1, false, 9}};
    EXPECT_EQ(select_names_with_group_quota({{"k", t}})[0].names, (V{"c", "d", "a", "b"}));
}
