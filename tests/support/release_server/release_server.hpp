#pragma once
// A loopback stand-in for the release hosts: the version documents (gateway
// /health, npm registry), the executables and their ".sha256" and ".sig"
// documents. Plain HTTP for in-process tests, or HTTPS with a given
// certificate when it runs under the real host names inside a private network
// namespace. Every request is logged as "<host><path>".
//
// `ReleaseSigner` makes an Ed25519 key and signs payloads the way a release
// is published (base64 of the 64-byte signature).
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brenwick::testing {

struct ReleaseReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
};

struct TlsFiles {
    std::string cert_pem_path;
    std::string key_pem_path;
};

class FakeReleaseServer {
public:
    // Listens on 127.0.0.1:`port` (0: any free port), with TLS when given.
    explicit FakeReleaseServer(int port = 0, std::optional<TlsFiles> tls = std::nullopt);
    ~FakeReleaseServer();
    FakeReleaseServer(const FakeReleaseServer&) = delete;
    FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // Serves `reply` for GET `path`; with a host, only for that Host header.
    void serve(std::string path, ReleaseReply reply, std::string host = "");
    // Serves every file below `root`, laid out as <root>/<host>/<path>.
    void serve_tree(const std::string& root);

    // Forgets every route and the request log.
    void reset();

    // "<host><path>" of every request, in arrival order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = -1;
    std::thread thread_;
};

// Text helpers for published files.
std::string base64_encode(std::string_view bytes);
// "<sha256 hex>  <name>\n"
std::string checksum_document(std::string_view payload, std::string_view name);
// A script that answers --version with "brenwick <version>", padded past the
// smallest size a release may have, or to `at_least` bytes.
std::string script_release(std::string_view version, std::size_t at_least = 0);
// The size of a real release: the program built for release is about 20.4 MB.
inline constexpr std::size_t kProgramSizedRelease = 22'000'000;

// A card's text with its frame bars and line wrapping removed (runs of blanks
// squeezed to one), so a message can be found whatever the terminal width.
std::string flat_card(std::string_view card);

class ReleaseSigner {
public:
    ReleaseSigner();  // a fresh Ed25519 key
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner&) = delete;
    ReleaseSigner& operator=(const ReleaseSigner&) = delete;

    std::string public_key_raw() const;     // 32 bytes
    std::string public_key_base64() const;
    std::string sign_raw(std::string_view payload) const;  // 64 bytes
    std::string sign_document(std::string_view payload) const { return base64_encode(sign_raw(payload)) + "\n"; }

private:
    void* key_;  // EVP_PKEY
};

}  // namespace brenwick::testing
