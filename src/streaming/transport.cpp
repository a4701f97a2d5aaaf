/*
 * Drives one libcurl multi handle per chat request by hand, so that the wait for the headers and
 * the wait for each body piece can have separate deadlines. send_chat_request builds a Transfer,
 * attaches its callbacks and pumps until the headers are in; the same Transfer then moves into a
 * ResponseStream, whose next() pumps until body bytes are buffered. The callbacks run inside
 * multi_perform on the pumping thread and record what arrives in the Transfer, where the pump's
 * conditions look for it. Destroying the Transfer ends the request and returns its multi handle to
 * the pool.
 */
#include "streaming/transport.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "http/curl_library.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

using Clock = std::chrono::steady_clock;

// Errors that say the request never properly left: worth another try.
bool is_retryable_code(CURLcode code) {
    // Decides between Fatal and Retryable for a transfer that ended before its headers were in.
    // The listed codes would come back on a repeat or mean a deliberate stop; every other code,
    // such as a refused connection, is retried.
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_ABORTED_BY_CALLBACK:
            return false;
        default:
            return true;
    }
}

}  // namespace

// ---------------------------------------------------------------- pool

// Idle multi handles keep their connection caches between requests; one
// request uses one multi at a time, so no cache is ever shared across threads.
struct ModelTransport::Pool {
    std::mutex mu;
    std::vector<CURLM*> idle;
    // Null only while no handle was ever taken, and then idle is empty too, so the destructor
    // never calls through a null table.
    const http::CurlLibrary* lib = nullptr;  // set by the first take

    CURLM* take(const http::CurlLibrary* l) {
        {
            std::lock_guard lock(mu);
            lib = l;
            if (!idle.empty()) {
                // The handle returned last is taken first, as its cached connections are the
                // likeliest to be still open.
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        // Created outside the lock, since the new handle is not shared yet. A null result goes to
        // the caller, which has to check it.
        CURLM* m = l->multi_init();
        if (m) l->multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L);
        return m;
    }
    void give_back(CURLM* m) {
        std::lock_guard lock(mu);
        // At most four idle handles are kept; a fifth is destroyed together with its cached
        // connections.
        if (idle.size() < 4)
            idle.push_back(m);
        else
            lib->multi_cleanup(m);
    }
    ~Pool() {
        for (CURLM* m : idle) lib->multi_cleanup(m);
    }
};

// ---------------------------------------------------------------- transfer

struct ResponseStream::Transfer {
    const http::CurlLibrary* lib = nullptr;
    // Shared ownership, so a response that outlives its ModelTransport can still give its multi
    // handle back.
    std::shared_ptr<ModelTransport::Pool> pool;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    // libcurl reads the body from this buffer without copying it, so it must stay unchanged until
    // the transfer ends.
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::stop_token stop;
    // Wakes a blocked multi_poll when a stop is requested from another thread.
    std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;

    int status = 0;
    http::Headers headers;
    bool headers_done = false;
    std::string body;  // received, not yet handed out
    bool done = false;
    bool failed_read = false;
    CURLcode result = CURLE_OK;
    std::size_t received = 0;  // decoded body bytes over the whole transfer
    std::size_t max_body_bytes = http::kStreamReplyLimit;
    bool too_large = false;

    ~Transfer() {
        // The order matters. Resetting the callback first waits for one running on another thread,
        // so no wake-up can reach the multi handle after it is given back. The easy handle leaves
        // the multi before it is freed, the header list goes after the easy handle that refers to
        // it, and the multi is returned last, with no transfer attached.
        wake_on_stop.reset();
        if (multi && easy) lib->multi_remove_handle(multi, easy);
        if (easy) lib->easy_cleanup(easy);
        if (header_list) lib->slist_free_all(header_list);
        if (multi) pool->give_back(multi);
    }

