#include "security/command_policy.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tool_contract/markers.hpp"
#include "security/path_canon.hpp"
#include "security/regex_support.hpp"
#include "security/shell_scan.hpp"
#include "security/shell_syntax.hpp"
#include "security/sudo_guard.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

constexpr std::array<std::string_view, 29> kDestructive = {
    "mkfs",
    "dd if=",
    ":(){ :|:& };:",
    "> /dev/sd",
    "> /dev/nvme",
    "> /dev/vd",
    "chmod -r 777 /",
    "chmod 777 /",
    "chown -r /",
    "shutdown",
    "reboot",
    "init 0",
    "format c:",
    "rd /s /q c:\\",
    "rmdir /s /q c:\\",
    "del /f /s /q c:\\",
    "rd /s /q c:/",
    "rmdir /s /q c:/",
    "del /f /s /q c:/",
    "vssadmin delete shadows",
    "wmic shadowcopy delete",
    "bcdedit /set {default} recoveryenabled no",
    "wbadmin delete catalog",
    "reg save hklm\\sam",
    "reg save hklm\\system",
    "reg save hklm/sam",
    "reg save hklm/system",
    "cipher /w:c:\\",
    "cipher /w:c:/",
};

constexpr std::array<std::string_view, 5> kRemote = {"/dev/tcp/", "/dev/udp/", "nc -e ", "ncat -e ", "mkfifo "};

// The pipe-into-interpreter pattern with its Unicode classes written out. The
// boundary after the wrapper word is implied by the white space that must
// follow it.
const RE2& pipe_pattern() {
    static const RE2 re = [] {
        const std::string s(rx::kSpace);
        const std::string ns = "[^" BW_RX_SPACE_CHARS "|;&]";
        const std::string w = std::string("[") + std::string(rx::kWordChars) + "]";
        std::string p = "(?i)\\|" + s + "*(?:(?:/usr/bin/|/bin/)?(?:sudo|doas|pkexec|env|command|time|nohup)(?:" + s +
                        "+(?:--(?:user|group|host|prompt|type|role|other-user|chdir|chroot)" + s + "+" + ns +
                        "+|-(?:u|g|h|p|t|r|U|C|a|c)" + s + "+" + ns + "+|-[A-Za-z0-9_=-]+|" + w + "+=" + ns + "+))*" +
                        s + "+)?(?:/usr/bin/|/bin/|/usr/local/bin/)?(?:sh|bash|zsh|dash|python\\p{Nd}?|perl|ruby|pwsh|"
                        "powershell|cmd|iex|invoke-expression)" +
                        rx::trail_boundary();
        return RE2(p);
    }();
    return rx::must_compile(re);
}

const RE2& eval_pattern() {
    static const RE2 re("(?i)" + rx::lead_boundary() + "eval" + std::string(rx::kSpace) + "+[\"'`]?" +
                        std::string(rx::kSpace) + "*(?:\\$\\(|`)");
    return rx::must_compile(re);
}

// One automaton over all the literal patterns of a table: a quick "none of
// them" before the patterns are tried one by one in table order.
template <size_t N>
RE2 literal_set(const std::array<std::string_view, N>& patterns) {
    std::string alternation;
    for (auto p : patterns) {
        if (!alternation.empty()) alternation += '|';
        alternation += RE2::QuoteMeta(re2::StringPiece(p.data(), p.size()));
    }
    return RE2(alternation);
}

bool either_contains(const CommandForms& f, std::string_view needle) {
    return text::contains(f.normalized, needle) || text::contains(f.unquoted, needle);
}

bool either_matches(const CommandForms& f, const RE2& re) {
    return RE2::PartialMatch(f.normalized, re) || RE2::PartialMatch(f.unquoted, re);
}

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    for (auto s : set) {
        if (s == w) return true;
    }
    return false;
}

std::string_view base_name(std::string_view w) {
    size_t s = w.rfind('/');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    s = w.rfind('\\');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    return w;
}

constexpr std::array<std::string_view, 26> kProtectedExact = {
    "/",    "~",    "/*",   "/.",    "~/",    "~/*",   "/etc",    "/usr",    "/bin",    "/lib",     "/var",
    "/sys", "/dev", "/opt", "/srv",  "$home", "/root", "/sbin",   "/boot",   "/proc",   "$home/",   "/lib64",
    "$home/*", "${home}", "${home}/", "${home}/*"};
constexpr std::array<std::string_view, 11> kProtectedPrefixes = {
    "/etc/", "/usr/", "/boot/", "/sys/", "/bin/", "/sbin/", "/lib/", "/var/", "/proc/", "/dev/", "/root/"};

bool is_protected_target(std::string_view a) {
    if (std::find(kProtectedExact.begin(), kProtectedExact.end(), a) != kProtectedExact.end()) return true;
    for (auto p : kProtectedPrefixes) {
        if (text::starts_with(a, p)) return true;
    }
    return false;
}

