// Runs the prompt box the way the interactive session will: read a line with
// history and the slash-command palette, report what was submitted, record
// it in the history file, loop. Ctrl+C twice on an empty box or Ctrl+D ends
// it. The tmux tests and the benchmark drive this program.
//
//   tui_prompt_driver <history file>
//
// Each submission is reported on standard output as
//   SUBMITTED <n> line(s) <bytes> bytes: <first line>
// A bare "/" opens the command popup instead and reports CHOSEN <name>.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "tui/command_palette.hpp"
#include "tui/prompt_box.hpp"
#include "util/text.hpp"

using namespace brenwick;

int main(int argc, char** argv) {
    platform::install_process_signal_handling();
    if (const char* pid_file = std::getenv("TUI_DRIVER_PID_FILE")) {
        if (std::FILE* f = std::fopen(pid_file, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }
    const std::string history_path = argc > 1 ? argv[1] : "";
    std::vector<std::string> history = history_path.empty() ? std::vector<std::string>{}
                                                             : tui::load_prompt_history(history_path);
    const std::vector<tui::PaletteEntry> entries = {
        {"/setup", "Configure BYOK, Ollama, or Cloud mode"},
        {"/model", "Switch model or route"},
        {"/mode", "Set autonomy mode"},
        {"/clear", "Clear conversation history and screen"},
        {"/compact", "Compress older chat turns to free context"},
        {"/resume", "Resume a previous workspace session"},
        {"/status", "Session status, model, auth & stats"},
        {"/stats", "Session statistics"},
        {"/usage", "Quota limits, refill timer & token usage"},
        {"/help", "Show the command reference"},
        {"/exit", "Exit session"},
    };
    tui::set_prompt_status("SUPERVISED · test-model · ~/demo", "0 crystals · ctx 0%");
    while (true) {
        auto outcome = tui::run_prompt_box(false, history, entries);
        if (!outcome) {
            std::fprintf(stderr, "read prompt error: %s\n", outcome.error().message().c_str());
            return 1;
        }
        if (outcome->kind == tui::PromptOutcome::Kind::Interrupted) {
            std::printf("INTERRUPTED\n");
            break;
        }
        if (outcome->kind == tui::PromptOutcome::Kind::EndOfInput) {
            std::printf("END OF INPUT\n");
            break;
        }
        if (outcome->text == "/") {
            // As the session does: a bare slash opens the command popup.
            const auto chosen = tui::run_command_palette(entries, {{"deploy", "Ship the build", true}}, "/");
            std::printf("CHOSEN %s\n", chosen ? chosen->c_str() : "nothing");
            std::fflush(stdout);
            continue;
        }
        const auto lines = tui::split_lines(outcome->text);
        std::printf("SUBMITTED %zu line(s) %zu bytes: %s\n", lines.size(), outcome->text.size(),
                    std::string(lines[0]).c_str());
        std::fflush(stdout);
        const std::string trimmed(text::trim_ascii(outcome->text));
        if (!trimmed.empty() && (history.empty() || history.back() != trimmed)) {
            history.push_back(trimmed);
            if (!history_path.empty()) tui::append_prompt_history(history_path, trimmed);
        }
    }
    std::fflush(stdout);
    return 0;
}
