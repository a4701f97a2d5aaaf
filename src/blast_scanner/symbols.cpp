#include "blast_scanner/symbols.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <unordered_set>

#include <re2/set.h>

#include "ast_parser/symbols.hpp"
#include "blast_scanner/collect.hpp"
#include "util/fs.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

#define BW_NAME "([A-Za-z_][A-Za-z0-9_]*)"
#define BW_S BW_RX_SPACE

// Declaration line patterns, tried in this order; the first match names the
// symbol. They are not tied to a file's language: any line is tried against
// all of them.
constexpr std::array<std::string_view, 8> kDeclarationPatterns{
    // Rust public items
    "(?:pub" BW_S "+)(?:async" BW_S "+)?(?:fn|struct|enum|trait|type)" BW_S "+" BW_NAME,
    // TypeScript/JavaScript exports
    "(?:export" BW_S "+)(?:default" BW_S "+)?(?:async" BW_S "+)?(?:function|class|interface|type)" BW_S "+" BW_NAME,
    // exported constants
    "(?:export" BW_S "+)const" BW_S "+" BW_NAME BW_S "*=",
    // Python
    "(?:def|class)" BW_S "+" BW_NAME,
    // Go
    "(?:func(?:" BW_S "+\\([^)]+\\))?" BW_S "+|type" BW_S "+)" BW_NAME,
    // Dart types
    "^(?:abstract" BW_S "+)?(?:class|mixin|enum|extension|typedef)" BW_S "+" BW_NAME,
    // Dart functions
    "^(?:Future(?:<[^>]+>)?|Stream(?:<[^>]+>)?|Widget|void|String|int|double|bool|dynamic)" BW_S "+" BW_NAME BW_S
    "*\\(",
    // functions declared with the keyword "fungsi"
    "fungsi" BW_S "+" BW_NAME,
};

#undef BW_NAME
#undef BW_S

const std::vector<std::unique_ptr<const RE2>>& declaration_patterns() {
    static const auto compiled = [] {
        std::vector<std::unique_ptr<const RE2>> out;
        for (auto p : kDeclarationPatterns) out.push_back(rx::compile_or_abort(p));
        return out;
    }();
    return compiled;
}

// All the patterns in one automaton: most lines declare nothing, and one pass
// tells so instead of one pass per pattern. Only a line that matches is run
// through its first matching pattern for the name.
const RE2::Set& declaration_set() {
    static const std::unique_ptr<const RE2::Set> set = [] {
        auto out = std::make_unique<RE2::Set>(rx::large_text_options(), RE2::UNANCHORED);
        for (auto p : kDeclarationPatterns) {
            if (out->Add(re2::StringPiece(p.data(), p.size()), nullptr) < 0) std::abort();
        }
        if (!out->Compile()) std::abort();
        return std::unique_ptr<const RE2::Set>(std::move(out));
    }();
    return *set;
}

// Names too common to be worth measuring when discovering symbols.
constexpr std::array<std::string_view, 46> kDiscoveryStopNames{
    "run",      "init",     "new",        "test",    "main",         "default",       "from",     "into",
    "as_str",   "Action",   "Commands",   "Option",  "Result",       "State",         "Error",    "Config",
    "Path",     "File",     "model",      "url",     "raw",          "data",          "key",      "apiKey",
    "normalized", "req",    "res",        "body",    "err",          "val",           "value",    "item",
    "items",    "id",       "name",       "type",    "info",         "params",        "status",   "response",
    "request",  "message",  "payload",    "Env",     "responseData", "candidatePaths",
};

constexpr size_t kDiscoveryFileLimit = 50;

bool is_go_file(const stdfs::path& file) {
    return ast::detect_source_language(path_text(file)) == ast::SourceLanguage::Go;
}

std::string symbol_file_text(const stdfs::path& root, const stdfs::path& file) {
    auto rel = strip_component_prefix(file, root);
    return path_text(rel ? *rel : file);
}

// Outside test code first, then exported, then by start line.
void sort_in_definition_order(std::vector<ast::SymbolDefinition>& defs) {
    std::stable_sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) {
        return std::tuple(a.is_test, !a.exported, a.start_line) < std::tuple(b.is_test, !b.exported, b.start_line);
    });
}

bool is_value_kind(std::string_view kind) { return kind == "var" || kind == "const"; }

bool is_short_or_dunder(std::string_view name, size_t min_chars) {
    return utf8::char_count(name) < min_chars || name.starts_with("__");
}

}  // namespace

