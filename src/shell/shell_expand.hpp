#pragma once
// Word expansion as bash performs it, for the shell walk (shell_walk.hpp):
// brace expansion, tilde expansion (~, ~user from the password database,
// ~+, ~-), parameters (from the environment the line starts with and from
// what the line itself sets: assignments, arrays, `set --`, `unset`,
// `declare`), the command substitutions whose output the text tells
// (`$(pwd)`, `$(echo …)`, `$(printf '%s' …)`), field splitting and
// pathname expansion against the file system. What cannot be known from the
// text and the environment (other substitutions, `read`, arithmetic) stays
// unknown: a field says so rather than guess.
//
// Modes: the shell state is tracked along the walk. Inside a branch or loop
// (`begin_conditional`) an assignment adds a possible value instead of
// replacing the old one, so every value a variable may hold is expanded; a
// subshell's changes are undone when it ends. A variable holds at most
// `kMaxValueAlternatives` possible values and a word expands into at most
// `kMaxWordReadings` readings; past that the extra readings are unknown.
//
// Ownership: one expander per walk, used on the walk's thread; it owns its
// state and copies what it keeps of the environment.
//
// Bounds: a value longer than `kMaxKnownValue` bytes is unknown without
// being built, and so is a word whose brace or field list would pass
// `kMaxWalkFields` fields; pathname expansion
// reads at most `kMaxFolderEntries` entries of a folder, lists each folder
// once per expander (its listings are kept for the walk, so they grow with
// the folders the line's patterns name) and reads at most
// `kMaxPatternFolders` folders per word. File-system reads are plain
// directory listings and path resolution.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/shell_syntax.hpp"
#include "shell/shell_walk.hpp"

namespace brenwick::security {

inline constexpr size_t kMaxValueAlternatives = 4;
inline constexpr size_t kMaxKnownValue = 64 * 1024;
// The bytes a walk builds into values, per byte of its line and at least:
// past them every further value is unknown, so a line that doubles a value
// or copies a growing one costs what its length does.
inline constexpr size_t kExpansionBytesPerLineByte = 64;
inline constexpr size_t kExpansionBytesFloor = 4 * 1024 * 1024;
// Values up to this long are not counted against that budget.
inline constexpr size_t kUncountedValue = 4096;
// Command substitutions whose printed text is followed, one inside another.
inline constexpr size_t kMaxPrintedNesting = 4;
inline constexpr size_t kMaxWordReadings = 8;
inline constexpr size_t kMaxFolderEntries = 4096;
inline constexpr size_t kMaxPatternFolders = 64;
// Folders globstar's `**` reads for one word: a tree's folders, not its files.
inline constexpr size_t kMaxGlobstarFolders = 20'000;
inline constexpr size_t kMaxListFileBytes = 64 * 1024;

enum class ExpansionScope : size_t { None = static_cast<size_t>(-1) };

// A folder's entries as pathname expansion listed them: at most
// `kMaxFolderEntries`, and whether that was all of them.
struct FolderListing {
    std::vector<std::string> names;
    // In step with `names`: what the listing itself said each entry is
    // ('d' a folder, 'l' a link, 'f' anything else, '?' not said), so a
    // walk through a tree looks at no file of it on its own.
    std::string kinds;
    bool complete = true;
};
// Folders pathname expansion has listed, by path: a walk reads each once
// (none: the folder could not be opened).
using FolderListings = std::unordered_map<std::string, std::optional<FolderListing>>;

class ShellExpander {
public:
    explicit ShellExpander(const ShellEnvironment& env);

    // A subshell begins: what it sets is dropped by the matching leave.
    ExpansionScope enter_subshell();
    void leave_subshell(ExpansionScope scope);
    // The end of a command's NAME=value prefix: only those names get their
    // old values back. What a builtin or function run under it set
    // (`IFS= read d`, `X=1 f`) stays, as in bash.
    void leave_assignments(ExpansionScope scope, const std::vector<std::string>& names);
    void begin_conditional() {
        ++conditional_;
        changed();
    }
    void end_conditional() {
        --conditional_;
        changed();
    }

