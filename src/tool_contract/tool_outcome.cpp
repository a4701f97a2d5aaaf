/*
 * Decides from the text alone whether a tool call worked. Once the output is trimmed, failure
 * prefixes are checked first, whatever the tool; then file writes are searched for markers
 * anywhere in the text, and the two tools that run code are judged by their exit code, while other
 * tools pass.
 */
#include "tool_contract/tool_outcome.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "tool_contract/markers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace {

// Matched with case and only at the start of the trimmed output: "error: x" matches, "2 errors"
// does not.
constexpr std::array<std::string_view, 18> kFailurePrefixes{
    "error",
    "Error:",
    "Failed to ",
    "Search engine gateway returned HTTP",
    "SMTP delivery failed:",
    markers::kApprovalGate,
    markers::kPrivilegeGate,
    markers::kSecurityBlock,
    markers::kSecurityBlockBracket,
    markers::kSecurityGate,
    markers::kSecurityGateParen,
    markers::kAirGappedBoundary,
    markers::kScopeError,
    "unknown tool:",
    markers::kSkipped,
    markers::kMcpError,
    markers::kMcpExecutionError,
    markers::kMcpToolError,
};

// The first word after "exit_code:" as a signed 32-bit decimal equal to 0.
bool exit_code_is_zero(std::string_view rest) {
    rest = utf8::trim_start(rest);
    size_t end = 0;
    while (end < rest.size() && !utf8::is_whitespace(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view word = rest.substr(0, end);
    // from_chars accepts a minus sign but no plus, so one plus is dropped and "+0" counts as zero.
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be consumed: "0x" stops at the x and is not zero, and a number beyond 32
    // bits sets ec.
    return ec == std::errc() && ptr == word.data() + word.size() && value == 0;
}

}  // namespace

bool tool_output_succeeded(std::string_view tool, std::string_view output) {
    std::string_view t = utf8::trim(output);
    if (t.empty()) return tool != "run_command";
    for (std::string_view prefix : kFailurePrefixes)
        if (t.starts_with(prefix)) return false;
    if (tool == "write_file" || tool == "apply_patch" || tool == "edit_file") {
        if (text::contains(t, markers::kSyntaxVerificationFailed) || text::contains(t, markers::kScopeError))
            return false;
    }
    if (tool != "run_command" && tool != "run_selkra") return true;
    if (t.starts_with(markers::kDryRun)) return true;
    for (std::string_view line : text::split_lines(t)) {
        std::string_view l = utf8::trim(line);
        if (l.starts_with(markers::kExitCodeKey)) return exit_code_is_zero(l.substr(markers::kExitCodeKey.size()));
    }
    // Reached only when no line starts with the exit code key.
    return text::contains(t, markers::kTestResultOk);
}

}  // namespace brenwick
