/*
 * Judges a URL as text and performs the GET requests that pass that test. Scheme, characters,
 * authority and port are examined first, then the host is compared with blocked address ranges or
 * hostname suffixes. A fetch sends a request and, on a redirect that names a target, resolves the
 * Location value, puts the result through the same gate and loops. The range tables are consulted
 * again at connect time through a callback in the request options, because a hostname that passes
 * as text can still resolve to a private address. The current URL, the remaining headers and the
 * visited list are locals of one fetch.
 */
#include "tools/url_gate.hpp"

#include <fmt/format.h>

#include <thread>

#include "util/ip_address.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

std::string refuse(std::string message) { return message; }

GateResult allow(std::string host) { return {true, std::move(host)}; }
GateResult deny(std::string message) { return {false, std::move(message)}; }

// The URL has been trimmed before this is called, so a match means a space inside it. Tabs and
// line breaks are not listed because is_control covers them.
bool is_gate_space(char32_t cp) {
    return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits forming 1..65535.
bool valid_port(std::string_view port) {
    // The length limit keeps the sum below far from overflow, while the final comparison handles
    // values such as 65536, which has five digits but is too large. Leading zeros count towards
    // the length: "00080" is accepted as 80, "000080" is refused.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Writes eight hexadecimal groups without the "::" shorthand, so the loopback address appears as
// 0:0:0:0:0:0:0:1.
std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
    std::vector<std::string> groups;
    for (int i = 0; i < 16; i += 2) groups.push_back(fmt::format("{:x}", (a[i] << 8) | a[i + 1]));
    return text::join(groups, ":");
}

// scheme://authority of an absolute http(s) URL, lower-cased; empty otherwise.
std::string origin_of(std::string_view url) {
    std::string lower = text::ascii_lower(url);
    std::size_t start = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
    if (start == 0) return {};
    std::size_t end = lower.find_first_of("/?#", start);
    return lower.substr(0, end);
}

// The absolute URL that a Location header names, relative to `base`.
std::string resolve_location(std::string_view base, std::string_view location) {
    std::string lower = text::ascii_lower(location.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(location);
    if (location.find("://") != std::string_view::npos) return std::string(location);  // other scheme: gate says no
    std::string origin = origin_of(base);
    // A location starting with "//" brings its own host and takes just the scheme, for example
    // "https:", from the base. This test must precede the single-slash test, which would match as
    // well and keep the old host.
    if (location.starts_with("//")) return std::string(base.substr(0, base.find("//"))) + std::string(location);
    if (location.starts_with("/")) return origin + std::string(location);
    std::string_view path = base.substr(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
    if (location.starts_with("?")) return origin + std::string(path) + std::string(location);
    return origin + dir + std::string(location);
}

// Other 3xx codes, such as 304, are not followed; fetch_gated hands them back as the final
// response.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The name is lower-cased first because HTTP header names are case-insensitive.
bool carries_credentials(std::string_view name) {
    std::string lower = text::ascii_lower(name);
    return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

}  // namespace

bool is_blocked_ipv4(std::array<std::uint8_t, 4> a) {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    struct Range {
        std::uint32_t base;
        int bits;
    };
    static constexpr Range kBlocked[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : kBlocked) {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case for a zero-length
        // prefix.
        std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
        if ((v & mask) == r.base) return true;
    }
    return false;
}

bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& a) {
    // Tests the half-open byte range from..to, so zero(0, 10) looks at bytes 0 to 9.
    auto zero = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            if (a[i] != 0) return false;
        return true;
    };
    if (zero(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return is_blocked_ipv4({a[12], a[13], a[14], a[15]});
    if (zero(0, 12)) return is_blocked_ipv4({a[12], a[13], a[14], a[15]});  // ::, ::1 and ::a.b.c.d
    // Link-local fe80::/10. The mask keeps the top two bits of the second byte, so 0x80 to 0xBF
    // match.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;
    // Unique local fc00::/7. Dropping the lowest bit makes 0xFC and 0xFD both match.
    if ((a[0] & 0xFE) == 0xFC) return true;
    if (a[0] == 0xFF) return true;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return true;
    if (a[0] == 0x01 && zero(1, 8)) return true;
    return false;
}

GateResult validate_outbound_url(std::string_view url) {
    const std::string invalid = fmt::format("Security Gate: '{}' is not a valid HTTP/HTTPS URL", url);
    std::string_view t = utf8::trim(url);
    if (t.empty()) return deny(invalid);
    // The loop has no step of its own; decode moves pos past the character it read. Working on
    // code points rather than bytes lets the wide Unicode spaces be recognised.
    for (std::size_t pos = 0; pos < t.size();) {
        char32_t cp = utf8::decode(t, pos);
        if (is_control(cp) || is_gate_space(cp)) return deny(invalid);
    }
    std::string scheme = text::ascii_lower(t.substr(0, 8));
    std::size_t rest_at;
    if (scheme == "https://")
        rest_at = 8;
    else if (scheme.starts_with("http://"))
        rest_at = 7;
    else
        return deny(invalid);
    std::string_view rest = t.substr(rest_at);
    // The authority ends at the first slash, question mark or hash, so an '@' in a path or query
    // does not trigger the userinfo refusal below.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string missing = fmt::format("Security Gate: URL '{}' is missing a host", url);
    if (authority.empty()) return deny(missing);
    if (authority.find('@') != std::string_view::npos)
        return deny(fmt::format("Security Gate: Userinfo '@' in URL authority '{}' is blocked (SSRF guard).", authority));

    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return deny(fmt::format("Security Gate: Malformed IPv6 authority in '{}'", url));
        // For "[::1]:80" the closing bracket is at index 4, which gives the host "::1" and leaves
        // ":80" as the remainder.
        std::string_view host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return deny(fmt::format("Security Gate: Malformed port in '{}'", url));
            if (!valid_port(after.substr(1))) return deny(fmt::format("Security Gate: Invalid port in '{}'", url));
        }
        if (host.find('%') != std::string_view::npos)
            return deny(fmt::format("Security Gate: Zone-scoped IPv6 host '[{}]' is blocked (private/local scope).", host));
        auto v6 = ip::parse_ipv6(host);
        if (!v6) return deny(fmt::format("Security Gate: Invalid IPv6 literal '[{}]' in URL.", host));
        if (is_blocked_ipv6(*v6))
            return deny(fmt::format(
                "Security Gate: Host '[{}]' is blocked (private, loopback, or reserved IPv6 address).", host));
        return allow("[" + text::ascii_lower(host) + "]");
    }

    std::string_view host_part = authority;
    // Searching from the right splits off the port. If another colon remains on the left, the text
    // is an IPv6 address without brackets or malformed. A colon with nothing after it is refused
    // too, since valid_port rejects an empty port.
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        host_part = authority.substr(0, colon);
        if (host_part.find(':') != std::string_view::npos)
            return deny(fmt::format("Security Gate: Unbracketed IPv6 or malformed host '{}' is blocked.", authority));
        if (!valid_port(authority.substr(colon + 1)))
            return deny(fmt::format("Security Gate: Invalid port in '{}'", url));
    }
    while (!host_part.empty() && host_part.back() == '.') host_part.remove_suffix(1);
    // Trailing dots are gone by now, so "localhost." is compared as "localhost"; a host made of
    // dots alone is empty and counts as missing.
    std::string host = text::ascii_lower(host_part);
    if (host.empty()) return deny(missing);
    // This must come before the hostname rules: an address is judged by its four bytes, whatever
    // spelling the parser accepted, and is reported back in dotted form.
    if (auto v4 = ip::parse_ipv4_loose(host)) {
        if (is_blocked_ipv4(*v4))
            return deny(fmt::format(
                "Security Gate: Host '{}' (resolved IPv4 {}) is blocked (private, loopback, or reserved address).",
                host, dotted(*v4)));
        return allow(dotted(*v4));
    }
    static constexpr std::string_view kBlockedSuffixes[] = {".localhost", ".local", ".internal", ".localdomain",
                                                            ".home.arpa"};
    // A name without a dot is refused because it can only be meaningful on a local network. The
    // suffixes start with a dot, so "mylocal.com" and "notlocalhost.com" do not match, and the
    // bare names need their own comparisons.
    bool blocked = host == "localhost" || host == "home.arpa" || host.find('.') == std::string::npos;
    for (std::string_view suffix : kBlockedSuffixes) blocked = blocked || host.ends_with(suffix);
    if (blocked)
        return deny(fmt::format("Security Gate: Host '{}' is blocked (private, internal, or loopback hostname).", host));
    return allow(host);
}

