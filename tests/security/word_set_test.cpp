#include "security/word_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brenwick::security {
namespace {

// Words are grouped by length, the longest sharing one group: a lookup must
// find each member and nothing else, at every group's edge.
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
    EXPECT_FALSE(set.contains(long_b));                    // same group, other length
    EXPECT_FALSE(set.contains(std::string(23, 'e')));      // one short of the long group
    EXPECT_FALSE(set.contains(std::string(25, 'e')));      // in the long group, not a member
}

TEST(WordSet, EmptySetHoldsNothing) {
    const WordSet none = {};
    EXPECT_FALSE(none.contains(""));
    EXPECT_FALSE(none.contains("rm"));
}

}  // namespace
}  // namespace brenwick::security
