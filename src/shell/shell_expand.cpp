#include "shell/shell_expand.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "shell/word_set.hpp"
#include "util/text.hpp"

namespace brenwick::security {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultIfs = " \t\n";
// The bytes of a `.git` file read to see that it names a repository.
constexpr size_t kGitFileHead = 512;
// A repository's configuration read for what moves its work tree; a larger one is not known.
constexpr size_t kMaxGitConfig = 64 * 1024;
// A process id no process has (Linux keeps them below 2^22): what $$ stands as.
constexpr std::string_view kNoProcessId = "4194304";
// Parameter operands nest (${a:-${b:-…}}); past this they are unknown.
constexpr size_t kMaxOperandDepth = 8;
// Values trimmed by a pattern (${x%/}) are at most this long; longer ones
// are unknown (trying every length costs the square of it).
constexpr size_t kMaxTrimmedValue = 4096;
// All the words one brace expansion makes, together, are at most this long.
constexpr size_t kMaxBraceBytes = 16 * kMaxKnownValue;
// A command's fields, all its words together; past them the rest is one unknown field.
constexpr size_t kMaxCommandFields = 4 * kMaxWalkFields;

// Variables bash sets itself, whatever the environment holds, or that
// change as the line runs: what the text says of them is not what bash has.
bool is_bash_own(std::string_view name) {
    static const WordSet own = {
        "BASH",          "BASHOPTS",    "BASHPID",      "BASH_ALIASES",   "BASH_ARGC",     "BASH_ARGV",
        "BASH_ARGV0",    "BASH_CMDS",   "BASH_COMMAND", "BASH_EXECUTION_STRING", "BASH_LINENO", "BASH_REMATCH",
        "BASH_SOURCE",   "BASH_SUBSHELL", "BASH_VERSINFO", "BASH_VERSION", "COMP_WORDBREAKS", "DIRSTACK",
        "EPOCHREALTIME", "EPOCHSECONDS", "EUID",        "FUNCNAME",       "GROUPS",        "HISTCMD",
        "HOSTNAME",      "HOSTTYPE",    "LINENO",       "MACHTYPE",       "OPTARG",        "OPTIND",
        "OPTERR",        "OSTYPE",      "PIPESTATUS",   "PPID",           "PS4",           "RANDOM",
        "SECONDS",       "SHELLOPTS",   "SHLVL",        "SRANDOM",        "UID",           "_",
    };
    return own.contains(name);
}

// Options that change what pathname expansion makes of a pattern. (The
// extended patterns of extglob are matched as plain ones are: what they
// match is judged as a pattern that matched nothing.)
bool changes_globbing(std::string_view option) {
    static constexpr std::string_view options[] = {"dotglob",  "nullglob",        "failglob",     "nocaseglob",
                                                   "globstar", "globasciiranges", "globskipdots", "noglob"};
    return std::find(std::begin(options), std::end(options), option) != std::end(options);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }
bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

// Whether an assignment-like word holds a `~` after its `=` or a `:` that
// bash expands (PATH=~/bin:~/lib, and `echo a=~` too).
bool tilde_after_assignment(const ShellWord& w, bool command_word) {
    if (w.parts.empty() || w.parts[0].kind != ShellWordPart::Kind::Literal || w.parts[0].quoted) return false;
    const std::string& lead = w.parts[0].text;
    size_t i = 0;
    while (i < lead.size() && is_name_char(lead[i])) ++i;
    if (i == 0 || !is_name_start(lead[0])) return false;
    if (i < lead.size() && lead[i] == '[') i = lead.find(']', i) == std::string::npos ? lead.size() : lead.find(']', i) + 1;
    if (i < lead.size() && lead[i] == '+') ++i;
    if (i >= lead.size() || lead[i] != '=') return false;
    for (const auto& p : w.parts) {
        if (p.kind != ShellWordPart::Kind::Literal || p.quoted) continue;
        // In an assignment the `~` right after `=` is the value's own leading tilde.
        if (p.text.find(":~") != std::string::npos || (command_word && p.text.find("=~") != std::string::npos))
            return true;
    }
    return false;
}

// A field's text is searched for its pattern characters at every part it gains.
constexpr ByteSet kQuotedPatternBytes("*?[]\\");  // escaped in a quoted part's pattern
constexpr ByteSet kPatternBytes("*?[@+!");         // may open a pattern in an unquoted part
constexpr ByteSet kExpansionOpeners("{$~");          // a brace list, an expansion, a tilde

// $(pwd): one value per place the command may stand in.
bool is_pwd(const ShellList& l) {
    const ShellCommand* c = single_command(l);
    return c != nullptr && c->kind == ShellCommand::Kind::Simple && c->words.size() == 1 &&
           c->words[0].value == "pwd" && !c->words[0].expands;
}

// A field as it is being put together: its value, the same text as a
// pathname pattern (quoted pattern characters escaped) and what is known.
// Until a quoted pattern character is met the pattern is the value itself
// and is not built twice.
struct Building {
    std::string value;
    std::string escaped_pattern;  // when `escaped`; else the pattern is `value`
    bool escaped = false;
    size_t first_glob = std::string::npos;  // in `value`: where its first active glob character is
    bool extended = false;  // holds an extended pattern (@(…) !(…) +(…) *(…) ?(…)), matched only under extglob
    bool known = true;
    bool keep = false;  // a quoted part was met: an empty field still counts
    // What pathname expansion would make of it is asked (a word's fields,
    // not an assignment's value): quoted pattern characters are escaped and
    // where a pattern starts is marked.
    bool patterns = true;
    bool empty() const { return value.empty() && !keep && known; }
    const std::string& pattern() const { return escaped ? escaped_pattern : value; }
    void add(std::string_view text, bool quoted) {
        if (value.size() + text.size() > kMaxKnownValue) {
            // Too long to be worth building: what it holds is not followed.
            if (known || !value.ends_with(kUnknownPart)) value += kUnknownPart;
            known = false;
            return;
        }
        // Text with no pattern character to escape or mark is added whole.
        if (!patterns || !(quoted ? kQuotedPatternBytes : kPatternBytes).any_in(text)) {
            value.append(text);
            if (escaped) escaped_pattern.append(text);
            if (quoted) keep = true;
            return;
        }
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // @( +( !( open an extended pattern; *( and ?( too.
            const bool opens = i + 1 < text.size() && text[i + 1] == '(';
            const bool extended = (c == '@' || c == '+' || c == '!') && opens;
            if (quoted && (is_glob_char(c) || c == ']' || c == '\\')) {
                if (!escaped) escaped_pattern = value;  // the pattern so far is the value so far
                escaped = true;
                escaped_pattern += '\\';
            } else if (!quoted && (is_glob_char(c) || extended)) {
                if (first_glob == std::string::npos) first_glob = value.size();
                this->extended = this->extended || (opens && c != '[');
            }
            if (escaped) escaped_pattern += c;
            value += c;
        }
        if (quoted) keep = true;
    }
};

struct Reading {
    std::vector<Building> done;
    Building cur;
    void finish() {
        const bool patterns = cur.patterns;
        if (!cur.empty()) done.push_back(std::move(cur));
        cur = Building{};
        cur.patterns = patterns;
    }
};

// A parameter's value for one reading.
struct ParamValue {
    bool known = true;
    bool set = false;
    std::vector<std::string> elements;
    bool separate = false;  // "$@" and "${a[@]}": each element its own field when quoted
    bool keep = false;      // an empty quoted word made it (${e:-""}): an empty field still counts
    // Not known, but one word with its known parts (a positional parameter
    // given as "build/…"): expansion keeps them.
    bool partial = false;

    static ParamValue unknown() { return ParamValue{false, false, {}, false}; }
    static ParamValue unset() { return ParamValue{true, false, {}, false}; }
    static ParamValue of(std::string v) { return ParamValue{true, true, {std::move(v)}, false}; }
};

std::string joined(const std::vector<std::string>& v, std::string_view sep) { return text::join(v, sep); }

// Unescapes a pattern's literal text.
std::string unescape(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        out += p[i];
    }
    return out;
}

bool has_active_glob(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (is_glob_char(p[i])) return true;
    }
    return false;
}

// One character class "[...]" at pat[p] against `c`; `next` is past it. A
// "[" without its "]" stands for itself.
// One [:class:], [.symbol.] or [=equivalent=] of a bracket expression.
// Matching is by byte: a byte of a multi-byte character counts as a letter
// of any class that holds letters, and a symbol of more than one character
// (`[.space.]`) matches anything, so that what is read never matches less
// than bash does.
bool bracket_item_matches(char kind, std::string_view item, char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (kind != ':') return item.size() != 1 || item[0] == ch;
    const bool wide = c >= 0x80;
    if (item == "alpha") return wide || std::isalpha(c);
    if (item == "alnum") return wide || std::isalnum(c);
    if (item == "upper") return wide || std::isupper(c);
    if (item == "lower") return wide || std::islower(c);
    if (item == "digit") return std::isdigit(c);
    if (item == "xdigit") return std::isxdigit(c);
    if (item == "space") return std::isspace(c);
    if (item == "blank") return c == ' ' || c == '\t';
    if (item == "punct") return wide || std::ispunct(c);
    if (item == "print") return wide || std::isprint(c);
    if (item == "graph") return wide || std::isgraph(c);
    if (item == "cntrl") return std::iscntrl(c);
    if (item == "word") return wide || std::isalnum(c) || c == '_';
    return true;  // a class this reading does not know
}

bool class_matches(std::string_view pat, size_t p, char c, size_t& next, bool& is_class) {
    size_t q = p + 1;
    const bool negated = q < pat.size() && (pat[q] == '!' || pat[q] == '^');
    if (negated) ++q;
    const size_t first = q;
    bool found = false;
    for (; q < pat.size() && (pat[q] != ']' || q == first); ++q) {
        // [:alpha:], [.s.] and [=e=] inside the brackets.
        if (pat[q] == '[' && q + 1 < pat.size() && std::string_view(":.=").find(pat[q + 1]) != std::string_view::npos) {
            const char kind = pat[q + 1];
            const size_t end = pat.find(std::string{kind, ']'}, q + 2);
            if (end != std::string_view::npos) {
                found = found || bracket_item_matches(kind, pat.substr(q + 2, end - q - 2), c);
                q = end + 1;
                continue;
            }
        }
        char lo = pat[q];
        if (lo == '\\' && q + 1 < pat.size()) lo = pat[++q];
        if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
            char hi = pat[q + 2];
            found = found || (c >= lo && c <= hi);
            q += 2;
        } else {
            found = found || c == lo;
        }
    }
    is_class = q < pat.size();
    next = is_class ? q + 1 : p + 1;
    return is_class ? found != negated : c == '[';
}

// The first `kMaxFolderEntries` entries of `folder` in the order the
// system lists them, none when it cannot be opened; listed once per walk.
const std::optional<FolderListing>& folder_entries(const std::string& folder, FolderListings& listings) {
    auto found = listings.find(folder);
    if (found != listings.end()) return found->second;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) return listings.emplace(folder, std::nullopt).first->second;
    FolderListing listing;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (listing.names.size() >= kMaxFolderEntries) {
            listing.complete = false;  // past the bound what else the folder holds is not known
            break;
        }
        listing.names.push_back(it->path().filename().native());
        // What the listing says of it (no look of its own where it says):
        // a link first, then a folder.
        std::error_code kind_ec;
        const bool link = it->is_symlink(kind_ec);
        const bool folder = !kind_ec && !link && it->is_directory(kind_ec);
        listing.kinds.push_back(kind_ec ? '?' : link ? 'l' : folder ? 'd' : 'f');
    }
    return listings.emplace(folder, std::move(listing)).first->second;
}

// How pathname expansion matches where an option the line set may change it
// (dotglob, nocaseglob, …): every name any of them could let a pattern
// match, dot entries and either case, a superset of what bash makes.
struct MatchMode {
    bool any_option = false;
};

// Whether a pattern's only active glob characters, from `first`, are '['
// that no ']' closes (`[`, the test command): it matches nothing but its own
// text, which bash hands over either way.
bool brackets_only_unclosed(std::string_view pattern, size_t first) {
    bool open = false;
    for (size_t i = first; i < pattern.size(); ++i) {
        const char ch = pattern[i];
        if (ch == '\\') {
            ++i;
            continue;
        }
        if (ch == '*' || ch == '?' || (open && ch == ']')) return false;
        if (ch == '[') open = true;
    }
    return true;
}

// Lists the entries of `folder` that a pattern component matches; clears
// `complete` when the folder held more than was listed.
void matching_entries(const std::string& folder, std::string_view component, std::vector<std::string>& out,
                      size_t& listed, FolderListings& listings, MatchMode mode, bool& complete) {
    const auto& entries = folder_entries(folder, listings);
    if (!entries) return;
    if (!entries->complete) complete = false;
    const bool dot_allowed = mode.any_option || component.starts_with('.') || component.starts_with("\\.");
    const std::string folded = mode.any_option ? text::ascii_lower(component) : std::string();
    std::vector<std::string> names;
    for (const std::string& name : entries->names) {
        if (name.starts_with('.') && !dot_allowed) continue;
        const bool matches = mode.any_option ? pattern_component_matches(folded, text::ascii_lower(name)) ||
                                                   pattern_component_matches(component, name)
                                             : pattern_component_matches(component, name);
        if (matches) names.push_back(name);
    }
    ++listed;
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(std::move(n));
}