std::optional<std::string> vet_connect_address(std::span<const unsigned char> address) {
    if (address.size() == 4) {
        std::array<std::uint8_t, 4> a{address[0], address[1], address[2], address[3]};
        if (!is_blocked_ipv4(a)) return std::nullopt;
        return fmt::format(
            "Security Gate: Connection to {} is blocked (the host resolves to a private, loopback, or reserved "
            "address).",
            dotted(a));
    }
    if (address.size() == 16) {
        std::array<std::uint8_t, 16> a{};
        std::copy(address.begin(), address.end(), a.begin());
        if (!is_blocked_ipv6(a)) return std::nullopt;
        return fmt::format(
            "Security Gate: Connection to [{}] is blocked (the host resolves to a private, loopback, or reserved "
            "IPv6 address).",
            ipv6_text(a));
    }
    // Returning text means refusal, so an address of another length fails closed instead of being
    // let through.
    return refuse("Security Gate: Connection over an unknown address family is blocked.");
}

std::optional<std::string> check_redirect_attempt(std::string_view next_url, const std::vector<std::string>& visited) {
    // visited already contains the first URL. After four redirects it holds five entries, so the
    // fifth redirect is refused before its target is even judged.
    if (visited.size() >= static_cast<std::size_t>(kMaxRedirectChain)) return std::string("Too many HTTP redirects");
    GateResult gate = validate_outbound_url(next_url);
    if (!gate.allowed) return gate.host_or_message;
    return std::nullopt;
}

