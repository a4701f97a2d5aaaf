#pragma once
// A scriptable loopback stand-in for the model services: the hosted gateway,
// OpenAI-compatible chat completions and Ollama. Each test scripts the
// replies per path (status, headers, body pieces with pauses between them,
// a pause before the headers, a stall with the connection held open) and
// reads back every request it received.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenwick::testing {

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/event-stream";
    // Body pieces, each written (and flushed) on its own.
    std::vector<std::string> pieces;
    std::chrono::milliseconds delay_before_headers{0};
    std::chrono::milliseconds delay_between_pieces{0};
    // After the pieces, keep the connection open this long before ending.
    std::chrono::milliseconds stall_after{0};
};

// A reply of one JSON body, sent whole.
inline FakeReply status_reply(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.pieces = {std::move(body)};
    r.headers = std::move(headers);
    return r;
}

struct LoggedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, arrival order
    std::string body;
    // The first value of a header (case-insensitive), or "" with `present` false.
    std::string header(std::string_view name, bool* present = nullptr) const;
};

// Body helpers.
// "data: <payload>\n\n" for each payload, then "data: [DONE]\n\n" when `done`.
std::string sse_body(const std::vector<std::string>& payloads, bool done = true);
// An OpenAI-style content delta chunk {"choices":[{"delta":{"content":...}}]}.
std::string openai_delta(std::string_view content);
// One NDJSON line per object, each ending in "\n".
std::string ndjson_body(const std::vector<std::string>& objects);
// Cuts a body into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view body, size_t size);
// A model text that calls one tool, in the block form the tool-call parser
// reads ("<tool_call>" and the JSON of name and arguments).
std::string tool_call_text(std::string_view name, const nlohmann::json& arguments);
// An OpenAI-compatible streamed reply whose text is `content`.
FakeReply openai_reply(std::string_view content);

class FakeModelServer {
public:
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    int port() const { return port_; }

    // Replies for a path, used in order; the last one repeats. Unscripted
    // paths answer 404.
    void script(const std::string& path, std::vector<FakeReply> replies);
    // A reply computed from the request (takes precedence over scripts).
    void handle(const std::string& path, std::function<FakeReply(const LoggedRequest&)> fn);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_to(std::string_view path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A loopback port with nothing listening on it.
int closed_loopback_port();

}  // namespace brenwick::testing
