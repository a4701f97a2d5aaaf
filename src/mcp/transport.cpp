/*
 * Carries JSON-RPC messages to MCP servers over one of two transports: a child process spoken to
 * one line at a time through its pipes, or an HTTP endpoint that gets one POST per message.
 * Opening a transport fills the variant in McpTransport, and the send functions dispatch on it. A
 * stdio call writes its line, then reads standard output until a matching reply, the deadline, a
 * cancellation or end of stream. A detached thread collects the child's standard error so that
 * failure reports can quote its last lines. An HTTP call returns a reply found in a plain JSON
 * body or an event stream, and keeps the session id for later requests.
 */
#include "mcp/transport.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "http/client.hpp"
#include "platform/process_registry.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenwick::mcp {

namespace stdfs = std::filesystem;
using json::Json;
using platform::Clock;

namespace {

// The collector keeps at most this many non-blank lines, dropping the oldest; the byte limit below
// applies later, to the joined text of a report.
constexpr size_t kStderrTailLines = 12;
constexpr size_t kStderrTailBytes = 300;
constexpr size_t kIoBuffer = 8192;
// A reply line longer than this is not an MCP message; the stream is given up.
constexpr size_t kMaxLineBytes = 64u << 20;
// How long a failure report waits for the server's standard error to end.
// A server that exited ends it at once and the wait is over as soon as the
// collector has read the rest; only a child of the server that keeps the
// pipe open holds the report this long. Short bounds lost the server's last
// words on a busy machine, where the collector thread runs late.
constexpr auto kStderrWait = std::chrono::seconds(2);
// Cheap tools answer within tens of microseconds; looking for the reply that
// long before sleeping spares each such call the wake-up latency of a
// sleeping thread, and costs a slow call no more than this much CPU.
constexpr auto kReplySpin = std::chrono::microseconds(100);

// Shared between the detached collector thread and the transport through a shared_ptr, so
// whichever ends last frees it. The mutex guards both the lines and the closed flag, and done_cv
// signals that no more lines will come.
struct StderrTail {
    std::mutex mu;
    std::condition_variable done_cv;
    std::deque<std::string> lines;
    bool closed = false;
};

// Runs on its own thread until the pipe ends, a read fails or a line is not valid UTF-8. Whatever
// ends the loop, closed is set and waiters are woken, since a failure report would otherwise wait
// its full bound.
void collect_child_stderr(UniqueFd fd, std::shared_ptr<StderrTail> tail) {
    std::string buf;
    auto push_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A false result ends the collection, while lines already stored stay available to
        // reports. Blank lines are skipped but count as success.
        if (!utf8::is_valid(line)) return false;
        std::string_view t = utf8::trim(line);
        if (t.empty()) return true;
        std::lock_guard lock(tail->mu);
        if (tail->lines.size() >= kStderrTailLines) tail->lines.pop_front();
        tail->lines.emplace_back(t);
        return true;
    };
    bool ok = true;
    while (ok) {
        auto r = platform::read_some(fd.get(), buf, kIoBuffer);
        if (!r || r->eof) break;
        size_t nl;
        while (ok && (nl = buf.find('\n')) != std::string::npos) {
            ok = push_line(std::string_view(buf).substr(0, nl));
            buf.erase(0, nl + 1);
        }
        // The complete lines are gone by now, so the buffer holds just one unfinished line.
        // Dropping it bounds memory while the pipe keeps being drained, so the child does not
        // block on a full pipe.
        if (buf.size() > kMaxLineBytes) buf.clear();
    }
    // A server may exit without a final newline, and that last fragment is often the message worth
    // reporting.
    if (ok && !buf.empty()) push_line(buf);
    {
        std::lock_guard lock(tail->mu);
        tail->closed = true;
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    tail->done_cv.notify_all();
}

// The earlier of the call's own time-out and the caller's outer limit. The result is always set,
// which lets the HTTP path dereference it unchecked.
platform::Deadline exchange_deadline(const ExchangeLimits& limits) {
    auto own = Clock::now() + std::chrono::seconds(limits.timeout_secs);
    if (limits.limit && *limits.limit < own) return limits.limit;
    return own;
}

// The seconds an exchange really waits: its own time-out, or less when the
// caller's outer limit comes first (rounded up).
uint64_t waited_secs(const ExchangeLimits& limits, Clock::time_point start) {
    if (!limits.limit || *limits.limit >= start + std::chrono::seconds(limits.timeout_secs)) return limits.timeout_secs;
    // With a time-out of 30 s and an outer limit 2400 ms after the start, (2400 + 999) / 1000
    // gives 3. A limit that had already passed at the start gives 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.limit - start).count();
    return ms <= 0 ? 0 : static_cast<uint64_t>((ms + 999) / 1000);
}

// Accepts printable ASCII without spaces or the listed separators, and refuses an empty name.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// Refuses control characters other than tab, which includes the CR and LF that would end the
// header line early. Bytes from 0x80 up are accepted, unlike in visible_ascii, and so is an empty
// value.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The stricter test, applied to values received from the server before they are used as text.
bool visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

}  // namespace

