#include "git/remote_url.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/resolver.hpp"
#include "util/ip_address.hpp"
#include "util/text.hpp"

namespace brenwick::git {
namespace {

// A transport's address may itself be read as a URL; a chain of "a::b::..."
// longer than this is not something git's helpers are given in practice.
constexpr int kMaxTransportNesting = 8;

// The schemes git connects for by itself, decoding %XX escapes first; the
// first three go over ssh. Every other scheme goes to a helper program.
constexpr std::array<std::string_view, 3> kSshSchemes = {"ssh", "git+ssh", "ssh+git"};
constexpr std::string_view kGitScheme = "git";

// `ssh -G` reads configuration files only; a `Match exec` line may run a
// command, which gets this long.
constexpr auto kSshConfigLimit = std::chrono::seconds(5);
constexpr std::size_t kSshConfigCap = 1u << 20;
constexpr std::string_view kSshHostnameKey = "hostname ";
constexpr std::string_view kNoAnswerInTime = "no answer within the time limit";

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

// What ssh connects to of a destination: the part after its last '@'.
std::string_view after_user(std::string_view destination) {
    const auto at = destination.rfind('@');
    return at == std::string_view::npos ? destination : destination.substr(at + 1);
}

// A host as the resolver reads it: a name, a numeric IPv4 address in any
// form it accepts, or an IPv6 literal (a zone index dropped). A text with a
// ':' that is no IPv6 address is also weighed by what comes before it.
bool is_this_machine_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return true;  // no host: nothing off this machine is named
    const std::string lower = text::ascii_lower(host);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    if (auto v4 = ip::parse_ipv4_loose(lower)) return ip::is_loopback_or_unspecified(*v4);
    const std::string_view unzoned = std::string_view(lower).substr(0, lower.find('%'));
    if (auto v6 = ip::parse_ipv6(unzoned)) return ip::is_loopback_or_unspecified(*v6);
    const auto colon = lower.find(':');
    return colon != std::string::npos && colon != 0 && is_this_machine_host(host.substr(0, colon));
}

// git's reading of a port: strtol's whole text (blanks, a sign, digits)
// within 0..65535.
bool is_git_port(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const bool negative = i > 0 && s[i - 1] == '-';
    if (i == s.size()) return false;
    long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = std::min<long>(value * 10 + (s[i] - '0'), 1L << 20);
    }
    return negative ? value == 0 : value < 65536;
}

// A port after the first ':' of `host_port` taken off, as git does; a ':'
// that ends the text goes too. True when a port was taken.
bool take_port(std::string& host_port, bool drop_trailing_colon) {
    const auto colon = host_port.find(':');
    if (colon == std::string::npos) return false;
    if (is_git_port(std::string_view(host_port).substr(colon + 1))) {
        host_port.resize(colon);
        return true;
    }
    if (drop_trailing_colon && colon + 1 == host_port.size()) host_port.resize(colon);
    return false;
}

// git's bracket form in `s`: a '[' that opens it or follows its first "@",
// and the ']' that closes it.
struct Brackets {
    std::size_t open, close;
};
std::optional<Brackets> git_brackets(std::string_view s) {
    const auto at = s.find("@[");
    const std::size_t open = at == std::string_view::npos ? 0 : at + 1;
    if (open >= s.size() || s[open] != '[') return std::nullopt;
    const auto close = s.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return Brackets{open, close};
}

std::string without_brackets(std::string_view s, const Brackets& b) {
    return std::string(s.substr(0, b.open)) + std::string(s.substr(b.open + 1, b.close - b.open - 1));
}

// The host git's own connection takes from "<scheme>://<rest>" (rest
// decoded). Over ssh a port still left in the host ("[h:22]") is taken off
// too.
std::string git_url_host(std::string_view rest, bool over_ssh) {
    std::string host;
    bool port = false;
    if (const auto b = git_brackets(rest)) {
        host = without_brackets(rest, *b);
        std::string after(rest.substr(b->close + 1));
        after.resize(std::min(after.size(), after.find('/')));
        port = take_port(after, true);
    } else {
        host = std::string(rest.substr(0, rest.find('/')));
        port = take_port(host, true);
    }
    if (over_ssh && !port) take_port(host, false);
    return host;
}

