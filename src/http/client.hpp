#pragma once
// A small HTTP client over libcurl, which is opened on the first request
// (http/curl_library.hpp), never when a client is built.
//
// Promises: every request has a connect time-out and a read time-out (no byte
// for `read_timeout` ends it), optionally an overall time-out; it ends early
// when its std::stop_token is triggered; only http and https are spoken;
// redirects are not followed unless asked (callers that must vet every hop
// follow them by hand); a body above its limit (counted after decompression)
// ends the request with an error; response header names are lower-cased; copies of a
// client share one connection cache, and a client may be used from many
// threads at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brenwick::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    Headers headers;   // names lower-cased, in arrival order (final response only)
    std::string body;  // empty when a chunk callback consumed the body

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Receives the response body piece by piece as it arrives, after the status
// and headers are known. Return false to stop the transfer (the request then
// fails with "response body handler stopped the transfer").
using BodyChunkCallback = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

// The most body a response may have, counted after decompression (a small
// compressed reply can expand a thousandfold), by kind of request. A larger
// body ends the request with an error of kind InvalidData.
inline constexpr std::size_t kApiReplyLimit = 16u << 20;   // JSON replies of services: the default
inline constexpr std::size_t kBulkReplyLimit = 256u << 20; // bulk downloads such as knowledge packs
// A streamed model reply, counted over the whole stream: far above the longest
// real reply, small enough that a runaway server cannot exhaust memory.
inline constexpr std::size_t kStreamReplyLimit = 64u << 20;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Read time-out: the request fails when no byte moves in either direction
    // for this long (checked several times a second).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    // Whole-request limit; none by default (streams may be long).
    std::optional<std::chrono::milliseconds> total_timeout;
    bool follow_redirects = false;
    std::string user_agent;  // empty: no User-Agent header
    // Decoded body limit of every request; see kApiReplyLimit. Also counts
    // what a chunk callback is handed.
    std::size_t max_body_bytes = kApiReplyLimit;
};

struct RequestOptions {
    // Overrides the client's whole-request limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    BodyChunkCallback on_body_chunk;  // optional streaming of the body
    // Vets every address a connection is about to be opened to (4 bytes for
    // IPv4, 16 for IPv6, network order), before anything is sent. A returned
    // text refuses that address; when no address is left the request fails
    // with that text (kind Refused). Because the check runs on the socket
    // address itself, a name that resolves differently a second time (DNS
    // rebinding) cannot reach an address that was not checked.
    std::function<std::optional<std::string>(std::span<const unsigned char> address)> vet_address;
    // Keeps at most this many bytes of the (decoded) body and then ends the
    // transfer; the response is still a success, with the body cut there.
    // For callers that show a capped excerpt and say so.
    std::optional<std::size_t> keep_body_bytes;
    // Overrides the client's decoded body limit for this request: a body above
    // it fails the request (kind InvalidData).
    std::optional<std::size_t> max_body_bytes;
};

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});

    // Performs one request. A transport failure, a time-out or a cancellation
    // (kind Cancelled) is an error; any HTTP status is a response.
    Result<HttpResponse> request(std::string_view method, std::string_view url, const Headers& headers = {},
                                 std::string_view body = {}, std::stop_token stop = {},
                                 const RequestOptions& options = {}) const;

    Result<HttpResponse> get(std::string_view url, const Headers& headers = {}, std::stop_token stop = {}) const {
        return request("GET", url, headers, {}, std::move(stop));
    }
    Result<HttpResponse> post(std::string_view url, const Headers& headers, std::string_view body,
                              std::stop_token stop = {}) const {
        return request("POST", url, headers, body, std::move(stop));
    }

    const ClientOptions& options() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Our own reason phrases ("Too Many Requests"); the server's are never shown.
// Unknown codes give "".
std::string_view status_reason(int status);
// "429 Too Many Requests"; just the number when the reason is unknown.
std::string status_line(int status);

}  // namespace brenwick::http
