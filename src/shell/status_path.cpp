#include "shell/status_path.hpp"

#include <fmt/format.h>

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
    if (c.kind != Kind::Simple || !c.assignments.empty() || c.words.empty()) return nullptr;
    return &c.words;
}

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
    return (name == "exit" || name == "return") && words->size() == 2 &&
           !exits_with_own_status((*words)[1].value, true, (*words)[1].expands);
}

bool list_keeps_failure(const ShellList& list) {
    if (list.items.empty()) return false;
    for (size_t i = 0; i + 1 < list.items.size(); ++i) {
        const ShellListItem& item = list.items[i];
        if (item.pipelines.size() != 1 || item.pipelines[0].commands.size() != 1) return false;
        const auto* words = plain_words(item.pipelines[0].commands[0]);
        if (!words || !is_one_of((*words)[0].value, {"echo", "printf"})) return false;
    }
    const ShellListItem& last = list.items.back();
    return last.pipelines.size() == 1 && last.end != ShellListItem::End::Background &&
           pipeline_keeps_failure(last.pipelines[0]);
}

// A word as written without the double quotes around it (`"$?"` is `$?`).
std::string_view unquoted_text(const ShellWord& w) {
    std::string_view t = w.text();
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

// The one plain command an element of a list is, if it is one.
const ShellCommand* lone_command(const ShellListItem& item) {
    if (item.pipelines.size() != 1 || item.pipelines[0].negated || item.pipelines[0].commands.size() != 1)
        return nullptr;
    return &item.pipelines[0].commands[0];
}

// `test $? -eq 0`, `[ $? -eq 0 ]`, `test "$?" = 0`: true exactly when the
// status before it was 0, so it hands a failure on as a failure.
bool tests_status_zero(const ShellNodes<ShellWord>& w) {
    const bool brackets = w.size() == 5 && w[0].value == "[" && w[4].value == "]";
    if (!(w.size() == 4 && w[0].value == "test") && !brackets) return false;
    const std::string_view op = w[2].value;
    const std::string_view zero = w[3].value;
    return unquoted_text(w[1]) == "$?" && !w[2].expands && !w[3].expands &&
           (op == "-eq" || op == "=" || op == "==") && zero == "0";
}

// `exit $?` hands on the status of the element before it, and so does
// `test $? -eq 0`; `exit ${PIPESTATUS[0]}` that of the first stage of the
// pipeline before it.
enum class PassOn { None, Last, FirstStage };
PassOn passes_status_on(const ShellListItem& item) {
    const ShellCommand* c = lone_command(item);
    const auto* words = c ? plain_words(*c) : nullptr;
    if (!words) return PassOn::None;
    if (tests_status_zero(*words)) return PassOn::Last;
    if (words->size() != 2 || (*words)[0].value != "exit") return PassOn::None;
    const std::string_view arg = unquoted_text((*words)[1]);
    if (arg == "$?") return PassOn::Last;
    if (arg == "${PIPESTATUS[0]}") return PassOn::FirstStage;
    return PassOn::None;
}

// `s=$?` then `exit $s` (or `exit "$s"`): the status of the element before
// the two, kept in a variable.
bool keeps_then_exits_with(const ShellListItem& keep, const ShellListItem& exit) {
    const ShellCommand* k = lone_command(keep);
    const ShellCommand* e = lone_command(exit);
    if (!k || !e || k->kind != Kind::Simple || !k->words.empty() || k->assignments.size() != 1) return false;
    const std::string_view assignment = k->assignments[0].text();
    const size_t eq = assignment.find('=');
    if (eq == std::string_view::npos || eq == 0 || assignment.substr(eq + 1) != "$?") return false;
    const std::string_view name = assignment.substr(0, eq);
    const auto* words = plain_words(*e);
    if (!words || words->size() != 2 || (*words)[0].value != "exit") return false;
    const std::string_view arg = unquoted_text((*words)[1]);
    return arg == fmt::format("${}", name) || arg == fmt::format("${{{}}}", name);
}

// `wait $!`: the status of the job the element before it sent to the background.
bool waits_for_last_job(const ShellListItem& item) {
    const ShellCommand* c = lone_command(item);
    const auto* words = c ? plain_words(*c) : nullptr;
    return words && words->size() == 2 && (*words)[0].value == "wait" && unquoted_text((*words)[1]) == "$!";
}

// `if ! CMD; then <keeps the failure>; fi`: CMD's failure fails the line.
bool negated_guard(const ShellCommand& c) {
    return c.kind == Kind::If && c.lists.size() == 2 && c.lists[0].items.size() == 1 &&
           c.lists[0].items[0].pipelines.size() == 1 && c.lists[0].items[0].pipelines[0].negated &&
           list_keeps_failure(c.lists[1]);
}

// `if CMD; then …; else <keeps the failure>; fi`: CMD's failure fails the
// line, and on its success what the branch does decides.
bool else_guard(const ShellCommand& c) {
    return c.kind == Kind::If && c.lists.size() == 3 && c.lists[0].items.size() == 1 &&
           c.lists[0].items[0].pipelines.size() == 1 && !c.lists[0].items[0].pipelines[0].negated &&
           c.lists[0].items[0].end != ShellListItem::End::Background && list_keeps_failure(c.lists[2]);
}

}  // namespace

