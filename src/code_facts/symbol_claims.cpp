#include "code_facts/symbol_claims.hpp"

namespace brenwick::code_facts {

std::vector<SymbolVerdict> check_symbol_claims(std::string_view, const EvidenceView&, std::span<const std::string>) {
    return {};
}
bool path_defines_module(std::string_view, std::string_view) { return false; }
std::set<std::string> collect_evidence_module_names(const EvidenceView&) { return {}; }
bool file_seen_in_evidence(const EvidenceView&, std::string_view) { return false; }
std::pair<int, std::string> candidate_file_rank(std::string_view path, std::span<const std::string>) {
    return {0, std::string(path)};
}
std::vector<SymbolVerdict> verdicts_with_module_dir(std::span<const SymbolVerdict>, std::span<const std::string>) {
    return {};
}
std::vector<SymbolVerdict> symbols_under_paths(std::span<const SymbolVerdict>, std::span<const std::string>,
                                               std::size_t) {
    return {};
}
bool symbol_record_matches(const SymbolVerdict&, std::span<const std::string>, std::size_t) { return false; }

}  // namespace brenwick::code_facts