// One character of a pattern at pat[p] against `c`; `next` is where the
// pattern goes on. A "[" without its "]" stands for itself.
bool pattern_char_matches(std::string_view pat, size_t p, char c, size_t& next) {
    if (pat[p] == '?') {
        next = p + 1;
        return true;
    }
    if (pat[p] == '[') {
        size_t q = p + 1;
        const bool negated = q < pat.size() && (pat[q] == '!' || pat[q] == '^');
        if (negated) ++q;
        const size_t first = q;
        bool found = false;
        for (; q < pat.size() && (pat[q] != ']' || q == first); ++q) {
            if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
                found = found || (c >= pat[q] && c <= pat[q + 2]);
                q += 2;
            } else {
                found = found || c == pat[q];
            }
        }
        if (q < pat.size()) {
            next = q + 1;
            return found != negated;
        }
    }
    next = p + 1;
    return pat[p] == c;
}

// Whether a pathname pattern of one component (*, ?, [...]) matches `name`.
bool component_matches(std::string_view pat, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = ++p;
            mark = n;
            continue;
        }
        size_t next = 0;
        if (p < pat.size() && pattern_char_matches(pat, p, name[n], next)) {
            p = next;
            ++n;
            continue;
        }
        if (star == std::string_view::npos) return false;
        p = star;
        n = ++mark;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// Whether an absolute pattern ("/e?c", "/[u]sr/lib") may name a protected
// target once the shell expands it: its first component may name a protected
// top folder, alone or (for the folders protected with all below them) with
// more after it.
bool glob_may_name_protected_target(std::string_view a) {
    if (!a.starts_with('/')) return false;
    std::string_view rest = a.substr(1);
    const size_t slash = rest.find('/');
    const std::string_view top = rest.substr(0, slash);
    const bool deeper = slash != std::string_view::npos && slash + 1 < rest.size();
    if (!deeper) {
        for (auto exact : kProtectedExact) {
            if (exact.starts_with('/') && exact.size() > 1 && exact.find('/', 1) == std::string_view::npos &&
                component_matches(top, exact.substr(1)))
                return true;
        }
    }
    for (auto prefix : kProtectedPrefixes) {
        if (component_matches(top, prefix.substr(1, prefix.size() - 2))) return true;
    }
    return false;
}

// The words bash's brace expansion makes of `value` ("{/,x}" gives "/" and
// "x"; "{a..c}" gives a, b, c), at most `kMaxBraceWords`; a word without a
// brace list is itself. "${" is a parameter, not a list.
constexpr size_t kMaxBraceWords = 64;

void brace_expand(const std::string& value, std::vector<std::string>& out, size_t depth = 0) {
    if (out.size() >= kMaxBraceWords) return;
    for (size_t open = 0; open < value.size() && depth < kMaxBraceWords; ++open) {
        if (value[open] != '{' || (open > 0 && value[open - 1] == '$')) continue;
        int nest = 0;
        std::vector<size_t> commas;
        size_t close = std::string::npos;
        for (size_t k = open + 1; k < value.size(); ++k) {
            if (value[k] == '{') ++nest;
            if (value[k] == '}' && nest-- == 0) {
                close = k;
                break;
            }
            if (value[k] == ',' && nest == 0) commas.push_back(k);
        }
        if (close == std::string::npos) return;
        const std::string prefix = value.substr(0, open), suffix = value.substr(close + 1);
        std::vector<std::string> alternatives;
        const std::string inner = value.substr(open + 1, close - open - 1);
        if (!commas.empty()) {
            size_t from = open + 1;
            for (size_t c : commas) {
                alternatives.push_back(value.substr(from, c - from));
                from = c + 1;
            }
            alternatives.push_back(value.substr(from, close - from));
        } else if (inner.size() == 4 && inner[1] == '.' && inner[2] == '.') {
            const char lo = std::min(inner[0], inner[3]), hi = std::max(inner[0], inner[3]);
            for (int ch = lo; ch <= hi && alternatives.size() < kMaxBraceWords; ++ch)
                alternatives.emplace_back(1, static_cast<char>(ch));
        } else {
            continue;  // not a list: the braces stand for themselves
        }
        for (const auto& alt : alternatives) brace_expand(prefix + alt + suffix, out, depth + 1);
        return;
    }
    if (out.size() < kMaxBraceWords) out.push_back(value);
}

// Where the commands of a line run, as far as their text tells: a `cd` before
// an rm decides what the rm's relative targets name. The command starts in the
// workspace; `components` are the folders below it (or below "/" once a `cd`
// named an absolute path).
struct Where {
    enum class Kind {
        Workspace,  // below the workspace root
        Absolute,   // a place named from "/" that is not itself out of bounds
        Outside,    // home, the root, a system folder or above the workspace
        Unknown,    // a place the text cannot tell (a variable, the folder stack, CDPATH)
    };
    Kind kind = Kind::Workspace;
    std::vector<std::string> components;

    friend bool operator==(const Where&, const Where&) = default;
};

