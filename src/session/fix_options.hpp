#pragma once
// Words of a command text and the inline options of "/fix" and "/loop".
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace brenwick::session {

// Quote-aware split: white space separates words outside quotes; single and
// double quotes group (and are dropped) without splitting a word. With
// `backslash_escapes`, inside double quotes \" and \\ give the second
// character; otherwise a backslash is an ordinary character everywhere.
std::vector<std::string> split_quoted_words(std::string_view text, bool backslash_escapes = true);

// Reads "-q", "--json", "--dry-run", "--no-symbolic", "--auto-rollback",
// "--test-cmd <words>|=<text>", "-n N", "--max-iterations N|=N" and a bare
// number from the words after the first, into `settings`. Only ever turns
// flags on or sets values; unknown words and bad numbers are skipped.
void apply_fix_line_options(std::string_view line, Cli& settings);

}  // namespace brenwick::session