// What globstar's `**` makes of each candidate (the path as shown, the
// folder to read): the folder itself and every folder below it, a link to a
// folder included but not gone into, as bash walks them; as the last
// component, every entry below too. At most kMaxGlobstarFolders folders
// are read (a tree's folders, not its files, cost a look each) and as many
// folders, or as the last component kMaxWalkFields paths, made; past them
// `complete` is cleared.
using Candidates = std::vector<std::pair<std::string, std::string>>;
Candidates every_folder_below(const Candidates& from, bool last, FolderListings& listings, bool& complete) {
    size_t listed = 0;
    Candidates reached;
    Candidates todo;
    for (const auto& c : from) {
        if (!last) reached.push_back(c);  // no folder at all
        todo.push_back(c);
    }
    while (!todo.empty() && complete) {
        const auto [shown, folder] = todo.back();
        todo.pop_back();
        if (listed >= kMaxGlobstarFolders) {
            complete = false;
            break;
        }
        const auto& entries = folder_entries(folder, listings);
        ++listed;
        if (!entries) continue;
        if (!entries->complete) complete = false;
        const std::string lead = shown.empty() || shown.ends_with('/') ? shown : shown + "/";
        const std::string base = folder.ends_with('/') ? folder : folder + "/";
        for (size_t at = 0; at < entries->names.size(); ++at) {
            const std::string& name = entries->names[at];
            std::error_code ec;
            char listed_kind = at < entries->kinds.size() ? entries->kinds[at] : '?';
            if (listed_kind == '?') {
                const auto kind = fs::symlink_status(base + name, ec).type();
                listed_kind = kind == fs::file_type::directory ? 'd' : kind == fs::file_type::symlink ? 'l' : 'f';
            }
            const bool folder_here = listed_kind == 'd';
            const bool linked_folder = listed_kind == 'l' && fs::is_directory(base + name, ec);
            if (!last && !folder_here && !linked_folder) continue;
            if (reached.size() >= (last ? kMaxWalkFields : kMaxGlobstarFolders)) {
                complete = false;
                break;
            }
            reached.emplace_back(lead + name, base + name);
            if (folder_here) todo.emplace_back(lead + name, base + name);
        }
    }
    std::sort(reached.begin(), reached.end());
    return reached;
}

// Pathname expansion of `pattern` (escaped as `Building::pattern()`) from `cwd`.
// `complete` is cleared when the bounds cut it short.
std::vector<std::string> expand_pathname(std::string_view pattern, const std::optional<std::string>& cwd,
                                         bool& complete, FolderListings& listings, MatchMode mode) {
    complete = true;
    const bool absolute = pattern.starts_with('/');
    if (!absolute && !cwd) return {};
    std::vector<std::string> components;
    for (size_t start = absolute ? 1 : 0; start <= pattern.size();) {
        size_t slash = std::min(pattern.find('/', start), pattern.size());
        components.emplace_back(pattern.substr(start, slash - start));
        start = slash + 1;
    }
    // Each candidate: the path as it will be handed over, and the folder to read.
    std::vector<std::pair<std::string, std::string>> candidates = {
        {absolute ? "/" : "", absolute ? "/" : *cwd}};
    size_t listed = 0;
    size_t folder_bound = kMaxPatternFolders;
    // The candidates were all found in their folders' listings (or checked
    // to be folders), so they exist: a glob of a thousand files costs its
    // listing, not a thousand look-ups more.
    bool found = false;
    for (size_t k = 0; k < components.size(); ++k) {
        const std::string& comp = components[k];
        const bool last = k + 1 == components.size();
        found = comp.empty() || has_active_glob(comp);
        std::vector<std::pair<std::string, std::string>> next;
        if (comp.empty()) {
            if (!last) continue;  // a run of '/'
            for (auto& [shown, folder] : candidates) {  // a trailing '/': folders only
                std::error_code ec;
                if (fs::is_directory(folder, ec)) next.emplace_back(shown, folder);
            }
            candidates = std::move(next);
            break;
        }
        if (mode.any_option && comp == "**") {
            // globstar may be on: `**` is this folder and every one below it.
            candidates = every_folder_below(candidates, last, listings, complete);
            folder_bound = kMaxGlobstarFolders;  // the tree it walked is read once more, folder by folder
            if (candidates.empty()) break;
            continue;
        }
        for (auto& [shown, folder] : candidates) {
            std::string lead = shown.empty() || shown.ends_with('/') ? shown : shown + "/";
            std::string base = folder.ends_with('/') ? folder : folder + "/";
            if (!has_active_glob(comp)) {
                std::string name = unescape(comp);
                next.emplace_back(lead + name, base + name);
                continue;
            }
            if (listed >= folder_bound) {
                complete = false;
                break;
            }
            std::vector<std::string> names;
            matching_entries(folder, comp, names, listed, listings, mode, complete);
            for (auto& n : names) {
                if (next.size() >= kMaxWalkFields) {
                    complete = false;
                    break;
                }
                next.emplace_back(lead + n, base + n);
            }
        }
        candidates = std::move(next);
        if (candidates.empty()) break;
    }
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (auto& [shown, folder] : candidates) {
        std::error_code ec;
        if (found || (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec))
            out.push_back(std::move(shown));
    }
    return out;
}

}  // namespace

bool pattern_component_matches(std::string_view pat, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = ++p;
            mark = n;
            continue;
        }
        if (p < pat.size()) {
            size_t next = p + 1;
            bool ok = false;
            if (pat[p] == '?') {
                ok = true;
            } else if (pat[p] == '[') {
                bool is_class = false;
                ok = class_matches(pat, p, name[n], next, is_class);
            } else if (pat[p] == '\\' && p + 1 < pat.size()) {
                ok = pat[p + 1] == name[n];
                next = p + 2;
            } else {
                ok = pat[p] == name[n];
            }
            if (ok) {
                p = next;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        n = ++mark;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

namespace {

std::optional<long long> whole_number(std::string_view s) {
    long long v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
    return v;
}

// What a brace sequence {x..y} or {x..y..step} stands for, as bash makes
// it: numbers (zero-padded when either end is) or single characters, either
// way, the step's sign ignored. `Range::words` is none when the braces are no
// sequence; `Range::too_many` when they would make more than `limit` words
// (or characters the reading of the word would take for shell syntax).
struct Range {
    std::optional<std::vector<std::string>> words;
    bool too_many = false;
};

Range brace_range(std::string_view inner, size_t limit) {
    const size_t dots = inner.find("..");
    if (dots == std::string_view::npos) return {};
    const std::string_view from = inner.substr(0, dots);
    std::string_view to = inner.substr(dots + 2);
    long long step = 1;
    if (const size_t more = to.find(".."); more != std::string_view::npos) {
        auto s = whole_number(to.substr(more + 2));
        if (!s) return {};
        step = *s < 0 ? -*s : *s;
        to = to.substr(0, more);
    }
    if (step == 0) step = 1;
    auto lo = whole_number(from), hi = whole_number(to);
    std::vector<std::string> out;
    if (lo && hi) {
        const long long span = *lo > *hi ? *lo - *hi : *hi - *lo;
        if (span / step + 1 > static_cast<long long>(limit)) return {std::nullopt, true};
        auto padded = [](std::string_view n) {
            if (n.starts_with('-')) n.remove_prefix(1);
            return n.size() > 1 && n[0] == '0';
        };
        const size_t width = padded(from) || padded(to) ? std::max(from.size(), to.size()) : 0;
        for (long long v = *lo, k = 0; k <= span / step; ++k, v += *lo > *hi ? -step : step) {
            std::string n = std::to_string(v < 0 ? -v : v);
            const size_t sign = v < 0 ? 1 : 0;
            if (n.size() + sign < width) n.insert(0, width - n.size() - sign, '0');
            out.push_back(v < 0 ? "-" + n : n);
        }
        return {std::move(out), false};
    }
    if (from.size() != 1 || to.size() != 1 || from[0] == '-' || to[0] == '-') return {};
    const unsigned char a = static_cast<unsigned char>(from[0]), b = static_cast<unsigned char>(to[0]);
    if (a >= 0x80 || b >= 0x80) return {};
    const int span = a > b ? a - b : b - a;
    if (span / step + 1 > static_cast<long long>(limit)) return {std::nullopt, true};
    for (int k = 0; k <= span / step; ++k) {
        const char c = static_cast<char>(a > b ? a - k * step : a + k * step);
        // A quote, a backslash or a `$` made here would be read as syntax.
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("_-.,:/@%+=^").find(c) == std::string_view::npos)
            return {std::nullopt, true};
        out.emplace_back(1, c);
    }
    return {std::move(out), false};
}

}  // namespace

std::optional<std::vector<std::string>> brace_expand_text(std::string_view text) {
    // Which bytes are plain shell text, where a brace list may be.
    std::vector<bool> active(text.size(), false);
    {
        bool sq = false, dq = false;
        int nest = 0;  // inside $( ), ${ } or ` `
        bool bq = false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (sq) {
                sq = c != '\'';
                continue;
            }
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '`') bq = !bq;
            if (bq) continue;
            if (c == '\'' && !dq) {
                sq = true;
                continue;
            }
            if (c == '"') {
                dq = !dq;
                continue;
            }
            if (c == '$' && i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
                ++nest;
                ++i;
                continue;
            }
            if (nest > 0) {
                if (c == '{' || c == '(') ++nest;
                if (c == '}' || c == ')') --nest;
                continue;
            }
            active[i] = !dq;
        }
    }
    std::vector<std::string> out;
    struct Job {
        std::string text;
        std::vector<bool> active;
    };
    std::vector<Job> stack = {{std::string(text), active}};
    size_t steps = 0, bytes = 0;
    while (!stack.empty()) {
        // Past the bounds the word is not built at all: it is unknown, not cut short.
        if (out.size() >= kMaxWalkFields || ++steps > 4 * kMaxWalkFields || bytes > kMaxBraceBytes)
            return std::nullopt;
        Job job = std::move(stack.back());
        stack.pop_back();
        const std::string& v = job.text;
        bool expanded = false;
        for (size_t open = 0; open < v.size() && !expanded; ++open) {
            if (v[open] != '{' || !job.active[open]) continue;
            int nest = 0;
            std::vector<size_t> commas;
            size_t close = std::string::npos;
            for (size_t k = open + 1; k < v.size(); ++k) {
                if (!job.active[k]) continue;
                if (v[k] == '{') ++nest;
                if (v[k] == '}' && nest-- == 0) {
                    close = k;
                    break;
                }
                if (v[k] == ',' && nest == 0) commas.push_back(k);
            }
            if (close == std::string::npos) break;
            std::vector<std::pair<size_t, size_t>> spans;  // alternatives as [from, to)
            std::vector<std::string> generated;
            const std::string inner = v.substr(open + 1, close - open - 1);
            if (!commas.empty()) {
                size_t from = open + 1;
                for (size_t c : commas) {
                    spans.emplace_back(from, c);
                    from = c + 1;
                }
                spans.emplace_back(from, close);
            } else if (Range r = brace_range(inner, kMaxWalkFields); r.too_many) {
                return std::nullopt;
            } else if (r.words) {
                generated = std::move(*r.words);
            } else {
                continue;  // not a list: the braces stand for themselves
            }
            expanded = true;
            const std::string prefix = v.substr(0, open), suffix = v.substr(close + 1);
            std::vector<bool> pa(job.active.begin(), job.active.begin() + static_cast<std::ptrdiff_t>(open));
            std::vector<bool> sa(job.active.begin() + static_cast<std::ptrdiff_t>(close + 1), job.active.end());
            std::vector<Job> made;
            for (auto [from, to] : spans) {
                Job j{prefix + v.substr(from, to - from) + suffix, pa};
                j.active.insert(j.active.end(), job.active.begin() + static_cast<std::ptrdiff_t>(from),
                                job.active.begin() + static_cast<std::ptrdiff_t>(to));
                j.active.insert(j.active.end(), sa.begin(), sa.end());
                made.push_back(std::move(j));
            }
            for (auto& g : generated) {
                Job j{prefix + g + suffix, pa};
                // One mark per byte the element made ("10" is two), so the
                // braces after it keep theirs.
                j.active.insert(j.active.end(), g.size(), false);
                j.active.insert(j.active.end(), sa.begin(), sa.end());
                made.push_back(std::move(j));
            }
            for (const auto& j : made) bytes += j.text.size();  // every word made counts, finished or not
            for (auto it = made.rbegin(); it != made.rend(); ++it) stack.push_back(std::move(*it));
        }
        if (!expanded) out.push_back(v);
    }
    if (out.empty()) out.emplace_back(text);
    return out;
}

std::optional<std::string> place_path(const Where& where, const fs::path& start) {
    std::string out;
    switch (where.kind) {
        case Where::Kind::Workspace:
            if (start.empty()) return std::nullopt;
            out = start.native();
            break;
        case Where::Kind::Absolute: break;
        default: return std::nullopt;
    }
    for (const auto& c : where.components) {
        if (!out.ends_with('/')) out += '/';
        out += c;
    }
    if (out.empty()) out = "/";
    return out;
}

namespace {

// resolve_like_kernel with the folder on the way resolved by `folder`
// (a path, an error code): the whole path when it ends in a folder name
// ("x/", "x/..", "."), else its parent.
template <class Folder>
std::string resolve_through(std::string_view path, const std::string& from, Folder&& folder) {
    fs::path p(path);
    if (p.is_relative()) {
        if (from.empty()) return std::string(path);
        p = fs::path(from) / p;
    }
    const bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..") || path == "." ||
                          path == "..";
    std::error_code ec;
    std::string s = p.native();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    fs::path q(s);
    fs::path resolved;
    if (trailing || q.filename() == "." || q.filename() == "..") {
        resolved = folder(q, ec);
    } else {
        fs::path parent = folder(q.parent_path(), ec);
        resolved = ec ? q.lexically_normal() : parent / q.filename();
    }
    if (ec) resolved = q.lexically_normal();
    std::string out = resolved.native();
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}

}  // namespace

