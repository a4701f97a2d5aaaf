#pragma once
// Operator approval prompts. When a gate needs a person's decision it prints
// a small card and reads one answer line from the terminal. Each prompt has
// three layers:
//   confirm_*_if_tty  - answers no at once when the caller may not prompt or
//                       standard input is not a terminal (nobody could be
//                       asked, so a risky action is never allowed by default);
//   prompt_*          - hides the running tool spinner while the card shows;
//   ask_*             - the card and question themselves.
// The answer is read with poll, so Ctrl+C cancels a pending question (the
// answer is then no). Callers turn a no into their own refusal text.
#include <cstdio>
#include <string_view>

#include "util/text.hpp"

namespace brenwick::security {

// Where a card is printed and its answer read: standard output and standard
// input unless a caller (a test) passes its own.
struct ApprovalConsole {
    int in_fd = 0;
    std::FILE* out = stdout;
};

// Console gates.
bool confirm_execution_if_tty(std::string_view tool_name, std::string_view class_label, std::string_view subject,
                              bool may_prompt);
bool confirm_modification_if_tty(std::string_view path, std::string_view label, std::string_view proposed_content,
                                 bool may_prompt);
bool confirm_privileged_run_if_tty(std::string_view privilege_word, std::string_view command, bool may_prompt);
bool confirm_piped_shell_if_tty(std::string_view command, bool may_prompt);

// Spinner-safe runners (no console test of their own).
bool prompt_execution_approval(std::string_view tool_name, std::string_view class_label, std::string_view subject);
bool prompt_modification_approval(std::string_view label, std::string_view path, std::string_view proposed_content);
bool prompt_privileged_run(std::string_view privilege_word, std::string_view command);
bool prompt_piped_shell_approval(std::string_view command);

// The cards. Approving answers (trimmed, lower-cased): "y", "yes", "ya",
// "ok"; the privileged run also takes "1". The modification card shows the
// first 20 lines of the content on "v", "view" or "preview" and asks again.
bool ask_execution_approval(std::string_view tool_name, std::string_view class_label, std::string_view subject,
                            const ApprovalConsole& console = {});
bool ask_modification_approval(std::string_view label, std::string_view path, std::string_view proposed_content,
                               const ApprovalConsole& console = {});
bool ask_privileged_run(std::string_view privilege_word, std::string_view command,
                        const ApprovalConsole& console = {});
bool ask_piped_shell_approval(std::string_view command, const ApprovalConsole& console = {});

// Quote stripping lives with the other text helpers.
using text::strip_wrapping_quotes;

}  // namespace brenwick::security
