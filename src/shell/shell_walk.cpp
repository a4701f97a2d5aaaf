#include "shell/shell_walk.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shell/shell_names.hpp"
#include "shell/shell_expand.hpp"
#include "shell/status_path.hpp"
#include "shell/word_set.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

Places::Places(Where w) : list_(std::make_shared<std::vector<Where>>(1, std::move(w))) {}

Places Places::unknown() {
    // One shared list: an unknown place is made at nearly every call the walk follows.
    static const Places place(Where{Where::Kind::Unknown, {}});
    return place;
}

const std::vector<Where>& Places::list() const {
    static const std::vector<Where> none;
    return list_ ? *list_ : none;
}

std::vector<Where>& Places::own() {
    if (!list_) {
        list_ = std::make_shared<std::vector<Where>>();
    } else if (list_.use_count() > 1) {
        list_ = std::make_shared<std::vector<Where>>(*list_);
    }
    return *list_;
}

void Places::add(const Where& w) {
    const auto& l = list();
    if (std::find(l.begin(), l.end(), w) != l.end()) return;
    if (l.size() >= kMaxPlaces) {
        *this = unknown();
        return;
    }
    own().push_back(w);
}

void Places::add(const Places& other) {
    if (other.list_ == list_) return;  // the same shared list: nothing new
    if (!list_) {
        list_ = other.list_;
        return;
    }
    for (const auto& w : other.list()) add(w);
}

bool Places::same_as(const Places& other) const {
    if (other.list_ == list_) return true;
    const auto& mine = list();
    const auto& theirs = other.list();
    if (mine.size() != theirs.size()) return false;
    for (const auto& w : theirs) {
        if (std::find(mine.begin(), mine.end(), w) == mine.end()) return false;
    }
    return true;
}

std::string_view command_base_name(std::string_view w) {
    size_t s = w.rfind('/');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    s = w.rfind('\\');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    return w;
}