// Parent folders of the home folders: "/home/<user>" is a home folder by name.
constexpr std::array<std::string_view, 2> kHomeParents = {"home", "users"};

// An absolute place that a relative deletion must not reach: the root, a
// protected system path, or a home folder or its parent. Only the first two
// components can decide (the protected paths are folders at the top, with or
// without what lies below them), so a deep place costs no more to judge.
bool is_out_of_bounds(const std::vector<std::string>& components) {
    if (components.empty()) return true;
    if (components.size() <= 2 &&
        std::find(kHomeParents.begin(), kHomeParents.end(), components.front()) != kHomeParents.end())
        return true;
    std::string top = "/" + components[0];
    if (components.size() > 1) top += "/" + components[1];
    return is_protected_target(top);
}

// Folders below a place that are followed one by one; a deeper place counts
// as unknown (no command goes this deep, and places stay cheap to copy).
constexpr size_t kMaxTrackedDepth = 64;

// Walks `relative` (no leading '/') from `where`, as the shell would.
Where walk(Where where, std::string_view relative) {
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
        } else if (where.kind == Where::Kind::Workspace) {
            where.kind = Where::Kind::Outside;  // above the workspace root
        }
    }
    if (where.kind == Where::Kind::Absolute && is_out_of_bounds(where.components)) where.kind = Where::Kind::Outside;
    if (where.components.size() > kMaxTrackedDepth) return Where{Where::Kind::Unknown, {}};
    return where;
}

// How far above its starting folder a relative path climbs at its highest
// point (0 when it never leaves it).
size_t climb_of(std::string_view relative) {
    long depth = 0, lowest = 0;
    for (size_t start = 0; start <= relative.size();) {
        size_t slash = std::min(relative.find('/', start), relative.size());
        std::string_view c = relative.substr(start, slash - start);
        start = slash + 1;
        if (c.empty() || c == ".") continue;
        depth += c == ".." ? -1 : 1;
        lowest = std::min(lowest, depth);
    }
    return static_cast<size_t>(-lowest);
}

// An absolute or home-based target spelled as the kernel reads it: a run of
// '/' is one, "." is the folder it stands in and ".." its parent. The
// protected folders are real folders at the top, so reading ".." by the text
// names them as the kernel does. Anything else, and a home-based path that
// climbs above the home folder, comes back as written.
std::string kernel_spelling(std::string_view a) {
    std::string_view lead;
    if (!a.starts_with('/')) {
        for (std::string_view home : {"${home}", "$home", "~"}) {
            if (a.starts_with(home) && (a.size() == home.size() || a[home.size()] == '/')) lead = home;
            if (!lead.empty()) break;
        }
        if (lead.empty()) return std::string(a);
    }
    const std::string_view rest = a.substr(lead.size());
    if (!lead.empty() && climb_of(rest) > 0) return std::string(a);
    std::string out(lead);
    out += normalize_lexically(std::filesystem::path("/" + std::string(rest))).native();
    const bool trailing = rest.ends_with('/') || rest.ends_with("/.") || rest.ends_with("/..");
    if (trailing && !out.ends_with('/')) out += '/';
    return out;
}

bool names_home(std::string_view target) {
    return target.starts_with('~') || target == "$home" || target.starts_with("$home/") ||
           target.starts_with("${home}");
}

// Whether a relative deletion target, taken from `where`, leaves the bounds:
// anything once the command left the workspace for home or the root or went
// to a place that cannot be known, and a path that climbs above the workspace
// or into an out-of-bounds place.
bool relative_target_escapes(const Where& where, std::string_view target) {
    if (target.empty() || target.starts_with('-') || target.starts_with('/') || target.starts_with('~') ||
        target.starts_with('$'))
        return false;  // options, and targets judged by their own text
    switch (where.kind) {
        case Where::Kind::Outside:
        case Where::Kind::Unknown: return true;
        case Where::Kind::Workspace: return climb_of(target) > where.components.size();
        // Where the workspace lies is not known here: climbing above the
        // folder the command went to counts as leaving it. Below a place that
        // is in bounds, every place is.
        case Where::Kind::Absolute: return climb_of(target) > 0;
    }
    return false;
}

// The places a command may run in: one per way the text allows (a `cd` that
// may fail, the branches of an `if`, the passes of a loop). Past a handful
// they collapse into one unknown place, which judges as strictly as any.
class Places {
public:
    static constexpr size_t kMaxPlaces = 8;

    Places() = default;
    explicit Places(Where w) { list_.push_back(std::move(w)); }
    static Places unknown() { return Places(Where{Where::Kind::Unknown, {}}); }

    const std::vector<Where>& list() const { return list_; }

