#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace brenwick::updater {
namespace {

TEST(ParseVersion, ReadsTriplesAndRejectsIncompleteTexts) {
    struct Case {
        const char* text;
        std::optional<VersionTriple> want;
    } cases[] = {
        {"1.3.0", VersionTriple{1, 3, 0}},
        {"  v1.3.0\n", VersionTriple{1, 3, 0}},
        {"vv2.0.1", VersionTriple{2, 0, 1}},
        {"1.3.0-rc.1", VersionTriple{1, 3, 0}},
        {"1.3.0.7", VersionTriple{1, 3, 0}},
        {"+1.+2.3beta", VersionTriple{1, 2, 3}},
        {"4294967295.0.0", VersionTriple{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},  // above 32 bits
        {"1.3", std::nullopt},
        {"1.3.x", std::nullopt},
        {"1.-3.0", std::nullopt},
        {"a.b.c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(IsNewerVersion, OrdersNumbersThenPreReleaseSuffixes) {
    struct Case {
        const char* candidate;
        const char* reference;
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.9", true},  // numeric, not textual
        {"1.3.1", "1.3.0", true},
        {"1.2.9", "1.3.0", false},
        {"1.3.0", "1.3.0", false},
        {"1.3.0", "1.3.0-rc.1", true},  // a release beats its pre-release
        {"1.3.0-rc.1", "1.3.0", false},
        {"1.3.0-rc.2", "1.3.0-rc.10", true},  // byte order: "2" after "1"
        {"1.3.0-rc.1", "1.3.0-rc.1", false},
        {"1.3.0-rc.1x", "1.3.0-rc.1", true},  // the longer text wins a shared prefix
        {"nothing", "1.0.0", false},
        {"2.0.0", "junk", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST(VersionFromOutput, TakesTheLastWordOfTheFirstLine) {
    EXPECT_EQ(version_from_output("brenwick 1.4.0\n"), "1.4.0");
    EXPECT_EQ(version_from_output("\n  brenwick v1.4.0-rc.1  \nmore"), "1.4.0-rc.1");
    EXPECT_EQ(version_from_output("1.4.0"), "1.4.0");
    EXPECT_EQ(version_from_output("brenwick unknown\n1.4.0\n"), std::nullopt);
    EXPECT_EQ(version_from_output(""), std::nullopt);
    EXPECT_TRUE(same_release("v1.4.0", " 1.4.0\n"));
    EXPECT_FALSE(same_release("1.4.0", "1.4.0-rc.1"));
}

}  // namespace
}  // namespace brenwick::updater
