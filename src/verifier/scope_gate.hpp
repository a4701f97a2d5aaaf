#pragma once
// The scope gate for edits of Python files: only names that an edit leaves
// unbound count, so a file that already had unresolved names can still be
// edited as long as the edit adds none. Pure text in, findings out; callers
// (the file-writing tools, the replay of stored fixes) act on the result.
#include <string>
#include <string_view>
#include <vector>

#include "verifier/python_scope.hpp"

namespace brenwick::verifier {

// Findings of `after` whose (function, symbol) pair `before` did not have,
// in the order of the new scan. Empty means the edit passes.
std::vector<ScopeFinding> scope_errors_introduced(std::string_view before, std::string_view after);

// Whether the gate examines a target path: at least three characters, ending
// in ".py" (lower case; ".pyi" and ".PY" pass unexamined). The test-file rule
// belongs to the caller.
bool is_scope_gated_path(std::string_view path);

// The refusal of a whole-file write, naming the first finding.
std::string write_scope_refusal(std::string_view path, const ScopeFinding& first);
// The refusal of a patch, naming the first introduced finding.
std::string patch_scope_refusal(const ScopeFinding& first);

}  // namespace brenwick::verifier
