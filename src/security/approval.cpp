/*
 * Puts a risky action to the operator as a printed card and turns the typed answer into a bool. A
 * gate that may prompt calls its spinner-hiding runner, which runs the matching card; the card
 * writes through `emit` and takes its answer from `read_answer`. Any outcome other than an
 * approving answer ends in false, be it an unknown word, an empty line, a cancel or a failed read.
 * Nothing is kept here between questions: what is shared is the terminal, locked one write at a
 * time, and the active spinner.
 */
#include "security/approval.hpp"

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/key_input.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "tui/output_lock.hpp"
#include "tui/spinner.hpp"
#include "tui/style.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

constexpr size_t kPreviewLines = 20;

std::string diamond() { return tui::paint("◆", tui::bold(tui::palette::kBrightWhite)); }
std::string arrow() { return tui::paint("↳", tui::dimmed()); }
std::string bar() { return tui::paint("▎", tui::fg(tui::palette::kDimText)); }
std::string strong(std::string_view s) { return tui::paint(s, tui::bold(tui::palette::kBrightWhite)); }
std::string white(std::string_view s) { return tui::paint(s, tui::fg(tui::palette::kWhite)); }

// Writes one piece of a card under the terminal-output lock.
void emit(const ApprovalConsole& c, std::string_view text) {
    // Held for one write and its flush, never across the wait for an answer, so other holders of
    // this mutex are not blocked while the operator thinks. The flush matters because the
    // questions end without a line break and could otherwise stay in the buffer.
    std::lock_guard lock(tui::terminal_output_mutex());
    std::fwrite(text.data(), 1, text.size(), c.out);
    std::fflush(c.out);
}

// Printed only after an answer was read and was not a yes; a cancelled or failed read returns
// without it.
void refusal(const ApprovalConsole& c, std::string_view text) {
    emit(c, fmt::format("    {} {}\n", arrow(), tui::paint(text, tui::fg(tui::palette::kMutedText))));
}

// Reads one answer line: trimmed and lower-cased; empty at end of input; no
// value when reading failed or Ctrl+C cancelled the question.
std::optional<std::string> read_answer(const ApprovalConsole& c) {
    std::fflush(c.out);
    std::stop_token token = platform::CtrlC::token();
    std::string line;
    bool cancelled = false;
    while (true) {
        // One byte at a time: what follows the answer line stays unread.
        platform::KeyRead key = platform::read_keys(c.in_fd, std::nullopt, 1, token);
        if (key.kind == platform::KeyRead::Kind::Cancelled) {
            cancelled = true;
            break;
        }
        // A "y" followed by end of input, with no line break, therefore still approves; nothing
        // typed gives an empty answer, which is a no.
        if (key.kind == platform::KeyRead::Kind::Closed) break;  // end of input: whatever was typed so far
        if (key.kind != platform::KeyRead::Kind::Bytes) return std::nullopt;
        const char ch = key.bytes[0];
        if (ch == '\n' || ch == '\r') break;
        if (ch == 0x03) {  // Ctrl+C arriving as a byte (terminal without signal keys)
            // The byte raised no signal, so the interrupt is reported by hand; a plain break would
            // end this question and tell nobody else.
            platform::CtrlC::interrupt();
            cancelled = true;
            break;
        }
        // Ctrl+D counts as end of input only on an empty line; after typed text it is added to the
        // answer like any other byte.
        if (ch == 0x04 && line.empty()) break;
        line += ch;
    }
    if (cancelled) {
        // The cursor still stands behind the question, so this makes later output start on its own
        // line.
        emit(c, "\n");
        return std::nullopt;
    }
    return utf8::to_lower(utf8::trim(line));
}

// Compares the whole answer: " YES " arrives as "yes" and passes, while "yep", "yy" and the empty
// answer do not.
bool is_yes(std::string_view a) { return a == "y" || a == "yes" || a == "ya" || a == "ok"; }

// Runs a card with the running tool spinner hidden; the slot's own lock is
// taken only inside pause/resume, never while the operator answers.
template <typename Fn>
bool with_spinner_suspended(Fn&& card) {
    // Remembered so that resume is paired with pause: when no spinner ran at the start, neither is
    // called.
    const bool had_spinner = tui::active_spinner().has_value();
    if (had_spinner) tui::pause_active_spinner();
    bool answer = card();
    if (had_spinner) tui::resume_active_spinner();
    return answer;
}

}  // namespace

// The card is built whole and sent with one `emit`, so output under the same lock cannot land
// between its lines and the question.
bool ask_execution_approval(std::string_view tool_name, std::string_view class_label, std::string_view subject,
                            const ApprovalConsole& c) {
    std::string card = fmt::format("\n  {} Approval Required: {} ({})\n", diamond(), strong(tool_name),
                                   tui::paint(class_label, tui::dimmed()));
    std::string_view target = strip_wrapping_quotes(subject);
    if (!target.empty()) card += fmt::format("    {} Target: {}\n", arrow(), white(target));
    card += "  Approve execution? [y/N]: ";
    emit(c, card);
    auto answer = read_answer(c);
    // No value means cancelled or unreadable, which is a no without the refusal line.
    if (!answer) return false;
    if (is_yes(*answer)) return true;
    refusal(c, "Execution denied by operator.");
    return false;
}

