/*
 * Exercises the outbound URL gate without any network: the text check on a URL, the check on a raw
 * connect address, the redirect rule, query encoding and the joining of several fetches. The text
 * check returns a flag and one string, which is the normalised host when allowed and the refusal
 * message otherwise. The address check and the redirect rule return an empty optional to let a
 * connection go on. The redirect rule combines a hop limit with the same text check on the new
 * target.
 */
#include "tools/url_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace brenwick::tools {
namespace {

// Compares whole messages, so a URL must be refused by the expected rule and not merely by some
// rule.
TEST(ValidateOutboundUrl, RefusesEveryLocalPrivateAndLooseForm) {
    struct Case {
        std::string url;
        std::string message;  // empty: allowed
    };
    // Numeric hosts are judged by the address they stand for. 2130706433 is 127 * 16777216 + 1,
    // hence 127.0.0.1. In 0x7f.1 the first part is 127 and the last part fills the remaining three
    // bytes. In 0177.0.0.1 the leading zero means octal, again 127. The messages keep the host as
    // written, lower-cased and without its trailing dot, and add the decoded address.
    const Case cases[] = {
        {"ftp://example.com/", "Security Gate: 'ftp://example.com/' is not a valid HTTP/HTTPS URL"},
        {"example.com", "Security Gate: 'example.com' is not a valid HTTP/HTTPS URL"},
        {"http://exa mple.com/", "Security Gate: 'http://exa mple.com/' is not a valid HTTP/HTTPS URL"},
        {"http://a.\tcom/", "Security Gate: 'http://a.\tcom/' is not a valid HTTP/HTTPS URL"},
        {"   ", "Security Gate: '   ' is not a valid HTTP/HTTPS URL"},
        {"http://", "Security Gate: URL 'http://' is missing a host"},
        {"https:///path", "Security Gate: URL 'https:///path' is missing a host"},
        {"http://.:80/", "Security Gate: URL 'http://.:80/' is missing a host"},
        {"http://user:pw@Example.com/",
         "Security Gate: Userinfo '@' in URL authority 'user:pw@Example.com' is blocked (SSRF guard)."},
        {"http://a.com:0/", "Security Gate: Invalid port in 'http://a.com:0/'"},
        {"http://a.com:65536/", "Security Gate: Invalid port in 'http://a.com:65536/'"},
        {"http://a.com:/", "Security Gate: Invalid port in 'http://a.com:/'"},
        {"http://a.com:+80/", "Security Gate: Invalid port in 'http://a.com:+80/'"},
        {"http://::1/", "Security Gate: Unbracketed IPv6 or malformed host '::1' is blocked."},
        {"http://a:b:c/", "Security Gate: Unbracketed IPv6 or malformed host 'a:b:c' is blocked."},
        {"http://[::1]/", "Security Gate: Host '[::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[::ffff:127.0.0.1]/",
         "Security Gate: Host '[::ffff:127.0.0.1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[::]/", "Security Gate: Host '[::]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[fe80::1]/", "Security Gate: Host '[fe80::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[fd00::1]/", "Security Gate: Host '[fd00::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[ff02::1]/", "Security Gate: Host '[ff02::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[2001:db8::1]/",
         "Security Gate: Host '[2001:db8::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[100::1]/", "Security Gate: Host '[100::1]' is blocked (private, loopback, or reserved IPv6 address)."},
        {"http://[fe80::1%25eth0]/", "Security Gate: Zone-scoped IPv6 host '[fe80::1%25eth0]' is blocked (private/local scope)."},
        {"http://[zz]/", "Security Gate: Invalid IPv6 literal '[zz]' in URL."},
        {"http://[::1", "Security Gate: Malformed IPv6 authority in 'http://[::1'"},
        {"http://[::1]x/", "Security Gate: Malformed port in 'http://[::1]x/'"},
        {"http://[2606:4700::1]:0/", "Security Gate: Invalid port in 'http://[2606:4700::1]:0/'"},
        {"http://127.0.0.1/", "Security Gate: Host '127.0.0.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://2130706433/", "Security Gate: Host '2130706433' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://0x7f.1/", "Security Gate: Host '0x7f.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://0177.0.0.1/", "Security Gate: Host '0177.0.0.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://127.1/", "Security Gate: Host '127.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://127.0.0.1./", "Security Gate: Host '127.0.0.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://10.1.2.3/", "Security Gate: Host '10.1.2.3' (resolved IPv4 10.1.2.3) is blocked (private, loopback, or reserved address)."},
        {"http://172.31.0.1/", "Security Gate: Host '172.31.0.1' (resolved IPv4 172.31.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://192.168.1.1./", "Security Gate: Host '192.168.1.1' (resolved IPv4 192.168.1.1) is blocked (private, loopback, or reserved address)."},
        {"http://169.254.169.254/", "Security Gate: Host '169.254.169.254' (resolved IPv4 169.254.169.254) is blocked (private, loopback, or reserved address)."},
        {"http://100.64.0.1/", "Security Gate: Host '100.64.0.1' (resolved IPv4 100.64.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://0.0.0.0/", "Security Gate: Host '0.0.0.0' (resolved IPv4 0.0.0.0) is blocked (private, loopback, or reserved address)."},
        {"http://255.255.255.255/", "Security Gate: Host '255.255.255.255' (resolved IPv4 255.255.255.255) is blocked (private, loopback, or reserved address)."},
        {"http://224.0.0.1/", "Security Gate: Host '224.0.0.1' (resolved IPv4 224.0.0.1) is blocked (private, loopback, or reserved address)."},
        {"http://localhost/", "Security Gate: Host 'localhost' is blocked (private, internal, or loopback hostname)."},
        {"http://LOCALHOST./", "Security Gate: Host 'localhost' is blocked (private, internal, or loopback hostname)."},
        {"http://printer.local/", "Security Gate: Host 'printer.local' is blocked (private, internal, or loopback hostname)."},
        {"http://db.internal/", "Security Gate: Host 'db.internal' is blocked (private, internal, or loopback hostname)."},
        {"http://a.localdomain/", "Security Gate: Host 'a.localdomain' is blocked (private, internal, or loopback hostname)."},
        {"http://home.arpa/", "Security Gate: Host 'home.arpa' is blocked (private, internal, or loopback hostname)."},
        {"http://x.home.arpa/", "Security Gate: Host 'x.home.arpa' is blocked (private, internal, or loopback hostname)."},
        {"http://intranet/", "Security Gate: Host 'intranet' is blocked (private, internal, or loopback hostname)."},
    };
    for (const auto& c : cases) {
        GateResult r = validate_outbound_url(c.url);
        EXPECT_FALSE(r.allowed) << c.url;
        EXPECT_EQ(r.host_or_message, c.message) << c.url;
    }
}

TEST(ValidateOutboundUrl, AdmitsPublicHostsAndNormalisesThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"  HtTpS://Example.COM/x  ", "example.com"},
        {"http://a.com:65535/", "a.com"},
        {"http://[2606:4700::1]/", "[2606:4700::1]"},
        {"http://172.32.0.1/", "172.32.0.1"},
        {"http://8.8.8.8/", "8.8.8.8"},
        {"http://192.0.0.1/", "192.0.0.1"},
        {"http://localhost.example.com/", "localhost.example.com"},
        {"http://1.2.3.4.5/", "1.2.3.4.5"},
        {"http://999.1.1.1/", "999.1.1.1"},
    };
    for (const auto& [url, host] : cases) {
        GateResult r = validate_outbound_url(url);
        EXPECT_TRUE(r.allowed) << url << ": " << r.host_or_message;
        // On success the same field that carries messages holds the host, without scheme, port or
        // path.
        EXPECT_EQ(r.host_or_message, host);
    }
}

