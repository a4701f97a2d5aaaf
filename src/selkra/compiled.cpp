/*
 * Decides whether a compiled Selkra file may run under the given permissions and, if so, runs it
 * in the bytecode VM. The policy scan first tries to read the whole file as flat five-byte
 * instructions; if that fails, it walks the file as a module, stepping by instruction width.
 * Running applies the network policy, scans, then starts the VM with a gas limit and a watch. A
 * refusal, a VM error and a success all leave as an outcome with engine name and elapsed time.
 */
#include "selkra/compiled.hpp"

#include <fmt/format.h>

#include "selkra/bytecode_vm.hpp"
#include "selkra/offline.hpp"
#include "util/utf8.hpp"

namespace brenwick::selkra {
namespace {

// One opcode byte and four operand bytes.
constexpr std::size_t kFlatWidth = 5;

// This list is the gate of the flat decoder: a single byte missing from it, such as 0x04, makes
// the whole file count as not flat. A new flat opcode must be added here as well as to the enum.
bool known_flat_opcode(std::uint8_t b) {
    switch (static_cast<SkbOpcode>(b)) {
        case SkbOpcode::PushConst:
        case SkbOpcode::LoadVar:
        case SkbOpcode::StoreVar:
        case SkbOpcode::Add:
        case SkbOpcode::Sub:
        case SkbOpcode::Mul:
        case SkbOpcode::Div:
        case SkbOpcode::CmpEq:
        case SkbOpcode::CmpLt:
        case SkbOpcode::CmpGt:
        case SkbOpcode::Jmp:
        case SkbOpcode::Jz:
        case SkbOpcode::Call:
        case SkbOpcode::Ret:
        case SkbOpcode::VfsRead:
        case SkbOpcode::VfsWrite:
        case SkbOpcode::VnetFetch:
        case SkbOpcode::Halt: return true;
    }
    return false;
}

// Width of a module-layout instruction, opcode byte included.
std::size_t module_width(std::uint8_t op) {
    // The scan stays aligned only while these widths are right. If a push were counted as 1
    // instead of 1 + 8, an operand byte of 0x40 would be taken for a file-system opcode. Bytes not
    // listed advance by one.
    switch (op) {
        case OP_PUSH_I64: return 9;
        case OP_STORE_REG:
        case OP_LOAD_REG: return 2;
        case OP_JMP:
        case OP_JNZ: return 5;
        default: return 1;
    }
}

// The module layout defines no such opcodes; the flat values are borrowed so that raw bytes can be
// compared.
constexpr std::uint8_t kVfsRead = static_cast<std::uint8_t>(SkbOpcode::VfsRead);
constexpr std::uint8_t kVfsWrite = static_cast<std::uint8_t>(SkbOpcode::VfsWrite);
constexpr std::uint8_t kVnetFetch = static_cast<std::uint8_t>(SkbOpcode::VnetFetch);

// No result means only that no violation was found, not that the file is a valid module.
std::optional<std::string> scan_module_layout(std::string_view file, const VmRunLimits& limits) {
    if (file.size() <= 5 || file.substr(0, 4) != kBytecodeMagic) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
    const std::size_t n = b[4];
    // Position of the second length byte. With the names "ab" and "main", `n` is 2, this is 7, the
    // byte there is 4 and the code starts at 7 + 1 + 4 = 12. Each position is checked against the
    // file size before it is read.
    const std::size_t m_at = 5 + n;
    if (m_at >= file.size()) return std::nullopt;
    const std::size_t code = m_at + 1 + b[m_at];
    if (code >= file.size()) return std::nullopt;
    // Walks in file order without following jumps, so a forbidden opcode counts even where
    // execution would not reach it.
    for (std::size_t pc = code; pc < file.size();) {
        const std::uint8_t op = b[pc];
        if (!limits.allow_fs && (op == kVfsRead || op == kVfsWrite))
            return fmt::format("Security violation: VFS opcode 0x{:02x} denied (allow_fs=false)", op);
        if (!limits.allow_net && op == kVnetFetch)
            return fmt::format("Security violation: VNet opcode 0x{:02x} denied (allow_net=false or air-gapped mode)",
                               op);
        const std::size_t w = module_width(op);
        // The loop keeps `pc` below the size, so the subtraction cannot wrap. An instruction cut
        // off by the end of the file, such as a push with 3 bytes left, ends the scan without a
        // violation.
        if (w > file.size() - pc) break;
        pc += w;
    }
    return std::nullopt;
}

}  // namespace

std::string_view skb_opcode_name(SkbOpcode op) {
    switch (op) {
        case SkbOpcode::PushConst: return "PushConst";
        case SkbOpcode::LoadVar: return "LoadVar";
        case SkbOpcode::StoreVar: return "StoreVar";
        case SkbOpcode::Add: return "Add";
        case SkbOpcode::Sub: return "Sub";
        case SkbOpcode::Mul: return "Mul";
        case SkbOpcode::Div: return "Div";
        case SkbOpcode::CmpEq: return "CmpEq";
        case SkbOpcode::CmpLt: return "CmpLt";
        case SkbOpcode::CmpGt: return "CmpGt";
        case SkbOpcode::Jmp: return "Jmp";
        case SkbOpcode::Jz: return "Jz";
        case SkbOpcode::Call: return "Call";
        case SkbOpcode::Ret: return "Ret";
        case SkbOpcode::VfsRead: return "VfsRead";
        case SkbOpcode::VfsWrite: return "VfsWrite";
        case SkbOpcode::VnetFetch: return "VnetFetch";
        case SkbOpcode::Halt: return "Halt";
    }
    // Reached for a value outside the enum, which a cast from a raw byte can produce.
    return "Unknown";
}

std::optional<std::vector<SkbInstruction>> decode_flat_layout(std::string_view file) {
    if (file.size() < 4 || file.substr(0, 4) != kBytecodeMagic) return std::nullopt;
    // A 14-byte file holds (14 - 4) / 5 = 2 instructions; a 15-byte file is not flat. The magic
    // alone decodes to an empty list, which differs from no result.
    if ((file.size() - 4) % kFlatWidth != 0) return std::nullopt;
    const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
    std::vector<SkbInstruction> out;
    out.reserve((file.size() - 4) / kFlatWidth);
    for (std::size_t at = 4; at < file.size(); at += kFlatWidth) {
        if (!known_flat_opcode(b[at])) return std::nullopt;
        // The operand is little-endian: bytes 2A 01 00 00 give 0x12A, or 298. Each byte is widened
        // to unsigned first, because a plain byte is promoted to a signed int and a shift by 24
        // could reach its sign bit.
        std::uint32_t operand = static_cast<std::uint32_t>(b[at + 1]) | (static_cast<std::uint32_t>(b[at + 2]) << 8) |
                                (static_cast<std::uint32_t>(b[at + 3]) << 16) |
                                (static_cast<std::uint32_t>(b[at + 4]) << 24);
        out.push_back({static_cast<SkbOpcode>(b[at]), operand});
    }
    return out;
}

std::optional<std::string> scan_bytecode_policy(std::string_view file, const VmRunLimits& limits) {
    // With both permissions granted there is nothing to deny, so the file is not decoded.
    if (limits.allow_fs && limits.allow_net) return std::nullopt;
    if (auto flat = decode_flat_layout(file)) {
        for (const auto& ins : *flat) {
            if (!limits.allow_fs && (ins.op == SkbOpcode::VfsRead || ins.op == SkbOpcode::VfsWrite))
                return fmt::format("Security violation: VFS bytecode opcode {} denied (allow_fs=false)",
                                   skb_opcode_name(ins.op));
            if (!limits.allow_net && ins.op == SkbOpcode::VnetFetch)
                return std::string(
                    "Security violation: VNet bytecode opcode VnetFetch denied (allow_net=false or air-gapped mode)");
        }
        return std::nullopt;
    }
    return scan_module_layout(file, limits);
}

VmRunOutcome run_bytecode_in_process(std::string_view file, const VmRunLimits& given, std::stop_token stop,
                                     RunWatch::Clock clock) {
    const auto start = std::chrono::steady_clock::now();
    // Must come before the scan, which judges by the limits it is given and does not look at the
    // offline switch itself.
    const VmRunLimits limits = network_policy_limits(given);
    VmRunOutcome out;
    out.engine = kEngineEmbedded;
    // Each return goes through here, so refusals carry an engine name and a time measured from
    // entry, scan included.
    auto finish = [&](VmRunOutcome o) {
        o.engine = kEngineEmbedded;
        o.elapsed_ms = elapsed_ms_since(start);
        return o;
    };
    if (auto violation = scan_bytecode_policy(file, limits))
        return finish(refused_outcome(kEngineEmbedded, std::move(*violation)));

    VmState st = new_vm_state(limits.max_instr);
    // The state keeps a bare pointer to the watch, so the watch must live until `run_bytecode`
    // returns.
    const RunWatch watch(limits, std::move(stop), std::move(clock));
    st.watch = &watch;
    auto run = run_bytecode(st, file);
    if (!run) return finish(refused_outcome(kEngineEmbedded, run.error().text()));

    std::string printed = utf8::lossy(run->output);
    std::string_view kept = utf8::trim_end(printed);
    // Output that is blank after trimming is replaced by a one-line summary, so a silent program
    // still shows what it did. A top value of 42 appears there as "Some(42)", an empty stack as
    // "None".
    if (!kept.empty()) {
        out.stdout_text = std::string(kept);
    } else {
        out.stdout_text = fmt::format("[selkra-embedded] gas={}, invariants={}, stack_top={}, digest={}", run->steps,
                                      run->invariants,
                                      run->stack_top ? fmt::format("Some({})", *run->stack_top) : std::string("None"),
                                      sha450_short_text(run->digest));
    }
    out.success = true;
    out.exit_code = 0;
    return finish(std::move(out));
}

}  // namespace brenwick::selkra