std::optional<std::string> first_declared_name(std::string_view line) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    size_t first = 0;
    if (declaration_set().Match(re2::StringPiece(line.data(), line.size()), &matched, &error)) {
        first = static_cast<size_t>(*std::min_element(matched.begin(), matched.end()));
    } else if (error.kind == RE2::Set::kNoError) {
        return std::nullopt;
    }
    // Past an automaton failure every pattern is tried in turn.
    const auto& patterns = declaration_patterns();
    for (size_t i = first; i < patterns.size(); ++i) {
        std::string name;
        if (RE2::PartialMatch(line, *patterns[i], &name)) return name;
    }
    return std::nullopt;
}

bool is_discovery_stop_name(std::string_view name) {
    return std::find(kDiscoveryStopNames.begin(), kDiscoveryStopNames.end(), name) != kDiscoveryStopNames.end();
}

std::optional<std::string> read_source_text(const stdfs::path& file) {
    auto text = fs::read_regular_file(file, fs::kSourceFileCap);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

std::vector<std::string_view> source_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::vector<FileSymbol> extract_file_symbols(const stdfs::path& root, const stdfs::path& file, size_t limit) {
    if (limit == 0) return {};
    auto text = read_source_text(file);
    if (!text) return {};
    return extract_text_symbols(root, file, *text, limit);
}

std::vector<FileSymbol> extract_text_symbols(const stdfs::path& root, const stdfs::path& file, std::string_view text,
                                             size_t limit) {
    std::vector<FileSymbol> out;
    if (limit == 0) return out;
    const std::string file_text = symbol_file_text(root, file);
    std::unordered_set<std::string> kept;
    auto keep = [&](std::string name, bool exported) {
        if (is_short_or_dunder(name, 2) || !kept.insert(name).second) return;
        out.push_back({std::move(name), file_text, exported});
    };

    auto defs = ast::tree_symbol_definitions(path_text(file), text);
    if (!defs) {
        // Line by line without listing the lines first: most files stop at
        // the limit long before their end.
        for (size_t pos = 0; pos < text.size() && out.size() < limit;) {
            size_t nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto name = first_declared_name(utf8::trim(line))) keep(std::move(*name), true);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        return out;
    }
    sort_in_definition_order(*defs);
    const bool go = is_go_file(file);
    for (auto& d : *defs) {
        if (!d.exported && is_value_kind(d.kind)) continue;
        // Go exports by capitalisation, yet its lower-case functions are
        // still used across the files of their package.
        keep(std::move(d.name), go || d.exported);
        if (out.size() >= limit) break;
    }
    return out;
}

std::vector<SymbolCandidate> discover_workspace_symbols(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                                        size_t limit, std::stop_token stop) {
    std::vector<SymbolCandidate> out;
    const size_t n = files.size();
    const size_t wanted = 3 * limit;
    std::vector<const stdfs::path*> ordered;
    for (const auto& f : files) ordered.push_back(&f);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return source_file_rank(*a) < source_file_rank(*b); });
    if (ordered.size() > kDiscoveryFileLimit) ordered.resize(kDiscoveryFileLimit);

    std::unordered_set<std::string> seen;
    auto offer = [&](std::string name, const std::string& file_text) {
        if (is_short_or_dunder(name, 3) || is_discovery_stop_name(name)) return;
        if (n >= 9 ? (name == "get" || name == "set") : name.starts_with("test_")) return;
        if (!seen.insert(name).second) return;
        out.push_back({std::move(name), file_text});
    };

    for (const auto* file : ordered) {
        if (stop.stop_requested() || out.size() >= wanted) break;
        auto text = read_source_text(*file);
        if (!text) continue;
        const std::string file_text = symbol_file_text(root, *file);
        auto defs = ast::tree_symbol_definitions(path_text(*file), *text);
        if (!defs) {
            for (auto line : source_lines(*text)) {
                if (out.size() >= wanted) break;
                if (auto name = first_declared_name(utf8::trim(line))) offer(std::move(*name), file_text);
            }
            continue;
        }
        sort_in_definition_order(*defs);
        const bool strict = n > 1 && (!is_go_file(*file) || n >= 9);
        for (auto& d : *defs) {
            if (out.size() >= wanted) break;
            if (n >= 9 && d.is_test) continue;
            if (strict ? !d.exported : !(d.exported || !is_value_kind(d.kind))) continue;
            offer(std::move(d.name), file_text);
        }
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace brenwick::blast
