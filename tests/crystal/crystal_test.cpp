/*
 * Checks the steps that turn text into a crystal and back, with no database involved.
 * crystallize_text hashes topic, title, URL and text; the digest supplies the seed's hash and,
 * through its first 24 bytes, the three coordinates, and pack_manifold lays both into 64 bytes.
 * The JSON tests carry seeds and payloads through text and pin the reader's errors. Many
 * expectations are exact bytes, so a change to the hash input or the layout shows up here.
 */
#include "crystal/crystal.hpp"

#include <gtest/gtest.h>

#include "crystal/text_extract.hpp"
#include "util/hash.hpp"

namespace brenwick {
namespace {

// Reads eight bytes with the most significant first, so raw must reach at least at + 8. The cast
// matters where char is signed: a byte such as 0xFF would otherwise widen to all ones and
// overwrite the bytes already shifted in.
uint64_t be64(const std::string& raw, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(raw[at + i]);
    return v;
}

TEST(Crystallize, EmptyTextAndIdentity) {
    auto [seed, payload] = crystallize_text("web_search", "T", std::nullopt, "");
    EXPECT_EQ(payload.content, "");
    EXPECT_TRUE(payload.verified_facts.empty());
    EXPECT_EQ(seed.entropy_score, 0.0);
    // The hash input is topic, title, URL and text joined by colons; the absent URL and the empty
    // text leave the two colons at the end.
    std::string digest = hash::sha256_raw("web_search:T::");
    EXPECT_EQ(std::string(seed.hash.begin(), seed.hash.end()), digest);
    // The first coordinate is the plain digest here because the content length mixed into it is
    // zero.
    EXPECT_EQ(seed.coordinates[0], be64(digest, 0));
    EXPECT_EQ(seed.coordinates[1], be64(digest, 8));
    EXPECT_EQ(seed.coordinates[2], be64(digest, 16));
    EXPECT_EQ(seed.seed_id.size(), 36u);
    EXPECT_EQ(seed.seed_id.substr(0, 4), "cst_");
    EXPECT_EQ(seed.dimension, 3u);
    EXPECT_EQ(seed.packed_manifold.size(), 64u);
}

TEST(Crystallize, DeterministicAndSensitiveToUntrimmedInputs) {
    auto a = crystallize_text("t", "Title", std::string_view("u"), "body text");
    auto b = crystallize_text("t", "Title", std::string_view("u"), "body text");
    EXPECT_EQ(a.first.seed_id, b.first.seed_id);
    EXPECT_EQ(a.first.packed_manifold, b.first.packed_manifold);
    // x mixes in the content length.
    std::string digest = hash::sha256_raw("t:Title:u:body text");
    // "body text" is 9 bytes long. The product wraps modulo 2^64, which is well defined for
    // unsigned values.
    EXPECT_EQ(a.first.coordinates[0], be64(digest, 0) ^ (9ull * 0x517CC1B727220A95ull));

    // An absent URL and an empty one hash alike and share a seed id, though the payload keeps them
    // apart.
    auto none = crystallize_text("t", "T", std::nullopt, "x");
    auto empty = crystallize_text("t", "T", std::string_view(""), "x");
    EXPECT_EQ(none.first.seed_id, empty.first.seed_id);
    EXPECT_FALSE(none.second.url.has_value());
    EXPECT_EQ(empty.second.url, std::optional<std::string>(""));

    // The hash sees the title as passed, while the payload stores it trimmed, so two crystals with
    // the same visible title can have different ids.
    auto spaced = crystallize_text("t", " T", std::nullopt, "x");
    EXPECT_NE(spaced.first.seed_id, none.first.seed_id);
    EXPECT_EQ(spaced.second.title, "T");
    EXPECT_EQ(spaced.second.crystallized_size_bytes, 1u + 1u + 1u);
}

TEST(Crystallize, FactsAndEntropy) {
    std::string text =
        "- Cache supports eviction\n1.5 release requires x\nProvides caching\n- too short\n* Cache supports eviction\n"
        "10. numbered but not a bullet line\n\xE2\x80\xA2 Bullet with a dot char\n";
    auto [seed, payload] = crystallize_text("t", "T", std::nullopt, text);
    // The asterisk line repeats the first fact and is kept once. The second fact loses its leading
    // "1.5", and the UTF-8 bullet is stripped like a dash.
    EXPECT_EQ(payload.verified_facts,
              (std::vector<std::string>{"Cache supports eviction", "release requires x", "Bullet with a dot char"}));
    EXPECT_EQ(crystallize_text("t", "T", std::nullopt, "aaaa").first.entropy_score, 0.0);
    // Entropy is in bits per symbol: one repeated letter gives 0, two equally frequent letters
    // give 1.
    EXPECT_EQ(crystallize_text("t", "T", std::nullopt, "abab").first.entropy_score, 1.0);

    std::string many;
    for (int i = 0; i < 20; ++i) many += "- distinct fact number " + std::to_string(i) + "\n";
    EXPECT_EQ(crystallize_text("t", "T", std::nullopt, many).second.verified_facts.size(), 16u);
}

TEST(CrystalJson, RoundTripAndReaderErrors) {
    auto [seed, payload] = crystallize_text("topic", "Title", std::string_view("https://x"), "- fact that is long");
    // This value does not fit a signed 64-bit integer and a double would round it, so the round
    // trip needs true unsigned integers.
    seed.coordinates[2] = UINT64_MAX;
    auto seed_json = json::parse(json::dump(seed_to_json(seed)));
    ASSERT_TRUE(seed_json);
    EXPECT_NE(json::dump(seed_to_json(seed)).find("18446744073709551615"), std::string::npos);
    auto seed_back = seed_from_json(*seed_json);
    ASSERT_TRUE(seed_back) << seed_back.error().message();
    EXPECT_EQ(json::dump(seed_to_json(*seed_back)), json::dump(seed_to_json(seed)));

    auto no_url = json::Json::parse(
        R"({"title":"t","topic":"p","content":"c","verified_facts":[],"raw_size_bytes":1,"crystallized_size_bytes":2})");
    auto p = payload_from_json(no_url);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->url);

