/*
 * Examines a finished model reply and chooses at most one fixed corrective text for it. The
 * detectors search lower-cased text for English and Indonesian phrases and weigh the hits against
 * what the turn has already done, which the caller passes in as flags. Within each detector the
 * first match wins, so the order of the tests is the order of precedence. note_breaker_trip works
 * on the caller's trip count, lock flag and conversation instead.
 */
#include "agent/notices.hpp"

#include <algorithm>
#include <array>

#include "agent/intent.hpp"
#include "agent/reply_text.hpp"
#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/privilege.hpp"
#include "tools/command_prep.hpp"
#include "streaming/markup_strip.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

// The notices here open with "[Vestrel", one of the prefixes add_language_context skips. With
// another opening, a notice stored as a user message would be taken for the user's words when the
// reply language is chosen.
constexpr std::string_view kMalformedCall =
    "[Vestrel Malformed-Tool Recovery]: Your previous tool call was malformed or incomplete and could not be "
    "executed. Re-emit a valid `<tool_call>{\"name\": \"...\", \"arguments\": {...}}</tool_call>` with complete "
    "JSON values (use `\"\"` for empty strings, never `\"key\":}`).";
constexpr std::string_view kEmptyReply =
    "[Vestrel Empty-Output Recovery]: Your previous response was empty with zero tool calls. Execute the user's "
    "request directly using the appropriate workspace tool (`run_command`, `write_file`, `apply_patch`, "
    "`view_file`, `find_files`, or `search_code`), or answer concisely in the user's language if no tool is "
    "needed.";
constexpr std::string_view kShellBlock =
    "[Vestrel Execution Enforcement]: STOP outputting unexecuted shell code blocks without invoking a tool. Execute "
    "the command directly via `run_command` (or create files/directories directly via `write_file`) now.";
constexpr std::string_view kPastedFile =
    "[Vestrel Action Enforcement]: You MUST create or edit files directly on disk using `<tool_call>` (`write_file` "
    "or `apply_patch`) instead of pasting unapplied scripts or manual instructions. Emit ONLY the `<tool_call>` "
    "block now.";
constexpr std::string_view kManualRun =
    "[Vestrel Execution Enforcement]: The user asked you to execute a command. Emit ONLY the `<tool_call>` block "
    "for `run_command` now instead of giving manual terminal instructions.";
constexpr std::string_view kNarration =
    "[Vestrel Action Enforcement]: STOP narrating planned steps (`Saya akan...` / `I will now...`) or unapplied "
    "code without tools. Emit ONLY real `<tool_call>` block(s) now (`view_file`, `apply_patch`, `write_file`, or "
    "`run_command`) and continue executing until the requested changes are applied on disk and verified.";
constexpr std::string_view kFabricatedGate =
    "[Vestrel Execution Enforcement]: STOP. You fabricated a Privilege Gate / sudo refusal without calling "
    "`run_command`. Brenwick's C++ runtime HAS a native interactive TTY Privilege Gate (`[y/N]` prompt + live "
    "terminal TTY handoff for password entry), which is triggered ONLY when you invoke `run_command` with the "
    "`sudo` command (never use `sudo -S` or inline passwords). Emit ONLY the `<tool_call>` for `run_command` now "
    "with zero prose.";
constexpr std::string_view kFabricatedOutput =
    "[Vestrel Execution Enforcement]: STOP. You fabricated tool or command output (`file written successfully`, "
    "`exit_code`, `stdout`, or `Command/Output`) without emitting `<tool_call>`. Emit ONLY real `<tool_call>` "
    "block(s) (`write_file`, `apply_patch`, or `run_command`) now and wait for genuine `[System Runtime Output]`.";

