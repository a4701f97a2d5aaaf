#pragma once
// The blast-radius scan as the commands run it: `blast`, `--blast`, a
// command-line prompt naming the blast command, and `/blast` in the session.
//
// `run_blast_scan` shows a spinner (unless JSON output is asked for), runs
// the scan raced against Ctrl+C with a stop token of its own run, and hands
// back the report. An interrupt stops the scan at its next check, clears the
// spinner line and prints the "[INTERRUPTED]" notice; nothing survives the
// run, so the next scan, the blast guard or a review is never disabled by it.
// Ending the process on an interrupt is the caller's choice (the one-shot
// routes end with status 130).
#include <optional>
#include <string>
#include <string_view>

#include "blast_scanner/report.hpp"

namespace brenwick::blast {

struct BlastScanOutcome {
    std::optional<BlastReport> report;  // none when interrupted or failed
    bool interrupted = false;
};

inline constexpr std::string_view kBlastSpinnerMessage = "Auditing codebase coupling and blast radius across AST...";

// `symbol` none scans the repository's most coupled symbols.
BlastScanOutcome run_blast_scan(std::optional<std::string> symbol, const std::string& workspace, bool show_spinner);

// The blast target a command line names: the `--blast` value when given;
// else for the prompt "blast" or "/blast" the empty text, for "blast <x>" or
// "/blast <x>" the trimmed rest; none when the prompt names no blast command.
std::optional<std::string> blast_target_from_prompt(const std::optional<std::string>& option,
                                                    const std::optional<std::string>& prompt);

// The session's "/blast", "/blast <target>", "blast" or "blast <target>":
// runs the scan, prints the card, and returns the redacted conversation note
// ("[Local UI Event: User ran /blast]...") to record; none when interrupted
// or failed.
std::optional<std::string> handle_blast_command(std::string_view line, const std::string& workspace);

}  // namespace brenwick::blast
