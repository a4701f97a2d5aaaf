#include "code_facts/code_facts.hpp"

namespace brenwick::code_facts {

SourceLanguage source_language_of_path(std::string_view) { return SourceLanguage::None; }
void insert_module_candidates(ModuleCandidateMap&, std::string, std::vector<std::string>) {}
std::vector<ModuleCandidates> extract_code_facts(std::string_view, std::string_view) { return {}; }

}  // namespace brenwick::code_facts
