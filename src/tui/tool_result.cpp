// Whether a tool call succeeded, and the names tools are shown under.
#include <charconv>

#include "tool_contract/markers.hpp"
#include "tui/step_tree.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {
namespace {

namespace m = markers;

// Outputs that begin with one of these failed, whatever the tool.
constexpr std::string_view kFailurePrefixes[] = {
    "error",          "Error:",           "Failed to ",   "Search engine gateway returned HTTP", "SMTP delivery failed:",
    m::kApprovalGate, m::kPrivilegeGate,  m::kSecurityBlock, m::kSecurityBlockBracket,           m::kSecurityGate,
    m::kSecurityGateParen, m::kAirGappedBoundary, m::kScopeError, "unknown tool:", m::kSkipped,    m::kMcpError,
    m::kMcpExecutionError, m::kMcpToolError,
};

bool is_edit_tool(std::string_view name) {
    return name == "edit_file" || name == "write_file" || name == "apply_patch";
}

// The first word after "exit_code:" as a signed 32-bit decimal equal to 0.
bool exit_code_is_zero(std::string_view rest) {
    rest = utf8::trim_start(rest);
    size_t end = 0;
    while (end < rest.size() && !utf8::is_whitespace(static_cast<unsigned char>(rest[end]))) ++end;
    std::string_view word = rest.substr(0, end);
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && ptr == word.data() + word.size() && value == 0;
}

}  // namespace

bool tool_output_succeeded(std::string_view name, std::string_view output) {
    const std::string_view t = utf8::trim(output);
    const bool command = name == "run_command" || name == "run_selkra";
    if (t.empty()) return name != "run_command";
    for (std::string_view p : kFailurePrefixes)
        if (t.starts_with(p)) return false;
    if (is_edit_tool(name) && (t.find(m::kSyntaxVerificationFailed) != std::string_view::npos ||
                               t.find(m::kScopeError) != std::string_view::npos))
        return false;
    if (!command) return true;
    if (t.starts_with(m::kDryRun)) return true;
    for (std::string_view raw : text::split_lines(t)) {
        const std::string_view line = utf8::trim(raw);
        if (line.starts_with(m::kExitCodeKey)) return exit_code_is_zero(line.substr(m::kExitCodeKey.size()));
    }
    return t.find(m::kTestResultOk) != std::string_view::npos;
}

std::string canonical_tool_name(std::string_view name) {
    if (name == "list_dir") return "list_files";
    if (name == "view_file") return "read_file";
    if (name == "apply_patch") return "edit_file";
    return std::string(name);
}

}  // namespace brenwick::tui
