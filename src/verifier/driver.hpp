#pragma once
// The verifier's three gates behind one driver that runs them in order of
// cost (structure, then ReDoS, then test tampering) and reports one status
// with its latency, and behind a small C interface for hosts that load the
// library from another language. The program calls the gates directly; the
// C interface is the library's outward face.
//
// C interface promises: no exception crosses it (an internal fault ends the
// process); the caller keeps ownership of the source and the result record;
// nothing returned needs freeing; the last error lives in per-thread storage,
// so a thread only reads what its own calls stored. Every function may be
// called from any number of threads at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "verifier/structure.hpp"

namespace brenwick::verifier {

struct VerifyReport {
    uint32_t status = 0;  // a VerifyStatus value
    uint64_t latency_ns = 0;
    uint32_t ast_nodes = 0;
    uint32_t max_depth = 0;
    uint32_t tamper_category = 0;
    std::optional<std::string> message;  // absent when passed
};

// `max_depth` 0 stands for 64. `clock` is injectable so latency can be tested.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
VerifyReport verify_source(std::string_view source, uint32_t mode, uint32_t max_depth,
                           const MonotonicClock& clock = {});

// Stores a copy of `text` as the calling thread's last error; a text holding
// a NUL byte empties the slot instead.
void set_last_error(std::string_view text);

inline constexpr std::string_view kVerifierVersion = "brenwick-vestrel-v1.0.0";

}  // namespace brenwick::verifier

extern "C" {

// 32 bytes, C layout, native byte order.
struct VestrelVerifyResult {
    uint32_t status;
    uint32_t reserved0;
    uint64_t latency_ns;
    uint32_t ast_nodes;
    uint32_t max_depth;
    uint32_t tamper_category;
    uint32_t reserved1;
};

uint32_t vestrel_verify_ast(const uint8_t* source, size_t length, uint32_t mode, uint32_t max_depth,
                            VestrelVerifyResult* result);
uint32_t vestrel_validate_ast(const uint8_t* source, size_t length, uint32_t mode, uint32_t max_depth);
uint32_t vestrel_detect_tampering(const uint8_t* source, size_t length);
const char* vestrel_last_error(void);
const char* vestrel_version(void);
}
