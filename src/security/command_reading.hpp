#pragma once
// One reading of a command line, shared by every decision made on it: the
// line is walked once through the shared walk (shell_walk.hpp), which reads
// it with the shell reader, expands its words as bash will and follows it
// into eval, `sh -c`, substitutions, functions and aliases, and what each
// visited command is comes out as a `ReadCommand`. The command policy, the
// mutation rule, the dry-run gate, privilege detection, the sudo guard,
// interactive-terminal detection, the dev-server test and the test-run
// decision (which reads the status path the walk stamps on each command)
// read these instead of splitting the text again, so no two of them read a
// line two ways and the line is parsed and expanded once however many
// decisions look at it.
//
// Modes: a command may be listed more than once (both readings of a wrapper
// option that may or may not take a value, loop passes; the wrapper itself
// is listed before the command it runs). Decisions are yes/no tests that do
// not count commands, so repeats change nothing.
//
// Ownership: a reading owns copies of everything it lists; it is immutable
// once built and may be shared by any number of threads.
//
// Bounds: the walk is linear in the line (see shell_walk.hpp) and the
// reading holds one record per visit, so its size grows with the line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/command_policy.hpp"
#include "shell/shell_expand.hpp"
#include "shell/shell_syntax.hpp"
#include "shell/shell_walk.hpp"

namespace brenwick::security {

// One word of a visited command as the program receives it.
struct ReadField {
    std::string value;      // expanded as far as known
    bool known = true;      // the value is what bash will hand over (not what a pattern may match)
    bool expanded = false;  // the word held an expansion (parameter, substitution, arithmetic)
    bool substitution = false;  // the word held a command substitution
};

using ReadFields = util::NodeVector<ReadField>;

struct ReadRedirect {
    std::string op;      // ">", ">>", "<<", "<<<", …
    std::string fd;      // the explicit descriptor before the operator ("2"), empty when none
    std::string target;  // its value as read
};

// A NAME=value word of a command of assignments alone, as read.
struct ReadAssignment {
    std::string word;
    bool expands = false;  // its value holds an expansion
};

// One command the line runs, as the walk visited it.
struct ReadCommand {
    // The command name first (a wrapper's own name when it is one); made and let go with the
    // reading's other records, so from the tree's blocks.
    ReadFields fields;
    std::vector<std::string> wrappers;  // wrapper programs gone through before it, outermost first
    std::vector<std::string> assignments;  // NAME=value words before its first word, as read
    // Bit k: assignment k's value holds an expansion (any past the mask's
    // width counts as one); `assignment_expands(k)` reads it.
    uint32_t expanding_assignments = 0;
    uint32_t depth = 0;                   // 0 for the line; one more per nested text
    std::vector<ReadRedirect> redirects;   // the simple command's own redirections
    // Its words as read, in the reading's own trees (the line's and the
    // nested texts it read), which live as long as the reading.
    // Set with `set_words`.
    std::span<const ShellWord> words;
    bool in_substitution = false;
    bool input_piped = false;  // its standard input is the previous pipeline stage
    std::optional<std::string> piped_text;  // what that stage prints, when the text tells it
    bool reads_here_text = false;  // a here-document or here-string feeds its standard input
    // Its standard input is text written out in the line (here-documents
    // and here-strings without an expansion) and nothing else.
    bool input_written_in_line = false;
    // How its status reaches the line's, and whether its name was given
    // another meaning (`WalkedCommand`); where it may run.
    bool decides_status = false;
    bool after_failure = false;
    bool renamed = false;
    Places places;
    // PATH and the runner option variables (`is_option_variable_name`) the line set
    // that this command receives, with the values they may hold as bash
    // hands them over (`ShellExpander::HandedVariable`), and whether the line
    // ran text the walk does not hold, which may have set any of them.
    std::vector<ShellExpander::HandedVariable> handed;
    bool handed_unknown = false;

    // The program's base name (after the last '/' or '\'), lower-cased;
    // empty when unknown. What the rules compare, made once per command.
    std::string program;

    bool name_known() const { return !fields.empty() && fields[0].known; }
    bool assignment_expands(size_t k) const {
        return k >= kAssignmentMaskBits || (expanding_assignments >> k & 1u) != 0;
    }
    static constexpr size_t kAssignmentMaskBits = 32;
    // The program's base name as written, empty when unknown.
    std::string_view name() const;
    // Its words as written, joined by one space, and that text's length.
    std::string written() const;
    size_t written_size() const { return written_size_; }
    // Sets `words` and notes the length of their written text while they
    // are at hand: a rule that files the records by it then does not reach
    // into the trees, far from the records, for each one.
    void set_words(std::span<const ShellWord> read);

private:
    size_t written_size_ = 0;
};

class CommandReading {
public:
    // Walks `line` once. `environment` is what the command's shell starts
    // with (the dispatcher's child environment); empty: nothing is set.
    // `alongside`, when given, is handed every command of the same walk
    // until it decides.
    explicit CommandReading(std::string_view line, const ShellEnvironment& environment = {},
                            CommandVisitor* alongside = nullptr);

    const std::string& line() const { return line_; }
    const ShellEnvironment& environment() const { return environment_; }
    // The command policy's two joined forms of the line, made once.
    const CommandForms& forms() const { return forms_; }
    // The line's own tree, read once and handed to the walk.
    const ShellScript& script() const { return script_; }
    const std::vector<ReadCommand>& commands() const { return commands_; }
    // The assignments of commands that are assignments alone, in walk order.
    const std::vector<ReadAssignment>& shell_assignments() const { return shell_assignments_; }
    // A text nested in the line (an eval or `sh -c` string, a trap action,
    // …) as the walk read it, so a decision that reads it again does not
    // parse it twice; none when the walk read no such text.
    const ShellScript* nested_script(std::string_view text) const;
    // Nested text too deep to read was left unread: a decision that must be
    // sure treats the line as the worst it could hold.
    bool unread() const { return unread_; }
    // The recursive-deletion rule's finding when it rode along the walk
    // (`read_command_line`); empty when it did not.
    std::optional<bool> recursive_deletion() const { return recursive_deletion_; }
    // Why that rule refused the line, for the refusal's second line (empty when it did not).
    const std::string& deletion_reason() const { return deletion_reason_; }

private:
    friend CommandReading read_command_line(std::string_view line, const ShellEnvironment& environment);

    std::string line_;
    ShellEnvironment environment_;
    ShellScript script_;
    CommandForms forms_;
    std::vector<ReadCommand> commands_;
    std::vector<ReadAssignment> shell_assignments_;
    NestedScripts nested_;
    bool unread_ = false;
    std::optional<bool> recursive_deletion_;
    std::string deletion_reason_;
};

// The reading every decision on a command shares: the line read once, with
// the command policy's recursive-deletion rule riding along the same walk.
// `environment` is what the command's shell will start with; the form
// without it takes this process's own environment and folder (what a line
// typed at the prompt runs with).
CommandReading read_command_line(std::string_view line, const ShellEnvironment& environment);
CommandReading read_command_line(std::string_view line);

// The command line that cmd's "/c" ("/k") or PowerShell's "-Command" ("-c")
// hands the rest of `c`'s words to, which the shell walk does not follow;
// `program` is `c.program`. Empty when `c` is no such command.
std::optional<std::string> foreign_shell_line(const ReadCommand& c, std::string_view program);

}  // namespace brenwick::security