    void add(const Where& w) {
        if (std::find(list_.begin(), list_.end(), w) != list_.end()) return;
        if (list_.size() >= kMaxPlaces) {
            *this = unknown();
            return;
        }
        list_.push_back(w);
    }
    void add(const Places& other) {
        for (const auto& w : other.list_) add(w);
    }
    // The same places, in any order.
    bool same_as(const Places& other) const {
        if (list_.size() != other.list_.size()) return false;
        for (const auto& w : other.list_) {
            if (std::find(list_.begin(), list_.end(), w) == list_.end()) return false;
        }
        return true;
    }

private:
    std::vector<Where> list_;
};

Places join(Places a, const Places& b) {
    a.add(b);
    return a;
}

// Where the shell may stand after a command, split by its exit status: `&&`
// goes on from `ok`, `||` from `fail`, and any other separator from both.
struct Flow {
    Places ok;
    Places fail;
    Places any() const { return join(ok, fail); }
    static Flow same(const Places& p) { return Flow{p, p}; }
};

// Whether an rm option word asks for recursion or drops root protection. Long
// options count by any unique prefix, as GNU rm takes them ("--rec").
struct RmOptions {
    bool recursive = false;
    bool no_preserve_root = false;
};

bool is_long_option_prefix(std::string_view arg, std::string_view option, size_t min_length) {
    return arg.size() >= min_length && option.starts_with(arg);
}

void read_rm_option(std::string_view a, RmOptions& o) {
    if (a == "-r" || a == "-R") o.recursive = true;
    if (a.starts_with("--")) {
        // "--r" is already unique among rm's long options; "--n" likewise.
        if (is_long_option_prefix(a, "--recursive", 3)) o.recursive = true;
        if (is_long_option_prefix(a, "--no-preserve-root", 3)) o.no_preserve_root = true;
    } else if (a.starts_with('-') && a.find_first_of("rR") != std::string_view::npos) {
        o.recursive = true;
    }
}

// Nested shell text (eval, sh -c, substitutions) is re-read at most this deep;
// anything deeper is refused rather than let through unread.
constexpr size_t kMaxTextDepth = 16;
// Commands examined before loops and calls stop being followed pass by pass
// and every place counts as unknown: the check stays linear in its input.
constexpr size_t kVisitBudget = 1u << 14;
constexpr size_t kTextBytesPerVisit = 256;
// Passes over a loop body before its places are taken as unknown.
constexpr size_t kLoopPasses = 3;
// Readings of wrapper options that may or may not take a value.
constexpr int kWrapperForks = 16;

// Wrapper options that may take a value ("sudo -u root", "ionice -c 3",
// "exec -a name", "sudo --user root"). Whether one does depends on the
// wrapper, so both readings are tried: a command hidden behind either one is
// still found. A value written into the option ("--user=root") is its own.
bool may_take_value(std::string_view opt) {
    if (opt == "--") return false;
    if (opt.starts_with("--")) return opt.find('=') == std::string_view::npos;
    return opt.size() == 2;
}

// The recursive-deletion rule over one command line, read as the shell reads
// it: every command it will run is examined, with the places a `cd` may have
// led to. A hit is final.
class DeletionCheck {
public:
    bool run(std::string_view command) {
        Places end = text(command, Places(Where{}), 0, /*same_shell=*/true).any();
        // Trap actions run later, from wherever the shell then stands.
        for (size_t i = 0; i < traps_.size() && !hit_; ++i) {
            auto [action, at] = traps_[i];  // copied: a trap may set another one
            text(action, join(at, end), 1, /*same_shell=*/true);
        }
        return hit_;
    }

private:
    using Kind = ShellCommand::Kind;

    bool hit_ = false;
    bool cdpath_ = false;  // CDPATH was set: a relative `cd` may go anywhere
    size_t visits_ = 0;
    std::unordered_map<std::string, std::unique_ptr<ShellScript>> parsed_;  // nested texts read once
    std::unordered_map<std::string, const ShellCommand*> functions_;
    std::vector<std::string> calling_;  // functions being followed (recursion)
    std::unordered_set<std::string> followed_from_unknown_;
    std::vector<std::pair<std::string, Places>> traps_;
    std::vector<Places> loop_exits_;      // places at a break/continue, per enclosing loop
    std::vector<Places> function_exits_;  // places at a return, per function being followed

    bool saturated() const { return visits_ > kVisitBudget; }

    // Reads shell text and examines it. In its own shell (sh -c, a
    // substitution) nothing it does moves the caller.
    Flow text(const std::string_view source, const Places& in, size_t depth, bool same_shell) {
        if (hit_) return Flow::same(in);
        visits_ += 1 + source.size() / kTextBytesPerVisit;  // reading costs like commands do
        std::string key(source);
        auto it = parsed_.find(key);
        if (it == parsed_.end()) {
            it = parsed_.emplace(std::move(key), std::make_unique<ShellScript>(parse_shell(source))).first;
        }
        const ShellScript& script = *it->second;
        // Text nested deeper than is read (or than the reader reads) is
        // refused rather than trusted unread, unless it could not run at all:
        // a construct left open is a syntax error to the shell.
        if (script.truncated || (depth > kMaxTextDepth && script.complete && !script.list.items.empty())) {
            hit_ = true;
            return Flow::same(in);
        }
        if (depth > kMaxTextDepth) return Flow::same(in);
        Flow f = list(script.list, in, depth);
        return same_shell ? f : Flow::same(in);
    }

