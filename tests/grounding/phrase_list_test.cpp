// The phrase matcher against the plain per-phrase substring search it
// stands in for: the cases an automaton gets wrong when its failure links
// are (phrases inside other phrases, restarts in the middle of a partial
// match, bytes of multi-byte characters shared between phrases).
#include "grounding/phrase_list.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brenwick::grounding {
namespace {

bool naive_any(std::string_view text, const std::vector<std::string_view>& phrases) {
    for (std::string_view p : phrases) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}

TEST(PhraseList, FindsWhatASubstringSearchFinds) {
    const PhraseList overlapping = {"she said", "he", "hers", "aab", " \xE2\x80\x94 "};
    const std::string_view texts[] = {
        "",
        "h",
        "she sai",               // a long partial match holding a short phrase ("he")
        "ushers",                // "he" and "hers" end inside "she"
        "aaab",                  // the match restarts inside the partial "aa"
        "aa b",                  //
        "x \xE2\x80\x93 y",      // an en dash: shares two of the em dash's bytes
        "x \xE2\x80\x94 y",      // the em dash itself
        "tail he",               // at the very end
        "HE",                    // bytes compare exactly
    };
    for (std::string_view t : texts) EXPECT_EQ(overlapping.any_in(t), naive_any(t, overlapping.phrases())) << t;

    const PhraseList with_empty = {"", "zzz"};
    EXPECT_TRUE(with_empty.any_in(""));  // an empty phrase occurs in every text
    EXPECT_TRUE(with_empty.any_in("abc"));
}

// Random phrases and texts over a few bytes (so that phrases overlap and
// share prefixes and suffixes often), every list's answer compared.
TEST(PhraseGroup, AgreesWithEachListAskedAlone) {
    std::mt19937 rng(20261217);
    const std::string alphabet = "ab \xE2";
    auto random_text = [&](size_t max_len) {
        std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
        for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
        return s;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<std::vector<std::string>> texts(3);
        for (auto& list : texts) {
            for (int i = 0; i < 4; ++i) list.push_back(random_text(4) + "a");  // non-empty
        }
        const PhraseList l0 = {texts[0][0], texts[0][1], texts[0][2], texts[0][3]};
        const PhraseList l1 = {texts[1][0], texts[1][1], texts[1][2], texts[1][3]};
        const PhraseList l2 = {texts[2][0], texts[2][1], texts[2][2], texts[2][3]};
        const PhraseGroup group = {&l0, &l1, &l2};
        for (int probe = 0; probe < 40; ++probe) {
            const std::string t = random_text(12);
            uint64_t expected = 0;
            const PhraseList* lists[] = {&l0, &l1, &l2};
            for (size_t i = 0; i < std::size(lists); ++i) {
                const bool here = naive_any(t, lists[i]->phrases());
                if (here) expected |= uint64_t{1} << i;
                EXPECT_EQ(lists[i]->any_in(t), here) << t;
            }
            EXPECT_EQ(group.lists_in(t), expected) << t;
        }
    }
}

}  // namespace
}  // namespace brenwick::grounding
