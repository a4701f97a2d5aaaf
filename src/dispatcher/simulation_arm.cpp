// simulate_trajectory: the simulation module runs the proposed change in a
// sandbox copy; the scripts it checks run in the script VM.
#include "dispatcher/arms.hpp"
#include "selkra/embedded_run.hpp"
#include "selkra/runner.hpp"
#include "trajectory/simulation.hpp"

namespace brenwick::dispatcher {
namespace {

// Fills the two engine callbacks of the trajectory simulation with runs in the script VM and
// reduces each VM outcome to a success flag and an error text. That text is stderr and is kept
// only for a failed run, so what a successful script writes there is dropped.
trajectory::ScriptRun script_run(const selkra::VmRunOutcome& outcome) {
    return {outcome.success, outcome.success ? std::string() : outcome.stderr_text};
}

}  // namespace

ArmOutput simulate_trajectory_arm(const ArmInput& in) {
    const std::filesystem::path root = in.ctx.workspace_root;
    const std::stop_token stop = in.ctx.stop;
    trajectory::ToolRunOptions options;
    options.dry_run = in.ctx.dry_run;
    options.stop = stop;
    options.engines.embedded = [stop](std::string_view script, const trajectory::VmLimits& limits) {
        return script_run(selkra::run_embedded_vm_script(script, limits, stop));
    };
    options.engines.external = [stop](std::string_view script, const std::filesystem::path& workspace,
                                      const trajectory::VmLimits& limits) -> Result<trajectory::ScriptRun> {
        // A run that could not be carried out leaves here as an error Result, while a script that
        // ran and failed becomes a ScriptRun with its stderr.
        BW_ASSIGN_OR_RETURN(auto outcome, selkra::run_selkra_code(limits, script, workspace, stop));
        return script_run(outcome);
    };
    return ArmOutput::normal(trajectory::simulate_trajectory_tool(in.args, root, options));
}

}  // namespace brenwick::dispatcher