// Used in two opposite ways: recovery_notice looks for these tags, while has_source_code_fence
// passes over them.
constexpr std::array<std::string_view, 7> kShellFenceTags = {"sh", "bash", "cmd", "powershell", "pwsh", "bat", "zsh"};
// Looked up in the user's request, not in the reply.
constexpr std::array<std::string_view, 23> kFileRequests = {
    "buatin script", "buatin file", "buatkan script", "buatkan file", "buat file", "bikin script",
    "bikin file",    "tulis script", "tulis file",    "bangun website", "bangun web", "buat website",
    "buatin website", "buatkan website", "bikin website", "build a website", "create a website", "create a file",
    "create file",   "create a script", "write a script", "write a file", "write file",
};
// The bare fence makes any code block count as pasting, which is acceptable only because these
// cues are tested after the request was found to ask for a file.
constexpr std::array<std::string_view, 6> kPasteCues = {"```", "simpan sebagai", "simpan ke ", "save this as",
                                                        "save it as", "create a file named"};
constexpr std::array<std::string_view, 12> kManualRunCues = {
    "silakan jalankan", "anda bisa menjalankan", "kamu bisa menjalankan", "bisa dijalankan dengan",
    "you can run",      "run the following command", "please run ", "cannot run",
    "cannot execute",   "unable to execute", "tidak bisa menjalankan", "tidak dapat menjalankan",
};
constexpr std::array<std::string_view, 6> kManualStepCues = {
    "perintah manual yang perlu dijalankan", "silakan jalankan perintah",
    "apakah ini sesuai dengan apa yang anda inginkan", "```sh", "```bash", "```cmd",
};
// The trailing blank in many entries ends the word: "let me read " does not match "let me
// readjust".
constexpr std::array<std::string_view, 59> kNarrationPhrases = {
    "sekarang saya perlu", "sekarang saya akan", "selanjutnya saya akan", "selanjutnya saya perlu",
    "berikutnya saya akan", "langkah selanjutnya saya", "saya akan cek ", "saya akan mengecek", "saya akan melihat",
    "saya akan baca ", "saya akan membaca", "saya akan modifikasi", "saya akan memodifikasi", "saya akan mengubah",
    "saya akan ubah ", "saya akan mengedit", "saya akan edit ", "saya akan menambahkan", "saya akan tambah ",
    "saya akan membuat", "saya akan buat ", "saya akan menulis", "saya akan tulis ", "saya akan memperbaiki",
    "saya akan perbaiki", "saya akan mengintegrasikan", "saya akan integrasi", "saya akan menghubungkan",
    "saya akan mengimplementasikan", "saya akan implementasi", "saya akan setup", "saya akan menyiapkan",
    "biar saya cek ", "biar saya modifikasi", "biar saya ubah ", "i will now ", "i'll now ", "now i need to ",
    "now i will ", "now i'll ", "next, i will ", "next i will ", "next, i'll ", "next i'll ", "i still need to ",
    "let me check ", "let me read ", "let me inspect ", "let me modify ", "let me update ", "let me edit ",
    "let me implement ", "let me integrate ", "i will modify ", "i will update ", "i will edit ", "i'll modify ",
    "i'll update ", "i'll edit ",
};
// Too common to mean anything alone; they count only beside "saya akan " or "aku akan ".
constexpr std::array<std::string_view, 17> kPlanSubjects = {
    "endpoint", "validate", "src/", ".ts", ".js", ".py", ".rs", "api", "frontend",
    "backend",  "file ",    "fungsi ", "kode", "route", "komponen", "component", "modul",
};
// Tested only in a reply that also mentions "sudo".
constexpr std::array<std::string_view, 6> kSudoRefusalCues = {
    "tty privilege gate",       "tidak dapat dieksekusi",          "tidak bisa mengeksekusi",
    "tidak dapat mengeksekusi", "cannot execute interactive sudo", "cannot run interactive sudo",
};

template <size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& phrases) {
    // The phrases are lower case, so the caller must lower-case the haystack first. Keep each
    // array's declared size equal to its number of entries: a larger size adds empty phrases, and
    // a substring search finds those in any text.
    return std::any_of(phrases.begin(), phrases.end(), [&](auto p) { return text::contains(haystack, p); });
}

