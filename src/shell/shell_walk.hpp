#pragma once
// The one walk over what a shell line will run. It reads the line with the
// shell reader (shell_syntax.hpp) and hands a visitor every simple command
// the line may run, as bash will run it: past assignments and wrapper
// programs (env, sudo, nice, timeout, taskset, flock, chrt, ionice, …, with
// the options that take a value read both ways), past `command`, `exec` and
// `builtin`, into the text that eval, `sh -c`, `su -c`, `script -c`,
// `sg -c`, `env -S`, trap actions, `source`/`.` (of text the line holds, or
// of a script file on disk that no earlier command may have changed: a
// virtualenv's activate script), shells reading a script from
// standard input (here-documents, here-strings, /dev/stdin, `<(…)`), command
// and process substitutions, function bodies where they are called, and
// aliases once `shopt -s expand_aliases` is on. Each command comes with its
// words as bash will hand them over (parameters, tildes, braces and
// `$(pwd)`-like substitutions expanded as far as the text and the given
// environment tell; a field says when it is not known) and with where it
// runs: the places the followed `cd`s may lead to, inside a substitution or
// not, its stage in a pipeline. The command xargs runs gets the words of a
// text the line feeds it (`echo ~ | xargs rm`, `xargs rm <<< x`) after its
// own, or one unknown word where the text or xargs's options do not tell
// them; a `sh -c` text sees its `$0` and positional parameters and only
// what is exported; a function body sees the words it is called with.
//
// Modes: a visitor sees every reading a line allows (both branches of an
// `if`, every pass of a loop until its places stop changing, both readings of
// a wrapper option that may or may not take a value), so a command may be
// visited more than once. A visitor that reaches its decision stops the walk.
//
// Ownership: the walk owns the parsed trees; a `WalkedCommand` and everything
// it refers to is valid only during the visit.
//
// Bounds: the walk is linear in the line (and in the script files it
// sources, `kMaxSourcedBytesPerLine` at most): nested text is read at most
// `kMaxWalkTextDepth` deep, loops and calls stop being followed pass by pass
// after a fixed budget of commands (then every place counts as unknown), an
// expansion that would yield more than `kMaxWalkFields` words is one unknown
// field instead. What the walk could not
// read (nesting beyond the reader's or the walk's depth) is reported as
// `WalkOutcome::Unread`, for the caller to judge as strictly as it must.
//
// Nothing is run. Reads of the file system are limited to what expansion
// needs (`..` resolved as the kernel resolves it, pathname patterns matched
// against folders, `~user` in the password database) and the sourced
// script files above, each read once per `source`; they happen on the
// calling thread. Any number of walks may run at once.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/shell_syntax.hpp"

namespace brenwick::security {

class ShellExpander;

inline constexpr size_t kMaxWalkTextDepth = 16;
// A script file `source` runs is read (and walked as the line's own text)
// up to this size; a larger one is text the walk does not hold.
inline constexpr size_t kMaxSourcedBytes = 64 * 1024;
// What all the script files one line sources may hold together (a script
// sourced again counts again): past it a further one is not read.
inline constexpr size_t kMaxSourcedBytesPerLine = 256 * 1024;
inline constexpr size_t kMaxWalkFields = 4096;

// Where a command runs, as far as the text tells. The line starts in its
// starting folder (`Workspace`); `components` are the folders below it, or
// below "/" once a `cd` named an absolute path.
struct Where {
    enum class Kind {
        Workspace,  // below the starting folder
        Absolute,   // a place named from "/" that is not itself out of bounds
        Outside,    // home, the root, a system folder or above the starting folder
        Unknown,    // a place the text cannot tell (a variable, the folder stack, CDPATH)
    };
    Kind kind = Kind::Workspace;
    std::vector<std::string> components;
    bool above_start = false;  // an Absolute place reached by climbing above the starting folder

    friend bool operator==(const Where&, const Where&) = default;
};

// The places a command may run in: one per way the text allows (a `cd` that
// may fail, the branches of an `if`, the passes of a loop). Past a handful
// they collapse into one unknown place, which judges as strictly as any.
//
// The walk copies the places at every command it passes, so a copy shares
// the list and only a change makes a list of its own.
class Places {
public:
    static constexpr size_t kMaxPlaces = 8;

    Places() = default;
    explicit Places(Where w);
    static Places unknown();

