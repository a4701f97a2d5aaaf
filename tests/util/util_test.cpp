/*
 * Exercises the shared utilities: error chains, UTF-8 and text handling, JSON reading and writing,
 * hashing and file writes. Expected results are literals, except that one hash test computes its
 * reference digests with OpenSSL. The file test works in a temporary directory named after the
 * process id and removes it at the end. No test depends on another having run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/json_args.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

using namespace brenwick;

TEST(ErrorReport, CauseChainLayouts) {
    EXPECT_EQ(Error("plain").report(), "plain");
    // A single cause is printed without a number. From two causes on, as below, they are numbered
    // from 0, outermost first.
    EXPECT_EQ(Error("inner").context("outer").report(), "outer\n\nCaused by:\n    inner");
    // The chain is built from the inside out: each context call becomes the new headline and
    // pushes the earlier message down among the causes.
    Error three = Error("root").context("middle").context("top");
    EXPECT_EQ(three.report(), "top\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(ErrorReport, WithContextPassesSuccessThrough) {
    Result<int> ok = 5;
    EXPECT_EQ(*with_context(ok, "x"), 5);
    Result<int> bad = fail("disk full");
    auto r = with_context(bad, "Failed to save");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to save");
    // The headline is not part of causes(), so index 0 is the message that was wrapped.
    EXPECT_EQ(r.error().causes().at(0), "disk full");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    // Some literals are split after a hex escape because \x takes every hex digit that follows:
    // unsplit, the b after \xFF would be read as part of the number.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // Truncated 3-byte sequence is one maximal subpart.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        // Surrogate encoding: each byte is its own subpart.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong: C0 is never valid, 80 is a lone continuation.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98" "x", "\xEF\xBF\xBDx"},
        // Bad bytes right after, inside and at the end of eight-byte ASCII runs.
        {"abcdefgh\xFF", "abcdefgh\xEF\xBF\xBD"},
        {"abcdefg\xFFhijklmnop", "abcdefg\xEF\xBF\xBDhijklmnop"},
        {"abcdefghijklmnop\xC3\xA9qrstuvwx\xE2\x82", "abcdefghijklmnop\xC3\xA9qrstuvwx\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
        // Validity needs no column of its own: a text is valid exactly when the lossy copy leaves
        // it unchanged.
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
    }
}

TEST(Utf8, BoundariesTrimAndCase) {
    std::string s = "h\xC3\xA9llo";  // héllo
    // The é takes bytes 1 and 2, so offset 2 falls inside it and moves back to 1.
    EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);
    // Two characters are three bytes here, and the whole text is five characters in six bytes.
    EXPECT_EQ(utf8::take_chars(s, 2), "h\xC3\xA9");
    EXPECT_EQ(utf8::char_count(s), 5u);
    EXPECT_EQ(utf8::trim("\xE3\x80\x80 x\t\xC2\xA0"), "x");  // ideographic space, NBSP
    // Upper-casing is not one character to one: ß becomes SS.
    EXPECT_EQ(utf8::to_upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(utf8::to_upper("research"), "RESEARCH");
    EXPECT_EQ(utf8::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf8, TailWithEllipsisCutsOnCharacters) {
    using Tail = std::pair<std::string, size_t>;
    // The pair holds the text and its length in characters, dots included. A limit of 5 less three
    // dots leaves room for the last two digits.
    EXPECT_EQ(utf8::tail_with_ellipsis("0123456789", 5), Tail("...89", 5));
    // At a limit of 3 the dots would take all the room, so the plain tail is returned instead.
    EXPECT_EQ(utf8::tail_with_ellipsis("0123456789", 3), Tail("789", 3));
    EXPECT_EQ(utf8::tail_with_ellipsis("", 3), Tail("", 0));
    EXPECT_EQ(utf8::tail_with_ellipsis("abc", 0), Tail("", 0));
    // Six bytes but five characters, so it fits the limit and comes back whole.
    EXPECT_EQ(utf8::tail_with_ellipsis("h\xC3\xA9llo", 5), Tail("h\xC3\xA9llo", 5));
    // Counted in characters, never splitting one.
    EXPECT_EQ(utf8::tail_with_ellipsis("x\xC3\xA9\xC3\xA9\xC3\xA9", 3), Tail("\xC3\xA9\xC3\xA9\xC3\xA9", 3));
    EXPECT_EQ(utf8::tail_with_ellipsis("xy\xC3\xA9\xC3\xA9\xC3\xA9", 4), Tail("...\xC3\xA9", 4));
}

TEST(Text, ParseU64Strictness) {
    // One leading plus is accepted, but a plus with no digits is refused below.
    EXPECT_EQ(text::parse_u64("+30"), 30u);
    EXPECT_EQ(text::parse_u64("0"), 0u);
    EXPECT_EQ(text::parse_u64("18446744073709551615"), 18446744073709551615ULL);
    // The fourth text is one above the largest 64-bit value and must be refused rather than wrap
    // to 0.
    for (const char* bad : {"", "+", "-1", "18446744073709551616", "1a", " 1"}) {
        EXPECT_FALSE(text::parse_u64(bad)) << bad;
    }
}

TEST(Text, SplitWhitespaceUsesUnicodeSpaces) {
    // The bytes after a encode an em space, which must part a from b just as an ASCII blank would.
    auto w = text::split_whitespace("  a\xE2\x80\x83" "b \n c ");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1], "b");
}

TEST(Json, StrictReaderTexts) {
    // The repeated key sits in the inner object, so the duplicate check has to reach nested
    // levels.
    auto dup = json::parse_strict(R"({"a":1,"b":{"c":1,"c":2}})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `c`");
    auto ok = json::parse_strict(R"({"a":"x","n":3,"list":[1,{"k":true}]})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*json::require_string(*ok, "a"), "x");
    EXPECT_EQ(*json::require_u64(*ok, "n"), 3u);
    EXPECT_EQ(json::require_string(*ok, "zz").error().message(), "missing field `zz`");
    EXPECT_EQ(json::require_string(*ok, "n").error().message(), "invalid type: integer, expected a string");
    // The brackets balance, so the text is good JSON and the refusal comes from its depth of 200.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(json::parse_strict(deep));
}

TEST(Json, DumpReplacesInvalidUtf8AndSortsKeys) {
    json::Json j = {{"b", 1}, {"a", std::string("x\xFF")}};
    EXPECT_EQ(json::dump(j), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(Json, LenientMemberReadersTakeOnlyTheirOwnType) {
    const json::Json args = json::parse(R"({"s":"x","e":"","t":true,"f":false,"n":7,"neg":-1,"big":18446744073709551615,)"
                                        R"("real":1.5,"one":1,"nul":null})")
                                .value();
    // An empty string counts as present, so the check on e tells it apart from a missing member.
    EXPECT_EQ(json::string_member(args, "s"), "x");
    EXPECT_EQ(json::string_member(args, "e"), "");
    EXPECT_EQ(json::count_member(args, "n"), 7u);
    EXPECT_EQ(json::count_member(args, "big"), 18446744073709551615u);
    EXPECT_TRUE(json::true_member(args, "t"));
    for (const char* key : {"n", "t", "nul", "missing"}) EXPECT_FALSE(json::string_member(args, key)) << key;
    // Nothing is converted: -1 and 1.5 are refused rather than wrapped or rounded.
    for (const char* key : {"neg", "real", "s", "t", "nul"}) EXPECT_FALSE(json::count_member(args, key)) << key;
    // The number 1 does not pass for true, and a stored false reads the same as a missing member.
    for (const char* key : {"f", "one", "s", "missing"}) EXPECT_FALSE(json::true_member(args, key)) << key;
    // Readers given something other than an object report no member. The array's element "s" is
    // not taken for a key.
    EXPECT_FALSE(json::string_member(json::Json::array({"s"}), "s"));
    EXPECT_FALSE(json::true_member(json::Json("t"), "t"));
}

TEST(Hash, KnownVectors) {
    EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long. With the marker byte and the 8-byte length it no longer fits
    // one 64-byte block, so the padding runs into a second.
    EXPECT_EQ(hash::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // One million bytes are exactly 15625 blocks, which leaves the padding a block to itself.
    EXPECT_EQ(hash::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hash::to_hex(hash::hmac_sha256_raw(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // A key of 131 bytes is longer than the 64-byte block, so HMAC hashes it first and uses the
    // digest as the key.
    EXPECT_EQ(hash::to_hex(hash::hmac_sha256_raw(std::string(131, '\xaa'),
                                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_TRUE(hash::constant_time_equal("seal", "seal"));
    EXPECT_FALSE(hash::constant_time_equal("seal", "seaL"));
    EXPECT_FALSE(hash::constant_time_equal("seal", "seal!"));
    // With no input to mix in, the result is the FNV offset basis itself.
    EXPECT_EQ(hash::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(hash::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(hash::random_bytes(16).size(), 16u);
}

// Every length around the padding boundaries, and keys around the block
// size, against the crypto library the program no longer links.
TEST(Hash, MatchesTheCryptoLibraryAtEveryPaddingBoundary) {
    std::string data;
    // data grows by one byte at the end of each pass, so at this point it holds exactly n bytes.
    for (size_t n = 0; n < 300; ++n) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), expected, &len, EVP_sha256(), nullptr);
        ASSERT_EQ(hash::sha256_raw(data), std::string(reinterpret_cast<char*>(expected), len)) << "length " << n;
        // Key lengths run from 0 to 139, on both sides of the 64-byte block. Since n % 140 never
        // exceeds n, the prefix has the full length asked for.
        std::string key = data.substr(0, n % 140);
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), expected, &len);
        ASSERT_EQ(hash::hmac_sha256_raw(key, data), std::string(reinterpret_cast<char*>(expected), len)) << "length " << n;
        // 37 is odd, so the low byte takes all 256 values before the pattern repeats.
        data.push_back(static_cast<char>(n * 37 + 11));
    }
}

TEST(Fs, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
    namespace stdfs = std::filesystem;
    auto dir = stdfs::temp_directory_path() / ("brenwick-util-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since leftovers would
    // upset the entry count below.
    stdfs::remove_all(dir);
    ASSERT_TRUE(fs::create_dirs(dir / "a" / "b", 0700));
    auto file = dir / "a" / "b" / "secret.json";
    ASSERT_TRUE(fs::atomic_write(file, "one", 0600));
    // The second write finds the file already there, which is the replacing case.
    ASSERT_TRUE(fs::atomic_write(file, "two", 0600));
    EXPECT_EQ(*fs::read_regular_file(file, fs::kInputFileCap), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    // The cast to void quiets the unused variable warning, as the loop only counts.
    for (auto& e : stdfs::directory_iterator(file.parent_path())) (void)e, ++entries;
    // A temporary file left beside the target would make this 2.
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(fs::read_regular_file(dir / "missing", fs::kInputFileCap));
    stdfs::remove_all(dir);
}
