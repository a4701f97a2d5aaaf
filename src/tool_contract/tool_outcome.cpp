#include "tool_contract/tool_outcome.hpp"

#include <array>

#include "tool_contract/markers.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace {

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
        if (!l.starts_with(markers::kExitCodeKey)) continue;
        std::string_view code = utf8::trim(l.substr(markers::kExitCodeKey.size()));
        size_t end = 0;
        while (end < code.size() && (code[end] == '-' || (code[end] >= '0' && code[end] <= '9'))) ++end;
        return code.substr(0, end) == "0";
    }
    return text::contains(t, markers::kTestResultOk);
}

}  // namespace brenwick
