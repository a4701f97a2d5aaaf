#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "selkra/bytecode_vm.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using namespace selkra_test;

std::expected<VmRunResult, VmError> run(const std::string& file, std::uint64_t gas = 1000) {
    VmState st = new_vm_state(gas);
    return run_bytecode(st, file);
}

std::string error_text(const std::string& file, std::uint64_t gas = 1000) {
    auto r = run(file, gas);
    return r ? std::string("<ok>") : r.error().text();
}

TEST(BytecodeVm, HeaderErrors) {
    struct Case {
        std::string file;
        std::string text;
    };
    const std::string magic("SKB\x01", 4);
    const Case cases[] = {
        {magic + std::string(1, '\0'), "Bytecode truncated or corrupt: Bytecode too short"},
        {"XKB\x01" + std::string(2, '\0'), "Invalid Selkra magic binary header"},
        {magic + "\x05" + "ab", "Bytecode truncated or corrupt: Module name header overflow"},
        {magic + "\x01" + "a", "Bytecode truncated or corrupt: Missing entry point length"},
        {magic + std::string("\x00\x04" "ab", 4), "Bytecode truncated or corrupt: Entry point header overflow"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.file), c.text) << ::testing::PrintToString(c.file);

    // The magic with empty names and no code succeeds without executing anything.
    auto empty = run(magic + std::string(2, '\0'));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->steps, 0u);
    EXPECT_FALSE(empty->stack_top);
}

TEST(BytecodeVm, ArithmeticRegistersAndOutput) {
    // (7 - 2) * 3 / 2 printed, 9 kept in r15 and loaded back as the stack top.
    const std::string code = push(7) + push(2) + op(OP_SUB) + push(3) + op(OP_MUL) + push(2) + op(OP_DIV) +
                             op(OP_PRINT) + push(9) + reg(OP_STORE_REG, 15) + reg(OP_LOAD_REG, 15) + op(OP_INVARIANT) +
                             op(OP_INVARIANT) + op(OP_HALT) + push(1);
    auto r = run(module(code, "mod", "main"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, "7\n");
    EXPECT_EQ(r->stack_top, 9);
    EXPECT_EQ(r->invariants, 2u);
    EXPECT_EQ(r->steps, 14u);  // HALT counts; the push after it never runs
    EXPECT_EQ(r->digest, sha450_digest(module(code, "mod", "main")));

    auto neg = run(module(push(-7) + push(2) + op(OP_DIV)));
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->stack_top, -3);
}

TEST(BytecodeVm, WrappingAndDivisionFaults) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    auto wrapped = run(module(push(max) + push(1) + op(OP_ADD)));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->stack_top, min);
    auto mul = run(module(push(min) + push(-1) + op(OP_MUL)));
    ASSERT_TRUE(mul);
    EXPECT_EQ(mul->stack_top, min);

    EXPECT_EQ(error_text(module(push(1) + push(0) + op(OP_DIV))), "Division by zero");
    // The one quotient that overflows is an error, never a trap.
    EXPECT_EQ(error_text(module(push(min) + push(-1) + op(OP_DIV))), "Integer overflow: -9223372036854775808 / -1");
}

