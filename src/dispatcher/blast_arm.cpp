// scan_blast_radius: the scanner reads the workspace and answers with its
// report; the path guard and the scan itself live with the scanner, so this
// arm only hands over the session's workspace and the call's stop token.
#include "blast_scanner/blast_tool.hpp"
#include "dispatcher/arms.hpp"

namespace brenwick::dispatcher {

ArmOutput scan_blast_radius_arm(const ArmInput& in) {
    return ArmOutput::normal(blast::scan_blast_radius_tool(in.args, in.ctx.workspace_root, in.ctx.stop));
}

}  // namespace brenwick::dispatcher
