/*
 * Works out which commands of a shell line decide its exit status, so that their failure becomes
 * the line's. A StatusPath is handed down level by level: item_status for an item of a list,
 * deciding_chain and pipeline_status for its `&&`/`||` pipelines, stage_status for a pipeline's
 * stages, compound_status for the lists inside a group or `if`. Each step takes the enclosing path
 * as `outer`, so the calls must go from the outside in. The options read_set_options gathers
 * change the answer for items (errexit) and stages (pipefail).
 */
#include "security/status_path.hpp"

#include <algorithm>
#include <string>

namespace brenwick::security {
namespace {

using Kind = ShellCommand::Kind;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

// The simple command's words, when it sets no variables: `false`, `exit 1`,
// `echo failed`.
const ShellNodes<ShellWord>* plain_words(const ShellCommand& c) {
    // Null for a command without words too, so callers can read the first word unchecked.
    if (c.kind != Kind::Simple || !c.assignments.empty() || c.words.empty()) return nullptr;
    return &c.words;
}

// Declared ahead because it and pipeline_keeps_failure call each other for nested groups.
bool list_keeps_failure(const ShellList& list);

// `false`, `exit N`/`return N` with a failing N, or a group or subshell
// that only prints and then does one of these.
bool pipeline_keeps_failure(const ShellPipeline& p) {
    if (p.negated || p.commands.size() != 1) return false;
    const ShellCommand& c = p.commands[0];
    if ((c.kind == Kind::Group || c.kind == Kind::Subshell) && !c.lists.empty()) return list_keeps_failure(c.lists[0]);
    const auto* words = plain_words(c);
    if (!words) return false;
    const std::string_view name = (*words)[0].value;
    if (name == "false" && words->size() == 1) return true;
    // `exit 1` qualifies; `exit 256` does not, since it wraps to status 0, nor does a bare `exit`,
    // which has only one word.
    return (name == "exit" || name == "return") && words->size() == 2 &&
           !exits_with_own_status((*words)[1].value, true, (*words)[1].expands);
}

bool list_keeps_failure(const ShellList& list) {
    if (list.items.empty()) return false;
    // Only printing may come before the last item: in `exit 0; exit 1` the second exit is not
    // reached.
    for (size_t i = 0; i + 1 < list.items.size(); ++i) {
        const ShellListItem& item = list.items[i];
        if (item.pipelines.size() != 1 || item.pipelines[0].commands.size() != 1) return false;
        const auto* words = plain_words(item.pipelines[0].commands[0]);
        if (!words || !is_one_of((*words)[0].value, {"echo", "printf"})) return false;
    }
    const ShellListItem& last = list.items.back();
    // Starting a background job gives status 0 at once, whatever the job ends with later.
    return last.pipelines.size() == 1 && last.end != ShellListItem::End::Background &&
           pipeline_keeps_failure(last.pipelines[0]);
}

// `exit $?` hands on the status of the element before it;
// `exit ${PIPESTATUS[0]}` that of the first stage of the pipeline before it.
enum class PassOn { None, Last, FirstStage };
PassOn passes_status_on(const ShellListItem& item) {
    if (item.pipelines.size() != 1 || item.pipelines[0].negated || item.pipelines[0].commands.size() != 1)
        return PassOn::None;
    const auto* words = plain_words(item.pipelines[0].commands[0]);
    if (!words || words->size() != 2 || (*words)[0].value != "exit") return PassOn::None;
    std::string_view arg = (*words)[1].text();
    // Makes `exit "$?"` count like `exit $?`; the size test keeps a lone quote from matching as
    // both ends.
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    if (arg == "$?") return PassOn::Last;
    if (arg == "${PIPESTATUS[0]}") return PassOn::FirstStage;
    return PassOn::None;
}

// `if ! CMD; then <keeps the failure>; fi`: CMD's failure fails the line.
bool negated_guard(const ShellCommand& c) {
    return c.kind == Kind::If && c.lists.size() == 2 && c.lists[0].items.size() == 1 &&
           c.lists[0].items[0].pipelines.size() == 1 && c.lists[0].items[0].pipelines[0].negated &&
           list_keeps_failure(c.lists[1]);
}

}  // namespace

StatusPath item_status(const ShellList& list, size_t i, const StatusPath& outer, const FailureOptions& options) {
    StatusPath p = outer;
    p.after_failure = false;
    const ShellListItem& item = list.items[i];
    if (!outer.decides || item.end == ShellListItem::End::Background) return p.aside();
    size_t last = list.items.size() - 1;
    // In `make; exit $?` the last item only repeats make's status: for i = 0, last drops from 1 to
    // 0, so make is treated as the deciding item. The exit itself (i = 1) still decides as well.
    if (last > 0 && i + 1 == last) {
        const PassOn pass_on = passes_status_on(list.items[last]);
        if (pass_on != PassOn::None) last = i;
        if (pass_on == PassOn::FirstStage) p.pipefail_forced = true;
    }
    if (i == last) return p;
    // With errexit a failing earlier item ends the script, so it decides too. A `!` pipeline does
    // not set errexit off, hence negated_decides is cleared.
    if (options.errexit && !outer.errexit_ignored && item.pipelines.size() == 1) {
        p.negated_decides = false;
        return p;
    }
    return p.aside();
}

// The deciding pipelines are [start, end). `make && ctest || exit 1` gives {0, 2}: the exit only
// keeps the failure and is cut off. `a || b` gives {2, 2}, an empty range, since either side can
// make up for the other; in `a || b && c` only c is left.
DecidingChain deciding_chain(const ShellListItem& item) {
    DecidingChain chain{0, item.pipelines.size()};
    while (chain.end > 1 && item.pipelines[chain.end - 1].joiner == ShellPipeline::Joiner::Or &&
           pipeline_keeps_failure(item.pipelines[chain.end - 1]))
        --chain.end;
    for (size_t j = 0; j < chain.end; ++j)
        if (item.pipelines[j].joiner == ShellPipeline::Joiner::Or) chain.start = j + 1;
    return chain;
}

StatusPath pipeline_status(const ShellListItem& item, size_t k, const DecidingChain& chain, const StatusPath& outer) {
    StatusPath p = outer;
    p.after_failure = k > 0 && item.pipelines[k].joiner == ShellPipeline::Joiner::Or;
    p.conditional = outer.conditional || k > 0;
    // The two flags above are set first because they hold for pipelines that do not decide as
    // well.
    if (!outer.decides) return p;
    if (k < chain.start || k >= chain.end) return p.aside();
    // errexit does not reach into an "&&" chain short of its last command.
    if (k + 1 < chain.end) p.errexit_ignored = true;
    // `!` turns a failure into success, so a negated pipeline decides only where compound_status
    // found an `if !` guard. The permission is then cleared so that nothing nested inside inherits
    // it.
    if (item.pipelines[k].negated && !outer.negated_decides) return p.aside();
    p.negated_decides = false;
    return p;
}

StatusPath stage_status(const ShellPipeline& pipeline, size_t s, const StatusPath& outer,
                        const FailureOptions& options) {
    // Without pipefail a pipeline has its last stage's status: in `make | tee log` make is set
    // aside and tee keeps the outer path.
    const bool every_stage = options.pipefail || outer.pipefail_forced;
    if (!every_stage && s + 1 < pipeline.commands.size()) return outer.aside();
    return outer;
}

StatusPath compound_status(const ShellCommand& c, const StatusPath& outer) {
    StatusPath p = outer;
    if (c.kind == Kind::Simple) return p;
    p.after_failure = false;
    // Groups and subshells run their list unconditionally and end with its status; the body of any
    // other compound may not run at all.
    if (c.kind != Kind::Group && c.kind != Kind::Subshell) p.conditional = true;
    switch (c.kind) {
        case Kind::Group:
        case Kind::Subshell: return p;
        case Kind::If:
            if (outer.decides && negated_guard(c)) {
                p.negated_decides = true;
                return p;
            }
            return p.aside();
        default: return p.aside();
    }
}

void read_set_options(const std::vector<std::string_view>& words, FailureOptions& path) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string_view a = words[i];
        if (a == "--" || a == "-") return;
        if (a.starts_with("--")) continue;  // a shell's long options (--norc)
        if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) return;
        const bool on = a[0] == '-';
        bool named_taken = false;
        for (char c : a.substr(1)) {
            if (c == 'e') path.errexit = on;
            if (c == 'o' && !named_taken && i + 1 < words.size()) {
                named_taken = true;
                // Steps over the option's name. Otherwise in `-o pipefail -e` the word `pipefail`
                // would be taken for the first operand and end the reading before `-e`.
                const std::string_view name = words[++i];
                if (name == "pipefail") path.pipefail = on;
                if (name == "errexit") path.errexit = on;
            }
        }
    }
}

bool exits_with_own_status(std::string_view n, bool given, bool expands) {
    if (!given || expands) return true;
    // Whatever is not plain digits counts as not known to fail. Nine digits at most keeps
    // std::stoul within range even where unsigned long has 32 bits.
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    // The shell keeps only the low eight bits: 256 becomes 0 and gives true, 257 becomes 1 and
    // gives false.
    return std::stoul(std::string(n)) % 256 == 0;
}

}  // namespace brenwick::security
