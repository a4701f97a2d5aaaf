#pragma once
// Host texts read as the system resolver reads numeric addresses, and what
// an address reaches. Pure work on texts and bytes: nothing is looked up.
// Thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenwick::ip {

// The numeric forms the resolver accepts as an IPv4 address: 1 to 4 parts,
// each decimal, octal (leading 0) or hex (0x), the last filling the rest
// ("127.1", "2130706433", "0x7f.1").
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_loose(std::string_view host);

// A textual IPv6 address (embedded dotted IPv4 allowed, no zone, no brackets).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

// Whether connecting to the address reaches this machine whatever its
// interfaces are: loopback (127.0.0.0/8, ::1) or "this network"
// (0.0.0.0/8, ::), also when an IPv4 address is carried in an IPv6 one
// (::ffff:a.b.c.d, ::a.b.c.d).
bool is_loopback_or_unspecified(const std::array<std::uint8_t, 4>& address);
bool is_loopback_or_unspecified(const std::array<std::uint8_t, 16>& address);

}  // namespace brenwick::ip
