/*
 * Predicts, without running a line, the fields a shell would make of its words, keeping several
 * possible outcomes side by side and marking what cannot be told as unknown. `expand_words` gives
 * each word to a `WordExpansion`, which expands braces, reads the parsed parts into one or more
 * readings, splits them into fields and matches patterns against the folders on disk; the readings
 * of the words are then multiplied together. Variables are held as lists of alternatives, which
 * `assign`, `builtin` and `changed_directory` write and `lookup` reads back, falling back to the
 * places and the environment. Words must arrive in the order the shell would take them, since
 * `${x:=v}` changes what later words see. Changes made between `enter_subshell` and
 * `leave_subshell` are logged and undone.
 */
#include "security/shell_expand.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/folders.hpp"
#include "util/text.hpp"

namespace brenwick::security {

namespace {

namespace fs = std::filesystem;

// Unquoted values are cut at these characters in `add_value`, whatever the script has stored under
// IFS.
constexpr std::string_view kDefaultIfs = " \t\n";
// Parameter operands nest (${a:-${b:-…}}); past this they are unknown.
constexpr size_t kMaxOperandDepth = 8;
// Values trimmed by a pattern (${x%/}) are at most this long; longer ones
// are unknown (trying every length costs the square of it).
constexpr size_t kMaxTrimmedValue = 4096;

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
// An empty string is not a number here, so a caller may hand a string that passes straight to
// `std::stoul`.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// `]` is left out because it means something only after an opening `[`; `Building::add` escapes it
// separately when quoted.
bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// A field as it is being put together: its value, the same text as a
// pathname pattern (quoted pattern characters escaped) and what is known.
struct Building {
    std::string value;
    // For `"a*"*.c` the value is `a**.c`, the pattern is `a\**.c` and `first_glob` is 2: the
    // quoted star is escaped, the unquoted one is marked.
    std::string pattern;
    size_t first_glob = std::string::npos;  // in `value`: where its first active glob character is
    bool known = true;
    bool keep = false;  // a quoted part was met: an empty field still counts
    // An unknown field never counts as empty, so `finish` cannot drop it and lose the fact that
    // something may stand there.
    bool empty() const { return value.empty() && !keep && known; }
    void add(std::string_view text, bool quoted) {
        // Text with no pattern character to escape or mark is added whole.
        if (text.find_first_of(quoted ? "*?[]\\" : "*?[@+!") == std::string_view::npos) {
            // `keep` is set even when the quoted text is empty, which is how `""` still yields a
            // field while an unset unquoted `$x` yields none.
            value.append(text);
            pattern.append(text);
            if (quoted) keep = true;
            return;
        }
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // @( +( !( open an extended pattern.
            const bool extended = (c == '@' || c == '+' || c == '!') && i + 1 < text.size() && text[i + 1] == '(';
            if (quoted && (is_glob_char(c) || c == ']' || c == '\\')) {
                // The backslash goes into the pattern alone. `value` must stay the text the
                // command would receive, and the matcher needs to see that this character is
                // literal.
                pattern += '\\';
            } else if (!quoted && (is_glob_char(c) || extended) && first_glob == std::string::npos) {
                // Taken before the character is appended, so it is the character's own index in
                // `value`. Later pattern characters leave it alone, because `readings_of` cuts the
                // fixed prefix at the first one.
                first_glob = value.size();
            }
            pattern += c;
            value += c;
        }
        if (quoted) keep = true;
    }
};

// One possible outcome of a word: the fields already closed and the one still being built. Text is
// added to `cur`, and `finish` must be called once more at the end or the last field is lost.
struct Reading {
    std::vector<Building> done;
    Building cur;
    void finish() {
        // Dropping empty fields here is what makes a run of blanks in an unquoted value act as a
        // single separator.
        if (!cur.empty()) done.push_back(std::move(cur));
        cur = Building{};
    }
};

// A parameter's value for one reading.
struct ParamValue {
    bool known = true;
    // With `known` true and `set` false the parameter is certainly unset, which `${x-y}` must tell
    // apart from a value that cannot be determined.
    bool set = false;
    // A plain variable has one element; an array or the positional parameters have one for each
    // item, possibly none.
    std::vector<std::string> elements;
    bool separate = false;  // "$@" and "${a[@]}": each element its own field when quoted

    static ParamValue unknown() { return ParamValue{false, false, {}, false}; }
    static ParamValue unset() { return ParamValue{true, false, {}, false}; }
    static ParamValue of(std::string v) { return ParamValue{true, true, {std::move(v)}, false}; }
};

std::string joined(const std::vector<std::string>& v, std::string_view sep) { return text::join(v, sep); }

// Unescapes a pattern's literal text.
std::string unescape(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as a character of its own.
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        out += p[i];
    }
    return out;
}

// Tells a path component that needs a folder listing from one that is a plain name. Escaped
// characters are stepped over, so `a\*b` counts as plain.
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
bool class_matches(std::string_view pat, size_t p, char c, size_t& next, bool& is_class) {
    size_t q = p + 1;
    // Both `!` and `^` negate, so `[!a-c]` matches `d`: the range a to c does not contain it,
    // `found` stays false, and the last line turns that into a match.
    const bool negated = q < pat.size() && (pat[q] == '!' || pat[q] == '^');
    if (negated) ++q;
    // A `]` in the first position is a member of the class and not its end, so `[]a]` holds `]`
    // and `a`.
    const size_t first = q;
    bool found = false;
    for (; q < pat.size() && (pat[q] != ']' || q == first); ++q) {
        char lo = pat[q];
        if (lo == '\\' && q + 1 < pat.size()) lo = pat[++q];
        // A range needs a character after the `-` other than the closing `]`; in `[a-]` the `-` is
        // therefore an ordinary member.
        if (q + 2 < pat.size() && pat[q + 1] == '-' && pat[q + 2] != ']') {
            char hi = pat[q + 2];
            found = found || (c >= lo && c <= hi);
            q += 2;
        } else {
            found = found || c == lo;
        }
    }
    // The loop stops either at the closing bracket or at the end of the pattern. In the second
    // case the text was no class, so only the `[` is consumed and it must equal `c`.
    is_class = q < pat.size();
    next = is_class ? q + 1 : p + 1;
    return is_class ? found != negated : c == '[';
}

