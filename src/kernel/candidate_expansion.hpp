#pragma once
// The repair candidates for one node of the repair search: domain repairs of
// the fault snippet at the root, a contract-check copy of the parent's patch
// one level down, a state seal or a script speculation two levels down, and
// nothing deeper. Every patch passes the admission gate first.
//
// The snippet helpers belong to the trajectory simulation and are handed in
// (`SnippetHelpers`); an unset helper gives no result.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/admission_gate.hpp"
#include "kernel/procedural.hpp"
#include "kernel/repair_search.hpp"

namespace brenwick::kernel {

struct SnippetHelpers {
    std::function<std::optional<std::string>(std::string_view snippet)> wrap_subscript_with_get;
    std::function<std::optional<std::string>(std::string_view snippet)> find_division_operands;
    // The indentation before every occurrence, or none when some occurrence
    // shares its line with other text.
    std::function<std::optional<std::string>(std::string_view file_text, std::string_view snippet)> snippet_line_indent;
    std::function<std::optional<std::string>(std::string_view code, std::string_view text, bool c_style,
                                             std::string_view note)>
        append_inline_annotation;
};

struct CandidateContext {
    std::string snippet;
    std::string target_path;
    std::string file_text;
    std::optional<std::string> script;
    std::shared_ptr<std::atomic<uint64_t>> rejected_count = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> gate_latency_ns = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t seed_hash = 0;
    uint32_t language_code = 1;  // 0: Python and the VM script language (hash style)
    uint32_t seed_id = 0;
    ProceduralDomain domain = ProceduralDomain::DefensiveGuard;
};

std::string_view domain_name(ProceduralDomain domain);
std::string default_divisor_name();
std::string_view leading_identifier(std::string_view text);
std::string_view leading_indentation(std::string_view text);

std::optional<std::string> annotate_with_guard(const SnippetHelpers& helpers, std::string_view file_text,
                                               std::string_view snippet, std::string_view token, std::string_view note,
                                               uint32_t language_code);

std::vector<TrajectoryAction> expand_repair_candidates(const CandidateContext& context, const SearchNode& node,
                                                       const SnippetHelpers& helpers, const GateChecks& gate);

}  // namespace brenwick::kernel
