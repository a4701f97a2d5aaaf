#pragma once
// Input classification of the interactive session: which typed lines run
// locally without the model. Pure functions of the text and the workspace's
// files; they print nothing and change nothing. English and Indonesian.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenwick::session {

// True when a word at index `start` or later (stripped of non-letters at both
// ends, lower-cased) is a prose word.
bool has_prose_word_from(std::span<const std::string> words, std::size_t start);
bool contains_word_pair(std::span<const std::string> words, std::string_view first, std::string_view second);

// A line that already is a shell command ("git status", "cargo test").
bool is_direct_shell_command(std::string_view text, const std::filesystem::path& workspace);

// "run app js", "jalankan main.py": the command line that runs the named file,
// with the file name shell-quoted. The stem and extension must appear as whole
// words, so "run app js" never picks "p.js".
std::optional<std::string> direct_command_for_prompt(std::string_view text, const std::filesystem::path& workspace);

bool is_bug_hunt_request(std::string_view text);
std::string target_path_from_prompt(std::string_view text, const std::filesystem::path& workspace);

}  // namespace brenwick::session
