#include "shell/shell_names.hpp"
#include "security/command_policy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/process.hpp"
#include "tool_contract/markers.hpp"
#include "security/command_class.hpp"
#include "security/command_reading.hpp"
#include "security/path_canon.hpp"
#include "security/regex_support.hpp"
#include "shell/shell_expand.hpp"
#include "shell/shell_syntax.hpp"
#include "shell/shell_walk.hpp"
#include "security/sudo_guard.hpp"
#include "shell/word_set.hpp"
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

// The patterns' cheap prefilters: each pattern holds the literal it names,
// so a form without it cannot match. Both forms hold the same '|'s, and
// every word of the normalized form is in the unquoted form too.
bool has_pipe(const CommandForms& f) { return f.normalized.find('|') != std::string::npos; }
bool may_name_eval(const CommandForms& f) { return text::contains(f.unquoted, "eval"); }

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    for (auto s : set) {
        if (s == w) return true;
    }
    return false;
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
                pattern_component_matches(top, exact.substr(1)))
                return true;
        }
    }
    for (auto prefix : kProtectedPrefixes) {
        if (pattern_component_matches(top, prefix.substr(1, prefix.size() - 2))) return true;
    }
    return false;
}

// Parent folders of the home folders: "/home/<user>" is a home folder by name.
constexpr std::array<std::string_view, 2> kHomeParents = {"home", "users"};

std::string without_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
}

// Whether an absolute path is the home folder, /home, or a folder above the
// home: deleting any of them deletes the home.
bool is_home_or_above(std::string_view path, const std::optional<std::string>& home) {
    if (path == "/" || path == "/home") return true;
    if (!home || !home->starts_with('/')) return false;
    const std::string h = without_trailing_slashes(*home);
    return h == path || (h.starts_with(path) && h.size() > path.size() && h[path.size()] == '/');
}

std::string joined_path(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& c : components) out += "/" + c;
    return out.empty() ? "/" : out;
}

// An absolute place that a relative deletion must not reach: the root, a
// protected system path, the home folder or above it, or a home folder or
// its parent by name.
bool is_out_of_bounds(const std::vector<std::string>& components, const std::optional<std::string>& home) {
    if (components.empty()) return true;
    if (components.size() <= 2 &&
        std::find(kHomeParents.begin(), kHomeParents.end(), components.front()) != kHomeParents.end())
        return true;
    std::string top = "/" + components[0];
    if (components.size() > 1) top += "/" + components[1];
    return is_protected_target(top) || is_home_or_above(joined_path(components), home);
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

// Whether a relative deletion target, taken from `where`, leaves the bounds:
// anything once the command left the starting folder for a place the text
// cannot tell (or above it), and a path that climbs above the folder the
// command went to or that stands in an out-of-bounds place.
bool relative_target_escapes(const Where& where, std::string_view target, const std::optional<std::string>& home) {
    if (target.empty() || target.starts_with('-') || target.starts_with('/') || target.starts_with('~') ||
        target.starts_with('$'))
        return false;  // options, and targets judged by their own text
    switch (where.kind) {
        case Where::Kind::Outside:
        case Where::Kind::Unknown: return true;
        case Where::Kind::Workspace: return climb_of(target) > where.components.size();
        // Where the starting folder lies is not known here: climbing above
        // the folder the command went to counts as leaving it.
        case Where::Kind::Absolute:
            return where.above_start || climb_of(target) > 0 || is_out_of_bounds(where.components, home);
    }
    return false;
}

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

// find's expression words that run a command on what it finds.
bool is_find_exec(std::string_view w) { return is_one_of(w, {"-exec", "-execdir", "-ok", "-okdir"}); }

// find's expression words that join or negate tests: past one of them a
// filter written before the action no longer holds for everything the action
// reaches.
bool is_find_operator(std::string_view w) { return is_one_of(w, {"-o", "-or", ",", "!", "-not", "(", ")"}); }

// Programs an -exec may go through on its way to rm, and the shells whose
// command string may hold it.
bool is_exec_wrapper(std::string_view name) {
    return is_one_of(name, {"env", "nice", "nohup", "ionice", "stdbuf", "command", "exec", "sudo", "doas", "time",
                            "timeout", "busybox"});
}

// Names that stand for the home, the working folder or a parent: a target
// whose text names one of them and is not known is judged as if it were one.
bool names_home_place_or_parent(std::string_view written) {
    if (written.find('~') != std::string_view::npos || written.find("..") != std::string_view::npos) return true;
    for (std::string_view name : {"HOME", "PWD", "OLDPWD"}) {
        for (size_t at = written.find(name); at != std::string_view::npos; at = written.find(name, at + 1)) {
            const bool after_dollar = at > 0 && (written[at - 1] == '$' || (written[at - 1] == '{' && at > 1 &&
                                                                             written[at - 2] == '$'));
            const size_t end = at + name.size();
            const bool whole = end == written.size() || !(std::isalnum(static_cast<unsigned char>(written[end])) ||
                                                          written[end] == '_');
            if (after_dollar && whole) return true;
        }
    }
    return false;
}

// Whether one component of a path, as written, is nothing but pattern
// characters and dots ("*", "?*", ".*", "[a-z]*"): it may select every entry
// of its folder. A component with a letter of its own ("*.o", "u*") selects
// only what it names.
bool selects_every_entry(std::string_view component) {
    // An extended pattern that matches all but what it names.
    if (component.find("!(") != std::string_view::npos) return true;
    bool in_class = false;
    for (size_t at = 0; at < component.size(); ++at) {
        const char ch = component[at];
        if (in_class) {
            // [:alpha:], [.s.] and [=e=] end with their own mark before ']'.
            if (ch == '[' && at + 1 < component.size() &&
                std::string_view(":.=").find(component[at + 1]) != std::string_view::npos) {
                const size_t end = component.find(std::string{component[at + 1], ']'}, at + 2);
                if (end != std::string_view::npos) {
                    at = end + 1;
                    continue;
                }
            }
            in_class = ch != ']';
            continue;
        }
        if (ch == '[') in_class = true;
        else if (ch != '*' && ch != '?' && ch != '.' && ch != kUnknownPart) return false;
    }
    return true;
}

// Whether every component after an unknown part of a target leaves it free
// to be a folder itself or every entry of one ("", "/", "/*", "/.*/").
bool rest_selects_every_entry(std::string_view rest) {
    for (size_t start = 0; start <= rest.size();) {
        const size_t slash = std::min(rest.find('/', start), rest.size());
        if (!selects_every_entry(rest.substr(start, slash - start))) return false;
        start = slash + 1;
    }
    return true;
}

// Whether a pathname pattern goes on past a component that is a pattern
// ("big/*/", "*/x"), quoted characters escaped: a link among the names that
// component matches takes the path where the link points.
bool passes_through_matches(std::string_view pattern) {
    bool glob = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char ch = pattern[i];
        if (ch == '\\') ++i;
        else if (ch == '*' || ch == '?' || ch == '[') glob = true;
        else if (ch == '/' && glob) return true;
        else if (ch == '/') glob = false;
    }
    return false;
}

// The characters that end a name written in a shell line.
bool is_word_separator(char ch) { return std::string_view(" \t\n;&|()`\"'").find(ch) != std::string_view::npos; }

bool is_name_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// Whether a name holds a blank, quote, backslash or newline: split at blanks,
// a path holding it stops being the path it was.
bool splits_apart(std::string_view name) { return name.find_first_of(" \t\n'\"\\") != std::string_view::npos; }

// What a program prints, for a deletion that takes its output as targets:
// `Fresh`, a path it has just made (mktemp); `Contained`, paths below the
// folders it starts from (find with its default action, not following
// links, from start points below where it runs; git ls-files without a
// pathspec that leaves the folder or a format of its own); `Other`,
// anything else, which only running can tell.
struct PathPrinter {
    enum class Kind { Other, Fresh, Contained };
    Kind kind = Kind::Other;
    std::string_view program;
    // Fresh: its words may make a path that splits apart or holds a
    // pattern (an expansion, a blank in the template).
    bool may_split = false;
    std::vector<std::string> starts;  // Contained: the folders, as written, it prints paths below
    // Contained: a name test of find's that the whole expression is held to
    // (no operator joins or negates it), as find compares them.
    std::vector<std::string> names;
    // Contained, find: what it prints, for the names it hands over.
    struct Printed {
        std::vector<std::string> names;   // -name/-iname tests anywhere in it (none, or a negation: any name)
        std::vector<bool> folded;         // in step: -iname
        std::vector<std::string> pruned;  // -path P / -name N written before -prune: not gone into
        std::vector<bool> pruned_by_path;
        size_t max_depth = static_cast<size_t>(-1);
        char type = 0;                    // -type f or d; 0: any
        bool explicit_print = false;      // an action of its own: a pruned folder is not printed
        // `-name N -prune` with no alternative after it: the expression is
        // true only of what it prunes, so only those entries are printed.
        bool only_pruned = false;
    };
    Printed printed;
};

bool is_find_printing_action(std::string_view w) {
    return is_one_of(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-print0", "-printf", "-fprint", "-fprint0",
                         "-fprintf", "-fls", "-ls", "-files0-from", "-follow"});
}

