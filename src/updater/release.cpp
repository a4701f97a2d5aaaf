/*
 * Downloads a release of the program and hands it back only after its SHA-256 and its Ed25519
 * signature have both been checked. The download walks a list of mirror addresses until one
 * delivers a payload of plausible size. The checksum and signature are small text documents found
 * by adding ".sha256" and ".sig" to the same addresses, and they pass through a size cap and a
 * text decoder before being parsed. Signature checks call libcrypto through function pointers that
 * are resolved once and shared by the whole process. That library has to load before a download
 * begins, so a system without it is told at once.
 */
#include "updater/release.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/shared_library.hpp"

#include <algorithm>
#include <memory>

#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "util/env.hpp"
#include "util/hash.hpp"
#include "util/terminal_text.hpp"

namespace brenwick::updater {

namespace {

// The key the maker's releases are signed with (raw Ed25519 public key).
constexpr std::string_view kBuiltinReleaseKey = "XrpVyEZv7oGHmYUoAIfzu0j1pz52VdbxMgMzWPmeYV0=";

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;

// Takes plain char and compares literally, so bytes above 0x7F are simply not spaces, and neither
// the locale nor the sign of char matters.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ok_status(int status) { return status >= 200 && status <= 299; }

// Touches A to Z only and leaves other bytes as they are, so the result has the same length as the
// input.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Progress lines of the download, printed only into a card.
class Progress {
public:
    // With no width the object stays silent: both print methods return at once, so the download
    // code can report progress without asking whether a card exists.
    explicit Progress(std::optional<size_t> width) : width_(width) {}

    void line(std::string_view indent, std::string_view symbol, const tui::Style& symbol_style, std::string_view text,
              const tui::Style& text_style) const {
        if (!width_) return;
        tui::print_card_paragraph(*width_, fmt::format("{}{} {}", indent, tui::paint(symbol, symbol_style),
                                                       tui::paint(text, text_style)));
    }
    void row(std::string_view label, std::string_view value, const tui::Style& value_style) const {
        if (!width_) return;
        tui::print_card_field(*width_, tui::paint(label, tui::dimmed()), tui::paint(value, value_style));
    }

private:
    std::optional<size_t> width_;
};

constexpr std::string_view kBullet = "  ";
constexpr std::string_view kDetail = "    ";
const tui::Style kMuted = tui::fg(tui::palette::kMutedText);
const tui::Style kPlainWhite = tui::fg(tui::palette::kWhite);
const tui::Style kBright = tui::fg(tui::palette::kBrightWhite);
const tui::Style kBrightBold = tui::bold(tui::palette::kBrightWhite);

// The other candidates after `first`, without repeats.
std::vector<std::string> candidates_from(const std::string& first, const std::vector<std::string>& urls) {
    // The mirror that delivered the payload goes first, since its checksum and signature most
    // likely belong to the same release. For first = B and urls = A, B, C the result is B, A, C.
    std::vector<std::string> out{first};
    for (const auto& u : urls)
        if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
    return out;
}

// Missing means that no candidate gave a well-formed signature; Mismatch means that at least one
// did but none fitted the payload. The caller reports the two differently and refuses the release
// in both cases.
enum class SignatureOutcome { Verified, Missing, Mismatch, Cancelled };

SignatureOutcome check_signature(const http::HttpClient& client, const std::vector<std::string>& urls,
                                 std::string_view payload, std::string_view key, std::stop_token stop) {
    bool seen = false;
    for (const auto& u : urls) {
        auto reply = get_capped(client, u + ".sig", kSmallDocCap, stop);
        if (!reply) {
            // Cancellation is the one error that ends the search. Other failures only rule out
            // this mirror, and the next one is asked.
            if (reply.error().is(ErrorKind::Cancelled)) return SignatureOutcome::Cancelled;
            continue;
        }
        if (!ok_status(reply->status)) continue;
        std::string text = decode_text_body(reply->body, reply->header("content-type"));
        // decode_base64 accepts no white space, so the newline that usually ends a text file has
        // to be trimmed first. A body of nothing but spaces becomes empty and is rejected there.
        size_t b = 0, e = text.size();
        while (b < e && is_space(text[b])) ++b;
        while (e > b && is_space(text[e - 1])) --e;
        auto raw = decode_base64(std::string_view(text).substr(b, e - b));
        // Checked before `seen` is set, so a 2xx reply that is really a web page or a cut-off file
        // counts as no signature rather than a wrong one.
        if (!raw || raw->size() != kEd25519SignatureBytes) continue;
        seen = true;
        // The key decides: any mirror's valid signature proves the payload,
        // and a stale or forged one elsewhere changes nothing.
        if (verify_release_signature(payload, *raw, key)) return SignatureOutcome::Verified;
    }
    return seen ? SignatureOutcome::Mismatch : SignatureOutcome::Missing;
}

}  // namespace

// The answer is fixed at compile time by the architecture the program is built for, not by asking
// the running machine.
PlatformPair update_platform() {
#if defined(__aarch64__)
    return {"linux", "arm64"};
#else
    return {"linux", "amd64"};
#endif
}

ReleaseAsset release_asset_urls(std::string_view platform_key) {
    // Takes the part before the first dash, or the whole key when there is none. "linux-amd64"
    // gives "brenwick-linux-amd64", while "windows-amd64" gives "brenwick-windows-amd64.exe".
    std::string_view os = platform_key.substr(0, platform_key.find('-'));
    ReleaseAsset asset;
    asset.name = fmt::format("brenwick-{}{}", platform_key, os == "windows" ? ".exe" : "");
    // The order matters: download_release tries the addresses from first to last and stops at the
    // first usable payload.
    asset.urls = {
        fmt::format("https://{}/{}", kSiteHost, asset.name),
        fmt::format("https://{}/{}", kDownloadHost, asset.name),
        fmt::format("https://{}/brenwick-releases/{}", kDownloadHost, asset.name),
        fmt::format("https://{}/releases/{}", kSiteHost, asset.name),
    };
    return asset;
}

std::optional<std::string> parse_checksum_text(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && is_space(text[b])) ++b;
    size_t e = b;
    while (e < text.size() && !is_space(text[e])) ++e;
    std::string token = lower_ascii(text.substr(b, e - b));
    if (token.size() != 64) return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return token;
}

