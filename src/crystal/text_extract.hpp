#pragma once
// Text processing behind crystals: page text to plain text, and the 64-byte
// signature of a crystal. All functions are pure and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crystal/crystal.hpp"

namespace brenwick {

// Drops script/style blocks and tags, decodes the seven basic entities, trims
// every line and drops empty lines.
std::string html_to_text(std::string_view text);

// The 64-byte signature: category, FNV-1a content signature, bracket depth,
// keyword flags, the digest and the coordinates. Reads only the content.
std::vector<uint8_t> pack_manifold(const Digest& digest, const Coordinates& coordinates,
                                   const InvariantPayload& payload);

// Whole-word occurrence (ASCII letters, digits and '_' are word bytes).
bool contains_word(std::string_view text, std::string_view word);

}  // namespace brenwick
