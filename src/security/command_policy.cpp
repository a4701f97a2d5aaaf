#include "security/command_policy.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tool_contract/markers.hpp"
#include "security/regex_support.hpp"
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

std::string_view trim_quotes(std::string_view w) {
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    return w;
}

std::string_view base_name(std::string_view w) {
    size_t s = w.rfind('/');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    s = w.rfind('\\');
    if (s != std::string_view::npos) w.remove_prefix(s + 1);
    return w;
}

bool is_protected_target(std::string_view a) {
    static constexpr std::array<std::string_view, 26> kExact = {
        "/",    "~",    "/*",   "/.",    "~/",    "~/*",   "/etc",    "/usr",    "/bin",    "/lib",     "/var",
        "/sys", "/dev", "/opt", "/srv",  "$home", "/root", "/sbin",   "/boot",   "/proc",   "$home/",   "/lib64",
        "$home/*", "${home}", "${home}/", "${home}/*"};
    static constexpr std::array<std::string_view, 11> kPrefixes = {
        "/etc/", "/usr/", "/boot/", "/sys/", "/bin/", "/sbin/", "/lib/", "/var/", "/proc/", "/dev/", "/root/"};
    if (std::find(kExact.begin(), kExact.end(), a) != kExact.end()) return true;
    for (auto p : kPrefixes) {
        if (text::starts_with(a, p)) return true;
    }
    return false;
}

// Where the lines of a command run, as far as their text tells: a `cd` before
// an rm decides what the rm's relative targets name. The command starts in the
// workspace; `components` are the folders below it (or below "/" once a `cd`
// named an absolute path).
struct Where {
    enum class Kind {
        Workspace,  // below the workspace root
        Absolute,   // a place named from "/" that is not itself out of bounds
        Outside,    // home, the root, a system folder or above the workspace
        Unknown,    // a variable or the folder stack: nothing can be said
    };
    Kind kind = Kind::Workspace;
    std::vector<std::string_view> components;
};

// Parent folders of the home folders: "/home/<user>" is a home folder by name.
constexpr std::array<std::string_view, 2> kHomeParents = {"home", "users"};

// An absolute place that a relative deletion must not reach: the root, a
// protected system path, or a home folder or its parent. Only the first two
// components can decide (the protected paths are folders at the top, with or
// without what lies below them), so a deep place costs no more to judge.
bool is_out_of_bounds(const std::vector<std::string_view>& components) {
    if (components.empty()) return true;
    if (components.size() <= 2 &&
        std::find(kHomeParents.begin(), kHomeParents.end(), components.front()) != kHomeParents.end())
        return true;
    std::string top = "/" + std::string(components[0]);
    if (components.size() > 1) top += "/" + std::string(components[1]);
    return is_protected_target(top);
}