namespace {

using Kind = ShellCommand::Kind;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

Places join(Places a, const Places& b) {
    a.add(b);
    return a;
}

// Where the shell may stand after a command, split by its exit status: `&&`
// goes on from `ok`, `||` from `fail`, and any other separator from both.
// Most commands go on from the same places whatever their status: such a
// flow holds them once, for a copy of places costs two atomic steps and the
// walk makes flows at every command.
class Flow {
public:
    Flow() = default;
    Flow(Places ok, Places fail) : ok_(std::move(ok)), fail_(std::move(fail)) {}
    static Flow same(const Places& p) {
        Flow f;
        f.ok_ = p;
        f.same_ = true;
        return f;
    }
    const Places& ok() const { return ok_; }
    const Places& fail() const { return same_ ? ok_ : fail_; }
    Places any() const { return same_ ? ok_ : join(ok_, fail_); }
    // `!`: success and failure change places.
    void negate() {
        if (!same_) std::swap(ok_, fail_);
    }
    void add_to_both(const Places& p) {
        ok_.add(p);
        if (!same_) fail_.add(p);
    }

private:
    Places ok_;
    Places fail_;
    bool same_ = false;  // `fail_` is unused: failing goes on from `ok_` too
};

// Folders below a place that are followed one by one; a deeper place counts
// as unknown (no command goes this deep, and places stay cheap to copy).
constexpr size_t kMaxTrackedDepth = 64;

// Walks `relative` (no leading '/') from `where` as `cd` does: logically,
// ".." taking away the last folder named.
// Above the starting folder, when where it lies is known, the walk goes on
// from its absolute place.
Where walk_relative(Where where, std::string_view relative, const std::filesystem::path& origin = {}) {
    for (size_t start = 0; start <= relative.size() && where.kind != Where::Kind::Outside;) {
        size_t slash = std::min(relative.find('/', start), relative.size());
        std::string_view c = relative.substr(start, slash - start);
        start = slash + 1;
        if (c.empty() || c == ".") continue;
        if (c != "..") {
            where.components.emplace_back(c);
            continue;
        }
        if (!where.components.empty()) {
            where.components.pop_back();
        } else if (where.kind == Where::Kind::Workspace && origin.is_absolute()) {
            where.kind = Where::Kind::Absolute;
            where.above_start = true;
            for (const auto& c : origin.relative_path()) {
                if (!c.empty()) where.components.push_back(c.native());
            }
            if (!where.components.empty()) where.components.pop_back();
        } else if (where.kind == Where::Kind::Workspace) {
            where.kind = Where::Kind::Outside;  // above the starting folder
        }
    }
    if (where.components.size() > kMaxTrackedDepth) return Where{Where::Kind::Unknown, {}};
    return where;
}

// Commands examined before loops and calls stop being followed pass by pass
// and every place counts as unknown: the walk stays linear in its input.
constexpr size_t kVisitBudget = 1u << 14;
// A function bash calls in place of any program it cannot find.
constexpr std::string_view kNotFoundHandler = "command_not_found_handle";
constexpr size_t kTextBytesPerVisit = 256;
// Passes over a loop body before its places are taken as unknown.
constexpr size_t kLoopPasses = 3;
// Readings of wrapper options that may or may not take a value.
constexpr int kWrapperForks = 16;
// How bash names a function it exports in the environment: BASH_FUNC_f%%.
constexpr std::string_view kExportedFunctionHead = "BASH_FUNC_";
constexpr std::string_view kExportedFunctionTail = "%%";

// Wrapper options that may take a value ("sudo -u root", "ionice -c 3",
// "exec -a name", "sudo --user root"). Whether one does depends on the
// wrapper, so both readings are tried: a command hidden behind either one is
// still found. A value written into the option ("--user=root") is its own.
bool may_take_value(std::string_view opt) {
    if (opt == "--") return false;
    if (opt.starts_with("--")) return opt.find('=') == std::string_view::npos;
    return opt.size() == 2;
}

// Programs that run the rest of their words as a command, after their
// options and a fixed number of operands of their own (timeout's duration,
// taskset's mask, flock's lock file, chrt's priority, chroot's folder).
struct Wrapper {
    std::string_view name;
    size_t operands;
    // Options whose value is a shell command string (flock -c 'cmd').
    std::initializer_list<std::string_view> command_options;
};

const Wrapper kWrappers[] = {
    {"env", 0, {}},         {"nice", 0, {}},      {"time", 0, {}},      {"exec", 0, {}},
    {"sudo", 0, {}},        {"doas", 0, {}},      {"nohup", 0, {}},     {"xargs", 0, {}},
    {"ionice", 0, {}},      {"strace", 0, {}},    {"ltrace", 0, {}},    {"stdbuf", 0, {}},
    {"command", 0, {}},     {"busybox", 0, {}},   {"builtin", 0, {}},   {"setsid", 0, {}},
    {"unshare", 0, {}},     {"setpriv", 0, {}},   {"nsenter", 0, {}},   {"pkexec", 0, {}},
    {"timeout", 1, {}},     {"taskset", 1, {}},   {"chrt", 1, {}},      {"chroot", 1, {}},
    {"flock", 1, {"-c", "--command"}},
};

// Every command name is looked up: one hashed look-up, not a comparison per wrapper.
const Wrapper* find_wrapper(std::string_view base) {
    static const WordSet names = names_of(kWrappers, [](const Wrapper& w) { return w.name; });
    const size_t at = names.index_of(base);
    return at == WordSet::kNotFound ? nullptr : &kWrappers[at];
}

// What the walk does at a command past its wrappers, by its base name.
enum class Role {
    Other,             // nothing more: the command is only visited
    Shell,             // a shell: its words are read for a command string or a script
    Eval,              // its words are read as shell text
    Source,            // source, .: a script run in this shell
    Trap,              // an action run later
    CommandString,     // su -c, script -c, sg: a shell's command string
    Mapfile,           // mapfile, readarray: sets an array; -C runs a callback
    Shopt,             // shell options that change aliases, cd and expansion
    Alias,             // defines aliases
    SetsState,         // builtins that set variables or options the expansion follows
    ChangesDirectory,  // cd, pushd, popd
    LoopExit,          // break, continue
    Return,            // return
    Hash,              // hash, enable: what a name runs
    Find,              // find: what its -exec, -execdir, -ok and -okdir run
};

// One table, so that the names most commands have cost one look-up.
Role role_of(std::string_view base) {
    struct Named {
        std::string_view name;
        Role role;
    };
    static constexpr Named kRoles[] = {
        {"eval", Role::Eval},         {"source", Role::Source},
        {".", Role::Source},          {"trap", Role::Trap},          {"su", Role::CommandString},
        {"runuser", Role::CommandString}, {"sg", Role::CommandString}, {"script", Role::CommandString},
        {"mapfile", Role::Mapfile},   {"readarray", Role::Mapfile},  {"shopt", Role::Shopt},
        {"alias", Role::Alias},       {"set", Role::SetsState},      {"declare", Role::SetsState},
        {"typeset", Role::SetsState}, {"local", Role::SetsState},    {"export", Role::SetsState},
        {"readonly", Role::SetsState}, {"read", Role::SetsState},    {"unset", Role::SetsState},
        {"printf", Role::SetsState},  {"shift", Role::SetsState},    {"getopts", Role::SetsState},
        {"let", Role::SetsState},     {"cd", Role::ChangesDirectory}, {"pushd", Role::ChangesDirectory},
        {"popd", Role::ChangesDirectory}, {"break", Role::LoopExit}, {"continue", Role::LoopExit},
        {"return", Role::Return},     {"hash", Role::Hash},          {"enable", Role::Hash},
        {"find", Role::Find},
        // fish and busybox's sh take a command string too; fish's text is
        // read as sh's, which follows what it runs.
        {"fish", Role::Shell},        {"busybox-sh", Role::Shell},
    };
    static const WordSet names = names_of(kRoles, [](const Named& r) { return r.name; });
    if (is_shell_program(base)) return Role::Shell;
    const size_t at = names.index_of(base);
    return at == WordSet::kNotFound ? Role::Other : kRoles[at].role;
}

// Programs and builtins that change no file (unless redirected): a file a
// later command reads from disk is, after them, the file as it stands now.
bool writes_no_file(std::string_view base) {
    static const WordSet names = {
        "cd",     "pushd",    "popd",  "source", ".",        "export", "set",     "shopt",    "alias", "unalias",
        "unset",  "hash",     "true",  "false",  ":",        "echo",   "printf",  "test",     "[",     "[[",
        "local",  "declare",  "typeset", "readonly", "return", "type", "command", "pwd",      "basename",
        "dirname", "exit",    "read",  "shift",  "getopts",  "let",    "umask",   "trap",     "builtin",
        "cat",    "ls",       "grep",  "head",   "tail",     "wc",     "realpath", "readlink", "stat",  "which",
        "mapfile", "readarray",
    };
    return names.contains(base);
}

// find's words that make or change files.
bool find_writes(std::string_view w) {
    static const WordSet words = {"-delete", "-exec",    "-execdir", "-ok",  "-okdir",
                                  "-fprint", "-fprint0", "-fprintf", "-fls"};
    return words.contains(w);
}

// Whether a visited command itself changes no file (its redirections aside):
// a builtin or program that writes none, find and `git ls-files` or
// `git rev-parse` reading, a function call or a wrapper (what they run is
// walked on its own).
bool changes_no_file(const WalkedCommand& c, bool wrapper) {
    if (!c.name_known()) return false;
    if (c.renamed || wrapper) return true;
    if (c.program == "find")
        return std::none_of(c.fields.begin(), c.fields.end(), [](const WalkField& f) { return !f.known || find_writes(f.value); });
    if (c.program == "git")
        return c.fields.size() > 1 && c.fields[1].known && is_one_of(c.fields[1].value, {"ls-files", "rev-parse"});
    return writes_no_file(c.program);
}

// Whether a command makes only entries the line names, each whole: mkdir
// or touch of words it spells out with no blank, quote, backslash or
// newline, and no redirection.
bool makes_whole_names(const WalkedCommand& c, const ShellCommand& node) {
    if (!c.name_known() || !is_one_of(c.program, {"mkdir", "touch"}) || !node.redirects.empty()) return false;
    return std::all_of(c.fields.begin() + 1, c.fields.end(), [](const WalkField& f) {
        return f.known && !f.from_pattern && f.value.find_first_of(" \t\n'\"\\") == std::string::npos;
    });
}

// Whether a redirection may write a file: output to anything but /dev/null.
// (`2>&1` and `>&-` only copy or close a descriptor.)
bool redirect_writes(const ShellRedirect& r) {
    if (r.op.find('>') == std::string::npos) return false;
    const std::string_view t = r.target.value;
    if (r.target.expands) return true;
    if (r.op == ">&" && (t == "-" || (!t.empty() && std::all_of(t.begin(), t.end(), [](char ch) {
                                           return ch >= '0' && ch <= '9';
                                       }))))
        return false;
    return t != "/dev/null";
}

// Names by which a script file is the shell's own standard input.
bool names_standard_input(std::string_view path) {
    return is_one_of(path, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-"});
}

class Walker {
public:
    Walker(const ShellEnvironment& env, CommandVisitor& visitor, NestedScripts* nested = nullptr)
        : expander_(env), visitor_(visitor), start_(env.start), parsed_(nested != nullptr ? *nested : own_parsed_) {}

    // `read`, when given, is the caller's reading of `line`: it is walked
    // instead of reading the line again.
    WalkOutcome run(std::string_view line, const ShellScript* read = nullptr) {
        if (read != nullptr) given_ = {line, read};
        expander_.budget_for(line.size());
        Places start(Where{});
        Places end = text(line, start, 0, /*same_shell=*/true, false).any();
        // Trap actions run later, from wherever the shell then stands.
        StatusScope traps(status_, status_.aside());
        for (size_t i = 0; i < traps_.size() && !stop_; ++i) {
            auto [action, at] = traps_[i];  // copied: a trap may set another one
            text(action, join(at, end), 1, /*same_shell=*/true, false);
        }
        if (stopped_) return WalkOutcome::Stopped;
        if (unread_) return WalkOutcome::Unread;
        return WalkOutcome::Finished;
    }

private:
    ShellExpander expander_;
    CommandVisitor& visitor_;
    const std::filesystem::path start_;
    bool stop_ = false;
    bool stopped_ = false;
    size_t commands_visited_ = 0;  // commands handed to the visitor so far
    // A command walked so far may have changed a file: a script file it
    // names is no longer read from disk as it stands.
    bool may_have_written_ = false;
    bool names_may_split_ = false;  // see WalkedCommand::names_may_have_split
    size_t sourced_bytes_ = 0;      // script files read for `source` so far
    size_t defining_ = 0;  // function bodies being walked where they are defined
    bool unread_ = false;
    bool cdpath_ = false;  // CDPATH was set: a relative `cd` may go anywhere
    bool physical_ = false;  // `set -P`: a `cd` leads where its links lead
    bool aliases_on_ = false;
    std::vector<std::string> made_links_;  // links the line made (`note_links`)
    bool links_unknown_ = false;
    size_t visits_ = 0;
    size_t substitution_depth_ = 0;
    NestedScripts own_parsed_;
    NestedScripts& parsed_;  // nested texts read once: the caller's, or the walk's own

    // A nested text's tree, read the first time it is asked for.
    const ShellScript& nested_script(std::string_view source) {
        std::string key(source);
        auto it = parsed_.find(key);
        if (it == parsed_.end()) it = parsed_.emplace(std::move(key), std::make_unique<ShellScript>(parse_shell(source))).first;
        return *it->second;
    }
    std::pair<std::string_view, const ShellScript*> given_{};              // the caller's own reading
    std::unordered_map<std::string, const ShellCommand*> functions_;
    uint64_t function_changes_ = 0;  // functions defined, or defined again with another body
    std::unordered_map<std::string, std::string> aliases_;
    std::vector<std::string> calling_;  // functions being followed (recursion)
    std::vector<std::string> expanding_aliases_;
    std::unordered_set<std::string> followed_from_unknown_;
    std::vector<std::pair<std::string, Places>> traps_;
    std::vector<Places> loop_exits_;      // places at a break/continue, per enclosing loop
    std::vector<Places> function_exits_;  // places at a return, per function being followed
    StatusPath status_;                   // how what is walked now reaches the line's status
    FailureOptions options_;              // the shell's errexit and pipefail
    FailureOptions child_options_;        // those a shell about to be read was started with
    std::unordered_set<std::string> renamed_;  // names `hash -p` or BASH_CMDS/BASH_ALIASES gave a meaning
    bool all_renamed_ = false;                 // any name may run something else

    // Sets the status path for what is walked while it lives.
    struct StatusScope {
        StatusScope(StatusPath& path, const StatusPath& now) : path_(path), saved_(path) { path_ = now; }
        StatusScope(const StatusScope&) = delete;
        StatusScope& operator=(const StatusScope&) = delete;
        ~StatusScope() { path_ = saved_; }

    private:
        StatusPath& path_;
        StatusPath saved_;
    };

    // What a stage of a pipeline is, for the commands it runs. A command
    // inside a stage that a pipe feeds (in a group, a subshell, a function,
    // eval or `sh -c` text, a substitution) inherits that input.
    struct Stage {
        size_t index = 0;
        size_t count = 1;
        bool piped_input = false;
        std::optional<std::string> piped_text;  // what the previous stage prints, when the text tells
        const ShellCommand* feeder = nullptr;   // the previous stage's command, when there is one
    };
    Stage inner_stage() const { return Stage{0, 1, stage_.piped_input, stage_.piped_text, stage_.feeder}; }
    Stage stage_;

    bool saturated() const { return visits_ > kVisitBudget; }

    // Reads shell text and walks it. In its own shell (sh -c, a substitution)
    // nothing it does moves the caller.
    // `child`, when given, makes the text a shell of its own process
    // (`sh -c`): it sees only what is exported, with these `$0` and
    // positional parameters (none: unknown).
    using ChildArguments = std::optional<std::vector<std::string>>;
    struct ChildShell {
        ChildArguments arguments;
        bool bash = false;  // the shell is bash (else a POSIX sh: no braces, arrays, bash's echo, …)
    };
    Flow text(const std::string_view source, const Places& in, size_t depth, bool same_shell, bool substitution,
              const ChildShell* child = nullptr) {
        if (stop_) return Flow::same(in);
        visits_ += 1 + source.size() / kTextBytesPerVisit;  // reading costs like commands do
        // The line itself (the same text, not an equal one) is the caller's reading.
        const bool given = source.data() == given_.first.data() && source.size() == given_.first.size();
        const ShellScript* read = given ? given_.second : nullptr;
        if (read == nullptr) read = &nested_script(source);
        const ShellScript& script = *read;
        // Text nested deeper than is read (or than the reader reads) is not
        // trusted unread, unless it could not run at all: a construct left
        // open is a syntax error to the shell.
        if (script.truncated || (depth > kMaxWalkTextDepth && script.complete && !script.list.items.empty())) {
            unread_ = true;
            stop_ = true;
            return Flow::same(in);
        }
        if (depth > kMaxWalkTextDepth) return Flow::same(in);
        const Stage saved = stage_;
        stage_ = inner_stage();
        if (substitution) ++substitution_depth_;
        StatusScope status(status_, substitution ? status_.aside() : status_);
        const FailureOptions options = options_;
        if (child) {
            options_ = child_options_;  // a shell of its own starts with its own
            child_options_ = FailureOptions{};
        }
        ExpansionScope scope = same_shell ? ExpansionScope::None
                               : child    ? expander_.enter_child_shell(child->arguments, child->bash)
                                          : expander_.enter_subshell();
        Flow f = list(script.list, in, depth);
        if (child) options_ = options;
        if (!same_shell) expander_.leave_subshell(scope);
        if (substitution) --substitution_depth_;
        stage_ = saved;
        return same_shell ? f : Flow::same(in);
    }

    // Substitutions run in shells of their own: what they do stays there.
    void substitution_lists(const ShellWord& w, const Places& in, size_t depth) {
        if (w.substitution_lists.empty()) return;
        StatusScope status(status_, status_.aside());
        const Stage saved = stage_;
        stage_ = inner_stage();
        ++substitution_depth_;
        ExpansionScope scope = expander_.enter_subshell();
        for (const auto& l : w.substitution_lists) list(l, in, depth);
        expander_.leave_subshell(scope);
        --substitution_depth_;
        stage_ = saved;
    }

    void redirect_substitutions(const ShellNodes<ShellRedirect>& redirects, const Places& in, size_t depth) {
        for (const auto& r : redirects) {
            substitution_lists(r.target, in, depth);
            substitution_lists(r.body, in, depth);
        }
    }

    Flow list(const ShellList& l, const Places& in, size_t depth) {
        // Where the next item starts: `in` until an item moved on. The
        // places are shared lists with counts: a copy taken for nothing
        // costs two atomic steps at every command.
        Places moved;
        const Places* cur = &in;
        std::optional<Flow> last;
        const StatusPath entry = status_;
        for (size_t i = 0; i < l.items.size(); ++i) {
            const ShellListItem& item = l.items[i];
            if (stop_) break;
            StatusScope status(status_, item_status(l, i, entry, options_));
            if (item.end == ShellListItem::End::Background) {
                ExpansionScope scope = expander_.enter_subshell();
                and_or(item, *cur, depth);
                expander_.leave_subshell(scope);
                last = Flow::same(*cur);  // it runs in a shell of its own
            } else {
                Flow f = and_or(item, *cur, depth);
                moved = f.any();
                cur = &moved;
                last = std::move(f);
            }
        }
        return last ? std::move(*last) : Flow::same(in);
    }

    Flow and_or(const ShellListItem& item, const Places& in, size_t depth) {
        if (item.pipelines.empty()) return Flow::same(in);
        const StatusPath entry = status_;
        const DecidingChain chain = deciding_chain(item);
        Flow f;
        {
            StatusScope status(status_, pipeline_status(item, 0, chain, entry));
            f = pipeline(item.pipelines[0], in, depth);
        }
        for (size_t k = 1; k < item.pipelines.size(); ++k) {
            const ShellPipeline& p = item.pipelines[k];
            StatusScope status(status_, pipeline_status(item, k, chain, entry));
            // What runs only on one outcome may or may not have set what it sets.
            expander_.begin_conditional();
            if (p.joiner == ShellPipeline::Joiner::Or) {
                Flow g = pipeline(p, f.fail(), depth);
                f = Flow{join(f.ok(), g.ok()), g.fail()};
            } else {
                Flow g = pipeline(p, f.ok(), depth);
                f = Flow{g.ok(), join(f.fail(), g.fail())};
            }
            expander_.end_conditional();
        }
        return f;
    }

    Flow pipeline(const ShellPipeline& p, const Places& in, size_t depth) {
        Flow f;
        const Stage saved = stage_;
        const StatusPath entry = status_;
        if (p.commands.size() == 1) {
            stage_ = inner_stage();
            f = command(p.commands[0], in, depth);
        } else {
            // Each stage runs in a shell of its own from the same place (the
            // last one may run in this shell: its moves are kept too).
            Places after = in;
            for (size_t s = 0; s < p.commands.size() && !stop_; ++s) {
                stage_ = Stage{s, p.commands.size(), s > 0 || saved.piped_input, saved.piped_text, saved.feeder};
                StatusScope status(status_, stage_status(p, s, entry, options_));
                if (s > 0) {
                    // A file the stage before prints is read as a list only for a list's reader.
                    const bool lists = reads_a_list(p.commands[s]);
                    if (lists) expander_.begin_list();
                    stage_.piped_text = expander_.printed_text(p.commands[s - 1], in);
                    if (lists) expander_.end_list();
                    stage_.feeder = &p.commands[s - 1];
                }
                const bool last = s + 1 == p.commands.size();
                ExpansionScope scope = last ? ExpansionScope::None : expander_.enter_subshell();
                // The last stage runs in this shell only under lastpipe:
                // what it sets may or may not be there after it.
                if (last) expander_.begin_conditional();
                after.add(command(p.commands[s], in, depth).any());
                if (last) expander_.end_conditional();
                if (!last) expander_.leave_subshell(scope);
            }
            f = Flow::same(after);
        }
        stage_ = saved;
        if (p.negated) f.negate();
        return f;
    }

    Flow command(const ShellCommand& c, const Places& in, size_t depth) {
        if (stop_) return Flow::same(in);
        ++visits_;
        redirect_substitutions(c.redirects, in, depth);
        StatusScope status(status_, compound_status(c, status_));
        switch (c.kind) {
            case Kind::Simple: return simple(c, in, depth);
            case Kind::Subshell: {
                if (c.lists.empty()) return Flow::same(in);
                ExpansionScope scope = expander_.enter_subshell();
                const Stage outer = stage_;
                // What the line writes to a coprocess is text whose source only running can tell.
                if (c.coprocess) stage_ = Stage{0, 1, true, std::nullopt};
                const FailureOptions options = options_;
                list(c.lists[0], in, depth);
                options_ = options;  // a subshell's `set` stays there
                stage_ = outer;
                expander_.leave_subshell(scope);
                return Flow::same(in);
            }
            case Kind::Group: return c.lists.empty() ? Flow::same(in) : list(c.lists[0], in, depth);
            case Kind::If: return if_command(c, in, depth);
            case Kind::While:
            case Kind::Until: return loop(c, in, depth);
            case Kind::For:
            case Kind::ArithFor:
                for (const auto& w : c.words) substitution_lists(w, in, depth);
                if (c.kind == Kind::ArithFor) {
                    arith_text(c.compound().arith, in, depth);
                    expander_.arithmetic(c.compound().arith);
                }
                if (c.kind == Kind::For) {
                    std::shared_ptr<const std::vector<WalkField>> sources;
                    expander_.begin_list();
                    auto values = loop_values(c, in, &sources);
                    expander_.end_list();
                    // A list known to hold no word (an empty list file): the body never runs.
                    if (values && values->empty()) return Flow::same(in);
                    expander_.assign_from_list(c.compound().name, values, std::move(sources));
                }
                return loop(c, in, depth);
            case Kind::Case: return case_command(c, in, depth);
            case Kind::Function: {
                // Walked where it is written, with what it will be called
                // with unknown and nothing it sets kept; followed again
                // where it is called.
                const std::string& name = c.compound().name;
                if (auto [it, added] = functions_.try_emplace(name, &c); added || it->second != &c) {
                    it->second = &c;
                    ++function_changes_;
                }
                if (name == kNotFoundHandler) all_renamed_ = true;
                expander_.define_function(name);
                if (c.lists.empty()) return Flow::same(in);
                ExpansionScope scope = expander_.enter_subshell();
                expander_.begin_call(std::nullopt);
                ++defining_;
                list(c.lists[0], in, depth);
                --defining_;
                expander_.end_call();
                expander_.leave_subshell(scope);
                return Flow::same(in);
            }
            case Kind::Arith:
                arith_text(c.compound().arith, in, depth);
                expander_.arithmetic(c.compound().arith);
                return Flow::same(in);
            case Kind::Conditional:
                for (const auto& w : c.words) substitution_lists(w, in, depth);
                return Flow::same(in);
        }
        return Flow::same(in);
    }

    // The values a `for` variable takes, when the text tells them all; a
    // `select` variable may also be left empty. A list that holds patterns
    // is also handed back whole in `sources` (what each value came from).
    std::optional<std::vector<std::string>> loop_values(const ShellCommand& c, const Places& in,
                                                        std::shared_ptr<const std::vector<WalkField>>* sources) {
        std::vector<std::string> out;
        if (c.compound().has_in) {
            auto readings = expander_.expand_words(c.words, in);
            for (const auto& r : readings) {
                // A list of patterns, or of more words than a variable's
                // values are followed: each word is judged where it is used.
                if (!std::any_of(r.begin(), r.end(), [](const WalkField& f) { return f.from_pattern; }) &&
                    r.size() <= kMaxValueAlternatives)
                    continue;
                auto all = std::make_shared<std::vector<WalkField>>();
                for (const auto& each : readings) all->insert(all->end(), each.begin(), each.end());
                // They stand for a word of another command later: each
                // holds its own text.
                for (auto& f : *all) {
                    if (!f.written_is_word) continue;
                    f.written = c.words[f.word].value;
                    f.written_is_word = false;
                }
                *sources = std::move(all);
                break;
            }
            if (readings.size() != 1) return std::nullopt;
            for (const auto& f : readings[0]) {
                if (!f.known) return std::nullopt;
                out.push_back(f.value);
            }
        } else {
            ShellWord all;
            all.value = "\"$@\"";
            all.set_text(all.value);
            all.parts.push_back(ShellWordPart{.kind = ShellWordPart::Kind::Parameter, .quoted = true, .text = "$@"});
            all.expands = all.quoted = true;
            auto readings = expander_.expand_words({all}, in);
            if (readings.size() != 1) return std::nullopt;
            for (const auto& f : readings[0]) {
                if (!f.known) return std::nullopt;
                out.push_back(f.value);
            }
        }
        if (out.empty()) return out;  // the body does not run: nothing to follow
        if (c.compound().select) out.emplace_back();
        return out;
    }

    // Arithmetic text may hold command substitutions ($(( $(cmd) + 1 ))).
    void arith_text(const std::string& arith, const Places& in, size_t depth) {
        // Read as the text of a word in double quotes, and kept with the
        // nested texts: the commands of its substitutions are recorded by the
        // words of the tree they stand in.
        const ShellScript& probe = nested_script("\"" + arith + "\"");
        for (const auto& item : probe.list.items)
            for (const auto& p : item.pipelines)
                for (const auto& c : p.commands)
                    for (const auto& w : c.words) substitution_lists(w, in, depth);
    }

    Flow if_command(const ShellCommand& c, const Places& in, size_t depth) {
        Places not_taken = in;
        Places out;
        size_t i = 0;
        expander_.begin_conditional();
        for (; i + 1 < c.lists.size(); i += 2) {
            Flow cond = list(c.lists[i], not_taken, depth);
            out.add(list(c.lists[i + 1], cond.ok(), depth).any());
            not_taken = cond.fail();
        }
        if (i < c.lists.size()) {
            Flow cond = list(c.lists[i], not_taken, depth);  // an else branch, or a condition left open
            out.add(cond.any());
        } else {
            out.add(not_taken);
        }
        expander_.end_conditional();
        return Flow::same(out);
    }

    Flow case_command(const ShellCommand& c, const Places& in, size_t depth) {
        const auto& arms = c.compound().arms;
        substitution_lists(c.compound().subject, in, depth);
        Places out = in;
        Places fall_through;
        expander_.begin_conditional();
        for (size_t i = 0; i < c.lists.size(); ++i) {
            if (i < arms.size()) {
                for (const auto& pattern : arms[i].patterns) substitution_lists(pattern, in, depth);
            }
            Places start = join(in, fall_through);
            Places after = list(c.lists[i], start, depth).any();
            out.add(after);
            fall_through = i < arms.size() && arms[i].terminator != ";;" ? after : Places();
        }
        expander_.end_conditional();
        return Flow::same(out);
    }

    // A loop body may run any number of times: it is followed until the
    // places it may start from stop growing, then from an unknown place.
    Flow loop(const ShellCommand& c, const Places& in, size_t depth) {
        const bool has_condition = c.kind == Kind::While || c.kind == Kind::Until;
        const ShellList* cond = has_condition && !c.lists.empty() ? &c.lists[0] : nullptr;
        const ShellList* body = c.lists.empty() ? nullptr : &c.lists.back();
        if (has_condition && c.lists.size() < 2) body = nullptr;
        // `while read -r d` over a text the walk holds: d takes each line.
        const std::optional<ReadLines> reads = c.kind == Kind::While && cond ? read_lines(c, *cond, in) : std::nullopt;
        // Past the budget one pass from an unknown place stands for them all.
        Places entry = saturated() ? join(in, Places::unknown()) : in;
        Places out;
        loop_exits_.emplace_back();
        expander_.begin_conditional();
        for (size_t pass = 0; !stop_; ++pass) {
            const bool last_pass = saturated();
            const uint64_t functions_before = function_changes_;
            Places body_in = entry;
            out.add(entry);
            if (cond) {
                Flow f = list(*cond, entry, depth);
                if (reads) expander_.assign_from_list(reads->name, reads->values, reads->sources);
                body_in = c.kind == Kind::While ? f.ok() : f.fail();
                out.add(f.any());
            }
            Places after = body ? list(*body, body_in, depth).any() : body_in;
            out.add(after);
            out.add(loop_exits_.back());
            Places next = join(join(entry, after), loop_exits_.back());
            // A function the pass defined or changed runs, by its name, in
            // the next pass (a call before its definition in the body): the
            // body is followed again, within the passes' bound.
            const bool redefined = function_changes_ != functions_before && pass + 1 < kLoopPasses;
            if ((next.same_as(entry) && !redefined) || last_pass) break;
            if (pass + 1 >= kLoopPasses || saturated()) next = join(next, Places::unknown());
            entry = next;
        }
        expander_.end_conditional();
        out.add(loop_exits_.back());
        loop_exits_.pop_back();
        return Flow::same(out);
    }

    // A command that reads its standard input as a list of words or lines:
    // xargs, a `while` loop, mapfile.
    static bool reads_a_list(const ShellCommand& c) {
        if (c.kind == Kind::While) return true;
        if (c.kind != Kind::Simple || c.words.empty() || c.words[0].expands) return false;
        return is_one_of(c.words[0].value, {"xargs", "mapfile", "readarray"});
    }

    // A `while` whose condition is `read -r NAME` alone (no other option, no
    // assignment before it but an empty IFS, else IFS as bash starts with
    // it) reading a text the walk holds: the lines the body runs for (those
    // a newline ends), with the blanks around each trimmed as read trims
    // them under bash's IFS, kept under an empty one.
    struct ReadLines {
        std::string name;
        std::optional<std::vector<std::string>> values;
        std::shared_ptr<const std::vector<WalkField>> sources;
    };
    std::optional<ReadLines> read_lines(const ShellCommand& loop, const ShellList& cond, const Places& in) {
        const ShellCommand* r = single_command(cond);
        if (r == nullptr || r->kind != Kind::Simple || !r->redirects.empty() || r->words.size() != 3 ||
            r->words[0].value != "read" || r->words[1].value != "-r" || r->words[2].expands)
            return std::nullopt;
        // `IFS= read -r d` keeps each line whole, blanks and all.
        const bool whole = r->assignments.size() == 1 && r->assignments[0].value == "IFS=";
        if (!whole && (!r->assignments.empty() || !expander_.default_ifs())) return std::nullopt;
        const std::string name(r->words[2].value);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
            }))
            return std::nullopt;
        auto text = fed_text(loop, in);
        if (!text) return std::nullopt;
        auto lines = std::make_shared<std::vector<WalkField>>();
        std::vector<std::string> values;
        for (size_t at = 0; at < text->size();) {
            const size_t end = text->find('\n', at);
            if (end == std::string::npos) break;  // read fails on a last line without its newline
            std::string_view line = std::string_view(*text).substr(at, end - at);
            while (!whole && !line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!whole && !line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            WalkField f;
            f.value = f.written = std::string(line);
            lines->push_back(f);
            values.emplace_back(line);
            at = end + 1;
        }
        if (values.empty()) return std::nullopt;  // the body does not run
        ReadLines out{name, std::nullopt, nullptr};
        if (values.size() <= kMaxValueAlternatives) out.values = std::move(values);
        out.sources = std::move(lines);
        return out;
    }

