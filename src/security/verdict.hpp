#pragma once
// The shared outcome of the security gates: Allowed, or Blocked with the
// complete text for the user or the model. A blocked message always begins
// with the prefix of the gate that refused (see markers.hpp).
#include <optional>
#include <string>
#include <utility>

namespace brenwick::security {

class SecurityVerdict {
public:
    static SecurityVerdict allowed() { return SecurityVerdict(); }
    static SecurityVerdict blocked(std::string message) {
        SecurityVerdict v;
        v.message_ = std::move(message);
        return v;
    }

    bool is_allowed() const { return !message_.has_value(); }
    bool is_blocked() const { return message_.has_value(); }
    // The refusal text; empty for Allowed.
    const std::string& message() const {
        static const std::string empty;
        return message_ ? *message_ : empty;
    }

    friend bool operator==(const SecurityVerdict&, const SecurityVerdict&) = default;

private:
    std::optional<std::string> message_;
};

}  // namespace brenwick::security
