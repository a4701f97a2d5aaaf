#pragma once
// Errors are values: every fallible operation returns Result<T>. An Error holds
// a kind that decisions may test, its message and the chain of causes beneath
// it, outermost first. Decisions test the kind, never the message text.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace brenwick {

enum class ErrorKind {
    Other,
    NotFound,     // a file, record or name that is not there
    InvalidData,  // input that does not parse or breaks a limit
    Busy,         // a resource held by someone else (a locked database)
    Cancelled,    // Ctrl+C or a stop token
    Refused,      // a policy or permission said no
    Io,           // the operating system failed an operation
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // Wraps this error under a new outer message; the old message becomes the
    // first cause ("Failed to open X" over "permission denied"). The kind is kept.
    Error context(std::string outer) && {
        Error e(kind_, std::move(outer));
        e.causes_.reserve(causes_.size() + 1);
        e.causes_.push_back(std::move(message_));
        for (auto& c : causes_) e.causes_.push_back(std::move(c));
        return e;
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }
    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The message followed by the cause chain, as printed after "Error: ".
    // One cause is indented by four spaces; two or more are numbered from 0,
    // right-aligned in five columns.
    std::string report() const;

private:
    ErrorKind kind_ = ErrorKind::Other;
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds context to the error of a failed result, passing successes through.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (r) return r;
    return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

// An error from errno, "<what>: <strerror> (os error N)", with the kind that
// errno implies (ENOENT is NotFound, EACCES/EPERM Refused, EBUSY/EAGAIN Busy,
// EINTR/ECANCELED Cancelled, the rest Io).
Error os_error(const std::string& what, int err);
ErrorKind kind_of_errno(int err);

}  // namespace brenwick

#define BW_CONCAT_INNER_(a, b) a##b
#define BW_CONCAT_(a, b) BW_CONCAT_INNER_(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define BW_TRY(expr)                                                                   \
    do {                                                                               \
        auto&& bw_try_result_ = (expr);                                                \
        if (!bw_try_result_) return ::std::unexpected<::brenwick::Error>(             \
            ::std::move(bw_try_result_).error());                                      \
    } while (0)

// `BW_ASSIGN_OR_RETURN(auto x, f());` declares x from a successful result or
// returns the error from the enclosing function.
#define BW_ASSIGN_OR_RETURN(lhs, expr) BW_ASSIGN_OR_RETURN_IMPL_(BW_CONCAT_(bw_assign_, __LINE__), lhs, expr)
#define BW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                              \
    auto tmp = (expr);                                                                         \
    if (!tmp) return ::std::unexpected<::brenwick::Error>(::std::move(tmp).error());          \
    lhs = ::std::move(*tmp)
