#pragma once
// One normal form for path texts, and the small predicates that the grounding
// tracker, the claim checks and the code-fact readers share.
//
// Every function is a pure function of its text arguments: none reads the file
// system, keeps state or fails. "/" is the only separator understood; a
// backslash becomes "/" only where a function says so. Thread-safe.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenwick::code_facts {

// The words of a shell line split at runs of white space (no quoting), leaving
// out every word that contains "=" and does not begin with "-" (environment
// assignments drop out, "--flag=value" stays). Views into `command`.
std::vector<std::string_view> split_command_words(std::string_view command);

// Trims white space and the wrapping characters < > " ' ( ) [ ] { } `, turns
// backslashes into "/", drops leading "./" and trailing "/". Case, inner "//"
// and ".." stay. "." and "./" give "."; a text of slashes gives "".
std::string normalize_path_text(std::string_view path);
// The same text, viewing `path` itself where normalising leaves it as it is
// (the usual case: evidence and answer paths are mostly normal already), else
// held in `storage`. Saves the copy on hot paths that only read the result.
std::string_view normalize_path_text(std::string_view path, std::string& storage);

// The directory form of a tool argument; never empty ("." for the root).
std::string normalize_dir_arg(std::string_view dir);

// `normalize_dir_arg` of each entry, same order.
std::vector<std::string> normalize_relative_paths(std::span<const std::string> paths);

// The text before the last "/", or "." when there is none or it is the first
// byte. No normalisation: "a/" gives "a", "/x" gives ".".
std::string parent_dir_or_dot(std::string_view path);

// Resolves `relative` against `base` piece by piece ("." skipped, ".." pops).
// None when ".." climbs above the root or nothing remains.
std::optional<std::string> join_relative_path(std::string_view base, std::string_view relative);

bool is_tracked_tool_name(std::string_view name);
bool is_file_extension_word(std::string_view word);
// Extension tests on the last component; each has its own set (see .cpp).
bool has_known_file_extension(std::string_view path);
bool is_source_code_path(std::string_view path);
bool is_symbol_source_path(std::string_view path);
bool is_common_top_dir(std::string_view word);

// True when the text holds a missing-path phrase ("no such file", "not
// found", ...). Case-sensitive: callers lower-case tool output first.
bool reports_missing_path(std::string_view lowered_output);

// "path:12:rest" lines of search tools: (path, rest), both views into `line`.
std::optional<std::pair<std::string_view, std::string_view>> parse_search_hit_line(std::string_view line);

// True when some segment of the command line (cut at newline, &, ;, |) runs a
// read-only inspection command (cat, ls, rg, git log, ...).
bool has_inspection_segment(std::string_view command);

}  // namespace brenwick::code_facts