// The first `kMaxFolderEntries` entries of `folder` in the order the
// system lists them, none when it cannot be opened; listed once per walk.
const std::optional<std::vector<std::string>>& folder_entries(const std::string& folder,
                                                              FolderListings& listings) {
    auto found = listings.find(folder);
    // A folder that could not be opened is remembered as well, as an empty optional, so it is not
    // tried again for later patterns.
    if (found != listings.end()) return found->second;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) return listings.emplace(folder, std::nullopt).first->second;
    std::vector<std::string> names;
    // `directory_iterator` leaves out `.` and `..`, so they are never among the names. The count
    // stops the walk in very large folders.
    for (size_t seen = 0; it != fs::directory_iterator() && seen < kMaxFolderEntries; it.increment(ec), ++seen) {
        if (ec) break;
        names.push_back(it->path().filename().native());
    }
    return listings.emplace(folder, std::move(names)).first->second;
}

// Lists the entries of `folder` that a pattern component matches.
void matching_entries(const std::string& folder, std::string_view component, std::vector<std::string>& out,
                      size_t& listed, FolderListings& listings) {
    const auto& entries = folder_entries(folder, listings);
    if (!entries) return;
    // Hidden names take part only when the pattern itself begins with a dot, plain or escaped; `*`
    // alone must not bring in `.git`.
    const bool dot_allowed = component.starts_with('.') || component.starts_with("\\.");
    std::vector<std::string> names;
    for (const std::string& name : *entries) {
        if (name.starts_with('.') && !dot_allowed) continue;
        if (pattern_component_matches(component, name)) names.push_back(name);
    }
    // Counted after the early return, so a folder that cannot be opened does not use up the limit
    // checked in `expand_pathname`. A listing taken from `listings` counts like a new one.
    ++listed;
    // The listing order is up to the file system. Sorting by bytes makes the fields come out in a
    // fixed order.
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(std::move(n));
}

// Pathname expansion of `pattern` (escaped as `Building::pattern`) from `cwd`.
// `complete` is cleared when the bounds cut it short.
std::vector<std::string> expand_pathname(std::string_view pattern, const std::optional<std::string>& cwd,
                                         bool& complete, FolderListings& listings) {
    complete = true;
    const bool absolute = pattern.starts_with('/');
    // A relative pattern has no folder to start from. The empty result makes `readings_of` keep
    // the field as an unexpanded pattern.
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
    for (size_t k = 0; k < components.size(); ++k) {
        const std::string& comp = components[k];
        const bool last = k + 1 == components.size();
        std::vector<std::pair<std::string, std::string>> next;
        if (comp.empty()) {
            if (!last) continue;  // a run of '/'
            for (auto& [shown, folder] : candidates) {  // a trailing '/': folders only
                std::error_code ec;
                // `is_directory` follows links, so a link to a folder passes too.
                if (fs::is_directory(folder, ec)) next.emplace_back(shown, folder);
            }
            candidates = std::move(next);
            break;
        }
        for (auto& [shown, folder] : candidates) {
            std::string lead = shown.empty() || shown.ends_with('/') ? shown : shown + "/";
            std::string base = folder.ends_with('/') ? folder : folder + "/";
            // A plain component is joined on without looking at the disk. Whether the path exists
            // is settled once, by the check at the end.
            if (!has_active_glob(comp)) {
                std::string name = unescape(comp);
                next.emplace_back(lead + name, base + name);
                continue;
            }
            // Candidates collected so far are still carried on. Clearing `complete` tells the
            // caller that the result is a part, so it keeps the pattern beside the matches.
            if (listed >= kMaxPatternFolders) {
                complete = false;
                break;
            }
            std::vector<std::string> names;
            matching_entries(folder, comp, names, listed, listings);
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
    for (auto& [shown, folder] : candidates) {
        std::error_code ec;
        if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) out.push_back(shown);
    }
    return out;
}

}  // namespace

bool pattern_component_matches(std::string_view pat, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            // A new star replaces the old one. Going back to the latest star is enough, since
            // giving an earlier one more text could not open any match the later one cannot reach.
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
                // An escaped character matches only itself and takes two places in the pattern. A
                // lone backslash at the end falls to the plain comparison below.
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
        // The latest star takes in one more character and matching starts again behind it. `a*bc`
        // against `abbc` fails at the second `b`, resumes with `mark` at 2, and then matches `bc`.
        p = star;
        n = ++mark;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Any stars left over match the empty string, so the pattern matches when nothing but stars
    // remained.
    return p == pat.size();
}

// Turns a raw word into its brace alternatives, from left to right; text without a list comes back
// as a single entry. It works on the source text, quotes included, because braces are expanded
// before quotes and parameters are looked at. The caller has to parse each result again.
std::vector<std::string> brace_expand_text(std::string_view text) {
    // Which bytes are plain shell text, where a brace list may be.
    std::vector<bool> active(text.size(), false);
    {
        bool sq = false, dq = false;
        int nest = 0;  // inside $( ), ${ } or ` `
        bool bq = false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            // Tested before the backslash, because a backslash inside single quotes is an ordinary
            // character.
            if (sq) {
                sq = c != '\'';
                continue;
            }
            if (c == '\\') {
                // Skips the escaped character as well, so both it and the backslash stay inactive
                // and `\{a,b}` opens no list.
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
                // Steps over `$` and its bracket, so the comma in `${x:-a,b}` cannot be taken for
                // one that separates alternatives.
                ++nest;
                ++i;
                continue;
            }
            if (nest > 0) {
                // Round and curly brackets share a single counter, which needs only the depth and
                // not the kind of bracket.
                if (c == '{' || c == '(') ++nest;
                if (c == '}' || c == ')') --nest;
                continue;
            }
            // Inside double quotes a character stays inactive. The quote characters themselves
            // never reach this line, so they are inactive too.
            active[i] = !dq;
        }
    }
    std::vector<std::string> out;
    struct Job {
        std::string text;
        std::vector<bool> active;
    };
    std::vector<Job> stack = {{std::string(text), active}};
    size_t steps = 0;
    // Both bounds are needed: `out` limits the finished texts, and `steps` limits the work on
    // texts that keep expanding before any is finished. Jobs still on the stack when a bound is
    // met are dropped.
    while (!stack.empty() && out.size() < kMaxWalkFields && ++steps < 4 * kMaxWalkFields) {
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
                // The test uses the depth before the decrement, so an inner `}` lowers `nest`
                // while the one at depth zero closes the list. In `a{b,{c,d}}` the inner pair is
                // passed over, the outer list ends at index 9, and only the comma at index 3 is
                // recorded.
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
                    // Spans leave out the commas. For `a{b,{c,d}}` they are [2,3) and [4,9),
                    // giving `ab` and `a{c,d}`; the second goes back on the stack and becomes `ac`
                    // and `ad`.
                    spans.emplace_back(from, c);
                    from = c + 1;
                }
                spans.emplace_back(from, close);
            } else if (inner.size() == 4 && inner[1] == '.' && inner[2] == '.') {
                const char lo = std::min(inner[0], inner[3]), hi = std::max(inner[0], inner[3]);
                // `ch` is an int so that it can step past the largest `char` value; a `char`
                // counter could never exceed `hi` there and the loop would not end on its own.
                for (int ch = lo; ch <= hi && generated.size() < kMaxWalkFields; ++ch)
                    generated.emplace_back(1, static_cast<char>(ch));
            } else {
                continue;  // not a list: the braces stand for themselves
            }
            expanded = true;
            const std::string prefix = v.substr(0, open), suffix = v.substr(close + 1);
            std::vector<bool> pa(job.active.begin(), job.active.begin() + static_cast<std::ptrdiff_t>(open));
            std::vector<bool> sa(job.active.begin() + static_cast<std::ptrdiff_t>(close + 1), job.active.end());
            std::vector<Job> made;
            for (auto [from, to] : spans) {
                // Text and flags are cut and joined in the same way, so `j.active` has one entry
                // for each character of `j.text`. Without the flags a quoted brace in an
                // alternative would be taken for a list on the next round.
                Job j{prefix + v.substr(from, to - from) + suffix, pa};
                j.active.insert(j.active.end(), job.active.begin() + static_cast<std::ptrdiff_t>(from),
                                job.active.begin() + static_cast<std::ptrdiff_t>(to));
                j.active.insert(j.active.end(), sa.begin(), sa.end());
                made.push_back(std::move(j));
            }
            for (auto& g : generated) {
                Job j{prefix + g + suffix, pa};
                // The generated character is one character long and gets one inactive flag, so it
                // cannot itself open, close or separate a list.
                j.active.push_back(false);
                j.active.insert(j.active.end(), sa.begin(), sa.end());
                made.push_back(std::move(j));
            }
            // Pushed last to first, because the stack hands back the latest entry first. The
            // finished texts then come out in the order they were written.
            for (auto it = made.rbegin(); it != made.rend(); ++it) stack.push_back(std::move(*it));
        }
        if (!expanded) out.push_back(v);
    }
    if (out.empty()) out.emplace_back(text);
    return out;
}