    const std::vector<Where>& list() const;
    void add(const Where& w);
    void add(const Places& other);
    bool same_as(const Places& other) const;  // the same places, in any order

private:
    std::vector<Where>& own();  // the list, made this object's own before a change
    std::shared_ptr<std::vector<Where>> list_;  // null: no place; never changed while shared
};

// What the line's shell starts with: the environment the command will
// receive and the folder it starts in. The walk reads no other environment.
struct ShellEnvironment {
    std::unordered_map<std::string, std::string> variables;
    std::filesystem::path start;  // absolute; empty when not known
};

// The byte a field's value holds where only running the line can tell what
// stands there.
inline constexpr char kUnknownPart = '\x01';

// One word as the program receives it.
struct WalkField {
    std::string value;       // expanded as far as known; `kUnknownPart` where only running can tell
    // The word's value as read (quotes removed, nothing expanded); see
    // `written_is_word` and `WalkedCommand::written`.
    std::string written;
    size_t word = 0;         // index of the word it came from in `WalkedCommand::words`
    bool known = true;         // every part of the value is what bash will hand over
    // `written` is left empty: the text is the value of the command's word
    // `word` (a lone substitution, which holds the whole nested text), read
    // there rather than copied into each field.
    bool written_is_word = false;
    // A pathname pattern that matched nothing here (bash hands it over as
    // is), or a relative one in a folder the text does not tell (what it
    // matches is not known: `value` is the pattern).
    bool pattern = false;
    bool from_pattern = false; // made by pathname expansion (matched or not)
    // Pathname expansion stopped at its bounds (a folder past
    // `kMaxFolderEntries`, too many folders or matches): the pattern may
    // match names that no field stands for.
    bool matches_cut = false;
    // Then, the pattern: its text before its first glob character, and the
    // whole of it as expansion made it, quoted pattern characters escaped
    // with a backslash (what `$p` makes of p='*/', which its word does not
    // show). Apart and shared, so that the many fields that are no pattern
    // stay small and a field is copied without its texts; compared by the
    // texts it holds.
    struct PatternText {
        std::string prefix;
        std::string expanded;
        friend bool operator==(const PatternText&, const PatternText&) = default;
    };
    class SharedPatternText {
    public:
        SharedPatternText() = default;
        explicit SharedPatternText(PatternText t) : text_(std::make_shared<const PatternText>(std::move(t))) {}
        explicit operator bool() const { return text_ != nullptr; }
        const PatternText* operator->() const { return text_.get(); }
        friend bool operator==(const SharedPatternText& a, const SharedPatternText& b) {
            return a.text_ == b.text_ || (a.text_ && b.text_ && *a.text_ == *b.text_);
        }

    private:
        std::shared_ptr<const PatternText> text_;
    };
    SharedPatternText pattern_text;
    std::string_view pattern_prefix() const { return pattern_text ? pattern_text->prefix : std::string_view(); }
    std::string_view expanded_pattern() const { return pattern_text ? pattern_text->expanded : std::string_view(); }
    // A word that is one variable a `for` list holding patterns set: every
    // word of that list, which together are all the values it may take.
    std::shared_ptr<const std::vector<WalkField>> sources;
    // An unknown word xargs read from the pipeline stage before it: that
    // stage's command, and whether xargs cut what it printed at NUL only
    // (else at blanks and newlines, or at another one character).
    const ShellCommand* fed_by = nullptr;
    bool fed_at_nul = false;