    // libcurl calls this once per header line. Returning n accepts the line; any other value would
    // abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line (after an interim 1xx) starts a new header set.
            t->headers.clear();
            const auto words = text::split(line, ' ');
            // The second word is the code: "HTTP/1.1 200 OK" gives 200. A missing or unreadable
            // code becomes 0.
            t->status = words.size() >= 2 ? static_cast<int>(text::parse_u64(words[1]).value_or(0)) : 0;
            return n;
        }
        if (line.empty()) {
            // The blank line after an interim reply such as 100 must not end the header wait,
            // because the final status line is still to come.
            if (t->status >= 200) t->headers_done = true;
            return n;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        const auto ows = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
            return s;
        };
        // Names are lower-cased for lookup, values keep their case, and a repeated header is added
        // again rather than merged.
        t->headers.emplace_back(text::ascii_lower(ows(line.substr(0, colon))), std::string(ows(line.substr(colon + 1))));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // Returning fewer bytes than were offered makes libcurl end the transfer with a write
        // error.
        if (t->stop.stop_requested()) return 0;
        t->headers_done = true;  // some servers end the header block without a blank line we see
        // libcurl hands over decoded bytes, so this also bounds a compressed reply.
        if (n > t->max_body_bytes - t->received) {
            t->too_large = true;
            return 0;
        }
        t->received += n;
        t->body.append(data, n);
        return n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which
        // is_retryable_code does not retry.
        return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
    }

    Error error() const {
        // The size limit is checked first, since libcurl itself would only report a failed write.
        if (too_large)
            return Error(ErrorKind::InvalidData,
                         fmt::format("The response from {} is too large (the limit is {} bytes)", url,
                                     max_body_bytes));
        // The buffer holds the more specific text when libcurl wrote one; otherwise the general
        // text of the result code is used.
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(lib->easy_strerror(result));
        return Error(detail).context(fmt::format("Request to {} failed", url));
    }

    enum class Wake { Ready, Done, Deadline, Cancelled };

    // Drives the transfer until `ready()` holds, it ends, the deadline passes
    // or the stop token fires.
    template <typename Pred>
    Wake pump(Clock::time_point deadline, Pred ready) {
        for (;;) {
            // Readiness is tested before the end of the transfer, so bytes or headers that arrived
            // together with the end, or just before a failure, are still handed out first.
            if (ready()) return Wake::Ready;
            if (done) return Wake::Done;
            if (stop.stop_requested()) return Wake::Cancelled;
            int running = 0;
            lib->multi_perform(multi, &running);
            int queued = 0;
            // The message queue is the only place where the multi interface reports a finished
            // transfer and its result code.
            while (CURLMsg* msg = lib->multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (ready()) return Wake::Ready;
            if (done) return Wake::Done;
            if (stop.stop_requested()) return Wake::Cancelled;
            const auto now = Clock::now();
            if (now >= deadline) return Wake::Deadline;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // The wait is kept between 1 ms and 1 s: a remainder below a millisecond rounds down
            // to 0 and would spin, while 30 s left is waited out in steps of at most one second.
            lib->multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), nullptr);
        }
    }
};

ResponseStream::ResponseStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return t_->status; }
const http::Headers& ResponseStream::headers() const { return t_->headers; }

StreamStep ResponseStream::next(std::chrono::milliseconds timeout) {
    StreamStep step;
    // After a failure or time-out each further call answers Ended, so the caller must act on the
    // first bad step; a later Ended does not mean the body was complete.
    if (t_->failed_read) {
        step.kind = StreamStep::Kind::Ended;
        return step;
    }
    // The deadline starts afresh with each call, so it limits the silence between pieces and not
    // the length of the whole reply.
    const auto wake = t_->pump(Clock::now() + timeout, [&] { return !t_->body.empty(); });
    switch (wake) {
        case Transfer::Wake::Ready:
            step.kind = StreamStep::Kind::Chunk;
            step.bytes = std::move(t_->body);
            // A moved-from string has no guaranteed content; without the clear, old bytes could
            // satisfy the next wait.
            t_->body.clear();
            return step;
        case Transfer::Wake::Done:
            if (t_->result == CURLE_OK) {
                step.kind = StreamStep::Kind::Ended;
            } else {
                step.kind = StreamStep::Kind::ReadError;
                step.error = t_->error();
                t_->failed_read = true;
            }
            return step;
        case Transfer::Wake::Cancelled:
            step.kind = StreamStep::Kind::ReadError;
            step.error = Error(ErrorKind::Cancelled, "Request cancelled");
            t_->failed_read = true;
            return step;
        case Transfer::Wake::Deadline:
            step.kind = StreamStep::Kind::TimedOut;
            t_->failed_read = true;
            return step;
    }
    return step;
}

Result<std::string> ResponseStream::read_text(std::chrono::milliseconds idle_timeout) {
    std::string all;
    for (;;) {
        StreamStep s = next(idle_timeout);
        switch (s.kind) {
            case StreamStep::Kind::Chunk:
                all += s.bytes;
                break;
            case StreamStep::Kind::Ended:
                // Repaired only once everything is joined, because a multi-byte character may be
                // split between two pieces.
                return utf8::lossy(all);
            case StreamStep::Kind::ReadError:
                return fail(std::move(s.error));
            case StreamStep::Kind::TimedOut:
                return fail("Timed out reading the response body");
        }
    }
}

// ---------------------------------------------------------------- transport

ModelTransport::ModelTransport(TransportOptions options)
    : options_(options),
      plain_([&] {
          // Only these two time-outs are passed on; the keep-alive, pool age and body limit
          // settings are applied to chat requests alone.
          http::ClientOptions o;
          o.connect_timeout = options.connect_timeout;
          o.read_timeout = options.read_timeout;
          return o;
      }()),
      pool_(std::make_shared<Pool>()) {}

ModelTransport::~ModelTransport() = default;

