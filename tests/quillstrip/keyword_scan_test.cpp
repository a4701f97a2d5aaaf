#include "keyword_scan.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <vector>

using brenwick::quillstrip::detail::Keyword;
using brenwick::quillstrip::detail::KeywordScan;

namespace {

// Every start where one of `keywords` matches, found by RE2 with the folding
// the scan promises to share: (?i) per keyword, and either slash.
std::vector<size_t> reference_starts(const std::vector<Keyword>& keywords, const std::string& text) {
    std::string pattern;
    for (const auto& k : keywords) {
        if (!pattern.empty()) pattern += '|';
        pattern += k.fold ? "(?i:" : "(?:";
        for (char c : k.text) pattern += c == '/' ? std::string("[/\\\\]") : RE2::QuoteMeta(std::string(1, c));
        pattern += ')';
    }
    RE2 re(pattern);
    std::vector<size_t> starts;
    re2::StringPiece input(text), m;
    for (size_t pos = 0; pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
        starts.push_back(static_cast<size_t>(m.data() - text.data()));
        pos = starts.back() + 1;
    }
    return starts;
}

// Starts at odd and even offsets, overlapping keywords, either case, the
// Kelvin sign and the long s, backslashes for slashes and keywords cut off at
// the end of the text: the scan reports exactly the starts RE2 finds.
TEST(KeywordScan, FindsEveryStartThatCaseFoldedRegexFinds) {
    const std::vector<Keyword> keywords = {{"token", true}, {"sk-", false}, {"ske", true}, {"site-packages", true},
                                           {"go/src", true}, {"://", false}, {"passwd", true}, {"xox", false}};
    const std::vector<std::string> pieces = {
        "token", "TOKEN", "to\xE2\x84\xAA" "en", "\xC5\xBF" "ke", "sk-", "SK-", "ske", "site-packages",
        "SITE-PACKAGES", "go/src", "GO\\SRC", "go|src", "://", ":\\/", "pa\xC5\xBF\xC5\xBFwd", "xoxox", "tok",
        "sit", "x", " ", "\n", "\xE2\x84", "\xC5", "y", "-",
    };
    const KeywordScan scan(keywords, /*either_slash=*/true);
    uint32_t seed = 7;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(next() % 10);
        for (int i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
        std::vector<size_t> starts;
        scan.scan(text, 0, text.size(), [&](size_t start, size_t) {
            if (starts.empty() || starts.back() != start) starts.push_back(start);
            return true;
        });
        ASSERT_EQ(starts, reference_starts(keywords, text)) << "text: " << text;
        const auto expected_first = starts.empty() ? std::string::npos : starts.front();
        ASSERT_EQ(scan.first(text, 0), expected_first) << "text: " << text;
    }
}

}  // namespace
