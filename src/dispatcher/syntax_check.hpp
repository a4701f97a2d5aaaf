#pragma once
// The syntax verdict on a text that write_file or apply_patch produced. The
// checker is chosen by the file's extension (ASCII case ignored). External
// parsers read a staged copy (or the file itself when it already holds the
// text) and get `limit` (three seconds unless the caller says otherwise);
// the staged copy is removed afterwards. Never fails: every problem ends as a
// verdict. Thread-safe.
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/dispatch.hpp"
#include "tools/syntax_verify.hpp"

namespace brenwick::dispatcher {

struct SyntaxChecker {
    std::string label;
    std::string program;
    std::vector<std::string> args;  // the file to check is appended
    int dialect = 0;                // handed on to the in-process checks
};

tools::SyntaxVerdict verify_written_file_syntax(std::string_view path_text, const std::filesystem::path& resolved,
                                                std::string_view content, std::stop_token stop = {},
                                                std::chrono::milliseconds limit = kSyntaxCheckerLimit);

// One run of an external parser: Passed, Failed (first 6 lines of its
// complaint, secrets masked) or Skipped (cannot start, or out of `limit`).
tools::SyntaxVerdict run_syntax_checker(const SyntaxChecker& checker, const std::filesystem::path& file,
                                        std::stop_token stop = {},
                                        std::chrono::milliseconds limit = kSyntaxCheckerLimit);

// The extension after the last "." of the file name, ASCII lower-cased;
// empty for none (".bashrc" has none).
std::string file_extension_lower(std::string_view path_text);

// The in-process checks: syntax trees of the languages the parser knows, the
// structure validator and the regular-expression hazard guard.
const tools::SyntaxChecks& in_process_checks();

}  // namespace brenwick::dispatcher