// Turns a small downloaded document into single-byte text, whichever encoding it was saved in. A
// byte-order mark wins over the Content-Type header, and with neither the bytes pass through
// unchanged.
std::string decode_text_body(std::string_view body, std::optional<std::string_view> content_type) {
    enum class Enc { Bytes, Utf16Le, Utf16Be } enc = Enc::Bytes;
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        enc = Enc::Utf16Le;
        body.remove_prefix(2);
    } else if (body.starts_with("\xFE\xFF")) {
        enc = Enc::Utf16Be;
        body.remove_prefix(2);
    } else if (content_type) {
        // Lowered first, so that "Charset=UTF-16LE" is recognised too. The 8 skipped below is the
        // length of "charset=", and an opening quote after it is dropped.
        std::string ct = lower_ascii(*content_type);
        size_t at = ct.find("charset=");
        if (at != std::string::npos) {
            std::string_view cs = std::string_view(ct).substr(at + 8);
            if (cs.starts_with("\"")) cs.remove_prefix(1);
            // Without a byte-order mark UTF-16 is big-endian unless named otherwise.
            if (cs.starts_with("utf-16le")) enc = Enc::Utf16Le;
            else if (cs.starts_with("utf-16")) enc = Enc::Utf16Be;
        }
    }
    if (enc == Enc::Bytes) return std::string(body);
    std::string out;
    out.reserve(body.size() / 2);
    // Takes two bytes per step; an odd byte at the end is ignored. `lo` is the first byte of the
    // pair and `hi` the second, whatever the byte order: 61 00 in little-endian and 00 61 in
    // big-endian both give 0x61, "a".
    for (size_t i = 0; i + 1 < body.size(); i += 2) {
        unsigned lo = static_cast<unsigned char>(body[i]), hi = static_cast<unsigned char>(body[i + 1]);
        unsigned unit = enc == Enc::Utf16Le ? (hi << 8 | lo) : (lo << 8 | hi);
        // Checksums and base64 are pure ASCII, so nothing useful is lost here. The "?" belongs to
        // neither alphabet, which makes the later parsers reject such text instead of misreading
        // it.
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}

