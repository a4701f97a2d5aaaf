/*
 * Works out a file's language from its path and turns its shown text into module keys with
 * candidate paths. extract_code_facts reduces the text to code lines, without notices, gutters,
 * comments or blank lines, and then lets the resolver chosen by language add to a map that is
 * flattened into the result. No state outlives a call, but within one call the lines must be read
 * in order, because an open comment or triple-quoted string carries over to the next line.
 */
#include "code_facts/code_facts.hpp"

#include <array>

#include "code_facts/internal.hpp"
#include "code_facts/paths.hpp"
#include "code_facts/resolvers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

struct ExtensionLanguage {
    std::string_view extension;
    SourceLanguage language;
};

// Extensions must be written in lower case, since the lookup compares them with a lower-cased one.
// TypeScript shares the JavaScript entry, and Kotlin and Java share Jvm, so each pair goes through
// the same resolver.
constexpr std::array<ExtensionLanguage, 27> kLanguageByExtension = {{
    {"rs", SourceLanguage::Rust},       {"py", SourceLanguage::Python},      {"pyi", SourceLanguage::Python},
    {"js", SourceLanguage::JavaScript}, {"ts", SourceLanguage::JavaScript},  {"tsx", SourceLanguage::JavaScript},
    {"jsx", SourceLanguage::JavaScript}, {"mjs", SourceLanguage::JavaScript}, {"cjs", SourceLanguage::JavaScript},
    {"go", SourceLanguage::Go},         {"c", SourceLanguage::CFamily},      {"h", SourceLanguage::CFamily},
    {"cc", SourceLanguage::CFamily},    {"hh", SourceLanguage::CFamily},     {"cpp", SourceLanguage::CFamily},
    {"hpp", SourceLanguage::CFamily},   {"hxx", SourceLanguage::CFamily},    {"java", SourceLanguage::Jvm},
    {"kt", SourceLanguage::Jvm},        {"kts", SourceLanguage::Jvm},        {"rb", SourceLanguage::Ruby},
    {"php", SourceLanguage::Php},       {"sk", SourceLanguage::Selkra},      {"sh", SourceLanguage::Shell},
    {"bash", SourceLanguage::Shell},    {"sql", SourceLanguage::Sql},        {"toml", SourceLanguage::Toml},
}};

constexpr std::array<std::string_view, 6> kReservedModuleKeys = {"lib", "mod", "main", "build", "index", "__init__"};

}  // namespace

SourceLanguage source_language_of_path(std::string_view path) {
    const std::string_view name = detail::last_component(path);
    const auto dot = name.rfind('.');
    // `Makefile` and `a.` both stop here. For `a.tar.GZ` only `gz` is looked up, which is not in
    // the table and so gives None too.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return SourceLanguage::None;
    const std::string ext = text::ascii_lower(name.substr(dot + 1));
    for (const auto& entry : kLanguageByExtension) {
        if (entry.extension == ext) return entry.language;
    }
    return SourceLanguage::None;
}

void insert_module_candidates(ModuleCandidateMap& map, std::string key, std::vector<std::string> paths) {
    if (!is_identifier(key) || detail::in_table(kReservedModuleKeys, key) || is_tracked_tool_name(key)) return;
    // operator[] creates the entry ahead of the path loop and leaves `key` moved-from, so the
    // tests above have to come first.
    auto& list = map[std::move(key)];
    for (const auto& p : paths) {
        std::string n = normalize_path_text(p);
        // Duplicates are judged after normalisation, so two spellings that normalise alike are
        // stored once, also when they arrive in separate calls for the same key.
        if (n.empty() || std::find(list.begin(), list.end(), n) != list.end()) continue;
        list.push_back(std::move(n));
    }
}

std::vector<ModuleCandidates> extract_code_facts(std::string_view path, std::string_view text) {
    const SourceLanguage language = source_language_of_path(path);
    const std::string dir = parent_dir_or_dot(path);

    std::vector<std::string> lines;
    bool in_block = false;
    TripleQuoteState triple;
    for (std::string_view raw : text::split_lines(text)) {
        auto code = code_text_of_output_line(raw);
        if (!code) continue;
        std::string stripped = strip_comments_for_language(*code, language, in_block, triple, true);
        if (!utf8::trim(stripped).empty()) lines.push_back(std::move(stripped));
    }
    if (lines.empty()) return {};

    ModuleCandidateMap map;
    switch (language) {
        // Rust is handed the raw text instead of `lines`, so gutters and comments are still
        // present in what its resolver receives.
        case SourceLanguage::Rust: resolve_rust_modules(map, path, dir, text); break;
        case SourceLanguage::CFamily: resolve_c_includes(map, dir, lines); break;
        case SourceLanguage::Shell: resolve_shell_sources(map, dir, lines); break;
        case SourceLanguage::Php: resolve_php_includes(map, dir, lines); break;
        case SourceLanguage::Ruby: resolve_ruby_requires(map, dir, lines); break;
        case SourceLanguage::Selkra: resolve_selkra_imports(map, path, dir, lines); break;
        case SourceLanguage::JavaScript: resolve_js_imports(map, dir, lines); break;
        case SourceLanguage::Python: resolve_python_imports(map, dir, lines); break;
        case SourceLanguage::Go: resolve_go_imports(map, lines); break;
        case SourceLanguage::Jvm: resolve_jvm_imports(map, dir, lines); break;
        case SourceLanguage::Sql:
        case SourceLanguage::Toml:
        case SourceLanguage::None: break;
    }

    std::vector<ModuleCandidates> out;
    out.reserve(map.size());
    // Map keys are const and get copied, while the path lists are moved out, leaving the map
    // unusable afterwards.
    for (auto& [key, paths] : map) out.push_back({key, std::move(paths)});
    return out;
}

}  // namespace brenwick::code_facts
