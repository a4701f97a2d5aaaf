#pragma once
// A reader of shell command lines as POSIX sh and bash read them: lists,
// and-or chains, pipelines, compound commands, simple commands with their
// assignments, words and redirections. Decisions that must see what a line
// will run (which commands, in which order, which one decides the exit
// status) read the tree instead of guessing from separators.
//
// Reading only: nothing is run, expanded or looked up. A word keeps the text
// as written and its value after quote and backslash removal; expansions stay
// in the value as written and mark the word as not knowable from the text.
// Command substitutions are read too: a word keeps their inner texts and their
// trees, so that a caller can examine the commands they run.
//
// Bounds: the reader is linear in its input; compound commands, substitutions
// and parameter expansions nest at most `kMaxShellNesting` deep. Input never
// makes it fail: an unterminated quote or construct is closed by the end of
// the text (what a safety rule should treat as possibly run), and the reading
// notes it in `ShellScript::complete`. A nesting too deep for the limit is
// not read further and `ShellScript::truncated` says so.
//
// Pure functions over text; any number of calls may run at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/node_blocks.hpp"

namespace brenwick::security {

inline constexpr size_t kMaxShellNesting = 64;

// The tree's own lists: nodes cut from blocks (util/node_blocks.hpp), which a
// line read at once and let go at once takes and gives back cheaply.
template <class T>
using ShellNodes = util::NodeVector<T>;

struct ShellList;

// A piece of a word as the shell expands it, in order. Concatenated, the
// pieces' `text`s are the word's `value`, except that a substitution's piece
// holds no text (its index names it).
struct ShellWordPart {
    enum class Kind {
        Literal,       // characters; `quoted`: quoted or escaped (no tilde, pattern or splitting)
        Parameter,     // $name, $1, $@, ${…} as written
        Substitution,  // $( … ) or ` … `: `substitution` indexes the word's substitution_lists
                       // (npos: nested too deep to be read)
        Process,       // <( … ) or >( … ): `substitution` likewise
        Arithmetic,    // $(( … )) as written
        Array,         // NAME=( … ): the parentheses and what is between them, as written
    };
    Kind kind = Kind::Literal;
    bool quoted = false;  // inside quotes: an expansion's result is not split or matched as a pattern
    std::string text;
    size_t substitution = 0;
};

// One shell word.
struct ShellWord {
    util::NodeString value;  // after quote and backslash removal ($'…' decoded and ended at a NUL, as bash
                        // ends it); expansions kept as written
    // As written: quotes, backslashes and expansions kept. Most words are
    // written as they read: their text is then their value, held once.
    std::string_view text() const { return text_is_value_ ? std::string_view(value) : std::string_view(text_); }
    // Sets the text, once `value` is complete (the text may then be it).
    void set_text(std::string_view written) {
        text_is_value_ = written == std::string_view(value);
        if (text_is_value_) text_.clear();
        else text_.assign(written);
    }
    util::NodeString text_;  // the text where it is not the value
    ShellNodes<ShellWordPart> parts;  // `value` cut into what expansion treats alike
    bool expands = false;  // holds a parameter expansion ($x, ${…}, unquoted or in double quotes),
                           // a command or process substitution, or arithmetic: the value is not
                           // knowable from the text
    bool quoted = false;   // some part was quoted or backslash-escaped
    bool glob = false;     // holds an unquoted *, ? or [ (pathname expansion may change it)
    bool tilde = false;    // begins with an unquoted ~ (tilde expansion applies; value starts with "~")
    bool text_is_value_ = false;  // the text is `value` (beside the flags above: a word stays small)
    // How many command substitutions nest in the word's own $( … ) and ` … ` parts: one for
    // `$(a b)`, one more for each level inside the words of a substitution of one command
    // (`$(a $(b))` is two). A substitution of one plain word (`$(pwd)`) and an empty one do not
    // count; nor do those inside parameter, arithmetic or array parts. 0 for a word not read
    // from text. At most one more than the reader's nesting bound, so it
    // shares the flags' room.
    uint16_t nesting = 0;
    // The inner texts of $( … ), ` … ` (backslash escapes for ` \ $ resolved), <( … ) and >( … ) in
    // the word, read as shell text, in order of opening; substitutions nested in those are read
    // inside their outer one's list. Their texts as written are in `value`.
    ShellNodes<ShellList> substitution_lists;
};

struct ShellRedirect {
    std::string fd;  // the explicit descriptor ("2") or {name} before the operator, as written; may be empty
    std::string op;  // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
    ShellWord target;  // the file, descriptor or here-document delimiter
    // A here-document's body. When its delimiter is unquoted, its expansions run: `body.substitution_lists`
    // lists them and `body.expands` is set. Empty for other operators.
    ShellWord body;
};

// What only some compound commands hold, apart from the command, so that
// the many simple commands carry none of it.
struct ShellCompoundParts {
    std::string name;      // Function: its name; For: the loop variable
    bool has_in = false;   // For: an `in` list was written
    bool select = false;   // For: written as `select` (the variable is what the user picks, or empty)
    std::string arith;     // Arith and ArithFor: the text between the double parentheses
    ShellWord subject;     // Case: the word after `case`
    struct Arm {
        ShellNodes<ShellWord> patterns;
        std::string terminator;  // ";;", ";&", ";;&" or "" at esac
    };
    ShellNodes<Arm> arms;  // Case: one per arm, parallel to the command's `lists`
};

// One command of a pipeline: a simple command or a compound command.
struct ShellCommand {
    enum class Kind {
        Simple,      // assignments, words, redirections
        Subshell,    // ( list )                    lists: [body]
        Group,       // { list; }                   lists: [body]
        If,          // if c; then t; [elif c; then t;]… [else e;] fi   lists: c, t, c, t, …, [e]
        While,       // while c; do b; done         lists: [c, b]
        Until,       // until c; do b; done         lists: [c, b]
        For,         // for name [in items]; do b; done, select likewise; lists: [b]
        ArithFor,    // for (( … )); do b; done     lists: [b]; `arith` holds the header
        Case,        // case subject in arms esac   `subject`; lists: one per arm, `arms` in step
        Function,    // name() body / function name body   lists: [a list holding the body]
        Arith,       // (( … ))                      `arith`
        Conditional, // [[ … ]]                      `words` from "[[" to "]]"
    };
    using Arm = ShellCompoundParts::Arm;
    Kind kind = Kind::Simple;
    // A Subshell started by `coproc`: its standard input is a pipe the line
    // writes to (`>&"${COPROC[1]}"`), as a later pipeline stage's is.
    bool coprocess = false;

