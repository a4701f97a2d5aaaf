/*
 * Trims and lowercases a switch's value before comparing it, so ` ON ` counts as on, while `2` or
 * an unset variable leaves the copied limits as the caller gave them.
 */
#include "selkra/offline.hpp"

#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {

bool env_flag_enabled(const char* name) {
    auto value = env::get(name);
    if (!value) return false;
    const std::string v = text::ascii_lower(utf8::trim(*value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

VmRunLimits network_policy_limits(const VmRunLimits& limits) {
    VmRunLimits copy = limits;
    if (env_flag_enabled("BRENWICK_AIR_GAPPED") || env_flag_enabled("BRENWICK_OFFLINE")) copy.allow_net = false;
    return copy;
}

}  // namespace brenwick::selkra
