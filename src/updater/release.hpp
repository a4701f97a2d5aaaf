#pragma once
// Release files: where the executable for this platform is published, and the
// verified download. A payload leaves `download_release` only after two
// checks have passed: its SHA-256 equals the checksum published next to it
// (u + ".sha256"), and an Ed25519 signature published next to it (u + ".sig",
// base64 of 64 bytes) verifies against the release key. A checksum alone only
// proves the file is the one the mirror meant to serve; the signature proves
// who made it. Either check missing or failing refuses the payload.
//
// Nothing here writes to disk. Requests run one after another on the caller's
// client and end early when the stop token stops; a stop gives kind
// Cancelled, never a fall-through to the next mirror.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error.hpp"

namespace brenwick::updater {

// Hosts the release files are served from: constants of the build, so no
// setting or environment can point the updater at another server.
inline constexpr const char* kSiteHost = "brenwick.dev";
inline constexpr const char* kDownloadHost = "downloads.brenwick.dev";

// Size limits of what the updater reads from the network.
// A release executable: the bulk download limit, far above the program's own
// size (tens of megabytes), which the API reply limit is not.
inline constexpr std::size_t kPayloadCap = http::kBulkReplyLimit;
inline constexpr std::size_t kSmallDocCap = 64u << 10;   // .sha256 / .sig documents
inline constexpr std::size_t kMetadataCap = 1u << 20;    // version documents
// A payload must be larger than this to count as an executable at all: an
// error page served with status 200 is smaller.
inline constexpr std::size_t kMinPayloadBytes = 1'000'000;

// The environment variable that names another release key (base64 of the raw
// 32-byte Ed25519 public key), for builds published under a different key.
inline constexpr const char* kReleaseKeyVariable = "BRENWICK_UPDATE_PUBLIC_KEY";

struct PlatformPair {
    std::string os;    // "linux"
    std::string arch;  // "amd64", "arm64"
    std::string key() const { return os + "-" + arch; }
};
PlatformPair update_platform();

struct ReleaseAsset {
    std::string name;               // "brenwick-linux-amd64"
    std::vector<std::string> urls;  // the four mirrors, in their fixed order
};
ReleaseAsset release_asset_urls(std::string_view platform_key);

// The checksum in a checksum document: its first word, lower-cased, when that
// is exactly 64 hexadecimal digits.
std::optional<std::string> parse_checksum_text(std::string_view text);

// A text body as characters: a byte-order mark (UTF-8, UTF-16) or a UTF-16
// charset in `content_type` decides the decoding; other bodies are taken as
// they are (the documents read here are ASCII). Characters outside ASCII in
// UTF-16 become "?".
std::string decode_text_body(std::string_view body, std::optional<std::string_view> content_type);

// A GET whose body may not exceed `cap` bytes; a longer body fails the request
// (kind InvalidData) instead of filling memory.
Result<http::HttpResponse> get_capped(const http::HttpClient& client, const std::string& url, std::size_t cap,
                                      std::stop_token stop);

// The first valid checksum published at u + ".sha256" for the URLs in order,
// or none. Unreachable and malformed documents are skipped.
std::optional<std::string> fetch_release_checksum(const http::HttpClient& client, const std::vector<std::string>& urls,
                                                  std::stop_token stop = {});

// The release key: the built-in one, or the one named by kReleaseKeyVariable.
// A variable that holds no valid key is an error, never a silent fallback.
Result<std::string> release_public_key();

// The library the signature check opens when a release is first verified.
inline constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

// Whether the signature check can run here; the error names the library and
// the loader's reason ("The crypto library libcrypto.so.3 could not be
// loaded: …"). Cheap after the first call.
Result<void> signature_checks_available();

// True when `signature` (64 raw bytes) is a valid Ed25519 signature of
// `payload` under `public_key` (32 raw bytes); false also when the crypto
// library cannot be loaded, so nothing unverified is ever accepted.
bool verify_release_signature(std::string_view payload, std::string_view signature, std::string_view public_key);

// Strict base64 (padding required, no white space inside); none when malformed.
std::optional<std::string> decode_base64(std::string_view text);

struct DownloadedRelease {
    std::string bytes;
    std::string mirror;  // the URL the payload came from
    std::string sha256;  // the verified checksum
};

// Error texts of a refused download, shared with the tests that look for them.
inline constexpr std::string_view kNoMirrorText = "Could not download pre-compiled binary from remote mirrors.";
inline constexpr std::string_view kChecksumMissingText =
    "Cryptographic integrity verification failed: .sha256 checksum unavailable fail-closed";
inline constexpr std::string_view kChecksumMismatchText =
    "SHA-256 verification failed: computed binary digest does not match expected release checksum";
inline constexpr std::string_view kSignatureMissingText =
    "Signature verification failed: .sig release signature unavailable fail-closed";
inline constexpr std::string_view kSignatureMismatchText =
    "Signature verification failed: release signature does not match the release key";

// Tries the mirrors in order until one serves a payload larger than
// kMinPayloadBytes, then verifies it (checksum, then signature; the winning
// mirror's documents are asked first). With a card width every step is
// printed as a line of the caller's card; without one nothing is printed.
// Failures are kind Refused (verification), NotFound (no mirror) or
// Cancelled (the stop token).
Result<DownloadedRelease> download_release(const http::HttpClient& client, const std::vector<std::string>& urls,
                                           std::string_view public_key, std::optional<std::size_t> card_width,
                                           std::stop_token stop = {});

}  // namespace brenwick::updater
