#pragma once
// What a shell command of the model's is, in the turn loop's terms: a
// read-only probe (which cannot have changed the workspace). Whether it is a
// test run is decided in one place, `security::is_test_command`. The line is
// read through the shared walk, whose only file-system reads are what word
// expansion needs (patterns, `~user`); no state, any thread.
#include <string_view>

namespace brenwick::security {
class CommandReading;
}

namespace brenwick::agent {

// Every command the line runs (read through the shared walk: lists,
// pipelines, wrappers, substitutions) lists, reads, searches or prints, and
// at least one does; `cd` is passed over; a dev-server start counts as a
// probe too.
bool is_probe_command(std::string_view command);
// The same on a line already read for the other decisions.
bool is_probe_command(const security::CommandReading& reading);
bool is_read_only_git_subcommand(std::string_view word);

}  // namespace brenwick::agent
