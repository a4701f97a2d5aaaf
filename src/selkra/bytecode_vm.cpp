/*
 * Checks a bytecode file's header and interprets the code behind it on a stack of signed 64-bit
 * integers with a small register bank. A run needs a VmState holding the gas limit; stack,
 * registers, output and step count live there, so they remain readable after a failed run and
 * carry over if the same state is run again. Errors travel as values through std::expected, and
 * VmError::text turns them into messages. The C entry point builds a fresh state for each call and
 * reduces the outcome to a status code and a plain struct.
 */
#include "selkra/bytecode_vm.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace brenwick::selkra {
namespace {

using Kind = VmError::Kind;

// What `v` means depends on the kind: steps reached, the limit that was hit, or the offending
// register or jump target.
std::unexpected<VmError> err(Kind k, std::uint64_t v = 0) { return std::unexpected(VmError{k, {}, v}); }
std::unexpected<VmError> corrupt(std::string text) {
    return std::unexpected(VmError{Kind::Corrupt, std::move(text), 0});
}

// Operands are stored little-endian right after a one-byte opcode, so they may be unaligned;
// memcpy makes the read legal at any address. The caller must have checked that 8 bytes remain.
inline std::uint64_t read_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Same scheme for jump targets: bytes 2C 01 00 00 give 300 on either kind of host.
inline std::uint32_t read_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Signed overflow is undefined in C++, so the arithmetic runs on unsigned values and wraps modulo
// 2^64: the largest int64 plus 1 gives the smallest.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace

std::string VmError::text() const {
    switch (kind) {
        case Kind::InvalidMagic: return "Invalid Selkra magic binary header";
        case Kind::Corrupt: return "Bytecode truncated or corrupt: " + detail;
        case Kind::GasExhausted: return fmt::format("Execution gas limit exhausted ({} gas consumed)", value);
        case Kind::StackUnderflow: return "Stack underflow: instruction requires arguments not on stack";
        case Kind::StackOverflow: return fmt::format("Stack overflow: exceeded max depth {}", value);
        case Kind::DivisionByZero: return "Division by zero";
        case Kind::InvalidRegister: return fmt::format("Invalid register index: {}", value);
        case Kind::InvalidJump: return fmt::format("Invalid jump offset: {}", value);
        case Kind::IntegerOverflow: return "Integer overflow: -9223372036854775808 / -1";
        case Kind::OutputLimit: return fmt::format("Output limit exceeded: more than {} bytes printed", value);
        case Kind::TimeLimit: return fmt::format("Execution time limit exceeded ({}s)", value);
        case Kind::Interrupted: return "Execution interrupted";
    }
    // Reached only if `kind` holds a value that none of the cases names.
    return "Unknown VM error";
}

VmState new_vm_state(std::uint64_t gas_limit) {
    VmState st;
    // Saves early reallocations only; the depth limit is kVmMaxStack, checked wherever an
    // instruction makes the stack deeper.
    st.stack.reserve(64);
    st.gas_limit = gas_limit;
    return st;
}

std::expected<VmRunResult, VmError> run_bytecode(VmState& st, std::string_view file) {
    if (file.size() <= 5) return corrupt("Bytecode too short");
    if (file.substr(0, 4) != kBytecodeMagic) return err(Kind::InvalidMagic);
    // Covers the whole file, header included, but reaches the caller only through a successful
    // result.
    const Sha450Digest digest = sha450_digest(file);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    const std::size_t size = file.size();
    // Layout: 4 magic bytes, a length n, n name bytes, a length m, m entry point bytes, then code.
    // With n = 3 and m = 4 the second length sits at offset 8 and the code starts at 13. Both
    // lengths are single bytes, so these sums cannot overflow.
    const std::size_t n = bytes[4];
    if (size < n + 5) return corrupt("Module name header overflow");
    if (size == n + 5) return corrupt("Missing entry point length");
    const std::size_t m = bytes[n + 5];
    const std::size_t code_start = n + m + 6;
    if (size < code_start) return corrupt("Entry point header overflow");

    const std::uint8_t* code = bytes + code_start;
    // May be 0: the loop then never runs and the result reports success.
    const std::size_t len = size - code_start;
    auto& stack = st.stack;
    std::uint64_t steps = st.steps;
    const std::uint64_t limit = st.gas_limit;
    std::size_t pc = 0;
    // Keeps the counter in the state whatever way the loop is left.
    struct SyncSteps {
        VmState& st;
        std::uint64_t& steps;
        ~SyncSteps() { st.steps = steps; }
    } sync{st, steps};

    auto pop = [&stack](std::int64_t& v) {
        if (stack.empty()) return false;
        v = stack.back();
        stack.pop_back();
        return true;
    };

    bool halted = false;
    while (pc < len && !halted) {
        // Counted before the instruction executes: with a limit of 3, the fourth one fails and the
        // error reports 4.
        if (++steps > limit) return err(Kind::GasExhausted, steps);
        // The clock is read rarely enough not to show in the instruction rate.
        constexpr std::uint64_t kWatchEvery = 1u << 16;
        if (st.watch && steps % kWatchEvery == 0) {
            switch (st.watch->check()) {
                case RunWatch::Verdict::Continue: break;
                case RunWatch::Verdict::TimedOut: return err(Kind::TimeLimit, st.watch->limit_seconds());
                case RunWatch::Verdict::Stopped: return err(Kind::Interrupted);
            }
        }
        const std::uint8_t op = code[pc];
        switch (op) {
            case OP_NOP: pc += 1; break;
            case OP_PUSH_I64: {
                // pc < len holds here, so the subtraction cannot wrap, and the check guarantees
                // the opcode plus its 8 operand bytes.
                if (len - pc < 9) return corrupt("Truncated OP_PUSH_I64");
                if (stack.size() >= kVmMaxStack) return err(Kind::StackOverflow, kVmMaxStack);
                stack.push_back(static_cast<std::int64_t>(read_u64(code + pc + 1)));
                pc += 9;
                break;
            }
            case OP_ADD:
            case OP_SUB:
            case OP_MUL:
            case OP_DIV: {
                std::int64_t a, b;
                // The right operand is on top: pushing 7, then 2, then OP_SUB leaves 5. If only
                // one value was there, it is already gone from the stack when the error returns.
                if (!pop(b) || !pop(a)) return err(Kind::StackUnderflow);
                std::int64_t r;
                if (op == OP_ADD) r = wrap_add(a, b);
                else if (op == OP_SUB) r = wrap_sub(a, b);
                else if (op == OP_MUL) r = wrap_mul(a, b);
                else {
                    if (b == 0) return err(Kind::DivisionByZero);
                    // The quotient 2^63 does not fit in int64 and the division would be undefined,
                    // so it is refused rather than wrapped like the other operations.
                    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return err(Kind::IntegerOverflow);
                    r = a / b;
                }
                // Needs no depth check, since two values were popped for this one.
                stack.push_back(r);
                pc += 1;
                break;
            }
            case OP_PRINT: {
                std::int64_t v;
                if (!pop(v)) return err(Kind::StackUnderflow);
                auto text = fmt::format("{}\n", v);
                // Output may fill the limit exactly; a line that would pass it is left out whole,
                // though its value has been popped.
                if (st.output.size() + text.size() > kVmMaxOutputBytes) return err(Kind::OutputLimit, kVmMaxOutputBytes);
                st.output += text;
                pc += 1;
                break;
            }
            case OP_STORE_REG:
            case OP_LOAD_REG: {
                const bool store = op == OP_STORE_REG;
                if (len - pc < 2) return corrupt(store ? "Truncated OP_STORE_REG" : "Truncated OP_LOAD_REG");
                const std::uint8_t r = code[pc + 1];
                if (r >= kVmRegisters) return err(Kind::InvalidRegister, r);
                if (store) {
                    std::int64_t v;
                    if (!pop(v)) return err(Kind::StackUnderflow);
                    st.registers[r] = v;
                } else {
                    if (stack.size() >= kVmMaxStack) return err(Kind::StackOverflow, kVmMaxStack);
                    stack.push_back(st.registers[r]);
                }
                pc += 2;
                break;
            }
            case OP_JMP: {
                if (len - pc < 5) return corrupt("Truncated OP_JMP");
                const std::uint32_t target = read_u32(code + pc + 1);
                // Targets are absolute offsets from the start of the code, not relative to pc. A
                // target equal to len is refused, although running off the end is a normal finish.
                if (target >= len) return err(Kind::InvalidJump, target);
                pc = target;
                break;
            }
            case OP_JNZ: {
                if (len - pc < 5) return corrupt("Truncated OP_JNZ");
                std::int64_t v;
                if (!pop(v)) return err(Kind::StackUnderflow);
                // The condition is consumed either way, but the target is checked only when the
                // jump is taken.
                if (v != 0) {
                    const std::uint32_t target = read_u32(code + pc + 1);
                    if (target >= len) return err(Kind::InvalidJump, target);
                    pc = target;
                } else {
                    pc += 5;
                }
                break;
            }
            case OP_INVARIANT:
                ++st.invariants;
                pc += 1;
                break;
            case OP_HALT: halted = true; break;
            // Found only when execution arrives here, so unknown bytes that are never reached do
            // no harm.
            default: return corrupt(fmt::format("Unknown opcode 0x{:02X}", op));
        }
    }

    VmRunResult res;
    // Read without popping; an empty stack leaves stack_top unset.
    if (!stack.empty()) res.stack_top = stack.back();
    res.output = st.output;
    res.steps = steps;
    res.status = 0;
    res.invariants = st.invariants;
    res.digest = digest;
    return res;
}

}  // namespace brenwick::selkra

// Returns 0 on success, -1 for a null pointer and -2 for every VM error or exception; `*out` is
// written only on success. A gas limit of 0 selects one million steps.
extern "C" std::int32_t vm_execute(const std::uint8_t* bytes, std::size_t len, std::uint64_t gas_limit,
                                   brenwick::selkra::VmExecResult* out) {
    using namespace brenwick::selkra;
    if (bytes == nullptr || out == nullptr) return -1;
    try {
        VmState st = new_vm_state(gas_limit == 0 ? 1'000'000 : gas_limit);
        auto r = run_bytecode(st, std::string_view(reinterpret_cast<const char*>(bytes), len));
        if (!r) return -2;
        VmExecResult res{};
        res.status = r->status;
        res.gas_used = r->steps;
        res.stack_top = r->stack_top.value_or(0);
        // Tells a real 0 on top from an empty stack, as both give stack_top 0.
        res.has_stack_top = r->stack_top ? 1 : 0;
        res.invariants = r->invariants;
        *out = res;
        return 0;
    } catch (...) {
        // Only allocation can throw here; it must not cross the C boundary.
        return -2;
    }
}
