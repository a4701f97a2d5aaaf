// run_selkra: scripts run in the gas-metered VM; the script module checks the
// arguments, the path and the permissions, and redacts and caps its result.
#include "dispatcher/arms.hpp"
#include "selkra/commands.hpp"

namespace brenwick::dispatcher {

ArmOutput run_selkra_arm(const ArmInput& in) {
    return ArmOutput::final(selkra::run_selkra_tool(in.args, in.ctx.workspace_root, in.ctx.dry_run, in.ctx.stop));
}

}  // namespace brenwick::dispatcher
