/*
 * Hashes bytes by folding 64-byte blocks into a sixteen-word state and scrambling the state after
 * each block. A caller starts a state, absorbs pieces of any size and finalizes once; how the
 * input is cut into pieces does not change the result, because partial blocks wait in the state's
 * buffer. The one-shot digest runs that sequence and cuts the 64-byte output down to 450 bits, and
 * the text helpers format the digest.
 */
#include "selkra/sha450.hpp"

#include <bit>
#include <cstring>

namespace brenwick::selkra {
namespace {

constexpr std::array<std::uint64_t, 16> kRound = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
};

constexpr std::array<std::uint64_t, 16> kInitial = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL, 0x243f6a8885a308d3ULL,
    0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL, 0x452821e638d01377ULL,
};

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// Each step is an addition or an xor with a rotation, so it can be undone and no two inputs of a
// mix collide. Results depend on the exact order and rotation counts.
inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a += b;
    d = std::rotl(d ^ a, 32);
    c += d;
    b = std::rotl(b ^ c, 24);
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotr(b ^ c, 1);
}

void permute(std::array<std::uint64_t, 16>& s) {
    const std::array<std::uint64_t, 16> t = s;
    for (unsigned i = 0; i < 16; ++i) {
        // One constant goes into the lower half and one into the upper: round 6 changes s[6] and
        // s[9]. The index wraps, so round 9 pairs kRound[9] with kRound[0], and the rotation for
        // round 13 is 65 % 64 = 1.
        s[i % 8] += kRound[i] ^ (static_cast<std::uint64_t>(i) * kGolden);
        s[8 + ((i + 3) % 8)] ^= std::rotl(kRound[i] + kRound[(i + 7) % 16], static_cast<int>((5 * i) % 64));
        // Four mixes down the columns of a 4 by 4 layout, then four along its diagonals, so that
        // changes spread between columns.
        mix(s[0], s[4], s[8], s[12]);
        mix(s[1], s[5], s[9], s[13]);
        mix(s[2], s[6], s[10], s[14]);
        mix(s[3], s[7], s[11], s[15]);
        mix(s[0], s[5], s[10], s[15]);
        mix(s[1], s[6], s[11], s[12]);
        mix(s[2], s[7], s[8], s[13]);
        mix(s[3], s[4], s[9], s[14]);
    }
    // Adds the state from before the rounds back in, so the result is more than the rounds' output
    // alone.
    for (unsigned j = 0; j < 16; ++j) s[j] += t[j] ^ kRound[(j + 5) % 16];
}

inline std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Starts from the last byte, which ends up on top, so the value is the same on hosts of either
    // byte order: 01 followed by seven zero bytes gives 1.
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

void absorb_block(std::array<std::uint64_t, 16>& s, const std::uint8_t* block) {
    // Input touches only the first eight words directly; the other eight change through the
    // permutation.
    for (unsigned j = 0; j < 8; ++j) s[j] ^= load_le(block + 8 * j);
    permute(s);
}

}  // namespace

Sha450State sha450_start() {
    Sha450State st;
    st.s = kInitial;
    return st;
}

void sha450_absorb(Sha450State& st, std::string_view bytes) {
    // An empty piece may carry no buffer at all, and memcpy's source must be
    // valid even for zero bytes.
    if (bytes.empty()) return;
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t len = bytes.size();
    st.total += len;
    if (st.buffered > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and the other 6 become the
        // new buffer.
        std::size_t room = 64 - st.buffered;
        if (len < room) {
            std::memcpy(st.block.data() + st.buffered, in, len);
            st.buffered += len;
            return;
        }
        std::memcpy(st.block.data() + st.buffered, in, room);
        absorb_block(st.s, st.block.data());
        st.buffered = 0;
        in += room;
        len -= room;
    }
    // Whole blocks go straight from the input.
    while (len >= 64) {
        absorb_block(st.s, in);
        in += 64;
        len -= 64;
    }
    if (len > 0) std::memcpy(st.block.data(), in, len);
    // Below 64 here, which finalizing relies on to have room for its padding byte.
    st.buffered = len;
}

std::array<std::uint8_t, 64> sha450_finalize(Sha450State& st) {
    st.block[st.buffered] = 0x80;
    std::memset(st.block.data() + st.buffered + 1, 0, 63 - st.buffered);
    // With 63 bytes buffered the marker is in this same byte, so the xor makes it 0x81 where an
    // assignment would erase the marker.
    st.block[63] ^= 0x01;
    absorb_block(st.s, st.block.data());
    // The length goes into words that input blocks do not reach directly. The multiplication wraps
    // modulo 2^64 for enormous inputs.
    st.s[14] ^= st.total * 8;
    st.s[13] += st.total ^ 0xff00ff00ff00ff00ULL;
    permute(st.s);
    std::array<std::uint8_t, 64> out{};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned k = 0; k < 8; ++k) out[8 * j + k] = static_cast<std::uint8_t>(st.s[j] >> (8 * k));
    st = Sha450State{};
    return out;
}

Sha450Digest sha450_digest(std::string_view bytes) {
    Sha450State st = sha450_start();
    sha450_absorb(st, bytes);
    auto full = sha450_finalize(st);
    Sha450Digest d{};
    std::memcpy(d.data(), full.data(), kSha450DigestBytes);
    // 56 whole bytes and 2 bits make 450.
    d[kSha450DigestBytes - 1] &= 0x03;
    return d;
}

std::string sha450_hex(const Sha450Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::string sha450_short_text(const Sha450Digest& digest) {
    return "sha450:" + sha450_hex(digest).substr(0, 14);
}

}  // namespace brenwick::selkra