bool ask_modification_approval(std::string_view label, std::string_view path, std::string_view content,
                               const ApprovalConsole& c) {
    emit(c, fmt::format("\n  {} Critical File Guard ({})\n    {} Target: {}\n", diamond(), strong(label), arrow(),
                        strong(path)));
    // The heading is printed once and only the question repeats; the loop ends on a yes, a no or a
    // missing answer.
    while (true) {
        emit(c, "  Allow this modification? [y/N/v (view proposed changes)]: ");
        auto answer = read_answer(c);
        if (!answer) return false;
        if (*answer == "v" || *answer == "view" || *answer == "preview") {
            std::vector<std::string> lines;
            // Empty content must skip this block, since `back()` on an empty view is undefined;
            // the preview is then just its heading.
            if (!content.empty()) {
                lines = text::split(content, '\n');
                // A final line break ends the last line rather than starting another: "a\nb\n"
                // counts as two lines, not three.
                if (content.back() == '\n') lines.pop_back();
            }
            std::string preview = fmt::format("  {} Proposed Change Preview\n", diamond());
            for (size_t i = 0; i < lines.size() && i < kPreviewLines; ++i) {
                std::string_view l = lines[i];
                // Drops the carriage return of a CRLF ending, which would send the cursor back to
                // the start of the row.
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                preview += fmt::format("    {} {}\n", bar(), tui::paint(l, tui::dimmed()));
            }
            // With 25 lines, 20 are shown and the marker says 5 more; with exactly 20 there is no
            // marker. The test also keeps the unsigned subtraction from wrapping.
            if (lines.size() > kPreviewLines)
                preview += fmt::format("    {} [...{} more lines...]\n", bar(), lines.size() - kPreviewLines);
            emit(c, preview);
            continue;
        }
        if (is_yes(*answer)) return true;
        refusal(c, "Modification denied by user.");
        return false;
    }
}

bool ask_privileged_run(std::string_view privilege_word, std::string_view command, const ApprovalConsole& c) {
    std::string card = fmt::format("\n  {} Privilege Escalation Requested ({})\n", diamond(), strong(privilege_word));
    std::string_view shown = strip_wrapping_quotes(command);
    if (!shown.empty()) card += fmt::format("    {} Command: {}\n", arrow(), white(shown));
    card += fmt::format(
        "    {} If allowed, your terminal TTY handles authentication directly (never logged or sent to AI).\n",
        arrow());
    card += "    [y] Allow & run (enter password in terminal if prompted)\n";
    card += "    [n] Decline (I will run/install this manually)\n";
    card += fmt::format("  Proceed with {}? [y/N]: ", privilege_word);
    emit(c, card);
    auto answer = read_answer(c);
    if (!answer) return false;
    // "1" approves on this card only; the others treat it as a refusal.
    if (*answer == "1" || is_yes(*answer)) return true;
    refusal(c, "Privilege escalation declined — operator will handle manually.");
    return false;
}

bool ask_piped_shell_approval(std::string_view command, const ApprovalConsole& c) {
    std::string card = fmt::format("\n  {} Piped Shell / Installer Execution Requested\n", diamond());
    std::string_view shown = strip_wrapping_quotes(command);
    // The line is left out when nothing remains after the wrapping quotes are stripped, but the
    // warning and question still appear.
    if (!shown.empty()) card += fmt::format("    {} Command: {}\n", arrow(), white(shown));
    card += fmt::format("    {} Warning: Piping remote content directly into a shell executes unverified code.\n",
                        arrow());
    card += "  Allow piped shell execution [y] or decline and run manually [N]? [y/N]: ";
    emit(c, card);
    auto answer = read_answer(c);
    if (!answer) return false;
    if (is_yes(*answer)) return true;
    refusal(c, "Piped shell execution declined by operator.");
    return false;
}

bool prompt_execution_approval(std::string_view tool_name, std::string_view class_label, std::string_view subject) {
    // Capturing by reference is fine because the card finishes before this call returns. No
    // console is passed, so the default standard streams are used.
    return with_spinner_suspended([&] { return ask_execution_approval(tool_name, class_label, subject); });
}

bool prompt_modification_approval(std::string_view label, std::string_view path, std::string_view content) {
    return with_spinner_suspended([&] { return ask_modification_approval(label, path, content); });
}

bool prompt_privileged_run(std::string_view privilege_word, std::string_view command) {
    return with_spinner_suspended([&] { return ask_privileged_run(privilege_word, command); });
}

bool prompt_piped_shell_approval(std::string_view command) {
    return with_spinner_suspended([&] { return ask_piped_shell_approval(command); });
}

bool confirm_execution_if_tty(std::string_view tool_name, std::string_view class_label, std::string_view subject,
                              bool may_prompt) {
    // The caller gets the same false as for a typed no, but nothing has been printed.
    if (!may_prompt || !platform::stdin_is_tty()) return false;
    return prompt_execution_approval(tool_name, class_label, subject);
}

bool confirm_modification_if_tty(std::string_view path, std::string_view label, std::string_view content,
                                 bool may_prompt) {
    if (!may_prompt || !platform::stdin_is_tty()) return false;
    // Label and path swap places between the gate and the runner; both are string views, so the
    // compiler would not notice a mix-up.
    return prompt_modification_approval(label, path, content);
}

bool confirm_privileged_run_if_tty(std::string_view privilege_word, std::string_view command, bool may_prompt) {
    if (!may_prompt || !platform::stdin_is_tty()) return false;
    return prompt_privileged_run(privilege_word, command);
}

bool confirm_piped_shell_if_tty(std::string_view command, bool may_prompt) {
    // Only standard input is tested, because that is where the answer comes from; redirected
    // output does not stop the question.
    if (!may_prompt || !platform::stdin_is_tty()) return false;
    return prompt_piped_shell_approval(command);
}

}  // namespace brenwick::security