// Walks `relative` (no leading '/') from `where`, as the shell would.
Where walk(Where where, std::string_view relative) {
    for (size_t start = 0; start <= relative.size() && where.kind != Where::Kind::Outside;) {
        size_t slash = std::min(relative.find('/', start), relative.size());
        std::string_view c = relative.substr(start, slash - start);
        start = slash + 1;
        if (c.empty() || c == ".") continue;
        if (c != "..") {
            where.components.push_back(c);
            continue;
        }
        if (!where.components.empty()) {
            where.components.pop_back();
        } else if (where.kind == Where::Kind::Workspace) {
            where.kind = Where::Kind::Outside;  // above the workspace root
        }
    }
    if (where.kind == Where::Kind::Absolute && is_out_of_bounds(where.components)) where.kind = Where::Kind::Outside;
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

bool names_home(std::string_view target) {
    return target.starts_with('~') || target == "$home" || target.starts_with("$home/") ||
           target.starts_with("${home}");
}

// The folder a `cd`/`pushd` at words[i] changes to.
void change_directory(const std::vector<std::string>& words, size_t i, Where& where) {
    size_t k = i + 1;
    while (k < words.size() && words[k].size() > 1 && words[k][0] == '-') ++k;  // -P, -L, --
    if (k >= words.size() || names_home(trim_quotes(words[k]))) {  // a bare cd goes home
        where = Where{Where::Kind::Outside, {}};
        return;
    }
    std::string_view target = trim_quotes(words[k]);
    if (target == "-" || target.starts_with('$')) {
        where = Where{Where::Kind::Unknown, {}};
    } else if (target.starts_with('/')) {
        where = walk(Where{Where::Kind::Absolute, {}}, target.substr(1));
    } else if (where.kind != Where::Kind::Unknown) {
        where = walk(std::move(where), target);
    }
}

// Whether a relative deletion target, taken from `where`, leaves the bounds:
// anything once the command left the workspace for home or the root, and a
// path that climbs above the workspace or into an out-of-bounds place.
bool relative_target_escapes(const Where& where, std::string_view target) {
    if (target.empty() || target.starts_with('-') || target.starts_with('/') || target.starts_with('~') ||
        target.starts_with('$'))
        return false;  // options, and targets judged by their own text
    switch (where.kind) {
        case Where::Kind::Outside: return true;
        case Where::Kind::Unknown: return false;
        case Where::Kind::Workspace: return climb_of(target) > where.components.size();
        // Where the workspace lies is not known here: climbing above the
        // folder the command went to counts as leaving it. Below a place that
        // is in bounds, every place is.
        case Where::Kind::Absolute: return climb_of(target) > 0;
    }
    return false;
}

// Whether the rm command at words[i] deletes recursively (or without root
// protection) a protected target, or recursively a relative target that
// `where` puts out of bounds.
bool rm_hits(const std::vector<std::string>& words, size_t i, const Where& where) {
    const size_t n = words.size();
    if (i + 1 >= n) return false;
    bool recursive = false, no_preserve_root = false;
    for (size_t k = i + 1; k < n; ++k) {
        std::string_view a = trim_quotes(words[k]);
        if (a == "--recursive" || a == "-r" || a == "-R") recursive = true;
        if (text::starts_with(a, "-") && !text::starts_with(a, "--") && a.find_first_of("rR") != std::string_view::npos)
            recursive = true;
        if (a == "--no-preserve-root") no_preserve_root = true;
    }
    if (!recursive && !no_preserve_root) return false;
    for (size_t k = i + 1; k < n; ++k) {
        std::string_view a = trim_quotes(words[k]);
        if (is_protected_target(a)) return true;
        if (recursive && relative_target_escapes(where, a)) return true;
    }
    return no_preserve_root;
}

// Short wrapper options that may take a value ("sudo -u root", "ionice -c 3",
// "timeout -s KILL"). Whether one does depends on the wrapper, so both
// readings are tried: a command hidden behind either one is still found.
bool may_take_value(std::string_view opt) {
    return is_one_of(opt, {"-u", "-g", "-C", "-c", "-n", "-s", "-k", "-i", "-o", "-e"});
}

// Finds the command word from words[i] on, through assignments, wrappers with
// their options and shells with a command string; `forks` bounds the
// branching over option readings. A `cd` moves `where` for the lines after it.
bool hits_from(const std::vector<std::string>& words, size_t i, int& forks, Where& where) {
    const size_t n = words.size();
    while (i < n) {
        std::string_view t = trim_quotes(words[i]);
        std::string_view base = base_name(t);
        if (t.find('=') != std::string_view::npos && !text::starts_with(t, "-") && !text::starts_with(t, "/")) {
            ++i;
            continue;
        }
        const bool is_timeout = base == "timeout";
        if (is_timeout || is_one_of(base, {"env", "nice", "time", "exec", "sudo", "doas", "nohup", "xargs", "ionice",
                                           "strace", "stdbuf", "command", "busybox", "builtin"})) {
            ++i;
            while (i < n && !words[i].empty() && words[i][0] == '-') {
                const std::string& opt = words[i];
                ++i;
                if (may_take_value(opt) && i < n && forks > 0) {
                    --forks;
                    if (hits_from(words, i, forks, where)) return true;  // the option stands alone
                    ++i;                                                // the option takes the next word
                }
            }
            if (is_timeout && i < n) ++i;  // the duration
            continue;
        }
        if (is_one_of(base, {"sh", "bash", "dash", "zsh", "ash", "ksh", "fish"}) && i + 1 < n &&
            is_one_of(words[i + 1], {"-c", "-lc", "-xc", "-ec"})) {
            i += 2;
            continue;
        }
        if (is_one_of(base, {"cd", "pushd"})) {
            change_directory(words, i, where);
            return false;
        }
        return base == "rm" && rm_hits(words, i, where);
    }
    return false;
}

bool hits_recursive_deletion(std::string_view form) {
    std::string lines(form);
    for (char& c : lines) {
        if (c == '\r' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|') c = '\n';
    }
    // The words outlive `where`, which points into them.
    std::vector<std::vector<std::string>> words_of_lines;
    for (const auto& line : text::split(lines, '\n')) {
        auto words = text::split_whitespace(line);
        if (!words.empty()) words_of_lines.push_back(std::move(words));
    }
    Where where;
    for (const auto& words : words_of_lines) {
        int forks = 16;
        if (hits_from(words, 0, forks, where)) return true;
    }
    return false;
}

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
    if (hits_recursive_deletion(forms.normalized) || hits_recursive_deletion(forms.unquoted)) {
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
