#include "util/error.hpp"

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
    for (size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("\n{:>5}: {}", i, causes_[i]);
    }
    return out;
}

Error os_error(const std::string& what, int err) {
    return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

}  // namespace brenwick
