/*
 * Tests running compiled scripts inside the process, in two stages: the policy scan, which reads
 * raw bytes and returns a refusal text or nullopt, and run_bytecode_in_process, which reports its
 * result as a VmRunOutcome. The scan tests build inputs in both byte layouts, since the refusal
 * wording shows which decoder judged them. The run tests first pin BRENWICK_AIR_GAPPED and
 * BRENWICK_OFFLINE, because a run consults the environment as well as its limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "selkra/bytecode_vm.hpp"
#include "selkra/compiled.hpp"
#include "selkra/sha450.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using namespace selkra_test;

// Builds the magic and then five bytes per instruction: the opcode and a little-endian operand of
// 7. Two opcodes therefore give 4 + 2 * 5 = 14 bytes. The explicit length 4 is needed because the
// operand holds zero bytes, which would otherwise end the C string early.
std::string flat(std::initializer_list<std::uint8_t> ops) {
    std::string s("SKB\x01", 4);
    for (auto o : ops) s += std::string(1, static_cast<char>(o)) + std::string("\x07\x00\x00\x00", 4);
    return s;
}

VmRunLimits limits(bool fs, bool net, std::uint64_t instr = 1000) {
    VmRunLimits l;
    l.max_instr = instr;
    l.allow_fs = fs;
    l.allow_net = net;
    return l;
}

TEST(BytecodePolicy, FlatLayoutRefusalsByName) {
    // The network is allowed and the file system is not, so the refusal can only come from 0x41,
    // the middle instruction; the scan has to look past the first one.
    EXPECT_EQ(scan_bytecode_policy(flat({0x01, 0x41, 0xFF}), limits(false, true)),
              "Security violation: VFS bytecode opcode VfsWrite denied (allow_fs=false)");
    EXPECT_EQ(scan_bytecode_policy(flat({0x40}), limits(false, false)),
              "Security violation: VFS bytecode opcode VfsRead denied (allow_fs=false)");
    EXPECT_EQ(scan_bytecode_policy(flat({0x42}), limits(true, false)),
              "Security violation: VNet bytecode opcode VnetFetch denied (allow_net=false or air-gapped mode)");
    EXPECT_EQ(scan_bytecode_policy(flat({0x40, 0x41, 0x42}), limits(true, true)), std::nullopt);
    EXPECT_EQ(scan_bytecode_policy(flat({0x42}), limits(false, true)), std::nullopt);
    // The magic alone decodes to no instructions and passes.
    EXPECT_EQ(scan_bytecode_policy("SKB\x01", limits(false, false)), std::nullopt);
    auto decoded = decode_flat_layout(flat({0x10, 0x33}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[1].op, SkbOpcode::Ret);
    EXPECT_EQ((*decoded)[1].operand, 7u);
}

TEST(BytecodePolicy, ModuleLayoutWalksInstructionStarts) {
    // An unknown flat opcode makes the file a module: then only opcode bytes
    // at instruction starts count, not the same byte inside an operand.
    const std::string in_operand = module(push(0x40) + op(OP_HALT));
    // Guards the next check: were this file to decode flat, the 0x40 in the operand would not be
    // tested against the module walk at all.
    ASSERT_FALSE(decode_flat_layout(in_operand));
    EXPECT_EQ(scan_bytecode_policy(in_operand, limits(false, false)), std::nullopt);
    EXPECT_EQ(scan_bytecode_policy(module(push(1) + op(0x40)), limits(false, false)),
              "Security violation: VFS opcode 0x40 denied (allow_fs=false)");
    // The scan reads instructions in file order and does not follow jumps, so 0x42 is refused
    // although the jump in front of it loops for ever.
    EXPECT_EQ(scan_bytecode_policy(module(jump(OP_JMP, 0) + op(0x42)), limits(true, false)),
              "Security violation: VNet opcode 0x42 denied (allow_net=false or air-gapped mode)");
    // The same bytes judged both ways: with a known first opcode the file
    // decodes flat and VfsWrite is named; with an unknown one the module walk
    // (name lengths 0) meets 0x41 at an instruction start.
    std::string flat_ok("SKB\x01" "\x01\x00\x41\x00\x00" "\x41\x00\x00\x00\x00", 14);
    EXPECT_EQ(scan_bytecode_policy(flat_ok, limits(false, true)),
              "Security violation: VFS bytecode opcode VfsWrite denied (allow_fs=false)");
    std::string as_module = flat_ok;
    // Index 4 is the first byte after the magic, the first flat opcode. Changing it alone is
    // enough to switch decoders, and the refusal then gives the opcode's number instead of its
    // name.
    as_module[4] = '\x00';
    EXPECT_EQ(scan_bytecode_policy(as_module, limits(false, true)),
              "Security violation: VFS opcode 0x41 denied (allow_fs=false)");
    // Nothing to understand: passes, the VM decides.
    EXPECT_EQ(scan_bytecode_policy("not bytecode at all", limits(false, false)), std::nullopt);
    EXPECT_EQ(scan_bytecode_policy(module(""), limits(false, false)), std::nullopt);
}

TEST(BytecodeInProcess, SummaryLineOrPrintedOutput) {
    selkra_test::ScopedEnv air("BRENWICK_AIR_GAPPED", std::nullopt);
    selkra_test::ScopedEnv off("BRENWICK_OFFLINE", std::nullopt);
    const std::string file = push_42_module();
    VmRunOutcome o = run_bytecode_in_process(file, limits(false, false));
    EXPECT_TRUE(o.success);
    EXPECT_EQ(o.engine, kEngineEmbedded);
    EXPECT_EQ(o.exit_code, 0);
    // With nothing printed, stdout carries a summary instead. The digest covers the whole file,
    // magic included, not just the instructions.
    EXPECT_EQ(o.stdout_text, "[selkra-embedded] gas=1, invariants=0, stack_top=Some(42), digest=" +
                                 sha450_short_text(sha450_digest(file)));
    EXPECT_EQ(o.stderr_text, "");

    VmRunOutcome empty = run_bytecode_in_process(module(op(OP_INVARIANT)), limits(false, false));
    EXPECT_TRUE(empty.stdout_text.starts_with("[selkra-embedded] gas=1, invariants=1, stack_top=None, digest=sha450:"))
        << empty.stdout_text;

    // Printed values replace the summary line. They are joined by a newline, with none after the
    // last.
    VmRunOutcome printed = run_bytecode_in_process(module(push(5) + op(OP_PRINT) + push(6) + op(OP_PRINT)),
                                                   limits(false, false));
    EXPECT_EQ(printed.stdout_text, "5\n6");
}

TEST(BytecodeInProcess, TimeLimitAndStop) {
    selkra_test::ScopedEnv air("BRENWICK_AIR_GAPPED", std::nullopt);
    selkra_test::ScopedEnv off("BRENWICK_OFFLINE", std::nullopt);
    // The instruction budget is far too large to end the loop within a test, so only the time
    // limit or the stop token can.
    VmRunLimits l = limits(false, false, 1'000'000'000'000'000);
    l.max_time = 2;
    // The time sits behind a shared pointer so that copies of the clock advance together. Each
    // reading adds a second, so the 2 second limit is met after a few readings without real
    // waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto clock = [now] { return *now += std::chrono::seconds(1); };
    EXPECT_EQ(bounded([&] { return run_bytecode_in_process(module(jump(OP_JMP, 0)), l, {}, clock).stderr_text; }),
              "Execution time limit exceeded (2s)");

    std::stop_source stop;
    // Stop is requested before the run starts. The limits still carry max_time = 2, so a run that
    // missed the token would report the time limit text instead.
    stop.request_stop();
    EXPECT_EQ(bounded([&] {
                  return run_bytecode_in_process(module(jump(OP_JMP, 0)), l, stop.get_token()).stderr_text;
              }),
              "Execution interrupted");
}

TEST(BytecodeInProcess, FailuresAreOutcomes) {
    selkra_test::ScopedEnv off("BRENWICK_OFFLINE", std::nullopt);
    // The padding and capitals show that the switch's value is trimmed and compared without regard
    // to case.
    selkra_test::ScopedEnv air("BRENWICK_AIR_GAPPED", "  ON ");
    // An allowed network opcode is refused once the machine is air-gapped.
    VmRunOutcome net = run_bytecode_in_process(module(op(0x42)), limits(true, true));
    EXPECT_FALSE(net.success);
    EXPECT_EQ(net.exit_code, 1);
    EXPECT_EQ(net.stderr_text, "Security violation: VNet opcode 0x42 denied (allow_net=false or air-gapped mode)");

    struct Case {
        std::string file;
        std::uint64_t gas;
        std::string text;
    };
    // These files pass the policy scan and fail in the VM. With a budget of 0 the first
    // instruction is counted before the check, hence "1 gas consumed". "short" fails on its length
    // before its header is compared, while "no magic here" is long enough to reach the header
    // check.
    const Case cases[] = {
        {push_42_module(), 0, "Execution gas limit exhausted (1 gas consumed)"},
        {"no magic here", 10, "Invalid Selkra magic binary header"},
        {"short", 10, "Bytecode truncated or corrupt: Bytecode too short"},
        {module(op(OP_ADD)), 10, "Stack underflow: instruction requires arguments not on stack"},
    };
    for (const auto& c : cases) {
        VmRunOutcome o = run_bytecode_in_process(c.file, limits(false, false, c.gas));
        EXPECT_FALSE(o.success);
        EXPECT_EQ(o.engine, kEngineEmbedded);
        // A failed run leaves stdout empty: the summary line belongs to successful runs.
        EXPECT_EQ(o.stdout_text, "");
        EXPECT_EQ(o.stderr_text, c.text);
    }
}

}  // namespace
}  // namespace brenwick::selkra
