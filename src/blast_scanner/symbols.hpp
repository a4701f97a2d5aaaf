#pragma once
// Which symbols a file defines: from the syntax tree where a parser exists,
// from a fixed list of declaration line patterns elsewhere, and, when no
// target is named at all, by a bounded discovery over the workspace that
// prefers ordinary sources and skips names too common to mean anything.
//
// Thread-safety: the line patterns are compiled once per process and then
// only read; every function may run on any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ast_parser/symbols.hpp"

namespace brenwick::blast {

namespace stdfs = std::filesystem;

struct FileSymbol {
    std::string name;
    std::string file;  // relative to the scan root (platform separators), or the whole path
    bool exported = true;  // false only for tree definitions other files cannot use
    bool operator==(const FileSymbol&) const = default;
};

struct SymbolCandidate {
    std::string name;
    std::string file;
    bool operator==(const SymbolCandidate&) const = default;
};

// The name declared by one trimmed line, by the first declaration pattern
// that matches; none when no pattern does.
std::optional<std::string> first_declared_name(std::string_view line);

// At most `limit` symbols the file defines, each name once. An unreadable
// file gives none.
std::vector<FileSymbol> extract_file_symbols(const stdfs::path& root, const stdfs::path& file, size_t limit);
// The same for the text of `file` already read (as read_source_text gives it).
std::vector<FileSymbol> extract_text_symbols(const stdfs::path& root, const stdfs::path& file, std::string_view text,
                                             size_t limit);

// At most `limit` workspace symbols worth measuring, found in at most 50
// files (ordinary sources first) and without the stop-list names.
std::vector<SymbolCandidate> discover_workspace_symbols(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                                        size_t limit, std::stop_token stop = {});

// Names the discovery never reports.
bool is_discovery_stop_name(std::string_view name);

// The syntax-tree definitions of a file (none without a parser) and, in a
// JavaScript or TypeScript file, the names a CommonJS module exports by
// assignment: `exports.x = ...` and `module.exports.x = ...` at the top
// level, and the keys of `module.exports = { a, b: ..., c() {} }`. Names
// the tree already defines are marked exported; a name with no definition
// of its own (`exports.clamp = (lo, hi) => ...`) is added as an exported
// "fn" spanning its statement, so other files' callers are measured.
std::optional<std::vector<ast::SymbolDefinition>> file_definitions(std::string_view path, std::string_view text);

// Reads a workspace file as UTF-8 text; none when it is missing, not a
// regular file, too large for a source file or not valid UTF-8.
std::optional<std::string> read_source_text(const stdfs::path& file);

// Lines split at "\n" with a trailing "\r" removed, as views into `text`.
std::vector<std::string_view> source_lines(std::string_view text);

}  // namespace brenwick::blast
