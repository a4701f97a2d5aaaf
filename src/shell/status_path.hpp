#pragma once
// Which commands of a shell line hand their exit status on to the line's,
// read from the line's structure as bash runs it. The shell walk
// (shell_walk.hpp) carries a `StatusPath` down the tree and stamps every
// command it visits with it, so a decision that asks "does this command's
// failure fail the line" reads the walk's records instead of walking the
// tree again.
//
// A command decides the line when its failure makes the line fail: the last
// element of a list (unless sent to the background), every pipeline of the
// `&&` chain that ends it, not negated, up to a trailing `|| exit 1`,
// `|| false` or `|| { echo failed; exit 1; }` (which keep a failure a
// failure); under errexit every earlier element that is one plain pipeline;
// of a pipeline its last stage, or every stage under pipefail; the element
// before a closing `exit $?` (`exit ${PIPESTATUS[0]}`: as under pipefail),
// `test $? -eq 0` or `s=$?; exit $s`; a job sent to the background right
// before a closing `wait $!`; the condition of `if ! CMD; then exit 1; fi`
// and of `if CMD; then …; else exit 1; fi` (with its branch); and inside a group, a
// subshell, a called function, an eval, alias or `sh -c` text that decides,
// the commands that decide that text. Conditions, loops, `case` arms,
// substitutions, background jobs, trap actions and function bodies where
// they are defined decide nothing.
//
// Pure functions of the tree; any thread.
#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/shell_syntax.hpp"

namespace brenwick::security {

// The shell options that decide which commands can fail a line.
struct FailureOptions {
    bool errexit = false;   // set -e
    bool pipefail = false;  // set -o pipefail
};

struct StatusPath {
    bool decides = true;           // what is read here decides the line
    bool after_failure = false;    // runs only after the one before it in its chain failed (`a || b`)
    bool errexit_ignored = false;  // errexit does not reach here (an `&&` chain short of its end)
    bool pipefail_forced = false;  // every stage decides (`…; exit ${PIPESTATUS[0]}`)
    bool negated_decides = false;  // the next pipeline decides though negated (`if ! CMD; then exit 1; fi`)
    // What is read here may not run (a branch, a loop, a function where it is
    // defined, the right of `&&`/`||`): a `set -e` here is not sure to be on after it.
    bool conditional = false;

    // A path on which nothing decides (a substitution, a trap action).
    StatusPath aside() const {
        StatusPath p = *this;
        p.decides = false;
        p.negated_decides = false;
        return p;
    }
};

// The path of element `i` of `list`, entered on `outer`, under `options`.
StatusPath item_status(const ShellList& list, size_t i, const StatusPath& outer, const FailureOptions& options);
// The pipelines [start, end) of an and-or chain that decide it: after its
// last `||` short of the end, up to a trailing `|| exit 1` and its kin.
struct DecidingChain {
    size_t start = 0;
    size_t end = 0;
};
DecidingChain deciding_chain(const ShellListItem& item);
// The path of pipeline `k` of an and-or chain entered on `outer`.
StatusPath pipeline_status(const ShellListItem& item, size_t k, const DecidingChain& chain, const StatusPath& outer);
// The path of stage `s` of a pipeline entered on `outer`, under `options`.
StatusPath stage_status(const ShellPipeline& pipeline, size_t s, const StatusPath& outer,
                        const FailureOptions& options);
// The path inside a command that is not a simple one (its body, its
// condition), entered on `outer`.
StatusPath compound_status(const ShellCommand& command, const StatusPath& outer);
// `set`'s options (`-e`, `-o pipefail`, `+e`, `-euo pipefail`) read into
// `options`; `words` are the command's words after `set`.
void read_set_options(const std::vector<std::string_view>& words, FailureOptions& options);

// `exit` or `logout` with these operands ends the shell with a status of its
// own, unless the status is a written number that is not 0 modulo 256 (a
// failure either way). `expands`: the operand is an expansion.
bool exits_with_own_status(std::string_view operand, bool given, bool expands);

}  // namespace brenwick::security