// ---- the two kinds -------------------------------------------------------------

struct McpStdioTransport {
    // Guards the child handle, which both the kill after an unfinished write and the exit check
    // use. write_line takes it while holding stdin_mu, so code holding child_mu must not go on to
    // take stdin_mu.
    std::mutex child_mu;
    platform::Child child;
    int pid = 0;
    // Keeps each line whole when several threads send. It is separate from stdout_mu because an
    // exchange answers the server's own requests while it is still holding the reading side.
    std::mutex stdin_mu;
    UniqueFd stdin_fd;
    // Held by an exchange from its first read to its reply; it guards the descriptor and the
    // buffer of leftover bytes together.
    std::mutex stdout_mu;
    UniqueFd stdout_fd;
    std::string stdout_buf;  // bytes read but not yet taken as a line
    std::shared_ptr<StderrTail> tail;
    std::atomic<bool> broken{false};  // killed after a write that did not finish
    // Its standard output ended: no reply can ever come, so the transport
    // counts as ended even while the process is still exiting.
    std::atomic<bool> stdout_closed{false};

    ~McpStdioTransport() {
        // Withdraw the server from the exit clean-up and end its tree now;
        // dropping the child handle then reaps it.
        if (pid > 1) platform::ProcessRegistry::instance().unregister_and_kill_child(pid);
    }
};

struct McpHttpTransport {
    std::map<std::string, std::string> default_headers;  // keys lower-cased for replacement
    // The headers actually sent, in this order, built once at opening and not changed afterwards,
    // so they are read without a lock.
    std::vector<std::pair<std::string, std::string>> header_order;
    std::string endpoint_url;
    bool legacy_sse = false;
    std::shared_ptr<http::HttpClient> client;
    // Guards session_id, which a response may replace while another request is building its
    // headers.
    std::mutex session_mu;
    std::optional<std::string> session_id;
};

// The monostate alternative is a transport that was never opened; sending on it fails with
// "Transport not available".
class McpTransport {
public:
    std::atomic<uint64_t> request_counter{1};
    std::variant<std::monostate, std::unique_ptr<McpStdioTransport>, std::unique_ptr<McpHttpTransport>> kind;
};

// Defined here because McpTransport is a complete type only in this file; owners elsewhere hold it
// through the pointer and this deleter.
void McpTransportDeleter::operator()(McpTransport* transport) const { delete transport; }

// The atomic increment gives concurrent callers distinct ids, starting at 1, and replies are
// matched to requests by them.
uint64_t next_request_id(McpTransport& transport) { return transport.request_counter.fetch_add(1); }

std::optional<int> mcp_transport_pid(McpTransport& transport) {
    if (auto* s = std::get_if<std::unique_ptr<McpStdioTransport>>(&transport.kind)) return (*s)->pid;
    return std::nullopt;
}

// ---- stdio ---------------------------------------------------------------------

