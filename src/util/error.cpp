/*
 * Renders an error with its causes as text, and builds errors from errno values with a kind
 * callers can test.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace brenwick {

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        out += causes_.front();
        return out;
    }
    // Width five puts four spaces before a one-digit index, so the first cause reads "    0: ...".
    for (size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("\n{:>5}: {}", i, causes_[i]);
    }
    return out;
}

ErrorKind kind_of_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return ErrorKind::Refused;
        // ETXTBSY, a program file in use, counts as Busy like a held resource.
        case EBUSY:
        case EAGAIN:
        case ETXTBSY: return ErrorKind::Busy;
        case EINTR:
        case ECANCELED: return ErrorKind::Cancelled;
        default: return ErrorKind::Io;
    }
}

Error os_error(const std::string& what, int err) {
    return Error(kind_of_errno(err), fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

}  // namespace brenwick
