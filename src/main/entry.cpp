// Process entry: parses the command line, runs the session main body and turns
// its result into the exit status. The only place that prints a parse outcome
// and ends the process.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "main/exit.hpp"
#include "main/session.hpp"
#include "platform/signals.hpp"
#include "tui/output_lock.hpp"
#include "util/terminal_text.hpp"

namespace {

// Help, version and usage errors: the text on its stream, then its status.
// Usage errors quote the words they refuse and help shows environment
// values, so the text is neutralised for the terminal like any outside text.
[[noreturn]] void finish_with(const brenwick::CliExit& done) {
    const std::string shown = brenwick::text::terminal_safe(done.text);
    if (done.stream == brenwick::CliExit::Stream::Stdout) {
        brenwick::tui::write_stdout(shown);
    } else {
        std::fwrite(shown.data(), 1, shown.size(), stderr);
    }
    brenwick::exit_after_cleanup(done.exit_code);
}

}  // namespace

int main(int argc, char** argv) {
    // Parsing touches neither the terminal nor child processes, so help,
    // version and usage errors finish before the signal broker thread and the
    // clean-up hooks exist: they are the start-up cost a script pays most.
    // A reader that went away must still end them quietly, not by a signal.
    brenwick::platform::ignore_write_failure_signals();
    brenwick::ParseOutcome parsed = brenwick::parse_command_line(argc, argv);
    if (const auto* done = std::get_if<brenwick::CliExit>(&parsed)) finish_with(*done);
    brenwick::install_cleanup_hooks();

    auto result = brenwick::run_main_session(std::get<brenwick::Cli>(std::move(parsed)));
    if (!result) {
        brenwick::print_error_report(result.error());
        brenwick::exit_after_cleanup(brenwick::kExitFailure);
    }
    brenwick::exit_after_cleanup(*result);
}