    // `mapfile -t NAME` (or readarray) of a text the walk holds: NAME holds its lines.
    void mapfile_lines(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& here) {
        const size_t n = fields.size();
        if (n < 2 || n > 3 || fields[i + 1].value != "-t" || !fields[i + 1].known) return;
        std::string name = n == 3 ? fields[i + 2].value : "MAPFILE";
        if (n == 3 && (!fields[i + 2].known || name.empty() || name.starts_with('-'))) return;
        auto text = fed_text(c, here);
        if (!text) return;
        std::vector<std::string> lines;
        for (size_t at = 0; at < text->size();) {
            const size_t end = std::min(text->find('\n', at), text->size());
            lines.push_back(text->substr(at, end - at));
            at = end + 1;
        }
        expander_.assign_elements(name, std::move(lines));
    }

    Flow simple(const ShellCommand& c, const Places& in, size_t depth) {
        note_renames(c);
        for (const auto& a : c.assignments) substitution_lists(a, in, depth);
        for (const auto& w : c.words) substitution_lists(w, in, depth);
        if (stop_) return Flow::same(in);
        if (c.words.empty()) {
            // Assignments alone set variables of this shell. A POSIX sh has
            // no `+=`: it runs `d+=x` as a command, which is not found, and
            // the variable keeps its value.
            visitor_.assigned(c);
            for (const auto& a : c.assignments) {
                if (!expander_.in_bash() && appends(a)) continue;
                note_cdpath(a.value);
                arithmetic_parts(a);
                expander_.assign(a, in);
            }
            return Flow::same(in);
        }
        // The words are expanded before the assignments in front of them
        // take effect; those are the command's environment only (a shell it
        // starts sees them).
        for (const auto& w : c.words) arithmetic_parts(w);
        const std::vector<std::vector<WalkField>> readings = expander_.expand_words(c.words, in);
        // Before `export NAME` or `readonly NAME` bash keeps NAME=value in
        // the shell; before any other command it is that command's
        // environment only.
        const bool keeps = !c.assignments.empty() && readings.size() == 1 && !readings[0].empty() &&
                           readings[0][0].known && is_one_of(readings[0][0].value, {"export", "readonly"});
        ExpansionScope scope = c.assignments.empty() || keeps ? ExpansionScope::None : expander_.enter_subshell();
        for (const auto& a : c.assignments) {
            note_cdpath(a.value);
            if (keeps && !names_operand(a, readings[0])) continue;
            expander_.assign(a, in, /*exported=*/!keeps || readings[0][0].value == "export");
        }
        std::optional<Flow> result;
        // Several readings (one per place a word may be read from): what
        // each sets is one of the values the shell may hold after it.
        const bool several = readings.size() > 1;
        if (several) expander_.begin_conditional();
        for (const auto& fields : readings) {
            if (stop_) break;
            Flow f;
            if (auto alias = alias_for(fields)) {
                f = alias_call(fields, *alias, in, depth);
            } else {
                int forks = kWrapperForks;
                f = from_field(c, fields, 0, in, depth, forks, {});
            }
            if (!result) result = std::move(f);
            else result = Flow{join(result->ok(), f.ok()), join(result->fail(), f.fail())};
        }
        if (several) expander_.end_conditional();
        // The prefix is the command's alone; what a builtin or function set
        // under it is the shell's.
        if (scope != ExpansionScope::None) {
            std::vector<std::string> names;
            for (const auto& a : c.assignments) names.push_back(assigned_name(a));
            expander_.leave_assignments(scope, names);
        }
        return result ? std::move(*result) : Flow::same(in);
    }