std::string resolve_like_kernel(std::string_view path, const std::string& from) {
    return resolve_through(path, from, [](const fs::path& q, std::error_code& ec) { return fs::weakly_canonical(q, ec); });
}

std::string KernelPathCache::resolve(std::string_view path, const std::string& from) {
    return resolve_through(path, from, [this](const fs::path& q, std::error_code& ec) {
        auto it = folders_.find(q.native());
        if (it == folders_.end()) {
            Folder f;
            f.resolved = fs::weakly_canonical(q, f.error);
            it = folders_.emplace(q.native(), std::move(f)).first;
        }
        ec = it->second.error;
        return it->second.resolved;
    });
}

// --- the expander -------------------------------------------------------

// One word's expansion against the expander's state.
class WordExpansion {
public:
    WordExpansion(ShellExpander& x, const Places& places, size_t depth) : x_(x), places_(places), depth_(depth) {}

    // The readings of one word: each a list of fields. `lone_unknown_substitution`
    // is asked first; `printed` is what it found the word's substitution prints.
    std::vector<std::vector<WalkField>> word(const ShellWord& w, size_t index, bool split_and_glob,
                                             std::vector<ParamValue>& printed) {
        const auto& places = places_.list();
        if (split_and_glob && (w.glob || w.expands) && places.size() > 1) {
            // A pattern matches in the folder the command stands in: one
            // reading per place it may stand in.
            std::vector<std::vector<WalkField>> all;
            for (const auto& p : places) {
                cwd_override_ = place_path(p, x_.env_.start);
                for (auto& r : word_here(w, index, split_and_glob)) {
                    if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(std::move(r));
                }
            }
            cwd_override_.reset();
            if (all.size() > kMaxWordReadings) return {{unknown_field(w, index)}};
            return all;
        }
        return word_here(w, index, split_and_glob, printed.empty() ? nullptr : &printed);
    }

    // Whether a word is one command substitution whose output only running
    // can tell (the common case of nested ones), read as `word` would read
    // it: then its one field is `add_unknown_substitution_field`'s. For a word
    // of one substitution whose output is known, `printed` is set to what it
    // prints, worked out once for `word`. Asked first, so that such a word
    // costs no list of readings.
    bool lone_unknown_substitution(const ShellWord& w, bool split_and_glob, std::vector<ParamValue>& printed) {
        if (w.parts.size() != 1 || w.parts[0].kind != ShellWordPart::Kind::Substitution) return false;
        // What `word` and `word_here` do first: one reading per place, the
        // word as written where bash alone reads it so, a tilde after an
        // assignment. A brace is inside the substitution, which brace
        // expansion passes over (as bash does): the word is its one
        // alternative.
        if (split_and_glob && places_.list().size() > 1) return false;
        if (!x_.in_bash() && !bash_only_free(w)) return false;
        if (split_and_glob && tilde_after_assignment(w, true)) return false;
        printed = printed_values(w, w.parts[0]);
        return printed.empty();
    }

    // The field of a word of one substitution whose output only running can
    // tell, made in place at the end of `to`; its text stays in the word.
    static void add_unknown_substitution_field(std::vector<WalkField>& to, size_t index) {
        WalkField& f = to.emplace_back();
        f.value.assign(1, kUnknownPart);
        f.written_is_word = true;
        f.word = index;
        f.known = false;
    }

    // The readings of a word where it is read (one place). `printed`, when
    // given, is what the word's one substitution prints.
    std::vector<std::vector<WalkField>> word_here(const ShellWord& w, size_t index, bool split_and_glob,
                                                  std::vector<ParamValue>* printed = nullptr) {
        std::vector<std::vector<WalkField>> out;
        if (!x_.in_bash() && !bash_only_free(w)) return {{unknown_field(w, index)}};
        std::vector<std::string> texts;
        if (split_and_glob && tilde_after_assignment(w, true)) return {{unknown_field(w, index)}};
        if (split_and_glob && w.text().find('{') != std::string::npos) {
            auto made = brace_expand_text(w.text());
            if (!made) return {{unknown_field(w, index)}};  // more words than are followed
            texts = std::move(*made);
        }
        if (texts.size() <= 1 && (texts.empty() || texts[0] == w.text())) {
            out = readings_of(w, index, split_and_glob, printed);
            if (auto sources = list_sources(w)) {
                for (auto& r : out)
                    for (auto& f : r) f.sources = sources;
            }
        } else {
            // Each brace alternative is a word of its own, read again.
            std::vector<WalkField> all;
            bool single = true;
            for (const auto& t : texts) {
                ShellScript s = parse_shell(t);
                const ShellWord* alt = first_word(s);
                if (!alt) continue;
                auto r = readings_of(*alt, index, true);
                if (r.size() != 1) single = false;
                if (!r.empty())
                    for (auto& f : r[0]) all.push_back(std::move(f));
            }
            for (auto& f : all) f.written = w.value;
            if (all.size() > kMaxWalkFields) return {{unknown_field(w, index)}};
            out.push_back(std::move(all));
            if (!single) out.back().push_back(unknown_field(w, index));
        }
        return out;
    }

    // Whether a word holds nothing that only bash expands so: a brace list,
    // $'…', ~+ and ~- and the folder stack, an array subscript.
    static bool bash_only_free(const ShellWord& w) {
        if (w.text().find("$'") != std::string::npos || w.text().find("~+") != std::string::npos ||
            w.text().find("~-") != std::string::npos)
            return false;
        for (const auto& p : w.parts) {
            if (p.kind == ShellWordPart::Kind::Array) return false;
            if (p.kind == ShellWordPart::Kind::Parameter && p.text.find('[') != std::string::npos) return false;
        }
        if (w.text().find('{') == std::string::npos) return true;
        auto braces = brace_expand_text(w.text());
        return braces && braces->size() == 1 && (*braces)[0] == w.text();
    }

    static const ShellWord* first_word(const ShellScript& s) {
        if (s.list.items.empty() || s.list.items[0].pipelines.empty() ||
            s.list.items[0].pipelines[0].commands.empty())
            return nullptr;
        const ShellCommand& c = s.list.items[0].pipelines[0].commands[0];
        if (!c.words.empty()) return &c.words[0];
        if (!c.assignments.empty()) return &c.assignments[0];
        return nullptr;
    }

