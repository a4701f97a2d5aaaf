#pragma once
// The `simulate_trajectory` tool: plans a repair of one target file in
// memory, gates every candidate through the static checks and the script VM,
// optionally runs the workspace's tests on a patched sandbox copy, and
// answers with a JSON report. The workspace's own files are only read.
//
// What persists: the procedural rulebook (a seed learned after a verified
// patch) and a knowledge crystal in missions.db after a successful one.
//
// The script VM lives in another module; callers hand its two runners in
// (`ScriptEngines`). A runner that is not set counts as a failed run, so a
// build without the VM never reports a verified trajectory.
//
// Blocking; one call per thread; distinct calls share nothing but the files
// named above.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "selkra/records.hpp"
#include "trajectory/report.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brenwick::trajectory {

// Script runs take the script VM's own limits record; a simulation runs every
// script under the tighter fixed limits below, never with file or net access.
using VmLimits = selkra::VmRunLimits;
inline constexpr VmLimits kSimulationVmLimits{.max_instr = 500'000, .max_mem = 16'777'216, .max_time = 5};

struct ScriptRun {
    bool success = false;
    std::string message;  // the error or message text of a failed run
};

struct ScriptEngines {
    // The in-process VM.
    std::function<ScriptRun(std::string_view script, const VmLimits& limits)> embedded;
    // The external compiler and VM; an error means the run could not be made
    // (the embedded VM then runs the same script).
    std::function<Result<ScriptRun>(std::string_view script, const std::filesystem::path& workspace,
                                    const VmLimits& limits)>
        external;
};

struct SimulationRequest {
    std::filesystem::path workspace_root;
    std::string target_file;
    std::optional<std::string> fault_snippet;
    std::optional<std::string> test_cmd;
    std::optional<uint64_t> max_steps;
    std::optional<std::string> domain;
    std::optional<std::string> selkra_code;
    std::optional<double> blast_penalty_weight;
    // Under --dry-run the sandbox test run is skipped (and counted as not passed).
    bool dry_run = false;
    std::stop_token stop;
};

// Fails only with "Target file security violation: ..." (Refused) or
// "Trajectory simulation planning error: ..."; every other problem is a
// rejection reason inside the report.
Result<TrajectorySimulationReport> run_trajectory_simulation(const SimulationRequest& request,
                                                             const ScriptEngines& engines);

// The repair domain a snippet suggests.
ProceduralDomain infer_domain(std::string_view snippet, bool python);
// The simulation's own seed for a snippet (ids 1001..32767).
ProceduralSeed simulation_seed(std::string_view snippet, ProceduralDomain domain);

// ---- The tool arm ----------------------------------------------------------

struct ToolRunOptions {
    ScriptEngines engines;
    bool dry_run = false;
    std::stop_token stop;
};

// The request from the call's arguments; an error text for a missing target.
std::expected<SimulationRequest, std::string> simulation_request_from_args(const json::Json& args,
                                                                           const std::filesystem::path& workspace_root);

// The tool's output: banner, verdict line and the pretty JSON report, or an
// "error ..." text. The caller's common output step (redaction, cap) applies.
std::string simulate_trajectory_tool(const json::Json& args, const std::filesystem::path& workspace_root,
                                     const ToolRunOptions& options);

}  // namespace brenwick::trajectory
