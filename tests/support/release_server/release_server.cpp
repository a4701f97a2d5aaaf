/*
 * Answers GET requests on loopback from a table of canned replies and builds the payloads,
 * checksums and signatures that tests put in it. The constructor binds the port first and then
 * starts a listening thread; the handler, run by the server, reads the same table and log that the
 * test changes, so both sides go through one mutex. Routes may be added or cleared while the
 * server runs. The define has to stand before httplib.h, which declares SSLServer only when it is
 * set.
 */
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "support/release_server/release_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wait.hpp"
#include "util/hash.hpp"

namespace brenwick::testing {

// `mutex` guards `routes` and `log`, which handler threads and the test share; `server` is set
// once in the constructor and used without it.
struct FakeReleaseServer::Impl {
    std::unique_ptr<httplib::Server> server;
    mutable std::mutex mutex;
    std::map<std::string, ReleaseReply> routes;  // "<host><path>" or "<path>"
    std::vector<std::string> log;
};

namespace {

std::string host_of(const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

}  // namespace

FakeReleaseServer::FakeReleaseServer(int port, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->server = std::make_unique<httplib::SSLServer>(tls->cert_pem_path.c_str(), tls->key_pem_path.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    // An unusable certificate or key ends here with `port_` still -1, so `ok()` is false and no
    // thread exists.
    if (!impl_->server->is_valid()) return;
    // Stopping waits for idle keep-alive connections: keep them short.
    impl_->server->set_keep_alive_timeout(1);
    impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::string host = host_of(req);
        std::lock_guard lock(impl_->mutex);
        // Logged before the lookup, so requests answered with 404 appear too.
        impl_->log.push_back(host + req.path);
        // A route for this host wins over one for the bare path. The lock stays held until the
        // reply is copied, since `reset()` would invalidate `it`.
        auto it = impl_->routes.find(host + req.path);
        if (it == impl_->routes.end()) it = impl_->routes.find(req.path);
        if (it == impl_->routes.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = it->second.status;
        res.set_content(it->second.body, it->second.content_type.c_str());
    });
    if (port == 0) {
        port_ = impl_->server->bind_to_any_port("127.0.0.1");
    } else if (impl_->server->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) return;
    // The port is already bound here, so `port_` is final before the thread starts.
    thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
    ::brenwick::testing::await_accept_loop(*impl_->server);
}

FakeReleaseServer::~FakeReleaseServer() {
    // Stopping makes `listen_after_bind` return, without which the join would hang. Both must come
    // before `impl_` is destroyed, because the thread uses it.
    if (impl_->server) impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeReleaseServer::serve(std::string path, ReleaseReply reply, std::string host) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[host + path] = std::move(reply);
}

void FakeReleaseServer::serve_tree(const std::string& root) {
    namespace fs = std::filesystem;
    for (const auto& host_dir : fs::directory_iterator(root)) {
        if (!host_dir.is_directory()) continue;
        std::string host = host_dir.path().filename().string();
        for (const auto& entry : fs::recursive_directory_iterator(host_dir.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            // <root>/a.test/v1/app gives host "a.test" and path "/v1/app". `serve` takes the lock
            // itself for each file, so it must not be held here.
            std::string path = "/" + fs::relative(entry.path(), host_dir.path()).generic_string();
            serve(path, ReleaseReply{200, body.str()}, host);
        }
    }
}

void FakeReleaseServer::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.clear();
    impl_->log.clear();
}

std::vector<std::string> FakeReleaseServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for every started group of three bytes: 64 bytes give 4 * 22 = 88.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string checksum_document(std::string_view payload, std::string_view name) {
    return hash::sha256_hex(payload) + "  " + std::string(name) + "\n";
}

std::string script_release(std::string_view version, std::size_t at_least) {
    std::string s = "#!/bin/sh\necho \"brenwick " + std::string(version) + "\"\nexit 0\n";
    // A comment line long enough to pass the size floor of a release.
    const std::size_t pad = std::max<std::size_t>(1'100'000, at_least > s.size() + 3 ? at_least - s.size() - 3 : 0);
    // The 3 in `pad` counts "# " and the newline. Version "1.2.3" makes 39 bytes so far, so
    // `at_least` 22,000,000 gives a pad of 21,999,958 and exactly that total.
    s += "# " + std::string(pad, 'x') + "\n";
    return s;
}

std::string flat_card(std::string_view card) {
    constexpr std::string_view kBar = "\u258e";
    std::string out;
    while (!card.empty()) {
        size_t nl = card.find('\n');
        std::string_view line = card.substr(0, nl);
        card = nl == std::string_view::npos ? std::string_view{} : card.substr(nl + 1);
        if (line.starts_with(kBar)) line.remove_prefix(kBar.size());
        for (char c : line) {
            // Drops leading blanks and repeats, also across line ends: "▎ Update" and "▎ ready"
            // become "Update ready".
            if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
            out += c;
        }
        if (!out.empty() && out.back() != ' ') out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

ReleaseSigner::ReleaseSigner() : key_(nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    // If any step fails `key` stays null, and the constructor reports nothing.
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_ = key;
}

ReleaseSigner::~ReleaseSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ReleaseSigner::public_key_raw() const {
    std::string out(32, '\0');
    // `len` carries the buffer size in and the number of bytes written out.
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
}

std::string ReleaseSigner::public_key_base64() const { return base64_encode(public_key_raw()); }

std::string ReleaseSigner::sign_raw(std::string_view payload) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the type is null and the payload is signed in one call,
    // not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}

}  // namespace brenwick::testing