// Fetches a document while holding at most `cap` bytes of it. The HTTP status is not judged here:
// an error page comes back as a normal reply, so callers must test the status themselves.
Result<http::HttpResponse> get_capped(const http::HttpClient& client, const std::string& url, std::size_t cap,
                                      std::stop_token stop) {
    std::string body;
    bool too_large = false;
    http::RequestOptions options;
    options.on_body_chunk = [&](const http::HttpResponse&, std::string_view chunk) {
        // Written as a subtraction because body.size() never exceeds cap, so it cannot wrap,
        // whereas adding the two sizes could. With cap 10 and 8 bytes held, a chunk of 3 is
        // refused because 3 > 2.
        if (chunk.size() > cap - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto reply = client.request("GET", url, {}, {}, std::move(stop), options);
    // Tested before the reply, so that the caller learns of the size limit whatever the client
    // reports for a transfer our own callback stopped.
    if (too_large) return fail(ErrorKind::InvalidData, fmt::format("response larger than {} bytes", cap));
    if (!reply) return reply;
    reply->body = std::move(body);
    return reply;
}

// Returns the first checksum that parses; mirrors that fail, answer outside 2xx or send something
// else are skipped. None can also mean that a stop was requested, so the caller has to look at its
// token to tell the two apart.
std::optional<std::string> fetch_release_checksum(const http::HttpClient& client, const std::vector<std::string>& urls,
                                                  std::stop_token stop) {
    for (const auto& u : urls) {
        if (stop.stop_requested()) return std::nullopt;
        auto reply = get_capped(client, u + ".sha256", kSmallDocCap, stop);
        if (!reply || !ok_status(reply->status)) continue;
        if (auto sum = parse_checksum_text(decode_text_body(reply->body, reply->header("content-type")))) return sum;
    }
    return std::nullopt;
}

// Strict decoder: padding is required, and white space or any foreign character fails the whole
// text. Four characters of 6 bits make three bytes: "TWFu" has the values 19, 22, 5, 46, which
// join to 0x4D616E, "Man".
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding is allowed only in the last two places of the last group. Elsewhere "="
            // falls through to value(), which returns -1 and so rejects the text.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(n >> 16 & 0xFF));
        // Each "=" takes one byte off the group: "TQ==" yields only "M". A 32-byte key is
        // therefore 44 characters with one "=", and a 64-byte signature 88 characters with two.
        if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

Result<std::string> release_public_key() {
    std::string_view text = kBuiltinReleaseKey;
    auto chosen = env::get_nonblank(kReleaseKeyVariable);
    // `text` may now point into `chosen`, so `chosen` has to live until decoding is done. A set
    // variable replaces the built-in key entirely: if it does not decode to 32 bytes the result is
    // an error, not a return to the built-in key.
    if (chosen) text = *chosen;
    auto raw = decode_base64(text);
    if (!raw || raw->size() != kEd25519KeyBytes) {
        return fail(ErrorKind::InvalidData,
                    fmt::format("{} does not hold a release key (base64 of a 32-byte Ed25519 public key)",
                                chosen ? kReleaseKeyVariable : "The built-in release key"));
    }
    return *raw;
}

namespace {

// The few libcrypto functions a signature check calls. The library is opened
// the first time a release is verified: linked in, its tables would be
// relocated at every start of the program for a check that runs once.
struct CryptoLibrary {
    // These types must match the OpenSSL declarations exactly, as calling through a pointer of
    // another type is undefined behaviour.
    EVP_PKEY* (*pkey_new_raw_public_key)(int, ENGINE*, const unsigned char*, size_t) = nullptr;
    void (*pkey_free)(EVP_PKEY*) = nullptr;
    EVP_MD_CTX* (*md_ctx_new)() = nullptr;
    void (*md_ctx_free)(EVP_MD_CTX*) = nullptr;
    int (*digest_verify_init)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*) = nullptr;
    int (*digest_verify)(EVP_MD_CTX*, const unsigned char*, size_t, const unsigned char*, size_t) = nullptr;
};

Result<const CryptoLibrary*> load_crypto_library() {
    auto handle = platform::SharedLibrary::open(kCryptoLibraryName);
    if (!handle) {
        return fail(ErrorKind::NotFound, fmt::format("The crypto library {} could not be loaded: {}", kCryptoLibraryName,
                                                     handle.error().message()));
    }
    // Static because callers keep the returned pointer for the life of the process. It is filled
    // only through crypto_library(), which runs this function once.
    static CryptoLibrary lib;
    std::string missing;
    handle->resolve("EVP_PKEY_new_raw_public_key", lib.pkey_new_raw_public_key, missing);
    handle->resolve("EVP_PKEY_free", lib.pkey_free, missing);
    handle->resolve("EVP_MD_CTX_new", lib.md_ctx_new, missing);
    handle->resolve("EVP_MD_CTX_free", lib.md_ctx_free, missing);
    handle->resolve("EVP_DigestVerifyInit", lib.digest_verify_init, missing);
    handle->resolve("EVP_DigestVerify", lib.digest_verify, missing);
    // One absent function fails the whole load, so code that gets the table can call its entries
    // without testing each for null.
    if (!missing.empty()) {
        return fail(ErrorKind::NotFound,
                    fmt::format("The crypto library {} could not be loaded: it lacks {}", kCryptoLibraryName, missing));
    }
    return &lib;
}

const Result<const CryptoLibrary*>& crypto_library() {
    // The language runs this initialiser once even when several threads arrive together. A failure
    // is kept as well, so a library that could not be loaded is not tried again until the program
    // restarts.
    static const Result<const CryptoLibrary*> loaded = load_crypto_library();
    return loaded;
}

}  // namespace

Result<void> signature_checks_available() {
    if (const auto& loaded = crypto_library(); !loaded) return fail(loaded.error());
    return {};
}

bool verify_release_signature(std::string_view payload, std::string_view signature, std::string_view public_key) {
    // Sizes are checked first, so wrong lengths are turned down without loading the library.
    if (signature.size() != kEd25519SignatureBytes || public_key.size() != kEd25519KeyBytes) return false;
    const auto& loaded = crypto_library();
    if (!loaded) return false;  // no library, no proof: the release is refused
    const CryptoLibrary& crypto = **loaded;
    // Declared before the context, so it is destroyed after it: the context that uses the key goes
    // first.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        crypto.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        crypto.pkey_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(crypto.md_ctx_new(), crypto.md_ctx_free);
    // Ed25519 hashes internally, so OpenSSL requires the digest argument to be null here and the
    // message to be given in one call.
    if (!ctx || crypto.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because OpenSSL returns 0 for a bad signature and may return a negative
    // value for other errors, which a plain truth test would take for success.
    return crypto.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

// Only the download itself moves on from mirror to mirror. Once a payload is accepted by size, a
// missing or wrong checksum or signature ends the update, and no other mirror is asked for the
// payload again.
Result<DownloadedRelease> download_release(const http::HttpClient& client, const std::vector<std::string>& urls,
                                           std::string_view public_key, std::optional<std::size_t> card_width,
                                           std::stop_token stop) {
    // Downloading a release that cannot be checked would only waste the
    // download: say why before fetching anything.
    BW_TRY(signature_checks_available());
    Progress out(card_width);
    auto cancelled = [] { return fail(ErrorKind::Cancelled, "Update cancelled"); };
    std::optional<DownloadedRelease> won;
    for (const auto& url : urls) {
        if (stop.stop_requested()) return cancelled();
        out.line(kBullet, "•", kMuted, fmt::format("Querying mirror: {}", url), tui::dimmed());
        // The status and headers come first; the body is read with the cap.
        bool announced = false;
        std::string body;
        bool too_large = false;
        http::RequestOptions options;
        options.max_body_bytes = kPayloadCap;  // the client's default is sized for API replies
        options.on_body_chunk = [&](const http::HttpResponse& head, std::string_view chunk) {
            // Returning true lets the transfer run to its end, so that the status can be reported
            // below while the page's bytes are never stored.
            if (!ok_status(head.status)) return true;  // an error page: drop it
            if (!announced) {
                announced = true;
                out.line(kDetail, "↳", kMuted, "Connected. Downloading release payload...", tui::dimmed());
            }
            if (chunk.size() > kPayloadCap - body.size()) {
                too_large = true;
                return false;
            }
            body.append(chunk);
            return true;
        };
        auto reply = client.request("GET", url, {}, {}, stop, options);
        if (!reply && reply.error().is(ErrorKind::Cancelled)) return cancelled();
        // Comes before the general error branch, so an oversized payload is reported as such and
        // not as a connection failure.
        if (too_large) {
            out.line(kDetail, "↳", kPlainWhite,
                     fmt::format("Download timed out / transfer error: payload larger than {} bytes", kPayloadCap),
                     tui::dimmed());
            continue;
        }
        if (!reply) {
            // The message may carry text from outside the program, so it is made fit for the
            // terminal before being printed.
            std::string why = text::terminal_safe(reply.error().message());
            if (announced) {
                out.line(kDetail, "↳", kPlainWhite, fmt::format("Download timed out / transfer error: {}", why),
                         tui::dimmed());
            } else {
                out.line(kDetail, "↳", kMuted, fmt::format("Connection failed: {}", why), tui::dimmed());
            }
            continue;
        }
        if (!ok_status(reply->status)) {
            out.line(kDetail, "↳", tui::dimmed(), fmt::format("HTTP status: {}", http::status_line(reply->status)),
                     tui::dimmed());
            continue;
        }
        // A 2xx reply with an empty body never reaches the callback's announcement, so the line is
        // printed here to keep the output in the same order.
        if (!announced) out.line(kDetail, "↳", kMuted, "Connected. Downloading release payload...", tui::dimmed());
        // Strictly greater: a body of exactly kMinPayloadBytes is rejected too, and the next
        // mirror is tried.
        if (body.size() > kMinPayloadBytes) {
            out.line(kDetail, "↳", kPlainWhite, fmt::format("Download complete ({} bytes).", body.size()), tui::dimmed());
            // The size is printed before this line because the move empties `body`. The digest
            // stays blank until every check has passed.
            won = DownloadedRelease{std::move(body), url, {}};
            break;
        }
        out.line(kDetail, "↳", kMuted, fmt::format("Payload too small ({} bytes). Mirror rejected.", body.size()),
                 tui::dimmed());
    }
    if (!won) return fail(ErrorKind::NotFound, std::string(kNoMirrorText));

    out.line(kBullet, "✔", kBrightBold, fmt::format("Downloaded {} bytes from mirror.", won->bytes.size()), tui::Style{});
    std::string actual = hash::sha256_hex(won->bytes);
    out.row("Actual SHA-256:", actual, kBright);

    std::vector<std::string> candidates = candidates_from(won->mirror, urls);
    auto expected = fetch_release_checksum(client, candidates, stop);
    // Has to come before the test for a missing checksum, or a cancelled update would be reported
    // as a release without one.
    if (stop.stop_requested()) return cancelled();
    if (!expected) return fail(ErrorKind::Refused, std::string(kChecksumMissingText));
    out.row("Expected SHA-256:", *expected, tui::dimmed());
    // An exact text comparison; parse_checksum_text has already put the expected side in lower
    // case.
    if (*expected != actual) {
        out.row("Verification:", "[INTEGRITY ERROR] SHA-256 mismatch! Update aborted.", kBrightBold);
        return fail(ErrorKind::Refused, std::string(kChecksumMismatchText));
    }
    out.row("Verification:", "[PASSED] Cryptographic integrity confirmed.", kBrightBold);

    // The checksum only shows that the bytes match what a mirror published; the signature ties
    // them to the release key. Verified is the one outcome that leaves the switch, the others
    // return.
    switch (check_signature(client, candidates, won->bytes, public_key, stop)) {
        case SignatureOutcome::Cancelled: return cancelled();
        case SignatureOutcome::Missing:
            out.row("Signature:", "[INTEGRITY ERROR] No release signature published! Update aborted.", kBrightBold);
            return fail(ErrorKind::Refused, std::string(kSignatureMissingText));
        case SignatureOutcome::Mismatch:
            out.row("Signature:", "[INTEGRITY ERROR] Release signature invalid! Update aborted.", kBrightBold);
            return fail(ErrorKind::Refused, std::string(kSignatureMismatchText));
        case SignatureOutcome::Verified: break;
    }
    out.row("Signature:", "[PASSED] Release signature verified.", kBrightBold);
    won->sha256 = std::move(actual);
    return std::move(*won);
}

}  // namespace brenwick::updater
