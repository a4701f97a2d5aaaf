#include "code_facts/mentions.hpp"

namespace brenwick::code_facts {

std::vector<std::string> extract_path_mentions(std::string_view) { return {}; }

}  // namespace brenwick::code_facts
