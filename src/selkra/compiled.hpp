#pragma once
// Compiled Selkra files (".skc", ".skb"). Two layouts share the magic
// "SKB" 0x01: the flat layout of five-byte instructions (opcode and a 32-bit
// operand), which is only scanned here, and the module layout that the
// bytecode VM runs. Before any compiled file runs, in process or in the
// external VM, the policy scan refuses file-system and network opcodes that
// the run's limits forbid. Files the scan cannot understand pass it: the VM
// refuses what it cannot run.
//
// Stateless; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selkra/records.hpp"

namespace brenwick::selkra {

enum class SkbOpcode : std::uint8_t {
    PushConst = 0x01,
    LoadVar = 0x02,
    StoreVar = 0x03,
    Add = 0x10,
    Sub = 0x11,
    Mul = 0x12,
    Div = 0x13,
    CmpEq = 0x20,
    CmpLt = 0x21,
    CmpGt = 0x22,
    Jmp = 0x30,
    Jz = 0x31,
    Call = 0x32,
    Ret = 0x33,
    VfsRead = 0x40,
    VfsWrite = 0x41,
    VnetFetch = 0x42,
    Halt = 0xFF,
};

std::string_view skb_opcode_name(SkbOpcode op);

struct SkbInstruction {
    SkbOpcode op;
    std::uint32_t operand;
};

// The flat layout: none unless the whole file decodes.
std::optional<std::vector<SkbInstruction>> decode_flat_layout(std::string_view file);

// Nothing when the file may run under `limits`, else the violation text. Does
// not read the environment: callers apply the offline switch first.
std::optional<std::string> scan_bytecode_policy(std::string_view file, const VmRunLimits& limits);

// Scans and runs a module-layout file in the bytecode VM. Never fails: every
// refusal and VM error is a failed "embedded-vm" outcome.
// Besides the gas limit the run ends at its time limit or when `stop` fires.
VmRunOutcome run_bytecode_in_process(std::string_view file, const VmRunLimits& limits, std::stop_token stop = {},
                                     RunWatch::Clock clock = {});

}  // namespace brenwick::selkra
