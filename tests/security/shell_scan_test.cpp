/*
 * Checks the extraction of command substitutions from a shell line in three ways. A slow reference
 * scanner, which searches forward anew for each opener, must give the same list as
 * extract_command_substitutions on 20,000 generated texts. A short table then fixes expected lists
 * by hand, so that the two scanners cannot merely share a mistake. The last test feeds long runs
 * of openers through the extraction and through check_command_policy, and compares the verdict
 * with that for only three openers.
 */
#include "security/shell_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "security/command_policy.hpp"

namespace brenwick::security {
namespace {

// The straightforward scanner: every opener scans forward on its own. It is
// quadratic on unclosed openers but obviously right, so the fast scanner must
// agree with it on every input.
size_t reference_end(std::string_view s, size_t from) {
    // The caller starts behind the opening parenthesis, which is therefore already counted. Quoted
    // parentheses do not count: in `a ')' b)` the search ends at the last one.
    int depth = 1;
    bool sq = false, dq = false;
    for (size_t j = from; j < s.size(); ++j) {
        char c = s[j];
        if (c == '\\' && !sq) {
            ++j;
            continue;
        }
        if (c == '\'' && !dq) {
            sq = !sq;
        } else if (c == '"' && !sq) {
            dq = !dq;
        } else if (!sq && !dq) {
            if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) return j;
        }
    }
    return std::string_view::npos;
}

std::vector<std::string> reference_substitutions(std::string_view s) {
    std::vector<std::string> out;
    bool sq = false, dq = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && !sq) {
            i += 2;
            continue;
        }
        if (c == '\'' && !dq) {
            sq = !sq;
            ++i;
            continue;
        }
        if (c == '"' && !sq) {
            dq = !dq;
            ++i;
            continue;
        }
        if (sq) {
            ++i;
            continue;
        }
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        bool opens = false;
        if (c == '$' && next == '(') {
            // `$((` opens arithmetic and is not recorded, but only these three characters are
            // skipped, so `$((1 + $(x)))` still yields x.
            if (i + 2 < s.size() && s[i + 2] == '(') {
                i += 3;
                continue;
            }
            opens = true;
        } else if ((c == '<' || c == '>') && next == '(' && !dq) {
            opens = true;
        } else if (c == '`') {
            // The closing backquote is found without regard to quotes. A backslash skips the
            // character after it, which can carry j past the end, hence the bounds test below.
            size_t j = i + 1;
            while (j < s.size() && s[j] != '`') j += (s[j] == '\\') ? 2 : 1;
            if (j < s.size() && j > i + 1) {
                out.emplace_back(s.substr(i + 1, j - i - 1));
                i = j + 1;
            } else {
                ++i;
            }
            continue;
        }
        if (!opens) {
            ++i;
            continue;
        }
        size_t end = reference_end(s, i + 2);
        // Unclosed and empty forms are not recorded, and the scan moves on by one character only.
        // That is how `$( $(inner)` still yields inner.
        if (end != std::string_view::npos && end > i + 2) {
            out.emplace_back(s.substr(i + 2, end - i - 2));
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

TEST(ShellScan, SubstitutionsAgreeWithTheStraightforwardScanner) {
    // Random texts over the bytes that steer the scanner, short enough that
    // every nesting, quoting and escaping combination turns up.
    const std::string alphabet = "$$(()))<>`'\"\\ a";
    // A fixed seed makes each run produce the same texts, so a failure can be repeated.
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int round = 0; round < 20000; ++round) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top five bits give 0 to 31, so lengths run from 1 to 32.
        size_t len = (state >> 59) + 1;
        std::string s;
        for (size_t k = 0; k < len; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            s += alphabet[(state >> 33) % alphabet.size()];
        }
        ASSERT_EQ(extract_command_substitutions(s), reference_substitutions(s)) << s;
    }
}

TEST(ShellScan, SubstitutionShapes) {
    struct Case {
        std::string command;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"echo $(whoami) `id` <(ls) >(cat)", {"whoami", "id", "ls", "cat"}},
        {"echo $(a $(b) c)", {"a $(b) c"}},
        {"echo $((1 + 2)) '$(no)'", {}},
        {"echo \"$(yes)\" \"<(no)\"", {"yes"}},
        {"echo $( $(inner)", {"inner"}},
        {"echo $(a ')' b)", {"a ')' b"}},
        {"echo \\`x\\` `y`", {"y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_command_substitutions(c.command), c.expected) << c.command;
}

// Thousands of unclosed openers once took seconds each; the whole policy now
// walks them in one pass. A quadratic scan makes this test crawl.
TEST(ShellScan, UnclosedOpenersInBulk) {
    for (std::string_view opener : {"$(", "<(", ">(", "\\`", "`"}) {
        // The two texts differ only in the number of openers, 3 against 20,000, which must not
        // change whether the policy blocks them.
        std::string few = "sudo ", many = "sudo ";
        for (int k = 0; k < 3; ++k) few += opener;
        for (int k = 0; k < 20000; ++k) many += opener;
        EXPECT_TRUE(extract_command_substitutions(many).empty()) << opener;
        EXPECT_EQ(check_command_policy(many, true).is_blocked(), check_command_policy(few, true).is_blocked())
            << opener;
    }
}

}  // namespace
}  // namespace brenwick::security