// A path written as a start point or pathspec that stays below where it is
// read from: relative, no `..`, no tilde, pattern or expansion.
bool stays_below(const ShellWord& w) {
    const std::string_view v = w.value;
    if (w.expands || w.glob || w.tilde || v.empty() || v.starts_with('/') || v.starts_with('-') || v.starts_with(':'))
        return false;
    for (size_t start = 0; start <= v.size();) {
        const size_t slash = std::min(v.find('/', start), v.size());
        if (v.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// `at_nul`: what it prints is cut at NUL only, so find's -print0 keeps each name whole.
PathPrinter path_printer_of(const ShellCommand& c, bool at_nul = false) {
    PathPrinter p;
    if (c.kind != ShellCommand::Kind::Simple || c.words.empty() || c.words[0].expands || c.words[0].quoted)
        return p;
    const std::string_view name = c.words[0].value;
    if (name == "mktemp") {
        // What it prints is a folder or file it has just made, or nothing,
        // whatever its template says.
        p.kind = PathPrinter::Kind::Fresh;
        p.program = "mktemp";
        for (size_t k = 1; k < c.words.size(); ++k)
            if (c.words[k].expands || c.words[k].glob || splits_apart(c.words[k].value)) p.may_split = true;
        return p;
    }
    for (const auto& w : c.words)
        if (w.expands) return p;  // what it is told only running can tell
    const size_t n = c.words.size();
    if (name == "find") {
        size_t k = 1;
        while (k < n && (c.words[k].value == "-P" || c.words[k].value.starts_with("-O"))) ++k;
        for (; k < n; ++k) {
            const std::string_view v = c.words[k].value;
            if (v.starts_with('-') || v == "(" || v == "!") break;
            if (!stays_below(c.words[k])) return p;
            p.starts.emplace_back(v);
        }
        if (p.starts.empty()) p.starts.emplace_back(".");
        bool joined = false, negated = false;
        // `-path X -prune -o …`: the alternative after a prune leaves the
        // expression held to what follows it (and to the pruned folders).
        bool after_prune = false, any_alternative = false;
        std::vector<std::string> names;
        auto& printed = p.printed;
        for (; k < n; ++k) {
            const std::string_view v = c.words[k].value;
            if ((is_find_printing_action(v) && !(at_nul && v == "-print0")) || v == "-L" || v == "-H") return p;
            const bool prune_alternative = after_prune && (v == "-o" || v == "-or");
            any_alternative = any_alternative || prune_alternative;
            after_prune = false;
            if (is_find_operator(v) && !prune_alternative) joined = true;
            if (v == "!" || v == "-not") negated = true;
            if (v == "-print" || v == "-print0") printed.explicit_print = true;
            if ((v == "-name" || v == "-iname" || v == "-path" || v == "-wholename") && k + 1 < n) {
                const std::string_view operand = c.words[k + 1].value;
                if (k + 2 < n && c.words[k + 2].value == "-prune") {
                    printed.pruned.emplace_back(operand);
                    printed.pruned_by_path.push_back(v == "-path" || v == "-wholename");
                    after_prune = true;
                    k += 2;
                    continue;
                }
                if (v == "-name" || v == "-iname") {
                    names.push_back(v == "-iname" ? utf8::to_lower(operand) : std::string(operand));
                    printed.names.emplace_back(operand);
                    printed.folded.push_back(v == "-iname");
                } else {
                    negated = true;  // a path test: judged as any name
                }
                ++k;
                continue;
            }
            if (v == "-maxdepth" && k + 1 < n) {
                size_t depth = 0;
                const std::string_view d = c.words[k + 1].value;
                const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), depth);
                if (ec == std::errc() && end == d.data() + d.size()) printed.max_depth = depth;
                ++k;
                continue;
            }
            if (v == "-type" && k + 1 < n) {
                const std::string_view t = c.words[k + 1].value;
                if (t == "f" || t == "d") printed.type = t[0];
                ++k;
            }
        }
        if (negated) {
            printed.names.clear();
            printed.folded.clear();
        }
        printed.only_pruned = !printed.pruned.empty() && !any_alternative && !joined && !negated;
        // Without an action of its own find prints the pruned folders too;
        // what it prints besides them is held to names only by a name test.
        if ((!printed.explicit_print && !names.empty()) ||
            (printed.only_pruned && names.empty() &&
             std::none_of(printed.pruned_by_path.begin(), printed.pruned_by_path.end(), [](bool b) { return b; })))
            for (const auto& pruned : printed.pruned) names.push_back(pruned.substr(pruned.rfind('/') + 1));
        if (!joined) p.names = std::move(names);
        p.kind = PathPrinter::Kind::Contained;
        p.program = "find";
        return p;
    }
    if (name == "git" && n > 1 && c.words[1].value == "ls-files") {
        for (size_t k = 2; k < n; ++k) {
            const std::string_view v = c.words[k].value;
            if (v.starts_with("--format") || (v == "-z" && !at_nul)) return p;
            if (v.starts_with('-')) continue;
            if (!stays_below(c.words[k])) return p;
        }
        p.starts.emplace_back(".");
        p.kind = PathPrinter::Kind::Contained;
        p.program = "git";
        return p;
    }
    return p;
}

// Where the `$( … )` whose text starts at `value` ends, as bash closes it:
// quotes, backslashes, nested `$(`, `${` and parentheses skipped over;
// npos when it is not closed. A text that closes it elsewhere than bash
// does leaves an inner text that reads as no single complete command, which
// is judged as unknown.
size_t substitution_close(std::string_view value) {
    std::vector<char> open;  // ')' or '}' per level, '"' inside double quotes
    open.push_back(')');
    for (size_t at = 0; at < value.size(); ++at) {
        const char ch = value[at];
        const bool in_double = open.back() == '"';
        if (ch == '\\') {
            ++at;
        } else if (ch == '\'' && !in_double) {
            at = value.find('\'', at + 1);
            if (at == std::string_view::npos) return at;
        } else if (ch == '"') {
            if (in_double) open.pop_back();
            else open.push_back('"');
        } else if (ch == '$' && at + 1 < value.size() && (value[at + 1] == '(' || value[at + 1] == '{')) {
            open.push_back(value[at + 1] == '(' ? ')' : '}');
            ++at;
        } else if (ch == '(' && !in_double) {
            open.push_back(')');
        } else if ((ch == ')' || ch == '}') && ch == open.back()) {
            open.pop_back();
            if (open.empty()) return at;
        }
        if (open.size() > kMaxShellNesting) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// The text of the command substitution a value is ("$(mktemp -d)",
// "\"$(mktemp -d \"$TMPDIR/x.XXXXXX\")\"", "`…`", and nothing beside it);
// none otherwise. A backquoted one holds no other substitution.
std::optional<std::string_view> leading_substitution_text(std::string_view value) {
    const bool quoted = value.starts_with('"');
    if (quoted) value.remove_prefix(1);
    size_t end = std::string_view::npos;
    if (value.starts_with("$(") && !value.starts_with("$((")) {
        value.remove_prefix(2);
        end = substitution_close(value);
    } else if (value.starts_with('`')) {
        value.remove_prefix(1);
        end = value.find('`');
        if (end != std::string_view::npos && value.substr(0, end).find_first_of("$`()\\") != std::string_view::npos)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view inner = value.substr(0, end);
    // Alone: text beside it (`"$(true)/etc"`) is the line's own, not what a program printed.
    std::string_view rest = value.substr(end + 1);
    if (quoted) {
        if (!rest.starts_with('"')) return std::nullopt;
        rest.remove_prefix(1);
    }
    if (!rest.empty() && std::string_view(" \t\n;&|)").find(rest[0]) == std::string_view::npos) return std::nullopt;
    return inner;
}

// For every variable `line` writes as a word of its own: the texts of the
// command substitutions it is assigned (`tmp=$(mktemp -d)`) when every way
// the line sets it is such an assignment of one command, and it sets it at
// least once; none when it may be set some other way. The value of such a
// variable is what those commands printed, judged as a substitution
// standing alone is. A name only counts where a word starts; a name
// followed by anything but '=' or the end of the word is another word. The
// line is read once for every name, not once per name asked about.
using PrintedNames = std::unordered_map<std::string_view, std::optional<std::vector<std::string_view>>>;

PrintedNames names_set_only_from_substitutions(std::string_view line) {
    struct Seen {
        std::vector<std::string_view> printed;  // the substitutions it is set from
        bool other = false;                     // set some other way (or may be)
    };
    std::unordered_map<std::string_view, Seen> seen;
    for (size_t at = 0; at < line.size(); ++at) {
        if (at > 0 && !is_word_separator(line[at - 1])) continue;
        size_t end = at;
        while (end < line.size() && is_name_char(line[end])) ++end;
        if (end == at) continue;
        const std::string_view name = line.substr(at, end - at);
        if (end < line.size() && line[end] == '=') {
            const auto inner = leading_substitution_text(line.substr(end + 1));
            if (inner) seen[name].printed.push_back(*inner);
            else seen[name].other = true;
        } else if (end == line.size() || is_word_separator(line[end])) {
            // A bare word: read, for, printf -v, mapfile … may set it; a
            // declaration alone (`local tmp`) sets nothing.
            std::string_view before = line.substr(0, at);
            while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
            const size_t word = before.find_last_of(" \t\n;&|(`");
            const std::string_view keyword = before.substr(word == std::string_view::npos ? 0 : word + 1);
            if (!is_one_of(keyword, {"local", "declare", "typeset", "export", "readonly"})) seen[name].other = true;
        }
    }
    PrintedNames out;
    out.reserve(seen.size());
    for (auto& [name, how] : seen) {
        if (how.other || how.printed.empty()) out.emplace(name, std::nullopt);
        else out.emplace(name, std::move(how.printed));
    }
    return out;
}

// How much of a command a reason line quotes.
constexpr size_t kMaxNamedCommand = 80;

// Entries walked below a folder to see that none of the paths find
// prints there splits apart (`splits_apart`): a bound on the cost of one
// decision (about what find itself takes to list them), past which what
// it prints is not known.
constexpr size_t kMaxFindWalkEntries = 1'000'000;

// The reason line of a line whose nested text was too deep to read.
constexpr std::string_view kUnreadReason =
    "the line nests text deeper than is read before it runs: run the deletion as its own command";

// The recursive-deletion rule over one command line: every command the line
// runs (shell_walk.hpp) with its words as bash hands them over, and the
// places the `cd`s lead to. A hit is final.
class DeletionCheck : public CommandVisitor {
public:
    // `line` is the text the walk reads (the variables it sets are looked up in it).
    DeletionCheck(std::string_view line, const ShellEnvironment& env)
        : line_(line), env_(env), home_(ShellExpander(env).home()) {}

    bool run() {
        // Text too deeply nested to read is refused rather than trusted unread.
        if (walk_shell_line(line_, env_, *this) == WalkOutcome::Unread) return because(std::string(kUnreadReason));
        return hit_;
    }
    // The finding after riding along another walk, and why it hit.
    bool hit() const { return hit_; }
    // Why it hit, and what would pass: one line.
    const std::string& reason() const { return reason_; }

    bool visit(const WalkedCommand& c) override {
        // Where a substitution runs a function or alias of the line (or a
        // name given another meaning) in place of a program, what it prints
        // is not that program's.
        if (c.in_substitution && c.renamed && c.name_known()) printed_renamed_.emplace(c.program);
        if (!c.name_known() || is_one_of(c.program, {"cd", "pushd", "popd", "source", ".", "eval", "set", "shopt"}))
            note_mover(c);
        // A command name that only running the line can tell may be rm.
        // `program` is the name's base, lower-cased, wherever it is known.
        if (c.name_known() && is_one_of(c.program, {"mktemp", "find", "git"}) && !same_program_as_without_line(c))
            shadowed_.emplace(c.program);
        if (!c.name_known() || c.program == "rm") hit_ = rm_hits(c);
        else if (c.program == "find") hit_ = find_hits(c);
        else if (c.program == "ln" || c.program == "cp") note_links(c);
        return hit_;
    }

private:
    const std::string_view line_;
    const ShellEnvironment& env_;
    const std::optional<std::string> home_;
    bool hit_ = false;
    // Names a substitution ran as a function or alias of the line (or with
    // another meaning given), walked before the command its output reaches.
    std::unordered_set<std::string> printed_renamed_;
    // Printers of the allow-list that a PATH the line set may find
    // elsewhere than without the line (a repository's own `mktemp`).
    std::unordered_set<std::string> shadowed_;
    // Why what mktemp, find or git ls-files printed was last found unsafe, for the reason line.
    mutable std::string printer_refusal_;
    // The last command walked that may move the shell or change what a
    // name means, as written (shortened): what a reason names when the
    // place a deletion runs in is not known.
    std::string last_mover_;
    void note_mover(const WalkedCommand& c) {
        std::string text;
        for (const auto& w : c.words) {
            if (!text.empty()) text += ' ';
            text += w.text();
            if (text.size() > kMaxNamedCommand) break;
        }
        if (text.size() > kMaxNamedCommand) {
            size_t cut = kMaxNamedCommand;  // not inside a UTF-8 sequence
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text = text.substr(0, cut) + "...";
        }
        last_mover_ = std::move(text);
    }
    // The first hit's reason (see `reason()`).
    mutable std::string reason_;
    static std::string quoted(std::string_view word) { return "`" + std::string(word) + "`"; }
    // Folders whose names were walked for a blank, quote, backslash or
    // newline (splits_apart): true when none holds one within the bound.
    mutable std::unordered_map<std::string, bool> clean_folders_;
    // Paths already resolved in this check, by folder and path: a line
    // names the same targets from the same places again and again (loops,
    // repeated commands), and each resolution costs system calls. The file
    // system is read once per check; nothing the check reads changes it.
    mutable std::unordered_map<std::string, std::string> resolved_;
    mutable std::unordered_map<std::string, std::string> physical_;
    // The folders on the way, resolved once: a glob names every entry of one folder.
    mutable KernelPathCache paths_;
    // Links an earlier command of the line made: what lies beyond them is
    // wherever they lead, which only running can tell.
    std::vector<std::string> made_links_;
    bool links_unknown_ = false;

    // Each as written and as it stands from each folder the command may run in.
    void note_links(const WalkedCommand& c) {
        auto made = links_made_by(c.fields, c.program);
        if (!made) {
            links_unknown_ = true;
            return;
        }
        const auto folders = folders_of(c.places);
        for (const auto& name : *made)
            for (auto& p : paths_from(name, folders)) made_links_.push_back(std::move(p));
    }

    // Whether a target goes through a link the line made ("h/", "h/*",
    // "a/h/" made from where the command now stands in "a"), or, when one
    // such link's name is not known, through any folder.
    bool through_made_link(const WalkedCommand& c, const WalkField& f) const {
        if (links_unknown_) return f.value.find('/') != std::string::npos;
        if (made_links_.empty()) return false;
        // A pattern was matched against the folders as they stood before
        // the line ran: a link the line made may be among its matches.
        const std::string pattern(f.from_pattern || f.pattern ? f.expanded_pattern() : std::string_view());
        for (const auto& p : paths_from(pattern.empty() ? f.value : pattern, folders_of(c.places))) {
            if (leads_through_link(p, made_links_, /*itself=*/false)) return true;
            if (!pattern.empty() && pattern_leads_through_link(p, made_links_)) return true;
        }
        return false;
    }

    // Whether a pathname pattern may match one of `links` and go on past it
    // ("t/*/" matches the link t/h and names what it leads to).
    static bool pattern_leads_through_link(std::string_view pattern, const std::vector<std::string>& links) {
        const auto components = [](std::string_view path) {
            while (path.starts_with("./")) path.remove_prefix(2);
            std::vector<std::string_view> out;
            for (size_t start = 0; start <= path.size();) {
                const size_t slash = std::min(path.find('/', start), path.size());
                out.push_back(path.substr(start, slash - start));
                start = slash + 1;
            }
            return out;
        };
        const auto pat = components(pattern);
        for (const auto& link : links) {
            std::string_view l = link;
            while (l.size() > 1 && l.ends_with('/')) l.remove_suffix(1);
            const auto named = components(l);
            if (pat.size() <= named.size()) continue;  // the pattern ends at the link or before it
            bool matches = true;
            for (size_t k = 0; k < named.size() && matches; ++k)
                matches = pat[k] == "**" || pattern_component_matches(pat[k], named[k]);
            if (matches) return true;
        }
        return false;
    }

    // Variables set only from substitutions, gathered from the line once when first asked.
    mutable std::optional<PrintedNames> printed_names_;

    const std::string& resolved(const std::string& path, const std::string& from) const {
        std::string key;
        key.reserve(from.size() + 1 + path.size());
        key.append(from).push_back('\0');
        key.append(path);
        auto it = resolved_.find(key);
        if (it == resolved_.end()) it = resolved_.emplace(std::move(key), paths_.resolve(path, from)).first;
        return it->second;
    }

    // The folder the kernel stands in when the shell's working folder is
    // `folder`: every link on the way followed, as `cd` leaves the process.
    const std::string& physical(const std::string& folder) const {
        auto it = physical_.find(folder);
        if (it == physical_.end()) it = physical_.emplace(folder, paths_.resolve(folder + "/", "/")).first;
        return it->second;
    }

    // Whether rm deletes recursively (or without root protection) a
    // protected target, or recursively a relative target that some place
    // puts out of bounds.
    bool rm_hits(const WalkedCommand& c) const {
        if (c.fields.size() < 2) return false;
        RmOptions o;
        for (size_t k = 1; k < c.fields.size(); ++k) {
            if (c.fields[k].known) read_rm_option(utf8::to_lower(c.fields[k].value), o);
        }
        if (!o.recursive && !o.no_preserve_root) return false;
        // What a lone `{}` of find's -exec names is judged at the find, by its filters.
        const bool under_find = std::find(c.wrappers.begin(), c.wrappers.end(), "find") != c.wrappers.end();
        for (size_t k = 1; k < c.fields.size(); ++k) {
            if (under_find && c.written(c.fields[k]) == "{}") continue;
            if (target_hits(c, c.fields[k], o.recursive)) return true;
        }
        return o.no_preserve_root &&
               because("--no-preserve-root takes away rm's own guard of the root: leave it out.");
    }

    // find with a protected starting point and an expression that deletes:
    // -delete, or -exec rm with a recursive option (through wrappers, or a
    // shell's command string that may hold it). A name filter that cannot
    // match the starting point itself, or -empty, written before the action
    // and not joined or negated, keeps the starting folder out of what is
    // deleted: at the home that leaves only entries below it to delete.
    bool find_hits(const WalkedCommand& c) const {
        const auto& f = c.fields;
        size_t k = 1;
        while (k < f.size()) {
            const std::string& v = f[k].value;
            if (is_one_of(v, {"-H", "-L", "-P"}) || (v.starts_with("-O") && v.size() > 2)) ++k;
            else if (v == "-D" || v == "-O") k += 2;  // a debug option or level of its own
            else break;
        }
        std::vector<size_t> starts;
        for (; k < f.size(); ++k) {
            const std::string& v = f[k].value;
            if (f[k].known && (v.starts_with('-') || v == "(" || v == "!")) break;
            starts.push_back(k);
        }
        std::vector<std::string> names;  // the name patterns the action is limited to, as find compares them
        bool empty_only = false, joined = false, deletes = false;
        for (size_t e = k; e < f.size() && !deletes; ++e) {
            const std::string v = utf8::to_lower(f[e].value);
            if (v == "-delete") deletes = true;
            if (!f[e].known || is_find_operator(v)) joined = true;
            if (v == "-empty") empty_only = true;
            if ((v == "-name" || v == "-iname") && e + 1 < f.size()) {
                if (f[e + 1].known) names.push_back(v == "-iname" ? utf8::to_lower(f[e + 1].value) : f[e + 1].value);
                ++e;
                continue;
            }
            if (is_find_exec(v) && e + 1 < f.size()) deletes = exec_deletes(f, e + 1);
        }
        if (!deletes) return false;
        // A link the line made may be among the names find hands over: with
        // -L find goes through it, and `{}/` names what it leads to.
        if (links_unknown_ || !made_links_.empty()) {
            bool through = false;
            for (size_t e = 1; e < f.size() && !through; ++e)
                through = is_one_of(f[e].value, {"-L", "-follow"}) ||
                          (e >= k && f[e].value.find("{}/") != std::string::npos);
            if (through)
                return because("find may reach a link this line makes, and where it leads is known only when the "
                               "line runs: make the link and delete in separate commands");
        }
        const bool filtered = !joined && (empty_only || !names.empty());
        // Start points read from a file or a stream are any folder.
        for (size_t e = k; e + 1 < f.size(); ++e) {
            if (f[e].known && f[e].value == "-files0-from") {
                WalkField any;
                any.value = std::string(1, kUnknownPart);
                any.known = false;
                any.word = f[e + 1].word;
                if (!target_hits(c, any, true)) return false;
                reason_ = "find reads its start points from a file or a stream, which are known only when the line "
                          "runs: name them on the line";
                return true;
            }
        }
        if (starts.empty()) {
            WalkField dot;
            dot.value = dot.written = ".";
            return start_hits(c, dot, filtered ? names : std::vector<std::string>{}, filtered && empty_only);
        }
        for (size_t s : starts) {
            if (start_hits(c, f[s], filtered ? names : std::vector<std::string>{}, filtered && empty_only))
                return true;
        }
        return false;
    }

    // Whether the command an -exec at f[at] runs may delete recursively:
    // past wrappers with their options, assignments, levels and durations.
    static bool exec_deletes(std::span<const WalkField> f, size_t at) {
        bool after_wrapper = false;
        for (; at < f.size() && f[at].known; ++at) {
            const std::string v = utf8::to_lower(f[at].value);
            const std::string_view base = command_base_name(v);
            if (is_exec_wrapper(base)) {
                after_wrapper = true;
                continue;
            }
            const bool operand = v.starts_with('-') || v.find('=') != std::string::npos ||
                                 (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0])));
            if (after_wrapper && operand) continue;
            if (is_shell_program(base)) return true;  // its command string may hold the deletion
            break;
        }
        if (at >= f.size() || !f[at].known) return true;
        if (command_base_name(utf8::to_lower(f[at].value)) != "rm") return false;
        RmOptions o;
        for (size_t a = at + 1; a < f.size() && f[a].value != ";" && f[a].value != "+"; ++a)
            read_rm_option(utf8::to_lower(f[a].value), o);
        return o.recursive;
    }

    // One starting point of a deleting find. `names` (when the action is
    // limited to them) or `empty_only` spare the starting folder itself when
    // no pattern can match its own name: at the home, nothing but entries
    // below it is then deleted.
    bool start_hits(const WalkedCommand& c, const WalkField& start, const std::vector<std::string>& names,
                    bool empty_only) const {
        if (start.known && !start.from_pattern && (empty_only || !names.empty()) && home_) {
            const std::string own = std::filesystem::path(without_trailing_slashes(start.value)).filename().native();
            const bool spared = empty_only || std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                                    return n != "*" && n != ".*" && !pattern_component_matches(n, own) &&
                                           !pattern_component_matches(n, utf8::to_lower(own));
                                });
            if (spared && starts_at_home(start, c.places)) return false;
        }
        return target_hits(c, start, true);
    }

    // Whether a known path names the home folder itself from every place.
    bool starts_at_home(const WalkField& start, const Places& places) const {
        const std::string h = without_trailing_slashes(*home_);
        if (start.value.starts_with('/')) return resolved(start.value + "/", "/") == h;
        const auto folders = folders_of(places);
        return !folders.empty() && std::all_of(folders.begin(), folders.end(), [&](const std::string& from) {
            return resolved(start.value + "/", from) == h;
        });
    }

    // The Part's list and the kernel's reading of one spelling.
    static bool spelled_protected(const std::string& a, bool glob) {
        for (const std::string& spelled : {a, kernel_spelling(a)})
            if (is_protected_target(spelled) || (glob && glob_may_name_protected_target(spelled))) return true;
        return false;
    }

    // The folders a relative path is read from, one per place the text
    // tells, as the kernel stands in them (links followed).
    std::vector<std::string> folders_of(const Places& places) const {
        std::vector<std::string> out;
        for (const auto& w : places.list()) {
            if (auto p = place_path(w, env_.start)) out.push_back(physical(*p));
        }
        return out;
    }

    // Whether a path, as the kernel reads it, is protected.
    bool resolved_protected(const std::string& resolved) const {
        return is_protected_target(utf8::to_lower(resolved)) || is_home_or_above(resolved, home_);
    }

    // Whether an absolute folder is one a relative deletion must not reach.
    bool folder_out_of_bounds(const std::string& folder) const {
        std::vector<std::string> components;
        for (const auto& part : std::filesystem::path(folder).relative_path())
            if (!part.empty()) components.push_back(part.native());
        return is_out_of_bounds(components, home_);
    }

    // A pattern whose literal prefix is the root, /home, or the home or a
    // folder above it ("~/..", "$HOME/", "/"): what it matches there is the
    // home, its entries or a system folder, whatever the folders hold when
    // it runs. In the home itself, a pattern with a name of its own
    // ("*.egg-info") is judged by the entries it matches.
    bool pattern_prefix_hits(const WalkedCommand& c, const WalkField& f) const {
        const Places& places = c.places;
        const std::string prefix(f.pattern_prefix());
        const auto last_component = [](std::string_view pattern) {
            while (pattern.size() > 1 && pattern.ends_with('/')) pattern.remove_suffix(1);
            return pattern.substr(pattern.rfind('/') + 1);
        };
        // As written and as expanded (`y='*'; rm -rf ~/$y`): either may show a
        // pattern that selects every entry.
        const bool names_its_own = !selects_every_entry(last_component(c.written(f))) &&
                                   !selects_every_entry(last_component(f.expanded_pattern()));
        auto reaches = [&](const std::string& folder) {
            if (!is_home_or_above(folder, home_)) return false;
            return !(names_its_own && home_ && folder == without_trailing_slashes(*home_));
        };
        if (prefix.empty()) {
            for (const auto& folder : folders_of(places))
                if (reaches(folder)) return true;
            return false;
        }
        const std::vector<std::string> froms = prefix.starts_with('/') ? std::vector<std::string>{"/"} : folders_of(places);
        for (const auto& from : froms) {
            if (reaches(resolved(prefix, from))) return true;
        }
        return false;
    }

    // Whether a path below the home folder (its own home may lie under a
    // protected folder, as /root does): its entries are the user's to delete.
    bool inside_home(const std::string& resolved) const {
        if (!home_) return false;
        const std::string h = without_trailing_slashes(*home_);
        return h != "/" && resolved.size() > h.size() + 1 && resolved.starts_with(h + "/");
    }

    // An expanded target (`value`, lower-cased) that the kernel reads as `resolved`.
    bool expanded_protected(const std::string& value, const std::string& resolved, bool pattern) const {
        if (inside_home(resolved)) return false;
        return (value.starts_with('/') && spelled_protected(value, pattern)) || resolved_protected(resolved);
    }

    // A target only running the line can tell, judged as an unknown `cd`
    // place is: refused when it names the home, the working folder or a
    // parent, when the folder its known part stands in is one a deletion
    // must not reach, or when nothing of it is known and what follows the
    // unknown part leaves it free to be any folder or all its entries. A
    // command substitution standing alone (or a variable set only from
    // them) is what a program printed, judged by that program's text,
    // while no substitution of the line ran code the line defined.
    bool unknown_target_hits(const WalkedCommand& c, const WalkField& f) const {
        // A word xargs reads has no text in the line.
        const std::string t = c.written(f).empty() ? std::string("each word xargs reads") : quoted(c.written(f));
        printer_refusal_.clear();
        // A word left unexpanded as a whole (too many fields to follow) is
        // known up to its first expansion or brace.
        const std::string value = f.value.find(kUnknownPart) != std::string::npos
                                      ? f.value
                                      : f.value.substr(0, std::min(f.value.find_first_of("{$`"), f.value.size())) +
                                            kUnknownPart;
        const size_t cut = value.find(kUnknownPart);
        const std::string known = value.substr(0, cut);
        const std::string rest = value.substr(cut + 1);
        // What mktemp, find or git ls-files printed, as the whole word, is
        // judged by that program's words, whatever they name (a template
        // under "$PWD" is a fresh folder there).
        if (known.empty() && rest.empty() && printed_safe_paths(c, f)) return false;
        if (names_home_place_or_parent(c.written(f)))
            return because(t + " is not known before the line runs and names the home, the working folder or a "
                               "parent: name the path to delete in the command itself");
        const size_t slash = known.rfind('/');
        const auto out_of_bounds = [&] {
            return because(t + " is not known before the line runs, and the folder it stands in is the home, the "
                               "root, a system folder or above the project: name the path to delete");
        };
        if (slash != std::string::npos) {
            const std::string folder = known.substr(0, slash + 1);
            if (folder.starts_with('/')) return folder_out_of_bounds(resolved(folder, "/")) && out_of_bounds();
            for (const auto& from : folders_of(c.places))
                if (folder_out_of_bounds(resolved(folder, from))) return out_of_bounds();
            return false;
        }
        if (!known.empty()) return false;
        if (!rest_selects_every_entry(rest)) return nothing_printed_hits(c, f, value);
        if (rest.empty() && printed_safe_paths(c, f)) return false;
        if (!shadowed_.empty())
            return because("what " + t + " stands for is not known before the line runs: the PATH the line sets may "
                           "find another `" + *shadowed_.begin() + "` than the system's, whose output may be any "
                           "folder: leave PATH as it was for the deletion, or name the path to delete");
        if (f.fed_by) {
            std::string feeder;
            for (const auto& w : f.fed_by->words) feeder += (feeder.empty() ? "" : " ") + std::string(w.text());
            if (!printer_refusal_.empty())
                return because("rm would take its targets from what " + quoted(feeder) + " prints, and " +
                               printer_refusal_);
            return because("rm would take its targets from what " + quoted(feeder) +
                           " prints, which is not known to be paths below the project kept whole" +
                           (f.fed_at_nul ? std::string()
                                         : std::string(" (xargs splits at blanks, quotes and backslashes, and a name "
                                                       "may hold one)")) +
                           ": print them from inside the project and cut at NUL (`find . -name X -print0 | xargs -0 "
                           "rm -rf`), or name the paths");
        }
        if (!printer_refusal_.empty()) return because(t + " is not known to be safe: " + printer_refusal_);
        return because((c.written(f).empty() ? t : "what " + t + " stands for") +
                       " is not known before the line runs and may be any folder (only "
                       "`mktemp`, `find` or `git ls-files` below the project, and `pwd`, `echo`, `printf`, `dirname` "
                       "or `basename` of words the line spells out, are known to print safe paths): "
                       "name the path to delete in the command itself");
    }

    // A program may print nothing (go or brew missing, a mktemp that
    // failed) and a variable may be empty: bash then hands rm the rest of
    // the word alone ("$(go env GOPATH)/bin" is /bin). Where the rest
    // follows with no '/' of its own, what stands before it may as well be
    // "/" (`x=$(cd / && pwd); rm -rf "$x"etc` is /etc). Those readings are
    // judged as targets written so.
    bool nothing_printed_hits(const WalkedCommand& c, const WalkField& f, const std::string& value) const {
        std::string rest = value;
        std::erase(rest, kUnknownPart);
        if (rest.empty()) return false;
        std::vector<std::string> readings = {rest};
        if (!rest.starts_with('/')) readings.push_back("/" + rest);
        for (const std::string& reading : readings) {
            WalkField bare;
            bare.value = bare.written = reading;
            bare.word = c.words.size();  // no word of the command: judged by the value alone
            bare.pattern = reading.find_first_of("*?[") != std::string::npos;
            const bool had_reason = !reason_.empty();
            if (!target_hits(c, bare, /*recursive=*/true)) continue;
            if (!had_reason)
                reason_ = quoted(f.word < c.words.size() ? c.words[f.word].text() : c.written(f)) +
                          " is not known before the line runs, and where what it expands to " +
                          (reading == rest ? std::string("is empty") : std::string("ends in '/'")) +
                          " rm is handed " + quoted(reading) +
                          " here, which is or may lead to the root, a system folder, the home or a place outside "
                          "the project: name the path to delete in the command itself";
            return true;
        }
        return false;
    }

    // Whether a target's word is one command substitution (quoted or not),
    // or one variable the line sets only from command substitutions, and
    // what each prints is a safe path to delete from where the command runs.
    bool printed_safe_paths(const WalkedCommand& c, const WalkField& f) const {
        // A word xargs read from what the stage before printed.
        if (f.fed_by) return prints_safe_paths(c, path_printer_of(*f.fed_by, f.fed_at_nul), !f.fed_at_nul);
        if (f.word >= c.words.size()) return false;
        const ShellWord& w = c.words[f.word];
        const ShellWordPart* only = nullptr;
        for (const auto& part : w.parts) {
            if (part.kind == ShellWordPart::Kind::Literal && part.text.empty()) continue;
            if (only) return false;
            only = &part;
        }
        if (!only) return false;
        const bool split = !only->quoted;
        if (only->kind == ShellWordPart::Kind::Substitution) {
            // Where a function is defined what it is called with is not known
            // yet; each call is judged with the words it is given.
            if (c.at_definition) return true;
            if (only->substitution >= w.substitution_lists.size()) return false;
            const ShellCommand* one = single_command(w.substitution_lists[only->substitution]);
            return one != nullptr && prints_safe_paths(c, path_printer_of(*one), split);
        }
        if (only->kind != ShellWordPart::Kind::Parameter) return false;
        std::string_view name = only->text;
        name.remove_prefix(1);
        if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char) &&
                           !std::isdigit(static_cast<unsigned char>(name[0]));
        if (!plain) return false;
        // Every name at once: a long line may delete many variables, each many times.
        if (!printed_names_) printed_names_ = names_set_only_from_substitutions(line_);
        const auto it = printed_names_->find(name);
        if (it == printed_names_->end() || !it->second) return false;
        for (std::string_view text : *it->second) {
            const ShellScript read = parse_shell(text);
            const ShellCommand* one = read.complete ? single_command(read.list) : nullptr;
            if (one == nullptr || !prints_safe_paths(c, path_printer_of(*one), split)) return false;
        }
        return true;
    }

    // Whether what `p` prints, run where `c` runs and split at blanks when
    // `split`, is a safe path to delete: a fresh one, or paths below a
    // start folder that is neither out of bounds nor reached through a link
    // (at the home itself, only names a test of their own selects), whose
    // names do not split apart (none earlier in the line may have made one).
    bool prints_safe_paths(const WalkedCommand& c, const PathPrinter& p, bool split) const {
        if (p.kind == PathPrinter::Kind::Other || printed_renamed_.contains(std::string(p.program)) ||
            shadowed_.contains(std::string(p.program)))
            return false;
        // Split at blanks, a fresh path holding one (from its template or
        // TMPDIR) would be other paths.
        if (p.kind == PathPrinter::Kind::Fresh) return !split || (!p.may_split && temp_folder_stays_whole(c));
        if (split && c.names_may_have_split) {
            printer_refusal_ = "an earlier command of the line may have made a name that splits apart at blanks, "
                               "which `" + std::string(p.program) + "` would print: cut at NUL (`-print0 | xargs -0`) "
                               "or delete in a command of its own";
            return false;
        }
        const auto folders = folders_of(c.places);
        if (folders.empty() || folders.size() != c.places.list().size()) return false;  // a place not known
        const bool own_names = !p.names.empty() && std::none_of(p.names.begin(), p.names.end(), [](const std::string& n) {
            return selects_every_entry(n);
        });
        for (const auto& from : folders) {
            for (const auto& start : p.starts) {
                const std::string& folder = physical(from + "/" + start);
                if (folder != from && !folder.starts_with(from + "/")) {
                    printer_refusal_ = "`" + std::string(p.program) + "` starts from a link that leads out of the "
                                       "project here: start it from a folder of the project";
                    return false;
                }
                if (folder_out_of_bounds(folder) &&
                    !(own_names && home_ && folder == without_trailing_slashes(*home_))) {
                    printer_refusal_ = "`" + std::string(p.program == "git" ? "git ls-files" : p.program) +
                                       "` runs in the home, the root, a system "
                                       "folder or above the project here, where it may print any entry: limit it "
                                       "to names of their own (`find . -name '*.pyc' -print0 | xargs -0 rm -rf`) or "
                                       "start it in a folder below";
                    return false;
                }
                if (split && !names_stay_whole(folder, p)) {
                    printer_refusal_ = "`" + std::string(p.program) + "` would print a path holding a blank, quote, "
                                       "backslash or newline here, which splitting makes other paths: cut at NUL "
                                       "(`-print0 | xargs -0`) or quote the substitution";
                    return false;
                }
            }
        }
        return true;
    }

    // Whether the TMPDIR mktemp reads where `c` runs holds no blank or pattern.
    static bool temp_folder_stays_whole(const WalkedCommand& c) {
        if (c.expander == nullptr) return false;
        const auto tmpdir = c.expander->exported("TMPDIR");
        return tmpdir.known && std::none_of(tmpdir.values.begin(), tmpdir.values.end(), [](const std::string& v) {
                   return splits_apart(v) || v.find_first_of("*?[") != std::string::npos;
               });
    }

    // Whether a program of the printers' allow-list is, where `c` runs, the
    // file it is without the line: a PATH the line set (itself, or through
    // a script it sources) may put a folder of the project's first.
    bool same_program_as_without_line(const WalkedCommand& c) const {
        return c.expander != nullptr && c.expander->finds_program_as_started(c.program);
    }

    // Whether no path find prints from `folder` (links not followed) splits
    // apart: only what its expression lets it print is looked at (its
    // -name and -type tests, folders -prune keeps it out of, -maxdepth),
    // within kMaxFindWalkEntries entries walked; past them it is not known.
    // git ls-files prints every file below.
    bool names_stay_whole(const std::string& folder, const PathPrinter& p) const {
        const auto& printed = p.printed;
        std::string key = folder;
        key += '\0';
        for (const auto& n : printed.names) (key += n) += '\0';
        for (const auto& n : printed.pruned) (key += n) += '\0';
        key += fmt::format("{}/{}/{}/{}", printed.max_depth, printed.type, printed.explicit_print, printed.only_pruned);
        auto it = clean_folders_.find(key);
        if (it != clean_folders_.end()) return it->second;
        namespace fs = std::filesystem;
        const auto name_matches = [](const std::string& pattern, bool folded, const std::string& name) {
            return folded ? pattern_component_matches(utf8::to_lower(pattern), utf8::to_lower(name))
                          : pattern_component_matches(pattern, name);
        };
        bool clean = true;
        size_t seen = 0;
        std::error_code ec;
        // Per depth: whether the folder the walk stands in there, or one
        // above it, has a name that splits (then so does every path below).
        std::vector<bool> split_above = {false};
        const bool by_path = std::find(printed.pruned_by_path.begin(), printed.pruned_by_path.end(), true) !=
                             printed.pruned_by_path.end();
        for (fs::recursive_directory_iterator walk(folder, fs::directory_options::none, ec), last;
             !ec && walk != last; walk.increment(ec)) {
            if (++seen > kMaxFindWalkEntries) {
                clean = false;
                break;
            }
            const size_t depth = static_cast<size_t>(walk.depth()) + 1;
            const std::string name = walk->path().filename().native();
            split_above.resize(depth + 1);
            split_above[depth] = split_above[depth - 1] || splits_apart(name);
            std::error_code kind_ec;
            const bool folder_entry = walk->is_directory(kind_ec);  // the listing's own type where it gives one
            // A file matches a prune's test too; only a folder is kept out of.
            bool matched = false;
            if ((folder_entry || printed.only_pruned) && !printed.pruned.empty()) {
                // What find prints of it: "./" and the path below the start.
                const std::string shown = by_path ? "./" + walk->path().lexically_relative(folder).native() : name;
                for (size_t r = 0; r < printed.pruned.size() && !matched; ++r)
                    matched = pattern_component_matches(printed.pruned[r], printed.pruned_by_path[r] ? shown : name);
            }
            const bool pruned = matched && folder_entry;
            if (pruned || depth >= printed.max_depth) walk.disable_recursion_pending();
            if (depth > printed.max_depth) continue;
            bool shows = pruned;
            if (printed.only_pruned) {
                // Printed: what the prune's test holds for, of the type asked.
                shows = matched && (printed.type == 0 || (printed.type == 'd') == folder_entry);
            } else if (pruned && printed.explicit_print) {
                continue;
            } else if (!pruned) {
                shows = printed.type == 0 || (printed.type == 'd') == folder_entry;
                if (shows && !printed.names.empty()) {
                    shows = false;
                    for (size_t k = 0; k < printed.names.size() && !shows; ++k)
                        shows = name_matches(printed.names[k], printed.folded[k], name);
                }
            }
            if (shows && split_above[depth]) {
                clean = false;
                break;
            }
        }
        if (ec) clean = false;
        return clean_folders_.emplace(std::move(key), clean).first->second;
    }

    bool target_hits(const WalkedCommand& c, const WalkField& f, bool recursive) const {
        // A variable a `for` list holding patterns set may be any word of
        // that list: each is judged as the target would be.
        if (f.sources) {
            for (WalkField each : *f.sources) {
                each.word = f.word;
                if (target_hits(c, each, recursive)) return true;
            }
            return false;
        }
        const bool glob_written = f.word < c.words.size() && c.words[f.word].glob;
        // The text as written, as the Part's list reads it.
        const std::string written = utf8::to_lower(c.written(f));
        const std::string t = quoted(c.written(f));
        if (recursive && through_made_link(c, f))
            return because(t + " goes through a link this line makes, and where it leads is known only when the "
                               "line runs: make the link and delete in separate commands");
        const auto protected_place = [&] {
            return because(t + " is or leads to the root, a system folder, or the home or a folder above it: "
                               "delete only what is inside the project");
        };
        if (spelled_protected(written, glob_written)) return protected_place();
        if (f.from_pattern && pattern_prefix_hits(c, f))
            return because(t + " matches entries of the home, the root or a folder above the home here: name the "
                               "entries to delete");
        // Past the bounds of pathname expansion what else a pattern matches
        // is not known: through a match it may reach anywhere a link leads.
        if (f.matches_cut && recursive && passes_through_matches(f.expanded_pattern()))
            return because(t + " matches more names than are read before the line runs, and one may be a link "
                               "that leads out of the project: name the folders to delete");
        // A pattern whose matches are not known is judged by its text, below.
        if (!f.known && !f.from_pattern) return recursive && unknown_target_hits(c, f);
        if (f.value.starts_with('-') || f.value.empty()) return false;
        // A pattern ending in '/' matches folders and hands each over with
        // the '/': a link to a folder is then the folder it names.
        std::string named = f.value;
        const bool folders_only = c.written(f).ends_with('/') || f.expanded_pattern().ends_with('/');
        if (f.from_pattern && !f.pattern && folders_only && !named.ends_with('/')) named += '/';
        const std::string value = utf8::to_lower(named);
        if (named.starts_with('/')) return expanded_protected(value, resolved(named, "/"), f.pattern) && protected_place();
        if (!recursive) return false;
        for (const auto& w : c.places.list()) {
            if (!relative_target_escapes(w, value, home_)) continue;
            if (w.kind == Where::Kind::Unknown)
                return because(last_mover_.empty()
                                   ? "the folder rm runs in is not known before the line runs, so " + t +
                                         " may be anywhere: run the deletion as its own command"
                                   : "the folder is unknown after " + quoted(last_mover_) +
                                         (last_mover_.starts_with("source ") || last_mover_.starts_with(". ")
                                              ? std::string(" (a script not read before the line runs: missing, "
                                                            "past 64 KiB, changed by the line or past what one line "
                                                            "may source)")
                                              : std::string()) +
                                         ", so " + t + " may be anywhere: run the deletion as its own command");
            if (w.kind == Where::Kind::Workspace)
                return because(t + " climbs above the project's folder: name a path inside it");
            return because("rm runs in the home, the root, a system folder or above the project here, where " + t +
                           " is out of bounds: run the deletion from the project's folder");
        }
        for (const auto& w : c.places.list()) {
            // A place reached through a link is where the kernel stands.
            auto logical = place_path(w, env_.start);
            if (logical && physical(*logical) != without_trailing_slashes(*logical) &&
                folder_out_of_bounds(physical(*logical)))
                return because("the folder rm runs in is reached through a link that leads out of the project: "
                               "run the deletion from the project's folder");
        }
        for (const auto& from : folders_of(c.places)) {
            if (expanded_protected(value, resolved(named, from), false)) return protected_place();
        }
        return false;
    }

    // Notes why the line is refused (the first reason found) and says it is.
    bool because(std::string why) const {
        if (reason_.empty()) reason_ = std::move(why);
        return true;
    }
};