SendOutcome ModelTransport::send_chat_request(const ChatHttpRequest& request, const json::Json& body,
                                              std::chrono::milliseconds header_wait, std::stop_token stop) const {
    SendOutcome out;
    auto lib = http::curl_library();
    if (!lib) {
        out.kind = SendOutcome::Kind::Fatal;
        out.error = lib.error();
        return out;
    }
    // From here on the Transfer owns every handle, so each early return below releases them
    // through its destructor.
    auto t = std::make_unique<ResponseStream::Transfer>();
    t->lib = *lib;
    t->pool = pool_;
    t->url = request.url;
    t->max_body_bytes = options_.max_body_bytes;
    t->stop = stop;
    try {
        // The replace handler turns invalid UTF-8 into replacement characters instead of throwing,
        // so one bad byte in a message does not fail the request.
        t->request_body = body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        out.kind = SendOutcome::Kind::Fatal;
        out.error = Error(std::string("Failed to serialise the request body: ") + e.what());
        return out;
    }
    t->multi = pool_->take(t->lib);
    t->easy = t->lib->easy_init();
    if (!t->multi || !t->easy) {
        out.kind = SendOutcome::Kind::Fatal;
        out.error = Error("Failed to create an HTTP request handle");
        return out;
    }
    CURL* c = t->easy;
    t->lib->easy_setopt(c, CURLOPT_URL, t->url.c_str());
    t->lib->easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    // Keeps libcurl from using signals for its time-outs, which do not mix with requests on
    // several threads.
    t->lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A URL with another scheme fails with CURLE_UNSUPPORTED_PROTOCOL and so ends as Fatal.
    t->lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    t->lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    const long read_secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.read_timeout).count());
    t->lib->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, this aborts a transfer that stays below one byte per second
    // for this long. The option takes whole seconds and 0 would turn it off, so 400 ms becomes 1.
    t->lib->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, read_secs < 1 ? 1L : read_secs);
    t->lib->easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    t->lib->easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_idle.count()));
    t->lib->easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive_idle.count()));
    t->lib->easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle.count()));
    t->lib->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    t->lib->easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size spares libcurl from looking for a terminating zero to find the length.
    t->lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    t->lib->easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
    t->lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, &ResponseStream::Transfer::on_header);
    // The raw pointer stays good when t later moves into the ResponseStream, because the Transfer
    // itself keeps its address.
    t->lib->easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    t->lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, &ResponseStream::Transfer::on_body);
    t->lib->easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    // Without this libcurl would never call on_progress.
    t->lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    t->lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &ResponseStream::Transfer::on_progress);
    t->lib->easy_setopt(c, CURLOPT_XFERINFODATA, t.get());

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (text::ascii_lower(name) == "content-type") has_content_type = true;
        t->header_list = t->lib->slist_append(t->header_list, (name + ": " + value).c_str());
    }
    if (!has_content_type) t->header_list = t->lib->slist_append(t->header_list, "Content-Type: application/json");
    // A name without a value removes the header libcurl may add itself, so a large body is sent
    // without first waiting for a 100 reply.
    t->header_list = t->lib->slist_append(t->header_list, "Expect:");
    t->lib->easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);

    if (t->lib->multi_add_handle(t->multi, c) != CURLM_OK) {
        out.kind = SendOutcome::Kind::Fatal;
        out.error = Error("Failed to start the HTTP request");
        return out;
    }
    CURLM* multi = t->multi;
    const http::CurlLibrary* lib_table = t->lib;
    // Registered after the handle was added and while the multi is certain to exist. If the stop
    // came earlier, the callback runs right here and the pump sees the stop on its first pass.
    t->wake_on_stop.emplace(stop, std::function<void()>([multi, lib_table] { lib_table->multi_wakeup(multi); }));

    // Only the headers are awaited, but body bytes that arrive in the same pass are already
    // buffered and go to the first next() call.
    const auto wake = t->pump(Clock::now() + header_wait, [&] { return t->headers_done; });
    switch (wake) {
        case ResponseStream::Transfer::Wake::Ready:
            out.kind = SendOutcome::Kind::Response;
            out.response.reset(new ResponseStream(std::move(t)));
            return out;
        case ResponseStream::Transfer::Wake::Done:
            if (t->result == CURLE_OK) {
                // Finished without a body: the headers are all there is.
                long code = 0;
                t->lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
                // The code from the status line is preferred; libcurl's own is used when no status
                // was parsed.
                if (t->status == 0) t->status = static_cast<int>(code);
                out.kind = SendOutcome::Kind::Response;
                out.response.reset(new ResponseStream(std::move(t)));
                return out;
            }
            out.kind = is_retryable_code(t->result) ? SendOutcome::Kind::Retryable : SendOutcome::Kind::Fatal;
            out.error = t->error();
            return out;
        case ResponseStream::Transfer::Wake::Cancelled:
            out.kind = SendOutcome::Kind::Fatal;
            out.error = Error(ErrorKind::Cancelled, "Request cancelled");
            return out;
        case ResponseStream::Transfer::Wake::Deadline:
            // Returning destroys the Transfer and with it the pending request, so a retry starts
            // from a new handle.
            out.kind = SendOutcome::Kind::Retryable;
            out.error = Error(fmt::format("Timed out waiting {}s for upstream response headers", kHeaderWaitSeconds));
            return out;
    }
    return out;
}

}  // namespace brenwick::streaming