std::string resolve_command_on_path(const std::string& command, const std::optional<std::string>& path_env) {
    // Empty names, absolute paths and names containing either slash are returned as given, without
    // a search.
    if (command.empty() || command.front() == '/') return command;
    if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos) return command;
    // The search starts at index 1, so a leading dot does not count: "server.js" is returned
    // unchanged, while ".tool" is still looked up in the directories.
    auto dot = command.find('.', 1);
    if (dot != std::string::npos && command != "..") return command;
    if (!path_env) return command;
    std::vector<std::string> candidates{command};
    if (command == "python3") candidates.push_back("python");
    // Directory order wins over candidate order.
    for (const auto& dir : text::split(*path_env, ':')) {
        // Empty and relative entries are skipped, so the result does not depend on the current
        // directory.
        if (dir.empty() || dir.front() != '/') continue;
        // For "python3" with the path "/a:/b", where /a holds just "python" and /b holds
        // "python3", the result is "/a/python".
        for (const auto& name : candidates) {
            std::error_code ec;
            stdfs::path p = stdfs::path(dir) / name;
            auto st = stdfs::status(p, ec);
            // The test is for existence and not being a directory; the execute permission is not
            // examined, so a file found here can still fail to spawn.
            if (!ec && stdfs::exists(st) && !stdfs::is_directory(st)) return utf8::lossy(p.string());
        }
    }
    // With nothing found the bare name goes to the spawn call, whose error then names the command.
    return command;
}

// Joins the kept lines with " | ", oldest first. Gives nothing for an HTTP transport or a server
// that has written no usable line.
std::optional<std::string> stderr_tail_text(McpTransport& transport) {
    auto* s = std::get_if<std::unique_ptr<McpStdioTransport>>(&transport.kind);
    if (!s) return std::nullopt;
    auto& tail = *(*s)->tail;
    std::lock_guard lock(tail.mu);
    if (tail.lines.empty()) return std::nullopt;
    std::string joined;
    for (const auto& l : tail.lines) {
        if (!joined.empty()) joined += " | ";
        joined += l;
    }
    // The cut moves back to a character boundary so that the text stays valid UTF-8. It keeps the
    // start of the joined text, so the oldest of the kept lines survive.
    if (joined.size() > kStderrTailBytes) joined.resize(utf8::floor_boundary(joined, kStderrTailBytes));
    return joined;
}