// Whether the line hits, and why.
std::pair<bool, std::string> hits_recursive_deletion(std::string_view command, const ShellEnvironment& env) {
    DeletionCheck check(command, env);
    const bool hit = check.run();
    return {hit, check.reason()};
}
}  // namespace

std::string remove_quote_chars(std::string_view text) {
    std::string out(text);
    std::erase_if(out, [](char c) { return c == '"' || c == '\''; });
    return out;
}

CommandForms normalize_command_forms(std::string_view command) {
    // The words at runs of Unicode white space joined by one space, made in
    // one pass without a list of the words; each word is copied whole.
    std::string joined;
    joined.reserve(command.size());
    bool ascii = true;
    size_t word_start = std::string_view::npos;
    auto end_word = [&](size_t end) {
        if (word_start == std::string_view::npos) return;
        if (!joined.empty()) joined += ' ';
        joined.append(command.substr(word_start, end - word_start));
        word_start = std::string_view::npos;
    };
    for (size_t pos = 0; pos < command.size();) {
        const size_t here = pos;
        const auto byte = static_cast<unsigned char>(command[pos]);
        bool space = false;
        if (byte < 0x80) {
            space = (byte >= 0x09 && byte <= 0x0D) || byte == ' ';
            ++pos;
        } else {
            ascii = false;
            space = utf8::is_whitespace(utf8::decode(command, pos));
        }
        if (space) end_word(here);
        else if (word_start == std::string_view::npos) word_start = here;
    }
    end_word(command.size());
    CommandForms f;
    // Below 0x80 Unicode lower-casing is ASCII's.
    if (ascii) {
        f.normalized = std::move(joined);
        text::ascii_lower_in_place(f.normalized);
    } else {
        f.normalized = utf8::to_lower(joined);
    }
    f.unquoted = remove_quote_chars(f.normalized);
    return f;
}