    friend bool operator==(const WalkField&, const WalkField&) = default;
};

// One simple command as it will run.
struct WalkedCommand {
    const ShellCommand& command;       // its node in the tree (assignments, redirections)
    std::span<const ShellWord> words;  // the command's words as read, from its first word on
    // The words bash hands over, the command name first, past assignments
    // and wrappers. `fields[0]` may have no `known` value (a name given by a
    // substitution): the command may then be any program.
    std::span<const WalkField> fields;
    std::vector<std::string_view> wrappers;  // wrapper programs gone through, outermost first
    const Places& places;                    // where it may run
    size_t depth = 0;                        // 0 for the line; one more per nested text (eval, sh -c, …)
    bool in_substitution = false;            // runs inside a command or process substitution
    size_t stage = 0;                        // its stage in its pipeline
    size_t stages = 1;
    // Standard input comes from an earlier pipeline stage: the command is a
    // later stage, or runs inside one (a group, subshell, function, eval or
    // `sh -c` text, or substitution there inherits the pipe).
    bool input_piped = false;
    // Then, what the earlier stage prints, when the text tells it (`echo x |`); null otherwise.
    const std::string* piped_text = nullptr;
    // How its exit status reaches the line's (status_path.hpp): its failure
    // fails the line as bash runs it, and whether it runs only after the
    // command before it in its chain failed (`a || b`).
    bool decides_status = false;
    bool after_failure = false;
    // Its name is one the line gave another meaning before it ran: a
    // function, an alias (on or not), a `hash -p` or BASH_CMDS/BASH_ALIASES
    // entry; any name once the line defines command_not_found_handle, loads
    // a builtin (`enable -f`), preloads code (LD_PRELOAD, LD_AUDIT, BASH_ENV,
    // ENV) or names such an entry by an expansion.
    bool renamed = false;
    // A command walked before it may have changed files (a program not
    // known to write none, an output redirection): what it reads from disk
    // need not be what the folders hold now.
    bool files_may_have_changed = false;
    // A command walked before it may have made a name holding a blank,
    // quote, backslash or newline: any that wrote but a mkdir or touch of
    // names the line spells out whole.
    bool names_may_have_split = false;
    // It is in a function body walked where the function is defined, with
    // what it will be called with unknown; each call is walked again with
    // the words it is given.
    bool at_definition = false;
    // The program's base name (after its last '/' or '\'), lower-cased;
    // empty when `name_known()` is not.
    std::string_view program;
    // The walk's variables as they stand when the command starts (what it
    // receives: `ShellExpander::handed_over`); valid during the visit.
    const ShellExpander* expander = nullptr;
    // Whether the program is known: not a substitution nor a pattern (what a
    // pattern matches when the line runs may differ).
    bool name_known() const { return !fields.empty() && fields[0].known && !fields[0].from_pattern; }
    // A field's word as read (`WalkField::written`), wherever it is held.
    std::string_view written(const WalkField& f) const {
        return f.written_is_word && f.word < words.size() ? std::string_view(words[f.word].value)
                                                          : std::string_view(f.written);
    }
};

class CommandVisitor {
public:
    virtual ~CommandVisitor() = default;
    // Returns true when the visitor has decided: the walk stops.
    virtual bool visit(const WalkedCommand& command) = 0;
    // A command of assignments alone (`NAME=value`), which sets variables
    // of the shell and runs nothing; seen where the walk passes it.
    virtual void assigned(const ShellCommand& /*command*/) {}
};

enum class WalkOutcome {
    Finished,  // every command was visited
    Stopped,   // a visitor decided
    Unread,    // nested text too deep to read was left unvisited
};

// An environment from NAME=value entries (later entries win) and a starting folder.
ShellEnvironment shell_environment_from(const std::vector<std::string>& entries, std::filesystem::path start);

// The nested texts a walk read (eval and `sh -c` strings, trap actions,
// alias values, scripts from standard input), each by its exact text, read
// once however often the walk met it.
using NestedScripts = std::unordered_map<std::string, std::unique_ptr<ShellScript>>;

WalkOutcome walk_shell_line(std::string_view line, const ShellEnvironment& environment, CommandVisitor& visitor);
// The same walk over `script`, the caller's own `parse_shell(line)`, so that
// a line several decisions share is read once. `script` must outlive the walk.
// `nested`, when given, keeps the nested texts the walk read (and supplies
// any it already holds), for a caller that reads the same texts again.
WalkOutcome walk_shell_script(const ShellScript& script, std::string_view line, const ShellEnvironment& environment,
                              CommandVisitor& visitor, NestedScripts* nested = nullptr);

// The part of a word after its last '/' (and of that after its last '\').
std::string_view command_base_name(std::string_view word);

// The names of the symbolic links `ln -s` or `cp -s` makes, given the
// command's fields from its name on and its lower-cased base name: each as
// its words name it (a destination that may be a folder counts both as the
// link and as the folder holding links). Empty for any other command;
// none when a name only running can tell.
std::optional<std::vector<std::string>> links_made_by(std::span<const WalkField> fields, std::string_view program);

// `path` as it stands from each of `folders` (absolute folders; `..` read
// by the text): itself as well, so that a name is matched however it is
// written, and itself alone when it is absolute.
std::vector<std::string> paths_from(std::string_view path, const std::vector<std::string>& folders);

// Whether `path` (relative or absolute, as written) leads through one of
// `links` to what lies beyond it: the link followed by a '/' and anything
// after it, or, with `itself`, the link alone (a `cd` into it).
bool leads_through_link(std::string_view path, const std::vector<std::string>& links, bool itself);

}  // namespace brenwick::security