    struct Case {
        std::string text;
        std::string error;
    };
    // The array form needs all seven elements, and this one has six. The last row also lacks
    // several fields, yet the duplicate is what gets reported.
    const Case cases[] = {
        {R"({"url":null,"topic":"p","content":"c","verified_facts":[],"raw_size_bytes":1,"crystallized_size_bytes":2})",
         "missing field `title`"},
        {R"(["t",null,"p","c",[],1])", "invalid length 6, expected struct InvariantPayload with 7 elements"},
        {R"(5)", "invalid type: integer `5`, expected struct InvariantPayload"},
        {R"({"title":"t","title":"u"})", "duplicate field `title`"},
    };
    for (const auto& c : cases) {
        auto r = parse_payload_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto short_hash = json::Json::parse(json::dump(seed_to_json(seed)));
    short_hash["hash"].erase(0);
    EXPECT_FALSE(seed_from_json(short_hash));
    auto big_byte = json::Json::parse(json::dump(seed_to_json(seed)));
    // One above the largest byte: it has to be refused, not wrapped to 0.
    big_byte["packed_manifold"][0] = 256;
    EXPECT_FALSE(seed_from_json(big_byte));
}

TEST(CrystalJson, EntropyWrittenInShortestRoundTripForm) {
    CrystalSeed s;
    s.entropy_score = 3.0;
    EXPECT_NE(json::dump(seed_to_json(s)).find("\"entropy_score\":3.0"), std::string::npos);
    s.entropy_score = 0.1 + 0.2;
    EXPECT_NE(json::dump(seed_to_json(s)).find("\"entropy_score\":0.30000000000000004"), std::string::npos);
}

TEST(HtmlToText, Cases) {
    struct Case {
        std::string in, out;
    };
    // Entities are decoded in sequence, so &amp;lt; becomes &lt; and then <. In "1 < 2 and 3 > 2"
    // the stretch between the angle brackets is taken for a tag and becomes one space, which joins
    // its two neighbours. An unclosed script loses its tag but keeps its text.
    const Case cases[] = {
        {"&amp;lt;", "<"},
        {"a<br>b", "a b"},
        {"x<SCRIPT>var a = 1 < 2;</Script>y", "x y"},
        {"<script>never closed", "never closed"},
        {"1 < 2 and 3 > 2", "1   2"},
        {"<>", "<>"},
        {"  a  \r\n\r\n\r\n b\r\n", "a\nb"},
        {"<style>\n.c{}\n</style>&quot;q&quot; &#39;s&apos; a&nbsp;b", "\"q\" 's' a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(PackManifold, Layout) {
    Digest d{};
    for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(i + 1);
    // Each byte is distinct, so a misplaced one shows. The hash fills bytes 10 to 41, x 42 to 49,
    // y 50 to 57, and z has room for six bytes, 58 to 63.
    Coordinates c{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull};
    InvariantPayload p;
    auto m = pack_manifold(d, c, p);
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[2], 0x1C);
    EXPECT_EQ(m[3], 0xD9);
    EXPECT_EQ(m[9], 0x0F);
    EXPECT_EQ(m[10], 1);
    EXPECT_EQ(m[41], 32);
    EXPECT_EQ(m[42], 0x01);
    EXPECT_EQ(m[57], 0x18);
    EXPECT_EQ(m[58], 0x21);
    EXPECT_EQ(m[63], 0x26);  // z's low 16 bits appear nowhere

    struct Case {
        std::string content;
        uint8_t category, flags, depth;
    };
    // "if" counts only as a whole lowercase word, and an underscore is part of a word, so gift,
    // diff_if and If set no flag. Depth is the deepest nesting reached: stray closers do not push
    // it below zero, so ")))(" gives 1, and 300 openers stop at 255 where a wrapped byte would
    // read 44.
    const Case cases[] = {
        {"if x:", 0, 0x01, 0},
        {"gift", 0, 0, 0},
        {"diff_if", 0, 0, 0},
        {"If", 0, 0, 0},
        {"fast", 9, 0, 0},
        {"None is None", 1, 0x80, 0},
        {"stack.pop() recursion", 2, 0, 1},
        {"((a)", 0, 0, 2},
        {")))(", 0, 0, 1},
        {std::string(300, '['), 0, 0, 255},
    };
    for (const auto& k : cases) {
        p.content = k.content;
        auto mm = pack_manifold(d, c, p);
        EXPECT_EQ(mm[1], k.category) << k.content.substr(0, 20);
        EXPECT_EQ(mm[7], k.flags) << k.content.substr(0, 20);
        EXPECT_EQ(mm[4], k.depth) << k.content.substr(0, 20);
    }
}

}  // namespace
}  // namespace brenwick
