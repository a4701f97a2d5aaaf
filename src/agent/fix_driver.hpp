#pragma once
// The driver of one autonomous repair run: opens the run record, awaits the
// healing loop, turns its outcome into the proof-of-fix record (changed
// files, their audit and blast impact, a stored crystal for a verified fix,
// token savings, duration, receipt hash), keeps that record as the session's
// last one, hands a verified fix to delivery (branch, commit, pull request)
// and prints the receipt card. The one-shot run around it reports the
// outcome as text or one JSON object and gives the exit status.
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

// The one-shot repair run: 0 (already passing or resolved), 1 (unresolved).
// `json` prints the result object on standard output.
int run_oneshot_fix(const AgentContext& ctx, const std::string& project_label);

// The JSON result object of a one-shot run (sorted keys).
std::string oneshot_fix_json(const HealingOutcome& outcome, const std::string& project_label, double duration_secs,
                             const telemetry::SharedTelemetry& telemetry);

}  // namespace brenwick::agent
