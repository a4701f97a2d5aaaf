#include "main/session.hpp"

#include "cli/cli.hpp"
#include "config/model_view.hpp"
#include "config/startup.hpp"
#include "streaming/startup.hpp"
#include "streaming/transport.hpp"
#include "telemetry/session_telemetry.hpp"
#include "main/routes.hpp"
#include "main/startup.hpp"
#include "platform/terminal.hpp"
#include "tui/plain_output.hpp"
#include "updater/install.hpp"

namespace brenwick {

Result<int> run_main_session(int argc, char** argv) {
    // A Linux terminal speaks UTF-8 and escape sequences already: there is no
    // code page or console mode to switch. The clean-up hooks are installed
    // by main before anything else.
    Cli settings = parse_command_line(argc, argv);

    StartupWorkspace workspace = prepare_workspace_and_settings(settings);

    if (settings.json) settings.quiet = true;
    if (decide_plain_output(settings, platform::stdin_is_tty())) tui::set_plain_output();
    updater::cleanup_update_leftovers();

    RunContext ctx{settings, workspace};
    if (settings.command) {
        CliCommand command = *settings.command;
        return run_subcommand(ctx, command);
    }
    // Shared for the whole run: one model transport, the zero-config switch to
    // a provider found in the environment, and the session telemetry.
    static streaming::ModelTransport transport;
    streaming::announce_zero_config(settings);
    telemetry::SessionTelemetry initial = telemetry::new_session_telemetry();
    initial.context_window = active_context_window(settings);
    static telemetry::SharedTelemetry session_telemetry(std::move(initial));
    return run_routes(ctx);
}

}  // namespace brenwick
