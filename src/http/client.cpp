/*
 * Performs blocking HTTP requests through libcurl, whose functions are reached by way of a
 * CurlLibrary loaded on first use. HttpClient::request sets up a new easy handle and a Transfer on
 * its stack; the header, body, socket and progress callbacks fill that Transfer and note in it why
 * they ended a transfer. After easy_perform those notes are turned into a specific error, or the
 * response is returned. The share handle in HttpClient::Shared lets requests reuse connections,
 * DNS results and TLS sessions, with a mutex for each kind of data.
 */
#include "http/client.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "http/curl_library.hpp"
#include "util/text.hpp"

namespace brenwick::http {
namespace {

// One mutex per kind of shared data, as libcurl's share interface asks.
struct ShareLocks {
    // Indexed by curl_lock_data; CURL_LOCK_DATA_LAST is one past the highest kind, so it serves as
    // the size.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access argument is ignored: a request for shared read access takes the mutex exclusively
// too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].unlock();
}

// The state of one request, passed to the callbacks as their user pointer. The flags matter
// because libcurl reports a stop by a callback with a general code; request() reads them
// afterwards to tell the causes apart. The pointers refer to objects owned by request() or its
// caller, which outlive easy_perform.
struct Transfer {
    const CurlLibrary* lib = nullptr;
    CURL* easy = nullptr;
    HttpResponse response;
    const BodyChunkCallback* on_chunk = nullptr;
    std::stop_token stop;
    bool handler_stopped = false;
    bool cancelled = false;
    std::size_t body_limit = kApiReplyLimit;
    std::size_t body_seen = 0;  // decoded bytes so far
    bool body_too_large = false;
    // Read time-out: no byte moved in either direction for this long.
    std::chrono::milliseconds idle_limit{0};
    // Starts at construction, so the idle time also covers a server that never sends a first byte.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // Bytes received plus bytes sent, as on_progress last saw them.
    curl_off_t last_moved = 0;
    bool idle_timed_out = false;
    const RequestOptions* request = nullptr;
    std::optional<std::string> refusal;  // the last address refused by vet_address
    bool body_capped = false;
};

// Receives one header line per call. The data is not null-terminated, so it is handled through a
// view of the given length. Returning n tells libcurl that the line was accepted.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line (after a 100 Continue or a redirect) starts a new header set.
    if (text::starts_with(line, "HTTP/")) {
        t->response.headers.clear();
        return n;
    }
    size_t colon = line.find(':');
    // A line without a colon, such as the blank one that closes a header set, is accepted and
    // ignored.
    if (colon == std::string_view::npos) return n;
    // Names are stored in lower case; HttpResponse::header relies on this. Repeated headers stay
    // as separate entries in the order received.
    std::string name = text::ascii_lower(text::trim_ascii(line.substr(0, colon)));
    std::string value(text::trim_ascii(line.substr(colon + 1)));
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

// Takes a piece of the body and sends it one of three ways: to the caller's chunk handler, into a
// body with a cap, or into the full body. The stop request and the size limit are checked first
// and so apply to all three.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    // Returning a count other than `n` makes libcurl end the transfer.
    if (t->stop.stop_requested()) {
        t->cancelled = true;
        return 0;
    }
    // libcurl hands over decoded bytes, so this bounds what a compressed
    // body expands to as well as an endless one.
    if (n > t->body_limit - t->body_seen) {
        t->body_too_large = true;
        return 0;
    }
    t->body_seen += n;
    if (t->on_chunk && *t->on_chunk) {
        // The handler sees the response while the body is still arriving, so the status must be
        // filled in before its first call. In this mode response.body stays empty.
        if (t->response.status == 0) {
            long status = 0;
            t->lib->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<int>(status);
        }
        // Zero equals n here, so the transfer goes on and the handler is not called with an empty
        // chunk.
        if (n == 0) return 0;
        if (!(*t->on_chunk)(t->response, std::string_view(data, n))) {
            t->handler_stopped = true;
            return 0;
        }
        return n;
    }
    if (t->request && t->request->keep_body_bytes) {
        size_t cap = *t->request->keep_body_bytes;
        // Guards the unsigned subtraction. With a cap of 10 and 8 bytes held, room is 2; a chunk
        // of 5 adds 2 bytes and ends the transfer.
        size_t room = cap > t->response.body.size() ? cap - t->response.body.size() : 0;
        t->response.body.append(data, std::min(room, n));
        if (n >= room) {
            // Nothing more is wanted: stop reading instead of downloading the rest.
            t->body_capped = true;
            // A chunk that fits exactly is accepted in full, and a later chunk finds no room and
            // ends the transfer. Returning 0 gives a write error, which request() turns back into
            // success because body_capped is set.
            return n > room ? 0 : n;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

// Opens each socket libcurl asks for, after the caller has vetted the exact
// address it will connect to.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request && t->request->vet_address) {
        std::span<const unsigned char> bytes;
        // The family and the length are both checked before the cast, so the address is not read
        // past what libcurl supplied.
        if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
            // Four bytes in network order, as they stand in the address structure; the IPv6 branch
            // passes sixteen.
            bytes = {reinterpret_cast<const unsigned char*>(&in->sin_addr), 4};
        } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
            bytes = {reinterpret_cast<const unsigned char*>(&in6->sin6_addr), 16};
        } else {
            t->refusal = "Security Gate: connection over an unsupported address family is blocked.";
            return CURL_SOCKET_BAD;
        }
        // A returned text means refusal. libcurl may go on to another address of the same host, so
        // the refusal is kept and becomes the result only if the whole request fails.
        if (auto refused = t->request->vet_address(bytes)) {
            t->refusal = std::move(*refused);
            return CURL_SOCKET_BAD;
        }
    }
    // Close-on-exec keeps programs started by this process from inheriting the connection.
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Called by libcurl several times a second, also while the connection is
// idle: the place to honour the stop token and the read time-out.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl abort. This check is what ends a request that is waiting and
    // gets no body data.
    if (t->stop.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Movement in either direction restarts the idle clock, so a long upload is not taken for a
    // stalled connection.
    if (dlnow + ulnow != t->last_moved) {
        t->last_moved = dlnow + ulnow;
        t->last_activity = now;
    }
    // A limit of zero turns the idle check off. The comparison is strict, so a transfer idle for
    // exactly the limit continues.
    if (t->idle_limit.count() > 0 && now - t->last_activity > t->idle_limit) {
        t->idle_timed_out = true;
        return 1;
    }
    return 0;
}

// Carries the library pointer because the cleanup function is reached through the loaded table.
// unique_ptr does not call the deleter on a null handle.
struct EasyDeleter {
    const CurlLibrary* lib;
    void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct ListDeleter {
    const CurlLibrary* lib;
    void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

}  // namespace

// The part of a client that outlasts a single request: its options, the loaded library and the
// share handle. The share handle keeps a pointer to locks, so an object of this type must stay at
// its address; copying is deleted below.
struct HttpClient::Shared {
    ClientOptions options;
    ShareLocks locks;
    std::once_flag loaded;
    const CurlLibrary* lib = nullptr;
    CURLSH* share = nullptr;