    // The words of the `for` list that set the variable a word is made of
    // alone (`$d`, `"${d}"`), when that list held patterns.
    std::shared_ptr<const std::vector<WalkField>> list_sources(const ShellWord& w) const {
        if (x_.list_sources_.empty()) return nullptr;
        const ShellWordPart* only = nullptr;
        for (const auto& part : w.parts) {
            if (part.kind == ShellWordPart::Kind::Literal && part.text.empty()) continue;
            if (only || part.kind != ShellWordPart::Kind::Parameter) return nullptr;
            only = &part;
        }
        if (!only) return nullptr;
        std::string_view name = only->text;
        if (name.starts_with('$')) name.remove_prefix(1);
        if (name.size() >= 2 && name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
        if (name.empty() || !is_name_start(name[0]) || !std::all_of(name.begin(), name.end(), is_name_char))
            return nullptr;
        auto it = x_.list_sources_.find(std::string(name));
        if (it == x_.list_sources_.end()) return nullptr;
        // Unquoted, a word of the list that splits or is a pattern is not the
        // one field it stands for.
        if (!only->quoted && std::any_of(it->second->begin(), it->second->end(), [](const WalkField& f) {
                return f.value.find_first_of(" \t\n*?[") != std::string::npos;
            }))
            return nullptr;
        return it->second;
    }

    static WalkField unknown_field(const ShellWord& w, size_t index) {
        WalkField f;
        f.value = w.value;
        f.written = w.value;
        f.word = index;
        f.known = false;
        return f;
    }

    // The value parts of a word from `from` (part index) and `offset` in it,
    // as one field per reading (assignment values: no splitting, no patterns).
    std::vector<ParamValue> joined_value(const ShellWord& w, size_t from, size_t offset) {
        std::vector<Reading> rs(1);
        rs[0].cur.patterns = false;  // a value, never matched against folders
        append_parts(rs, w, from, offset, /*split=*/false, /*tilde=*/true);
        std::vector<ParamValue> out;
        for (auto& r : rs) {
            ParamValue v;
            v.set = true;
            v.known = r.cur.known;
            for (auto& d : r.done) v.known = v.known && d.known;
            std::string s;
            for (auto& d : r.done) s += d.value;
            if (s.empty()) s = std::move(r.cur.value);
            else s += r.cur.value;
            v.elements.push_back(std::move(s));
            out.push_back(std::move(v));
        }
        return out;
    }

private:
    ShellExpander& x_;
    const Places& places_;
    size_t depth_;

    std::vector<std::vector<WalkField>> readings_of(const ShellWord& w, size_t index, bool split_and_glob,
                                                    std::vector<ParamValue>* printed_ahead = nullptr) {
        std::vector<Reading> rs;
        if (w.parts.size() == 1 && w.parts[0].kind == ShellWordPart::Kind::Substitution) {
            // One substitution: what it prints, unless already worked out.
            std::vector<ParamValue> printed =
                printed_ahead != nullptr ? std::move(*printed_ahead) : printed_values(w, w.parts[0]);
            if (printed.empty()) {
                std::vector<std::vector<WalkField>> out(1);
                add_unknown_substitution_field(out[0], index);
                return out;
            }
            rs.resize(1);
            multiply(rs, printed, w.parts[0].quoted, split_and_glob);
        } else {
            rs.resize(1);
            append_parts(rs, w, 0, 0, split_and_glob, /*tilde=*/true);
        }
        std::vector<std::vector<WalkField>> out;
        std::optional<std::string> cwd;  // read when a field is a pattern
        bool cwd_read = false;
        out.reserve(rs.size());
        for (auto& r : rs) {
            std::vector<WalkField> fields;
            // The fields done, then the one still open (as `finish` would
            // add it), each taken where it stands.
            const size_t count = r.done.size() + (r.cur.empty() ? 0 : 1);
            for (size_t k = 0; k < count; ++k) {
                Building& b = k < r.done.size() ? r.done[k] : r.cur;
                if (fields.size() >= kMaxWalkFields) {
                    fields = {unknown_field(w, index)};  // more fields than are followed
                    break;
                }
                WalkField f;
                f.written = w.value;
                f.word = index;
                f.known = b.known;
                const bool globbed = split_and_glob && b.known && b.first_glob != std::string::npos &&
                                     (b.extended || !brackets_only_unclosed(b.value, b.first_glob));
                if (!globbed) {
                    f.value = std::move(b.value);
                    fields.push_back(std::move(f));
                    continue;
                }
                f.value = b.value;
                f.from_pattern = true;
                f.pattern_text = WalkField::SharedPatternText(WalkField::PatternText{b.value.substr(0, b.first_glob), b.pattern()});
                if (!cwd_read) {
                    cwd = single_place();
                    cwd_read = true;
                }
                // Once an option changed what patterns make, the names any
                // option could let it match stand for what bash hands over;
                // none of them is sure.
                const MatchMode mode{x_.globs_unknown_};
                bool complete = true;
                std::vector<std::string> matches = expand_pathname(b.pattern(), cwd, complete, x_.listings_, mode);
                const bool sure = complete && !mode.any_option;
                for (auto& m : matches) {
                    WalkField g = f;
                    g.value = std::move(m);
                    g.known = sure;
                    fields.push_back(std::move(g));
                }
                if (!matches.empty() && sure) continue;
                f.pattern = true;
                f.matches_cut = !complete;
                if (!sure) f.known = false;
                // What bash hands over is not known where the folder is not
                // (a relative pattern there), nor for an extended pattern,
                // which extglob matches and this reading does not.
                if (b.extended || (!cwd && !b.value.starts_with('/'))) f.known = false;
                fields.push_back(std::move(f));
            }
            out.push_back(std::move(fields));
        }
        return out;
    }

    // The folder a relative pattern is matched in, while one place is being read.
    std::optional<std::optional<std::string>> cwd_override_;

    std::optional<std::string> single_place() const {
        if (cwd_override_) return *cwd_override_;
        if (places_.list().size() != 1) return std::nullopt;
        return place_path(places_.list()[0], x_.env_.start);
    }

    // Adds a piece to every reading; `alternatives` multiply them.
    void multiply(std::vector<Reading>& rs, const std::vector<ParamValue>& alternatives, bool quoted, bool split) {
        static const std::vector<ParamValue> unknown = {ParamValue::unknown()};
        const std::vector<ParamValue>& alts =
            alternatives.empty() || rs.size() * alternatives.size() > kMaxWordReadings ? unknown : alternatives;
        if (rs.size() == 1 && alts.size() == 1) {
            add_value(rs[0], alts[0], quoted, split);  // one reading stays one: added in place
            return;
        }
        std::vector<Reading> out;
        for (const auto& r : rs) {
            for (const auto& a : alts) {
                Reading n = r;
                add_value(n, a, quoted, split);
                out.push_back(std::move(n));
            }
        }
        rs = std::move(out);
    }

    // IFS as the line has it: none when unknown. bash takes no IFS from
    // the environment; unset, it splits as the default does.
    std::optional<std::string> ifs() {
        const auto values = values_of("IFS");
        if (values.size() != 1 || !values[0].known) return std::nullopt;
        if (!values[0].set) return std::string(kDefaultIfs);
        return values[0].elements.empty() ? std::string() : values[0].elements[0];
    }

    void add_value(Reading& r, const ParamValue& v, bool quoted, bool split) {
        size_t bytes = 0;
        for (const auto& e : v.elements) bytes += e.size();
        if (!v.known || !x_.spend(bytes)) {
            r.cur.known = false;
            // One word with an unknown part keeps what is known of it ("build/…").
            if (v.partial && v.elements.size() == 1 && x_.spend(bytes))
                r.cur.value += v.elements[0];
            else
                r.cur.value += kUnknownPart;
            return;
        }
        const bool splits = split && !quoted;
        const bool joins = v.elements.size() > 1 && !(v.separate && quoted);
        std::optional<std::string> separators = std::string(kDefaultIfs);
        if (splits || joins) separators = ifs();
        if (!separators) {
            r.cur.known = false;
            r.cur.value += kUnknownPart;
            return;
        }
        if (splits && v.keep) r.cur.keep = true;
        // "$*" and the like join with IFS's first character (none when IFS is empty).
        const std::string join_with = separators->empty() ? std::string() : separators->substr(0, 1);
        if (quoted || !split) {
            if (v.separate && quoted) {
                for (size_t k = 0; k < v.elements.size(); ++k) {
                    if (k > 0) {
                        r.cur.keep = true;
                        r.finish();
                    }
                    r.cur.add(v.elements[k], true);
                }
                return;
            }
            r.cur.add(joined(v.elements, join_with), quoted);
            return;
        }
        // A separator that is not a blank delimits empty fields too: the
        // reading follows blanks only, and is unknown where another one splits.
        const auto is_blank = [](char c) { return kDefaultIfs.find(c) != std::string_view::npos; };
        const bool blanks_only = std::all_of(separators->begin(), separators->end(), is_blank);
        // With no blank among them, each separator ends a field, an empty one
        // too (IFS=, makes "a,,b" three); one at the end makes none after it.
        const bool no_blanks = std::none_of(separators->begin(), separators->end(), is_blank);
        for (size_t k = 0; k < v.elements.size(); ++k) {
            if (k > 0) r.finish();
            const std::string& e = v.elements[k];
            if (no_blanks && !blanks_only) {
                size_t from = 0;
                for (size_t at = e.find_first_of(*separators); at != std::string::npos;
                     at = e.find_first_of(*separators, from)) {
                    r.cur.add(std::string_view(e).substr(from, at - from), false);
                    if (r.cur.empty()) r.cur.keep = true;
                    r.finish();
                    from = at + 1;
                }
                r.cur.add(std::string_view(e).substr(from), false);
                continue;
            }
            if (!blanks_only && e.find_first_of(*separators) != std::string::npos) {
                r.cur.known = false;
                r.cur.value += kUnknownPart;
                continue;
            }
            size_t from = 0;
            for (size_t at = e.find_first_of(*separators); at != std::string::npos;
                 at = e.find_first_of(*separators, from)) {
                r.cur.add(std::string_view(e).substr(from, at - from), false);
                r.finish();
                from = at + 1;
            }
            r.cur.add(std::string_view(e).substr(from), false);
        }
    }

    void add_literal(std::vector<Reading>& rs, std::string_view text, bool quoted) {
        if (!x_.spend(text.size() * rs.size())) {
            multiply(rs, {ParamValue::unknown()}, quoted, false);
            return;
        }
        for (auto& r : rs) r.cur.add(text, quoted);
    }

    void append_parts(std::vector<Reading>& rs, const ShellWord& w, size_t from, size_t offset, bool split,
                      bool tilde) {
        for (size_t k = from; k < w.parts.size(); ++k) {
            const ShellWordPart& part = w.parts[k];
            std::string_view text = part.text;
            if (k == from) text = text.substr(std::min(offset, text.size()));
            switch (part.kind) {
                case ShellWordPart::Kind::Literal:
                    if (k == from && tilde && !part.quoted && text.starts_with('~')) {
                        const size_t slash = std::min(text.find('/'), text.size());
                        const bool whole_prefix = slash < text.size() || k + 1 == w.parts.size();
                        if (whole_prefix) {
                            multiply(rs, tilde_value(text.substr(1, slash - 1)), true, false);
                            add_literal(rs, text.substr(slash), false);
                            break;
                        }
                    }
                    add_literal(rs, text, part.quoted);
                    break;
                case ShellWordPart::Kind::Parameter:
                    if (text == "$$") {
                        multiply(rs, {shell_pid(w, k)}, part.quoted, split);
                        break;
                    }
                    multiply(rs, parameter(text, part.quoted, split), part.quoted, split);
                    break;
                case ShellWordPart::Kind::Substitution:
                    multiply(rs, printed_values(w, part), part.quoted, split);
                    break;
                case ShellWordPart::Kind::Process:
                    multiply(rs, {ParamValue::of("/dev/fd/63")}, true, false);
                    break;
                case ShellWordPart::Kind::Arithmetic:
                case ShellWordPart::Kind::Array: multiply(rs, {ParamValue::unknown()}, part.quoted, split); break;
            }
        }
    }

    // $$: the shell's process id, digits only, whatever they are. Where
    // nothing after it in the word names a folder below (`/tmp/ci-$$`,
    // `x-$$.log`), any digits name the same kind of entry, so it stands as
    // a number no process has; where the path goes on past it, which
    // entry it names (perhaps a link) is not known.
    static ParamValue shell_pid(const ShellWord& w, size_t at) {
        for (size_t k = at + 1; k < w.parts.size(); ++k) {
            const ShellWordPart& part = w.parts[k];
            if (part.kind != ShellWordPart::Kind::Literal || part.text.find('/') != std::string::npos)
                return ParamValue::unknown();
        }
        return ParamValue::of(std::string(kNoProcessId));
    }

    // What a command substitution prints, one value per way it may print;
    // none when only running can tell.
    std::vector<ParamValue> printed_values(const ShellWord& w, const ShellWordPart& part) {
        std::vector<ParamValue> alts;
        if (part.substitution < w.substitution_lists.size() && depth_ < kMaxOperandDepth) {
            const ShellList& l = w.substitution_lists[part.substitution];
            if (is_pwd(l)) {
                alts = values_of("PWD");
            } else if (auto printed = x_.printed_texts(l, places_)) {
                for (auto& text : *printed) {
                    while (text.ends_with('\n')) text.pop_back();
                    alts.push_back(ParamValue::of(std::move(text)));
                }
            }
        }
        return alts;
    }

    std::vector<ParamValue> tilde_value(std::string_view user) {
        if (user.empty()) {
            if (auto h = x_.home()) return {ParamValue::of(*h)};
            return {ParamValue::unknown()};
        }
        if (user == "+" || user == "-") {
            std::vector<ParamValue> alts = values_of(user == "+" ? "PWD" : "OLDPWD");
            for (auto& a : alts) {
                if (!a.set) a = ParamValue::unknown();  // unset: the word stays as written, not known here
            }
            return alts;
        }
        // ~1, ~+2, ~-1: the folder stack, which the text does not hold.
        const std::string_view stack = user.starts_with('+') || user.starts_with('-') ? user.substr(1) : user;
        if (is_digits(stack)) return {ParamValue::unknown()};
        if (auto h = platform::user_home(std::string(user))) return {ParamValue::of(h->native())};
        return {ParamValue::of("~" + std::string(user))};  // no such user: the word stays as written
    }

    std::vector<ParamValue> values_of(const std::string& name) {
        std::vector<ParamValue> out;
        for (auto& a : x_.lookup(name, places_))
            out.push_back(ParamValue{a.known, a.set, std::move(a.elements), false});
        return out;
    }

    // $name, $1, $@, ${…}.
    std::vector<ParamValue> parameter(std::string_view text, bool quoted, bool split) {
        std::string_view body;
        if (text.starts_with("${") && text.ends_with('}')) {
            body = text.substr(2, text.size() - 3);
        } else if (text.starts_with('$')) {
            return simple_parameter(std::string(text.substr(1)), "");
        } else {
            return {ParamValue::unknown()};
        }
        if (body.starts_with('#') && body.size() > 1) return {ParamValue::unknown()};  // a length
        if (body.starts_with('!')) return {ParamValue::unknown()};                      // indirection
        size_t i = 0;
        if (!body.empty() && is_name_start(body[0])) {
            while (i < body.size() && is_name_char(body[i])) ++i;
        } else if (!body.empty() && body[0] >= '0' && body[0] <= '9') {
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        } else if (!body.empty()) {
            i = 1;  // @ * # ? - $ !
        }
        std::string name(body.substr(0, i));
        std::string subscript;
        if (i < body.size() && body[i] == '[') {
            size_t close = body.find(']', i);
            if (close == std::string_view::npos) return {ParamValue::unknown()};
            subscript = std::string(body.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        std::vector<ParamValue> base = simple_parameter(name, subscript);
        std::string_view rest = body.substr(i);
        if (rest.empty()) return base;
        if (rest.starts_with('#') || rest.starts_with('%')) return trimmed(base, rest);
        const bool colon = rest.starts_with(':');
        std::string_view op = rest.substr(colon ? 1 : 0, 1);
        if (op.empty() || !(op == "-" || op == "=" || op == "+" || op == "?")) return {ParamValue::unknown()};
        std::string_view operand = rest.substr(colon ? 2 : 1);
        std::vector<ParamValue> out;
        if (op == "?") {
            // Where it is empty (or unset) bash stops the command there with
            // an error, so only the values it may hold reach the program.
            for (const auto& v : base)
                if (!v.known || !(!v.set || (colon && joined(v.elements, "").empty()))) out.push_back(v);
            if (out.empty()) return {ParamValue::unknown()};
            return out;
        }
        for (const auto& v : base) {
            if (!v.known) {
                out.push_back(v);
                continue;
            }
            const bool empty = !v.set || (colon && joined(v.elements, "").empty());
            const bool use_operand = op == "+" ? !empty : empty;
            if (op == "?") {
                out.push_back(v);
                continue;
            }
            if (!use_operand) {
                out.push_back(op == "+" ? ParamValue::unset() : v);
                continue;
            }
            const std::vector<ParamValue> values = operand_values(operand, quoted, split);
            for (const auto& o : values) out.push_back(o);
            if (op == "=" && !name.empty() && is_name_start(name[0])) {
                ShellExpander::Value stored;
                for (const auto& o : operand_values(operand, false, false))
                    stored.push_back(ShellExpander::Alternative{o.known, true, o.elements});
                x_.store(name, std::move(stored), false);
            }
        }
        return out;
    }

    // ${x#pattern}, ${x##pattern}, ${x%pattern}, ${x%%pattern}: the shortest
    // or longest match of the pattern removed from the front or the back.
    std::vector<ParamValue> trimmed(const std::vector<ParamValue>& base, std::string_view rest) {
        const bool front = rest[0] == '#';
        const bool longest = rest.size() > 1 && rest[1] == rest[0];
        const std::optional<std::string> read = operand_pattern(rest.substr(longest ? 2 : 1));
        if (!read) return {ParamValue::unknown()};
        const std::string& pattern = *read;
        std::vector<ParamValue> out;
        for (ParamValue v : base) {
            for (auto& e : v.elements) {
                if (!v.known || e.size() > kMaxTrimmedValue) {
                    v = ParamValue::unknown();
                    break;
                }
                e = trim_match(e, pattern, front, longest);
            }
            out.push_back(std::move(v));
        }
        return out;
    }

    static std::string trim_match(const std::string& value, const std::string& pattern, bool front, bool longest) {
        const size_t n = value.size();
        for (size_t k = 0; k <= n; ++k) {
            const size_t len = longest ? n - k : k;
            const std::string_view piece =
                front ? std::string_view(value).substr(0, len) : std::string_view(value).substr(n - len);
            if (pattern_component_matches(pattern, piece))
                return front ? value.substr(len) : value.substr(0, n - len);
        }
        return value;
    }

    // The operand of ${x-word} and kin read as one word: its blanks and
    // other unquoted operators are characters of the word, not syntax.
    // None when it cannot be read so.
    std::optional<ShellScript> operand_word(std::string_view operand) const {
        if (depth_ >= kMaxOperandDepth) return std::nullopt;
        std::string text;
        bool sq = false, dq = false, bq = false;
        int nest = 0;
        for (size_t i = 0; i < operand.size(); ++i) {
            const char c = operand[i];
            if (sq) {
                sq = c != '\'';
            } else if (c == '\\' && i + 1 < operand.size()) {
                text += c;
                text += operand[++i];
                continue;
            } else if (c == '`') {
                bq = !bq;
            } else if (c == '\'' && !dq && nest == 0 && !bq) {
                sq = true;
            } else if (c == '"' && nest == 0 && !bq) {
                dq = !dq;
            } else if (c == '$' && i + 1 < operand.size() && (operand[i + 1] == '(' || operand[i + 1] == '{')) {
                ++nest;
                text += c;
                text += operand[++i];
                continue;
            } else if (nest > 0) {
                if (c == '(' || c == '{') ++nest;
                if (c == ')' || c == '}') --nest;
            } else if (!dq && !bq && std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos) {
                if (c == '\n') return std::nullopt;
                if ((c == '<' || c == '>') && i + 1 < operand.size() && operand[i + 1] == '(') return std::nullopt;
                text += '\\';
            }
            text += c;
        }
        ShellScript s = parse_shell(text);
        const ShellCommand* one = single_command(s.list);
        if (!s.complete || s.truncated || one == nullptr) return std::nullopt;
        const ShellCommand& c = *one;
        if (c.kind != ShellCommand::Kind::Simple || !c.redirects.empty() || c.words.size() + c.assignments.size() != 1)
            return std::nullopt;
        return s;
    }

    // What ${x-word} and kin give for `word`, in a word that is `quoted` or
    // not and then `split` or not.
    std::vector<ParamValue> operand_values(std::string_view operand, bool quoted, bool split) {
        if (operand.empty()) return {ParamValue::of("")};
        // Inside double quotes bash keeps single quotes of the operand as they are.
        if (quoted && operand.find('\'') != std::string_view::npos) return {ParamValue::unknown()};
        auto s = operand_word(operand);
        if (!s) return {ParamValue::unknown()};
        WordExpansion inner(x_, places_, depth_ + 1);
        std::vector<ParamValue> out = inner.joined_value(*first_word(*s), 0, 0);
        // A quoted part of the operand is neither split nor matched as a
        // pattern; what the reading joined cannot tell those parts apart,
        // so where that matters the value is unknown.
        const bool quotes = operand.find_first_of("'\"\\") != std::string_view::npos;
        if (!quoted && split && quotes) {
            for (auto& v : out) {
                const std::string all = joined(v.elements, "");
                if (all.empty()) v.keep = true;
                if (all.find_first_of(" \t\n*?[") != std::string::npos) v = ParamValue::unknown();
            }
        }
        return out;
    }

    // The pattern of ${x#pattern} and kin: quoted characters stand for
    // themselves (escaped), unquoted ones and unquoted expansions are pattern.
    std::optional<std::string> operand_pattern(std::string_view operand) {
        if (operand.empty()) return std::string();
        auto s = operand_word(operand);
        if (!s) return std::nullopt;
        WordExpansion inner(x_, places_, depth_ + 1);
        std::vector<Reading> rs(1);
        inner.append_parts(rs, *first_word(*s), 0, 0, /*split=*/false, /*tilde=*/true);
        if (rs.size() != 1 || !rs[0].cur.known || !rs[0].done.empty()) return std::nullopt;
        return rs[0].cur.pattern();
    }

    // The value cut to its element `n` (the empty text where it has none),
    // moved, not copied: a scalar's one element may be long.
    static void keep_only_element(ParamValue& v, size_t n) {
        if (v.elements.size() == 1 && n == 0) return;
        std::string kept = n < v.elements.size() ? std::move(v.elements[n]) : std::string();
        v.elements.clear();
        v.elements.push_back(std::move(kept));
    }

    std::vector<ParamValue> simple_parameter(const std::string& name, const std::string& subscript) {
        if (name.empty()) return {ParamValue::unknown()};
        if (name == "@" || name == "*") {
            std::vector<ParamValue> out = values_of("@");
            for (auto& v : out) v.separate = name == "@";
            return out;
        }
        if (name == "0") return values_of("0");
        if (name == "#") {
            std::vector<ParamValue> out = values_of("@");
            // Words given with an unknown part still count.
            for (auto& v : out)
                v = ParamValue{v.known || !v.elements.empty(), true, {std::to_string(v.elements.size())}, false};
            return out;
        }
        if (is_digits(name)) {
            const size_t n = static_cast<size_t>(std::stoul(name.substr(0, 6)));
            std::vector<ParamValue> out = values_of("@");
            for (auto& v : out) {
                // Unknown with words: the words were given, some with an unknown part.
                if (!v.known && v.elements.empty()) continue;
                if (n >= 1 && n <= v.elements.size()) {
                    keep_only_element(v, n - 1);
                    v.known = v.elements[0].find(kUnknownPart) == std::string::npos;
                    v.partial = !v.known;
                } else {
                    v = ParamValue::unset();
                }
            }
            return out;
        }
        if (!is_name_start(name[0])) return {ParamValue::unknown()};  // $? $$ $! $-
        std::vector<ParamValue> out = values_of(name);
        for (auto& v : out) {
            if (subscript == "@" || subscript == "*") v.separate = subscript == "@";
            if (!v.known || !v.set) continue;
            if (subscript.empty() || subscript == "0") {
                keep_only_element(v, 0);
            } else if (subscript == "@" || subscript == "*") {
                v.separate = subscript == "@";
            } else if (is_digits(subscript)) {
                const size_t n = static_cast<size_t>(std::stoul(subscript.substr(0, 6)));
                if (n < v.elements.size()) keep_only_element(v, n);
                else v = ParamValue::unset();
            } else {
                v = ParamValue::unknown();
            }
        }
        return out;
    }
};

ShellExpander::ShellExpander(const ShellEnvironment& env) : env_(env) {}

void ShellExpander::budget_for(size_t line_bytes) {
    budget_ = kExpansionBytesPerLineByte * line_bytes + kExpansionBytesFloor;
}

bool ShellExpander::spend(size_t bytes) {
    // Short values (a tilde, a name) are what lines are made of: they cost
    // what the line's length does and are always built.
    if (bytes <= kUncountedValue) return true;
    built_ += bytes;
    return built_ <= budget_;
}

void ShellExpander::leave_assignments(ExpansionScope scope, const std::vector<std::string>& names) {
    if (scope == ExpansionScope::None) return;
    const size_t mark = static_cast<size_t>(scope);
    if (undo_.size() > mark) changed();
    // Latest first, so a name set twice gets the value from before the first.
    std::vector<std::pair<std::string, std::optional<Variable>>> kept;
    while (undo_.size() > mark) {
        auto entry = std::move(undo_.back());
        undo_.pop_back();
        if (std::find(names.begin(), names.end(), entry.first) == names.end()) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (entry.second) state_.variables[entry.first] = std::move(*entry.second);
        else state_.variables.erase(entry.first);
    }
    if (open_scopes_ > 0) --open_scopes_;
    // The rest is this shell's now; a subshell around it still puts it back
    // (with none around it, nothing will).
    if (open_scopes_ == 0) return;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) undo_.push_back(std::move(*it));
}

ExpansionScope ShellExpander::enter_subshell() {
    ++open_scopes_;
    return static_cast<ExpansionScope>(undo_.size());
}

void ShellExpander::leave_subshell(ExpansionScope scope) {
    if (scope == ExpansionScope::None) return;
    const size_t mark = static_cast<size_t>(scope);
    if (undo_.size() > mark || (!child_marks_.empty() && child_marks_.back() == mark)) changed();
    while (undo_.size() > mark) {
        auto& [name, old] = undo_.back();
        if (old) state_.variables[name] = std::move(*old);
        else state_.variables.erase(name);
        undo_.pop_back();
    }
    if (!child_marks_.empty() && child_marks_.back() == mark) {
        child_marks_.pop_back();
        child_bash_.pop_back();
        --child_shell_;
    }
    if (open_scopes_ > 0) --open_scopes_;
}

ExpansionScope ShellExpander::enter_child_shell(const std::optional<std::vector<std::string>>& arguments,
                                                bool bash) {
    changed();
    ExpansionScope scope = enter_subshell();
    child_marks_.push_back(static_cast<size_t>(scope));
    child_bash_.push_back(bash);
    ++child_shell_;
    // A word given with an unknown part leaves the words unknown, each kept with what is known of it.
    auto positional = [&](std::vector<std::string> elements) {
        const bool known = arguments.has_value() && std::none_of(elements.begin(), elements.end(), [](const std::string& e) {
                               return e.find(kUnknownPart) != std::string::npos;
                           });
        return Variable{{Alternative{known, true, std::move(elements)}}, child_shell_, false, false};
    };
    std::vector<std::string> rest;
    if (arguments && arguments->size() > 1) rest.assign(arguments->begin() + 1, arguments->end());
    set_variable("@", positional(std::move(rest)));
    if (arguments && !arguments->empty()) set_variable("0", positional({arguments->front()}));
    else set_variable("0", Variable{{Alternative{false, false, {}}}, child_shell_, false, false});
    return scope;
}

void ShellExpander::set_variable(const std::string& name, std::optional<Variable> v) {
    changed();
    if (!list_sources_.empty()) list_sources_.erase(name);
    auto it = state_.variables.find(name);
    if (open_scopes_ > 0) {
        undo_.emplace_back(name, it == state_.variables.end() ? std::nullopt : std::optional<Variable>(it->second));
    }
    if (!v) {
        if (it != state_.variables.end()) state_.variables.erase(it);
    } else if (it != state_.variables.end()) {
        it->second = std::move(*v);
    } else {
        state_.variables.emplace(name, std::move(*v));
    }
}

void ShellExpander::hide_in_call(const std::string& name) {
    changed();
    if (calls_.empty()) return;
    auto& hidden = calls_.back();
    for (const auto& [n, old] : hidden)
        if (n == name) return;
    auto it = state_.variables.find(name);
    hidden.emplace_back(name, it == state_.variables.end() ? std::nullopt : std::optional<Variable>(it->second));
}

void ShellExpander::begin_call(const std::optional<std::vector<std::string>>& arguments) {
    changed();
    calls_.emplace_back();
    hide_in_call("@");
    Variable v{{Alternative{arguments.has_value(), true, arguments.value_or(std::vector<std::string>{})}},
               child_shell_, false, false};
    set_variable("@", std::move(v));
}

void ShellExpander::end_call() {
    changed();
    if (calls_.empty()) return;
    auto hidden = std::move(calls_.back());
    calls_.pop_back();
    for (auto& [name, old] : hidden) set_variable(name, std::move(old));
}

bool ShellExpander::shadowed(std::string_view program) const {
    return std::find(functions_.begin(), functions_.end(), program) != functions_.end();
}

std::optional<std::string> ShellExpander::home() const {
    static const Places nowhere;
    for (const auto& a : lookup("HOME", nowhere)) {
        if (a.known && a.set && !a.elements.empty()) return a.elements[0];
        if (!a.known) return std::nullopt;
    }
    if (opaque_) return std::nullopt;
    if (auto h = platform::login_home()) return h->native();
    return std::nullopt;
}

ShellExpander::Handed ShellExpander::handed_over(const std::function<bool(std::string_view)>& wanted) const {
    Handed out;
    if (opaque_) {
        out.unknown = true;
        return out;
    }
    for (const auto& [name, v] : state_.variables) {
        if (!wanted(name)) continue;
        HandedVariable handed{name, {}, !v.opaque && !v.value.empty()};
        if (handed.known && !v.exported) continue;
        for (const Alternative& a : v.value) {
            if (!handed.known) break;
            if (!a.known) handed.known = false;
            const std::string one = a.set && !a.elements.empty() ? a.elements[0] : std::string();
            if (std::find(handed.values.begin(), handed.values.end(), one) == handed.values.end())
                handed.values.push_back(one);
        }
        if (!handed.known) handed.values.clear();
        out.variables.push_back(std::move(handed));
    }
    return out;
}

ShellExpander::Value ShellExpander::lookup(const std::string& name, const Places& places) const {
    const auto unknown = [] { return Value{Alternative{false, false, {}}}; };
    if (opaque_ || is_bash_own(name)) return unknown();
    if (auto it = state_.variables.find(name); it != state_.variables.end()) {
        const Variable& v = it->second;
        // A child shell sees only what was exported to it.
        if (v.opaque || (v.shell < child_shell_ && !v.exported)) return unknown();
        return v.value;
    }
    if (name == "PWD") {
        Value v;
        for (const auto& w : places.list()) {
            auto p = place_path(w, env_.start);
            v.push_back(p ? Alternative{true, true, {*p}} : Alternative{false, false, {}});
            if (v.size() >= kMaxValueAlternatives) break;
        }
        if (!v.empty()) return v;
    }
    if (name == "@") return {Alternative{true, true, {}}};
    if (name == "0") return unknown();
    if (name == "OLDPWD") {
        // bash keeps OLDPWD from the environment only when it names a folder.
        auto it = env_.variables.find(name);
        std::error_code ec;
        if (it == env_.variables.end()) return {Alternative{true, false, {}}};
        if (!it->second.starts_with('/') || !fs::is_directory(it->second, ec)) return unknown();
        return {Alternative{true, true, {it->second}}};
    }
    // bash starts with its default IFS, whatever is exported.
    if (name == "IFS") return {Alternative{true, true, {std::string(kDefaultIfs)}}};
    if (auto it = env_.variables.find(name); it != env_.variables.end()) return {Alternative{true, true, {it->second}}};
    return {Alternative{true, false, {}}};
}

ShellExpander::Exported ShellExpander::exported(const std::string& name) const {
    if (opaque_) return {true, false, {}};
    if (auto it = state_.variables.find(name); it != state_.variables.end()) {
        const Variable& v = it->second;
        // A name the environment brought keeps being exported when the line sets it.
        if (!v.exported && !allexport_ && !env_.variables.contains(name)) return {};
        if (v.opaque) return {true, false, {}};
        Exported out;
        for (const auto& a : v.value) {
            if (!a.known) return {true, false, {}};
            if (!a.set) continue;
            out.set = true;
            out.values.push_back(a.elements.empty() ? std::string() : a.elements.front());
        }
        return out;
    }
    if (auto it = env_.variables.find(name); it != env_.variables.end()) return {true, true, {it->second}};
    return {};
}

void ShellExpander::store(const std::string& name, Value v, bool append, bool exported) {
    changed();
    static const Places nowhere;
    if (append) {
        Value old = lookup(name, nowhere);
        Value joined_values;
        for (const auto& o : old) {
            for (const auto& n : v) {
                Alternative a{o.known && n.known, true, o.elements};
                if (a.elements.empty()) a.elements.emplace_back();
                a.elements.back() += n.elements.empty() ? std::string() : n.elements[0];
                joined_values.push_back(std::move(a));
            }
        }
        v = std::move(joined_values);
    }
    if (conditional_ > 0) {
        Value old = lookup(name, nowhere);
        for (auto& a : old) v.push_back(std::move(a));
    }
    if (v.size() > kMaxValueAlternatives) {
        v.resize(kMaxValueAlternatives - 1);
        v.push_back(Alternative{false, false, {}});
    }
    for (auto& a : v) {
        size_t bytes = 0;
        for (const auto& e : a.elements) bytes += e.size();
        if (bytes > kMaxKnownValue) a = Alternative{false, false, {}};  // too long to be followed
    }
    Variable var{std::move(v), child_shell_, exported || allexport_, false};
    if (auto it = state_.variables.find(name); it != state_.variables.end()) {
        var.exported = var.exported || it->second.exported;
        var.opaque = it->second.opaque;
    } else {
        var.exported = var.exported || env_.variables.count(name) > 0;
    }
    set_variable(name, std::move(var));
}

void ShellExpander::store_element(const std::string& name, std::string_view subscript, Value v) {
    changed();
    static const Places nowhere;
    Value old = lookup(name, nowhere);
    Value out;
    const bool index = is_digits(subscript) && subscript.size() < 7;
    for (const auto& o : old) {
        for (const auto& n : v) {
            Alternative a{o.known && n.known && index, true, o.set ? o.elements : std::vector<std::string>{}};
            const size_t at = index ? std::stoul(std::string(subscript)) : 0;
            const std::string e = n.elements.empty() ? std::string() : n.elements[0];
            if (!a.known) {
                a = Alternative{false, false, {}};
            } else if (at < a.elements.size()) {
                a.elements[at] = e;
            } else if (at == a.elements.size()) {
                a.elements.push_back(e);
            } else {
                a = Alternative{false, false, {}};  // a gap: bash's array is sparse there
            }
            out.push_back(std::move(a));
        }
    }
    store(name, std::move(out), false);
}

void ShellExpander::assign_unknown(const std::string& name) { store(name, {Alternative{false, false, {}}}, false); }

void ShellExpander::assign_elements(const std::string& name, std::vector<std::string> elements) {
    changed();
    store(name, {Alternative{true, true, std::move(elements)}}, false);
}

void ShellExpander::assign_each(const std::string& name, const std::optional<std::vector<std::string>>& values) {
    changed();
    if (!values || values->empty() || values->size() > kMaxValueAlternatives) {
        assign_unknown(name);
        return;
    }
    Value v;
    for (const auto& e : *values) v.push_back(Alternative{true, true, {e}});
    store(name, std::move(v), false);
}

void ShellExpander::assign_from_list(const std::string& name, const std::optional<std::vector<std::string>>& values,
                                     std::shared_ptr<const std::vector<WalkField>> list) {
    changed();
    assign_each(name, values);
    if (list) list_sources_[name] = std::move(list);
}

void ShellExpander::assign_exported(const std::string& name, const WalkField& value) {
    changed();
    if (!value.known || value.from_pattern) {
        store(name, {Alternative{false, false, {}}}, false, true);
        return;
    }
    store(name, {Alternative{true, true, {value.value}}}, false, true);
}

namespace {

// Whether an array's words hold a subscript assignment ([5]=x, [k]=v).
bool has_subscripted_element(const ShellNodes<ShellWord>& words) {
    return std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return w.text().starts_with('['); });
}

}  // namespace