    // NAME=value, NAME+=value, NAME[i]=value, NAME=( … ). `exported`: the
    // assignment is in the environment of what the command starts.
    void assign(const ShellWord& assignment, const Places& places, bool exported = false);
    // NAME=value handed to `env`: the variable the program it runs sees.
    void assign_exported(const std::string& name, const WalkField& value);
    // A variable set to what the text cannot tell (read, mapfile).
    void assign_unknown(const std::string& name);
    // An array set to these elements (mapfile of a text the walk holds).
    void assign_elements(const std::string& name, std::vector<std::string> elements);
    // A loop variable that takes each of `values` in turn (none: unknown).
    void assign_each(const std::string& name, const std::optional<std::vector<std::string>>& values);
    // The same for a `for` list holding patterns, whose words (`list`) a
    // word that is just this variable carries as its sources.
    void assign_from_list(const std::string& name, const std::optional<std::vector<std::string>>& values,
                          std::shared_ptr<const std::vector<WalkField>> list);
    // Builtins that set variables: set, shift, declare/typeset/local/export/readonly, unset, read,
    // printf -v, mapfile/readarray, getopts, let; and shopt/set options that change expansion.
    void builtin(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& places);
    // Arithmetic text ((( … )), let, $(( … ))): the names it may assign become unknown.
    void arithmetic(std::string_view text);
    // The line ran text the walk does not hold: every variable is unknown from now on.
    void lose_track() {
        opaque_ = true;
        changed();
    }

    // A function call: its positional parameters (none: unknown) until the
    // matching `end_call`, which also puts back what its `local`s hid.
    void begin_call(const std::optional<std::vector<std::string>>& arguments);
    void end_call();
    // A child shell (`sh -c`): until the matching leave it sees only the
    // exported variables, with `$0` and the positional parameters given
    // (none: unknown). `bash`: it is bash; else what only bash expands
    // (braces, arrays, `~+`, `$'…'`, its echo's options) is unknown there.
    ExpansionScope enter_child_shell(const std::optional<std::vector<std::string>>& arguments, bool bash);
    // What a program started now finds in its environment under `name`:
    // `set` when some way of running hands it over; `values`, one per way,
    // when `known`.
    struct Exported {
        bool set = false;
        bool known = true;
        std::vector<std::string> values;
    };
    Exported exported(const std::string& name) const;
    // Whether the shell the walk is in is bash.
    bool in_bash() const { return child_bash_.empty() || child_bash_.back(); }
    // A function of this name is defined: what a substitution running that
    // name prints is no longer known.
    void define_function(const std::string& name) {
        functions_.push_back(name);
        changed();
    }
    // A cd from `from` led to `to`: OLDPWD and PWD follow.
    void changed_directory(const Places& from, const Places& to);
    // Where `cd -` leads.
    Places previous_places(const Places& in) const;

    // The command's words as bash hands them over, one list per reading.
    std::vector<std::vector<WalkField>> expand_words(const ShellNodes<ShellWord>& words, const Places& places);
    // One word expanded without splitting or patterns (a here-string); unknown parts as written.
    std::string expand_plain(const ShellWord& word, const Places& places);
    // The same, none when some part is unknown.
    std::optional<std::string> known_plain(const ShellWord& word, const Places& places);
    // What a substitution's commands print when the text tells it (echo, printf '%s', pwd): one
    // text per way they may print (a variable that holds one of a few values), none when one
    // of those ways prints what only running can tell.
    std::optional<std::vector<std::string>> printed_texts(const ShellList& list, const Places& places);
    std::optional<std::vector<std::string>> printed_texts(const ShellCommand& command, const Places& places);
    // The same where it prints one text.
    std::optional<std::string> printed_text(const ShellList& list, const Places& places);
    std::optional<std::string> printed_text(const ShellCommand& command, const Places& places);

