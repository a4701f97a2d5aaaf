#include "code_facts/imports.hpp"

namespace brenwick::code_facts {

std::optional<std::string_view> code_text_of_output_line(std::string_view line) { return line; }
std::string strip_comments_for_language(std::string_view line, SourceLanguage, bool&, TripleQuoteState&, bool) {
    return std::string(line);
}
std::string strip_rust_comments(std::string_view line, bool&) { return std::string(line); }
std::vector<std::string> strip_import_statements(std::span<const std::string_view>, SourceLanguage, bool) {
    return {};
}
std::vector<std::string> strip_import_statements(std::span<const std::string>, SourceLanguage, bool) { return {}; }
bool is_language_keyword(std::string_view) { return false; }
bool is_identifier(std::string_view) { return false; }
bool is_module_index_name(std::string_view) { return false; }
bool is_module_entry_file(std::string_view) { return false; }

}  // namespace brenwick::code_facts
