#include "code_facts/symbols.hpp"

namespace brenwick::code_facts {

std::optional<std::pair<std::string_view, std::size_t>> scan_identifier_at(std::string_view, std::size_t) {
    return std::nullopt;
}
std::vector<QualifiedReference> extract_qualified_references(std::string_view) { return {}; }
bool is_well_known_rust_name(std::string_view) { return false; }
bool is_trait_method_name(std::string_view) { return false; }
bool is_generic_method_name(std::string_view) { return false; }
std::set<std::string> referenced_names_for_claim(const EvidenceView&, std::string_view, std::span<const std::string>,
                                                 const std::set<std::string>&) {
    return {};
}
std::vector<std::string> declared_rust_modules(std::string_view) { return {}; }
std::vector<std::string_view> identifier_words(std::span<const std::string_view>) { return {}; }

}  // namespace brenwick::code_facts
