#include <gtest/gtest.h>

#include <string>

#include "selkra/sha450.hpp"

namespace brenwick::selkra {
namespace {

TEST(Sha450, MatchesTheReferenceVectors) {
    EXPECT_EQ(sha450_hex(sha450_digest("")),
              "1139fe3b1ba2f1d189f1b03522477dd058867c57b63ce8b0c228593991d8181b48ecaadfaa15fee31d9c8649d01c1ef1eaab4f7d"
              "1884d24501");
    EXPECT_EQ(sha450_hex(sha450_digest("abc")),
              "b8ac2cfc289e2f6f25431dbfda48c17ed43975a73a600c0fcd98d4dfd58dd9d83c1a320e6b92553d2cbed15170f61e3c90c9c90f"
              "f4a09db503");
    EXPECT_EQ(sha450_short_text(sha450_digest("")), "sha450:1139fe3b1ba2f1");
    EXPECT_EQ(sha450_short_text(sha450_digest("abc")), "sha450:b8ac2cfc289e2f");
}

// Split absorbs must agree with one absorb at every length around the block
// and padding boundaries; the last digest byte keeps only two bits.
TEST(Sha450, SplitAbsorbsAgreeAcrossBlockBoundaries) {
    std::string data;
    for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        const std::string_view input(data.data(), len);
        const Sha450Digest whole = sha450_digest(input);
        EXPECT_LE(whole[56], 3) << len;
        for (std::size_t cut1 : {std::size_t{0}, std::size_t{1}, len / 3, len}) {
            for (std::size_t step : {std::size_t{1}, std::size_t{13}, std::size_t{64}}) {
                Sha450State st = sha450_start();
                std::size_t at = 0;
                sha450_absorb(st, input.substr(0, std::min(cut1, len)));
                at = std::min(cut1, len);
                while (at < len) {
                    std::size_t n = std::min(step, len - at);
                    sha450_absorb(st, input.substr(at, n));
                    at += n;
                }
                auto full = sha450_finalize(st);
                Sha450Digest d{};
                std::copy(full.begin(), full.begin() + 57, d.begin());
                d[56] &= 0x03;
                EXPECT_EQ(d, whole) << "len " << len << " cut " << cut1 << " step " << step;
            }
        }
    }
    // Distinct lengths of the same bytes give distinct digests (the length is hashed in).
    EXPECT_NE(sha450_digest(std::string(64, '\0')), sha450_digest(std::string(63, '\0')));
}

// An empty piece with no buffer behind it, after a partial block, is a
// no-op (run under the sanitiser build, a copy from it would abort).
TEST(Sha450, EmptyPieceWithoutABufferAfterAPartialBlock) {
    Sha450State st = sha450_start();
    sha450_absorb(st, "ab");
    sha450_absorb(st, std::string_view());
    auto full = sha450_finalize(st);
    Sha450Digest d{};
    std::copy(full.begin(), full.begin() + kSha450DigestBytes, d.begin());
    d[kSha450DigestBytes - 1] &= 0x03;
    EXPECT_EQ(d, sha450_digest("ab"));
}

TEST(Sha450, FinalizeWipesTheState) {
    Sha450State st = sha450_start();
    sha450_absorb(st, "secret");
    sha450_finalize(st);
    for (auto w : st.s) EXPECT_EQ(w, 0u);
    EXPECT_EQ(st.total, 0u);
    EXPECT_EQ(st.buffered, 0u);
}

}  // namespace
}  // namespace brenwick::selkra
