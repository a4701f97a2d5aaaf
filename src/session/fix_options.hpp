#pragma once
// Words of a command text and the inline options of "/fix" and "/loop".
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

#include "util/text.hpp"

namespace brenwick::session {

using text::split_quoted_words;

// Reads "-q", "--json", "--dry-run", "--no-symbolic", "--auto-rollback",
// "--test-cmd <words>|=<text>", "-n N", "--max-iterations N|=N" and a bare
// number from the words after the first, into `settings`. Only ever turns
// flags on or sets values; unknown words and bad numbers are skipped.
void apply_fix_line_options(std::string_view line, Cli& settings);

}  // namespace brenwick::session
