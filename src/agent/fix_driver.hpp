#pragma once
// The driver of one autonomous repair run: opens the run record, awaits the
// healing loop, turns its outcome into the proof-of-fix record (changed
// files, their audit and blast impact, a stored crystal for a verified fix,
// token savings, duration, receipt hash), keeps that record as the session's
// last one, hands a verified fix to delivery (branch, commit, pull request)
// and prints the receipt card. The one-shot run around it reports the
// outcome as text or one JSON object and gives the exit status.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/delivery.hpp"
#include "agent/healing.hpp"
#include "agent/receipt.hpp"

namespace brenwick::agent {

HealingOutcome run_fix_driver(const HealingInputs& in, const AgentContext& ctx, bool quiet);

// A dry run's winning line mutation as a diff ("--- a/<rel>", "+++ b/<rel>",
// one hunk): line `line` of `file` (inside `root`) rewritten by the mutation
// named `rule`. None when the file or the rule cannot be found again.
std::optional<std::string> line_mutation_diff(const std::filesystem::path& root, const std::filesystem::path& file,
                                              uint64_t line, std::string_view rule);

// The one-shot repair run: 0 (already passing or resolved), 1 (unresolved).
// `json` prints the result object on standard output.
int run_oneshot_fix(const AgentContext& ctx, const std::string& project_label);

// The JSON result object of a one-shot run (sorted keys).
std::string oneshot_fix_json(const HealingOutcome& outcome, const std::string& project_label, double duration_secs,
                             const telemetry::SharedTelemetry& telemetry);

}  // namespace brenwick::agent
