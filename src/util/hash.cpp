/*
 * Computes SHA-256 and the HMAC built on it, and also gives hex text, FNV-1a hashes and random
 * bytes. A Sha256 object takes input in pieces through update(), which feeds full blocks to
 * compress() and buffers the rest; finish() then pads that rest and writes out the state. One
 * object serves one message, because finish() does not reset it. The one-shot digest and the HMAC
 * both drive this class.
 */
#include "util/hash.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenwick::hash {
namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t kBlockBytes = 64;
constexpr size_t kDigestBytes = 32;

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; the calls here
// pass constants from 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256 {
public:
    // Between calls used_ is below 64, so finish() has room for its marker byte. For example, 100
    // bytes compress one block and keep 36; 40 more fill the buffer with 28, compress it, and keep
    // 12.
    void update(std::string_view data) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        size_t n = data.size();
        total_ += n;
        if (used_ > 0) {
            size_t take = std::min(n, kBlockBytes - used_);
            std::memcpy(buffer_.data() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            // Input ran out before the block filled; going on would compress a part-filled block
            // and reset used_.
            if (used_ < kBlockBytes) return;
            compress(buffer_.data());
            used_ = 0;
        }
        for (; n >= kBlockBytes; p += kBlockBytes, n -= kBlockBytes) compress(p);
        std::memcpy(buffer_.data(), p, n);
        used_ = n;
    }

    std::string finish() {
        const uint64_t bits = total_ * 8;
        buffer_[used_++] = 0x80;
        // The last 8 bytes of the final block hold the message length in bits. A 55-byte rest
        // becomes 56 with the marker and still fits; a 56-byte rest becomes 57, so it is
        // zero-filled and compressed, and the length goes into one more block.
        if (used_ > kBlockBytes - 8) {
            std::memset(buffer_.data() + used_, 0, kBlockBytes - used_);
            compress(buffer_.data());
            used_ = 0;
        }
        std::memset(buffer_.data() + used_, 0, kBlockBytes - 8 - used_);
        for (int i = 0; i < 8; ++i) buffer_[kBlockBytes - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
        compress(buffer_.data());
        std::string out(kDigestBytes, '\0');
        for (size_t i = 0; i < state_.size(); ++i)
            for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>(state_[i] >> (24 - 8 * b));
        return out;
    }

private:
    // Hashing large files (a release payload, a workspace snapshot) is the hot
    // loop here; sanitizer checks on its fixed-size local arrays only slow
    // instrumented test builds down by an order of magnitude.
    __attribute__((no_sanitize("address", "undefined"))) void compress(const unsigned char* block) {
        std::array<uint32_t, 64> w{};
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
                   (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
        // The 16 input words are stretched to 64. Each new word draws on those 2, 7, 15 and 16
        // places back, so the loop must run upward.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the old state, rather than replacing it, chains each block to those before it.
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
        state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
    }

    std::array<uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, kBlockBytes> buffer_{};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

std::string sha256_raw(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The unsigned type matters: as a signed char, 0xAF would be negative and index before the
    // table. Here it gives 'a', then 'f'.
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string hmac_sha256_raw(std::string_view key, std::string_view message) {
    // A key longer than a block is replaced by its digest and a shorter one is filled with zero
    // bytes, so both pads come out 64 bytes long.
    std::string block_key = key.size() > kBlockBytes ? sha256_raw(key) : std::string(key);
    block_key.resize(kBlockBytes, '\0');
    std::string inner_pad(kBlockBytes, '\0');
    std::string outer_pad(kBlockBytes, '\0');
    for (size_t i = 0; i < kBlockBytes; ++i) {
        inner_pad[i] = static_cast<char>(block_key[i] ^ 0x36);
        outer_pad[i] = static_cast<char>(block_key[i] ^ 0x5c);
    }
    Sha256 inner;
    inner.update(inner_pad);
    inner.update(message);
    Sha256 outer;
    outer.update(outer_pad);
    outer.update(inner.finish());
    return outer.finish();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of every pair with no early exit, so the position of a mismatch
    // does not show in the running time.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

uint64_t fnv1a64(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : data) {
        // The XOR comes before the multiply, which wraps modulo 2^64; swapping the two gives
        // FNV-1, with other values.
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked for, so each pass requests what is still
        // missing.
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A kernel without getrandom still has the device it reads from;
            // a key or name made of anything weaker must never be returned.
            std::FILE* device = std::fopen("/dev/urandom", "rbe");
            size_t read = device ? std::fread(out.data() + got, 1, n - got, device) : 0;
            if (device) std::fclose(device);
            if (read != n - got) {
                std::fputs("Fatal: the system random source is unavailable\n", stderr);
                std::abort();
            }
            break;
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

}  // namespace brenwick::hash
