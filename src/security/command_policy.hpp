#pragma once
// The command policy: whether a shell command line may run at all, decided
// from its text alone before any approval, rewrite or process start. Rules run
// in a fixed order (destructive commands, recursive deletion of protected
// paths, piped interpreters, eval of substitutions, remote shells, the
// non-interactive sudo guard) and the first refusal wins. The recursive
// deletion rule reads the command as the shell does (shell_walk.hpp): every
// command the line runs is examined, in lists, compounds, functions, eval and
// sh -c strings and substitutions, with its targets as bash will expand them
// in the environment the command receives, and each `cd` is followed: after
// one to home, the root, a system folder, above the workspace or to a place
// the text cannot tell, a recursive deletion of a relative target is refused.
// /home and every folder above the home count as protected, and so does a
// `find` that deletes below a protected starting point. A target only
// running the line can tell is judged the safe way: refused when it names
// the home, the working folder or a parent, when the folder its known part
// stands in is out of bounds, or when nothing of it is known and it may be
// any folder or all of one's entries (a command substitution standing alone
// is judged by the program's text). Links are judged where they lead (a
// glob result ending in '/', a place `cd -P` reaches). At the home itself a
// `find` limited by a name that cannot match its start, or by -empty, and a
// glob with a name of its own ("*.pyc") are judged by what they can delete.
// The pipe, eval, remote-shell and sudo rules read the line through the
// shared walk too (command_reading.hpp) besides their patterns over the
// joined forms: a match of either counts, so quoting or a wrapper
// (`| s\h`, `| $'sh'`, `| exec sh`) hides nothing from them.
#include <string>
#include <string_view>

#include "shell/shell_walk.hpp"
#include "security/verdict.hpp"

namespace brenwick::security {

class CommandReading;

// The two forms every pattern rule is tested on; a match in either counts.
struct CommandForms {
    std::string normalized;  // words joined by one space, Unicode lower-cased
    std::string unquoted;    // `normalized` without '"' and '\''
};

CommandForms normalize_command_forms(std::string_view command);

// A copy without any '"' or '\'' (backticks stay).
std::string remove_quote_chars(std::string_view text);

// The verdict on a command. `check_piped_interpreters` switches the pipe rule
// (a pipe into sh, bash, python...) on or off; all other rules always run.
// The recursive-deletion rule expands the command's words as bash will, with
// the environment and starting folder the command will run with; this form
// takes this process's own (what a shell line typed at the prompt receives).
SecurityVerdict check_command_policy(std::string_view command, bool check_piped_interpreters);
SecurityVerdict check_command_policy(std::string_view command, bool check_piped_interpreters,
                                     const ShellEnvironment& environment);
// The same on a line already read (the reading is shared with the other decisions).
SecurityVerdict check_command_policy(const CommandReading& reading, bool check_piped_interpreters);

// For the refusal of text piped into an interpreter: whether the line
// downloads that text (curl, wget, …), so that downloading it to a file to
// read it first is the way on, and one line naming what ran the text and
// what would pass.
struct PipedTextNote {
    bool downloaded = false;
    std::string reason;
};
PipedTextNote piped_text_note(const CommandReading& reading);

// Whether the command pipes into a shell or interpreter.
bool is_piped_interpreter_command(std::string_view command);
bool is_piped_interpreter_command(const CommandReading& reading);

}  // namespace brenwick::security
