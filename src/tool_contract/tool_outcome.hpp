#pragma once
// Whether a tool's output text counts as a successful call, judged from the
// gate prefixes and failure markers of markers.hpp. Pure; any thread.
#include <string_view>

namespace brenwick {

// The output is trimmed first. Empty output succeeds (except for
// run_command); a gate prefix or failure marker at the start fails; writes
// that report a failed syntax check or a scope error fail; run_command and
// run_selkra are decided by their first "exit_code:" line, or else by
// "test result: ok".
bool tool_output_succeeded(std::string_view tool, std::string_view output);

}  // namespace brenwick
