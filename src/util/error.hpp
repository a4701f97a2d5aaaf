#pragma once
// Errors are values: every fallible operation returns Result<T>. An Error holds
// its message and the chain of causes beneath it, outermost first.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace brenwick {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps this error under a new outer message; the old message becomes the
    // first cause ("Failed to open X" over "permission denied").
    Error context(std::string outer) && {
        Error e(std::move(outer));
        e.causes_.reserve(causes_.size() + 1);
        e.causes_.push_back(std::move(message_));
        for (auto& c : causes_) e.causes_.push_back(std::move(c));
        return e;
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message followed by the cause chain, as printed after "Error: ".
    // One cause is indented by four spaces; two or more are numbered from 0,
    // right-aligned in five columns.
    std::string report() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds context to the error of a failed result, passing successes through.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (r) return r;
    return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

// An error from errno, "<what>: <strerror> (os error N)".
Error os_error(const std::string& what, int err);

}  // namespace brenwick
