#pragma once
// Private to the session module: the handlers the router and the piped route
// share. Each returns the exit status the piped route ends with (0 or 1); the
// interactive loop ignores it.
#include <string_view>

#include "session/session.hpp"

namespace brenwick::session::detail {

// "[ERROR] <what> is not available in this build." (status 1).
int not_available(std::string_view what);

int run_action(SessionState& state, const Route& route, std::string_view line);

int handle_undo(SessionState& state);
int handle_diff(SessionState& state);
int handle_pr(SessionState& state);
int handle_test(SessionState& state);
int handle_trust(SessionState& state);
int handle_untrust(SessionState& state);
void print_status(const SessionState& state);
void print_usage(SessionState& state);
void print_logo();

// git with the options that keep a repository's own configuration from
// running programs; output captured. Fails when git cannot be started.
struct GitOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};
Result<GitOutput> run_git(const std::filesystem::path& cwd, std::vector<std::string> args);

}  // namespace brenwick::session::detail