// Turns a place into a path. A workspace place is relative to `start` and has no path without it;
// an absolute one begins from nothing; any other kind has no path that can be named.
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
        // The check keeps a `start` of `/` or one ending in a slash from producing a double slash.
        if (!out.ends_with('/')) out += '/';
        out += c;
    }
    // Reached by an absolute place without components, which is the root folder.
    if (out.empty()) out = "/";
    return out;
}

// Resolves links in the folders of a path but leaves the last component alone, unless the path is
// written so that the last one is followed too. If `/w/link` is a link, it stays `/w/link`, while
// `/w/link/` becomes the link's target. Without a folder to start from, a relative path comes back
// unchanged.
std::string resolve_like_kernel(std::string_view path, const std::string& from) {
    fs::path p(path);
    if (p.is_relative()) {
        if (from.empty()) return std::string(path);
        p = fs::path(from) / p;
    }
    // Read from the path as it was given, because the trailing slashes are removed before the
    // resolving starts.
    const bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..") || path == "." ||
                          path == "..";
    std::error_code ec;
    std::string s = p.native();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    fs::path q(s);
    fs::path resolved;
    if (trailing || q.filename() == "." || q.filename() == "..") {
        // `weakly_canonical` accepts a path whose end does not exist: it resolves the part that
        // does and tidies the rest as text.
        resolved = fs::weakly_canonical(q, ec);
    } else {
        fs::path parent = fs::weakly_canonical(q.parent_path(), ec);
        resolved = ec ? q.lexically_normal() : parent / q.filename();
    }
    // If the file system reports an error, the result is the path with `.` and `..` removed by
    // text alone, with no links resolved.
    if (ec) resolved = q.lexically_normal();
    std::string out = resolved.native();
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}

// --- the expander -------------------------------------------------------

// One word's expansion against the expander's state.
class WordExpansion {
public:
    WordExpansion(ShellExpander& x, const Places& places, size_t depth) : x_(x), places_(places), depth_(depth) {}

    // The readings of one word: each a list of fields.
    std::vector<std::vector<WalkField>> word(const ShellWord& w, size_t index, bool split_and_glob) {
        std::vector<std::vector<WalkField>> out;
        std::vector<std::string> texts;
        // Assignments and operands come with `split_and_glob` false and are never brace expanded.
        // The search for `{` spares ordinary words the scan.
        if (split_and_glob && w.text.find('{') != std::string::npos) texts = brace_expand_text(w.text);
        if (texts.size() <= 1) {
            out = readings_of(w, index, split_and_glob);
        } else {
            // Each brace alternative is a word of its own, read again.
            std::vector<WalkField> all;
            bool single = true;
            for (const auto& t : texts) {
                ShellScript s = parse_shell(t);
                const ShellWord* alt = first_word(s);
                if (!alt) continue;
                // The original word's index is passed on, so every field can be traced back to the
                // word in the command that it came from.
                auto r = readings_of(*alt, index, true);
                // Alternatives are laid one after another in a single reading, so one with several
                // readings of its own cannot be represented. Its first reading is kept and an
                // unknown field is added below to stand for the others.
                if (r.size() != 1) single = false;
                if (!r.empty())
                    for (auto& f : r[0]) all.push_back(std::move(f));
            }
            for (auto& f : all) f.written = w.value;
            out.push_back(std::move(all));
            if (!single) out.back().push_back(unknown_field(w, index));
        }
        return out;
    }

    static const ShellWord* first_word(const ShellScript& s) {
        if (s.list.items.empty() || s.list.items[0].pipelines.empty() ||
            s.list.items[0].pipelines[0].commands.empty())
            return nullptr;
        const ShellCommand& c = s.list.items[0].pipelines[0].commands[0];
        if (!c.words.empty()) return &c.words[0];
        // Text such as `a=b` is parsed as an assignment with no command word. Operands and brace
        // alternatives can look like that, so it is accepted as well. The pointer refers into `s`,
        // which must outlive its use.
        if (!c.assignments.empty()) return &c.assignments[0];
        return nullptr;
    }

    static WalkField unknown_field(const ShellWord& w, size_t index) {
        WalkField f;
        // The word as written stands in for the value, and `known` set to false tells readers not
        // to take it for the real one.
        f.value = w.value;
        f.written = w.value;
        f.word = index;
        f.known = false;
        return f;
    }