ShellExpander::Value ShellExpander::expand_assignment_value(const ShellWord& w, size_t part, size_t offset,
                                                            const Places& places) {
    Value out;
    if (part < w.parts.size() && w.parts[part].kind == ShellWordPart::Kind::Array) {
        const std::string& t = w.parts[part].text;
        std::string inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
        ShellScript s = parse_shell(inner);
        ShellNodes<ShellWord> words;
        for (const auto& item : s.list.items)
            for (const auto& p : item.pipelines)
                for (const auto& c : p.commands) {
                    for (const auto& a : c.assignments) words.push_back(a);
                    for (const auto& wd : c.words) words.push_back(wd);
                }
        if (has_subscripted_element(words) || s.list.items.size() > 1 || !s.complete)
            return {Alternative{false, false, {}}};
        for (auto& fields : expand_words(words, places)) {
            Alternative a{true, true, {}};
            for (auto& f : fields) {
                a.known = a.known && f.known && !f.pattern;
                a.elements.push_back(f.value);
            }
            out.push_back(std::move(a));
        }
        return out;
    }
    if (tilde_after_assignment(w, false)) return {Alternative{false, false, {}}};
    WordExpansion e(*this, places, 0);
    for (auto& v : e.joined_value(w, part, offset)) out.push_back(Alternative{v.known, true, std::move(v.elements)});
    return out;
}

