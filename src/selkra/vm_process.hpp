#pragma once
// Waiting for the external compiler or VM: both output pipes are drained
// while the child runs (a child that writes more than a pipe holds never
// stalls), under one deadline that also bounds the drain. When the deadline
// passes the child's whole process group is killed and reaped.
//
// One call owns one child; calls share nothing.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::selkra {

struct VmProcessOutput {
    std::string stdout_bytes;  // raw, undecoded
    std::string stderr_bytes;
    std::int32_t exit_code = 0;
};

// `child` must have been started with both output streams as pipes. A non-zero
// exit code is a success of this function. Errors:
//   "{label} timed out after {seconds}s and was killed by OS watchdog"
//   (the child was still running at the deadline; its output is dropped);
//   kind Cancelled when `stop` fired (the child's tree is killed).
// A child that exited in time but left descendants holding its pipes is a
// success with the output read by the deadline; those descendants are killed.
Result<VmProcessOutput> wait_vm_process(platform::Child child, std::uint64_t limit_seconds, std::string_view label,
                                        std::stop_token stop = {});

}  // namespace brenwick::selkra