namespace {

// Waits for the collector to finish, then adds the tail to the message. The inner block releases
// the tail's mutex first, because stderr_tail_text locks the same non-recursive mutex and would
// otherwise deadlock.
Error error_with_stderr(McpTransport& transport, McpStdioTransport& s, std::string message,
                        ErrorKind kind = ErrorKind::Io) {
    {
        std::unique_lock lock(s.tail->mu);
        if (!s.tail->closed) s.tail->done_cv.wait_for(lock, kStderrWait, [&] { return s.tail->closed; });
    }
    if (auto t = stderr_tail_text(transport)) message = fmt::format("{} (stderr: {})", message, *t);
    return Error(kind, std::move(message));
}

// Writes one whole line to the server under the stdin lock, within the
// deadline. A write that did not finish kills the server: the stream may now
// hold half a message.
Status write_line(McpStdioTransport& s, std::string line, const platform::WaitOptions& wait) {
    line += '\n';
    std::lock_guard lock(s.stdin_mu);
    if (s.broken) return fail(ErrorKind::Io, "MCP server stream was closed after an unfinished write");
    auto r = platform::write_all(s.stdin_fd.get(), line, wait);
    if (!r) return fail(std::move(r.error()));
    // End of file on a write means the reading end is gone; it is reported in the wording of the
    // system's own error.
    if (r->eof) return fail(ErrorKind::Io, "Broken pipe (os error 32)");
    if (r->timed_out || r->cancelled) {
        // Set while stdin_mu is still held, so the next writer waiting for the lock sees it and
        // does not append to half a message.
        s.broken = true;
        std::lock_guard child_lock(s.child_mu);
        s.child.kill_tree();
        return fail(r->cancelled ? ErrorKind::Cancelled : ErrorKind::Io,
                    r->cancelled ? "write to the MCP server was cancelled" : "write to the MCP server timed out");
    }
    return {};
}

// The outcome of waiting for one line.
enum class LineWait { Line, Eof, TimedOut, Cancelled };

// Takes one line from the stream; the caller must hold stdout_mu. Bytes after the newline stay in
// stdout_buf for the next call, even when that call belongs to a later exchange.
Result<LineWait> next_line(McpStdioTransport& s, std::string& line, const platform::WaitOptions& wait) {
    for (;;) {
        // The buffer is searched before reading, since one read may bring several lines; waiting
        // on the pipe first could time out with a reply already in hand.
        size_t nl = s.stdout_buf.find('\n');
        if (nl != std::string::npos) {
            line.assign(s.stdout_buf, 0, nl);
            s.stdout_buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!utf8::is_valid(line)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
            return LineWait::Line;
        }
        // Reached only when the buffer holds no newline, so its size is that of a single
        // unfinished line.
        if (s.stdout_buf.size() > kMaxLineBytes) {
            s.stdout_buf.clear();
            return fail(ErrorKind::InvalidData, "MCP server wrote a line longer than 64 MiB");
        }
        auto r = platform::read_some(s.stdout_fd.get(), s.stdout_buf, kIoBuffer, wait);
        if (!r) return fail(std::move(r.error()));
        if (r->timed_out) return LineWait::TimedOut;
        if (r->cancelled) return LineWait::Cancelled;
        // End of file that came with bytes goes round again, so that a line in those bytes is
        // delivered first. A last fragment without a newline is not returned as a line.
        if (r->eof && r->bytes == 0) return LineWait::Eof;
    }
}

// One request and its reply. Lines that are blank, not JSON, not a response or meant for another
// id are passed over, so a late answer to an earlier timed-out call does not disturb this one.
Result<JsonRpcResponse> stdio_exchange(McpTransport& transport, McpStdioTransport& s, const JsonRpcRequest& request,
                                       const ExchangeLimits& limits) {
    const auto start = Clock::now();
    // The same deadline covers the write, every read and any answers sent to the server, so noise
    // on the stream cannot prolong the call.
    platform::WaitOptions wait{exchange_deadline(limits), limits.stop, kReplySpin};
    auto written = write_line(s, write_compact(request), wait);
    if (!written) return fail(error_with_stderr(transport, s, written.error().message(), written.error().kind()));

    std::lock_guard lock(s.stdout_mu);
    std::string line;
    for (;;) {
        auto got = next_line(s, line, wait);
        if (!got) return fail(error_with_stderr(transport, s, got.error().message(), got.error().kind()));
        switch (*got) {
            case LineWait::Eof:
                // Recorded before the report, which may wait for standard error, so that other
                // threads already see the transport as ended.
                s.stdout_closed = true;
                return fail(error_with_stderr(transport, s, "MCP process closed stdout without replying"));
            case LineWait::TimedOut:
                return fail(error_with_stderr(transport, s,
                                              fmt::format("MCP response timed out after {}s",
                                                          waited_secs(limits, start))));
            case LineWait::Cancelled:
                return fail(error_with_stderr(transport, s, "MCP request was cancelled", ErrorKind::Cancelled));
            case LineWait::Line: break;
        }
        std::string_view t = utf8::trim(line);
        if (t.empty()) continue;
        auto value = json::parse_strict(t, 128);
        if (!value) continue;  // a log line or other noise
        // Tested before reading the value as a response, because a server's request carries an id
        // of its own that could equal ours.
        if (value->is_object() && value->contains("method")) {
            // A request or notification of the server's own, never our reply.
            if (auto answer = answer_server_request(*value)) {
                auto sent = write_line(s, *answer, wait);
                if (!sent) return fail(error_with_stderr(transport, s, sent.error().message(), sent.error().kind()));
            }
            continue;
        }
        auto reply = read_json_rpc_response(std::move(*value));
        if (!reply) continue;
        // An error without an id is accepted too: JSON-RPC servers answer that way when they could
        // not read the request's id, and waiting on would end in a time-out.
        if (response_id_matches(request.id, *reply) || (!reply->id && reply->error)) return reply;
    }
}

}  // namespace