void ShellExpander::assign(const ShellWord& a, const Places& places, bool exported) {
    changed();
    if (a.parts.empty() || a.parts[0].kind != ShellWordPart::Kind::Literal || a.parts[0].quoted) return;
    const std::string& lead = a.parts[0].text;
    size_t eq = lead.find('=');
    std::string name;
    size_t i = 0;
    while (i < lead.size() && is_name_char(lead[i])) ++i;
    name = lead.substr(0, i);
    if (name.empty()) return;
    std::string subscript;
    const bool indexed = i < lead.size() && lead[i] == '[';
    if (indexed) {
        const size_t close = lead.find(']', i);
        if (close == std::string::npos || (eq != std::string::npos && close > eq)) {
            assign_unknown(name);  // a subscript with expansions or quotes in it
            return;
        }
        subscript = lead.substr(i + 1, close - i - 1);
    }
    if (eq == std::string::npos) {
        // NAME= followed by an array part.
        if (a.parts.size() < 2 || a.parts[1].kind != ShellWordPart::Kind::Array) {
            if (indexed) assign_unknown(name);
            return;
        }
        store(name, expand_assignment_value(a, 1, 0, places), false, exported);
        return;
    }
    const bool append = eq > 0 && lead[eq - 1] == '+';
    size_t part = 0, offset = eq + 1;
    if (offset >= lead.size()) {
        part = 1;
        offset = 0;
    }
    const bool array = part < a.parts.size() && a.parts[part].kind == ShellWordPart::Kind::Array &&
                       (part > 0 || offset == 0 || offset >= lead.size());
    Value v = expand_assignment_value(a, part, offset, places);
    if (indexed) {
        if (append || array) assign_unknown(name);
        else store_element(name, subscript, std::move(v));
        return;
    }
    if (append && array) {
        // NAME+=( … ): the elements go after the array's own.
        static const Places nowhere;
        Value old = lookup(name, nowhere), joined_values;
        for (const auto& o : old)
            for (const auto& n : v) {
                Alternative x{o.known && n.known, true, o.set ? o.elements : std::vector<std::string>{}};
                x.elements.insert(x.elements.end(), n.elements.begin(), n.elements.end());
                joined_values.push_back(std::move(x));
            }
        store(name, std::move(joined_values), false, exported);
        return;
    }
    store(name, std::move(v), append, exported);
}