// A fenced block in a language other than the shells: source pasted instead
// of written to disk.
bool has_source_code_fence(std::string_view lowered) {
    size_t pos = 0;
    // Closing fences are visited too, but a line break or the end of the text after one gives an
    // empty tag, which is ignored. "```python" returns true, while a "```bash" block with its
    // closing fence yields the tags "bash" and "" and returns false.
    while ((pos = lowered.find("```", pos)) != std::string_view::npos) {
        pos += 3;
        size_t end = pos;
        while (end < lowered.size() && lowered[end] != '\n' && lowered[end] != ' ') ++end;
        std::string_view tag = lowered.substr(pos, end - pos);
        if (!tag.empty() && std::find(kShellFenceTags.begin(), kShellFenceTags.end(), tag) == kShellFenceTags.end() &&
            tag != "text" && tag != "console" && tag != "output")
            return true;
        // Resumes after the tag, so each round moves at least three characters on and the loop
        // ends.
        pos = end;
    }
    return false;
}

}  // namespace

std::optional<std::string> recovery_notice(std::string_view request, std::string_view reply, size_t call_count,
                                           const TurnFlags& f) {
    // A parsed call means the model did act, and with a gate shown or the tools locked there is no
    // call to insist on.
    if (f.gate_shown || f.tools_locked || call_count > 0) return std::nullopt;
    std::string cleaned = streaming::strip_model_markup(reply);
    // No call was parsed at this point, so call syntax left in the text belongs to one that could
    // not be read.
    if (has_tool_call_syntax(cleaned)) return std::string(kMalformedCall);
    // Checked after the markup is stripped, so a reply made only of such markup counts as empty.
    if (utf8::trim(cleaned).empty()) return std::string(kEmptyReply);
    // The two tests above apply even after a tool has run. The shell-block test below is limited
    // to turns where nothing ran or changed and the request was not a question, since a snippet
    // may then be the proper answer.
    if (utf8::trim(filter_display_text(cleaned)).empty() || f.tool_ran || f.workspace_changed ||
        is_question_request(request))
        return std::nullopt;
    std::string lowered = text::ascii_lower(cleaned);
    for (auto tag : kShellFenceTags) {
        std::string fence = "```" + std::string(tag);
        for (std::string_view line : text::split_lines(lowered)) {
            std::string_view l = utf8::trim_start(line);
            // The tag must end the line or be followed by a blank, so "```sh" and "```sh title"
            // match but "```shell" does not.
            if (l == fence || (l.starts_with(fence) && l.size() > fence.size() && l[fence.size()] == ' '))
                return std::string(kShellBlock);
        }
    }
    return std::nullopt;
}

std::optional<std::string> action_enforcement_notice(std::string_view request,
                                                     std::span<const ChatMessage> conversation,
                                                     std::string_view reply, size_t call_count,
                                                     const TurnFlags& f) {
    // An empty reply is left to recovery_notice.
    if (f.gate_shown || f.tools_locked || call_count > 0 || utf8::trim(reply).empty()) return std::nullopt;
    const std::string req = text::ascii_lower(request);
    const std::string rep = text::ascii_lower(reply);
    if (!f.workspace_changed && !is_question_request(request)) {
        const bool file_request = contains_any(req, kFileRequests);
        // Both sides must agree: "buatin file index.html" answered with a code fence gives the
        // notice, but the same fence after an unrelated request does not match here.
        if (file_request && (contains_any(rep, kPasteCues) || text::contains(rep, "buat file bernama")))
            return std::string(kPastedFile);
        // Once a command has run this turn, telling the user what to run no longer counts as
        // refusing to run it.
        if (!f.tool_ran && has_execution_intent(request) && contains_any(rep, kManualRunCues))
            return std::string(kManualRun);
    }
    // Takes effect only in the edit-intent branch below.
    const bool manual_steps = !f.workspace_changed && contains_any(rep, kManualStepCues);
    if (has_edit_intent(request, conversation)) {
        // Does not look at workspace_changed: a turn that edited one file and then merely
        // announces the next step still gets the notice.
        if (contains_any(rep, kNarrationPhrases)) return std::string(kNarration);
        // A wider net for plans the phrase list lacks: "saya akan hapus route lama" matches
        // through "saya akan " and "route".
        if ((text::contains(rep, "saya akan ") || text::contains(rep, "aku akan ")) && contains_any(rep, kPlanSubjects))
            return std::string(kNarration);
        // Code or shell steps in the reply count only while no file has changed; after an edit
        // they may simply show what was done.
        if (!f.workspace_changed && (manual_steps || has_source_code_fence(rep))) return std::string(kNarration);
    }
    return std::nullopt;
}

