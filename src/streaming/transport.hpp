#pragma once
// The HTTP layer of the chat clients, over libcurl as the one HTTP layer
// loads it (http/curl_library.hpp: opened on first use). A chat request is sent
// and its response headers awaited with their own time-out; the body is then
// pulled piece by piece, each step bounded by an inactivity time-out that
// the caller chooses (so a stream that goes quiet is noticed without
// waiting for the whole reply). Every wait honours a stop token, which ends
// the transfer at once. Handles are per request; finished transfers hand
// their connections back to a small pool so the next request reuses them.
//
// Plain requests (the usage report, the Ollama model details) go through the
// shared http::HttpClient, reachable from here.
//
// Threads: one ModelTransport is shared by the whole process and may send
// from several threads at once. The only state the requests share is the pool
// of idle connection caches, behind its own mutex; a request takes a cache
// for itself and hands it back when done, so no cache is used by two
// threads. libcurl's global set-up runs once (std::call_once). A
// ResponseStream belongs to the thread that reads it and is not shared.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::streaming {

struct TransportOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // The longest wait for the next data of a response.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    // TCP keep-alive idleness and the age after which a pooled connection is dropped.
    std::chrono::seconds keepalive_idle{20};
    std::chrono::seconds pool_idle{20};
    // The most body bytes one response may deliver (after decompression);
    // beyond it the read fails with kind InvalidData.
    std::size_t max_body_bytes = http::kStreamReplyLimit;
};

// One piece of a response body, as `next_stream_chunk` hands it out.
struct StreamStep {
    enum class Kind { Chunk, Ended, ReadError, TimedOut };
    Kind kind = Kind::Ended;
    std::string bytes;  // Chunk
    Error error;        // ReadError
};

// A response whose headers have arrived; the body is read through it. Dropping
// it ends the transfer.
class ResponseStream {
public:
    ~ResponseStream();
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;

    int status() const;
    const http::Headers& headers() const;  // names lower-cased

    // The next piece of the body, waiting at most `timeout` of silence. After
    // TimedOut or ReadError nothing more is read.
    StreamStep next(std::chrono::milliseconds timeout);
    // The rest of the body as text (invalid UTF-8 replaced); an error when the
    // body cannot be read.
    Result<std::string> read_text(std::chrono::milliseconds idle_timeout);

    struct Transfer;

private:
    friend class ModelTransport;
    explicit ResponseStream(std::unique_ptr<Transfer> t);
    std::unique_ptr<Transfer> t_;
};

// The outcome of sending a chat request.
struct SendOutcome {
    enum class Kind { Response, Retryable, Fatal };
    Kind kind = Kind::Fatal;
    std::unique_ptr<ResponseStream> response;  // Response
    Error error;                               // Retryable, Fatal
};

struct ChatHttpRequest {
    std::string url;
    http::Headers headers;  // in the order they are sent
};

class ModelTransport {
public:
    explicit ModelTransport(TransportOptions options = {});
    ~ModelTransport();
    ModelTransport(const ModelTransport&) = delete;
    ModelTransport& operator=(const ModelTransport&) = delete;

    // POSTs `body` as compact JSON (Content-Type added when missing) and waits
    // up to `header_wait` for the response headers. Any HTTP status is a
    // Response. Timing out, failing to connect and failing while sending are
    // Retryable; anything else (a request that cannot be built, a broken
    // reply) is Fatal.
    SendOutcome send_chat_request(const ChatHttpRequest& request, const json::Json& body,
                                  std::chrono::milliseconds header_wait, std::stop_token stop) const;

    // The client for plain requests, built with the same time-outs.
    const http::HttpClient& plain() const { return plain_; }
    const TransportOptions& options() const { return options_; }

    struct Pool;

private:
    TransportOptions options_;
    http::HttpClient plain_;
    std::shared_ptr<Pool> pool_;
};

// Header wait in messages: "Timed out waiting 45s for upstream response headers".
inline constexpr int kHeaderWaitSeconds = 45;

}  // namespace brenwick::streaming