    // The value parts of a word from `from` (part index) and `offset` in it,
    // as one field per reading (assignment values: no splitting, no patterns).
    std::vector<ParamValue> joined_value(const ShellWord& w, size_t from, size_t offset) {
        // `from` and `offset` let `assign` begin just after the `=`. When `from` lies beyond the
        // last part, as with `x=`, no part is added and the one reading gives a known empty
        // string.
        std::vector<Reading> rs(1);
        append_parts(rs, w, from, offset, /*split=*/false, /*tilde=*/true);
        std::vector<ParamValue> out;
        for (auto& r : rs) {
            ParamValue v;
            v.set = true;
            v.known = r.cur.known;
            for (auto& d : r.done) v.known = v.known && d.known;
            std::string s;
            for (auto& d : r.done) s += d.value;
            s += r.cur.value;
            v.elements.push_back(std::move(s));
            out.push_back(std::move(v));
        }
        return out;
    }

private:
    ShellExpander& x_;
    const Places& places_;
    // How many parameter operands enclose this word; `operand_values` raises it by one for each
    // level it enters.
    size_t depth_;

    std::vector<std::vector<WalkField>> readings_of(const ShellWord& w, size_t index, bool split_and_glob) {
        // Starts with one empty reading, not with none: `multiply` makes its results from the
        // readings already there, so an empty list would stay empty.
        std::vector<Reading> rs(1);
        append_parts(rs, w, 0, 0, split_and_glob, /*tilde=*/true);
        std::vector<std::vector<WalkField>> out;
        std::optional<std::string> cwd;  // read when a field is a pattern
        bool cwd_read = false;
        for (auto& r : rs) {
            r.finish();
            std::vector<WalkField> fields;
            for (auto& b : r.done) {
                if (fields.size() >= kMaxWalkFields) break;
                WalkField f;
                f.written = w.value;
                f.word = index;
                f.known = b.known;
                // A glob character that was quoted never sets `first_glob`, and an unknown value
                // has no text to match, so neither leads to a folder listing.
                const bool globbed = split_and_glob && b.known && b.first_glob != std::string::npos;
                if (!globbed) {
                    f.value = std::move(b.value);
                    fields.push_back(std::move(f));
                    continue;
                }
                f.value = b.value;
                f.from_pattern = true;
                f.pattern_prefix = b.value.substr(0, b.first_glob);
                if (!cwd_read) {
                    cwd = single_place();
                    cwd_read = true;
                }
                bool complete = true;
                std::vector<std::string> matches = expand_pathname(b.pattern, cwd, complete, x_.listings_);
                for (auto& m : matches) {
                    WalkField g = f;
                    g.value = std::move(m);
                    fields.push_back(std::move(g));
                }
                // The pattern is dropped only when its matches are the full answer. With no match,
                // or with a list cut short by the bounds, it is added after the matches with
                // `pattern` set, so readers know the field may stand for something else.
                if (!matches.empty() && complete) continue;
                f.pattern = true;
                fields.push_back(std::move(f));
            }
            out.push_back(std::move(fields));
        }
        return out;
    }

    std::optional<std::string> single_place() const {
        // With several possible places a relative pattern could match different files in each, so
        // it is not expanded at all.
        if (places_.list().size() != 1) return std::nullopt;
        return place_path(places_.list()[0], x_.env_.start);
    }

