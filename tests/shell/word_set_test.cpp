#include "shell/word_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brenwick::security {
namespace {

// A lookup must find each member and nothing else: words one letter off,
// one letter longer or shorter, in another case, and longer than any member.
TEST(WordSet, FindsExactlyItsWords) {
    const std::string long_a(30, 'a');
    const std::string long_b(31, 'a');
    const std::string edge(24, 'e');
    const WordSet set = {"", ":", "rm", "[", "readonly", "webpack-dev-server", long_a, edge};

    for (std::string_view w : {"", ":", "rm", "[", "readonly", "webpack-dev-server"}) EXPECT_TRUE(set.contains(w)) << w;
    EXPECT_TRUE(set.contains(long_a));
    EXPECT_TRUE(set.contains(edge));

    for (std::string_view w : {"r", "rmm", "RM", "mr", "::", "readonl", "readonlyy", ";"})
        EXPECT_FALSE(set.contains(w)) << w;
    EXPECT_FALSE(set.contains(long_b));                    // longer than every member
    EXPECT_FALSE(set.contains(std::string(23, 'e')));      // one short of a member
    EXPECT_FALSE(set.contains(std::string(25, 'e')));      // one past a member
}

// Enough words of one shape that many share a slot's neighbourhood: each is
// found past the others probed before it, a word listed twice counts once,
// and the words next to them are not members.
TEST(WordSet, ManyWordsOfOneShape) {
    const WordSet set = {
        "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11",
        "w12", "w13", "w14", "w15", "w16", "w17", "w18", "w19", "w20", "w21", "w22", "w23",
        "w24", "w25", "w26", "w27", "w28", "w29", "w30", "w31", "w32", "w33", "w34", "w35",
        "w36", "w37", "w38", "w39", "w40", "w41", "w42", "w43", "w44", "w45", "w46", "w47",
        "w48", "w49", "w50", "w51", "w52", "w53", "w54", "w55", "w56", "w57", "w58", "w59",
        "w7", "w59",
    };
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(set.contains("w" + std::to_string(i))) << i;
    for (int i = 60; i < 200; ++i) EXPECT_FALSE(set.contains("w" + std::to_string(i))) << i;
    for (std::string_view w : {"w", "W7", "x7", "w07", "7w"}) EXPECT_FALSE(set.contains(w)) << w;
}

TEST(WordSet, EmptySetHoldsNothing) {
    const WordSet none = {};
    EXPECT_FALSE(none.contains(""));
    EXPECT_FALSE(none.contains("rm"));
}

}  // namespace
}  // namespace brenwick::security