    explicit Shared(ClientOptions o) : options(std::move(o)) {}
    ~Shared() {
        // A share handle exists only if the library was loaded, so lib is valid here. The mutexes
        // are members and are destroyed after this body has run.
        if (share) lib->share_cleanup(share);
    }

    // Loads libcurl on the first request, not when the client is built, so a
    // run that never reaches the network never loads it.
    Result<const CurlLibrary*> library() {
        // Concurrent first requests wait here until one of them has finished loading. A failed
        // load also uses up the flag, since the lambda returns normally, and lib then stays null.
        std::call_once(loaded, [this] {
            auto l = curl_library();
            if (!l) return;
            lib = *l;
            share = lib->share_init();
            // Without a share handle requests still work, but do not reuse each other's
            // connections. The lock functions are installed before the kinds of shared data are
            // switched on.
            if (share) {
                lib->share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
                lib->share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
                lib->share_setopt(share, CURLSHOPT_USERDATA, &locks);
                lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
                lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        });
        if (!lib) return curl_library();  // the same error, every time
        return lib;
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

// The lookup ignores case because stored names are lower case already. With repeated headers the
// first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string lower = text::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

// The reference points into the shared state and is valid as long as that state exists.
const ClientOptions& HttpClient::options() const { return shared_->options; }

// Blocks until the transfer ends. An HTTP error status is not a failure: a 404 comes back as a
// normal response, and the error branch is for requests that were refused, cancelled or broken
// off.
Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view url, const Headers& headers,
                                         std::string_view body, std::stop_token stop,
                                         const RequestOptions& options) const {
    const ClientOptions& opts = shared_->options;
    BW_ASSIGN_OR_RETURN(const CurlLibrary* lib, shared_->library());
    std::unique_ptr<CURL, EasyDeleter> easy(lib->easy_init(), EasyDeleter{lib});
    if (!easy) return fail("Failed to create an HTTP request handle");
    CURL* c = easy.get();
    // libcurl expects null-terminated strings, which a string_view does not promise, hence the
    // copies. The method is upper-cased so that "get" takes the GET branch below.
    std::string url_text(url);
    std::string method_text = text::ascii_upper(method);
    // Starts out zeroed, so an empty first character later shows that libcurl wrote no message.
    char errbuf[CURL_ERROR_SIZE] = {0};

    Transfer transfer;
    transfer.lib = lib;
    transfer.easy = c;
    transfer.stop = std::move(stop);
    transfer.on_chunk = &options.on_body_chunk;
    // A limit given with the request replaces the client's default, whether it is larger or
    // smaller.
    transfer.body_limit = options.max_body_bytes.value_or(opts.max_body_bytes);
    transfer.request = &options;
    // A request cancelled beforehand ends here, before a connection is attempted.
    if (transfer.stop.stop_requested())
        return fail(ErrorKind::Cancelled, fmt::format("HTTP request to {} was cancelled", url_text));

    lib->easy_setopt(c, CURLOPT_URL, url_text.c_str());
    lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are restricted separately, so a server cannot send the client on to a file or
    // other non-HTTP address.
    lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (shared_->share) lib->easy_setopt(c, CURLOPT_SHARE, shared_->share);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    transfer.idle_limit = opts.read_timeout;
    // The request's own total limit wins over the client's. With neither set, the connect and idle
    // limits remain.
    auto total = options.total_timeout ? options.total_timeout : opts.total_timeout;
    if (total) lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
    lib->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (!opts.user_agent.empty()) lib->easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());

    lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib->easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // The progress callback is off by default. Left off, neither the stop token nor the idle limit
    // would be honoured while no data arrives.
    lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib->easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Without a vetting function libcurl opens its sockets itself.
    if (options.vet_address) {
        lib->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        lib->easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
    }

    if (method_text == "GET") {
        lib->easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method_text == "HEAD") {
        // Tells libcurl that no body follows; a mere change of the method name would leave it
        // waiting for the announced length.
        lib->easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Other methods, such as PUT or DELETE, are sent as a POST with the name replaced, so they
        // carry the body in the same way.
        if (method_text != "POST") lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        lib->easy_setopt(c, CURLOPT_POST, 1L);
        // The size is given explicitly because the body may contain zero bytes and has no
        // terminator. libcurl does not copy the data set on the next line, so the caller's buffer
        // must stay valid until easy_perform returns.
        lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        lib->easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list(nullptr, ListDeleter{lib});
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
        // A header name or value with a line break would smuggle extra headers.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("Invalid HTTP header `{}`", name));
        if (text::ascii_lower(name) == "expect") has_expect = true;
        // In libcurl's list syntax a trailing semicolon sends the header with an empty value,
        // whereas a bare colon would remove the header.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = lib->slist_append(header_list.get(), line.c_str());
        if (!next) return fail("Failed to build HTTP headers");
        // The append returns the head of a list that includes the old entries. Ownership is
        // released before the reset; otherwise reset would free the nodes that next still uses.
        // When the append fails, header_list still owns the old list and frees it.
        header_list.release();
        header_list.reset(next);
    }
    // No "Expect: 100-continue" round trip on larger bodies.
    if (!has_expect) {
        // A name with a bare colon removes libcurl's own header. Failure is tolerated here, since
        // the request works without this entry.
        curl_slist* next = lib->slist_append(header_list.get(), "Expect:");
        if (next) {
            header_list.release();
            header_list.reset(next);
        }
    }
    if (header_list) lib->easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = lib->easy_perform(c);
    // The write error was caused on purpose by on_body once enough had been kept, so the shortened
    // body counts as success.
    if (rc == CURLE_WRITE_ERROR && transfer.body_capped) rc = CURLE_OK;
    // A refusal counts only when the request failed: one address may be refused and the next
    // accepted. A cancellation takes precedence and is reported below.
    if (rc != CURLE_OK && transfer.refusal && !transfer.cancelled)
        return fail(ErrorKind::Refused, *transfer.refusal);
    if (rc != CURLE_OK) {
        // The causes recorded by the callbacks are tested before libcurl's own code, which would
        // merely say that a callback or a write failed.
        if (transfer.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested()))
            return fail(ErrorKind::Cancelled, fmt::format("HTTP request to {} was cancelled", url_text));
        if (transfer.handler_stopped) return fail("response body handler stopped the transfer");
        if (transfer.body_too_large)
            return fail(ErrorKind::InvalidData,
                        fmt::format("HTTP response from {} is too large (the limit is {} bytes after decompression)",
                                    url_text, transfer.body_limit));
        if (transfer.idle_timed_out)
            return fail(fmt::format("HTTP request to {} timed out (no data for {} ms)", url_text,
                                    opts.read_timeout.count()));
        // Covers the connect and total limits, which libcurl enforces itself; the idle limit was
        // handled above.
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return fail(fmt::format("HTTP request to {} timed out{}", url_text,
                                    errbuf[0] ? fmt::format(" ({})", errbuf) : std::string()));
        // Prefers the detailed message for this transfer and falls back on the general text for
        // the code.
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(lib->easy_strerror(rc));
        return fail(fmt::format("HTTP request to {} failed: {}", url_text, detail));
    }
    // Read after the transfer, so with redirects followed it is the status of the last response,
    // in line with the headers that on_header kept.
    long status = 0;
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

// The views refer to string literals and stay valid for the whole run.
std::string_view status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Gives text such as "404 Not Found". Without a phrase the number stands alone, with no trailing
// space.
std::string status_line(int status) {
    std::string_view reason = status_reason(status);
    if (reason.empty()) return fmt::format("{}", status);
    return fmt::format("{} {}", status, reason);
}

}  // namespace brenwick::http