http::HttpClient build_http_client(unsigned timeout_seconds) {
    http::ClientOptions options;
    auto limit = std::chrono::milliseconds(std::chrono::seconds(timeout_seconds));
    // A short tool time-out also shortens the connect time-out, while a long one leaves the
    // client's default connect limit in place.
    options.connect_timeout = std::min(options.connect_timeout, limit);
    options.read_timeout = limit;
    options.total_timeout = limit;
    // Automatic redirects would skip the gate and the removal of credentials in fetch_gated, so
    // they must stay off.
    options.follow_redirects = false;
    options.user_agent = std::string(kToolUserAgent);
    return http::HttpClient(std::move(options));
}

Result<FetchedText> fetch_gated(const http::HttpClient& client, std::string_view url, const http::Headers& headers,
                                std::stop_token stop) {
    GateResult gate = validate_outbound_url(url);
    if (!gate.allowed) return fail(ErrorKind::Refused, gate.host_or_message);
    http::RequestOptions options;
    options.vet_address = vet_connect_address;
    options.keep_body_bytes = kFetchBodyCap;

    // The gate judged the trimmed text, so the request has to use the same trimmed text.
    std::string current(utf8::trim(url));
    // A private copy, because headers are erased from it along the way. Once dropped, credentials
    // stay dropped, even if a later hop returns to the first origin.
    http::Headers hop_headers = headers;
    std::vector<std::string> visited{current};
    for (;;) {
        BW_ASSIGN_OR_RETURN(http::HttpResponse response,
                            client.request("GET", current, hop_headers, {}, stop, options));
        auto location = response.header("location");
        // A redirect status without a usable Location is not an error; it falls through and is
        // returned as the final response.
        if (is_redirect_status(response.status) && location && !location->empty()) {
            std::string next = resolve_location(current, *location);
            if (auto refused = check_redirect_attempt(next, visited)) return fail(ErrorKind::Refused, *refused);
            // Credentials stay with the origin they were meant for.
            if (origin_of(next) != origin_of(current))
                std::erase_if(hop_headers, [](const auto& h) { return carries_credentials(h.first); });
            current = std::string(utf8::trim(next));
            visited.push_back(current);
            continue;
        }
        FetchedText fetched;
        fetched.status = static_cast<std::uint16_t>(response.status);
        std::string_view body = response.body;
        // The cut can fall inside a character, which the lossy conversion tolerates.
        fetched.text = utf8::lossy(body.substr(0, kFetchBodyCap));
        return fetched;
    }
}

std::optional<FetchedText> fetch_capped_text(const http::HttpClient& client, std::string_view url,
                                             const http::Headers& headers, std::stop_token stop) {
    // Absence stands for a refusal or a failed transfer, not for an HTTP error: a 404 response is
    // still returned with its status.
    auto fetched = fetch_gated(client, url, headers, std::move(stop));
    if (!fetched) return std::nullopt;
    return std::move(*fetched);
}

std::array<std::optional<FetchedText>, 3> join_developer_source_fetches(PendingFetch a, PendingFetch b,
                                                                        PendingFetch c) {
    std::array<std::optional<FetchedText>, 3> out;
    std::array<PendingFetch*, 3> fetches{&a, &b, &c};
    std::vector<std::thread> threads;
    // The threads refer to the parameters and to out, so all must be joined before the function
    // returns. Each writes its own slot, which makes a lock unnecessary, and i is captured by
    // value because the loop changes it. An empty function leaves its slot absent. A fetch must
    // not throw, since an exception leaving a thread terminates the process.
    for (std::size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            if (*fetches[i]) out[i] = (*fetches[i])();
        });
    for (auto& t : threads) t.join();
    return out;
}

std::string encode_query_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 2);
    // The bytes are read as unsigned so that the shift below gives an index from 0 to 15 for
    // values above 0x7F too. The UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace brenwick::tools
