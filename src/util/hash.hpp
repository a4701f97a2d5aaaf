#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace brenwick::hash {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);
// Raw 32-byte digest.
std::string sha256_raw(std::string_view data);
// 64-bit FNV-1a.
uint64_t fnv1a64(std::string_view data);
// Cryptographically random bytes (getrandom).
std::string random_bytes(size_t n);

}  // namespace brenwick::hash
