#pragma once
// The login status channel: an unbounded one-way queue of texts from the
// device-flow polling task to the login screen. A send never waits; it
// reports false once the receiver is gone. A receive never waits either.
//
// Thread-safety: one sender and one receiver may live on different threads.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick::login {

// Texts that change the screen's status line instead of approving.
inline constexpr std::string_view kStatusWarnPrefix = "__STATUS_WARN__:";
inline constexpr std::string_view kStatusErrPrefix = "__STATUS_ERR__:";

namespace detail {
struct ChannelState {
    std::mutex mu;
    std::deque<std::string> queue;
    bool receiver_alive = true;
};
}  // namespace detail

class StatusSender {
public:
    explicit StatusSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
    bool send(std::string text) const {
        std::lock_guard lock(state_->mu);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(text));
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

class StatusReceiver {
public:
    explicit StatusReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
    StatusReceiver(StatusReceiver&&) = default;
    StatusReceiver& operator=(StatusReceiver&&) = default;
    ~StatusReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
    }
    std::optional<std::string> try_receive() const {
        std::lock_guard lock(state_->mu);
        if (state_->queue.empty()) return std::nullopt;
        std::string t = std::move(state_->queue.front());
        state_->queue.pop_front();
        return t;
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

struct StatusChannel {
    StatusSender sender;
    StatusReceiver receiver;
};

inline StatusChannel make_status_channel() {
    auto s = std::make_shared<detail::ChannelState>();
    return StatusChannel{StatusSender(s), StatusReceiver(s)};
}

}  // namespace brenwick::login