    void subshell_texts(const std::vector<std::string>& texts, const Places& in, size_t depth) {
        for (const auto& t : texts) text(t, in, depth + 1, /*same_shell=*/false);
    }

    // Substitutions run in shells of their own: what they do stays there.
    void word_substitutions(const ShellWord& w, const Places& in, size_t depth) {
        for (const auto& l : w.substitution_lists) list(l, in, depth);
    }

    void redirect_substitutions(const std::vector<ShellRedirect>& redirects, const Places& in, size_t depth) {
        for (const auto& r : redirects) {
            word_substitutions(r.target, in, depth);
            word_substitutions(r.body, in, depth);
        }
    }

    Flow list(const ShellList& l, const Places& in, size_t depth) {
        Places cur = in;
        Flow last = Flow::same(in);
        for (const auto& item : l.items) {
            if (hit_) break;
            Flow f = and_or(item, cur, depth);
            if (item.end == ShellListItem::End::Background) {
                last = Flow::same(cur);  // it runs in a shell of its own
            } else {
                cur = f.any();
                last = f;
            }
        }
        return last;
    }

    Flow and_or(const ShellListItem& item, const Places& in, size_t depth) {
        Flow f = Flow::same(in);
        bool first = true;
        for (const auto& p : item.pipelines) {
            if (first) {
                f = pipeline(p, in, depth);
                first = false;
            } else if (p.joiner == ShellPipeline::Joiner::Or) {
                Flow g = pipeline(p, f.fail, depth);
                f = Flow{join(f.ok, g.ok), g.fail};
            } else {
                Flow g = pipeline(p, f.ok, depth);
                f = Flow{g.ok, join(f.fail, g.fail)};
            }
        }
        return f;
    }

    Flow pipeline(const ShellPipeline& p, const Places& in, size_t depth) {
        Flow f;
        if (p.commands.size() == 1) {
            f = command(p.commands[0], in, depth);
        } else {
            // Each stage runs in a shell of its own from the same place (the
            // last one may run in this shell: its moves are kept too).
            Places after = in;
            for (const auto& c : p.commands) after.add(command(c, in, depth).any());
            f = Flow::same(after);
        }
        if (p.negated) std::swap(f.ok, f.fail);
        return f;
    }

    Flow command(const ShellCommand& c, const Places& in, size_t depth) {
        if (hit_) return Flow::same(in);
        ++visits_;
        redirect_substitutions(c.redirects, in, depth);
        switch (c.kind) {
            case Kind::Simple: return simple(c, in, depth);
            case Kind::Subshell:
                if (!c.lists.empty()) list(c.lists[0], in, depth);
                return Flow::same(in);
            case Kind::Group: return c.lists.empty() ? Flow::same(in) : list(c.lists[0], in, depth);
            case Kind::If: return if_command(c, in, depth);
            case Kind::While:
            case Kind::Until: return loop(c, in, depth);
            case Kind::For:
            case Kind::ArithFor:
                for (const auto& w : c.words) word_substitutions(w, in, depth);
                if (c.kind == Kind::ArithFor) subshell_texts(extract_command_substitutions(c.arith), in, depth);
                return loop(c, in, depth);
            case Kind::Case: return case_command(c, in, depth);
            case Kind::Function:
                // Examined where it is written; followed again where it is called.
                functions_[c.name] = &c;
                if (!c.lists.empty()) list(c.lists[0], in, depth);
                return Flow::same(in);
            case Kind::Arith:
                subshell_texts(extract_command_substitutions(c.arith), in, depth);
                return Flow::same(in);
            case Kind::Conditional:
                for (const auto& w : c.words) word_substitutions(w, in, depth);
                return Flow::same(in);
        }
        return Flow::same(in);
    }

    Flow if_command(const ShellCommand& c, const Places& in, size_t depth) {
        Places not_taken = in;
        Places out;
        size_t i = 0;
        for (; i + 1 < c.lists.size(); i += 2) {
            Flow cond = list(c.lists[i], not_taken, depth);
            out.add(list(c.lists[i + 1], cond.ok, depth).any());
            not_taken = cond.fail;
        }
        if (i < c.lists.size()) {
            Flow cond = list(c.lists[i], not_taken, depth);  // an else branch, or a condition left open
            out.add(cond.any());
        } else {
            out.add(not_taken);
        }
        return Flow::same(out);
    }

    Flow case_command(const ShellCommand& c, const Places& in, size_t depth) {
        word_substitutions(c.subject, in, depth);
        Places out = in;
        Places fall_through;
        for (size_t i = 0; i < c.lists.size(); ++i) {
            if (i < c.arms.size()) {
                for (const auto& pattern : c.arms[i].patterns) word_substitutions(pattern, in, depth);
            }
            Places start = join(in, fall_through);
            Places after = list(c.lists[i], start, depth).any();
            out.add(after);
            fall_through = i < c.arms.size() && c.arms[i].terminator != ";;" ? after : Places();
        }
        return Flow::same(out);
    }

