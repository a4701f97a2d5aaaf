#include <fmt/format.h>

#include "dispatcher/arms.hpp"

namespace brenwick::dispatcher {

ArmOutput send_email_arm(const ArmInput& in) {
    return ArmOutput::final(fmt::format("error: Tool '{}' is not available in this build.", in.call.name));
}
}  // namespace brenwick::dispatcher
