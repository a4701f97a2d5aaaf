#pragma once
// The gate a repair candidate passes before the repair search may propose
// it: no patches to test files, none that drop assertions, and the static
// checks of the verifier on the candidate text and on the patched file.
// The verifier's checks and the test-harness rule belong to other modules;
// they are handed in (an unset check passes). Refusals and the gate's run
// time are counted in the two shared counters.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/repair_search.hpp"

namespace brenwick::kernel {

struct GateChecks {
    std::function<bool(std::string_view path)> is_test_harness_path;
    // Each returns true when the text passes.
    std::function<bool(std::string_view text, uint32_t language_code)> validate_ast;
    std::function<bool(std::string_view text, uint32_t language_code)> check_redos;
    std::function<bool(std::string_view text)> free_of_test_tampering;
};

struct GateVerdict {
    bool accepted = false;
    int64_t elapsed_ns = 0;
};

bool has_assertion_token(std::string_view text);

GateVerdict run_static_gate(const GateChecks& checks, std::string_view text, std::string_view patched,
                            uint32_t language_code);

void admit_patch_candidate(const GateChecks& checks, uint32_t language_code, std::vector<TrajectoryAction>& list,
                           PatchChunk candidate, std::string_view file_text, std::atomic<uint64_t>& rejected_count,
                           std::atomic<uint64_t>& gate_latency_ns);

}  // namespace brenwick::kernel
