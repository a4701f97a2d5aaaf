#pragma once
// Running script text in process: the offline switch, the script policy scan
// and the embedded interpreter, ending in the same outcome record the
// external VM gives ("embedded-vm"). Stateless; runs on different threads are
// independent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "selkra/records.hpp"
#include "util/error.hpp"

namespace brenwick::selkra {

// Never fails: refusals and script errors are failed outcomes (exit code 1,
// the text in stderr). A top-level `return false` fails with
// "Selkra script returned false". Besides the step budget the run ends at
// its time limit or when `stop` fires (`clock` stands in for the monotonic
// clock in tests).
VmRunOutcome run_embedded_vm_script(std::string_view script, const VmRunLimits& limits, std::stop_token stop = {},
                                    RunWatch::Clock clock = {});

// Over normalised text: nothing when the script may run, else the first
// violation (all imports are checked before any call). Strings and comments
// are masked first, so a forbidden name inside them never trips the scan; a
// forbidden call in a branch that never runs still does. Does not read the
// environment: callers apply the offline switch first.
std::optional<std::string> scan_script_policy(std::string_view normalized, const VmRunLimits& limits);

}  // namespace brenwick::selkra
