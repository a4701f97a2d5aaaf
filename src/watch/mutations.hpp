#pragma once
// Single-line rewrites tried by the watch fix search: guards around a
// division, a safer unwrap in Rust, and the shift of a comparison boundary.
// Plain text rules on the line as read; no parsing, no model. Every rule looks
// at the original line, never at another rule's result, so the list order is
// the trial order. Pure and thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::watch {

struct TrialMutation {
    std::string_view repair;  // one of the fixed repair labels
    std::string line;         // the whole replacement line, without a line ending
};

// `extension` lower-cased; `failure_output_lower` the run's output with ASCII
// letters lower-cased. Empty: nothing to try for this line.
std::vector<TrialMutation> line_mutations(std::string_view line, std::string_view extension,
                                          std::string_view failure_output_lower);

}  // namespace brenwick::watch
