#pragma once
// The offline switch of every script run. BRENWICK_AIR_GAPPED (read first)
// and BRENWICK_OFFLINE take network access away from a run; they never grant
// it and never touch any other limit. Read afresh on every call.
#include <string_view>

#include "selkra/records.hpp"

namespace brenwick::selkra {

// On when the variable is set to valid UTF-8 whose trimmed value is "1" or,
// in any ASCII case, "on", "yes" or "true".
bool env_flag_enabled(const char* name);

// A copy of `limits` with `allow_net` cleared when either switch is on.
VmRunLimits network_policy_limits(const VmRunLimits& limits);

}  // namespace brenwick::selkra