// The destination git hands ssh for an scp-form URL "host:path".
std::string git_scp_destination(std::string_view url) {
    std::string host;
    if (const auto b = git_brackets(url))
        host = without_brackets(url, *b);
    else
        host = std::string(url.substr(0, url.find(':')));
    if (!take_port(host, true)) take_port(host, false);
    return host;
}

// The host of an authority "[user@]host[:port]" or "[user@][v6][:port]" as a
// helper (curl) reads it. The user part ends at the last '@' (a reader that
// split at the first would see an invalid host and connect nowhere).
std::string authority_host(std::string_view authority) {
    authority = after_user(authority);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        std::string_view inner = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (ip::parse_ipv6(inner.substr(0, inner.find('%')))) return std::string(inner);
        // git also accepts "[host:port]" around a name.
        return std::string(inner.substr(0, inner.rfind(':')));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// The hosts a helper may take from "<scheme>://<rest>": the authority ends
// at the first '/', '?' or '#'; a bracketed part ("@[" or a leading '[')
// may move that end, as git's own reading would.
void add_helper_hosts(std::string_view rest, std::vector<UrlHost>& hosts) {
    constexpr std::string_view kAuthorityEnd = "/?#";
    hosts.push_back({authority_host(rest.substr(0, rest.find_first_of(kAuthorityEnd))), false});
    if (const auto b = git_brackets(rest))
        hosts.push_back({authority_host(rest.substr(0, rest.find_first_of(kAuthorityEnd, b->close))), false});
}

UrlReading reading_of(UrlReach reach, std::vector<UrlHost> hosts = {}) {
    UrlReading r;
    r.reach = reach;
    r.hosts = std::move(hosts);
    return r;
}

PushReach reach_of(UrlReach reach, std::string host = {}, std::string why = {}) {
    PushReach r;
    r.reach = reach;
    r.host = std::move(host);
    r.why = std::move(why);
    return r;
}

UrlReading judge_hosts(std::vector<UrlHost> hosts) {
    UrlReading out;
    for (const UrlHost& h : hosts)
        if (is_this_machine_host(after_user(h.name))) return reading_of(UrlReach::ThisMachine, {h});
    for (UrlHost& h : hosts)
        if (std::find(out.hosts.begin(), out.hosts.end(), h) == out.hosts.end()) out.hosts.push_back(std::move(h));
    return out;
}

UrlReading read_scheme_url(std::string_view scheme, std::string_view url) {
    const std::string lower_scheme = text::ascii_lower(scheme);
    if (lower_scheme == "file") return reading_of(UrlReach::ThisMachine);
    const bool over_ssh = std::find(kSshSchemes.begin(), kSshSchemes.end(), lower_scheme) != kSshSchemes.end();
    std::vector<UrlHost> hosts;
    if (over_ssh || lower_scheme == kGitScheme) {
        // git decodes the whole URL before it takes the host out.
        const std::string decoded = percent_decoded(url);
        hosts.push_back({git_url_host(std::string_view(decoded).substr(scheme.size() + 3), over_ssh), over_ssh});
    } else {
        // A helper is handed the URL as written; whether it decodes the
        // host is its own affair, so both readings are weighed.
        const std::string_view rest = url.substr(scheme.size() + 3);
        add_helper_hosts(rest, hosts);
        add_helper_hosts(percent_decoded(rest), hosts);
    }
    return judge_hosts(std::move(hosts));
}

// The host ssh connects to for `destination`, through its configuration;
// none when `ssh -G` ran out of time or was stopped.
std::optional<std::string> ssh_config_host(const std::string& destination, const platform::WaitOptions& wait) {
    const std::string fallback(after_user(destination));
    if (!platform::find_program("ssh")) return fallback;
    platform::SpawnOptions o;
    o.argv = {"ssh", "-G", "--", destination};
    o.std_err = platform::Stdio::null();
    platform::CaptureOptions c;
    c.deadline = platform::deadline_after(kSshConfigLimit);
    if (wait.deadline && *wait.deadline < *c.deadline) c.deadline = wait.deadline;
    c.stop = wait.stop;
    c.max_bytes = kSshConfigCap;
    auto run = platform::run_capture(std::move(o), c);
    if (!run) return fallback;
    if (run->timed_out || run->cancelled) return std::nullopt;
    if (!run->status.success() || run->truncated) return fallback;
    for (std::string_view line : text::split(run->stdout_text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(kSshHostnameKey)) return std::string(line.substr(kSshHostnameKey.size()));
    }
    return fallback;
}

// An IPv4 address carried as ::ffff:a.b.c.d is compared as IPv4.
platform::IpAddress unmapped(const platform::IpAddress& a) {
    if (const auto* v6 = std::get_if<std::array<std::uint8_t, 16>>(&a)) {
        const std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6->begin()))
            return std::array<std::uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
    }
    return a;
}

}  // namespace

