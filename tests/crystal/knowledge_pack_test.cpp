/*
 * Checks that a knowledge pack's checksum follows the values in the pack and not the layout of its
 * JSON, and pins what the JSON reader accepts and refuses. Packs built from `entry` results are
 * written out, parsed back and verified on the parsed copy. `new_knowledge_pack` already fills in
 * the checksum, so a test that changes a pack afterwards has to recompute it. The last test takes
 * the digest outside C++, so a mistake in the encoder does not confirm itself.
 */
#include "crystal/knowledge_pack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "session_store/temp_dir.hpp"
#include "util/hash.hpp"

namespace brenwick {
namespace {

using testing::TempDir;

KnowledgeEntry entry(const std::string& title, const std::string& text) {
    auto [seed, payload] = crystallize_text("topic", title, std::string_view("https://example.com/" + title), text);
    return {std::move(seed), std::move(payload), std::nullopt};
}

TEST(KnowledgePack, EmptyPackChecksumIsHeaderPlusBrackets) {
    KnowledgePack pack;
    pack.version = 1;
    // Eight different bytes make the byte order visible: little-endian puts 08 first and 01 last,
    // after the four version bytes 1, 0, 0, 0.
    pack.created_at = 0x0102030405060708ull;
    std::string bytes = {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    bytes += "[]";
    EXPECT_EQ(compute_knowledge_pack_checksum(pack), hash::sha256_hex(bytes));
    EXPECT_FALSE(verify_knowledge_pack_checksum(pack));  // empty checksum never verifies
    pack.checksum_sha256 = compute_knowledge_pack_checksum(pack);
    EXPECT_TRUE(verify_knowledge_pack_checksum(pack));
}

TEST(KnowledgePack, VerificationFollowsValuesNotLayout) {
    auto pack = new_knowledge_pack({entry("a", "- alpha provides x\ncontrol \x01 and \"quotes\" \\ /"),
                                    entry("b", "beta \xC3\xA9")});
    pack.entries[0].seed.entropy_score = 4.5;
    pack.checksum_sha256 = compute_knowledge_pack_checksum(pack);
    std::string text = knowledge_pack_to_json(pack);
    EXPECT_NE(text.back(), '\n');
    auto back = parse_knowledge_pack(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(verify_knowledge_pack_checksum(*back));

    // Re-indented, keys reordered, 4.50 for 4.5: still verifies.
    auto doc = json::Json::parse(text);
    std::string relaid = doc.dump(7);
    size_t at = relaid.find("4.5");
    ASSERT_NE(at, std::string::npos);
    // Both spellings parse to the same double, so the checksum has to come from the parsed number,
    // not its text.
    relaid.replace(at, 3, "4.50");
    auto relaid_pack = parse_knowledge_pack(relaid);
    ASSERT_TRUE(relaid_pack) << relaid_pack.error().message();
    EXPECT_TRUE(verify_knowledge_pack_checksum(*relaid_pack));

    auto tampered = *back;
    tampered.entries[1].payload.title = "B";
    EXPECT_FALSE(verify_knowledge_pack_checksum(tampered));
    tampered = *back;
    tampered.entries[0].seed.hash[3] ^= 1;
    EXPECT_FALSE(verify_knowledge_pack_checksum(tampered));
    tampered = *back;
    tampered.created_at += 1;
    EXPECT_FALSE(verify_knowledge_pack_checksum(tampered));
    tampered = *back;
    // The digest is compared case-sensitively, so the same hash in capitals does not verify.
    for (auto& ch : tampered.checksum_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(verify_knowledge_pack_checksum(tampered));

    auto with_code = *back;
    with_code.entries[0].skb_bytecode_hex = "00ff";
    EXPECT_NE(compute_knowledge_pack_checksum(with_code), compute_knowledge_pack_checksum(*back));
}

TEST(KnowledgePack, ReaderRules) {
    auto pack = new_knowledge_pack({entry("a", "x")});
    std::string text = knowledge_pack_to_json(pack);
    EXPECT_TRUE(parse_knowledge_pack(text + " \n\t"));
    EXPECT_FALSE(parse_knowledge_pack(text + " x"));
    auto doc = json::Json::parse(text);
    // Unknown keys are ignored on reading, and the checksum is taken from the known fields, so it
    // still matches.
    doc["extra"] = 1;
    auto extra = parse_knowledge_pack(doc.dump());
    ASSERT_TRUE(extra);
    EXPECT_TRUE(verify_knowledge_pack_checksum(*extra));
    // An array is read by position and its length counts: three elements for four fields give this
    // length message rather than a type error.
    auto arr = parse_knowledge_pack(R"([1, 2, "c"])");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().message(), "invalid length 3, expected struct KnowledgePack with 4 elements");
    auto neg = parse_knowledge_pack(R"({"version":-1,"created_at":0,"checksum_sha256":"","entries":[]})");
    EXPECT_FALSE(neg);
    auto v2 = pack;
    // The reader does not refuse version 2; the checksum covers the version, so it is recomputed
    // after the change.
    v2.version = 2;
    v2.checksum_sha256 = compute_knowledge_pack_checksum(v2);
    auto v2_back = parse_knowledge_pack(knowledge_pack_to_json(v2));
    ASSERT_TRUE(v2_back);
    EXPECT_TRUE(verify_knowledge_pack_checksum(*v2_back));
    auto short_entry = entry_from_json(json::Json::array({1}));
    ASSERT_FALSE(short_entry);
    EXPECT_EQ(short_entry.error().message(), "invalid length 1, expected struct KnowledgeEntry with 3 elements");
}

// The checksum recomputed from the .kpack file by an independent program
// (Python's json and hashlib), straight from its definition.
TEST(KnowledgePack, ChecksumMatchesIndependentComputation) {
    if (std::system("python3 -c 'import json, hashlib, struct' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
    TempDir tmp;
    auto e = entry("t\u00e9tle", "- multi\nline \"text\" with \\ and \t tab provides \x1f ctl\n1. item number one here");
    // UINT64_MAX, 18446744073709551615, is beyond what a double holds exactly, so it must be
    // written as a whole integer. Both values are set before `new_knowledge_pack` takes the
    // checksum.
    e.seed.coordinates[0] = UINT64_MAX;
    e.seed.entropy_score = 0.1;
    auto pack = new_knowledge_pack({e, entry("second", "plain"), entry("third", "")});
    std::string path = (tmp.path() / "a.kpack").string();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // python3 opens it.
    std::ofstream(path, std::ios::binary) << knowledge_pack_to_json(pack);
    std::string script = (tmp.path() / "check.py").string();
    // `<IQ` packs 4 + 8 little-endian bytes without padding. json.load keeps the file's key order,
    // so the digests agree only if the file and the checksum order keys alike.
    std::ofstream(script) << R"(import json, hashlib, struct, sys
pack = json.load(open(sys.argv[1], encoding='utf-8'))
body = json.dumps(pack['entries'], separators=(',', ':'), ensure_ascii=False)
data = struct.pack('<IQ', pack['version'], pack['created_at']) + body.encode('utf-8')
print(hashlib.sha256(data).hexdigest())
)";
    std::string cmd = "python3 " + script + " " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {0};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    std::string digest(buf);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
    EXPECT_EQ(digest, pack.checksum_sha256);
}

}  // namespace
}  // namespace brenwick