    // The variables among those `wanted` names that the line set and a
    // program started now receives (exported, or set with `set -a` on), each
    // with the values it may hold as bash hands it over (one per way the
    // line may have run: a branch that set it and one that did not; empty
    // text where the line unset it); `known` false when only running tells
    // one of them. `unknown`: the line ran text the walk does not hold, so
    // any of them may hold anything.
    struct HandedVariable {
        std::string name;
        std::vector<std::string> values;
        bool known = true;
    };
    struct Handed {
        std::vector<HandedVariable> variables;
        bool unknown = false;
    };
    Handed handed_over(const std::function<bool(std::string_view)>& wanted) const;

    // The text of a file a list is read from (`xargs rm < f`, `$(cat f)`,
    // `mapfile < f`): named from one known place, a regular file below the
    // starting folder and no link, of at most kMaxListFileBytes, while no
    // command walked before may have changed files; none otherwise.
    std::optional<std::string> list_file_text(const std::string& name, const Places& places) const;
    // While a list is being read (a `for` list, what xargs or `while read`
    // reads), `cat FILE` prints the file's list_file_text; elsewhere (eval,
    // `sh -c`) a file's text stays unknown. Counted: one inside another.
    void begin_list() { ++reading_lists_; changed(); }
    void end_list() { --reading_lists_; changed(); }
    // A command walked so far may have changed files: no file is read for its text from now on.
    void files_may_have_changed() {
        files_changed_ = true;
        changed();
    }
    // Whether IFS is bash's default where the line stands (neither the
    // environment nor the line set it).
    bool default_ifs() const { return !env_.variables.contains("IFS") && !state_.variables.contains("IFS") && !opaque_; }

    // Sets the walk's budget of built bytes from its line's length (see kExpansionBytesPerLineByte).
    void budget_for(size_t line_bytes);

    // Whether the line's PATH, where it stands, finds `program` as the same
    // file as the PATH it started with (a folder put first may hold the
    // project's own program of that name).
    bool finds_program_as_started(std::string_view program) const;

    // The home folder ~ names: HOME as the line has it, else the password database.
    std::optional<std::string> home() const;

private:
    struct Alternative {
        bool known = true;
        bool set = false;
        std::vector<std::string> elements;  // a scalar is one element
    };
    using Value = std::vector<Alternative>;
    struct Variable {
        Value value;
        size_t shell = 0;       // the child-shell level it was set at
        bool exported = false;  // a child shell sees it
        bool opaque = false;    // its attributes (-i, -l, -u, a nameref) change what is stored
    };
    struct State {
        std::unordered_map<std::string, Variable> variables;  // what the line set; overrides the environment
    };