    // NAME of a NAME=value, NAME+=value or NAME[i]=value word.
    static std::string assigned_name(const ShellWord& assignment) {
        const std::string_view v = assignment.value;
        size_t end = 0;
        while (end < v.size() && v[end] != '=' && v[end] != '+' && v[end] != '[') ++end;
        return std::string(v.substr(0, end));
    }

    static bool appends(const ShellWord& assignment) {
        const std::string_view v = assignment.value;
        const size_t eq = v.find('=');
        return eq != std::string_view::npos && eq > 0 && v[eq - 1] == '+';
    }

    // The words after fields[i], when all of them are known.
    static std::optional<std::vector<std::string>> arguments_after(const std::vector<WalkField>& fields, size_t i) {
        std::vector<std::string> out;
        for (size_t k = i + 1; k < fields.size(); ++k) {
            if (!fields[k].known) return std::nullopt;
            out.push_back(fields[k].value);
        }
        return out;
    }

    // Whether NAME of a NAME=value word is among a command's operands.
    static bool names_operand(const ShellWord& assignment, const std::vector<WalkField>& fields) {
        const std::string name = assigned_name(assignment);
        return std::any_of(fields.begin() + 1, fields.end(), [&](const WalkField& f) {
            return f.value == name || f.value.starts_with(name + "=");
        });
    }

    // $(( … )) in a word may assign the names it uses.
    void arithmetic_parts(const ShellWord& w) {
        for (const auto& p : w.parts) {
            if (p.kind == ShellWordPart::Kind::Arithmetic) expander_.arithmetic(p.text);
        }
    }

    void note_cdpath(std::string_view assignment) {
        // In any case, as lower-casing it would read it: no other letter
        // lower-cases to one of these. Only its head is looked at.
        if (text::starts_with_any_case(assignment, "cdpath=") || text::starts_with_any_case(assignment, "cdpath+="))
            cdpath_ = true;
    }

    // An alias names the first word when aliases are on; the alias text is
    // then read in place of that word.
    std::optional<std::string> alias_for(const std::vector<WalkField>& fields) const {
        if (!aliases_on_ || fields.empty() || !fields[0].known) return std::nullopt;
        auto it = aliases_.find(fields[0].written);
        if (it == aliases_.end()) return std::nullopt;
        if (std::find(expanding_aliases_.begin(), expanding_aliases_.end(), it->first) != expanding_aliases_.end())
            return std::nullopt;
        return it->second;
    }

    Flow alias_call(const std::vector<WalkField>& fields, const std::string& body,
                    const Places& in, size_t depth) {
        std::string line = body;
        for (size_t k = 1; k < fields.size(); ++k) {
            line += ' ';
            line += single_quoted(fields[k].value);
        }
        expanding_aliases_.push_back(fields[0].written);
        Flow f = text(line, in, depth + 1, /*same_shell=*/true, substitution_depth_ > 0);
        expanding_aliases_.pop_back();
        return f;
    }

    static std::string single_quoted(std::string_view v) {
        std::string out = "'";
        for (char ch : v) {
            if (ch == '\'') out += "'\\''";
            else out += ch;
        }
        out += '\'';
        return out;
    }

    // A redirection of standard input replaces the pipe.
    static bool reads_own_input(const ShellCommand& c) {
        for (const auto& r : c.redirects) {
            if ((r.fd.empty() || r.fd == "0") && (r.op == "<" || r.op == "<<" || r.op == "<<-" || r.op == "<<<" ||
                                                  r.op == "<>" || r.op == "<&"))
                return true;
        }
        return false;
    }

    bool visit(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& here,
               size_t depth, const std::vector<std::string_view>& wrappers, std::string_view program = {}) {
        if (stop_) return true;
        ++commands_visited_;
        WalkedCommand walked{
            .command = c,
            .words = std::span<const ShellWord>(c.words),
            .fields = std::span<const WalkField>(fields).subspan(i),
            .wrappers = wrappers,
            .places = here,
            .depth = depth,
            .in_substitution = substitution_depth_ > 0,
            .stage = stage_.index,
            .stages = stage_.count,
            .input_piped = stage_.piped_input && !reads_own_input(c),
            .piped_text = stage_.piped_input && !reads_own_input(c) && stage_.piped_text ? &*stage_.piped_text : nullptr,
            .decides_status = status_.decides,
            .after_failure = status_.after_failure,
            .renamed = is_renamed(fields[i]),
            .files_may_have_changed = may_have_written_,
            .names_may_have_split = names_may_split_,
            .at_definition = defining_ > 0,
            .program = program,
            .expander = &expander_,
        };
        if (visitor_.visit(walked)) {
            stop_ = true;
            stopped_ = true;
        }
        // A function's body is walked where it is called: the call itself writes nothing.
        const bool writes = !changes_no_file(walked, find_wrapper(program) != nullptr) ||
                            std::any_of(c.redirects.begin(), c.redirects.end(), redirect_writes);
        if (writes && !names_may_split_ && !makes_whole_names(walked, c)) names_may_split_ = true;
        if (writes && !may_have_written_) {
            may_have_written_ = true;
            expander_.files_may_have_changed();
        }
        return stop_;
    }

    // The command from fields[i] on, through assignments and wrappers with
    // their options.
    Flow from_field(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& in,
                    size_t depth, int& forks, std::vector<std::string_view> wrappers) {
        const size_t n = fields.size();
        const Places& here = in;
        // env NAME=value: what the program it runs, and no later command, sees.
        struct Scope {
            ShellExpander& expander;
            ExpansionScope scope = ExpansionScope::None;
            ~Scope() { expander.leave_subshell(scope); }
        } assigned{expander_};
        while (i < n && !stop_) {
            std::string lowered_name;
            const std::string_view v = utf8::lowered(fields[i].value, lowered_name);
            const std::string_view base = command_base_name(v);
            if (!fields[i].known || fields[i].from_pattern) {
                // A command name that only running the line can tell may be
                // any program, or a function of the line.
                visit(c, fields, i, here, depth, wrappers);
                Places out = here;
                StatusScope any_function(status_, status_.aside());  // which one runs is not known
                for (const auto& [name, fn] : functions_) {
                    if (stop_) break;
                    out.add(call(*fn, here, depth, std::nullopt).any());
                }
                return Flow::same(out);
            }
            if (i > 0 && v.find('=') != std::string::npos && !v.starts_with('-') && !v.starts_with('/')) {
                note_cdpath(v);  // env NAME=value, or an assignment after a wrapper
                const std::string& raw = fields[i].value;
                const size_t eq = raw.find('=');
                if (assigned.scope == ExpansionScope::None) assigned.scope = expander_.enter_subshell();
                WalkField value = fields[i];
                value.value = raw.substr(eq + 1);
                expander_.assign_exported(raw.substr(0, eq), value);
                // BASH_FUNC_f%%='() { …; }' is a function f for every bash it starts.
                if (const std::string_view name = std::string_view(raw).substr(0, eq);
                    name.starts_with(kExportedFunctionHead) && name.ends_with(kExportedFunctionTail)) {
                    if (!fields[i].known) return lost_track();
                    const std::string_view fn = name.substr(kExportedFunctionHead.size(),
                                                            name.size() - kExportedFunctionHead.size() -
                                                                kExportedFunctionTail.size());
                    text(std::string(fn) + " " + value.value, here, depth + 1, /*same_shell=*/true, false);
                }
                ++i;
                continue;
            }
            const Wrapper* wrapper = find_wrapper(base);
            if (!wrapper || (base == "command" && i + 1 < n && is_one_of(fields[i + 1].value, {"-v", "-V"}))) {
                if (visit(c, fields, i, here, depth, wrappers, base)) return Flow::same(in);
                Flow result = named(c, fields, i, base, here, in, depth);
                // A function of the same name runs instead of the program or builtin.
                if (auto fn = functions_.find(fields[i].value); wrappers.empty() && fn != functions_.end() && !stop_) {
                    Flow f = call(*fn->second, here, depth, arguments_after(fields, i));
                    result = Flow{join(result.ok(), f.ok()), join(result.fail(), f.fail())};
                }
                return result;
            }
            // The wrapper itself is a command too (a visitor may judge it).
            if (visit(c, fields, i, here, depth, wrappers, base)) return Flow::same(in);
            StatusScope past(status_, hands_status_on(*wrapper, fields, i) ? status_ : status_.aside());
            wrappers.push_back(wrapper->name);
            return past_wrapper(c, fields, i + 1, *wrapper, here, in, depth, forks, wrappers);
        }
        return Flow::same(in);
    }