    // A loop body may run any number of times: it is followed until the
    // places it may start from stop growing, then from an unknown place.
    Flow loop(const ShellCommand& c, const Places& in, size_t depth) {
        const bool has_condition = c.kind == Kind::While || c.kind == Kind::Until;
        const ShellList* cond = has_condition && !c.lists.empty() ? &c.lists[0] : nullptr;
        const ShellList* body = c.lists.empty() ? nullptr : &c.lists.back();
        if (has_condition && c.lists.size() < 2) body = nullptr;
        // Past the budget one pass from an unknown place stands for them all.
        Places entry = saturated() ? join(in, Places::unknown()) : in;
        Places out;
        loop_exits_.emplace_back();
        for (size_t pass = 0; !hit_; ++pass) {
            const bool last_pass = saturated();
            Places body_in = entry;
            out.add(entry);
            if (cond) {
                Flow f = list(*cond, entry, depth);
                body_in = c.kind == Kind::While ? f.ok : f.fail;
                out.add(f.any());
            }
            Places after = body ? list(*body, body_in, depth).any() : body_in;
            out.add(after);
            out.add(loop_exits_.back());
            Places next = join(join(entry, after), loop_exits_.back());
            if (next.same_as(entry) || last_pass) break;
            if (pass + 1 >= kLoopPasses || saturated()) next = join(next, Places::unknown());
            entry = next;
        }
        out.add(loop_exits_.back());
        loop_exits_.pop_back();
        return Flow::same(out);
    }

    Flow simple(const ShellCommand& c, const Places& in, size_t depth) {
        for (const auto& a : c.assignments) {
            word_substitutions(a, in, depth);
            note_assignment(a.value);
        }
        for (const auto& w : c.words) word_substitutions(w, in, depth);
        if (c.words.empty() || hit_) return Flow::same(in);
        std::vector<std::string> values;
        values.reserve(c.words.size());
        for (const auto& w : c.words) {
            values.push_back(utf8::to_lower(w.value));
            // export, declare, read, printf -v…: any command naming CDPATH may set it.
            if (text::contains(values.back(), "cdpath")) cdpath_ = true;
        }
        int forks = kWrapperForks;
        return from_word(c, values, 0, in, depth, forks);
    }

    void note_assignment(std::string_view assignment) {
        std::string lower = utf8::to_lower(assignment);
        if (lower.starts_with("cdpath=") || lower.starts_with("cdpath+=")) cdpath_ = true;
    }

    // The command from words[i] on, through assignments and wrappers with
    // their options; `values` are the words' values lower-cased.
    Flow from_word(const ShellCommand& c, const std::vector<std::string>& values, size_t i, const Places& in,
                   size_t depth, int& forks) {
        const std::vector<ShellWord>& words = c.words;
        const size_t n = words.size();
        Places here = in;
        while (i < n && !hit_) {
            const std::string& v = values[i];
            std::string_view base = base_name(v);
            if (v.find('=') != std::string::npos && !v.starts_with('-') && !v.starts_with('/')) {
                note_assignment(v);  // env NAME=value, or an assignment after a wrapper
                ++i;
                continue;
            }
            if (words[i].expands || words[i].glob) {
                // A command name that only running the line can tell may be
                // any program: its words are judged as an rm's would be, and
                // a function it may name is followed.
                if (rm_hits(words, values, i, here)) hit_ = true;
                Places out = here;
                for (const auto& [name, fn] : functions_) out.add(call(*fn, here, depth).any());
                return Flow::same(out);
            }
            const bool is_timeout = base == "timeout";
            if (is_timeout || is_one_of(base, {"env", "nice", "time", "exec", "sudo", "doas", "nohup", "xargs",
                                               "ionice", "strace", "stdbuf", "command", "busybox", "builtin",
                                               "setsid"})) {
                const bool is_env = base == "env";
                ++i;
                while (i < n && !values[i].empty() && values[i][0] == '-') {
                    const std::string& raw = words[i].value;  // env's -S and -C are case-sensitive
                    const std::string& opt = values[i];
                    ++i;
                    if (is_env && (raw == "-S" || raw == "--split-string") && i < n) {
                        return text(words[i].value, here, depth + 1, /*same_shell=*/false);
                    }
                    if (is_env && raw.starts_with("--split-string=")) {
                        return text(std::string_view(raw).substr(15), here, depth + 1, false);
                    }
                    if (is_env && (raw == "-C" || raw == "--chdir") && i < n) {
                        here = change_directory_to(words[i], values[i], here);  // the command runs there
                        ++i;
                        continue;
                    }
                    if (is_env && raw.starts_with("--chdir=")) {
                        ShellWord target = words[i - 1];
                        target.value = raw.substr(8);
                        here = change_directory_to(target, opt.substr(8), here);
                        continue;
                    }
                    if (may_take_value(opt) && i < n && forks > 0) {
                        --forks;
                        from_word(c, values, i, here, depth, forks);  // the option stands alone
                        if (hit_) return Flow::same(in);
                        ++i;  // the option takes the next word
                    }
                }
                if (is_timeout && i < n) ++i;  // the duration
                continue;
            }
            Flow result = named(c, values, i, here, in, depth);
            // A function of the same name runs instead of the program or builtin.
            if (auto fn = functions_.find(words[i].value); i == 0 && fn != functions_.end() && !hit_) {
                Flow f = call(*fn->second, here, depth);
                result = Flow{join(result.ok, f.ok), join(result.fail, f.fail)};
            }
            return result;
        }
        return Flow::same(in);
    }