// Builds the reply line for a request from the server, or nothing for a notification, which has no
// id or a null one. The message must be an object that contains "method", as stdio_exchange checks
// before calling.
std::optional<std::string> answer_server_request(const json::Json& message) {
    auto id = message.find("id");
    if (id == message.end() || id->is_null()) return std::nullopt;
    const Json* method = &message["method"];
    // A method that is not a string becomes an empty name and so ends in the "Method not found"
    // reply.
    std::string name = method->is_string() ? method->get<std::string>() : std::string();
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;
    if (name == "ping") {
        reply["result"] = Json::object();
    } else if (name == "roots/list") {
        // An empty list is a valid answer, telling the server that no roots are offered.
        reply["result"] = Json{{"roots", Json::array()}};
    } else {
        reply["error"] = Json{{"code", kMethodNotFound}, {"message", "Method not found: " + name}};
    }
    return json::dump(reply);
}

// Starts the server and hands its pipes to a new transport. No message is exchanged here; the
// caller sends the first request.
Result<McpTransportPtr> open_mcp_stdio_transport(const std::string& command,
                                                               const std::vector<std::string>& args,
                                                               const std::map<std::string, std::string>& env,
                                                               const stdfs::path& cwd) {
    std::optional<std::string> path_env = env::get("PATH");
    // The command is looked up on the path the child will run with, so a configured PATH takes
    // precedence over this process's own.
    if (auto it = env.find("PATH"); it != env.end()) path_env = it->second;
    platform::SpawnOptions options;
    options.argv.push_back(resolve_command_on_path(command, path_env));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    if (!cwd.empty()) options.cwd = cwd;
    for (const auto& [k, v] : env) options.env.push_back({k, v});
    options.std_in = platform::Stdio::pipe();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    options.group = platform::ProcessGroup::NewGroup;
    options.kill_on_drop = true;
    auto child = platform::spawn(options);
    if (!child) return fail(std::move(child.error()).context(fmt::format("Failed to spawn MCP command '{}'", command)));

    auto s = std::make_unique<McpStdioTransport>();
    s->pid = child->pid();
    // Registered before the pipe checks: if one of them fails, destroying the transport withdraws
    // the pid again and ends the process.
    platform::ProcessRegistry::instance().register_child_process(child->process());
    if (!child->stdin_pipe().valid()) return fail("Failed to capture stdin of MCP subprocess");
    if (!child->stdout_pipe().valid()) return fail("Failed to capture stdout of MCP subprocess");
    s->stdin_fd = std::move(child->stdin_pipe());
    // Requests go out without a poll() first; a full pipe still waits within
    // the call's deadline.
    platform::set_nonblocking(s->stdin_fd.get());
    s->stdout_fd = std::move(child->stdout_pipe());
    // Created before the thread starts; the thread gets its own reference and may outlive the
    // transport.
    s->tail = std::make_shared<StderrTail>();
    if (child->stderr_pipe().valid()) {
        std::thread(collect_child_stderr, std::move(child->stderr_pipe()), s->tail).detach();
    } else {
        // With no pipe there is no collector to set this, and failure reports would wait the full
        // bound for nothing.
        s->tail->closed = true;
    }
    s->child = std::move(*child);
    McpTransportPtr t(new McpTransport);
    t->kind = std::move(s);
    return t;
}

// ---- HTTP ----------------------------------------------------------------------

namespace {

// Works on a copy of the fixed headers and adds the current session id, replacing a configured
// header of that name in any letter case so that it is not sent twice.
http::Headers request_headers(McpHttpTransport& h) {
    http::Headers out = h.header_order;
    std::lock_guard lock(h.session_mu);
    if (h.session_id && valid_header_value(*h.session_id)) {
        std::erase_if(out, [](const auto& kv) { return text::ascii_lower(kv.first) == "mcp-session-id"; });
        out.emplace_back("Mcp-Session-Id", *h.session_id);
    }
    return out;
}

// A missing, blank or unprintable value leaves the current id in place, so one response without
// the header does not end the session.
void take_session_id(McpHttpTransport& h, const http::HttpResponse& response) {
    auto v = response.header("mcp-session-id");
    if (!v || !visible_ascii(*v)) return;
    std::string_view t = text::trim_ascii(*v);
    if (t.empty()) return;
    std::lock_guard lock(h.session_mu);
    h.session_id = std::string(t);
}

std::string status_text(int status) {
    auto reason = http::status_reason(status);
    if (reason.empty()) return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, reason);
}

