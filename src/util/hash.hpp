#pragma once
// Digests and random bytes the program needs everywhere. SHA-256 and its
// HMAC are computed here rather than by a crypto library, so that hashing a
// file or a settings text never loads one (start-up stays cheap and nothing
// can fail to load). Every function is pure and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace brenwick::hash {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
// Raw 32-byte digest.
std::string sha256_raw(std::string_view data);
// Raw 32-byte HMAC-SHA-256 of `message` under `key`.
std::string hmac_sha256_raw(std::string_view key, std::string_view message);
// Lower-case hex of any bytes.
std::string to_hex(std::string_view bytes);
// Equality whose time depends only on the lengths, for comparing seals and
// checksums an attacker may probe.
bool constant_time_equal(std::string_view a, std::string_view b);
// 64-bit FNV-1a.
uint64_t fnv1a64(std::string_view data);
// Cryptographically random bytes (getrandom).
std::string random_bytes(size_t n);

}  // namespace brenwick::hash
