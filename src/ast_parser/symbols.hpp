#pragma once
// Symbols a source file defines (with line spans, export and test flags),
// the file outline with identifier counts, and the lines on which a symbol
// occurs as code. Each call parses the file once; nothing survives a call.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast_parser/source_language.hpp"
#include "util/text.hpp"

namespace brenwick::ast {

struct SymbolDefinition {
    std::string name;   // ASCII letters, digits and "_" only; never empty
    std::string kind;   // "fn", "method", "class", "struct", "enum", "trait", "interface", "type", "const", "var", "macro"
    uint64_t start_line = 0;
    uint64_t end_line = 0;
    uint64_t body_line = 0;
    bool exported = false;
    bool is_test = false;
    bool operator==(const SymbolDefinition&) const = default;
};

// Identifier text → occurrences; looked up by string_view so counting a
// repeated name allocates nothing.
using IdentifierCounts = std::unordered_map<std::string, uint64_t, text::TextHash, std::equal_to<>>;

struct FileOutline {
    std::vector<SymbolDefinition> definitions;
    IdentifierCounts identifier_counts;
};

// None for a path without a parser language or when no tree comes back.
std::optional<std::vector<SymbolDefinition>> tree_symbol_definitions(std::string_view path, std::string_view source);
std::optional<FileOutline> outline_file_symbols(std::string_view path, std::string_view source);

// The walk behind both; `outline` makes Rust functions in impl and trait
// blocks "method".
std::vector<SymbolDefinition> collect_symbol_definitions(SourceLanguage lang, TSNode root, std::string_view source,
                                                         bool outline);

struct SymbolOccurrence {
    std::string text;  // the whole line, trimmed
    uint64_t line = 0;
    bool is_definition = false;
    bool operator==(const SymbolOccurrence&) const = default;
};

class OccurrenceIndex;

// Lines on which `symbol` occurs as an identifier outside comments and
// literals, ascending; none for files the parser cannot take. With an index,
// the first call parses and walks the file once for every identifier in it
// and later calls for the same path and text only look names up, so asking
// for many names costs one parse.
std::optional<std::vector<SymbolOccurrence>> find_definition_in_file(std::string_view path, std::string_view source,
                                                                     std::string_view symbol,
                                                                     OccurrenceIndex* index = nullptr);

// The identifier lines of one file, kept between find_definition_in_file
// calls. The first call fills it; it refers into that source text, which must
// outlive it and stay unchanged. A call with another path, or a text at
// another address or of another length, fills it afresh. Not thread-safe; one
// per file being asked about.
class OccurrenceIndex {
public:
    OccurrenceIndex() = default;

private:
    friend std::optional<std::vector<SymbolOccurrence>> find_definition_in_file(std::string_view, std::string_view,
                                                                                std::string_view, OccurrenceIndex*);
    struct LineUse {
        uint64_t line = 0;
        bool definition = false;  // the name of a definition node
        bool other = false;       // any other use
    };
    // Identifier text -> its lines in ascending order, keyed by views into
    // the source, so filling the index copies no text.
    using Uses = std::unordered_map<std::string_view, std::vector<LineUse>, text::TextHash, std::equal_to<>>;

    bool filled = false;
    std::string path;
    std::string_view source;
    bool parsed = false;  // a parser took the file
    Uses uses;
    std::vector<std::string_view> lines;
};

}  // namespace brenwick::ast
