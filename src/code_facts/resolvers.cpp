#include "code_facts/resolvers.hpp"

namespace brenwick::code_facts {

bool is_rust_module_root(std::string_view) { return false; }
void resolve_rust_modules(ModuleCandidateMap&, std::string_view, std::string_view, std::string_view) {}
void resolve_c_includes(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
void resolve_shell_sources(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
void resolve_php_includes(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
void resolve_ruby_requires(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
void resolve_selkra_imports(ModuleCandidateMap&, std::string_view, std::string_view, std::span<const std::string>) {}
void resolve_js_imports(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
std::string_view js_statement_prefix(std::string_view text, std::size_t pos) { return text.substr(0, pos); }
bool ends_with_word(std::string_view, std::string_view) { return false; }
std::optional<std::string> js_import_binding_name(std::string_view) { return std::nullopt; }
bool is_asset_extension(std::string_view) { return false; }
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_dot(std::string_view) {
    return std::nullopt;
}
void resolve_python_imports(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}
void add_python_module_candidates(ModuleCandidateMap&, std::string_view, std::span<const std::string_view>,
                                  std::optional<std::string_view>) {}
bool is_known_python_module(std::string_view) { return false; }
void resolve_go_imports(ModuleCandidateMap&, std::span<const std::string>) {}
void add_go_import_candidates(ModuleCandidateMap&, std::string_view, std::string_view) {}
void resolve_jvm_imports(ModuleCandidateMap&, std::string_view, std::span<const std::string>) {}

}  // namespace brenwick::code_facts
