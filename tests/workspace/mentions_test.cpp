/*
 * Runs two table tests: one compares the list extract_at_mentions returns for a prompt, order
 * included, and the other checks which exact names is_user_library_folder accepts.
 */
#include "workspace/mentions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brenwick::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AtMentions, Table) {
    struct Case {
        const char* prompt;
        std::vector<std::string> expected;
    };
    // An @ counts only at the start of a word, so "(@x.rs)" yields nothing. Repeats are dropped by
    // exact case, which keeps both a.rs and A.rs. Trailing punctuation goes, yet "@(y.rs)" keeps
    // its opening parenthesis.
    const Case cases[] = {
        {"look at @src/main.rs, and @README.md.", {"src/main.rs", "README.md"}},
        {"@ @!? @.,;", {}},
        {"mail me at user@example.com", {}},
        {"@a.rs @a.rs @A.rs", {"a.rs", "A.rs"}},
        {"@@name", {"@name"}},
        {"(@x.rs) @(y.rs)", {"(y.rs"}},
        {"\t@one\u3000@two\n", {"one", "two"}},
        {"@'quoted'", {"quoted"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_at_mentions(c.prompt), c.expected) << c.prompt;
}

TEST(LibraryFolders, ExactNamesOnly) {
    for (const char* name : {"Music", "Public", "Videos", "Desktop", "Pictures", "Documents", "Downloads", "Templates"})
        EXPECT_TRUE(is_user_library_folder(name)) << name;
    for (const char* name : {"music", "downloads", "Musical", "DocumentsOld", "src", ""})
        EXPECT_FALSE(is_user_library_folder(name)) << name;
}

}  // namespace
}  // namespace brenwick::workspace
