#pragma once
// What a shell command of the model's is, in the turn loop's terms: a test
// run (whose outcome is the turn's test state) or a read-only probe (which
// cannot have changed the workspace). Pure text predicates: no file system,
// no state, any thread.
#include <span>
#include <string_view>

namespace brenwick::agent {

// A test runner phrase anywhere in the command, or a word naming a test
// script; a command that only views files ("cat tests/test_x.py") is none.
bool is_test_invocation(std::string_view command);
bool has_test_word(std::span<const std::string_view> words);

// Every segment (cut at newline, "&", ";" and "|") lists, reads, searches or
// prints, and at least one does; a dev-server start counts as a probe too.
bool is_probe_command(std::string_view command);
bool is_read_only_git_subcommand(std::string_view word);

}  // namespace brenwick::agent