    // The command named by words[i], past its wrappers.
    Flow named(const ShellCommand& c, const std::vector<std::string>& values, size_t i, const Places& here,
               const Places& in, size_t depth) {
        const std::vector<ShellWord>& words = c.words;
        const size_t n = words.size();
        std::string_view base = base_name(values[i]);
        if (is_one_of(base, {"sh", "bash", "dash", "zsh", "ash", "ksh", "fish"})) {
            std::vector<std::string> rest;
            for (size_t k = i + 1; k < n; ++k) rest.push_back(words[k].value);
            if (auto script = find_shell_command_string(rest)) {
                text(*script, here, depth + 1, /*same_shell=*/false);
            } else if (std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
                           return a.starts_with('-') || a.starts_with('+');
                       })) {
                // No script file: the shell reads its script from standard
                // input, which a here-document or here-string may supply.
                for (const auto& r : c.redirects) {
                    if ((r.fd.empty() || r.fd == "0") && r.op == "<<<") text(r.target.value, here, depth + 1, false);
                    if ((r.fd.empty() || r.fd == "0") && (r.op == "<<" || r.op == "<<-"))
                        text(r.body.value, here, depth + 1, false);
                }
            }
            return Flow::same(in);
        }
        if (base == "eval") {
            std::string joined;
            for (size_t k = i + 1; k < n; ++k) {
                if (k > i + 1) joined += ' ';
                joined += words[k].value;
            }
            return text(joined, here, depth + 1, /*same_shell=*/true);
        }
        if (base == "trap") {
            size_t k = i + 1;
            if (k < n && values[k] == "--") ++k;
            if (k < n && !values[k].starts_with('-')) traps_.emplace_back(words[k].value, here);
            return Flow::same(in);
        }
        if (base == "su" || base == "runuser") {
            // su -c 'command': a shell's command string, run as another user.
            for (size_t k = i + 1; k + 1 < n; ++k) {
                if (values[k] == "-c" || values[k] == "--command") text(words[k + 1].value, here, depth + 1, false);
            }
            for (size_t k = i + 1; k < n; ++k) {
                if (values[k].starts_with("--command="))
                    text(std::string_view(words[k].value).substr(10), here, depth + 1, false);
            }
            return Flow::same(in);
        }
        if (is_one_of(base, {"cd", "pushd", "popd"})) return Flow{change_directory(words, values, i, here), in};
        if (is_one_of(base, {"break", "continue"})) {
            if (!loop_exits_.empty()) loop_exits_.back().add(here);
            return Flow::same(in);
        }
        if (base == "return") {
            if (!function_exits_.empty()) function_exits_.back().add(here);
            return Flow::same(in);
        }
        if (base == "rm" && rm_hits(words, values, i, here)) hit_ = true;
        return Flow::same(in);
    }

    // Follows a function's body where it is called.
    Flow call(const ShellCommand& fn, const Places& in, size_t depth) {
        if (fn.lists.empty()) return Flow::same(in);
        if (std::find(calling_.begin(), calling_.end(), fn.name) != calling_.end() || saturated()) {
            // A function calling itself, or past the budget: its body is
            // followed once from an unknown place, which stands for every
            // place it may be called from, and its moves are taken as unknown.
            if (followed_from_unknown_.insert(fn.name).second) {
                calling_.push_back(fn.name);
                list(fn.lists[0], Places::unknown(), depth);
                calling_.pop_back();
            }
            return Flow::same(join(in, Places::unknown()));
        }
        calling_.push_back(fn.name);
        function_exits_.emplace_back();
        Flow f = list(fn.lists[0], in, depth);
        f.ok.add(function_exits_.back());
        f.fail.add(function_exits_.back());
        function_exits_.pop_back();
        calling_.pop_back();
        return f;
    }

    // The place a `cd`/`pushd`/`popd` at words[i] leads to when it succeeds.
    Places change_directory(const std::vector<ShellWord>& words, const std::vector<std::string>& values, size_t i,
                            const Places& in) {
        const bool is_cd = base_name(values[i]) == "cd";
        if (base_name(values[i]) == "popd") return Places::unknown();  // the folder stack is not in the text
        size_t k = i + 1;
        while (k < words.size() && values[k].size() > 1 && values[k][0] == '-' &&
               !(values[k][1] >= '0' && values[k][1] <= '9'))
            ++k;  // -P, -L, -e, --
        if (k >= words.size()) {
            // A bare cd goes home; a bare pushd swaps the top of the stack.
            return is_cd ? Places(Where{Where::Kind::Outside, {}}) : Places::unknown();
        }
        if (!is_cd && (values[k].starts_with('+') || values[k].starts_with('-'))) return Places::unknown();
        return change_directory_to(words[k], values[k], in);
    }

    Places change_directory_to(const ShellWord& word, const std::string& target, const Places& in) const {
        if (names_home(target)) return Places(Where{Where::Kind::Outside, {}});
        if (target == "-" || word.expands || word.glob) return Places::unknown();
        if (target.starts_with('/')) return Places(walk(Where{Where::Kind::Absolute, {}}, target.substr(1)));
        if (cdpath_) return Places::unknown();
        Places out;
        for (const auto& w : in.list()) {
            out.add(w.kind == Where::Kind::Unknown ? w : walk(w, target));
        }
        return out;
    }

    // Whether the rm at values[i] deletes recursively (or without root
    // protection) a protected target, or recursively a relative target that
    // some place of `where` puts out of bounds.
    // The words are taken as the shell hands them to rm: brace lists
    // expanded, and a pattern counted by what it may match.
    static bool rm_hits(const std::vector<ShellWord>& words, const std::vector<std::string>& values, size_t i,
                        const Places& where) {
        const size_t n = values.size();
        if (i + 1 >= n) return false;
        struct Arg {
            std::string value;
            bool glob;
        };
        std::vector<Arg> args;
        for (size_t k = i + 1; k < n; ++k) {
            std::vector<std::string> expanded;
            if (values[k].find('{') != std::string::npos) brace_expand(values[k], expanded);
            if (expanded.empty()) expanded.push_back(values[k]);
            for (auto& e : expanded) args.push_back({std::move(e), words[k].glob});
        }
        RmOptions o;
        for (const auto& arg : args) read_rm_option(arg.value, o);
        if (!o.recursive && !o.no_preserve_root) return false;
        for (const auto& arg : args) {
            const std::string& a = arg.value;
            for (const std::string& spelled : {a, kernel_spelling(a)})
                if (is_protected_target(spelled) || (arg.glob && glob_may_name_protected_target(spelled))) return true;
            if (!o.recursive) continue;
            for (const auto& w : where.list()) {
                if (relative_target_escapes(w, a)) return true;
            }
        }
        return o.no_preserve_root;
    }
};