void ShellExpander::arithmetic(std::string_view text) {
    changed();
    // A name followed by an assignment operator, or next to ++/--, is set by it.
    for (size_t i = 0; i < text.size();) {
        if (!is_name_start(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && is_name_char(text[j])) ++j;
        const std::string name(text.substr(i, j - i));
        size_t k = j;
        if (k < text.size() && text[k] == '[') {
            const size_t close = text.find(']', k);
            k = close == std::string_view::npos ? text.size() : close + 1;
        }
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
        const std::string_view after = text.substr(k);
        const std::string_view before = text.substr(0, i);
        const bool assigns = (after.starts_with('=') && !after.starts_with("==")) || after.starts_with("++") ||
                             after.starts_with("--") ||
                             (after.size() > 1 && after[1] == '=' && std::string_view("+-*/%&|^").find(after[0]) != std::string_view::npos) ||
                             after.starts_with("<<=") || after.starts_with(">>=") || before.ends_with("++") ||
                             before.ends_with("--");
        if (assigns) assign_unknown(name);
        i = j;
    }
}

void ShellExpander::builtin(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i,
                            const Places& places) {
    changed();
    const std::string_view name = command_base_name(fields[i].value);
    const size_t n = fields.size();
    auto value = [&](size_t k) -> const std::string& { return fields[k].value; };
    const bool declares = is_one_of(name, {"declare", "typeset", "local", "export", "readonly", "unset"});
    for (size_t k = i + 1; k < n && declares; ++k) {
        // A name only running can tell (declare "$n"=x): any variable may be
        // set. An unknown value after a written NAME= is the assignment's own.
        const size_t w = fields[k].word;
        const bool name_written = w < c.words.size() && !c.words[w].parts.empty() &&
                                  c.words[w].parts[0].kind == ShellWordPart::Kind::Literal &&
                                  !c.words[w].parts[0].quoted && !c.words[w].parts[0].text.empty() &&
                                  is_name_start(c.words[w].parts[0].text[0]) &&
                                  (c.words[w].parts[0].text.find('=') != std::string::npos ||
                                   c.words[w].parts.size() == 1);
        if (!fields[k].known && !name_written) {
            lose_track();
            return;
        }
    }
    if (name == "set") {
        size_t k = i + 1;
        bool positional = false;
        for (; k < n; ++k) {
            const std::string& o = value(k);
            if (o == "--" || o == "-") {
                ++k;
                positional = true;
                break;
            }
            if (o.size() < 2 || (o[0] != '-' && o[0] != '+')) break;
            if (o.find('f') != std::string::npos) globs_unknown_ = true;
            if (o.find('a') != std::string::npos) allexport_ = o[0] == '-';
            if (o.find('o') != std::string::npos && k + 1 < n) {
                // -o NAME, also inside a cluster (set -euo pipefail).
                if (changes_globbing(value(k + 1))) globs_unknown_ = true;
                if (value(k + 1) == "allexport") allexport_ = o[0] == '-';
                ++k;
            }
        }
        if (k < n) positional = true;
        if (!positional) return;
        Alternative a{true, true, {}};
        for (; k < n; ++k) {
            a.known = a.known && fields[k].known && !fields[k].pattern;
            a.elements.push_back(value(k));
        }
        store("@", {a}, false);
        return;
    }
    if (name == "shift") {
        size_t by = 1;
        if (i + 1 < n) {
            if (!is_digits(value(i + 1)) || value(i + 1).size() > 6) {
                assign_unknown("@");
                return;
            }
            by = std::stoul(value(i + 1));
        }
        Value shifted;
        for (auto a : lookup("@", places)) {
            if ((a.known || !a.elements.empty()) && by <= a.elements.size())
                a.elements.erase(a.elements.begin(), a.elements.begin() + static_cast<std::ptrdiff_t>(by));
            shifted.push_back(std::move(a));  // past the count bash shifts nothing
        }
        store("@", std::move(shifted), false);
        return;
    }
    if (name == "unset") {
        bool functions = false;
        for (size_t k = i + 1; k < n; ++k) {
            const std::string& v = value(k);
            if (v.starts_with('-')) {
                if (v.find('f') != std::string::npos) functions = true;
                if (v.find('n') != std::string::npos) lose_track();
                continue;
            }
            if (functions) continue;  // unset -f names functions only
            if (const size_t open = v.find('['); open != std::string::npos) {
                assign_unknown(v.substr(0, open));  // one element of an array
                continue;
            }
            store(v, {Alternative{true, false, {}}}, false);  // a global, or the caller's local: it stays unset
        }
        return;
    }
    auto base_name = [](const std::string& v) { return v.substr(0, std::min(v.find('['), v.size())); };
    if (name == "read" || name == "printf" || name == "mapfile" || name == "readarray" || name == "getopts") {
        if (name == "read") assign_unknown("REPLY");
        if (name == "mapfile" || name == "readarray") assign_unknown("MAPFILE");
        for (size_t k = i + 1; k < n; ++k) {
            const std::string& v = value(k);
            if (name == "printf" && v == "-v" && k + 1 < n) assign_unknown(base_name(value(k + 1)));
            if (name != "printf" && !v.empty() && is_name_start(v[0])) assign_unknown(base_name(v));
            if (name == "printf" && !v.starts_with('-')) break;  // the format: what follows is printed
        }
        return;
    }
    if (name == "let") {
        for (size_t k = i + 1; k < n; ++k) arithmetic(value(k));
        return;
    }
    if (name == "shopt") {
        bool changes = false, names = false, on = false;
        for (size_t k = i + 1; k < n; ++k) {
            if (value(k) == "-s" || value(k) == "-u") {
                changes = true;
                on = value(k) == "-s";
            } else if (changes_globbing(value(k))) {
                names = true;
            }
            // echo reads backslash escapes from here on (an option only running can name may be it).
            if (changes && on && (value(k) == "xpg_echo" || !fields[k].known)) echo_escapes_ = true;
            if (changes && !on && value(k) == "xpg_echo" && !conditional_) echo_escapes_ = false;
        }
        if (changes && names) globs_unknown_ = true;
        return;
    }
    // declare, typeset, local, export, readonly: their options, then names
    // and NAME=value words.
    const bool is_export = name == "export";
    bool exports = is_export, functions = false, opaque = false, global = name == "export" || name == "readonly";
    std::vector<size_t> seen;
    size_t k = i + 1;
    for (; k < n && (value(k).starts_with('-') || value(k).starts_with('+')) && value(k).size() > 1; ++k) {
        const std::string& o = value(k);
        if (o == "--") {
            ++k;
            break;
        }
        const bool on = o[0] == '-';
        for (char f : std::string_view(o).substr(1)) {
            if (f == 'f' || f == 'F') functions = true;
            else if (f == 'p') return;  // prints only
            else if (f == 'g') global = true;
            else if (f == 'x' && on) exports = true;
            else if (f == 'n' && !is_export) lose_track();  // a nameref: assigning to it sets another name
            else if (f == 'i' || f == 'l' || f == 'u' || f == 'c') opaque = opaque || on;
        }
    }
    if (functions) return;
    // `local` outside a function fails and sets nothing.
    if (name == "local" && calls_.empty()) return;
    for (; k < n; ++k) {
        const size_t w = fields[k].word;
        if (w >= c.words.size() || std::find(seen.begin(), seen.end(), w) != seen.end()) continue;
        seen.push_back(w);
        const ShellWord& word = c.words[w];
        const std::string_view v = word.value;
        size_t end = 0;
        while (end < v.size() && is_name_char(v[end])) ++end;
        const std::string var(v.substr(0, end));
        if (var.empty()) continue;
        if (!global) hide_in_call(var);
        // A word whose braces made several (`D={a,b}` is `D=a D=b`): the
        // reading follows one assignment per word, so the value is not known.
        const bool braced = in_bash() && word.text().find('{') != std::string_view::npos && [&] {
            const auto made = brace_expand_text(word.text());
            return !made || made->size() > 1;
        }();
        if (braced) {
            assign_unknown(var);
        } else if (v.find('=') != std::string::npos) {
            assign(word, places, exports);
        } else if (!global && !calls_.empty()) {
            store(var, {Alternative{true, false, {}}}, false);  // a local starts unset
        } else if (exports) {
            static const Places nowhere;
            store(var, lookup(var, nowhere), false, true);
        }
        if (opaque) {
            if (auto it = state_.variables.find(var); it != state_.variables.end()) {
                Variable marked = it->second;
                marked.opaque = true;
                set_variable(var, std::move(marked));
            } else {
                set_variable(var, Variable{{Alternative{false, false, {}}}, child_shell_, exports, true});
            }
        }
    }
}

void ShellExpander::changed_directory(const Places& from, const Places& to) {
    changed();
    Value old;
    for (const auto& w : from.list()) {
        auto p = place_path(w, env_.start);
        old.push_back(p ? Alternative{true, true, {*p}} : Alternative{false, false, {}});
    }
    // cd may fail: the old value stays possible.
    ++conditional_;
    store("OLDPWD", std::move(old), false);
    --conditional_;
    if (state_.variables.count("PWD")) set_variable("PWD", std::nullopt);  // follows the places again
    (void)to;
}

Places ShellExpander::previous_places(const Places& in) const {
    Places out;
    for (const auto& a : lookup("OLDPWD", in)) {
        if (!a.known || !a.set || a.elements.empty() || !a.elements[0].starts_with('/')) return Places::unknown();
        Where w{Where::Kind::Absolute, {}};
        for (const auto& c : text::split(a.elements[0], '/'))
            if (!c.empty()) w.components.emplace_back(c);
        out.add(w);
    }
    return out.list().empty() ? Places::unknown() : out;
}

namespace {

// Adds a word's fields to a command's; a word that would take the command
// past its bound is one unknown field instead (what it makes is not
// followed; the words after it still are).
void add_fields(std::vector<WalkField>& to, std::vector<WalkField> fields, const ShellWord& w, size_t index) {
    if (to.size() + fields.size() <= kMaxCommandFields) {
        for (auto& f : fields) to.push_back(std::move(f));
        return;
    }
    to.push_back(WordExpansion::unknown_field(w, index));
}

// Whether a word is plain text that every shell hands over as its value,
// one field: nothing to expand, split or match, no brace, tilde or `$'…'`,
// not empty, and short enough to be built without counting. Most words of
// most lines are such; they skip the expansion's machinery.
bool is_plain_text(const ShellWord& w) {
    if (w.expands || w.glob || w.tilde || w.value.empty() || w.value.size() > kUncountedValue) return false;
    if (kExpansionOpeners.any_in(w.text())) return false;
    return std::all_of(w.parts.begin(), w.parts.end(), [](const ShellWordPart& p) {
        return p.kind == ShellWordPart::Kind::Literal && (p.quoted || !kPatternBytes.any_in(p.text));
    });
}

}  // namespace

std::vector<std::vector<WalkField>> ShellExpander::expand_words(const ShellNodes<ShellWord>& words,
                                                                const Places& places) {
    std::vector<std::vector<WalkField>> readings(1);
    readings[0].reserve(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
        if (is_plain_text(words[k])) {
            // Its field, made in place in every reading.
            for (auto& r : readings) {
                if (r.size() >= kMaxCommandFields) {
                    r.push_back(WordExpansion::unknown_field(words[k], k));
                    continue;
                }
                WalkField& f = r.emplace_back();
                f.value = f.written = words[k].value;
                f.word = k;
            }
            continue;
        }
        WordExpansion e(*this, places, 0);
        std::vector<ParamValue> printed;
        if (e.lone_unknown_substitution(words[k], true, printed)) {
            // Its one field joins every reading in place.
            for (auto& r : readings) {
                if (r.size() < kMaxCommandFields) WordExpansion::add_unknown_substitution_field(r, k);
                else r.push_back(WordExpansion::unknown_field(words[k], k));
            }
            continue;
        }
        auto alts = e.word(words[k], k, true, printed);
        if (alts.empty()) continue;
        if (readings.size() * alts.size() > kMaxWordReadings) {
            // Too many ways to read the line: the word counts as unknown.
            alts = {{WordExpansion::unknown_field(words[k], k)}};
        }
        if (readings.size() == 1 && alts.size() == 1) {
            // One reading so far and one for this word (the common case):
            // its fields are added in place rather than the reading copied.
            add_fields(readings[0], std::move(alts[0]), words[k], k);
            continue;
        }
        std::vector<std::vector<WalkField>> next;
        for (const auto& r : readings) {
            for (const auto& a : alts) {
                std::vector<WalkField> n = r;
                add_fields(n, a, words[k], k);
                next.push_back(std::move(n));
            }
        }
        readings = std::move(next);
    }
    return readings;
}

std::string ShellExpander::expand_plain(const ShellWord& word, const Places& places) {
    WordExpansion e(*this, places, 0);
    auto v = e.joined_value(word, 0, 0);
    if (v.empty() || v[0].elements.empty() || !v[0].known) return std::string(word.value);
    return v[0].elements[0];
}

std::optional<std::string> ShellExpander::known_plain(const ShellWord& word, const Places& places) {
    WordExpansion e(*this, places, 0);
    auto v = e.joined_value(word, 0, 0);
    if (v.size() != 1 || !v[0].known || v[0].elements.empty()) return std::nullopt;
    return v[0].elements[0];
}

std::optional<std::vector<std::string>> ShellExpander::printed_texts(const ShellList& list, const Places& places) {
    if (list.items.empty()) return std::vector<std::string>{std::string()};  // $() and `` print nothing
    const ShellCommand* one = single_command(list);
    if (one == nullptr) return std::nullopt;
    // Substitutions nested deeper than are ever followed: no level prints
    // what is known, nor was it ever noted (the common case of nested ones).
    for (const auto& w : one->words) {
        if (w.nesting > kMaxPrintedNesting) return std::nullopt;
    }
    // A note made since nothing changed, from as many levels left or more.
    const uint64_t changes = changes_;
    const uint64_t lists = shell_lists_let_go();
    if (!printed_notes_.empty()) {
        if (notes_changes_ != changes || notes_lists_ != lists) {
            printed_notes_.clear();
        } else if (const auto it = printed_notes_.find(&list); it != printed_notes_.end() &&
                                                               it->second.printing <= printing_ &&
                                                               it->second.places.list() == places.list()) {
            return it->second.texts;
        }
    }
    // Substitutions nested deeper than operands are followed print what
    // only running can tell: each level costs the levels below it.
    if (printing_ >= kMaxPrintedNesting) return std::nullopt;
    const size_t around = printing_;
    ++printing_;
    auto out = printed_texts(*one, places);
    --printing_;
    // A known text is noted, when working it out changed nothing and let no
    // list go (what only running can tell is worked out again: most such
    // lists are asked about once).
    if (out && changes_ == changes && shell_lists_let_go() == lists) {
        if (printed_notes_.empty() || notes_changes_ != changes || notes_lists_ != lists) {
            printed_notes_.clear();
            notes_changes_ = changes;
            notes_lists_ = lists;
        }
        printed_notes_.insert_or_assign(&list, PrintedNote{out, places, around});
    }
    return out;
}

namespace {

// Whether a command's words are plain text whose first word names some
// program other than those whose output the walk knows: expanding them
// would change no state and tell nothing.
bool prints_nothing_known(const ShellNodes<ShellWord>& words) {
    const ShellWord& first = words[0];
    if (first.glob || first.tilde || first.value.empty() || first.text().find('{') != std::string::npos) return false;
    if (first.value == "pwd" || first.value == "echo" || first.value == "printf" || first.value == "dirname" ||
        first.value == "basename")
        return false;
    if (first.value == "cat" && words.size() == 2) return false;
    if (first.value == "git" && words.size() == 3 && words[1].value == "rev-parse" &&
        words[2].value == "--show-toplevel")
        return false;
    return std::none_of(words.begin(), words.end(), [](const ShellWord& w) { return w.expands; });
}

// Whether git takes the folder holding the repository `gitdir` for the top
// of its work tree: its configuration (and a linked worktree's own and
// common one) names no other (core.worktree), includes none that might,
// and does not call it bare. One that cannot be read is not known.
bool top_is_the_folder(const fs::path& gitdir) {
    std::vector<fs::path> configs = {gitdir / "config", gitdir / "config.worktree"};
    std::error_code ec;
    if (fs::exists(gitdir / "commondir", ec)) {
        auto common = ::brenwick::fs::read_regular_file_head(gitdir / "commondir", kGitFileHead);
        if (!common) return false;
        const std::string named(text::trim_ascii(*common));
        const fs::path dir = fs::path(named).is_absolute() ? fs::path(named) : gitdir / named;
        configs.push_back(dir / "config");
        configs.push_back(dir / "config.worktree");
    }
    for (const auto& config : configs) {
        if (!fs::exists(config, ec)) continue;
        auto text = ::brenwick::fs::read_regular_file_head(config, kMaxGitConfig + 1);
        if (!text || text->size() > kMaxGitConfig) return false;
        const std::string lower = text::ascii_lower(*text);
        if (text::contains(lower, "worktree") || text::contains(lower, "include")) return false;
        for (const auto& line : text::split(lower, '\n')) {
            if (!text::contains(line, "bare")) continue;
            const size_t eq = line.find('=');
            const std::string_view key = text::trim_ascii(std::string_view(line).substr(0, std::min(eq, line.size())));
            const std::string_view value =
                eq == std::string::npos ? std::string_view() : text::trim_ascii(std::string_view(line).substr(eq + 1));
            if (key != "bare" || !is_one_of(value, {"false", "no", "off", "0"})) return false;
        }
    }
    return true;
}

// The top of the work tree git finds from `folder`, as `git rev-parse
// --show-toplevel` prints it: the nearest folder, from the physical one up,
// that holds a `.git` folder with HEAD, objects and refs, or a `.git` file
// naming one ("gitdir: …"). None inside a `.git` folder, where no repository
// is found, or where what is found is not plainly one of those.
std::optional<std::string> work_tree_top(const std::string& folder) {
    std::error_code ec;
    fs::path at(resolve_like_kernel(folder + "/", "/"));
    at = at.lexically_normal();
    for (const auto& part : at)
        if (part == ".git") return std::nullopt;
    for (;;) {
        const fs::path dot = at / ".git";
        const auto kind = fs::symlink_status(dot, ec).type();
        if (kind == fs::file_type::directory) {
            if (fs::is_regular_file(dot / "HEAD", ec) && fs::is_directory(dot / "objects", ec) &&
                fs::is_directory(dot / "refs", ec) && top_is_the_folder(dot)) {
                std::string top = at.native();
                while (top.size() > 1 && top.ends_with('/')) top.pop_back();
                return top;
            }
            return std::nullopt;  // a folder git may or may not take for a repository
        }
        if (kind == fs::file_type::regular) {
            auto head = ::brenwick::fs::read_regular_file_head(dot, kGitFileHead);
            if (!head || !head->starts_with("gitdir: ")) return std::nullopt;
            // The repository it names must be there: where it is gone, git
            // fails and prints nothing.
            std::string named = head->substr(8);
            while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
            if (named.empty() || named.find('\n') != std::string::npos) return std::nullopt;
            const fs::path gitdir = fs::path(named).is_absolute() ? fs::path(named) : at / named;
            if (!fs::is_regular_file(gitdir / "HEAD", ec) || !top_is_the_folder(gitdir)) return std::nullopt;
            std::string top = at.native();
            while (top.size() > 1 && top.ends_with('/')) top.pop_back();
            return top;
        }
        if (kind != fs::file_type::not_found) return std::nullopt;
        if (!at.has_relative_path()) return std::nullopt;  // the root: no repository
        at = at.parent_path();
    }
}

// Whether what a command prints may be known when `levels` more
// substitutions, one inside another, may still be followed in its words.
// A substitution nested past them prints what only running can tell, so its
// word, and each level around it, prints nothing known: a line of deeply
// nested substitutions is then not expanded level by level for nothing.
// Looks at most `levels` deep; false only where printed_text is none.
bool may_print_known(const ShellCommand& c, size_t levels) {
    if (c.kind != ShellCommand::Kind::Simple || c.words.empty() || !c.redirects.empty()) return false;
    // Substitutions nested deeper than the levels left: the look below would
    // reach one with no level left, or a command that prints nothing known,
    // on its way there (the reader counted how deep they nest).
    for (const auto& w : c.words) {
        if (w.nesting > levels) return false;
    }
    if (prints_nothing_known(c.words)) return false;
    for (const auto& w : c.words) {
        for (const auto& part : w.parts) {
            if (part.kind != ShellWordPart::Kind::Substitution) continue;
            if (part.substitution >= w.substitution_lists.size()) return false;
            const ShellList& inner = w.substitution_lists[part.substitution];
            if (inner.items.empty() || is_pwd(inner)) continue;
            const ShellCommand* one = single_command(inner);
            if (levels == 0 || one == nullptr || !may_print_known(*one, levels - 1)) return false;
        }
    }
    return true;
}

// Whether, after a simple command's redirections in order, no descriptor
// is the one a substitution reads (standard output as the command starts):
// standard output went to /dev/null, and no descriptor was made a copy of
// it before. Redirections whose targets expand are not followed.
bool output_discarded(const ShellNodes<ShellRedirect>& redirects) {
    constexpr int kPipe = 1;  // what descriptor 1 starts as
    constexpr int kElsewhere = 0;
    std::unordered_map<std::string, int> fds = {{"1", kPipe}, {"2", kElsewhere}};
    bool discarded = false;
    for (const auto& r : redirects) {
        if (r.target.expands) return false;
        const std::string fd = r.fd.empty() ? (r.op.starts_with('<') ? "0" : "1") : std::string(r.fd);
        const std::string_view target = r.target.value;
        if (r.op == "&>" || r.op == "&>>") {
            if (target != "/dev/null") return false;
            fds["1"] = fds["2"] = kElsewhere;
            discarded = true;
        } else if (r.op == ">&" || r.op == "<&") {
            if (target == "-") fds[fd] = kElsewhere;
            else if (auto it = fds.find(std::string(target)); it != fds.end()) fds[fd] = it->second;
            else if (r.op == ">&" && r.fd.empty() && target == "/dev/null") fds["1"] = fds["2"] = kElsewhere;
            else return false;
        } else if (r.op == ">" || r.op == ">>" || r.op == ">|") {
            if (target != "/dev/null" && fd == "1") return false;
            fds[fd] = kElsewhere;
            if (fd == "1") discarded = true;
        } else if (fd == "1") {
            return false;  // descriptor 1 opened for reading or both ways
        }
    }
    if (!discarded) return false;
    for (const auto& [fd, to] : fds)
        if (to == kPipe) return false;
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> ShellExpander::printed_texts(const ShellCommand& c, const Places& places) {
    // A command whose every descriptor that reaches the substitution is sent
    // elsewhere (`command -v x &> /dev/null`) prints nothing there.
    if (c.kind == ShellCommand::Kind::Simple && output_discarded(c.redirects)) return std::vector<std::string>{std::string()};
    // printed_texts(list) follows a substitution while fewer than
    // kMaxPrintedNesting are being worked out.
    if (!may_print_known(c, kMaxPrintedNesting - std::min(printing_, kMaxPrintedNesting))) return std::nullopt;
    // The command runs in a subshell of its own (a substitution, a pipeline
    // stage): what its words assign (${x:=v}) stays there.
    const ExpansionScope scope = enter_subshell();
    auto readings = expand_words(c.words, places);
    leave_subshell(scope);
    std::vector<std::string> texts;
    for (const auto& f : readings) {
        auto printed = printed_by(f, places);
        if (!printed) return std::nullopt;  // one way it may run prints what the text does not tell
        if (std::find(texts.begin(), texts.end(), *printed) == texts.end()) texts.push_back(std::move(*printed));
    }
    if (texts.empty()) return std::nullopt;
    return texts;
}

std::optional<std::string> ShellExpander::printed_by(const std::vector<WalkField>& f, const Places& places) const {
    if (f.empty()) return std::nullopt;
    for (const auto& w : f) {
        if (!w.known || w.pattern) return std::nullopt;
    }
    const std::string& name = f[0].value;
    // A function of that name runs instead of the builtin.
    if (shadowed(name)) return std::nullopt;
    // These builtins print nothing, whatever they are handed.
    if (name == "true" || name == ":" || name == "false") return std::string();
    if (name == "pwd" && f.size() == 1) {
        if (places.list().size() != 1) return std::nullopt;
        return place_path(places.list()[0], env_.start);
    }
    std::vector<std::string> args;
    for (size_t k = 1; k < f.size(); ++k) args.push_back(f[k].value);
    // sh's echo reads escapes its own way; bash's reads them as with -e
    // once xpg_echo may be on (a later -E still turns them off).
    if (name == "echo") {
        if (!in_bash()) return std::nullopt;
        if (echo_escapes_) args.insert(args.begin(), "-e");
        return echo_output(args);
    }
    if (name == "printf") return printf_output(args);
    // The programs below are found in PATH: one the line changed may find
    // another file of that name (the project's own), whose output is its own.
    if (!finds_program_as_started(name)) return std::nullopt;
    if (name == "dirname" || name == "basename") return path_part_output(name, args);
    // A list's file, where the text is read as a list (a `for` list, what xargs or `while read` reads).
    if (name == "cat" && args.size() == 1 && !args[0].starts_with('-') && reading_lists_ > 0)
        return list_file_text(args[0], places);
    if (name == "git" && args.size() == 2 && args[0] == "rev-parse" && args[1] == "--show-toplevel") {
        // Where git finds the repository, the environment naming none.
        for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                              "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"})
            if (env_.variables.contains(v) || state_.variables.contains(v) || opaque_) return std::nullopt;
        // A command before it may have changed the repository's configuration.
        if (files_changed_) return std::nullopt;
        if (places.list().size() != 1) return std::nullopt;
        auto folder = place_path(places.list()[0], env_.start);
        if (!folder) return std::nullopt;
        auto top = work_tree_top(*folder);
        if (!top) return std::nullopt;
        return *top + "\n";
    }
    return std::nullopt;
}

bool ShellExpander::finds_program_as_started(std::string_view program) const {
    const Exported now = exported("PATH");
    const auto it = env_.variables.find("PATH");
    const std::optional<std::string> before =
        it == env_.variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    if (!now.known || (!now.set && before)) return false;
    std::optional<std::optional<fs::path>> original;  // looked up when first needed
    for (const std::string& path : now.values) {
        if (before && path == *before) continue;
        // bash reads an empty or relative entry from the folder it stands in.
        for (const auto& entry : text::split(path, ':'))
            if (entry.empty() || entry[0] != '/') return false;
        if (!original) original = platform::find_program(program, before);
        const auto found = platform::find_program(program, path);
        if (found.has_value() != original->has_value()) return false;
        std::error_code ec;
        if (found && !fs::equivalent(*found, **original, ec)) return false;
    }
    return true;
}

std::optional<std::string> ShellExpander::path_part_output(std::string_view program,
                                                           const std::vector<std::string>& args) {
    // Each name as the coreutils program prints it: no option but `--`
    // (the rest of their options change what is printed or how it ends).
    std::vector<std::string> names = args;
    if (!names.empty() && names[0] == "--") names.erase(names.begin());
    if (names.empty() || std::any_of(names.begin(), names.end(), [](const std::string& a) {
            return a.starts_with('-') || a.find(kUnknownPart) != std::string::npos;
        }))
        return std::nullopt;
    const auto trimmed = [](std::string_view v) {
        while (v.size() > 1 && v.ends_with('/')) v.remove_suffix(1);
        return v;
    };
    if (program == "basename") {
        if (names.size() > 2) return std::nullopt;  // NAME SUFFIX at most
        std::string_view v = trimmed(names[0]);
        if (v != "/") v = v.substr(v.rfind('/') + 1);
        std::string out(v);
        if (names.size() == 2 && out.size() > names[1].size() && out.ends_with(names[1]))
            out.resize(out.size() - names[1].size());
        return out + "\n";
    }
    std::string out;
    for (const auto& name : names) {
        std::string_view v = trimmed(name);
        const size_t slash = v.rfind('/');
        if (slash == std::string_view::npos) {
            out += ".\n";
            continue;
        }
        v = trimmed(v.substr(0, slash));
        out += (v.empty() ? std::string("/") : std::string(v)) + "\n";
    }
    return out;
}

std::optional<std::string> ShellExpander::list_file_text(const std::string& name, const Places& places) const {
    if (files_changed_ || opaque_ || name.empty() || name.find(kUnknownPart) != std::string::npos ||
        places.list().size() != 1 || env_.start.empty())
        return std::nullopt;
    auto folder = place_path(places.list()[0], env_.start);
    if (!folder) return std::nullopt;
    const std::string path = name.starts_with('/') ? name : *folder + "/" + name;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
    // Below the starting folder as the kernel reaches it, links on the way followed.
    const std::string start = resolve_like_kernel(env_.start.native() + "/", "/");
    const std::string real = resolve_like_kernel(path, "/");
    if (!real.starts_with(start.ends_with('/') ? start : start + "/")) return std::nullopt;
    auto text = ::brenwick::fs::read_regular_file(path, kMaxListFileBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> ShellExpander::printed_text(const ShellCommand& c, const Places& places) {
    return only_one(printed_texts(c, places));
}

std::optional<std::string> ShellExpander::printed_text(const ShellList& list, const Places& places) {
    return only_one(printed_texts(list, places));
}

std::optional<std::string> ShellExpander::only_one(std::optional<std::vector<std::string>> texts) {
    if (!texts || texts->size() != 1) return std::nullopt;
    return std::move(texts->front());
}

namespace {

// One backslash escape at text[i] (the backslash) as echo -e or printf
// decode it: the bytes it stands for and where the text goes on. None for
// escapes whose output is not followed (\u, \U).
struct Escape {
    std::string out;
    size_t next = 0;
    bool stop = false;  // \c: nothing more is printed
};

std::optional<Escape> decode_escape(std::string_view text, size_t i, bool echo) {
    if (i + 1 >= text.size()) return Escape{"\\", i + 1, false};
    const char c = text[i + 1];
    auto digits = [&](size_t from, size_t most, int base) {
        size_t j = from;
        int value = 0;
        while (j < text.size() && j - from < most) {
            const char d = text[j];
            int v = -1;
            if (d >= '0' && d <= '7') v = d - '0';
            else if (base == 16 && d >= '8' && d <= '9') v = d - '0';
            else if (base == 16 && d >= 'a' && d <= 'f') v = d - 'a' + 10;
            else if (base == 16 && d >= 'A' && d <= 'F') v = d - 'A' + 10;
            if (v < 0) break;
            value = value * base + v;
            ++j;
        }
        return std::pair<int, size_t>{value, j};
    };
    static constexpr std::string_view simple = "abefnrtv\\";
    static constexpr std::string_view meaning = "\a\b\x1b\f\n\r\t\v\\";
    if (const size_t at = simple.find(c); at != std::string_view::npos)
        return Escape{std::string(1, meaning[at]), i + 2};
    if (c == 'E') return Escape{"\x1b", i + 2};
    if (c == 'c') return Escape{"", i + 2, true};
    if (c == 'u' || c == 'U') return std::nullopt;
    if (c == 'x') {
        auto [v, j] = digits(i + 2, 2, 16);
        if (j == i + 2) return Escape{"\\x", i + 2};
        return Escape{std::string(1, static_cast<char>(v)), j};
    }
    if (echo && c == '0') {
        auto [v, j] = digits(i + 2, 3, 8);
        return Escape{std::string(1, static_cast<char>(v)), j};
    }
    if (!echo && c >= '0' && c <= '7') {
        auto [v, j] = digits(i + 1, 3, 8);
        return Escape{std::string(1, static_cast<char>(v)), j};
    }
    if (!echo && (c == '"' || c == '\'' || c == '?')) return Escape{std::string(1, c), i + 2};
    return Escape{std::string("\\") + c, i + 2};
}

// Text with its escapes decoded; `stopped` is set at a \c.
std::optional<std::string> decoded(std::string_view text, bool echo, bool& stopped) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        auto e = decode_escape(text, i, echo);
        if (!e) return std::nullopt;
        out += e->out;
        if (e->stop) {
            stopped = true;
            return out;
        }
        i = e->next;
    }
    return out;
}

}  // namespace

std::optional<std::string> ShellExpander::echo_output(const std::vector<std::string>& args) {
    // bash's echo: leading words made only of n, e and E are its options.
    bool newline = true, escapes = false;
    size_t k = 0;
    for (; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
        for (char c : std::string_view(a).substr(1)) {
            if (c == 'n') newline = false;
            else escapes = c == 'e';
        }
    }
    std::string out;
    for (size_t j = k; j < args.size(); ++j) {
        if (j > k) out += ' ';
        if (!escapes) {
            out += args[j];
            continue;
        }
        bool stopped = false;
        auto d = decoded(args[j], true, stopped);
        if (!d) return std::nullopt;
        out += *d;
        if (stopped) return out;
    }
    if (newline) out += '\n';
    return out;
}

std::optional<std::string> ShellExpander::printf_output(const std::vector<std::string>& args) {
    size_t k = 0;
    if (k < args.size() && args[k] == "--") ++k;
    if (k >= args.size() || args[k].starts_with('-')) return std::nullopt;  // -v NAME prints nothing here
    const std::string& format = args[k++];
    // Only %s and %% are followed; the format is used again while arguments remain.
    std::string out;
    bool again = false;
    do {
        bool used = false;
        for (size_t i = 0; i < format.size();) {
            const char c = format[i];
            if (c == '\\') {
                auto e = decode_escape(format, i, false);
                if (!e || e->stop) return std::nullopt;
                out += e->out;
                i = e->next;
                continue;
            }
            if (c != '%') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 < format.size() && format[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            if (i + 1 >= format.size() || format[i + 1] != 's') return std::nullopt;
            if (k < args.size()) out += args[k++];
            used = true;
            i += 2;
            if (out.size() > kMaxKnownValue) return std::nullopt;
        }
        again = used && k < args.size();
    } while (again);
    return out;
}

}  // namespace brenwick::security