TEST(ConnectAddressCheck, CoversBothFamilies) {
    // Raw address bytes in network order. No family is passed, so the length has to tell them
    // apart: 4 bytes for IPv4, 16 for IPv6.
    const unsigned char loop4[] = {127, 0, 0, 1};
    const unsigned char pub4[] = {93, 184, 216, 34};
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    // With the empty fallback, a missing refusal fails the comparison instead of reading an empty
    // optional.
    EXPECT_TRUE(vet_connect_address(loop4).value_or("").starts_with("Security Gate: "));
    EXPECT_FALSE(vet_connect_address(pub4).has_value());
    EXPECT_TRUE(vet_connect_address(mapped).has_value());
}

TEST(RedirectPolicy, FollowsFourAndRefusesTheFifthOrABlockedHop) {
    // The list holds the URLs fetched so far, the first page included. Four entries mean three
    // redirects were followed, so the next is the fourth and allowed; with five entries the next
    // would be the fifth.
    std::vector<std::string> visited{"http://a.com/1", "http://a.com/2", "http://a.com/3", "http://a.com/4"};
    EXPECT_FALSE(check_redirect_attempt("http://a.com/5", visited).has_value());
    visited.push_back("http://a.com/5");
    EXPECT_EQ(check_redirect_attempt("http://a.com/6", visited), "Too many HTTP redirects");
    // One earlier URL is far below the limit, so this refusal can come only from checking the
    // target itself.
    EXPECT_EQ(check_redirect_attempt("http://127.0.0.1/", {"http://a.com/"}),
              "Security Gate: Host '127.0.0.1' (resolved IPv4 127.0.0.1) is blocked (private, loopback, or reserved "
              "address).");
}

TEST(EncodeQueryComponent, KeepsUnreservedAndEscapesTheRest) {
    // Form-style encoding: the space becomes + and not %20, the two bytes of ü are escaped one by
    // one, and ~ stays as it is.
    EXPECT_EQ(encode_query_component("a b&c/\xC3\xBC~"), "a+b%26c%2F%C3%BC~");
}

TEST(JoinDeveloperSourceFetches, AnswersInRequestOrder) {
    // Atomic, so the count holds even when the fetches run on several threads.
    std::atomic<int> running{0};
    // Builds a deferred fetch; status 0 plays a fetch that failed. The status is captured by value
    // because the parameter is gone when the fetch runs, while the counter is shared by reference
    // and outlives the join.
    auto make = [&](std::uint16_t status) -> PendingFetch {
        return [&running, status]() -> std::optional<FetchedText> {
            ++running;
            if (status == 0) return std::nullopt;
            return FetchedText{status, "x"};
        };
    };
    auto answers = join_developer_source_fetches(make(200), make(0), make(403));
    // The fetch without a result does not keep the others from running.
    EXPECT_EQ(running.load(), 3);
    // Slots follow argument order. The failed fetch leaves its own slot empty and does not shift
    // the third one forward, and a 403 counts as an answer, with its status kept.
    EXPECT_EQ(answers[0]->status, 200);
    EXPECT_FALSE(answers[1].has_value());
    EXPECT_EQ(answers[2]->status, 403);
}

}  // namespace
}  // namespace brenwick::tools