// Posts the request and finds its reply in the body. A transport failure, a status outside 200 to
// 299 and a body without a usable reply each become an error.
Result<JsonRpcResponse> http_exchange(McpHttpTransport& h, const JsonRpcRequest& request,
                                      const ExchangeLimits& limits) {
    http::RequestOptions options;
    auto deadline = exchange_deadline(limits);
    options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // The deadline may have passed by now; one millisecond keeps the time-out positive, so the
    // request fails quickly as a time-out.
    if (options.total_timeout->count() <= 0) options.total_timeout = std::chrono::milliseconds(1);
    auto response = h.client->request("POST", h.endpoint_url, request_headers(h), write_compact(request), limits.stop,
                                      options);
    if (!response)
        return fail(std::move(response.error())
                        .context(fmt::format("HTTP request to MCP endpoint '{}' failed", h.endpoint_url)));
    // Done before the status check, so an id sent along with an error status is kept as well.
    take_session_id(h, *response);
    std::string body = utf8::lossy(response->body);
    if (response->status < 200 || response->status > 299) {
        std::string message = fmt::format("MCP HTTP server responded with {}: {}", status_text(response->status), body);
        if (h.legacy_sse && (response->status == 404 || response->status == 405))
            message += " (hint: the legacy HTTP+SSE transport is not supported; point the url at a streamable-HTTP "
                       "MCP endpoint)";
        return fail(ErrorKind::Other, std::move(message));
    }
    bool event_stream = false;
    if (auto ct = response->header("content-type"); ct && visible_ascii(*ct))
        event_stream = text::contains(text::ascii_lower(*ct), "text/event-stream");
    // Some servers send an event stream under another content type, so the body's first field
    // decides when the header does not.
    if (!event_stream) {
        std::string_view start = utf8::trim_start(body);
        event_stream = start.starts_with("data:") || start.starts_with("event:") || start.starts_with("id:");
    }
    if (event_stream) {
        if (auto reply = find_reply_in_event_stream(body, request.id)) return *reply;
        return fail(ErrorKind::InvalidData,
                    fmt::format("MCP SSE endpoint '{}' returned no JSON-RPC response matching request id {}",
                                h.endpoint_url, request.id));
    }
    auto reply = parse_json_rpc_response(body);
    if (!reply)
        return fail(std::move(reply.error()).context("Failed to parse JSON-RPC response from MCP HTTP endpoint"));
    return reply;
}

}  // namespace

// Returns the first reply whose id matches, from a body that has been received whole. Each data
// line is tried alone first; those that do not parse are gathered and joined at the end of their
// event.
std::optional<JsonRpcResponse> find_reply_in_event_stream(std::string_view body, uint64_t request_id) {
    std::vector<std::string> pending;
    auto try_value = [&](std::string_view value) -> std::optional<JsonRpcResponse> {
        auto r = parse_json_rpc_response(value);
        if (r && response_id_matches(request_id, *r)) return *r;
        return std::nullopt;
    };
    // Tries the gathered lines as one value and empties the list in every case, so fragments of
    // one event do not leak into the next.
    auto flush = [&]() -> std::optional<JsonRpcResponse> {
        if (pending.empty()) return std::nullopt;
        std::string joined = text::join(pending, "\n");
        pending.clear();
        std::string_view t = utf8::trim(joined);
        if (t.empty() || t == "[DONE]") return std::nullopt;
        return try_value(t);
    };
    for (std::string_view raw : text::split_lines(body)) {
        std::string_view line = utf8::trim(raw);
        if (line.empty()) {
            if (auto r = flush()) return r;
            continue;
        }
        // Other fields, such as "event:" and "id:", are skipped without ending the event; a blank
        // line ends it.
        if (!line.starts_with("data:")) continue;
        std::string_view value = utf8::trim(line.substr(5));
        if (value.empty() || value == "[DONE]") continue;
        auto r = parse_json_rpc_response(value);
        if (r) {
            // A complete reply to another request is dropped here, not gathered, since it would
            // spoil the joined text of a split one.
            if (response_id_matches(request_id, *r)) return *r;
            continue;
        }
        // For request 7, the lines 'data: {"jsonrpc":"2.0",' and 'data: "id":7,"result":{}}' each
        // fail to parse alone, and joined with a newline they form the reply.
        pending.emplace_back(value);
    }
    // The last event may lack its closing blank line.
    return flush();
}