namespace {

// The interpreters of the pipe rule besides the shells (shell_names.hpp), by program name (compared in any
// letter case, ".exe" dropped): a version may follow the name ("python3",
// "python3.11", "lua5.4", "tclsh8.6"), as the rule's pattern allows for python.
const WordSet& pipe_interpreters() {
    static const WordSet set = {"perl",   "ruby", "pwsh",   "cmd",  "powershell", "iex", "invoke-expression",
                                "python", "node", "nodejs", "deno", "bun",        "php", "lua",
                                "tclsh",  "wish"};
    return set;
}

bool is_pipe_interpreter(std::string_view name) {
    // The rules hand over program names already lower-cased: only a name
    // that could change is copied to be lowered.
    std::string lowered;
    if (std::any_of(name.begin(), name.end(), [](unsigned char ch) { return ch >= 0x80 || (ch >= 'A' && ch <= 'Z'); })) {
        lowered = utf8::to_lower(name);
        name = lowered;
    }
    if (name.ends_with(".exe")) name.remove_suffix(4);
    // A version: digits and dots after the name.
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
    return is_shell_program(name) || pipe_interpreters().contains(name);
}


bool is_source(std::string_view name) { return name == "source" || name == "."; }

// A path that names a stream rather than a file: the line's own standard
// input or a process substitution.
bool is_stream_path(std::string_view v) {
    return v == "/dev/stdin" || v == "-" || v.starts_with("/dev/fd/") || v.starts_with("/proc/self/fd/");
}

// Whether code an interpreter is given in the line may start a program or
// run text as code (the piped text among it): then the piped text is not
// data. Read by its names, as conservatively as a reader of one line can:
// the calls that start programs or evaluate text, the ways to reach a
// name the code does not spell (getattr, send, a computed require), the
// loaders that run what they read (pickle, `do FILE`, a require of
// /dev/stdin), backticks and qx, perl's `s///e`.
bool inline_code_may_run_text(std::string_view code, std::string_view interpreter) {
    // Names that start programs or evaluate text wherever they appear in a name.
    static constexpr std::array<std::string_view, 9> kWithin = {"exec", "spawn", "popen", "system", "eval",
                                                                "fork", "subprocess", "child_process", "getoutput"};
    static const WordSet kNames = {
        "__import__", "importlib", "getattr",  "globals",   "locals",  "vars",    "__dict__",
        "__builtins__", "builtins", "ctypes",  "cffi",     "pty",       "runpy",   "pickle",  "marshal",
        "shelve",  "dill",       "yaml",      "breakpoint", "pdb",      "interact", "Function", "vm",
        "binding", "dlopen",     "_load",     "globalThis", "qx",       "syscall", "send",    "__send__",
        "public_send", "open3",  "Open3",     "const_get", "instance_variable_get", "method", "load"};
    static const RE2 literal_require("(?:require|import)\\s*\\(\\s*(?:'[^'+`]*'|\"[^\"+`]*\")\\s*\\)");
    // s/…/…/e runs its replacement as code: with the delimiters one-liners use.
    static const RE2 perl_eval_substitution(
        "\\bs\\s*(?:/[^/]*/[^/]*/|\\|[^|]*\\|[^|]*\\||#[^#]*#[^#]*#|![^!]*![^!]*!|,[^,]*,[^,]*,|:[^:]*:[^:]*:|"
        "\\{[^}]*\\}\\s*\\{[^}]*\\})[a-z]*e");
    if (code.find('`') != std::string_view::npos || text::contains(code, "%x") ||
        text::contains(code, "/dev/stdin") || text::contains(code, "/dev/fd") || text::contains(code, "/proc/self/fd"))
        return true;
    const bool perl = interpreter.starts_with("perl");
    const bool ruby = interpreter.starts_with("ruby");
    size_t requires_written = 0;
    for (size_t at = 0; at < code.size();) {
        const auto is_name = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
        if (!is_name(code[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < code.size() && is_name(code[end])) ++end;
        const std::string_view name = code.substr(at, end - at);
        const std::string lower = text::ascii_lower(name);
        for (std::string_view w : kWithin)
            if (text::contains(lower, w)) return true;
        if (kNames.contains(name) && !(name == "load" && !ruby)) return true;
        if (name == "require" || name == "import") ++requires_written;
        if (perl && name == "do") {
            const size_t next = code.find_first_not_of(" \t\n", end);
            if (next == std::string_view::npos || code[next] != '{') return true;  // `do FILE` runs the file
        }
        if ((perl || ruby) && name == "open" && code.find('|') != std::string_view::npos) return true;
        at = end;
    }
    // A require or import whose name is computed may load anything.
    size_t literal = 0;
    re2::StringPiece rest(code.data(), code.size());
    while (RE2::FindAndConsume(&rest, rx::must_compile(literal_require))) ++literal;
    if (!perl && !ruby && requires_written > literal && interpreter.starts_with("node")) return true;
    return perl && RE2::PartialMatch(re2::StringPiece(code.data(), code.size()), rx::must_compile(perl_eval_substitution));
}

// Whether an operand that pathname expansion made (`node --test
// test/*.test.js`) names files rather than a stream: a relative name it
// matched here, not a pattern left as written (which where the line runs
// may match /dev/stdin or a descriptor) nor an expansion.
bool names_file_by_pattern(const ReadField& f) {
    const std::string_view v = f.value;
    return !f.expanded && !v.empty() && !v.starts_with('/') && v.find_first_of("*?[") == std::string_view::npos &&
           !text::contains(v, "stdin") && !text::contains(v, "fd/") && !is_stream_path(v);
}

// The options through which each interpreter takes its program as a word;
// a one-letter option counts inside a cluster too (`-ec`, `-Ic`).
struct CodeOptions {
    std::string_view name;  // as `is_pipe_interpreter` spells it (no version)
    std::initializer_list<std::string_view> options;
};
// Every shell takes its program after -c (shell_names.hpp); the other interpreters:
const CodeOptions kShellCodeOptions = {"sh", {"c"}};
const CodeOptions kCodeOptions[] = {
    {"python", {"c"}},  {"perl", {"e", "E"}}, {"ruby", {"e"}},     {"php", {"r"}},
    {"lua", {"e"}},     {"node", {"e", "p", "--eval", "--print"}}, {"nodejs", {"e", "p", "--eval", "--print"}},
    {"bun", {"e", "--eval", "--print"}},
};

// The field holding an interpreter's program given as a word, if any;
// `asked`, when given, is set when a program option is there at all (it may
// be the last word, leaving the program to whoever adds the next one).
std::optional<size_t> code_field(const ReadCommand& c, bool* asked = nullptr) {
    std::string name = c.program;
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    if (name == "deno") {
        if (c.fields.size() > 2 && c.fields[1].value == "eval") return 2;
        return std::nullopt;
    }
    const CodeOptions* table = is_shell_program(name) ? &kShellCodeOptions : nullptr;
    for (const auto& t : kCodeOptions)
        if (t.name == name) table = &t;
    if (table == nullptr) return std::nullopt;
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string& a = c.fields[k].value;
        if (a == "--" || a.empty() || a[0] != '-') return std::nullopt;  // the script operand comes first
        if (a.starts_with("--")) {
            for (auto o : table->options) {
                if (o != a) continue;
                if (asked != nullptr) *asked = true;
                return k + 1 < c.fields.size() ? std::optional<size_t>(k + 1) : std::nullopt;
            }
            continue;
        }
        for (size_t p = 1; p < a.size(); ++p) {
            for (auto o : table->options) {
                if (o.size() != 1 || o[0] != a[p]) continue;
                if (asked != nullptr) *asked = true;
                if (p + 1 < a.size() && !is_shell_program(name)) return k;  // `-e'code'`: the rest of the word
                return k + 1 < c.fields.size() ? std::optional<size_t>(k + 1) : std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The script operand of a shell, an interpreter or `source`: its first word
// that is not an option (a shell's -o and +o take a value).
std::optional<size_t> script_field(const ReadCommand& c) {
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string& a = c.fields[k].value;
        if (a == "--") return k + 1 < c.fields.size() ? std::optional<size_t>(k + 1) : std::nullopt;
        if (a.empty() || (a[0] != '-' && a[0] != '+') || a == "-") return k;
        if (a == "-o" || a == "+o" || a == "--rcfile" || a == "--init-file") ++k;
    }
    return std::nullopt;
}

// The text xargs puts in place of each input item: -I's or --replace's
// value ("{}" when -i or --replace is given without one).
std::optional<std::string> xargs_replace_text(const ReadCommand& xargs) {
    for (size_t k = 1; k < xargs.fields.size(); ++k) {
        const std::string& a = xargs.fields[k].value;
        if (a == "-I") return k + 1 < xargs.fields.size() ? xargs.fields[k + 1].value : std::string("{}");
        if (a.starts_with("-I")) return a.substr(2);
        if (a == "-i" || a == "--replace") return std::string("{}");
        if (a.starts_with("-i") || a.starts_with("--replace=")) return a.substr(a.find_first_of("i=") + 1);
        if (!a.starts_with("-")) break;
    }
    return std::nullopt;
}

// A shell that xargs starts with piped text as its program: `sh -c` given no
// program (the first item becomes it), or a program that holds the
// replacement text.
bool runs_under_xargs(const ReadCommand& c) {
    return std::any_of(c.wrappers.begin(), c.wrappers.end(), [](std::string_view w) { return w == "xargs"; });
}

bool xargs_feeds_program(const std::vector<ReadCommand>& commands, size_t i) {
    const ReadCommand& c = commands[i];
    if (!runs_under_xargs(c) || !is_pipe_interpreter(c.program)) return false;
    const ReadCommand* xargs = nullptr;
    for (size_t j = i; j-- > 0;) {
        if (std::string_view(commands[j].program) == "xargs") {
            xargs = &commands[j];
            break;
        }
    }
    // The shell's words as xargs itself was given them, before any item.
    if (xargs != nullptr) {
        ReadCommand own;
        own.program = c.program;
        own.fields.reserve(xargs->fields.size());
        bool found = false;
        for (const auto& f : xargs->fields) {
            found = found || (f.known && utf8::to_lower(command_base_name(f.value)) == c.program);
            if (found) own.fields.push_back(f);
        }
        bool asked = false;
        if (found && !code_field(own, &asked) && asked) return true;  // `sh -c` and nothing after it: an item is the program
    }
    bool asked = false;
    const auto code = code_field(c, &asked);
    if (!code) return asked;

    const auto replace = xargs != nullptr ? xargs_replace_text(*xargs) : std::nullopt;
    return replace && !replace->empty() && c.fields[*code].value.find(*replace) != std::string::npos;
}

// A shell told -n reads its script and runs none of it (`bash -n "$f"`).
bool reads_syntax_only(const ReadCommand& c) {
    if (!is_shell_program(c.program)) return false;
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string& a = c.fields[k].value;
        if (!c.fields[k].known || a == "--" || a.size() < 2 || a[0] != '-' || a[1] == '-') break;
        if (a.find('n') != std::string::npos) return true;
    }
    return false;
}

// Whether an interpreter takes its program from standard input: it is given
// no program word (-c, -e), no script and no module, or its script is a
// stream ("-", /dev/stdin).
bool reads_program_from_input(const ReadCommand& c) {
    if (!is_pipe_interpreter(c.program) || reads_syntax_only(c)) return false;
    if (code_field(c)) return false;
    const auto k = script_field(c);
    if (!k) {
        // python's -m names a module: what it runs is no text from the pipe.
        for (size_t m = 1; m < c.fields.size(); ++m)
            if (c.fields[m].value == "-m") return false;
        return true;
    }
    return is_stream_path(c.fields[*k].value);
}

// Programs that run what they read on standard input as commands, or start
// a shell that reads it: sqlite3 (`.shell`) given no SQL of its own, ed and
// ex (`!`), vi in ex mode (-e, -es), script with no command of its own
// (a shell reading the pipe), git told of an alias that runs a shell
// (`-c alias.x='!sh'`), make given its rules in the line or from a stream.
bool runs_input_as_commands(const ReadCommand& c) {
    const std::string_view name = c.program;
    const auto& f = c.fields;
    auto operands = [&] {
        size_t count = 0;
        for (size_t k = 1; k < f.size(); ++k) count += !f[k].value.starts_with('-');
        return count;
    };
    // Piped text the line writes out is judged by what it holds: sqlite3
    // runs programs through its dot-commands (and loads code), ed through `!`.
    const std::string* piped = c.piped_text ? &*c.piped_text : nullptr;
    if (name == "sqlite3" || name == "sqlite") {
        if (operands() >= 2) return false;
        if (piped == nullptr) return true;
        if (text::contains(*piped, "load_extension") || text::contains(*piped, "edit(")) return true;
        for (const auto& line : text::split(*piped, '\n')) {
            const size_t first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line[first] == '.') return true;
        }
        return false;
    }
    if (name == "ed" || name == "red") return piped == nullptr || piped->find('!') != std::string::npos;
    if (name == "ex") return true;  // vim's ex mode: its commands reach a shell many ways
    if (is_one_of(name, {"vi", "vim", "nvim", "view", "gvim"})) {
        for (size_t k = 1; k < f.size(); ++k) {
            const std::string& a = f[k].value;
            if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("eE") != std::string::npos) return true;
        }
        return false;
    }
    if (name == "script") {
        for (size_t k = 1; k < f.size(); ++k) {
            const std::string& a = f[k].value;
            if (a == "--command" || a.starts_with("--command=") ||
                (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos))
                return false;
        }
        return true;
    }
    if (name == "git") {
        for (size_t k = 1; k + 1 < f.size(); ++k)
            if (f[k].value == "-c" && (!f[k + 1].known || utf8::to_lower(f[k + 1].value).starts_with("alias.")))
                return true;
        return false;
    }
    if (name == "make" || name == "gmake") {
        for (size_t k = 1; k < f.size(); ++k) {
            const std::string& a = f[k].value;
            if (a.starts_with("--eval") || a == "-E") return true;
            if ((a == "-f" || a == "--file" || a == "--makefile") && k + 1 < f.size() &&
                (is_stream_path(f[k + 1].value) || !f[k + 1].known))
                return true;
        }
        return false;
    }
    return false;
}

// The variables a line fills from a file or a stream: the names `read`,
// `mapfile` and `readarray` set, and those assigned `$(<file)` or
// `$(cat …)`. A command word made of one of them is that text run.
std::unordered_set<std::string> names_read_from_text(const CommandReading& reading) {
    std::unordered_set<std::string> names;
    for (const auto& c : reading.commands()) {
        const std::string_view p = c.program;
        if (p != "read" && p != "mapfile" && p != "readarray") continue;
        if (p == "read") names.insert("REPLY");
        else names.insert("MAPFILE");
        for (size_t k = 1; k < c.fields.size(); ++k) {
            const std::string& v = c.fields[k].value;
            if (v.starts_with('-')) {
                // Options with a value of their own (read -p PROMPT, -d DELIM, -u FD, -n N, -t T; -a NAME).
                if (v.size() == 2 && std::string_view("pdunNtCcsOa").find(v[1]) != std::string_view::npos &&
                    k + 1 < c.fields.size()) {
                    ++k;
                    if (v[1] == 'a') names.insert(c.fields[k].value);
                }
                continue;
            }
            names.insert(v);
        }
    }
    for (const auto& a : reading.shell_assignments()) {
        const size_t eq = a.word.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view value = std::string_view(a.word).substr(eq + 1);
        const auto from_file = [&](std::string_view v) { return v.starts_with("$(<") || v.starts_with("$(cat "); };
        if (from_file(value) || (value.starts_with('"') && from_file(value.substr(1))))
            names.insert(a.word.substr(0, eq - (eq > 0 && a.word[eq - 1] == '+')));
    }
    return names;
}

// Whether a command's name is one expansion of a variable the line filled from text.
bool name_is_read_text(const ReadCommand& c, const std::unordered_set<std::string>& names) {
    if (c.words.empty() || names.empty()) return false;
    const ShellWord& w = c.words[0];
    const ShellWordPart* only = nullptr;
    for (const auto& part : w.parts) {
        if (part.kind == ShellWordPart::Kind::Literal && part.text.empty()) continue;
        if (only != nullptr) return false;
        only = &part;
    }
    if (only == nullptr || only->kind != ShellWordPart::Kind::Parameter) return false;
    std::string_view name = only->text;
    name.remove_prefix(1);
    if (name.starts_with('{')) {
        name.remove_prefix(1);
        name = name.substr(0, std::min(name.find_first_of("}[:-=+?#%/^,@"), name.size()));
    }
    return names.contains(std::string(name));
}

// Commands that run their standard input, or a text only running the line
// can tell, as a program: a stage fed by a pipe that is an interpreter (or a
// program named by an expansion); `source`/`.` of a stream; a shell or
// interpreter whose script is a process substitution or stream, or whose
// program word is a substitution or unknown; a shell xargs hands its program
// to; eval of an unknown text; awk calling system() or a pipe, and sed's `e`,
// on piped text; and any command of nested text whose program only running
// can tell (`bash <<< "$(cat f)"`).
bool walk_finds_eval_substitution(const CommandReading& reading);

bool walk_finds_piped_interpreter(const CommandReading& reading) {
    const auto& commands = reading.commands();
    // A line the eval rule refuses keeps that rule's text.
    const bool eval_refused = walk_finds_eval_substitution(reading);
    std::optional<std::unordered_set<std::string>> read_names;  // gathered when first asked
    std::vector<std::string_view> words;
    for (size_t i = 0; i < commands.size(); ++i) {
        const ReadCommand& c = commands[i];
        if (!c.name_known()) {
            if (!read_names) read_names = names_read_from_text(reading);
            if (name_is_read_text(c, *read_names)) return true;
        }
        if (c.depth > 0 && !c.name_known() && !eval_refused) return true;
        const bool under_xargs = runs_under_xargs(c);
        if (under_xargs && xargs_feeds_program(commands, i)) return true;
        if (c.input_piped && !under_xargs && (!c.name_known() || reads_program_from_input(c))) return true;
        if (!c.name_known()) continue;
        if (c.input_piped && runs_input_as_commands(c)) return true;
        const std::string_view name = c.program;
        const bool interpreter = is_pipe_interpreter(name) && !reads_syntax_only(c);
        if (interpreter || is_source(name)) {
            // Under xargs an unknown operand is an item (a file name), judged above.
            // A script operand that is a stream, or that only running can
            // name; a stream that is text written in the line is the line's own.
            if (auto k = script_field(c);
                k && ((is_stream_path(c.fields[*k].value) && !c.input_written_in_line) ||
                      (!c.fields[*k].known && !under_xargs && !names_file_by_pattern(c.fields[*k])))) {
                if (!(interpreter && code_field(c))) return true;
            }
            for (const auto& r : c.redirects)
                if (r.op == "<" && (r.target.empty() || is_stream_path(r.target))) return true;
            for (size_t k = 1; k + 1 < c.fields.size(); ++k) {
                const std::string& a = c.fields[k].value;
                if ((a == "--rcfile" || a == "--init-file") &&
                    (is_stream_path(c.fields[k + 1].value) || !c.fields[k + 1].known))
                    return true;
            }
        }
        if (interpreter) {
            if (auto k = code_field(c); k && (!c.fields[*k].known || c.fields[*k].substitution)) return true;
            // Piped text is data only to code that runs no text and starts no program.
            if (auto k = code_field(c); k && c.input_piped && inline_code_may_run_text(c.fields[*k].value, name))
                return true;
        }
        if (name == "eval" && !eval_refused) {
            for (size_t k = 1; k < c.fields.size(); ++k)
                if (!c.fields[k].known) return true;
        }
        if (c.input_piped && (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk")) {
            for (size_t k = 1; k < c.fields.size(); ++k) {
                const std::string& a = c.fields[k].value;
                if (a.find("system") != std::string::npos || a.find('|') != std::string::npos) return true;
            }
        }
        if (c.input_piped && name == "sed") {
            words.clear();
            for (const auto& f : c.fields) words.push_back(f.value);
            if (sed_may_run_commands(std::vector<std::string_view>(words))) return true;
        }
    }
    return false;
}

// A pipe into the shell bash names itself (`| $BASH`, `| ${SHELL}`), whose
// value the reading does not hold.
bool pipes_into_own_shell(const CommandForms& forms) {
    if (!has_pipe(forms)) return false;
    static const RE2 re("\\|\\s*(?:exec\\s+)?\\$\\{?(?:bash|shell)\\}?(?:\\s|$)");
    return either_matches(forms, rx::must_compile(re));
}

// eval of a word that holds a command substitution, however eval is reached.
bool walk_finds_eval_substitution(const CommandReading& reading) {
    for (const auto& c : reading.commands()) {
        if (std::string_view(c.program) != "eval") continue;
        for (size_t k = 1; k < c.fields.size(); ++k) {
            if (c.fields[k].substitution) return true;
        }
    }
    return false;
}

// Text bash evaluates later inside other text, which the walk does not see
// run: a literal array subscript holding a command substitution (bash runs
// it when the name is used in arithmetic, `printf -v`, `read` or `test -v`),
// prompt expansion of a value (`${x@P}`), a trace prompt holding a
// substitution with tracing on, and start-up files or prompt commands that
// hold one, are a stream, or are a file the line itself writes.
bool defers_evaluation(const CommandReading& reading) {
    const std::string& line = reading.line();
    static const RE2 quoted_subscript("'[^']*\\w\\[[^']*(?:\\$\\(|`)[^']*'|\\w\\[\\\\\\$\\(");
    static const RE2 prompt_expansion("\\$\\{[^}]*@P\\}");
    static const RE2 trace_prompt("(?:^|[\\s;&|(])PS4=[^;&|\\n]*(?:\\$\\(|`)");
    static const RE2 tracing("(?:^|[\\s;&|(])(?:set\\s+-[a-zA-Z]*x|set\\s+-o\\s+xtrace|(?:ba)?sh\\s+-[a-zA-Z]*x)");
    static const RE2 startup_text(
        "(?:^|[\\s;&|(])(?:BASH_ENV|ENV|PROMPT_COMMAND)=[^;&|\\n]*(?:\\$\\(|`|<\\()|--(?:rcfile|init-file)[=\\s]+<\\(");
    static const RE2 startup_file("(?:^|[\\s;&|(])(?:(?:BASH_ENV|ENV)=|--(?:rcfile|init-file)[=\\s]+)['\"]?([^\\s;&|'\"]+)");
    // Each pattern holds a literal that the line must hold for it to match:
    // a line without them is not searched.
    const bool startup = text::contains(line, "ENV=") || text::contains(line, "PROMPT_COMMAND=") ||
                         text::contains(line, "--rcfile") || text::contains(line, "--init-file");
    if ((line.find('[') != std::string::npos && RE2::PartialMatch(line, rx::must_compile(quoted_subscript))) ||
        (text::contains(line, "@P") && RE2::PartialMatch(line, rx::must_compile(prompt_expansion))) ||
        (startup && RE2::PartialMatch(line, rx::must_compile(startup_text))))
        return true;
    if (text::contains(line, "PS4=") && RE2::PartialMatch(line, rx::must_compile(trace_prompt)) &&
        RE2::PartialMatch(line, rx::must_compile(tracing)))
        return true;
    if (!startup) return false;
    // A start-up file the line writes before a shell reads it. The files
    // are gathered first, so the commands are gone through once however
    // many the line names.
    // Compared as the kernel names them from where the line starts: "./.e" is ".e".
    const auto spelled = [](std::string_view p) {
        while (p.starts_with("./")) p.remove_prefix(2);
        return std::string(p);
    };
    std::unordered_set<std::string> files;
    re2::StringPiece rest(line);
    std::string file;
    while (RE2::FindAndConsume(&rest, rx::must_compile(startup_file), &file)) files.insert(spelled(file));
    if (files.empty()) return false;
    for (const auto& c : reading.commands()) {
        for (const auto& r : c.redirects)
            if (r.op.find('>') != std::string::npos && files.contains(spelled(r.target))) return true;
        if (is_one_of(c.program, {"tee", "cp", "mv"}) && c.fields.size() > 1 &&
            files.contains(spelled(c.fields.back().value)))
            return true;
    }
    return false;
}

// The remote-shell patterns the commands of the line stand for, as the walk
// reads them: nc or ncat told to run a program, mkfifo, or a /dev/tcp/ or
// /dev/udp/ path among the words or redirection targets. In step with kRemote.
std::array<bool, kRemote.size()> walk_remote_patterns(const CommandReading& reading) {
    std::array<bool, kRemote.size()> found{};
    auto socket_pattern = [](std::string_view v) -> int {
        if (v.size() < kRemote[0].size() || v[0] != '/') return -1;
        const std::string lower = utf8::to_lower(v.substr(0, kRemote[0].size()));
        return lower == kRemote[0] ? 0 : lower == kRemote[1] ? 1 : -1;
    };
    for (const auto& c : reading.commands()) {
        const std::string_view name = c.program;
        if (name == "nc" || name == "netcat" || name == "ncat") {
            for (size_t k = 1; k < c.fields.size(); ++k) {
                const std::string& a = c.fields[k].value;
                if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('e') != std::string::npos)
                    found[name == "ncat" ? 3 : 2] = true;
            }
        }
        if (name == "mkfifo") found[4] = true;
        for (const auto& f : c.fields)
            if (int p = socket_pattern(f.value); p >= 0) found[static_cast<size_t>(p)] = true;
        for (const auto& r : c.redirects)
            if (int p = socket_pattern(r.target); p >= 0) found[static_cast<size_t>(p)] = true;
    }
    return found;
}

// How an interpreter the pipe pattern names takes its program from the
// line itself: the letters of its options that take no value and leave
// standard input as data, and the letters whose value is the program.
struct ProgramInLine {
    std::string_view name;  // as `code_field` spells it (no version)
    std::string_view plain_flags;
    std::string_view code_flags;
};
constexpr ProgramInLine kProgramInLine[] = {
    {"python", "uBEIOqsSbv", "c"}, {"perl", "nplaw", "eE"}, {"ruby", "nplaw", "e"},
};
// Python modules that read what is piped to them as data, never as code.
constexpr std::array<std::string_view, 8> kDataModules = {"json.tool", "py_compile", "compileall", "base64",
                                                          "gzip",      "pytest",     "pip",        "unittest"};

// Whether an interpreter the pipe pattern names takes its program from the
// line (a shell is left to the pattern: the text it runs may start another
// that reads the pipe):
// code after -c/-e as a word the line spells out, a script file operand, or
// a module that reads data. An option not in the table (-i, -s, -X …), a
// stream operand or no program at all leave the piped text its program.
bool program_is_in_line(const ReadCommand& c) {
    std::string name = c.program;
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    const ProgramInLine* t = nullptr;
    for (const auto& row : kProgramInLine)
        if (row.name == name) t = &row;
    if (t == nullptr) return false;
    const auto spelled_out = [&](size_t k) {
        return k < c.fields.size() && c.fields[k].known && !c.fields[k].substitution;
    };
    for (size_t k = 1; k < c.fields.size(); ++k) {
        const std::string& a = c.fields[k].value;
        if (!c.fields[k].known || a.empty()) return false;
        if (a[0] != '-') return !is_stream_path(a);  // the script operand
        if (a == "-" || a.starts_with("--")) return false;
        if (t->name == "python" && a == "-m")
            return spelled_out(k + 1) &&
                   std::find(kDataModules.begin(), kDataModules.end(), c.fields[k + 1].value) != kDataModules.end();
        for (size_t p = 1; p < a.size(); ++p) {
            if (t->code_flags.find(a[p]) != std::string_view::npos) {
                if (p + 1 < a.size()) return !inline_code_may_run_text(std::string_view(a).substr(p + 1), c.program);
                return spelled_out(k + 1) && !inline_code_may_run_text(c.fields[k + 1].value, c.program);
            }
            if (t->plain_flags.find(a[p]) == std::string_view::npos) return false;
        }
    }
    return false;
}

// Whether every command the pipe pattern can name that takes piped text
// takes its program from the line instead, in a line read whole: the
// pattern's match is then words the walk read as no piped program
// (`| python3 -m json.tool`, `| python3 -c '…'`, `| perl -ne '…'`).
bool pipes_only_into_programs_in_line(const CommandReading& reading) {
    static const RE2 named("(?i)(?:sh|bash|zsh|dash|python\\d?(?:\\.\\d+)?|perl|ruby|pwsh|powershell|cmd|iex|invoke-expression)");
    if (reading.unread()) return false;
    bool any = false;
    for (const auto& c : reading.commands()) {
        if (!c.input_piped) continue;
        if (!c.name_known()) return false;
        if (!RE2::FullMatch(c.program, rx::must_compile(named))) continue;
        if (!reads_syntax_only(c) && !program_is_in_line(c)) return false;
        any = true;
    }
    return any;
}

bool piped_interpreter(const CommandReading& reading, const CommandForms& forms) {
    return walk_finds_piped_interpreter(reading) ||
           (has_pipe(forms) && either_matches(forms, pipe_pattern()) && !pipes_only_into_programs_in_line(reading)) ||
           pipes_into_own_shell(forms);
}

}  // namespace

ShellEnvironment process_shell_environment() {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    return shell_environment_from(platform::environment_with({}), ec ? std::filesystem::path() : here);
}

CommandReading read_command_line(std::string_view line, const ShellEnvironment& environment) {
    DeletionCheck deletion(line, environment);
    CommandReading reading(line, environment, &deletion);
    reading.recursive_deletion_ = deletion.hit() || reading.unread();
    reading.deletion_reason_ = deletion.hit() ? deletion.reason() : reading.unread() ? std::string(kUnreadReason) : "";
    return reading;
}

CommandReading read_command_line(std::string_view line) { return read_command_line(line, process_shell_environment()); }

SecurityVerdict check_command_policy(const CommandReading& reading, bool check_piped_interpreters) {
    static const RE2 any_destructive = literal_set(kDestructive);
    const std::string& command = reading.line();
    const CommandForms& forms = reading.forms();
    if (either_matches(forms, rx::must_compile(any_destructive))) {
        for (auto pattern : kDestructive) {
            if (either_contains(forms, pattern))
                return SecurityVerdict::blocked(
                    fmt::format("{}Destructive command blocked: '{}'", markers::kSecurityBlockLead, pattern));
        }
    }
    // Read from the command as given: the joined forms lose its newlines.
    std::pair<bool, std::string> deletion{reading.recursive_deletion().value_or(false), reading.deletion_reason()};
    if (!reading.recursive_deletion()) deletion = hits_recursive_deletion(command, reading.environment());
    if (deletion.first) {
        // The refusal's own text, then a line saying what could not be known and what would pass.
        std::string text = fmt::format("{}Recursive deletion targeting system or root path blocked: '{}'",
                                       markers::kSecurityBlockLead, command);
        if (!deletion.second.empty()) text += "\n" + deletion.second;
        return SecurityVerdict::blocked(std::move(text));
    }
    if (check_piped_interpreters && piped_interpreter(reading, forms))
        return SecurityVerdict::blocked(markers::concat({markers::kSecurityBlockLead, "Piped shell or interpreter execution blocked."}));
    if (walk_finds_eval_substitution(reading) || (may_name_eval(forms) && either_matches(forms, eval_pattern())) ||
        defers_evaluation(reading))
        return SecurityVerdict::blocked(markers::concat({markers::kSecurityBlockLead, "Arbitrary command substitution via eval blocked."}));
    const auto walked_remote = walk_remote_patterns(reading);
    for (size_t i = 0; i < kRemote.size(); ++i) {
        const std::string_view pattern = kRemote[i];
        if (either_contains(forms, pattern) || walked_remote[i])
            return SecurityVerdict::blocked(
                fmt::format("{}Remote shell / socket hazard blocked: '{}'", markers::kSecurityBlockLead, pattern));
    }
    return check_sudo_injection(reading);
}

SecurityVerdict check_command_policy(std::string_view command, bool check_piped_interpreters) {
    return check_command_policy(read_command_line(command), check_piped_interpreters);
}

SecurityVerdict check_command_policy(std::string_view command, bool check_piped_interpreters,
                                     const ShellEnvironment& environment) {
    return check_command_policy(read_command_line(command, environment), check_piped_interpreters);
}

namespace {

// The option through which an interpreter takes its program as a word, as
// a reason line names it (`-c` where the table does not say).
std::string code_option_of(std::string_view reader) {
    std::string name(reader);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    for (const auto& t : kCodeOptions)
        if (t.name == name) return "-" + std::string(*t.options.begin());
    return "-c";
}

}  // namespace

PipedTextNote piped_text_note(const CommandReading& reading) {
    static const WordSet fetchers = {"curl", "wget", "fetch", "aria2c", "http", "https", "lwp-download", "lynx"};
    PipedTextNote note;
    std::string_view reader;
    // A program that is no interpreter but runs commands from its input
    // (sqlite3's dot-commands, ed's `!`, a shell it starts) passes on
    // other forms than a script file.
    std::string_view command_reader;
    for (const auto& c : reading.commands()) {
        if (!c.name_known()) continue;
        if (fetchers.contains(c.program)) note.downloaded = true;
        const bool fed = c.input_piped || std::any_of(c.redirects.begin(), c.redirects.end(), [](const ReadRedirect& r) {
                             return r.op == "<<" || r.op == "<<-";
                         });
        if (reader.empty() && fed && (is_pipe_interpreter(c.program) || is_shell_program(c.program)))
            reader = c.program;
        else if (reader.empty() && command_reader.empty() && c.input_piped && runs_input_as_commands(c))
            command_reader = c.program;
    }
    const std::string who = reader.empty() ? std::string("an interpreter") : "`" + std::string(reader) + "`";
    if (reader.empty() && !command_reader.empty() && !note.downloaded) {
        const std::string name = "`" + std::string(command_reader) + "`";
        if (command_reader == "sqlite3" || command_reader == "sqlite")
            note.reason = name + " would run the dot-commands (`.shell`, `.system`, `.load`) of text it reads from a "
                                 "pipe or a file, which the line does not show: give the SQL as an operand "
                                 "(`sqlite3 app.db 'SQL'`) or write it in the line (a here-document without dot-commands)";
        else if (command_reader == "ed" || command_reader == "red")
            note.reason = name + " would run the `!` commands of text it reads from a pipe or a file, which the line "
                                 "does not show: write the edit commands in the line (a here-document without `!`)";
        else
            note.reason = name + " as written starts a shell or editor that would run the text it reads from a "
                                 "pipe or a file, which the line does not show: run it without text fed to it";
        return note;
    }
    // A here-document whose delimiter is not quoted is the shell's text
    // first: its `$` and backquotes are expanded before the program reads it.
    static const RE2 quoted_delimiter("<<-?\\s*['\"\\\\]");
    if (!reader.empty() && !note.downloaded && text::contains(reading.line(), "<<") &&
        !RE2::PartialMatch(reading.line(), rx::must_compile(quoted_delimiter))) {
        note.reason = who + " would run a here-document the shell expands first (its `$`, `$(…)` and backquotes), "
                            "so what runs is not the text the line shows: quote its delimiter (`<<'EOF'`) to run it as "
                            "written";
        return note;
    }
    note.reason = note.downloaded
                      ? who + " would run text fetched from the network unread: download it to a file, read it, then "
                              "run that file"
                      : is_shell_program(reader)
                            ? who + " would run text it reads from a pipe or a stream, which the line does not show: "
                                    "run the script as a file with nothing piped in (`bash script.sh`) or write the "
                                    "code in the line (a here-document)"
                            : who + " would run text it reads from a pipe or a stream, which the line does not show: "
                                    "run the script as a file operand (`" +
                                    (reader.empty() ? std::string("python3") : std::string(reader)) +
                                    " script`) or write the code in the line (" + code_option_of(reader) +
                                    ", or a here-document)";
    return note;
}

bool is_piped_interpreter_command(const CommandReading& reading) {
    return piped_interpreter(reading, reading.forms());
}

bool is_piped_interpreter_command(std::string_view command) {
    return is_piped_interpreter_command(read_command_line(command));
}

}  // namespace brenwick::security
