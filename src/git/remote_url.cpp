#include "git/remote_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/ip_address.hpp"
#include "util/text.hpp"

namespace brenwick::git {
namespace {

// A transport's address may itself be read as a URL; a chain of "a::b::..."
// longer than this is not something git's helpers are given in practice.
constexpr int kMaxTransportNesting = 8;

// The transports whose address git hands to its own ssh or TCP connection;
// every other scheme goes to a helper program (curl for http, https, ftp...).
constexpr std::array<std::string_view, 4> kConnectSchemes = {"ssh", "git", "git+ssh", "ssh+git"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// git's character rule for a scheme or transport name: a letter or digit
// first, then letters, digits, '+', '-' and '.'.
bool is_scheme_char(bool first, char c) { return is_ascii_alnum(c) || (!first && (c == '+' || c == '-' || c == '.')); }

// "<transport>::<address>": the transport's length, when the URL has that form.
std::optional<std::size_t> transport_length(std::string_view url) {
    std::size_t i = 0;
    while (i < url.size() && is_scheme_char(i == 0, url[i])) ++i;
    if (url.substr(i).starts_with("::")) return i;
    return std::nullopt;
}

// "<scheme>://...": the scheme, when the URL has that form.
std::optional<std::string_view> url_scheme(std::string_view url) {
    if (url.empty() || !is_scheme_char(true, url[0])) return std::nullopt;
    std::size_t i = 1;
    for (; i < url.size() && url[i] != ':'; ++i)
        if (!is_scheme_char(false, url[i])) return std::nullopt;
    if (url.substr(i).starts_with("://")) return url.substr(0, i);
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = text::ascii_lower_byte(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A text with its %XX escapes decoded.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_this_machine_v4(const std::array<std::uint8_t, 4>& a) {
    // 127.0.0.0/8 is loopback; 0.0.0.0/8 ("this network") reaches this
    // machine when connected to.
    return a[0] == 127 || a[0] == 0;
}

bool is_this_machine_v6(const std::array<std::uint8_t, 16>& a) {
    for (std::size_t i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    const bool mapped = a[10] == 0xFF && a[11] == 0xFF;
    const bool compatible = a[10] == 0 && a[11] == 0;
    if (!mapped && !compatible) return false;
    // ::, ::1 (both read as 0.0.0.x here) and an IPv4 address carried
    // inside an IPv6 one.
    return is_this_machine_v4({a[12], a[13], a[14], a[15]});
}

// A host as the resolver reads it: a name, a numeric IPv4 address in any
// form it accepts, or an IPv6 literal (a zone index dropped).
bool is_this_machine_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return true;  // no host: nothing off this machine is named
    const std::string lower = text::ascii_lower(host);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    if (auto v4 = ip::parse_ipv4_loose(lower)) return is_this_machine_v4(*v4);
    if (auto v6 = ip::parse_ipv6(std::string_view(lower).substr(0, lower.find('%')))) return is_this_machine_v6(*v6);
    return false;
}

// The host of an authority "[user@]host[:port]" or "[user@][v6][:port]".
// The user part ends at the last '@' (ssh splits there; a reader that split
// at the first would see an invalid host and connect nowhere).
bool authority_is_this_machine(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        std::string_view inner = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (ip::parse_ipv6(inner.substr(0, inner.find('%')))) return is_this_machine_host(inner);
        // git also accepts "[host:port]" around a name.
        return is_this_machine_host(inner.substr(0, inner.rfind(':')));
    }
    return is_this_machine_host(authority.substr(0, authority.find(':')));
}

// The host of "<scheme>://<rest>" as the connection reads it. The host ends
// at the first '/' (for curl also at '?' and '#'); git's own connection looks
// for a bracketed host anywhere ("@[" or a leading '['), so a '[' further on
// can move its end there.
bool rest_is_this_machine(std::string_view rest, bool git_connects) {
    const std::string_view host_end_chars = git_connects ? "/" : "/?#";
    const std::string_view plain = rest.substr(0, rest.find_first_of(host_end_chars));
    std::size_t from = 0;
    if (const auto open = rest.find("@["); open != std::string_view::npos) from = open + 1;
    if (rest.substr(from).starts_with('['))
        if (const auto close = rest.find(']', from); close != std::string_view::npos) from = close;
    const std::string_view as_git = rest.substr(0, rest.find_first_of(host_end_chars, from));
    return authority_is_this_machine(plain) || authority_is_this_machine(as_git);
}

UrlReach judge_scheme_url(std::string_view scheme, std::string_view url) {
    const std::string lower_scheme = text::ascii_lower(scheme);
    if (lower_scheme == "file") return UrlReach::ThisMachine;
    const bool git_connects = std::find(kConnectSchemes.begin(), kConnectSchemes.end(), lower_scheme) !=
                              kConnectSchemes.end();
    // git decodes %XX escapes before its own connection takes the host out;
    // a helper (curl) is handed the URL as written. A URL that either text
    // puts on this machine counts as this machine.
    const std::string_view rest = url.substr(scheme.size() + 3);
    return rest_is_this_machine(rest, git_connects) || rest_is_this_machine(percent_decoded(rest), git_connects)
               ? UrlReach::ThisMachine
               : UrlReach::Elsewhere;
}

}  // namespace

UrlReach judge_push_url(std::string_view url) {
    for (int depth = 0; depth < kMaxTransportNesting; ++depth) {
        if (const auto name = transport_length(url)) {
            if (text::ascii_lower(url.substr(0, *name)) == "ext") return UrlReach::RunsCommand;
            // The helper is given the address; judge it as git would read it.
            url.remove_prefix(*name + 2);
            continue;
        }
        if (const auto scheme = url_scheme(url)) return judge_scheme_url(*scheme, url);
        // A path unless a ':' comes before any '/': then "host:path" over ssh.
        const auto colon = url.find(':');
        const auto slash = url.find('/');
        if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
            return UrlReach::ThisMachine;
        // As git takes the host: a bracketed part may hold ':' ("[::1]:path",
        // "user@[::1]:path").
        std::size_t from = 0;
        if (const auto open = url.find("@["); open != std::string_view::npos) from = open + 1;
        if (url.substr(from).starts_with('['))
            if (const auto close = url.find(']', from); close != std::string_view::npos) from = close;
        const auto path = url.find(':', from);
        return authority_is_this_machine(url.substr(0, path)) ? UrlReach::ThisMachine : UrlReach::Elsewhere;
    }
    return UrlReach::ThisMachine;
}

}  // namespace brenwick::git