TEST(BytecodeVm, InstructionFaults) {
    struct Case {
        std::string code;
        std::string text;
    };
    const Case cases[] = {
        {push(1) + op(OP_ADD), "Stack underflow: instruction requires arguments not on stack"},
        {op(OP_PRINT), "Stack underflow: instruction requires arguments not on stack"},
        {reg(OP_STORE_REG, 0), "Stack underflow: instruction requires arguments not on stack"},
        {jump(OP_JNZ, 0), "Stack underflow: instruction requires arguments not on stack"},
        {reg(OP_STORE_REG, 16), "Invalid register index: 16"},
        {reg(OP_LOAD_REG, 200), "Invalid register index: 200"},
        {op(OP_PUSH_I64) + "\x01\x02", "Bytecode truncated or corrupt: Truncated OP_PUSH_I64"},
        {op(OP_STORE_REG), "Bytecode truncated or corrupt: Truncated OP_STORE_REG"},
        {op(OP_LOAD_REG), "Bytecode truncated or corrupt: Truncated OP_LOAD_REG"},
        {op(OP_JMP) + "\x00", "Bytecode truncated or corrupt: Truncated OP_JMP"},
        {push(1) + op(OP_JNZ), "Bytecode truncated or corrupt: Truncated OP_JNZ"},
        {jump(OP_JMP, 5), "Invalid jump offset: 5"},  // L = 5: one past the end
        {op(0x40), "Bytecode truncated or corrupt: Unknown opcode 0x40"},
        {op(0x0B), "Bytecode truncated or corrupt: Unknown opcode 0x0B"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(module(c.code)), c.text) << ::testing::PrintToString(c.code);

    // A jump not taken never checks its target.
    auto not_taken = run(module(push(0) + jump(OP_JNZ, 9999)));
    ASSERT_TRUE(not_taken);
    EXPECT_FALSE(not_taken->stack_top);
}

TEST(BytecodeVm, GasAndStackBounds) {
    EXPECT_TRUE(run(module(op(OP_NOP) + op(OP_NOP) + op(OP_NOP)), 3));
    EXPECT_EQ(error_text(module(op(OP_NOP) + op(OP_NOP) + op(OP_NOP) + op(OP_NOP)), 3),
              "Execution gas limit exhausted (4 gas consumed)");
    // A jump loop that never ends meets the gas limit.
    EXPECT_EQ(bounded([] { return error_text(module(jump(OP_JMP, 0)), 50); }),
              "Execution gas limit exhausted (51 gas consumed)");
    EXPECT_EQ(error_text(module(op(OP_NOP)), 0), "Execution gas limit exhausted (1 gas consumed)");

    std::string pushes;
    for (int i = 0; i < 1024; ++i) pushes += push(i);
    auto full = run(module(pushes), 5000);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->stack_top, 1023);
    EXPECT_EQ(error_text(module(pushes + push(1)), 5000), "Stack overflow: exceeded max depth 1024");
    EXPECT_EQ(error_text(module(pushes + reg(OP_LOAD_REG, 0)), 5000), "Stack overflow: exceeded max depth 1024");
}

TEST(BytecodeVm, PrintingLoopMeetsTheOutputBound) {
    // 7 -> print 7 forever: pushes and prints until the output buffer's bound.
    const std::string code = push(1234567890123) + op(OP_PRINT) + jump(OP_JMP, 0);
    const std::string kind = bounded([&] {
        auto r = run(module(code), 100'000'000);
        return r ? std::string("<ok>") : std::to_string(static_cast<int>(r.error().kind));
    });
    EXPECT_EQ(kind, std::to_string(static_cast<int>(VmError::Kind::OutputLimit)));
}

TEST(BytecodeVm, CInterface) {
    const std::string file = push_42_module();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    VmExecResult out{};
    EXPECT_EQ(vm_execute(bytes, file.size(), 0, nullptr), -1);
    EXPECT_EQ(vm_execute(nullptr, 0, 0, &out), -1);
    ASSERT_EQ(vm_execute(bytes, file.size(), 0, &out), 0);
    EXPECT_EQ(out.gas_used, 1u);
    EXPECT_EQ(out.stack_top, 42);
    EXPECT_EQ(out.has_stack_top, 1);

    // Gas 0 means the default of one million: one instruction more fails and
    // leaves the out record untouched.
    const std::string nops = module(std::string(1'000'001, '\0'));
    VmExecResult untouched{};
    untouched.gas_used = 77;
    EXPECT_EQ(vm_execute(reinterpret_cast<const std::uint8_t*>(nops.data()), nops.size(), 0, &untouched), -2);
    EXPECT_EQ(untouched.gas_used, 77u);
}

}  // namespace
}  // namespace brenwick::selkra
