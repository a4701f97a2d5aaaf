#pragma once
// Code facts of one inspected source file: which other workspace files its
// imports may name, as module keys with candidate paths. Pure text work on
// the file's path and text: nothing here touches the file system, so package
// aliases, bare package names and foreign modules simply yield nothing.
// Thread-safe; never fails.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code_facts/imports.hpp"

namespace brenwick::code_facts {

// Module key -> candidate paths, keys in byte order. Lives for one extraction.
using ModuleCandidateMap = std::map<std::string, std::vector<std::string>>;

// One fact: the lower-cased name under which the file refers to another
// module, and the workspace paths that may define it (first-seen order, each
// once, normalised, none checked for existence).
struct ModuleCandidates {
    std::string module;
    std::vector<std::string> paths;

    bool operator==(const ModuleCandidates&) const = default;
};

// The language of a path by the extension of its last component, ASCII
// lower-cased; None without an extension.
SourceLanguage source_language_of_path(std::string_view path);

// The one way facts enter a map. Keys that are no identifiers, reserved names
// ("lib", "mod", "main", "build", "index", "__init__") or tool names are
// dropped with their paths; an accepted key stays even when none of its paths
// survives normalisation; paths are appended once each.
void insert_module_candidates(ModuleCandidateMap& map, std::string key, std::vector<std::string> paths);

// The facts of one file, sorted by module key. `path` is the workspace path as
// the tracker normalised it; `text` is what the tool showed (gutters and
// notice lines are removed here). Empty when nothing applies.
std::vector<ModuleCandidates> extract_code_facts(std::string_view path, std::string_view text);

}  // namespace brenwick::code_facts
