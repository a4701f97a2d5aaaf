#pragma once
// Small helpers shared by the trajectory simulation, its sandbox run and the
// repair kernel's candidate generation: path rules, read-only views and
// rewrites of code snippets, the default speculation script of a repair
// domain, and the scan of the workspace's tests for tampering.
//
// Everything but `scan_test_contracts` is a pure function of its arguments
// (no I/O, no state, never fails); positions are byte positions on character
// boundaries. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/procedural.hpp"

namespace brenwick::trajectory {

// How a target's code is commented and what "//" means; the values are the
// verifier's source modes.
enum class LanguageClass : uint32_t { Python = 0, CLike = 1, Go = 2, CSharp = 3 };

// Relative, non-empty, no root or drive, no ".." component ("/" and "\" both separate).
bool is_safe_relative_path(std::string_view path);
// Test files: under a "tests/" folder, "test_*" names, "*_test.rs" and friends.
bool is_test_harness_path(std::string_view path);
LanguageClass verifier_language_for_path(std::string_view path);

// The trimmed lines that are not comments (blank lines stay).
std::vector<std::string_view> non_comment_lines(std::string_view text, LanguageClass language);

// `d["key"]` read -> `d.get("key")`; none when no string-keyed read exists.
std::optional<std::string> wrap_subscript_with_get(std::string_view text);
// The code with a trailing note comment; none when some occurrence of the
// code in `text` is followed by more code on its line.
std::optional<std::string> append_inline_annotation(std::string_view code_line, std::string_view text,
                                                    bool block_comments, std::string_view note);
// The indentation before the snippet's lines in `text`; none when some
// occurrence shares its line with other code.
std::optional<std::string> snippet_line_indent(std::string_view text, std::string_view snippet);
// Divisions "a / b" and "a // b" guarded as "(0 if b == 0 else a / b)"; none
// when no line changed.
std::optional<std::string> guard_division_by_zero(std::string_view snippet);

std::string default_speculation_script(kernel::ProceduralDomain domain);

struct ContractScan {
    uint64_t files_audited = 0;
    std::vector<std::string> violations;
};
inline constexpr uint64_t kMaxContractFiles = 32;
inline constexpr int kMaxContractDepth = 4;
// Reads at most 32 files under <root>/tests (4 levels deep) and runs the
// tamper check on each. Errors skip silently.
ContractScan scan_test_contracts(const std::filesystem::path& workspace_root);

}  // namespace brenwick::trajectory
