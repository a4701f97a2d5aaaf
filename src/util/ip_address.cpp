/*
 * Turns host text into address bytes, highest byte first, and tests whether such bytes lead back
 * to this machine. The loose IPv4 reader tries the strict dotted form, then falls back to parts
 * that each choose their own number base; the IPv6 reader takes just the strict form as an
 * embedded IPv4 tail. Malformed or out-of-range text gives nullopt. The 16-byte loopback test
 * hands its last four bytes to the 4-byte one.
 */
#include "util/ip_address.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace brenwick::ip {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal numbers 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_strict(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::vector<std::string> parts = text::split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& p = parts[i];
        // Three digits at most keep v under 1000. A leading zero is refused because the loose
        // reader takes it as octal: "010" means 8 there, not 10.
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : p) {
            if (!is_ascii_digit(c)) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

// The prefix picks the base: "0x7f" is 127, "017" is 15, and a lone "0" stays decimal. A digit
// outside the base fails the part, so "08" is refused.
std::optional<std::uint64_t> parse_loose_part(std::string_view p) {
    unsigned base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return std::nullopt;
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    for (char c : p) {
        int d = base == 16 ? hex_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
        if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
        // Tested before the multiply, since unsigned overflow would wrap and could let a huge part
        // pass the range checks in parse_ipv4_loose as a small one.
        if (value > (UINT64_MAX - static_cast<unsigned>(d)) / base) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
    }
    return value;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_loose(std::string_view host) {
    if (host.size() <= 15)
        if (auto strict = parse_ipv4_strict(host)) return strict;
    std::vector<std::string> parts = text::split(host, '.');
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> v;
    for (const auto& p : parts) {
        if (p.empty()) return std::nullopt;
        auto n = parse_loose_part(p);
        if (!n) return std::nullopt;
        v.push_back(*n);
    }
    std::uint64_t address = 0;
    switch (v.size()) {
        case 1:
            if (v[0] > 0xFFFFFFFFull) return std::nullopt;
            address = v[0];
            break;
        case 2:
            if (v[0] > 255 || v[1] > 0xFFFFFF) return std::nullopt;
            address = (v[0] << 24) | v[1];
            break;
        case 3:
            if (v[0] > 255 || v[1] > 255 || v[2] > 0xFFFF) return std::nullopt;
            address = (v[0] << 24) | (v[1] << 16) | v[2];
            break;
        default:
            for (auto x : v)
                if (x > 255) return std::nullopt;
            address = (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    }
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                       static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    std::size_t gap = s.find("::");
    if (gap != std::string_view::npos) {
        // Searching from gap + 1 also catches the overlap in ":::".
        if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        compressed = true;
    }
    // Parses a ':'-separated list of groups; a dotted IPv4 may end the list.
    auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& out, bool allow_v4) -> bool {
        if (part.empty()) return true;
        std::vector<std::string> groups = text::split(part, ':');
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const std::string& g = groups[i];
            if (i + 1 == groups.size() && allow_v4 && g.find('.') != std::string::npos) {
                auto v4 = parse_ipv4_strict(g);
                if (!v4) return false;
                out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                continue;
            }
            if (g.empty() || g.size() > 4) return false;
            unsigned v = 0;
            for (char c : g) {
                int d = hex_value(c);
                if (d < 0) return false;
                v = v * 16 + static_cast<unsigned>(d);
            }
            out.push_back(static_cast<std::uint16_t>(v));
        }
        return true;
    };
    if (compressed) {
        if (!parse_groups(s.substr(0, gap), head, false) || !parse_groups(s.substr(gap + 2), tail, true))
            return std::nullopt;
        // Seven at most, because "::" has to stand for at least one zero group.
        if (head.size() + tail.size() > 7) return std::nullopt;
    } else {
        if (!parse_groups(s, head, true) || head.size() != 8) return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
    }
    // The tail is aligned to the end, and the zeros between stay from the initial fill: in
    // "fe80::1" the head fills bytes 0 and 1, and the tail's one group lands at index 7, bytes 14
    // and 15.
    for (std::size_t i = 0; i < tail.size(); ++i) {
        std::size_t at = 8 - tail.size() + i;
        out[2 * at] = static_cast<std::uint8_t>(tail[i] >> 8);
        out[2 * at + 1] = static_cast<std::uint8_t>(tail[i]);
    }
    return out;
}

bool is_loopback_or_unspecified(const std::array<std::uint8_t, 4>& a) { return a[0] == 127 || a[0] == 0; }

bool is_loopback_or_unspecified(const std::array<std::uint8_t, 16>& a) {
    for (std::size_t i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    const bool mapped = a[10] == 0xFF && a[11] == 0xFF;
    const bool compatible = a[10] == 0 && a[11] == 0;
    if (!mapped && !compatible) return false;
    // ::1 and :: read as 0.0.0.1 and 0.0.0.0 here.
    return is_loopback_or_unspecified(std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]});
}

}  // namespace brenwick::ip
