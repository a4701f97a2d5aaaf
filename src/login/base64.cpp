/*
 * Decoding and encoding both treat the text as a stream of 6-bit groups. The decoder settles the
 * padding first and then shifts characters in and whole bytes out, while the encoder packs three
 * bytes into 24 bits and writes four characters. Calls share only the two constant alphabets.
 */
#include "login/base64.hpp"

#include <array>
#include <cstdint>

namespace brenwick::login {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant) {
    const bool url = variant == Base64Variant::UrlUnpadded || variant == Base64Variant::UrlPadded;
    const bool padded = variant == Base64Variant::UrlPadded || variant == Base64Variant::StdPadded;
    const std::string_view alphabet = url ? kUrl : kStd;
    std::array<int, 256> value{};
    value.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

    size_t data_len = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
        // Padding only where the data needs it.
        const size_t pad = text.size() - data_len;
        // "QQ==" has 2 data characters and 2 of padding, and (4 - 2 % 4) % 4 is 2, so it passes.
        // In "Q===" only two "=" are stripped; the third stays in the data and fails the alphabet
        // lookup.
        if (pad != (4 - data_len % 4) % 4) return std::nullopt;
    } else if (data_len % 4 == 1) {
        // A single character left over carries 6 bits, too few for a byte.
        return std::nullopt;
    }
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data_len; ++i) {
        int v = value[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Older bits may fall off the top of `acc`; at most 12 are ever pending, and only the low
        // `bits` are read.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero in a canonical text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out.push_back(kStd[(n >> s) & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(kStd[(n >> 18) & 63]);
        out.push_back(kStd[(n >> 12) & 63]);
        // One byte left, such as "A", gives "QQ==": two characters hold its 8 bits and "=" fills
        // the group.
        out.push_back(rest == 2 ? kStd[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace brenwick::login
