// About 20 MB of server-sent events through the OpenAI-compatible client (line
// splitter, reply readers, display filter, tool-call assembly, markup
// stripping) compared with `curl -sN -o /dev/null` fetching the same URL.
// A small loopback server in this file serves the body, so both read the same
// bytes over the same kind of connection. Sizes 5, 10 and 20 MB show how the
// cost grows with the stream.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streaming/client_env.hpp"
#include "streaming/display_filter.hpp"
#include "streaming/line_splitter.hpp"
#include "streaming/openai_client.hpp"
#include "streaming/transport.hpp"
#include "util/json.hpp"

// Builds synthetic event-stream bodies once per size, then times several ways of consuming them.
// The client and curl benchmarks go through one loopback server, started on first use, which reads
// the wanted size from the request path and answers from the body_of cache. The splitter benchmark
// reads the same cached string directly, and the brace benchmark makes its own text. Server
// threads and benchmarks share the cache, so it is locked. Both network benchmarks request the
// body before their timed loop, which keeps its generation out of the measurement.
extern char** environ;

namespace {

using namespace brenwick;

// Reply text that exercises the filter and the styler: prose, bold, inline
// code, headings, fenced code, a hidden reasoning block, UTF-8.
const char* const kParagraphs[] = {
    "## Analysis\n\nThe failing test in `src/parser.rs` comes from an **off-by-one** in the window loop. ",
    "<think>check the bounds before editing</think>Here is the fix:\n```rust\nfor i in 0..xs.len() {\n    total += xs[i];\n}\n```\n",
    "* First, run `cargo test` \xE2\x80\x94 then verify the r\xC3\xA9sultat matches.\n",
    "Plain prose keeps going for a while so the stream has realistic line lengths and spacing between marks. ",
};

// Cycles through the paragraphs in deltas of about 24 bytes until the body reaches target. The
// size is checked only between paragraphs, and the end marker follows, so the result is somewhat
// longer than target.
std::string build_body(size_t target) {
    std::string body;
    body.reserve(target + 4096);
    size_t n = 0;
    while (body.size() < target) {
        const std::string_view text = kParagraphs[n++ % std::size(kParagraphs)];
        for (size_t i = 0; i < text.size(); i += 24) {
            // A cut must not split a UTF-8 character, so the end moves past continuation bytes
            // (10xxxxxx). In the third paragraph the slice from 24 would end at 48, the second
            // byte of the accented e, and is extended to 49.
            size_t end = std::min(text.size(), i + 24);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            json::Json chunk = {{"choices", json::Json::array({{{"delta", {{"content", std::string(text.substr(i, end - i))}}}}})}};
            body += "data: " + json::dump(chunk) + "\n\n";
            // Cancels the loop's own step: with end = 49, i becomes 25 and the += 24 resumes at
            // 49, so no byte is skipped or sent twice.
            i = end - 24;
        }
    }
    body += "data: [DONE]\n\n";
    return body;
}

// The first call for a size builds the body while holding the lock, so concurrent callers wait
// instead of building it twice. The returned reference stays valid after unlocking because map
// nodes do not move and entries are not erased or changed.
const std::string& body_of(size_t size) {
    static std::mutex mu;
    static std::map<size_t, std::string> bodies;
    std::lock_guard lock(mu);
    auto it = bodies.find(size);
    if (it == bodies.end()) it = bodies.emplace(size, build_body(size)).first;
    return it->second;
}

// One listening socket; every connection gets the body of the size named in
// its path ("/<bytes>/chat/completions"), in 64 KB writes.
class SseServer {
public:
    SseServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed port asks the kernel for a free one; getsockname below reads back which it
        // chose, for url() to use.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last, since serve() needs the listening socket.
        thread_ = std::thread([this] { serve(); });
    }
    ~SseServer() {
        // The flag alone would not wake a thread blocked in accept; shutting the socket down makes
        // accept fail, so serve() returns and the join can finish.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(size_t size) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(size);
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Each connection gets its own detached thread, so a slow reader does not hold up
            // accept. answer() is static and takes only the descriptor, so it does not touch the
            // server object.
            std::thread([c] { answer(c); }).detach();
        }
    }
    static void answer(int c) {
        std::string req;
        char buf[8192];
        size_t header_end = std::string::npos;
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers; a peer that closes earlier gets no answer.
        while (header_end == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return (void)::close(c);
            req.append(buf, static_cast<size_t>(n));
            header_end = req.find("\r\n\r\n");
        }
        size_t content_length = 0;
        // The match must lie inside the headers, not in the request body. Without one the length
        // stays 0 and no body is awaited.
        if (auto at = req.find("Content-Length: "); at != std::string::npos && at < header_end)
            content_length = std::stoul(req.substr(at + 16));
        // Drains the request body before replying, because closing a socket with unread input can
        // reset the connection and cut off the response.
        while (req.size() < header_end + 4 + content_length) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // The first slash starts the request path. stoul stops at the first non-digit, so both
        // "/5242880/chat/completions" and curl's bare "/20971520" yield the size.
        const size_t slash = req.find('/');
        const size_t size = std::stoul(req.substr(slash + 1));
        const std::string& body = body_of(size);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a client that has gone away into a failed send instead of a SIGPIPE
        // that would kill the benchmark. A short send also counts as failure and ends the reply.
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        for (size_t i = 0; ok && i < body.size(); i += 65536) {
            const size_t n = std::min<size_t>(65536, body.size() - i);
            ok = ::send(c, body.data() + i, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

SseServer& server() {
    static SseServer s;
    return s;
}

void BM_OpenAiClientStream(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string url = server().url(size);
    (void)body_of(size);
    streaming::ModelTransport transport;
    streaming::ClientEnv env = streaming::default_client_env(transport, telemetry::SharedTelemetry(), false);
    env.spinner = false;
    env.content_policy = nullptr;
    size_t shown = 0;
    // Counts the displayed bytes instead of writing them, so terminal output does not enter the
    // timing.
    env.console.out = [&shown](std::string_view s) {
        shown += s.size();
        return true;
    };
    const std::vector<ChatMessage> convo = {{"user", "explain the failure"}};
    for (auto _ : state) {
        auto reply = streaming::stream_openai_chat({url, "", "bench-model", convo}, env);
        if (!reply) state.SkipWithError(reply.error().message().c_str());
        benchmark::DoNotOptimize(reply);
    }
    // Uses the real body length, which exceeds the nominal size that serves as N for the
    // complexity fit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body_of(size).size()));
    state.SetComplexityN(static_cast<int64_t>(size));
}
BENCHMARK(BM_OpenAiClientStream)->Arg(5 << 20)->Arg(10 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same body without the network: splitter, JSON and filter only.
void BM_SplitterAndFilter(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string& body = body_of(size);
    for (auto _ : state) {
        // Both objects carry state from one piece to the next, so every iteration starts with new
        // ones.
        streaming::StreamLineSplitter splitter;
        streaming::StreamDisplayFilter filter;
        size_t shown = 0;
        // Pieces of 16 KB end anywhere, often inside an event, so the splitter has to join lines
        // across pushes.
        for (size_t i = 0; i < body.size(); i += 16384) {
            for (const auto& line : splitter.push(std::string_view(body).substr(i, 16384))) {
                // Drops the blank lines between events and the end marker, which is not JSON. The
                // length check also protects substr(6), which throws on a shorter line; 6 is the
                // length of "data: ".
                if (line.size() < 6 || line == "data: [DONE]") continue;
                auto chunk = json::parse(std::string_view(line).substr(6));
                if (chunk) shown += filter.filter((*chunk)["choices"][0]["delta"]["content"].get<std::string>()).size();
            }
        }
        // Text the filter still holds back at the end of the stream is released here and counted.
        shown += filter.flush().size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.SetComplexityN(static_cast<int64_t>(size));
}
BENCHMARK(BM_SplitterAndFilter)->Arg(5 << 20)->Arg(10 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Adversarial reply: a "{" followed by nothing but spaces, fed in small
// deltas as a model would stream it. The filter must hold it in linear time
// (64 KB once took seconds); 64 KB to 1 MB shows the growth.
void BM_FilterBraceThenSpaces(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    // One brace plus size - 1 spaces gives exactly size bytes; 64 KB becomes 4,096 filter calls of
    // 16 bytes.
    const std::string text = "{" + std::string(size - 1, ' ');
    for (auto _ : state) {
        streaming::StreamDisplayFilter filter;
        size_t shown = 0;
        for (size_t i = 0; i < text.size(); i += 16) shown += filter.filter(std::string_view(text).substr(i, 16)).size();
        shown += filter.flush().size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetComplexityN(static_cast<int64_t>(size));
}
// Each size is four times the last, so linear cost grows about 4x per step, while quadratic cost
// would grow about 16x.
BENCHMARK(BM_FilterBraceThenSpaces)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// curl on the same URL; the CPU time reported is curl's own (user + system).
void BM_CurlBaseline(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string url = server().url(size);
    (void)body_of(size);
    for (auto _ : state) {
        std::vector<std::string> args = {"curl", "-sN", "-o", "/dev/null", url};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop and
        // outlive the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl could not be started");
            break;
        }
        // wait4 reaps this one child and returns its own usage, so earlier curl runs do not add to
        // the figure.
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Seconds and microseconds are summed separately: 12,000 us user plus 30,000 us system
        // gives 0.042 s.
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        state.SetIterationTime(cpu);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body_of(size).size()));
}
// Manual time makes the benchmark report the CPU seconds set in each iteration, not the wall time
// spent waiting for curl.
BENCHMARK(BM_CurlBaseline)->Arg(20 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