    // Adds a piece to every reading; `alternatives` multiply them.
    void multiply(std::vector<Reading>& rs, const std::vector<ParamValue>& alternatives, bool quoted, bool split) {
        std::vector<ParamValue> alts = alternatives;
        if (alts.empty()) alts.push_back(ParamValue::unknown());
        // Beyond the limit the alternatives shrink to one unknown, so the number of readings stays
        // as it was instead of growing with each part of the word.
        if (rs.size() * alts.size() > kMaxWordReadings) alts = {ParamValue::unknown()};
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

    static void add_value(Reading& r, const ParamValue& v, bool quoted, bool split) {
        if (!v.known) {
            r.cur.known = false;
            r.cur.value += "\x01";  // stands for what only running the line can tell
            return;
        }
        if (quoted || !split) {
            if (v.separate && quoted) {
                for (size_t k = 0; k < v.elements.size(); ++k) {
                    if (k > 0) {
                        // Set before closing, so that an empty element of `"$@"` still becomes a
                        // field. With the arguments `x` and `y`, `"a$@b"` gives `ax` and `yb`;
                        // with no arguments the loop does not run and nothing is added.
                        r.cur.keep = true;
                        r.finish();
                    }
                    r.cur.add(v.elements[k], true);
                }
                return;
            }
            // `"$*"` and other values in one piece end up here. An unset value joins to an empty
            // string, which still makes a field when quoted.
            r.cur.add(joined(v.elements, " "), quoted);
            return;
        }
        for (size_t k = 0; k < v.elements.size(); ++k) {
            if (k > 0) r.finish();
            // With `x` set to `a  b`, `p$x` gives `pa` and `b`: the first blank closes `pa`, and
            // the second closes an empty field, which is dropped.
            for (char c : v.elements[k]) {
                if (kDefaultIfs.find(c) != std::string_view::npos) {
                    r.finish();
                } else {
                    // Passed as unquoted, so a `*` inside a variable's value acts as a pattern, as
                    // it does in the shell.
                    r.cur.add(std::string_view(&c, 1), false);
                }
            }
        }
    }

    void add_literal(std::vector<Reading>& rs, std::string_view text, bool quoted) {
        for (auto& r : rs) r.cur.add(text, quoted);
    }

    void append_parts(std::vector<Reading>& rs, const ShellWord& w, size_t from, size_t offset, bool split,
                      bool tilde) {
        for (size_t k = from; k < w.parts.size(); ++k) {
            const ShellWordPart& part = w.parts[k];
            std::string_view text = part.text;
            // The offset applies to the first part alone. It is clamped because `substr` throws
            // when its start lies beyond the end.
            if (k == from) text = text.substr(std::min(offset, text.size()));
            switch (part.kind) {
                case ShellWordPart::Kind::Literal:
                    if (k == from && tilde && !part.quoted && text.starts_with('~')) {
                        const size_t slash = std::min(text.find('/'), text.size());
                        // The prefix must end at a slash or at the end of the word. In `~bob"x"`
                        // the name runs on into a quoted part, so the tilde stays literal.
                        const bool whole_prefix = slash < text.size() || k + 1 == w.parts.size();
                        if (whole_prefix) {
                            // For `~bob/x` the slash is at 4 and the name is the three characters
                            // after the tilde. The home folder is added as quoted text, so blanks
                            // or stars in it neither split nor match; the rest after it may still
                            // hold a pattern.
                            multiply(rs, tilde_value(text.substr(1, slash - 1)), true, false);
                            add_literal(rs, text.substr(slash), false);
                            break;
                        }
                    }
                    add_literal(rs, text, part.quoted);
                    break;
                case ShellWordPart::Kind::Parameter: multiply(rs, parameter(text), part.quoted, split); break;
                case ShellWordPart::Kind::Substitution: {
                    std::vector<ParamValue> alts;
                    if (part.substitution < w.substitution_lists.size() && depth_ < kMaxOperandDepth) {
                        const ShellList& l = w.substitution_lists[part.substitution];
                        // Handled apart from `printed_text`, which answers for a single place
                        // only. Reading PWD instead gives one alternative for each place.
                        if (is_pwd(l)) {
                            alts = values_of("PWD");
                        } else if (auto printed = x_.printed_text(l, places_)) {
                            while (printed->ends_with('\n')) printed->pop_back();
                            alts.push_back(ParamValue::of(*printed));
                        }
                    }
                    // `alts` is still empty when the output could not be worked out, and
                    // `multiply` turns that into an unknown.
                    multiply(rs, alts, part.quoted, split);
                    break;
                }
                case ShellWordPart::Kind::Process:
                    // The command receives a path and not the text the inner command prints. It
                    // goes in as quoted text, so it is never split or matched.
                    multiply(rs, {ParamValue::of("/dev/fd/63")}, true, false);
                    break;
                case ShellWordPart::Kind::Arithmetic:
                case ShellWordPart::Kind::Array: multiply(rs, {ParamValue::unknown()}, part.quoted, split); break;
            }
        }
    }

    // $(pwd): one value per place the command may stand in.
    static bool is_pwd(const ShellList& l) {
        if (l.items.size() != 1 || l.items[0].pipelines.size() != 1 || l.items[0].pipelines[0].commands.size() != 1)
            return false;
        const ShellCommand& c = l.items[0].pipelines[0].commands[0];
        // With an option or an argument the command has more than one word and goes through
        // `printed_text` instead.
        return c.kind == ShellCommand::Kind::Simple && c.words.size() == 1 && c.words[0].value == "pwd" &&
               !c.words[0].expands;
    }

    std::vector<ParamValue> tilde_value(std::string_view user) {
        if (user.empty()) {
            if (auto h = x_.home()) return {ParamValue::of(*h)};
            return {ParamValue::unknown()};
        }
        // `~+` and `~-` stand for the current and the previous folder, so they can have several
        // alternatives, like the variables they read.
        if (user == "+" || user == "-") {
            std::vector<ParamValue> alts = values_of(user == "+" ? "PWD" : "OLDPWD");
            for (auto& a : alts) {
                if (!a.set) a = ParamValue::unknown();  // unset: the word stays as written, not known here
            }
            return alts;
        }
        if (auto h = platform::user_home(std::string(user))) return {ParamValue::of(h->native())};
        return {ParamValue::of("~" + std::string(user))};  // no such user: the word stays as written
    }

    // `separate` starts out false here; `simple_parameter` turns it on for `@`, since only the way
    // a parameter is written decides that.
    std::vector<ParamValue> values_of(const std::string& name) {
        std::vector<ParamValue> out;
        for (const auto& a : x_.lookup(name, places_))
            out.push_back(ParamValue{a.known, a.set, a.elements, false});
        return out;
    }

    // $name, $1, $@, ${…}.
    std::vector<ParamValue> parameter(std::string_view text) {
        std::string_view body;
        // The closing brace is checked too, so the three characters removed are known to be `${`
        // and `}`.
        if (text.starts_with("${") && text.ends_with('}')) {
            body = text.substr(2, text.size() - 3);
        } else if (text.starts_with('$')) {
            return simple_parameter(std::string(text.substr(1)), "");
        } else {
            return {ParamValue::unknown()};
        }
        // `${#}` has a body of just `#` and passes this test, because it asks for the number of
        // arguments and not for a length.
        if (body.starts_with('#') && body.size() > 1) return {ParamValue::unknown()};  // a length
        if (body.starts_with('!')) return {ParamValue::unknown()};                      // indirection
        size_t i = 0;
        if (!body.empty() && is_name_start(body[0])) {
            while (i < body.size() && is_name_char(body[i])) ++i;
        } else if (!body.empty() && body[0] >= '0' && body[0] <= '9') {
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
        } else if (!body.empty()) {
            // A special parameter is exactly one character long, and whatever follows is an
            // operator or a subscript.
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
        // The colon makes an empty value count as unset. With `x` set but empty, `${x:-d}` gives
        // `d` while `${x-d}` gives the empty value.
        const bool colon = rest.starts_with(':');
        std::string_view op = rest.substr(colon ? 1 : 0, 1);
        // Replacements, substrings and changes of case are not worked out and give an unknown.
        if (op.empty() || !(op == "-" || op == "=" || op == "+" || op == "?")) return {ParamValue::unknown()};
        std::string_view operand = rest.substr(colon ? 2 : 1);
        std::vector<ParamValue> out;
        for (const auto& v : base) {
            if (!v.known) {
                out.push_back(v);
                continue;
            }
            const bool empty = !v.set || (colon && joined(v.elements, "").empty());
            // `+` is the reverse of the other operators: it uses the operand when there is a value
            // and gives nothing when there is none.
            const bool use_operand = op == "+" ? !empty : empty;
            if (op == "?") {
                out.push_back(v);
                continue;
            }
            if (!use_operand) {
                out.push_back(op == "+" ? ParamValue::unset() : v);
                continue;
            }
            for (auto& o : operand_values(operand)) out.push_back(std::move(o));
            // The assignment outlives this expansion, so a later `$x` sees it. Positional and
            // special parameters cannot be assigned this way and are passed over.
            if (op == "=" && !name.empty() && is_name_start(name[0])) {
                ShellExpander::Value stored;
                for (const auto& o : operand_values(operand))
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
        // A doubled operator asks for the longest match, and the operand then starts one character
        // later.
        const bool longest = rest.size() > 1 && rest[1] == rest[0];
        std::vector<ParamValue> patterns = operand_values(rest.substr(longest ? 2 : 1));
        // Trimming needs one definite pattern. With several possible ones, or an unknown one, the
        // result is unknown.
        if (patterns.size() != 1 || !patterns[0].known || patterns[0].elements.size() != 1)
            return {ParamValue::unknown()};
        const std::string& pattern = patterns[0].elements[0];
        std::vector<ParamValue> out;
        for (ParamValue v : base) {
            for (auto& e : v.elements) {
                if (!v.known || e.size() > kMaxTrimmedValue) {
                    v = ParamValue::unknown();
                    // Must follow the assignment at once: replacing `v` also replaces the element
                    // list this loop is walking, so `e` may not be touched again.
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

    std::vector<ParamValue> operand_values(std::string_view operand) {
        // Operands can nest through `parameter`, `trimmed` and back to here, so this check is what
        // ends the recursion.
        if (depth_ >= kMaxOperandDepth) return {ParamValue::unknown()};
        ShellScript s = parse_shell(std::string(operand));
        // `${x:-}` has an empty operand, which is a known empty string. The parser would yield no
        // word for it, and the next check would call it unknown.
        if (operand.empty()) return {ParamValue::of("")};
        const ShellWord* w = first_word(s);
        if (!w) return {ParamValue::unknown()};
        // The inner expansion shares the same expander, so an assignment made inside an operand is
        // visible outside it.
        WordExpansion inner(x_, places_, depth_ + 1);
        return inner.joined_value(*w, 0, 0);
    }

    std::vector<ParamValue> simple_parameter(const std::string& name, const std::string& subscript) {
        if (name.empty()) return {ParamValue::unknown()};
        if (name == "@" || name == "*") {
            std::vector<ParamValue> out = values_of("@");
            // `@` and `*` hold the same elements and differ only in whether a quoted use keeps
            // them apart.
            for (auto& v : out) v.separate = name == "@";
            return out;
        }
        if (name == "#") {
            std::vector<ParamValue> out = values_of("@");
            // The count is only as certain as the list it was taken from, so `known` is carried
            // over.
            for (auto& v : out) v = ParamValue{v.known, true, {std::to_string(v.elements.size())}, false};
            return out;
        }
        if (name == "0") return {ParamValue::of("bash")};
        if (is_digits(name)) {
            // Cutting the text to six digits keeps `std::stoul` from throwing on a very long
            // number.
            const size_t n = static_cast<size_t>(std::stoul(name.substr(0, 6)));
            std::vector<ParamValue> out = values_of("@");
            for (auto& v : out) {
                if (!v.known) continue;
                // Positions start at 1, so `$2` reads element 1. A position beyond the last
                // argument is unset and not unknown, which lets `${3:-d}` use its default.
                if (n >= 1 && n <= v.elements.size()) v.elements = {v.elements[n - 1]};
                else v = ParamValue::unset();
            }
            return out;
        }
        if (!is_name_start(name[0])) return {ParamValue::unknown()};  // $? $$ $! $-
        std::vector<ParamValue> out = values_of(name);
        for (auto& v : out) {
            if (!v.known || !v.set) continue;
            if (subscript.empty() || subscript == "0") {
                // An array named without a subscript gives its first element. An array with no
                // elements gives an empty string here.
                v.elements = {v.elements.empty() ? std::string() : v.elements[0]};
            } else if (subscript == "@" || subscript == "*") {
                v.separate = subscript == "@";
            } else if (is_digits(subscript)) {
                const size_t n = static_cast<size_t>(std::stoul(subscript.substr(0, 6)));
                // Array subscripts start at 0, unlike positional parameters.
                if (n < v.elements.size()) v.elements = {v.elements[n]};
                else v = ParamValue::unset();
            } else {
                // A subscript that is itself an expression, such as `i+1`, is not evaluated.
                v = ParamValue::unknown();
            }
        }
        return out;
    }
};

ShellExpander::ShellExpander(const ShellEnvironment& env) : env_(env) {}

// Hands back the current length of the undo log as the mark to return to. While a scope is open,
// `set_variable` logs every change; scopes must be left in the reverse order of entering them.
ExpansionScope ShellExpander::enter_subshell() {
    ++open_scopes_;
    return static_cast<ExpansionScope>(undo_.size());
}

void ShellExpander::leave_subshell(ExpansionScope scope) {
    // `None` stands for no scope having been entered, so the count of open scopes must stay
    // untouched as well.
    if (scope == ExpansionScope::None) return;
    const size_t mark = static_cast<size_t>(scope);
    // Undone from the newest entry to the oldest, so a variable changed twice inside the scope
    // ends with the value it had before the first change.
    while (undo_.size() > mark) {
        auto& [name, old] = undo_.back();
        // An entry without an old value means the variable was not in the table, so it is removed
        // and `lookup` falls back to the environment again.
        if (old) state_.variables[name] = std::move(*old);
        else state_.variables.erase(name);
        undo_.pop_back();
    }
    if (open_scopes_ > 0) --open_scopes_;
}

// Changes to the variables have to go through here to be undone later. Passing no value removes
// the entry, which is not the same as storing an unset alternative: after a removal `lookup` falls
// back to its other sources.
void ShellExpander::set_variable(const std::string& name, std::optional<Value> v) {
    auto it = state_.variables.find(name);
    if (open_scopes_ > 0) {
        // The old value is copied before the entry is changed or erased below.
        undo_.emplace_back(name, it == state_.variables.end() ? std::nullopt : std::optional<Value>(it->second));
    }
    if (!v) {
        if (it != state_.variables.end()) state_.variables.erase(it);
    } else if (it != state_.variables.end()) {
        it->second = std::move(*v);
    } else {
        state_.variables.emplace(name, std::move(*v));
    }
}

std::optional<std::string> ShellExpander::home() const {
    static const Places nowhere;
    for (const auto& a : lookup("HOME", nowhere)) {
        // The alternatives are taken in order, and the first that settles the matter wins; one
        // that is unknown before that means no answer. The login home is used when every
        // alternative is unset or has no elements.
        if (a.known && a.set && !a.elements.empty()) return a.elements[0];
        if (!a.known) return std::nullopt;
    }
    if (auto h = platform::login_home()) return h->native();
    return std::nullopt;
}

// Looks in the script's own variables first, then derives PWD from the places, then tries the
// environment. A stored unset alternative is found first and so hides an environment variable of
// the same name.
ShellExpander::Value ShellExpander::lookup(const std::string& name, const Places& places) const {
    if (auto it = state_.variables.find(name); it != state_.variables.end()) return it->second;
    if (name == "PWD") {
        Value v;
        for (const auto& w : places.list()) {
            auto p = place_path(w, env_.start);
            v.push_back(p ? Alternative{true, true, {*p}} : Alternative{false, false, {}});
            if (v.size() >= kMaxValueAlternatives) break;
        }
        // With no places PWD is treated like any other name and may come from the environment.
        if (!v.empty()) return v;
    }
    // Until `set` stores some, the positional parameters are known to be none, which is a definite
    // answer and not an unknown one.
    if (name == "@") return {Alternative{true, true, {}}};
    if (auto it = env_.variables.find(name); it != env_.variables.end()) return {Alternative{true, true, {it->second}}};
    return {Alternative{true, false, {}}};
}

// Gives a variable new alternatives. The steps depend on their order: appending joins old and new
// first, then a conditional change adds the old alternatives back, and the limit is applied to the
// whole list last.
void ShellExpander::store(const std::string& name, Value v, bool append) {
    static const Places nowhere;
    if (append) {
        Value old = lookup(name, nowhere);
        Value joined_values;
        for (const auto& o : old) {
            for (const auto& n : v) {
                Alternative a{o.known && n.known, true, o.elements};
                // An unset variable has no elements, and the `back()` on the next line needs one.
                // With `x` unset, `x+=b` therefore gives `b`; with `x` holding `a` it gives `ab`.
                if (a.elements.empty()) a.elements.emplace_back();
                a.elements.back() += n.elements.empty() ? std::string() : n.elements[0];
                joined_values.push_back(std::move(a));
            }
        }
        v = std::move(joined_values);
    }
    if (conditional_ > 0) {
        Value old = lookup(name, nowhere);
        // The command may not have run, so the former values stay possible. If `x` holds `a` and a
        // conditional command sets `b`, the list becomes `b`, `a`.
        for (auto& a : old) v.push_back(std::move(a));
    }
    if (v.size() > kMaxValueAlternatives) {
        // One slot is kept free for an unknown alternative, which stands for those cut off, so the
        // list never looks complete when it is not.
        v.resize(kMaxValueAlternatives - 1);
        v.push_back(Alternative{false, false, {}});
    }
    set_variable(name, std::move(v));
}

void ShellExpander::assign_unknown(const std::string& name) { store(name, {Alternative{false, false, {}}}, false); }

ShellExpander::Value ShellExpander::expand_assignment_value(const ShellWord& w, size_t part, size_t offset,
                                                            const Places& places) {
    Value out;
    if (part < w.parts.size() && w.parts[part].kind == ShellWordPart::Kind::Array) {
        const std::string& t = w.parts[part].text;
        // The part's text includes its round brackets, and one character is taken off each end.
        std::string inner = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
        ShellScript s = parse_shell(inner);
        std::vector<ShellWord> words;
        for (const auto& item : s.list.items)
            for (const auto& p : item.pipelines)
                for (const auto& c : p.commands) {
                    // An array item such as `a=1` is parsed as an assignment, and items on
                    // separate lines become separate commands, so both kinds of word are gathered
                    // from every command.
                    for (const auto& a : c.assignments) words.push_back(a);
                    for (const auto& wd : c.words) words.push_back(wd);
                }
        // Array items are split and matched like command words, which a plain value is not. Each
        // reading of the whole list becomes one alternative.
        for (auto& fields : expand_words(words, places)) {
            Alternative a{true, true, {}};
            for (auto& f : fields) {
                // A field still marked as a pattern may stand for any number of names, so the
                // array cannot count as known.
                a.known = a.known && f.known && !f.pattern;
                a.elements.push_back(f.value);
            }
            out.push_back(std::move(a));
        }
        return out;
    }
    WordExpansion e(*this, places, 0);
    for (auto& v : e.joined_value(w, part, offset)) out.push_back(Alternative{v.known, true, v.elements});
    return out;
}

void ShellExpander::assign(const ShellWord& a, const Places& places) {
    // The name must be plain text at the start of the word. A quoted or expanded start is no
    // assignment.
    if (a.parts.empty() || a.parts[0].kind != ShellWordPart::Kind::Literal || a.parts[0].quoted) return;
    const std::string& lead = a.parts[0].text;
    size_t eq = lead.find('=');
    std::string name;
    size_t i = 0;
    while (i < lead.size() && is_name_char(lead[i])) ++i;
    name = lead.substr(0, i);
    if (name.empty()) return;
    bool indexed = i < lead.size() && lead[i] == '[';
    if (eq == std::string::npos) {
        // NAME= followed by an array part.
        if (a.parts.size() < 2 || a.parts[1].kind != ShellWordPart::Kind::Array) return;
        store(name, expand_assignment_value(a, 1, 0, places), false);
        return;
    }
    // In `x+=ab` the `=` is at 2 with `+` before it, so the value starts at offset 3 and is
    // appended.
    const bool append = eq > 0 && lead[eq - 1] == '+';
    size_t part = 0, offset = eq + 1;
    // In `x="$y"` the first part ends with the `=`, so the value begins with the next part. For a
    // bare `x=` there is no such part, and the value comes out empty.
    if (offset >= lead.size()) {
        part = 1;
        offset = 0;
    }
    Value v = expand_assignment_value(a, part, offset, places);
    if (indexed) {
        // One element of an array: the array may now hold it among the rest.
        ++conditional_;
        store(name, std::move(v), false);
        --conditional_;
        return;
    }
    store(name, std::move(v), append);
}

// Applies what a builtin does to variables. `i` is the index in `fields` of the command's name,
// and the arguments follow it.
void ShellExpander::builtin(const ShellCommand& c, const std::vector<WalkField>& fields, size_t i,
                            const Places& places) {
    const std::string_view name = command_base_name(fields[i].value);
    if (name == "set") {
        size_t k = i + 1;
        bool positional = false;
        // `set --` with nothing after it still counts as positional and empties the list, while
        // `set -x` leaves the arguments alone.
        if (k < fields.size() && fields[k].value == "--") {
            ++k;
            positional = true;
        } else if (k < fields.size() && !fields[k].value.starts_with('-') && !fields[k].value.starts_with('+')) {
            positional = true;
        }
        if (!positional) return;
        Alternative a{true, true, {}};
        for (; k < fields.size(); ++k) {
            a.known = a.known && fields[k].known;
            a.elements.push_back(fields[k].value);
        }
        store("@", {a}, false);
        return;
    }
    if (name == "unset") {
        for (size_t k = i + 1; k < fields.size(); ++k) {
            // Stores an unset alternative instead of removing the entry, because a removal would
            // let the environment's value show through. Going through `store` also keeps the old
            // value possible when the command may not run.
            if (!fields[k].value.starts_with('-')) store(fields[k].value, {Alternative{true, false, {}}}, false);
        }
        return;
    }
    if (name == "read" || name == "printf") {
        for (size_t k = i + 1; k < fields.size(); ++k) {
            const std::string& v = fields[k].value;
            if (name == "printf" && v == "-v" && k + 1 < fields.size()) assign_unknown(fields[k + 1].value);
            // What `read` will receive cannot be told, so the variable becomes unknown and does
            // not keep a value that may no longer hold.
            if (name == "read" && !v.starts_with('-') && !v.empty() && is_name_start(v[0])) assign_unknown(v);
        }
        return;
    }
    // declare, typeset, local, export, readonly: NAME=value words are assignments.
    std::vector<size_t> seen;
    for (size_t k = i + 1; k < fields.size(); ++k) {
        const size_t w = fields[k].word;
        // One word can expand to several fields, and `seen` makes sure it is assigned once. The
        // word itself is used and not its fields, because `assign` reads values without splitting
        // them.
        if (w >= c.words.size() || std::find(seen.begin(), seen.end(), w) != seen.end()) continue;
        seen.push_back(w);
        const ShellWord& word = c.words[w];
        if (!word.value.starts_with('-') && word.value.find('=') != std::string::npos) assign(word, places);
    }
}

void ShellExpander::changed_directory(const Places& from, const Places& to) {
    Value old;
    for (const auto& w : from.list()) {
        auto p = place_path(w, env_.start);
        old.push_back(p ? Alternative{true, true, {*p}} : Alternative{false, false, {}});
    }
    // cd may fail: the old value stays possible.
    ++conditional_;
    store("OLDPWD", std::move(old), false);
    --conditional_;
    // A stored PWD would hide the places from `lookup` and keep naming the old folder.
    if (state_.variables.count("PWD")) set_variable("PWD", std::nullopt);  // follows the places again
    (void)to;
}

Places ShellExpander::previous_places(const Places& in) const {
    Places out;
    for (const auto& a : lookup("OLDPWD", in)) {
        // One alternative that is no definite absolute path makes the whole answer unknown, since
        // a shorter list would look complete.
        if (!a.known || !a.set || a.elements.empty() || !a.elements[0].starts_with('/')) return Places::unknown();
        Where w{Where::Kind::Absolute, {}};
        for (const auto& c : text::split(a.elements[0], '/'))
            if (!c.empty()) w.components.emplace_back(c);
        out.add(w);
    }
    return out.list().empty() ? Places::unknown() : out;
}

// Returns the possible field lists for a whole command. The readings of each word are combined
// freely with those of the others, so if `x` may be `a` or `b`, `$x $x` gives four readings, mixed
// ones included.
std::vector<std::vector<WalkField>> ShellExpander::expand_words(const std::vector<ShellWord>& words,
                                                                const Places& places) {
    std::vector<std::vector<WalkField>> readings(1);
    for (size_t k = 0; k < words.size(); ++k) {
        WordExpansion e(*this, places, 0);
        auto alts = e.word(words[k], k, true);
        // No readings at all would wipe out those collected so far, so the word is passed over. A
        // word that merely yields no fields has one empty reading and goes on normally.
        if (alts.empty()) continue;
        if (readings.size() * alts.size() > kMaxWordReadings) {
            // Too many ways to read the line: the word counts as unknown.
            alts = {{WordExpansion::unknown_field(words[k], k)}};
        }
        if (readings.size() == 1 && alts.size() == 1) {
            // One reading so far and one for this word (the common case):
            // its fields are added in place rather than the reading copied.
            std::vector<WalkField>& n = readings[0];
            for (auto& f : alts[0]) {
                // The limit on a reading's length holds here and in the copying loop below; fields
                // beyond it are left out.
                if (n.size() >= kMaxWalkFields * 4) break;
                n.push_back(std::move(f));
            }
            continue;
        }
        std::vector<std::vector<WalkField>> next;
        for (const auto& r : readings) {
            for (const auto& a : alts) {
                std::vector<WalkField> n = r;
                for (size_t f = 0; f < a.size() && n.size() < kMaxWalkFields * 4; ++f) n.push_back(a[f]);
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
    // Only the first reading is used. When it is not known, the caller gets the word as written.
    if (v.empty() || v[0].elements.empty()) return word.value;
    return v[0].known ? v[0].elements[0] : word.value;
}

std::optional<std::string> ShellExpander::printed_text(const ShellList& list, const Places& places) {
    if (list.items.empty()) return std::string();  // $() and `` print nothing
    // Sequences and pipes are not followed; the answer covers one command standing alone.
    if (list.items.size() != 1 || list.items[0].pipelines.size() != 1 ||
        list.items[0].pipelines[0].commands.size() != 1)
        return std::nullopt;
    return printed_text(list.items[0].pipelines[0].commands[0], places);
}

namespace {

// Whether a command's words are plain text whose first word names some
// program other than those whose output the walk knows: expanding them
// would change no state and tell nothing.
bool prints_nothing_known(const std::vector<ShellWord>& words) {
    // Needs at least one word, which the caller has checked.
    const ShellWord& first = words[0];
    // A name with a pattern, a tilde or a brace may turn out to be one of the three below, so it
    // has to be expanded before it is judged.
    if (first.glob || first.tilde || first.value.empty() || first.text.find('{') != std::string::npos) return false;
    if (first.value == "pwd" || first.value == "echo" || first.value == "printf") return false;
    return std::none_of(words.begin(), words.end(), [](const ShellWord& w) { return w.expands; });
}

}  // namespace

std::optional<std::string> ShellExpander::printed_text(const ShellCommand& c, const Places& places) {
    // A redirect may send the output elsewhere, so the text could not be relied on to reach the
    // substitution.
    if (c.kind != ShellCommand::Kind::Simple || c.words.empty() || !c.redirects.empty()) return std::nullopt;
    if (prints_nothing_known(c.words)) return std::nullopt;
    auto readings = expand_words(c.words, places);
    // The text must be the same however the line is read, so more than one reading gives no
    // answer.
    if (readings.size() != 1 || readings[0].empty()) return std::nullopt;
    const auto& f = readings[0];
    for (const auto& w : f) {
        if (!w.known || w.pattern) return std::nullopt;
    }
    const std::string& name = f[0].value;
    if (name == "pwd" && f.size() == 1) {
        if (places.list().size() != 1) return std::nullopt;
        return place_path(places.list()[0], env_.start);
    }
    if (name == "echo") {
        // `echo -n a b` leaves `k` at 2 and gives `a b`. The newline echo would print is not
        // added, as the substitution would strip it anyway.
        size_t k = 1;
        while (k < f.size() && (f[k].value == "-n" || f[k].value == "-E")) ++k;
        std::string out;
        for (size_t j = k; j < f.size(); ++j) {
            if (j > k) out += ' ';
            out += f[j].value;
        }
        if (out.find('\\') != std::string::npos && k > 1) return std::nullopt;
        return out;
    }
    if (name == "printf" && f.size() >= 2) {
        const std::string& format = f[1].value;
        // The format is accepted with a backslash and an `n` as well as with a real newline. It is
        // used again for each argument, so `a` and `b` come out on a line each.
        if (format == "%s" || format == "%s\\n" || format == "%s\n") {
            std::string out;
            for (size_t j = 2; j < f.size(); ++j) {
                out += f[j].value;
                if (format != "%s") out += '\n';
            }
            return out;
        }
        // A format with neither `%` nor a backslash prints as it stands, and the size check
        // accepts it only when no arguments follow.
        if (format.find('%') == std::string::npos && format.find('\\') == std::string::npos && f.size() == 2)
            return format;
    }
    return std::nullopt;
}

}  // namespace brenwick::security
