/*
 * Checks the steps that turn a platform key into verified release bytes: naming the asset and its
 * mirrors, parsing checksum and signature documents, choosing the public key, and downloading. The
 * small parsers are tested on literal input, and the download tests run against a loopback server
 * with four mirror paths. A download takes the first mirror with a large enough payload, then
 * needs a matching SHA-256 and a signature made with the expected key. Each refusal case breaks
 * one of those conditions and expects that condition's own message.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include "support/release_server/release_server.hpp"
#include "util/hash.hpp"

namespace brenwick::updater {
namespace {

using testing::FakeReleaseServer;
using testing::ReleaseReply;
using testing::ReleaseSigner;

// The order is part of the contract, because downloads try the mirrors from first to last. The
// first two share a path layout on different hosts, and the last two add a folder.
TEST(ReleaseAsset, NamesTheFourMirrorsInOrder) {
    auto asset = release_asset_urls("linux-amd64");
    EXPECT_EQ(asset.name, "brenwick-linux-amd64");
    ASSERT_EQ(asset.urls.size(), 4u);
    EXPECT_EQ(asset.urls[0], "https://brenwick.dev/brenwick-linux-amd64");
    EXPECT_EQ(asset.urls[1], "https://downloads.brenwick.dev/brenwick-linux-amd64");
    EXPECT_EQ(asset.urls[2], "https://downloads.brenwick.dev/brenwick-releases/brenwick-linux-amd64");
    EXPECT_EQ(asset.urls[3], "https://brenwick.dev/releases/brenwick-linux-amd64");
    EXPECT_EQ(release_asset_urls("windows-amd64").name, "brenwick-windows-amd64.exe");
    auto key = update_platform().key();
    // The updater must name the platform the test runs on, so this holds on Linux with either of
    // the two processors.
    EXPECT_TRUE(key == "linux-amd64" || key == "linux-arm64") << key;
}

// The digits are returned in lower case, so 64 times 'F' comes back as 64 times 'f' and can be
// compared with a computed hash. Leading blanks and a file name after the digits are ignored,
// while 63 or 65 digits, or one 'g', give nothing.
TEST(ParseChecksumText, AcceptsOnlySixtyFourHexDigitsAsTheFirstWord) {
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {hex, hex},
        {"  " + std::string(64, 'F') + "  brenwick-linux-amd64\n", std::string(64, 'f')},
        {std::string(63, 'a'), std::nullopt},
        {std::string(65, 'a'), std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_checksum_text(c.text), c.want) << c.text;
}

// A byte order mark decides even when no content type is given; without one the charset parameter
// decides, quoted or not and in either case.
TEST(DecodeTextBody, HonoursByteOrderMarksAndUtf16Charsets) {
    std::string le = "\xFF\xFE";
    std::string be;
    std::string bare_le;
    for (char c : std::string("ab12")) {
        // For 'a' this appends 61 00 to the little-endian texts and 00 61 to the big-endian one.
        // `le` starts with its mark FF FE, while the other two have none.
        le += c, le += '\0';
        be += '\0', be += c;
        bare_le += c, bare_le += '\0';
    }
    EXPECT_EQ(decode_text_body(le, std::nullopt), "ab12");
    // Plain UTF-16 without a mark is read as big-endian.
    EXPECT_EQ(decode_text_body(be, "text/plain; charset=UTF-16"), "ab12");
    EXPECT_EQ(decode_text_body(bare_le, "text/plain; charset=\"utf-16le\""), "ab12");
    // The literal is split because a hex escape takes in as many hex digits as follow, and "ab12"
    // would become part of \xBF.
    EXPECT_EQ(decode_text_body("\xEF\xBB\xBF" "ab12", std::nullopt), "ab12");
    // Other charsets pass through as bytes, which is enough for the ASCII of hashes and base64.
    EXPECT_EQ(decode_text_body("ab12", "text/plain; charset=latin1"), "ab12");
}

TEST(DecodeBase64, IsStrict) {
    EXPECT_EQ(decode_base64("aGk="), "hi");
    EXPECT_EQ(decode_base64("aGVsbG8="), "hello");
    EXPECT_EQ(decode_base64("YWJj"), "abc");
    // These are, in order, empty text, missing padding, data after padding, too much padding, two
    // joined encodings, a blank inside, and a character outside the alphabet. Each yields nothing
    // rather than a partial result.
    for (const char* bad : {"", "aGk", "aG=k", "a===", "aGk=aGk=", "aG k=", "aGk!"})
        EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
}

// Changes one input at a time: the payload, the key, then the signature's length. The shortened
// signature must give a plain false, not an error.
TEST(ReleaseSignature, VerifiesOnlyTheSignedPayloadUnderItsKey) {
    ReleaseSigner signer, other;
    std::string payload = "release bytes";
    std::string sig = signer.sign_raw(payload);
    EXPECT_TRUE(verify_release_signature(payload, sig, signer.public_key_raw()));
    EXPECT_FALSE(verify_release_signature(payload + "!", sig, signer.public_key_raw()));
    EXPECT_FALSE(verify_release_signature(payload, sig, other.public_key_raw()));
    EXPECT_FALSE(verify_release_signature(payload, sig.substr(1), signer.public_key_raw()));
}

// The steps share one process-wide variable, so it is cleared first to ignore the caller's
// environment and again at the end to leave no key behind for later tests.
TEST(ReleasePublicKey, BuiltInByDefaultAndAVariableThatHoldsNoKeyFailsClosed) {
    ::unsetenv(kReleaseKeyVariable);
    auto builtin = release_public_key();
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(builtin->size(), 32u);

    ReleaseSigner signer;
    ::setenv(kReleaseKeyVariable, signer.public_key_base64().c_str(), 1);
    EXPECT_EQ(release_public_key(), signer.public_key_raw());
    ::setenv(kReleaseKeyVariable, "not-a-key", 1);
    // A value that holds no key does not fall back to the built-in one, so a mistyped override
    // stops updates instead of quietly trusting another key.
    EXPECT_FALSE(release_public_key().has_value());
    ::unsetenv(kReleaseKeyVariable);
}

// Four mirrors on one loopback server; each test publishes what it needs.
struct Mirrors {
    FakeReleaseServer server;
    std::vector<std::string> urls;
    Mirrors() {
        // Mirrors count from 1 but the vector from 0, so "/m3/brenwick" is urls[2].
        for (int i = 1; i <= 4; ++i) urls.push_back(server.base_url() + path(i));
    }
    static std::string path(int i) { return "/m" + std::to_string(i) + "/brenwick"; }
    // An empty suffix publishes the payload itself; ".sha256" and ".sig" publish its companions.
    void put(int i, std::string_view suffix, std::string body) { server.serve(path(i) + std::string(suffix), {200, std::move(body)}); }
    // A payload with its checksum and signature at mirror `i`.
    void publish(int i, const std::string& payload, const ReleaseSigner& by) {
        put(i, "", payload);
        put(i, ".sha256", testing::checksum_document(payload, "brenwick"));
        put(i, ".sig", by.sign_document(payload));
    }
};

// Keeps the fixture's signer as the expected key, so a case fails the signature check simply by
// publishing with a different signer.
class DownloadTest : public ::testing::Test {
protected:
    // The nullopt is the card width, and without one the download prints nothing. The mirrors are
    // a parameter so that a test can pass a set of its own.
    Result<DownloadedRelease> download(const Mirrors& m) {
        return download_release(client, m.urls, signer.public_key_raw(), std::nullopt);
    }

    Mirrors mirrors;
    // A reference into `mirrors`, so it has to be declared after that member: members are
    // initialised in the order of declaration.
    std::vector<std::string>& urls = mirrors.urls;
    http::HttpClient client;
    ReleaseSigner signer;
    const std::string payload = testing::script_release("1.4.0");
};

// Mirror 1 publishes nothing, mirror 2 is too small, and mirror 3 is the first usable one.
TEST_F(DownloadTest, SkipsBrokenAndSmallMirrorsAndAsksTheWinnerFirst) {
    mirrors.put(2, "", std::string(kMinPayloadBytes, 'x'));  // exactly the floor: too small
    mirrors.publish(3, payload, signer);
    auto got = download(mirrors);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes, payload);
    EXPECT_EQ(got->mirror, urls[2]);
    EXPECT_EQ(got->sha256, hash::sha256_hex(payload));
    auto log = mirrors.server.requests();
    auto at = std::find(log.begin(), log.end(), "127.0.0.1/m3/brenwick.sha256");
    ASSERT_NE(at, log.end());
    // The log ends with the winner's .sha256 and .sig, so the checksum request is second from the
    // end. A distance above 2 would mean that another request came after or between them.
    EXPECT_EQ(log.end() - at, 2) << "the winner's checksum and signature are asked before any other mirror";
}

TEST_F(DownloadTest, PayloadsFromJustAboveTheFloorToTheProgramsOwnSizeAreAccepted) {
    // The floor itself is refused in the test above, so one byte more is the smallest size
    // accepted.
    for (std::size_t size : {kMinPayloadBytes + 1, testing::kProgramSizedRelease}) {
        const std::string release = testing::script_release("1.4.0", size);
        mirrors.publish(1, release, signer);
        auto got = download(mirrors);
        ASSERT_TRUE(got.has_value()) << size << ": " << got.error().message();
        EXPECT_EQ(got->bytes.size(), release.size());
    }
}

// The expected texts are compared whole, which shows which check refused the release and not
// merely that one did.
TEST_F(DownloadTest, RefusesWhatFailsEitherCheck) {
    ReleaseSigner intruder;
    const std::string sum = testing::checksum_document(payload, "brenwick");
    struct Case {
        const char* name;
        std::function<void(Mirrors&)> publish;
        std::string_view error;
    } cases[] = {
        {"no mirror", [](Mirrors&) {}, kNoMirrorText},
        {"no checksum", [&](Mirrors& m) { m.put(1, "", payload); }, kChecksumMissingText},
        {"malformed checksum",
         [&](Mirrors& m) {
             m.put(1, "", payload);
             // A document that does not parse counts as a missing checksum, not as a mismatch.
             m.put(1, ".sha256", std::string(63, 'a'));
         },
         kChecksumMissingText},
        {"checksum of another file",
         [&](Mirrors& m) {
             m.put(1, "", payload);
             // A well-formed checksum of other bytes is a mismatch, and it is reported even though
             // the signature beside it is right.
             m.put(1, ".sha256", testing::checksum_document("other", "brenwick"));
             m.put(1, ".sig", signer.sign_document(payload));
         },
         kChecksumMismatchText},
        {"no signature",
         [&](Mirrors& m) {
             m.put(1, "", payload);
             m.put(1, ".sha256", sum);
         },
         kSignatureMissingText},
        {"signature that is no signature",
         [&](Mirrors& m) {
             m.put(1, "", payload);
             m.put(1, ".sha256", sum);
             // As with the checksum, a document that yields no usable signature is reported like
             // an absent one.
             m.put(1, ".sig", "c2hvcnQ=\n");
         },
         kSignatureMissingText},
        // A mirror under someone else's control: matching checksum, own signature.
        {"signed by another key", [&](Mirrors& m) { m.publish(1, payload, intruder); }, kSignatureMismatchText},
    };
    Mirrors m;
    for (const auto& c : cases) {
        // Drops the replies of the case before. Without it, "no signature" would still be served
        // the .sig published two cases earlier.
        m.server.reset();
        c.publish(m);
        auto got = download(m);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
        EXPECT_TRUE(got.error().is(ErrorKind::Refused) || got.error().is(ErrorKind::NotFound)) << c.name;
    }
}

TEST_F(DownloadTest, PrintsOnlyIntoACard) {
    mirrors.publish(1, payload, signer);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(download(mirrors).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    // The 80 is the card width that turns printing on. The release and the mirrors are the same as
    // in the silent download above.
    ASSERT_TRUE(download_release(client, urls, signer.public_key_raw(), 80).has_value());
    std::string card = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(card.find("Querying mirror: " + urls[0]), std::string::npos) << card;
    EXPECT_NE(card.find("[PASSED] Cryptographic integrity confirmed."), std::string::npos) << card;
    EXPECT_NE(card.find("[PASSED] Release signature verified."), std::string::npos) << card;
}

TEST_F(DownloadTest, StopsAtTheStopToken) {
    // A complete, valid release is in place, so the stop token is the one reason left for the
    // download to fail.
    mirrors.publish(1, payload, signer);
    std::stop_source stop;
    // Stopped before the call begins, which makes the outcome independent of timing.
    stop.request_stop();
    auto got = download_release(client, urls, signer.public_key_raw(), std::nullopt, stop.get_token());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace brenwick::updater
