#pragma once
// Base64 in the four spellings a JWT payload may come in, and the standard
// padded encoding of the terminal clipboard sequence.
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::login {

enum class Base64Variant { UrlUnpadded, UrlPadded, StdUnpadded, StdPadded };

// Strict: the variant's alphabet only; the padded variants need canonical
// "=" padding, the unpadded ones refuse any "=".
std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant);
std::string base64_encode(std::string_view bytes);

}  // namespace brenwick::login