StatusPath item_status(const ShellList& list, size_t i, const StatusPath& outer, const FailureOptions& options) {
    StatusPath p = outer;
    p.after_failure = false;
    const ShellListItem& item = list.items[i];
    size_t last = list.items.size() - 1;
    if (!outer.decides) return p.aside();
    if (item.end == ShellListItem::End::Background)
        return last > 0 && i + 1 == last && waits_for_last_job(list.items[last]) ? p : p.aside();
    if (last > 0 && i + 1 == last) {
        const PassOn pass_on = passes_status_on(list.items[last]);
        if (pass_on != PassOn::None) last = i;
        if (pass_on == PassOn::FirstStage) p.pipefail_forced = true;
    }
    if (last > 1 && i + 2 == last && keeps_then_exits_with(list.items[i + 1], list.items[last])) last = i;
    if (i == last) return p;
    if (options.errexit && !outer.errexit_ignored && item.pipelines.size() == 1) {
        p.negated_decides = false;
        return p;
    }
    return p.aside();
}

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
    if (!outer.decides) return p;
    if (k < chain.start || k >= chain.end) return p.aside();
    // errexit does not reach into an "&&" chain short of its last command.
    if (k + 1 < chain.end) p.errexit_ignored = true;
    if (item.pipelines[k].negated && !outer.negated_decides) return p.aside();
    p.negated_decides = false;
    return p;
}

StatusPath stage_status(const ShellPipeline& pipeline, size_t s, const StatusPath& outer,
                        const FailureOptions& options) {
    const bool every_stage = options.pipefail || outer.pipefail_forced;
    if (!every_stage && s + 1 < pipeline.commands.size()) return outer.aside();
    return outer;
}

StatusPath compound_status(const ShellCommand& c, const StatusPath& outer) {
    StatusPath p = outer;
    if (c.kind == Kind::Simple) return p;
    p.after_failure = false;
    if (c.kind != Kind::Group && c.kind != Kind::Subshell) p.conditional = true;
    switch (c.kind) {
        case Kind::Group:
        case Kind::Subshell: return p;
        case Kind::If:
            if (outer.decides && negated_guard(c)) {
                p.negated_decides = true;
                return p;
            }
            if (outer.decides && else_guard(c)) return p;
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
                const std::string_view name = words[++i];
                if (name == "pipefail") path.pipefail = on;
                if (name == "errexit") path.errexit = on;
            }
        }
    }
}

bool exits_with_own_status(std::string_view n, bool given, bool expands) {
    if (!given || expands) return true;
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return std::stoul(std::string(n)) % 256 == 0;
}

}  // namespace brenwick::security