UrlReading read_push_url(std::string_view url) {
    for (int depth = 0; depth < kMaxTransportNesting; ++depth) {
        if (const auto name = transport_length(url)) {
            if (text::ascii_lower(url.substr(0, *name)) == "ext") return reading_of(UrlReach::RunsCommand);
            // The helper is given the address; judge it as git would read it.
            url.remove_prefix(*name + 2);
            continue;
        }
        if (const auto scheme = url_scheme(url)) return read_scheme_url(*scheme, url);
        // A path unless a ':' comes before any '/': then "host:path" over ssh.
        const auto colon = url.find(':');
        const auto slash = url.find('/');
        if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
            return reading_of(UrlReach::ThisMachine);
        return judge_hosts({{git_scp_destination(url), true}});
    }
    return reading_of(UrlReach::ThisMachine);
}

PushReach locate_push_url(std::string_view url, const platform::WaitOptions& wait) {
    const UrlReading reading = read_push_url(url);
    if (reading.reach != UrlReach::Elsewhere) return reach_of(reading.reach);
    std::optional<std::vector<platform::IpAddress>> own;
    for (const UrlHost& host : reading.hosts) {
        std::string name(after_user(host.name));
        if (host.over_ssh) {
            auto configured = ssh_config_host(host.name, wait);
            if (!configured)
                return reach_of(UrlReach::Undecided, host.name, "`ssh -G`: " + std::string(kNoAnswerInTime));
            name = std::move(*configured);
        }
        if (is_this_machine_host(name)) return reach_of(UrlReach::ThisMachine, name);
        const platform::HostLookup found = platform::lookup_host(name, wait);
        if (found.outcome == platform::HostLookup::Outcome::NoAddress) continue;
        if (found.outcome == platform::HostLookup::Outcome::Failed)
            return reach_of(UrlReach::Undecided, name, found.reason);
        if (found.outcome == platform::HostLookup::Outcome::TimedOut)
            return reach_of(UrlReach::Undecided, name, std::string(kNoAnswerInTime));
        if (found.outcome == platform::HostLookup::Outcome::Cancelled)
            return reach_of(UrlReach::Undecided, name, "the look-up was cancelled");
        for (const platform::IpAddress& address : found.addresses) {
            const bool local = std::visit([](const auto& a) { return ip::is_loopback_or_unspecified(a); }, address);
            if (!local && !own) {
                auto listed = platform::interface_addresses();
                // Without the list, no address can be told apart from ours.
                if (!listed) return reach_of(UrlReach::Undecided, name, listed.error().message());
                own.emplace();
                for (const auto& a : *listed) own->push_back(unmapped(a));
            }
            if (local || std::find(own->begin(), own->end(), unmapped(address)) != own->end())
                return reach_of(UrlReach::ThisMachine, name);
        }
    }
    return PushReach{};
}

}  // namespace brenwick::git
