#pragma once
// One summary per readable source file: relative path, language name, text,
// line count, test flag, the symbols it defines and, where a syntax tree was
// built, how often each identifier occurs. Each file is read once; the text
// stays in the summary so later searches need no second read.
//
// Thread-safety: the functions share nothing; the parallel form starts at
// most one thread per chunk and joins them all before it returns.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast_parser/symbols.hpp"

namespace brenwick::init_agents {

namespace stdfs = std::filesystem;

struct SymbolRecord {
    std::string name;
    std::string kind;  // the outline's kind, or "symbol" from the line patterns
    bool exported = false;
    bool is_test = false;
};

// One distinct whole word of a file's text, as a span of that text.
struct WordCount {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t count = 0;
};

struct FileSummary {
    std::string path;  // relative to the root, "/" separators
    std::string language;
    std::string content;
    std::uint64_t line_count = 0;
    std::vector<SymbolRecord> symbols;
    std::optional<ast::IdentifierCounts> identifier_counts;
    // Whole-word counts of a non-test file without a syntax tree, so the hub
    // counting looks names up instead of searching the text for each one
    // (spans of `content`; no defined order).
    std::optional<std::vector<WordCount>> word_counts;
    bool is_test = false;
};

// Display name of a file's language ("Rust", "C++", "Other", ...).
std::string language_display_name(const stdfs::path& file);
// Lines as an editor counts them: no empty line after a final line feed.
std::uint64_t count_lines(std::string_view text);

std::optional<FileSummary> summarize_source_file(const stdfs::path& root, const stdfs::path& canonical_root,
                                                 const stdfs::path& file);
std::vector<FileSummary> summarize_source_files(const stdfs::path& root, const stdfs::path& canonical_root,
                                                const std::vector<stdfs::path>& files);
// Same result, made on one thread per chunk of `chunk_size` files (>= 1).
std::vector<FileSummary> summarize_files_in_parallel(const stdfs::path& root, const stdfs::path& canonical_root,
                                                     const std::vector<stdfs::path>& files, std::size_t chunk_size);

// The threads the generator uses for `file_count` files on `processors`
// processors: 0 means "on the calling thread".
std::size_t summary_thread_count(std::size_t file_count, std::size_t processors);

}  // namespace brenwick::init_agents