    // The words after a wrapper's name from fields[i] on: its options (one
    // that may take a value read both ways), its own operands, then the
    // command it runs.
    Flow past_wrapper(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Wrapper& wrapper,
                      Places here, const Places& in, size_t depth, int& forks,
                      const std::vector<std::string_view>& wrappers, std::optional<size_t> first_option = {}) {
        const size_t n = fields.size();
        const bool is_env = wrapper.name == "env";
        auto command_option = [&](const std::string& raw) {
            return std::find(wrapper.command_options.begin(), wrapper.command_options.end(), raw) !=
                   wrapper.command_options.end();
        };
        const size_t options_from = first_option.value_or(i);  // the readings of one option share the earlier ones
        Flow alone;  // what the readings with an option standing alone led to
        bool forked = false;
        while (i < n && !fields[i].value.empty() && fields[i].value[0] == '-' && !stop_) {
            const std::string& raw = fields[i].value;  // env's -S and -C are case-sensitive
            const std::string opt = utf8::to_lower(raw);
            ++i;
            if (raw == "--") break;
            if (is_env && (raw == "-S" || raw == "--split-string") && i < n)
                return split_string(fields[i].value, fields, i + 1, here, depth);
            if (is_env && raw.starts_with("--split-string="))
                return split_string(std::string_view(raw).substr(15), fields, i, here, depth);
            if (is_env && raw.starts_with("-S") && raw.size() > 2)
                return split_string(std::string_view(raw).substr(2), fields, i, here, depth);
            if (is_env && (raw == "-C" || raw == "--chdir") && i < n) {
                here = change_directory_to(fields[i], here);  // the command runs there
                ++i;
                continue;
            }
            if (is_env && raw.starts_with("--chdir=")) {
                WalkField target = fields[i - 1];
                target.value = raw.substr(8);
                here = change_directory_to(target, here);
                continue;
            }
            if (command_option(raw) && i < n) return nested(fields[i].value, here, depth, false, unknown_arguments());
            // xargs's options are its own to read, each known to take a value or not.
            if (wrapper.name == "xargs" && fields[i - 1].known) {
                static const WordSet takes_value = {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file",
                                                    "--delimiter", "--max-args", "--max-procs", "--max-chars",
                                                    "--process-slot-var"};
                if (takes_value.contains(raw) && i < n) ++i;
                continue;
            }
            if (may_take_value(opt) && i < n && forks > 0) {
                --forks;
                // The option stands alone: that reading's moves count too (command -p cd /).
                Flow f = past_wrapper(c, fields, i, wrapper, here, in, depth, forks, wrappers, options_from);
                alone = forked ? Flow{join(alone.ok(), f.ok()), join(alone.fail(), f.fail())} : f;
                forked = true;
                if (stop_) return Flow::same(in);
                ++i;  // the option takes the next word
            }
        }
        i = std::min(n, i + wrapper.operands);
        auto with_alone = [&](Flow f) { return forked ? Flow{join(alone.ok(), f.ok()), join(alone.fail(), f.fail())} : f; };
        // flock FILE -c 'command': a command string after the operands.
        if (i + 1 < n && command_option(fields[i].value))
            return with_alone(nested(fields[i + 1].value, here, depth, false, unknown_arguments()));
        if (wrapper.name == "xargs" && i < n) {
            // The words xargs reads are handed over after the command's own.
            std::vector<WalkField> fed = xargs_fields(c, fields, options_from, i, here);
            return with_alone(from_field(c, fed, i, here, depth, forks, wrappers));
        }
        return with_alone(from_field(c, fields, i, here, depth, forks, wrappers));
    }

