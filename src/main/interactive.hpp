#pragma once
// The interactive session as start-up runs it: the session loop joined with
// the agent's turn (the conversation kept across turns, a workspace
// checkpoint per turn for /undo) and the line source for the terminal.
#include "session/session.hpp"

namespace brenwick {

// Runs the line loop until the user leaves; exit status 0. The agent turn
// handler is installed for the loop's duration only.
int run_interactive_session(session::SessionState& state);

}  // namespace brenwick
