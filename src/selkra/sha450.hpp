#pragma once
// sha450: the content hash that names the code a bytecode run executed. A
// sponge over sixteen 64-bit words with 64-byte blocks and a sixteen-round
// mixing permutation; the digest is 57 bytes of which the last keeps only its
// two low bits (450 significant bits). Not a published hash and not meant to
// resist attack: it identifies code, it does not authenticate it.
//
// Pure; a state belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenwick::selkra {

inline constexpr std::size_t kSha450DigestBytes = 57;
using Sha450Digest = std::array<std::uint8_t, kSha450DigestBytes>;

struct Sha450State {
    std::array<std::uint64_t, 16> s{};
    std::array<std::uint8_t, 64> block{};
    std::size_t buffered = 0;
    std::uint64_t total = 0;
};

Sha450State sha450_start();
// Absorbs any number of bytes; may be called any number of times.
void sha450_absorb(Sha450State& state, std::string_view bytes);
// The 64-byte output; the state is wiped and must be started afresh to reuse.
std::array<std::uint8_t, 64> sha450_finalize(Sha450State& state);

Sha450Digest sha450_digest(std::string_view bytes);
// 114 lower-case hexadecimal characters.
std::string sha450_hex(const Sha450Digest& digest);
// "sha450:" and the first 14 hexadecimal characters.
std::string sha450_short_text(const Sha450Digest& digest);

}  // namespace brenwick::selkra
