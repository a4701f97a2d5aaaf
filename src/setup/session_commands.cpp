/*
 * Runs the login, logout, identity and setup commands for an open session and maps their results
 * to values the caller can act on. A logout chains straight into a login when the user accepts the
 * offer, so switching accounts passes through both steps.
 */
#include "setup/session_commands.hpp"

#include "cli/defaults.hpp"
#include "login/login_command.hpp"
#include "login/login_messages.hpp"
#include "login/term_input.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"

namespace brenwick::setup {
namespace {

std::string gateway_url(const Cli& s) { return s.cf_url ? *s.cf_url : std::string(kDefaultGatewayUrl); }

// /logout's own flags; true when the user is now signed out.
bool sign_out(Cli& settings, std::string_view line) {
    const bool all = line.find("--all") != std::string_view::npos;
    const bool yes = line.find("-y") != std::string_view::npos || line.find("--yes") != std::string_view::npos;
    if (!login::run_logout_command(gateway_url(settings), all, yes)) return false;
    // Cleared only after the logout went through; a refused or failed one keeps the key.
    settings.cf_key.reset();
    return true;
}

}  // namespace

bool run_login_slash(Cli& settings) {
    auto done = login::run_login_command(gateway_url(settings), true);
    // A failed sign-in and a cancelled one both end here, with the settings untouched.
    if (!done || !done->signed_in) return false;
    settings.cf_key.reset();
    return true;
}

LogoutSlashOutcome run_logout_slash(Cli& settings, std::string_view line) {
    if (!sign_out(settings, line)) return LogoutSlashOutcome::Unchanged;
    tui::write_stdout("  Sign in with another account? [Y/n]: ");
    login::flush_stdout();
    const std::string answer = login::read_answer_line();
    // A bare Enter counts as yes, as the capital Y in the prompt says.
    if (answer.empty() || login::is_yes(answer))
        return run_login_slash(settings) ? LogoutSlashOutcome::SignedInAgain : LogoutSlashOutcome::SignedOut;
    tui::write_stdout_line("  ✔ Session closed.");
    return LogoutSlashOutcome::EndSession;
}

void run_whoami_slash() { login::print_identity_card(); }

Result<SetupOutcome> run_setup_slash(Cli& settings, const http::HttpClient& client) {
    auto done = run_setup_wizard(settings, client);
    if (!done) tui::print_error("Setup wizard error: " + done.error().message());
    return done;
}

}  // namespace brenwick::setup