// Prepares the headers and the client without contacting the server, so a wrong address shows up
// with the first request.
Result<McpTransportPtr> open_mcp_http_transport(const std::string& url,
                                                              const std::map<std::string, std::string>& headers,
                                                              bool legacy_sse) {
    auto h = std::make_unique<McpHttpTransport>();
    std::vector<std::pair<std::string, std::string>> ordered{{"Content-Type", "application/json"},
                                                             {"Accept", "application/json, text/event-stream"}};
    for (const auto& [name, value] : headers) {
        // A header that could not be sent as valid HTTP is left out, and opening goes on with the
        // rest.
        if (!valid_header_name(name) || !valid_header_value(value)) continue;
        std::string lower = text::ascii_lower(name);
        // Configured headers replace the defaults, and each other, whatever their letter case:
        // "accept" removes the default "Accept" and takes its place at the end of the list.
        std::erase_if(ordered, [&](const auto& kv) { return text::ascii_lower(kv.first) == lower; });
        ordered.emplace_back(name, value);
    }
    h->header_order = std::move(ordered);
    h->endpoint_url = url;
    h->legacy_sse = legacy_sse;
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    // Tool calls may think for a long time before the first byte; the
    // per-request time-out bounds them instead.
    options.read_timeout = std::chrono::hours(1);
    h->client = std::make_shared<http::HttpClient>(options);
    McpTransportPtr t(new McpTransport);
    t->kind = std::move(h);
    return t;
}

// ---- both ----------------------------------------------------------------------

Result<JsonRpcResponse> send_mcp_request(McpTransport& transport, const JsonRpcRequest& request,
                                         const ExchangeLimits& limits) {
    if (auto* s = std::get_if<std::unique_ptr<McpStdioTransport>>(&transport.kind))
        return stdio_exchange(transport, **s, request, limits);
    if (auto* h = std::get_if<std::unique_ptr<McpHttpTransport>>(&transport.kind))
        return http_exchange(**h, request, limits);
    return fail("Transport not available");
}

// Sends without waiting for a JSON-RPC reply. Over stdio, success means the whole line was written
// to the pipe, not that the server has read it.
Status send_mcp_notification(McpTransport& transport, const JsonRpcNotification& notification,
                             const ExchangeLimits& limits) {
    if (auto* s = std::get_if<std::unique_ptr<McpStdioTransport>>(&transport.kind)) {
        platform::WaitOptions wait{exchange_deadline(limits), limits.stop};
        return write_line(**s, write_compact(notification), wait);
    }
    if (auto* h = std::get_if<std::unique_ptr<McpHttpTransport>>(&transport.kind)) {
        http::RequestOptions options;
        (void)(*h)->client->request("POST", (*h)->endpoint_url, request_headers(**h), write_compact(notification),
                                    limits.stop, options);
        // The HTTP outcome is discarded, so a failed delivery is not reported; the response is not
        // searched for a session id either.
        return {};
    }
    return fail("Transport not available");
}

// Tells whether a stdio server can no longer answer; for HTTP it is false, as there is no child.
// The two flags are checked first because the transport is already useless then, even if the
// process has not finished exiting.
bool mcp_stdio_child_exited(McpTransport& transport) {
    auto* s = std::get_if<std::unique_ptr<McpStdioTransport>>(&transport.kind);
    if (!s) return false;
    if ((*s)->broken || (*s)->stdout_closed) return true;
    std::lock_guard lock((*s)->child_mu);
    if ((*s)->child.status()) return true;
    return (*s)->child.try_wait().has_value();
}

}  // namespace brenwick::mcp
