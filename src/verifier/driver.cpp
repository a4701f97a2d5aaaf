/*
 * Puts a source text through the structure, ReDoS and tampering gates, stopping at the first that
 * objects, and offers the result to C callers. The C functions test the pointer and the UTF-8
 * before a gate sees the bytes, then run either the whole chain or a single gate. The status is
 * their return value; vestrel_verify_ast also puts its message into a per-thread slot, which
 * vestrel_last_error reads. The two single-gate functions do not write that slot themselves.
 */
#include "verifier/driver.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "verifier/redos_guard.hpp"

namespace brenwick::verifier {

namespace {

// Null when nothing is stored. The pointer that vestrel_last_error returns points into this
// string, so it holds only until the same thread stores again or ends.
thread_local std::unique_ptr<std::string> t_last_error;

// The description of the first UTF-8 fault in `bytes`, or none when they are
// valid: a sequence that is wrong, or one that the end of the bytes cuts off.
std::optional<std::string> utf8_fault(std::string_view bytes) {
    const size_t n = bytes.size();
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        // E0 and F0 raise the lower bound to keep out overlong forms, ED lowers the upper bound to
        // keep out surrogates, and F4 lowers it to stay within U+10FFFF. So E0 80 fails at its
        // second byte, though 80 is a continuation byte elsewhere.
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) width = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        for (size_t k = 1; k < width; ++k) {
            // The end is tested before the byte is read: E2 82 at the end of the input is
            // incomplete, while E2 28 is an invalid sequence of 1 bytes.
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char c = byte(i + k);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

std::string_view as_text(const uint8_t* source, size_t length) {
    return {reinterpret_cast<const char*>(source), length};
}

}  // namespace

VerifyReport verify_source(std::string_view source, uint32_t mode, uint32_t max_depth, const MonotonicClock& clock) {
    auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
    const auto start = now();
    VerifyReport report;
    const AstValidation structure = validate_ast({max_depth == 0 ? 64u : max_depth, mode}, source);
    // Copied before the verdict, so a rejected source reports its counts too.
    report.ast_nodes = structure.ast_nodes;
    report.max_depth = structure.max_depth;
    if (!structure.valid) {
        report.status = structure.status;
        report.message = structure.message;
    } else if (auto redos = check_redos(source, mode); !redos.safe) {
        report.status = static_cast<uint32_t>(VerifyStatus::RedosHazard);
        report.message = redos.message;
    } else if (auto tamper = detect_test_tampering(source); !tamper.clean) {
        report.status = static_cast<uint32_t>(VerifyStatus::TestTampering);
        report.tamper_category = tamper.category;
        report.message = tamper.message;
    }
    const auto elapsed = now() - start;
    // An injected clock may stand still or step back; a negative count would wrap to a huge value
    // in the unsigned field.
    report.latency_ns = elapsed.count() > 0
                            ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                            : 0;
    return report;
}

void set_last_error(std::string_view text) {
    // A C reader would see such a text cut off at the NUL.
    if (text.find('\0') != std::string_view::npos) {
        t_last_error.reset();
        return;
    }
    t_last_error = std::make_unique<std::string>(text);
}

namespace {
const char* last_error_c_str() { return t_last_error ? t_last_error->c_str() : nullptr; }
}  // namespace

}  // namespace brenwick::verifier

using namespace brenwick::verifier;

namespace {

constexpr uint32_t kInvalidInput = static_cast<uint32_t>(VerifyStatus::InvalidInput);

// Runs `fn`; a fault inside ends the process instead of unwinding into a
// caller that cannot take C++ exceptions.
template <class Fn>
uint32_t guarded(Fn fn) noexcept {
    try {
        return fn();
    } catch (...) {
        std::abort();
    }
}

bool good_input(const uint8_t* source, size_t length) {
    // Null is refused whatever the length; a valid pointer with length 0 passes as empty text.
    return source != nullptr && !utf8_fault(as_text(source, length));
}

}  // namespace

extern "C" {

uint32_t vestrel_verify_ast(const uint8_t* source, size_t length, uint32_t mode, uint32_t max_depth,
                            VestrelVerifyResult* result) {
    return guarded([&]() -> uint32_t {
        if (source == nullptr) {
            set_last_error("Null source pointer passed to vestrel_verify_ast");
            return kInvalidInput;
        }
        if (auto fault = utf8_fault(as_text(source, length))) {
            set_last_error(fmt::format("Invalid UTF-8 source: {}", *fault));
            return kInvalidInput;
        }
        const VerifyReport report = verify_source(as_text(source, length), mode, max_depth);
        // A report without a message leaves the slot as it was, so callers look at the status
        // before they read the error.
        if (report.message) set_last_error(*report.message);
        // The record may be null when only the status is wanted. The early returns above leave it
        // untouched.
        if (result != nullptr) {
            result->status = report.status;
            result->latency_ns = report.latency_ns;
            result->ast_nodes = report.ast_nodes;
            result->max_depth = report.max_depth;
            result->tamper_category = report.tamper_category;
        }
        return report.status;
    });
}

uint32_t vestrel_validate_ast(const uint8_t* source, size_t length, uint32_t mode, uint32_t max_depth) {
    return guarded([&]() -> uint32_t {
        if (!good_input(source, length)) return kInvalidInput;
        // The depth goes on as given; 0 is not replaced by 64 here as it is in verify_source.
        return validate_ast({max_depth, mode}, as_text(source, length)).status;
    });
}

uint32_t vestrel_detect_tampering(const uint8_t* source, size_t length) {
    return guarded([&]() -> uint32_t {
        if (!good_input(source, length)) return kInvalidInput;
        return detect_test_tampering(as_text(source, length)).clean ? 0u
                                                                     : static_cast<uint32_t>(VerifyStatus::TestTampering);
    });
}

const char* vestrel_last_error(void) { return last_error_c_str(); }

const char* vestrel_version(void) { return "brenwick-vestrel-v1.0.0"; }
}