    // Simple: leading NAME=value (NAME+=value, NAME[i]=value) words, then the command name and its
    // arguments. Conditional: its words. For: the items after `in` (`has_in` false: "$@").
    ShellNodes<ShellWord> assignments;
    ShellNodes<ShellWord> words;
    ShellNodes<ShellRedirect> redirects;  // the command's own redirections, in order

    ShellNodes<ShellList> lists;  // the compound's lists in source order (see Kind)

    // The name, `in` list, arithmetic text, subject and arms (see
    // ShellCompoundParts): empty for a command that holds none.
    const ShellCompoundParts& compound() const;
    // The same, made when first asked, for the reader that fills it in.
    ShellCompoundParts& compound_to_fill();

private:
    ShellNodes<ShellCompoundParts> compound_;  // none or one
};

struct ShellPipeline {
    enum class Joiner { None, And, Or };  // how it joins the previous pipeline of its and-or chain
    Joiner joiner = Joiner::None;
    bool negated = false;  // a leading "!"
    bool timed = false;    // a leading `time` reserved word
    ShellNodes<ShellCommand> commands;  // the stages; one for a plain command
    // In step with the stages after the first: whether that stage's input joins with "|&"
    // (standard error piped too).
    ShellNodes<unsigned char> stderr_piped;  // bytes: a vector of bool has the larger head
};

// One element of a list: an and-or chain and what ends it.
struct ShellListItem {
    enum class End { None, Semicolon, Newline, Background };
    ShellNodes<ShellPipeline> pipelines;  // joined by their `joiner`s; never empty
    End end = End::None;                   // Background: "&" runs the chain asynchronously;
                                           // None: the end of the text or of the enclosing construct
};

struct ShellList {
    ShellNodes<ShellListItem> items;

    ShellList() = default;
    ShellList(ShellList&&) noexcept = default;
    ShellList& operator=(ShellList&&) noexcept = default;
    ShellList(const ShellList&) = default;
    ShellList& operator=(const ShellList&) = default;
    ~ShellList();
};

// How many lists this thread has let go: a note made of a list by its
// address (what it printed) holds while the count has not moved, since
// until then no list's room can have been taken by another.
uint64_t shell_lists_let_go();

struct ShellScript {
    ShellList list;
    bool complete = true;    // false: a quote or construct was left open, or a token was out of place
    bool truncated = false;  // true: nesting beyond kMaxShellNesting was not read
    // The simple commands read, those of substitutions and compound bodies
    // included (assignments alone not): about as many as a walk visits.
    size_t simple_commands = 0;
};

// Reads `text` as the shell reads a -c string.
ShellScript parse_shell(std::string_view text);

// The one command of a list of one item whose chain is one pipeline of one
// stage (`cmd`, not `a; b`, `a && b` or `a | b`); none otherwise.
const ShellCommand* single_command(const ShellList& list);

}  // namespace brenwick::security