    // The commands find's -exec, -execdir, -ok and -okdir run, each up to
    // its `;` or `+`, from where find runs (-execdir: from the folder of
    // each name found, no higher than where find starts). Each `{}` is one
    // of the start points, or a name below it: one reading per start point
    // (past a handful, or where find reads them from a file, unknown). A
    // lone `{}` handed straight to a program keeps its written text, which
    // names what find's own filters chose (the deletion rule judges those
    // at the find itself). The wrapper list names find.
    void find_commands(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& here,
                       size_t depth) {
        constexpr size_t kMaxFindStarts = 8;
        const size_t n = fields.size();
        size_t k = i + 1;
        while (k < n && fields[k].known && is_one_of(fields[k].value, {"-H", "-L", "-P"})) ++k;
        std::vector<std::optional<std::string>> starts;
        for (; k < n; ++k) {
            const std::string& v = fields[k].value;
            if (fields[k].known && (v.starts_with('-') || v == "(" || v == "!")) break;
            starts.push_back(fields[k].known && !fields[k].pattern ? std::optional<std::string>(v) : std::nullopt);
        }
        if (starts.empty()) starts.emplace_back(".");
        for (size_t e = k; e < n; ++e) {
            if (fields[e].known && fields[e].value == "-files0-from") starts = {std::nullopt};
        }
        if (starts.size() > kMaxFindStarts) starts = {std::nullopt};
        for (size_t e = k; e < n && !stop_; ++e) {
            const std::string& v = fields[e].value;
            if (!fields[e].known || !is_one_of(v, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
            size_t end = e + 1;
            while (end < n && !(fields[end].known && (fields[end].value == ";" ||
                                                      (fields[end].value == "+" && fields[end - 1].value == "{}"))))
                ++end;
            for (const auto& start : starts) {
                std::vector<WalkField> run;
                for (size_t a = e + 1; a < end; ++a) {
                    WalkField f = fields[a];
                    const size_t braces = f.value.find("{}");
                    if (f.known && braces != std::string::npos) {
                        f.written = std::string(c.words.size() > f.word ? std::string_view(c.words[f.word].value)
                                                                         : std::string_view(f.value));
                        f.written_is_word = false;
                        if (start) {
                            // The start point itself, or a name below it: only running tells which.
                            std::string found = *start;
                            if (!found.ends_with('/')) found += '/';
                            found += kUnknownPart;
                            for (size_t at = f.value.find("{}"); at != std::string::npos;
                                 at = f.value.find("{}", at + found.size()))
                                f.value.replace(at, 2, found);
                        } else {
                            f.value = std::string(1, kUnknownPart);
                        }
                        f.known = false;
                    }
                    run.push_back(std::move(f));
                }
                if (run.empty()) continue;
                int forks = kWrapperForks;
                from_field(c, run, 0, here, depth, forks, {"find"});
                if (stop_) return;
            }
            e = end;
        }
    }

    // env -S: the string's words, then the words after it (fields[from]
    // on), which env hands over as they are.
    Flow split_string(std::string_view words, const std::vector<WalkField>& fields, size_t from, const Places& here,
                      size_t depth) {
        ChildShell after{std::vector<std::string>{"env"}, false};
        for (size_t k = from; k < fields.size() && after.arguments; ++k) {
            if (!fields[k].known) after.arguments.reset();
            else after.arguments->push_back(fields[k].value);
        }
        std::string text(words);
        if (from < fields.size()) text += " \"$@\"";
        return nested(text, here, depth, false, &after);
    }

    // The one character xargs's -d names: itself, or a C escape of one.
    static std::optional<char> xargs_delimiter(std::string_view d) {
        if (d.size() == 1) return d[0];
        if (d.size() != 2 || d[0] != '\\') return std::nullopt;
        switch (d[1]) {
            case 'n': return '\n';
            case 't': return '\t';
            case '0': return '\0';
            case '\\': return '\\';
            default: return std::nullopt;
        }
    }

    static const ChildShell* unknown_arguments() {
        static const ChildShell none;
        return &none;
    }

    // The command xargs runs from fields[from] on, with the words it reads:
    // those of a known text fed to it (a pipe from echo or printf, a
    // here-string or here-document) when xargs has no options that change
    // how it reads them; else one unknown word. With -0 or -d the text is
    // cut at that one character only, quotes and blanks kept. Words
    // carrying a -I/-i replacement string are unknown too.
    std::vector<WalkField> xargs_fields(const ShellCommand& c, const std::vector<WalkField>& fields, size_t options,
                                        size_t from, const Places& here) {
        std::vector<WalkField> out = fields;
        std::optional<std::string> replace;
        std::optional<std::string> arg_file;
        std::optional<char> delimiter;
        bool plain = true;
        for (size_t k = options; k < from; ++k) {
            const std::string& o = fields[k].value;
            if (o == "-r" || o == "--no-run-if-empty" || o == "--" || o == "-t" || o == "--verbose" || o == "-x") continue;
            // How many words or commands at once changes no word.
            if ((o == "-n" || o == "-P" || o == "-s") && k + 1 < from) {
                ++k;
                continue;
            }
            if ((o.size() > 2 && (o.starts_with("-n") || o.starts_with("-P") || o.starts_with("-s"))) ||
                o.starts_with("--max-args=") || o.starts_with("--max-procs=") || o.starts_with("--max-chars="))
                continue;
            if (o == "-0" || o == "--null") {
                delimiter = '\0';
                continue;
            }
            std::optional<std::string_view> d;
            if (o == "-d" && k + 1 < from) d = fields[++k].value;
            else if (o.starts_with("-d") && o.size() > 2) d = std::string_view(o).substr(2);
            else if (o.starts_with("--delimiter=")) d = std::string_view(o).substr(12);
            if (d) {
                delimiter = xargs_delimiter(*d);
                plain = plain && delimiter.has_value();
                continue;
            }
            // -a FILE: the words come from that file instead of standard input.
            std::optional<std::string_view> file;
            if ((o == "-a" || o == "--arg-file") && k + 1 < from) file = fields[++k].value;
            else if (o.starts_with("-a") && o.size() > 2) file = std::string_view(o).substr(2);
            else if (o.starts_with("--arg-file=")) file = std::string_view(o).substr(11);
            if (file) {
                arg_file = fields[k].known ? std::optional<std::string>(*file) : std::nullopt;
                plain = plain && arg_file.has_value();
                continue;
            }
            if (o == "-I" && k + 1 < from) replace = fields[++k].value;
            else if (o.starts_with("-I") && o.size() > 2) replace = o.substr(2);
            else if (o == "-i" || o == "--replace") replace = "{}";
            else if (o.starts_with("-i") && o.size() > 2) replace = o.substr(2);
            else if (o.starts_with("--replace=")) replace = o.substr(10);
            else plain = false;
        }
        WalkField unknown;
        unknown.word = fields[from - 1].word;
        unknown.known = false;
        std::optional<std::string> input =
            !plain ? std::nullopt : arg_file ? expander_.list_file_text(*arg_file, here) : fed_text(c, here);
        if (replace && !replace->empty()) {
            // One command per line read, its words holding the line in place
            // of the replacement text: handed over together here, each word
            // once per line. Quotes and backslashes are xargs's own to read.
            // Only for programs that run no word as code: a shell or
            // interpreter handed the line as its program runs piped text.
            static const WordSet plain_programs = {"rm",  "rmdir", "unlink", "mkdir", "touch", "cp",
                                                   "mv",  "ls",    "echo",   "cat",   "chmod"};
            const bool plain_program = from < fields.size() && fields[from].known &&
                                       plain_programs.contains(command_base_name(fields[from].value));
            std::vector<std::string> lines;
            if (input && plain_program && !delimiter && input->find_first_of("'\"\\") == std::string::npos) {
                for (const auto& line : ::brenwick::text::split(*input, '\n')) {
                    const size_t first = line.find_first_not_of(" \t");
                    if (first != std::string::npos) lines.push_back(line.substr(first));
                }
            } else {
                input.reset();
            }
            std::vector<WalkField> replaced(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(from));
            for (size_t k = from; k < fields.size(); ++k) {
                if (fields[k].value.find(*replace) == std::string::npos) {
                    replaced.push_back(fields[k]);
                    continue;
                }
                if (!input) {
                    WalkField f = fields[k];
                    f.known = false;
                    replaced.push_back(std::move(f));
                    continue;
                }
                for (const auto& line : lines) {
                    WalkField f = fields[k];
                    f.value = f.written = ::brenwick::text::replace_all(fields[k].value, *replace, line);
                    f.written_is_word = false;
                    replaced.push_back(std::move(f));
                }
            }
            return replaced;
        }
        if (input && delimiter) {
            for (size_t at = 0; at < input->size();) {
                const size_t end = std::min(input->find(*delimiter, at), input->size());
                WalkField f = unknown;
                f.known = true;
                f.value = f.written = input->substr(at, end - at);
                out.push_back(std::move(f));
                at = end + 1;
            }
            return out;
        }
        if (!input || input->find_first_of("'\"\\") != std::string::npos) {
            // What the stage before prints: its program may be known to
            // print paths the deletion rule can judge.
            if (!input && plain && !arg_file && stage_.piped_input && !reads_own_input(c)) {
                unknown.fed_by = stage_.feeder;
                unknown.fed_at_nul = delimiter == '\0';
            }
            out.push_back(unknown);
            return out;
        }
        for (const auto& word : ::brenwick::text::split_whitespace(*input)) {
            WalkField f = unknown;
            f.known = true;
            f.value = f.written = word;
            out.push_back(std::move(f));
        }
        return out;
    }

    // What a command reads on standard input, when the text tells it.
    std::optional<std::string> fed_text(const ShellCommand& c, const Places& here) {
        std::optional<std::string> text;
        if (stage_.piped_input) text = stage_.piped_text;
        for (const auto& r : c.redirects) {
            if (!r.fd.empty() && r.fd != "0") continue;
            if (r.op == "<<<") {
                text = expander_.known_plain(r.target, here);
                if (text) *text += '\n';
            } else if (r.op == "<<" || r.op == "<<-") {
                text = r.body.expands ? expander_.known_plain(r.body, here) : std::optional<std::string>(r.body.value);
            } else if (r.op == "<") {
                auto name = expander_.known_plain(r.target, here);
                text = name ? expander_.list_file_text(*name, here) : std::nullopt;
            } else if (r.op == "<>" || r.op == "<&") {
                text = std::nullopt;
            }
        }
        return text;
    }

    Flow nested(std::string_view source, const Places& here, size_t depth, bool same_shell,
                const ChildShell* child = nullptr) {
        return text(source, here, depth + 1, same_shell, substitution_depth_ > 0, child);
    }

    // The text a shell reads as its script from standard input: a
    // here-document or here-string on descriptor 0.
    // Returns what the text led to, none when some of it is not held
    // (a pipe or file whose text only running can tell). `same_shell`: the
    // text runs in this shell (`source /dev/stdin`); else `child` says what
    // the shell reading it is given.
    std::optional<Flow> standard_input_scripts(const ShellCommand& c, const Places& here, size_t depth,
                                               bool same_shell, const ChildShell* child) {
        std::optional<Flow> out;
        bool held = true;
        if (stage_.piped_input && !reads_own_input(c)) {
            if (stage_.piped_text) out = nested(*stage_.piped_text, here, depth, same_shell, child);
            else held = false;
        }
        bool redirected = false;
        for (const auto& r : c.redirects) {
            if (!r.fd.empty() && r.fd != "0") continue;
            if (r.op == "<<<" || r.op == "<<" || r.op == "<<-") {
                redirected = true;
                const ShellWord& w = r.op == "<<<" ? r.target : r.body;
                std::optional<std::string> known = r.op == "<<<" || w.expands ? expander_.known_plain(w, here)
                                                                               : std::optional<std::string>(w.value);
                held = held && known.has_value();
                out = nested(known ? *known : expander_.expand_plain(w, here), here, depth, same_shell, child);
            } else if (r.op == "<" || r.op == "<>" || r.op == "<&") {
                redirected = true;
                auto f = script_file(r.target, here, depth, same_shell, child);
                held = held && f.has_value();
                if (f) out = f;
            }
        }
        if (!redirected && !stage_.piped_input) held = false;  // the shell's own standard input
        if (!held) return std::nullopt;
        return out ? out : std::optional<Flow>(Flow::same(here));
    }

    // A script named by a process substitution is what that substitution
    // prints; the walk knows what `echo` and `printf` print. None when the
    // text is not held (a file, or a substitution only running can tell).
    std::optional<Flow> script_file(const ShellWord& w, const Places& here, size_t depth, bool same_shell,
                                    const ChildShell* child) {
        std::optional<Flow> out;
        bool held = !w.substitution_lists.empty();
        for (const auto& l : w.substitution_lists) {
            if (auto printed = expander_.printed_text(l, here)) out = nested(*printed, here, depth, same_shell, child);
            else held = false;
        }
        if (!held) return std::nullopt;
        return out;
    }

    // The text of a script file `source`/`.` runs, as it stands on disk:
    // named with a '/' (else bash searches PATH for it), from one known
    // place, a regular file of at most kMaxSourcedBytes, with no earlier
    // command of the line that may have changed it, and no positional
    // parameters given to it (they would be its own). None otherwise: the
    // text is not held.
    std::optional<std::string> sourced_file(const std::vector<WalkField>& fields, size_t at, const Places& here) {
        const WalkField& name = fields[at];
        if (may_have_written_ || at + 1 != fields.size() || !name.known || name.from_pattern || name.value.empty() ||
            name.value.find(kUnknownPart) != std::string::npos)
            return std::nullopt;
        // A name without '/' is looked for in PATH first, then where the shell stands.
        std::filesystem::path path(name.value);
        if (name.value.find('/') == std::string::npos) {
            auto found = found_in_path(name.value, here);
            if (!found) return std::nullopt;
            if (!found->empty()) path = std::move(*found);
        }
        if (path.is_relative()) {
            if (here.list().size() != 1) return std::nullopt;
            auto folder = place_path(here.list()[0], start_);
            if (!folder) return std::nullopt;
            path = std::filesystem::path(*folder) / path;
        }
        auto text = ::brenwick::fs::read_regular_file(path, kMaxSourcedBytes);
        if (!text) return std::nullopt;
        // Scripts sourcing scripts, each many times, cost what they hold
        // together: past the line's budget a script is not read.
        if (text->size() > kMaxSourcedBytesPerLine - std::min(sourced_bytes_, kMaxSourcedBytesPerLine))
            return std::nullopt;
        sourced_bytes_ += text->size();
        return std::move(*text);
    }

    // The file `source NAME` finds in PATH, as the line has it, as bash
    // looks (the first regular file of that name; a relative or empty
    // entry read from where the shell stands): an empty path where no
    // folder holds one, none where that is not known.
    std::optional<std::filesystem::path> found_in_path(const std::string& name, const Places& here) {
        ShellWord path;
        path.value = "\"$PATH\"";
        path.set_text(path.value);
        path.parts.push_back(ShellWordPart{.kind = ShellWordPart::Kind::Parameter, .quoted = true, .text = "$PATH"});
        path.expands = path.quoted = true;
        const auto value = expander_.known_plain(path, here);
        if (!value) return std::nullopt;
        std::optional<std::string> stands;  // the folder the shell stands in, when asked
        for (const auto& entry : text::split(*value, ':')) {
            std::filesystem::path folder(entry.empty() ? std::string(".") : entry);
            if (folder.is_relative()) {
                if (!stands) {
                    if (here.list().size() != 1) return std::nullopt;
                    auto p = place_path(here.list()[0], start_);
                    if (!p) return std::nullopt;
                    stands = *p;
                }
                folder = std::filesystem::path(*stands) / folder;
            }
            const std::filesystem::path candidate = folder / name;
            std::error_code ec;
            const auto kind = std::filesystem::status(candidate, ec).type();
            if (kind == std::filesystem::file_type::regular) return candidate;
            // Something bash may or may not take (a link it cannot follow here, a file it cannot tell).
            if (kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::directory)
                return std::nullopt;
        }
        return std::filesystem::path();
    }

    // What a shell reads before its own text: the file BASH_ENV names
    // (bash, not interactive) or ENV names (interactive), which the walk
    // does not hold, so nothing is known after it; and, interactive, the
    // prompt command it runs before each prompt.
    void start_up(bool bash, bool interactive, const Places& here, size_t depth) {
        const std::string file = interactive ? "ENV" : bash ? "BASH_ENV" : "";
        if (!file.empty() && expander_.exported(file).set) lost_track();
        if (!interactive || !bash) return;
        const auto prompt = expander_.exported("PROMPT_COMMAND");
        if (!prompt.set) return;
        if (!prompt.known) {
            lost_track();
            return;
        }
        for (const auto& text : prompt.values) nested(text, here, depth, false, unknown_arguments());
    }

    // The words after a shell's name: its options, then a command string
    // (-c), a script file, or nothing (the script comes on standard input).
    void shell_arguments(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, const Places& here,
                         size_t depth) {
        const size_t n = fields.size();
        bool command_string = false;
        bool from_stdin = false;
        bool interactive = false;
        size_t k = i + 1;
        for (; k < n; ++k) {
            const std::string& w = fields[k].value;
            if (w == "--" || w == "-") {
                ++k;
                break;
            }
            if (w.empty() || (w[0] != '-' && w[0] != '+')) break;
            if (is_one_of(w, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"})) {
                ++k;  // the option's value
                continue;
            }
            if (w.starts_with("--")) continue;
            if (w.find('c', 1) != std::string::npos) command_string = true;
            if (w.find('s', 1) != std::string::npos) from_stdin = true;
            if (w[0] == '-' && w.find('i', 1) != std::string::npos) interactive = true;
        }
        // What the shell is handed: $0, then its positional parameters.
        // A word only running can tell is handed over with what is known of it.
        auto given = [&](size_t from, std::optional<std::string> zero) -> ChildArguments {
            std::vector<std::string> out;
            if (zero) out.push_back(*zero);
            for (size_t j = from; j < n; ++j) {
                const std::string& v = fields[j].value;
                if (fields[j].known) out.push_back(v);
                else out.push_back(v.find(kUnknownPart) != std::string::npos ? v : std::string(1, kUnknownPart));
            }
            return out;  // empty: no $0 given, it is what the shell was started as
        };
        const bool bash = is_one_of(command_base_name(utf8::to_lower(fields[i].value)), {"bash", "rbash"});
        read_set_options(known_values(fields, i + 1, k), child_options_);
        start_up(bash, interactive, here, depth);
        // Only this shell's own text starts with them.
        struct Cleared {
            FailureOptions& options;
            ~Cleared() { options = FailureOptions{}; }
        } cleared{child_options_};
        if (command_string) {
            const ChildShell args{given(k + 1, std::nullopt), bash};
            if (k < n) nested(fields[k].value, here, depth, false, &args);
            return;
        }
        if (k < n && !from_stdin) {
            const ChildShell args{given(k + 1, fields[k].value), bash};
            if (names_standard_input(fields[k].value)) standard_input_scripts(c, here, depth, false, &args);
            else if (fields[k].word < c.words.size()) script_file(c.words[fields[k].word], here, depth, false, &args);
            return;
        }
        const ChildShell args{given(k, fields[i].value), bash};
        standard_input_scripts(c, here, depth, false, &args);
    }

    // The command named by fields[i], past its wrappers; `base` is its
    // base name, lower-cased.
    Flow named(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i, std::string_view base,
               const Places& here, const Places& in, size_t depth) {
        const size_t n = fields.size();
        auto value = [&](size_t k) -> const std::string& { return fields[k].value; };
        switch (role_of(base)) {
            case Role::Other:
                if (base == "ln" || base == "cp") note_links(fields, i, base, here);
                return Flow::same(in);
            case Role::Find:
                find_commands(c, fields, i, here, depth);
                return Flow::same(in);
            case Role::Shell:
                shell_arguments(c, fields, i, here, depth);
                return Flow::same(in);
            case Role::Eval: {
                std::string joined;
                for (size_t k = i + 1; k < n; ++k) {
                    if (k > i + 1) joined += ' ';
                    joined += value(k);
                }
                Flow f = nested(joined, here, depth, /*same_shell=*/true);
                for (size_t k = i + 1; k < n; ++k) {
                    if (!fields[k].known) return lost_track();  // text only running can tell
                }
                return f;
            }
            case Role::Source: {
                // The text runs in this shell: what it sets and where it goes
                // count, and where the walk does not hold it nothing is known.
                std::optional<Flow> f;
                if (i + 1 < n && fields[i + 1].known) {
                    if (names_standard_input(value(i + 1))) f = standard_input_scripts(c, here, depth, true, nullptr);
                    else if (auto read = sourced_file(fields, i + 1, here)) f = nested(*read, here, depth, true);
                    else if (fields[i + 1].word < c.words.size())
                        f = script_file(c.words[fields[i + 1].word], here, depth, true, nullptr);
                }
                return f ? *f : lost_track();
            }
            case Role::Trap: {
                size_t k = i + 1;
                if (k < n && value(k) == "--") ++k;
                if (k < n && !value(k).starts_with('-')) traps_.emplace_back(value(k), here);
                return Flow::same(in);
            }
            case Role::CommandString: {
                // script's own status is not the command's (unless asked for).
                StatusScope own(status_, base == "script" ? status_.aside() : status_);
                // su -c 'command', script -qc 'command': a shell's command string.
                for (size_t k = i + 1; k + 1 < n; ++k) {
                    const std::string& o = value(k);
                    if (o == "-c" || o == "--command" ||
                        (o.size() > 1 && o[0] == '-' && o[1] != '-' && o.back() == 'c'))
                        nested(value(k + 1), here, depth, false, unknown_arguments());
                }
                for (size_t k = i + 1; k < n; ++k) {
                    if (value(k).starts_with("--command="))
                        nested(std::string_view(value(k)).substr(10), here, depth, false, unknown_arguments());
                }
                if (base == "sg" && i + 2 < n && !value(i + 1).starts_with('-') && value(i + 2) != "-c") {
                    std::string joined;  // sg group command…: the rest is the command
                    for (size_t k = i + 2; k < n; ++k) joined += (k > i + 2 ? " " : "") + single_quoted(value(k));
                    nested(joined, here, depth, false, unknown_arguments());
                }
                return Flow::same(in);
            }
            case Role::Mapfile: {
                // -C callback: text bash evaluates in this shell for every
                // few lines read, as eval would, none or many times: where it
                // moves the shell, the place after is not known.
                StatusScope callbacks(status_, status_.aside());
                bool moved = false;
                for (size_t k = i + 1; k < n && value(k).starts_with('-') && value(k) != "--"; ++k) {
                    const std::string& o = value(k);
                    for (size_t at = 1; at < o.size(); ++at) {
                        if (std::string_view("dnOsucC").find(o[at]) == std::string_view::npos) continue;
                        const bool attached = at + 1 < o.size();
                        if (!attached && k + 1 >= n) break;
                        const std::string text = attached ? o.substr(at + 1) : value(k + 1);
                        if (!attached) ++k;
                        if (o[at] == 'C') {
                            if (!fields[k].known) return lost_track();
                            expander_.begin_conditional();
                            const Flow after = nested(text, here, depth, /*same_shell=*/true);
                            expander_.end_conditional();
                            moved = moved || !after.any().same_as(here);
                        }
                        break;
                    }
                }
                expander_.builtin(c, fields, i, here);
                if (i == 0) mapfile_lines(c, fields, i, here);
                return moved ? Flow::same(Places::unknown()) : Flow::same(in);
            }
            case Role::Shopt: {
                bool set = false;
                for (size_t k = i + 1; k < n; ++k) {
                    if (value(k) == "-s") set = true;
                    if (value(k) == "expand_aliases" && set) aliases_on_ = true;
                    // cd NAME may go where the variable NAME says.
                    if (value(k) == "cdable_vars" && set) cdpath_ = true;
                }
                expander_.builtin(c, fields, i, here);
                return Flow::same(in);
            }
            case Role::Hash:
                note_hashed(fields, i, base);
                return Flow::same(in);
            case Role::Alias:
                for (size_t k = i + 1; k < n; ++k) {
                    const std::string& a = value(k);
                    const size_t eq = a.find('=');
                    if (eq != std::string::npos && eq > 0) aliases_[a.substr(0, eq)] = a.substr(eq + 1);
                }
                return Flow::same(in);
            case Role::SetsState:
                for (size_t k = i + 1; k < n; ++k) note_cdpath(value(k));
                if (base == "set") {
                    note_physical(fields, i + 1);
                    FailureOptions set = options_;
                    read_set_options(known_values(fields, i + 1), set);
                    // Switched on where it may not run, an option is not sure to be on.
                    if (status_.conditional) {
                        set.errexit = set.errexit && options_.errexit;
                        set.pipefail = set.pipefail && options_.pipefail;
                    }
                    options_ = set;
                }
                expander_.builtin(c, fields, i, here);
                return Flow::same(in);
            case Role::ChangesDirectory: {
                Places to = change_directory(fields, i, base, here);
                // The line's first command moving to folders that exist
                // succeeds: nothing before it can have removed them.
                const bool sure = commands_visited_ == 1 && base != "popd" && all_exist(to);
                return Flow{to, sure ? to : in};
            }
            case Role::LoopExit:
                if (!loop_exits_.empty()) loop_exits_.back().add(here);
                return Flow::same(in);
            case Role::Return:
                if (!function_exits_.empty()) function_exits_.back().add(here);
                return Flow::same(in);
        }
        return Flow::same(in);
    }

    // Whether the wrapper at fields[i] ends with the status of the command it
    // runs: not xargs (which may run it no time at all) nor setsid without
    // --wait (which may leave it running).
    static bool hands_status_on(const Wrapper& wrapper, const std::vector<WalkField>& fields, size_t i) {
        if (wrapper.name == "xargs") return false;
        if (wrapper.name != "setsid") return true;
        for (size_t k = i + 1; k < fields.size() && fields[k].value.starts_with('-'); ++k)
            if (fields[k].value == "-w" || fields[k].value == "--wait") return true;
        return false;
    }

    // The known words of fields[from, to); an unknown one ends them.
    static std::vector<std::string_view> known_values(const std::vector<WalkField>& fields, size_t from,
                                                      size_t to = SIZE_MAX) {
        std::vector<std::string_view> out;
        for (size_t k = from; k < std::min(to, fields.size()) && fields[k].known; ++k) out.push_back(fields[k].value);
        return out;
    }

    // A name the line gave another meaning before this command ran.
    bool is_renamed(const WalkField& name) const {
        if (all_renamed_) return true;
        if (!name.known || name.value.find('/') != std::string::npos) return false;
        return (!functions_.empty() && functions_.contains(name.value)) ||
               (!aliases_.empty() && aliases_.contains(name.value)) ||
               (!renamed_.empty() && renamed_.contains(name.value));
    }

    // `hash -p FILE NAME…` makes each NAME run FILE; `enable -f LIB NAME`
    // loads a builtin of that name from a library.
    void note_hashed(const std::vector<WalkField>& fields, size_t i, std::string_view base) {
        bool given = false;
        size_t k = i + 1;
        for (; k < fields.size() && fields[k].value.starts_with('-') && fields[k].value.size() > 1; ++k) {
            if (!fields[k].known) all_renamed_ = true;
            if (fields[k].value == "--") {
                ++k;
                break;
            }
            if (fields[k].value.find(base == "hash" ? 'p' : 'f') != std::string::npos) {
                given = true;
                ++k;  // the file
            }
        }
        if (!given) return;
        if (base == "enable") all_renamed_ = true;
        for (; k < fields.size(); ++k) {
            if (!fields[k].known) all_renamed_ = true;
            renamed_.insert(fields[k].value);
        }
    }

    // Assignments to bash's tables behind `hash` and `alias`
    // (BASH_CMDS[NAME]=FILE), and to variables that make every program or
    // every shell load code first, as prefixes, alone or declared.
    void note_renames(const ShellCommand& c) {
        auto note = [&](const ShellWord& w) {
            const size_t eq = w.value.find('=');
            if (eq == std::string::npos || eq == 0) return;
            std::string_view name = std::string_view(w.value).substr(0, eq);
            if (name.ends_with('+')) name.remove_suffix(1);
            if (is_one_of(name, {"LD_PRELOAD", "LD_AUDIT", "BASH_ENV", "ENV"})) all_renamed_ = true;
            const size_t bracket = name.find('[');
            if (!is_one_of(name.substr(0, bracket), {"BASH_CMDS", "BASH_ALIASES"})) return;
            if (bracket == std::string_view::npos || w.expands || !name.ends_with(']')) all_renamed_ = true;
            else renamed_.emplace(name.substr(bracket + 1, name.size() - bracket - 2));
        };
        for (const auto& a : c.assignments) note(a);
        if (c.words.empty() || !is_one_of(c.words[0].value, {"export", "declare", "typeset", "local", "readonly"}))
            return;
        for (size_t k = 1; k < c.words.size(); ++k) note(c.words[k]);
    }

    // The line ran text the walk does not hold: nothing it set, and no place, is known.
    Flow lost_track() {
        expander_.lose_track();
        return Flow::same(Places::unknown());
    }

    // Follows a function's body where it is called.
    // `arguments`: its positional parameters (none: unknown).
    Flow call(const ShellCommand& fn, const Places& in, size_t depth,
              const std::optional<std::vector<std::string>>& arguments) {
        if (fn.lists.empty()) return Flow::same(in);
        const std::string& name = fn.compound().name;
        if (std::find(calling_.begin(), calling_.end(), name) != calling_.end() || saturated()) {
            // A function calling itself, or past the budget: its body is
            // followed once from an unknown place, which stands for every
            // place it may be called from, and its moves are taken as unknown.
            if (followed_from_unknown_.insert(name).second) {
                calling_.push_back(name);
                expander_.begin_conditional();
                expander_.begin_call(std::nullopt);
                list(fn.lists[0], Places::unknown(), depth);
                expander_.end_call();
                expander_.end_conditional();
                calling_.pop_back();
            }
            return Flow::same(join(in, Places::unknown()));
        }
        calling_.push_back(name);
        function_exits_.emplace_back();
        expander_.begin_call(arguments);
        Flow f = list(fn.lists[0], in, depth);
        expander_.end_call();
        f.add_to_both(function_exits_.back());
        function_exits_.pop_back();
        calling_.pop_back();
        return f;
    }

    // The place a `cd`/`pushd`/`popd` at fields[i] (`base`) leads to when it succeeds.
    Places change_directory(const std::vector<WalkField>& fields, size_t i, std::string_view base,
                            const Places& in) {
        const bool is_cd = base == "cd";
        Places out;
        if (base == "popd") {
            out = Places::unknown();  // the folder stack is not in the text
        } else {
            size_t k = i + 1;
            bool physical = physical_;
            while (k < fields.size() && fields[k].value.size() > 1 && fields[k].value[0] == '-' &&
                   !(fields[k].value[1] >= '0' && fields[k].value[1] <= '9')) {
                for (char flag : fields[k].value) {  // -P, -L, -e, --; the last of -P and -L counts
                    if (flag == 'P') physical = true;
                    if (flag == 'L') physical = false;
                }
                ++k;
            }
            const bool named = k < fields.size() && fields[k].value != "-" && fields[k].known &&
                               !fields[k].from_pattern && !fields[k].value.starts_with('~');
            if (physical && named && !cdpath_) {
                out = physical_places(in, fields[k].value);
            } else {
                out = plain_directory_change(fields, k, is_cd, in);
                if (physical) out = physical_places(out, ".");
            }
        }
        expander_.changed_directory(in, out);
        return out;
    }

    // Where a `cd`/`pushd` with its operand at fields[k] leads, its links kept as named.
    Places plain_directory_change(const std::vector<WalkField>& fields, size_t k, bool is_cd, const Places& in) const {
        // A bare cd goes home; a bare pushd swaps the top of the stack.
        if (k >= fields.size()) return is_cd ? home_place() : Places::unknown();
        if (!is_cd && (fields[k].value.starts_with('+') || fields[k].value.starts_with('-'))) return Places::unknown();
        if (fields[k].value == "-") return expander_.previous_places(in);
        return change_directory_to(fields[k], in);
    }

    // `set -P` / `set -o physical` (and their `+` forms) from fields[k] on.
    void note_physical(const std::vector<WalkField>& fields, size_t k) {
        for (; k < fields.size(); ++k) {
            const std::string& v = fields[k].value;
            if (v == "--" || v == "-") break;  // the positional parameters follow
            if ((v == "-o" || v == "+o") && k + 1 < fields.size() && fields[k + 1].value == "physical") {
                physical_ = v == "-o";
                ++k;
            } else if (v.size() > 1 && (v[0] == '-' || v[0] == '+') && v.find('P') != std::string::npos) {
                physical_ = v[0] == '-';
            }
        }
    }

    // Where `operand` leads from each of the places as the kernel reaches
    // it, every link followed before a ".." climbs: below the starting
    // folder it is a workspace place, elsewhere a place named from "/"
    // (reached by leaving the starting folder unless the operand named it).
    Places physical_places(const Places& from, std::string_view operand) const {
        const std::string start = start_.empty() ? std::string() : resolve_like_kernel(start_.native() + "/", "/");
        Places out;
        for (const auto& w : from.list()) {
            auto path = operand.starts_with('/') ? std::optional<std::string>("/") : place_path(w, start_);
            if (!path) {
                out.add(Where{Where::Kind::Unknown, {}});
                continue;
            }
            const std::string real = resolve_like_kernel(*path + "/" + std::string(operand) + "/", "/");
            if (!start.empty() && (real == start || real.starts_with(start + "/"))) {
                out.add(walk_relative(Where{}, std::string_view(real).substr(start.size())));
                continue;
            }
            Where there = walk_relative(Where{Where::Kind::Absolute, {}}, std::string_view(real).substr(1));
            there.above_start = !operand.starts_with('/');
            out.add(there);
        }
        return out;
    }

    // Whether every place names a folder that exists now.
    bool all_exist(const Places& places) const {
        if (places.list().empty()) return false;
        for (const auto& w : places.list()) {
            auto path = w.kind == Where::Kind::Unknown ? std::nullopt : place_path(w, start_);
            std::error_code ec;
            if (!path || !std::filesystem::is_directory(*path, ec)) return false;
        }
        return true;
    }

    Places home_place() const {
        if (auto home = expander_.home(); home && home->starts_with('/'))
            return Places(walk_relative(Where{Where::Kind::Absolute, {}}, home->substr(1)));
        return Places(Where{Where::Kind::Outside, {}});
    }

    // Links an earlier `ln -s`/`cp -s` of the line made: where they lead
    // only running can tell (`links_unknown_`: one whose name it cannot tell).
    // Each as written and as it stands from each folder the command may run in.
    void note_links(const std::vector<WalkField>& fields, size_t i, std::string_view base, const Places& here) {
        auto made = links_made_by(std::span<const WalkField>(fields).subspan(i), base);
        if (!made) {
            links_unknown_ = true;
            return;
        }
        const auto folders = folders_of(here);
        for (const auto& name : *made)
            for (auto& p : paths_from(name, folders)) made_links_.push_back(std::move(p));
    }

    std::vector<std::string> folders_of(const Places& places) const {
        std::vector<std::string> out;
        for (const auto& w : places.list())
            if (auto p = place_path(w, start_)) out.push_back(std::move(*p));
        return out;
    }

    Places change_directory_to(const WalkField& target, const Places& in) const {
        const std::string& v = target.value;
        if (!target.known || target.from_pattern) return Places::unknown();
        if (links_unknown_) return Places::unknown();
        if (!made_links_.empty()) {
            for (const auto& p : paths_from(v, folders_of(in)))
                if (leads_through_link(p, made_links_, /*itself=*/true)) return Places::unknown();
        }
        if (v.starts_with('/')) return Places(walk_relative(Where{Where::Kind::Absolute, {}}, v.substr(1)));
        if (v.starts_with('~')) return Places(Where{Where::Kind::Outside, {}});  // a ~user not in the database
        if (cdpath_) return Places::unknown();
        Places out;
        for (const auto& w : in.list()) out.add(w.kind == Where::Kind::Unknown ? w : walk_relative(w, v, start_));
        return out;
    }
};

}  // namespace

namespace {

std::string_view without_dot_prefix(std::string_view p) {
    while (p.starts_with("./")) {
        p.remove_prefix(2);
        while (p.starts_with('/')) p.remove_prefix(1);
    }
    return p;
}

}  // namespace

std::optional<std::vector<std::string>> links_made_by(std::span<const WalkField> fields, std::string_view program) {
    std::vector<std::string> out;
    if (program != "ln" && program != "cp") return out;
    bool symbolic = false, options = true;
    std::optional<std::string> target_dir;
    std::vector<const WalkField*> operands;
    for (size_t k = 1; k < fields.size(); ++k) {
        const WalkField& f = fields[k];
        const std::string& v = f.value;
        if (options && f.known && v == "--") {
            options = false;
        } else if (options && f.known && v.starts_with("--")) {
            if ((program == "ln" && v.size() > 3 && std::string_view("--symbolic").starts_with(v)) ||
                (program == "cp" && v.size() > 3 && std::string_view("--symbolic-link").starts_with(v)))
                symbolic = true;
            if (v.starts_with("--target-directory=")) target_dir = v.substr(19);
        } else if (options && f.known && v.size() > 1 && v[0] == '-') {
            // A cluster: -s, -sf, -sfn; -t and -S take a value (the rest of the word, or the next one).
            for (size_t at = 1; at < v.size(); ++at) {
                if (v[at] == 's') symbolic = true;
                if (v[at] == 't' || v[at] == 'S') {
                    std::optional<std::string> value;
                    if (at + 1 < v.size()) value = v.substr(at + 1);
                    else if (k + 1 < fields.size()) {
                        ++k;
                        if (!fields[k].known) return std::nullopt;
                        value = fields[k].value;
                    }
                    if (v[at] == 't') target_dir = value;
                    break;
                }
            }
        } else {
            if (!f.known) return std::nullopt;
            operands.push_back(&f);
        }
    }
    if (!symbolic || operands.empty()) return out;
    auto base = [](const std::string& v) {
        std::string_view b(v);
        while (b.size() > 1 && b.ends_with('/')) b.remove_suffix(1);
        return std::string(b.substr(b.rfind('/') + 1));
    };
    auto inside = [](const std::string& dir, const std::string& name) {
        return dir.ends_with('/') ? dir + name : dir + "/" + name;
    };
    if (target_dir) {
        for (const WalkField* o : operands) out.push_back(inside(*target_dir, base(o->value)));
        return out;
    }
    if (operands.size() == 1) {
        out.push_back(base(operands[0]->value));
        return out;
    }
    const std::string& last = operands.back()->value;
    out.push_back(last);
    for (size_t k = 0; k + 1 < operands.size(); ++k) out.push_back(inside(last, base(operands[k]->value)));
    return out;
}

std::vector<std::string> paths_from(std::string_view path, const std::vector<std::string>& folders) {
    std::vector<std::string> out{std::string(path)};
    if (path.starts_with('/')) return out;
    for (const auto& folder : folders)
        out.push_back((std::filesystem::path(folder) / std::string(path)).lexically_normal().native());
    return out;
}

bool leads_through_link(std::string_view path, const std::vector<std::string>& links, bool itself) {
    path = without_dot_prefix(path);
    for (const auto& made : links) {
        std::string_view l = without_dot_prefix(made);
        while (l.size() > 1 && l.ends_with('/')) l.remove_suffix(1);
        if (l.empty() || !path.starts_with(l)) continue;
        if (path.size() == l.size() ? itself : path[l.size()] == '/') return true;
    }
    return false;
}

ShellEnvironment shell_environment_from(const std::vector<std::string>& entries, std::filesystem::path start) {
    ShellEnvironment env;
    for (const auto& e : entries) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        env.variables[e.substr(0, eq)] = e.substr(eq + 1);
    }
    env.start = std::move(start);
    return env;
}

WalkOutcome walk_shell_line(std::string_view line, const ShellEnvironment& environment, CommandVisitor& visitor) {
    return Walker(environment, visitor).run(line);
}

WalkOutcome walk_shell_script(const ShellScript& script, std::string_view line, const ShellEnvironment& environment,
                              CommandVisitor& visitor, NestedScripts* nested) {
    return Walker(environment, visitor, nested).run(line, &script);
}

}  // namespace brenwick::security
