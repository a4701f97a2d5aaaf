#include "main/session.hpp"

#include "config/model_view.hpp"
#include "config/startup.hpp"
#include "kernel/trial_file.hpp"
#include "main/routes.hpp"
#include "main/startup.hpp"
#include "mcp/registry.hpp"
#include "platform/terminal.hpp"
#include "streaming/startup.hpp"
#include "tools/fallback.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"
#include "tui/style.hpp"
#include "updater/install.hpp"
#include "session_store/state.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"

namespace brenwick {

namespace {
// Below the state folder: one note per running process of the folders its
// temporary files go into.
constexpr std::string_view kTempNotesFolder = "temp_writes";
}  // namespace

Result<int> run_main_session(Cli settings) {
    // A Linux terminal speaks UTF-8 and escape sequences already: there is no
    // code page or console mode to switch. The clean-up hooks are installed
    // by main before anything else.
    Cli command_line = settings;
    // The state folder's records are acted on (trusted workspaces, trial edits
    // put back): one another user could have written is never read.
    BW_TRY(check_state_folder(state_dir()));
    StartupWorkspace workspace = prepare_workspace_and_settings(settings);
    // A local model back end keeps the whole run local: no code upload and
    // no gateway query, however the back end was chosen.
    tools::note_backend_choice(settings.backend);

    if (settings.json) settings.quiet = true;
    if (settings.quiet) tui::turn_color_off();
    if (decide_plain_output(settings, platform::stdin_is_tty())) tui::set_plain_output();
    // A run killed outright leaves the temporary files of its writes in
    // flight; the folders it wrote in are noted, so only those are looked at.
    const auto temp_notes = state_dir() / kTempNotesFolder;
    fs::sweep_temp_folder_notes(temp_notes);
    (void)fs::start_temp_folder_notes(temp_notes);
    updater::cleanup_update_leftovers();
    // A run killed in the middle of a trial edit (fix, watch) left a mutant
    // in the user's file: put it back, or say why not, before any route or
    // subcommand works on the files.
    for (const auto& recovered : kernel::recover_interrupted_trials(workspace.path))
        tui::write_stderr_line(tui::console_line(tui::Tag::Info, kernel::recovered_trial_line(recovered)));

    // Tool calls reach the configured MCP servers through this registry.
    mcp::install_mcp_client_registry();
    RunContext ctx{settings, workspace, std::move(command_line)};
    if (settings.command) {
        CliCommand command = *settings.command;
        return run_subcommand(ctx, command);
    }
    // The model transport and the session telemetry are made by the routes
    // that talk to a model, once those exist; only the zero-config switch
    // has an effect this early.
    streaming::announce_zero_config(settings);
    const uint64_t window = active_context_window(settings);
    ctx.telemetry.with([&](telemetry::SessionTelemetry& t) { t.context_window = window; });
    return run_routes(ctx);
}

}  // namespace brenwick
