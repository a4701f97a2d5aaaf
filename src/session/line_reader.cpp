#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>

#include "platform/signals.hpp"
#include "session/session.hpp"
#include "tui/output_lock.hpp"

namespace brenwick::session {

namespace {

// Reads whole lines from a descriptor with its own buffer, so bytes after a
// line feed stay for the next call. Waits in short polls to notice Ctrl+C.
class PlainLineReader final : public LineReader {
public:
    explicit PlainLineReader(int fd) : fd_(fd), tty_(::isatty(fd) == 1) {}

    LineRead read_line(const LineRequest& request) override {
        if (tty_) tui::write_stdout(request.continuation ? "... " : "> ");
        std::uint64_t generation = platform::CtrlC::generation();
        for (;;) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return {LineRead::Kind::Text, std::move(line)};
            }
            if (eof_) {
                if (buffer_.empty()) return {LineRead::Kind::EndOfInput, {}};
                return {LineRead::Kind::Text, std::exchange(buffer_, {})};
            }
            if (platform::CtrlC::generation() != generation) {
                generation = platform::CtrlC::generation();
                buffer_.clear();
                // On an empty prompt one Ctrl+C only warns; a second one soon
                // after leaves, so a stray key press never ends the session.
                auto now = std::chrono::steady_clock::now();
                if (request.continuation || (last_interrupt_ && now - *last_interrupt_ < kDoublePressWindow)) {
                    last_interrupt_.reset();
                    return {LineRead::Kind::Interrupted, {}};
                }
                last_interrupt_ = now;
                if (tty_) tui::write_stdout("\n  (Press Ctrl+C again to exit)\n> ");
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) return {LineRead::Kind::Error, std::strerror(errno)};
            if (ready <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return {LineRead::Kind::Error, std::strerror(errno)};
            }
            if (n == 0) eof_ = true;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    bool tty_;
    static constexpr std::chrono::milliseconds kDoublePressWindow{2500};
    bool eof_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_interrupt_;
    std::string buffer_;
};

}  // namespace

std::unique_ptr<LineReader> make_plain_line_reader(int fd) { return std::make_unique<PlainLineReader>(fd); }

}  // namespace brenwick::session
