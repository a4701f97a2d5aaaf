#pragma once
// The account and set-up slash commands as the interactive session runs
// them: each keeps the live settings consistent with its outcome and prints
// what the session shows around the command itself. The session loop does
// the rest (usage refresh, context window, the closing sequence).
#include <string_view>

#include "cli/cli.hpp"
#include "http/client.hpp"
#include "setup/wizard.hpp"

namespace brenwick::setup {

// /login: signs in (a cancel returns to the session); on success clears the
// configured gateway key so the new login is used. True when signed in.
bool run_login_slash(Cli& settings);

enum class LogoutSlashOutcome {
    Unchanged,      // nothing stored, or the user declined
    SignedInAgain,  // signed out, accepted "Sign in with another account?" and signed in
    SignedOut,      // signed out, accepted the offer, but the new sign-in did not complete
    EndSession,     // signed out and declined a new sign-in: close the session
};

// /logout [--all] [-y|--yes], then the offer to sign in with another account.
LogoutSlashOutcome run_logout_slash(Cli& settings, std::string_view line);

// /whoami.
void run_whoami_slash();

// /setup: the wizard; a failure is reported on standard error ("[ERROR]
// Setup wizard error: ...") and comes back as an error too.
Result<SetupOutcome> run_setup_slash(Cli& settings, const http::HttpClient& client);

}  // namespace brenwick::setup