bool hits_recursive_deletion(std::string_view command) { return DeletionCheck().run(command); }

}  // namespace

std::string remove_quote_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"' && c != '\'') out += c;
    }
    return out;
}

CommandForms normalize_command_forms(std::string_view command) {
    CommandForms f;
    f.normalized = utf8::to_lower(text::join(text::split_whitespace(command), " "));
    f.unquoted = remove_quote_chars(f.normalized);
    return f;
}

SecurityVerdict check_command_policy(std::string_view command, bool check_piped_interpreters) {
    static const RE2 any_destructive = literal_set(kDestructive);
    static const RE2 any_remote = literal_set(kRemote);
    const CommandForms forms = normalize_command_forms(command);
    if (either_matches(forms, rx::must_compile(any_destructive))) {
        for (auto pattern : kDestructive) {
            if (either_contains(forms, pattern))
                return SecurityVerdict::blocked(
                    fmt::format("{}Destructive command blocked: '{}'", markers::kSecurityBlockLead, pattern));
        }
    }
    // Read from the command as given: the joined forms lose its newlines.
    if (hits_recursive_deletion(command)) {
        return SecurityVerdict::blocked(fmt::format(
            "{}Recursive deletion targeting system or root path blocked: '{}'", markers::kSecurityBlockLead, command));
    }
    if (check_piped_interpreters && either_matches(forms, pipe_pattern()))
        return SecurityVerdict::blocked(markers::concat({markers::kSecurityBlockLead, "Piped shell or interpreter execution blocked."}));
    if (either_matches(forms, eval_pattern()))
        return SecurityVerdict::blocked(markers::concat({markers::kSecurityBlockLead, "Arbitrary command substitution via eval blocked."}));
    if (either_matches(forms, rx::must_compile(any_remote))) {
        for (auto pattern : kRemote) {
            if (either_contains(forms, pattern))
                return SecurityVerdict::blocked(
                    fmt::format("{}Remote shell / socket hazard blocked: '{}'", markers::kSecurityBlockLead, pattern));
        }
    }
    return check_sudo_injection(command, 0);
}

bool is_piped_interpreter_command(std::string_view command) {
    return either_matches(normalize_command_forms(command), pipe_pattern());
}

}  // namespace brenwick::security
