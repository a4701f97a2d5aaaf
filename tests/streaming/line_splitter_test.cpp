#include "streaming/line_splitter.hpp"

#include <gtest/gtest.h>

namespace brenwick::streaming {
namespace {

using Lines = std::vector<std::string>;

Lines split_in(std::string_view body, size_t size) {
    StreamLineSplitter s;
    Lines all;
    for (size_t i = 0; i < body.size(); i += size)
        for (auto& l : s.push(body.substr(i, size))) all.push_back(std::move(l));
    for (auto& l : s.finish()) all.push_back(std::move(l));
    return all;
}

TEST(LineSplitter, LinesAreTheSameWhateverTheChunkSize) {
    // A multi-byte character, CRLF endings, blank and space-only lines and a
    // last line without a line feed.
    const std::string body = "data: {\"a\":\"\xC3\xA9t\xE2\x82\xAC\"}\r\n\r\n   \n\tdata: two  \nlast";
    const Lines expected = {"data: {\"a\":\"\xC3\xA9t\xE2\x82\xAC\"}", "data: two", "last"};
    for (size_t size : {1, 2, 3, 64, 4096}) EXPECT_EQ(split_in(body, size), expected) << size;
}

TEST(LineSplitter, IncompleteCharacterWaitsForItsRest) {
    StreamLineSplitter s;
    EXPECT_TRUE(s.push("x\xE2\x82").empty());
    EXPECT_EQ(s.push("\xAC\n"), Lines{"x\xE2\x82\xAC"});
}

TEST(LineSplitter, InvalidBytesAreReplacedAndReadingGoesOn) {
    StreamLineSplitter s;
    // 0xFF can never start a character; the rest of the reply still arrives.
    EXPECT_EQ(s.push("a\xFF" "b\n"), Lines{"a\xEF\xBF\xBD" "b"});
    EXPECT_EQ(s.push("next\n"), Lines{"next"});
    // A broken sequence in the middle of a chunk: one replacement, not a stall.
    EXPECT_EQ(s.push("c\xE2\x28\n"), Lines{"c\xEF\xBF\xBD("});
}

TEST(LineSplitter, TruncatedCharacterAtTheEndIsReplaced) {
    StreamLineSplitter s;
    EXPECT_TRUE(s.push("tail\xE2\x82").empty());
    EXPECT_EQ(s.finish(), Lines{"tail\xEF\xBF\xBD"});
    EXPECT_TRUE(s.finish().empty());
}

}  // namespace
}  // namespace brenwick::streaming