std::optional<std::string> fabrication_notice(std::string_view reply, std::span<const ParsedToolCall> calls,
                                              bool gate_shown, bool elevated, bool tool_ran,
                                              const std::filesystem::path& workspace) {
    // The calls are read before the text, because a real privileged call in the same reply excuses
    // talk of the gate.
    bool elevated_call = false;
    for (const auto& c : calls) {
        if (c.name != "run_command") continue;
        // Stays empty when the argument is missing or not a string, and the empty line is then
        // read like any other.
        std::string cmd;
        if (c.arguments.is_object() && c.arguments.contains("command") && c.arguments["command"].is_string())
            cmd = c.arguments["command"].get<std::string>();
        const security::CommandReading reading = tools::read_child_command_line(cmd, workspace);
        if (security::find_privilege_command(reading) || security::is_piped_interpreter_command(reading))
            elevated_call = true;
    }
    const std::string rep = text::ascii_lower(reply);
    // Any one of a gate already shown, an elevated run or a privileged call makes a mention of the
    // gate plausible.
    if (!gate_shown && !elevated && !elevated_call) {
        if (text::contains(rep, "[privilege gate") || text::contains(rep, "[security protocol") ||
            (text::contains(rep, "sudo") && contains_any(rep, kSudoRefusalCues)))
            return std::string(kFabricatedGate);
    }
    // With a call in this reply or a command run earlier in the turn, such text may quote real
    // output, so the test is skipped. Generic labels must occur together, for example "exit_code:"
    // with "stdout:", while the more specific phrases suffice alone.
    if (calls.empty() && !tool_ran) {
        if ((text::contains(rep, "command:") && text::contains(rep, "output:") && text::contains(rep, "```")) ||
            (text::contains(rep, "exit_code:") && (text::contains(rep, "stdout:") || text::contains(rep, "stderr:"))) ||
            text::contains(rep, "file written successfully:") || text::contains(rep, "file updated successfully:") ||
            text::contains(rep, "[system runtime output:"))
            return std::string(kFabricatedOutput);
    }
    return std::nullopt;
}

void note_breaker_trip(uint32_t& trips, bool& tools_locked, std::vector<ChatMessage>& conversation) {
    ++trips;
    // The first trip is only counted. The count is never lowered here, so a reset is up to the
    // caller.
    if (trips < 2) return;
    if (!conversation.empty() && conversation.back().role == "user") {
        // Marks an instruction already added, so a third trip with the same last message adds
        // nothing. The phrase must remain part of kBreakerLockInstruction, or each further trip
        // would append it again.
        if (!text::contains(conversation.back().content, "Circuit Breaker triggered twice")) {
            conversation.back().content += "\n\n";
            conversation.back().content += kBreakerLockInstruction;
        }
    } else {
        // Added as a message of its own only when the last one is not the user's, which avoids two
        // user messages in a row.
        conversation.push_back({"user", std::string(kBreakerLockInstruction)});
    }
    // Once the caller passes this on in TurnFlags, recovery_notice and action_enforcement_notice
    // return nothing.
    tools_locked = true;
}

}  // namespace brenwick::agent
