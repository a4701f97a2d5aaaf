#pragma once
// The stack machine that runs compiled Selkra modules in process.
//
// A module is the magic "SKB" 0x01, a length-prefixed module name, a
// length-prefixed entry-point name and the code to the end of the file. Each
// executed instruction costs one unit of gas; the stack holds at most 1,024
// signed 64-bit values; there are sixteen registers, an output buffer and an
// invariant counter. ADD, SUB and MUL wrap in two's complement; division by
// zero and the one overflowing quotient (INT64_MIN / -1) are errors, never a
// signal. Every failure is a `VmError` value: no input aborts the process.
//
// A `VmState` belongs to one run on one thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "selkra/records.hpp"
#include "selkra/sha450.hpp"

namespace brenwick::selkra {

inline constexpr std::string_view kBytecodeMagic{"SKB\x01", 4};
inline constexpr std::size_t kVmMaxStack = 1024;
inline constexpr std::size_t kVmRegisters = 16;
// The output buffer's bound: a printing loop meets it long before memory runs out.
inline constexpr std::size_t kVmMaxOutputBytes = 16u << 20;

enum Opcode : std::uint8_t {
    OP_NOP = 0x00,
    OP_PUSH_I64 = 0x01,
    OP_ADD = 0x02,
    OP_SUB = 0x03,
    OP_MUL = 0x04,
    OP_DIV = 0x05,
    OP_PRINT = 0x06,
    OP_STORE_REG = 0x07,
    OP_LOAD_REG = 0x08,
    OP_JMP = 0x09,
    OP_JNZ = 0x0A,
    OP_INVARIANT = 0x0E,
    OP_HALT = 0xFF,
};

struct VmState {
    std::vector<std::int64_t> stack;
    std::string output;
    std::uint64_t gas_limit = 0;
    std::uint64_t steps = 0;
    std::int64_t registers[kVmRegisters] = {};
    std::uint32_t invariants = 0;
    // The time limit and stop token of the run; none: only the gas limit.
    const RunWatch* watch = nullptr;
};

VmState new_vm_state(std::uint64_t gas_limit);

struct VmRunResult {
    std::optional<std::int64_t> stack_top;
    std::string output;
    std::uint64_t steps = 0;
    std::uint32_t status = 0;
    std::uint32_t invariants = 0;
    Sha450Digest digest{};
};

struct VmError {
    enum class Kind {
        InvalidMagic,
        Corrupt,
        GasExhausted,
        StackUnderflow,
        StackOverflow,
        DivisionByZero,
        InvalidRegister,
        InvalidJump,
        IntegerOverflow,  // INT64_MIN / -1
        OutputLimit,      // the output buffer's bound was reached
        TimeLimit,        // the run's wall-clock limit passed (value: seconds)
        Interrupted,      // the caller's stop token fired
    };
    Kind kind;
    std::string detail;       // Corrupt's text
    std::uint64_t value = 0;  // gas used, depth, register or jump target

    std::string text() const;
};

std::expected<VmRunResult, VmError> run_bytecode(VmState& state, std::string_view file);

// The C interface: 0 success, -1 for a null pointer, -2 for any VmError.
struct VmExecResult {
    std::uint32_t status;
    std::uint64_t gas_used;
    std::int64_t stack_top;
    std::uint8_t has_stack_top;
    std::uint32_t invariants;
};
static_assert(sizeof(VmExecResult) == 32);

}  // namespace brenwick::selkra

extern "C" std::int32_t vm_execute(const std::uint8_t* bytes, std::size_t len, std::uint64_t gas_limit,
                                   brenwick::selkra::VmExecResult* out);