    const ShellEnvironment& env_;
    State state_;
    // What a subshell changed, to be put back when it ends: each entry the
    // variable's value before (none: it was not set by the line). Undoing
    // costs what the subshell changed, not the size of the whole state.
    std::vector<std::pair<std::string, std::optional<Variable>>> undo_;
    size_t open_scopes_ = 0;
    void set_variable(const std::string& name, std::optional<Variable> v);
    // Variables a `for` list holding patterns set last, with that list's
    // words; any other change of the variable drops its entry.
    std::unordered_map<std::string, std::shared_ptr<const std::vector<WalkField>>> list_sources_;
    size_t conditional_ = 0;
    size_t child_shell_ = 0;  // how many `sh -c` shells deep the walk is
    std::vector<size_t> child_marks_;  // the undo mark of each child shell
    std::vector<bool> child_bash_;     // whether each child shell is bash
    // Per function call being followed: what its locals and its positional
    // parameters hid, put back when it returns.
    std::vector<std::vector<std::pair<std::string, std::optional<Variable>>>> calls_;
    std::vector<std::string> functions_;  // names the line defined as functions
    bool opaque_ = false;        // the line ran text the walk does not hold
    bool globs_unknown_ = false; // an option changed pathname expansion (noglob, nullglob, dotglob, …)
    bool allexport_ = false;     // set -a: every assignment is exported
    bool files_changed_ = false; // see files_may_have_changed
    size_t reading_lists_ = 0;   // see begin_list
    bool echo_escapes_ = false;  // shopt xpg_echo may be on: echo reads backslash escapes
    size_t printing_ = 0;        // printed texts being worked out, one inside another
    // Counts the changes of anything expansion reads (variables, options,
    // functions, child shells, calls, branches, the track lost): what a
    // substitution printed while it stood still, and no list was let go
    // (shell_lists_let_go), holds. Bumped by every change, never put back.
    uint64_t changes_ = 0;
    void changed() { ++changes_; }
    // What substitutions printed, by list, noted while the two counts stood
    // where `notes_changes_` and `notes_lists_` say; `printing` is how many
    // printed texts were being worked out around it (a note made with more
    // levels left is as good for fewer). Nested substitutions are each
    // printed by every level around them within kMaxPrintedNesting: the
    // note spares the repeats.
    struct PrintedNote {
        std::optional<std::vector<std::string>> texts;
        Places places;
        size_t printing = 0;
    };
    std::unordered_map<const ShellList*, PrintedNote> printed_notes_;
    uint64_t notes_changes_ = 0;
    uint64_t notes_lists_ = 0;
    size_t built_ = 0;           // bytes built into values so far
    size_t budget_ = kExpansionBytesFloor;
    bool spend(size_t bytes);    // false once the budget is spent
    // A walk reads the file system as it is when the walk starts: a folder
    // a pattern is matched in is listed once however often the line (a
    // loop, a repeated command) matches patterns there.
    FolderListings listings_;

    friend class WordExpansion;
    Value lookup(const std::string& name, const Places& places) const;
    void store(const std::string& name, Value v, bool append, bool exported = false);
    void store_element(const std::string& name, std::string_view subscript, Value v);
    void hide_in_call(const std::string& name);
    bool shadowed(std::string_view program) const;
    // What one reading of a command prints, when the text tells it.
    std::optional<std::string> printed_by(const std::vector<WalkField>& fields, const Places& places) const;
    static std::optional<std::string> only_one(std::optional<std::vector<std::string>> texts);
    static std::optional<std::string> echo_output(const std::vector<std::string>& args);
    static std::optional<std::string> printf_output(const std::vector<std::string>& args);
    // What dirname or basename prints for names the text tells.
    static std::optional<std::string> path_part_output(std::string_view program, const std::vector<std::string>& args);
    Value expand_assignment_value(const ShellWord& w, size_t value_part, size_t value_offset, const Places& places);
};

// A path as the kernel reads it when it is handed one: every component but
// the last resolved through symbolic links and "..", the last kept as named
// (rm deletes a link, not where it points). Relative paths are taken from
// `from`. Text that names nothing that exists is resolved lexically.
std::string resolve_like_kernel(std::string_view path, const std::string& from);

// The same resolution with each folder on the way resolved once: a line
// names many entries of the same folders (`rm -rf build/*` names every
// file of build/), and each resolution costs a system call or two per
// component. Holds the file system as it stood when a folder was first
// asked: for one decision on one line. Not thread-safe; memory grows with
// the folders asked.
class KernelPathCache {
public:
    std::string resolve(std::string_view path, const std::string& from);

private:
    struct Folder {
        std::filesystem::path resolved;
        std::error_code error;
    };
    std::unordered_map<std::string, Folder> folders_;
};

// Whether a pathname pattern of one component (*, ?, [...], backslash
// escapes) matches `name`.
bool pattern_component_matches(std::string_view pattern, std::string_view name);

// bash's brace expansion of a word as written (quotes respected): lists,
// character and number ranges with steps, either way; a word without a
// brace list is itself. None when it would make more than `kMaxWalkFields`
// words: then it is not built.
std::optional<std::vector<std::string>> brace_expand_text(std::string_view text);

// The absolute folder a place stands for, when the text tells it.
std::optional<std::string> place_path(const Where& where, const std::filesystem::path& start);

}  // namespace brenwick::security
