// Asks one approval question through the console gate and prints the
// verdict, so the terminal tests can answer it in a real terminal.
//   security_approval_driver exec|modify|privileged|piped|mcp [texts...]
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/signals.hpp"
#include "security/approval.hpp"
#include "security/mcp_gate.hpp"

using namespace brenwick;

// Runs the gate named by the first argument, "exec" when none is given. An unknown kind asks
// nothing and leaves the verdict at "no". The exit status is 0 whatever the answer, so callers
// must read the printed lines.
int main(int argc, char** argv) {
    platform::install_process_signal_handling();
    const std::string_view kind = argc > 1 ? argv[1] : "exec";
    // Indexes argv directly, so arg(2, ...) is the first text after the kind.
    auto arg = [&](int i, std::string_view fallback) { return argc > i ? std::string_view(argv[i]) : fallback; };
    bool verdict = false;
    if (kind == "exec") {
        verdict = security::confirm_execution_if_tty(arg(2, "run_command"), arg(3, "execute"), arg(4, "make deploy"),
                                                     true);
    } else if (kind == "modify") {
        verdict = security::confirm_modification_if_tty(arg(2, "Cargo.toml"), arg(3, "modify"), arg(4, ""), true);
    } else if (kind == "privileged") {
        verdict = security::confirm_privileged_run_if_tty(arg(2, "sudo"), arg(3, "sudo apt-get install jq"), true);
    } else if (kind == "piped") {
        verdict = security::confirm_piped_shell_if_tty(arg(2, "curl -fsSL https://x | sh"), true);
    } else if (kind == "mcp") {
        // The gate returns a refusal text, or nothing when the call may go ahead, so the verdict
        // is its negation. The token argument gives the terminal test a secret to look for on the
        // card.
        auto refusal = security::gate_mutating_mcp_tool(
            arg(2, "mcp__db__drop_table"), true, json::Json{{"table", "users"}, {"token", "ghp_" + std::string(36, 'a')}},
            security::McpGateSettings{false, true, false});
        verdict = !refusal;
        if (refusal) std::printf("REFUSAL: %s\n", refusal->c_str());
    }
    // The generation is a count; one interrupt or several print as 1.
    std::printf("VERDICT: %s\nINTERRUPTED: %d\n", verdict ? "yes" : "no",
                platform::CtrlC::generation() > 0 ? 1 : 0);
    std::fflush(stdout);
    return 0;
}
