/*
 * Reads shell command text without running it, to work out which commands it would start. One
 * group of functions works on raw text: it extracts substitutions, cuts at separators and splits
 * words, each with its own pass over quotes and backslashes. CommandWalk::run then takes one
 * segment, splits it into words and moves an index past keywords, assignments and wrappers until
 * it reaches an ordinary command. It neither cuts at separators nor extracts substitutions, so a
 * caller has to do both beforehand. Nested command strings go to a callback, whose answer ends the
 * walk.
 */
#include "security/shell_scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::security {

namespace {

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

// Where the substitution whose text starts at each position would close.
// A substitution's scan starts outside quotes at depth 1; backslashes escape
// the next byte outside single quotes, quotes toggle, and parentheses count
// only outside quotes. Scanning afresh for every unclosed opener is quadratic
// ("$(" repeated), so the answers for all start positions come from one
// backward pass: from position p in quote state q the scan either closes at p,
// or continues at p+1 or p+2 in the state the byte leads to, or (an opening
// parenthesis) first closes the inner pair and then continues after it.
class SubstitutionEnds {
public:
    explicit SubstitutionEnds(std::string_view s) : size_(s.size()) {
        for (auto& column : ends_) column.assign(size_, kNever);
        // Runs right to left because step() reads only entries at higher positions, which must
        // already be filled in. Each position costs a fixed amount of work per quote state, so the
        // whole table is linear in the text length.
        for (size_t p = size_; p-- > 0;) {
            const char c = s[p];
            for (size_t q = 0; q < kStates; ++q) ends_[q][p] = step(c, p, static_cast<Quote>(q));
        }
    }

    // Index of the closing ")" for a substitution text starting at `from`;
    // npos when it never closes.
    size_t end_from(size_t from) const {
        uint32_t e = from < size_ ? ends_[kNone][from] : kNever;
        return e == kNever ? std::string_view::npos : e;
    }

private:
    enum Quote : uint8_t { kNone, kSingle, kDouble, kStates };
    // Positions are stored in 32 bits and this value is reserved to mean "no close", so a real
    // index has to stay below it.
    static constexpr uint32_t kNever = UINT32_MAX;

    // Reading past the end gives kNever, so step() can ask for p + 2 after a final backslash
    // without its own bounds check.
    uint32_t at(size_t p, Quote q) const { return p < size_ ? ends_[q][p] : kNever; }

    uint32_t step(char c, size_t p, Quote q) const {
        if (c == '\\' && q != kSingle) return at(p + 2, q);
        if (c == '\'' && q != kDouble) return at(p + 1, q == kSingle ? kNone : kSingle);
        if (c == '"' && q != kSingle) return at(p + 1, q == kDouble ? kNone : kDouble);
        // Inside quotes every other byte, parentheses included, leaves the state as it is. This
        // test must come before the two parenthesis cases.
        if (q != kNone) return at(p + 1, q);
        if (c == ')') return static_cast<uint32_t>(p);
        // The inner pair is resolved first, then the search resumes just after it. In "a(b)c)" the
        // "(" at 1 finds its inner close at 3, continues from 4 and gets 5, so a scan from 0 also
        // answers 5.
        if (c == '(') {
            uint32_t inner = at(p + 1, kNone);
            return inner == kNever ? kNever : at(size_t{inner} + 1, kNone);
        }
        return at(p + 1, kNone);
    }

    size_t size_;
    std::array<std::vector<uint32_t>, kStates> ends_;
};

}  // namespace

std::vector<std::string> extract_command_substitutions(std::string_view s) {
    std::vector<std::string> out;
    // Built on the first opener; most commands have none.
    std::optional<SubstitutionEnds> ends;
    // Once a backtick scan runs off the end, every later backtick the loop
    // reaches lies on that same scan's path and cannot close either.
    bool backticks_unclosed = false;
    // These describe the outer text only. A closed substitution is jumped over whole, so quotes
    // inside it never change them.
    bool sq = false, dq = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && !sq) {
            i += 2;
            continue;
        }
        if (c == '\'' && !dq) {
            sq = !sq;
            ++i;
            continue;
        }
        if (c == '"' && !sq) {
            dq = !dq;
            ++i;
            continue;
        }
        // Only single quotes suppress everything. Inside double quotes the scan goes on, because
        // "$(" and backticks still expand there.
        if (sq) {
            ++i;
            continue;
        }
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        bool opens = false;
        if (c == '$' && next == '(') {
            // Only the three opening bytes are skipped, so a substitution inside the expression is
            // still found: "$(( $(id) ))" yields "id".
            if (i + 2 < s.size() && s[i + 2] == '(') {  // arithmetic
                i += 3;
                continue;
            }
            opens = true;
        } else if ((c == '<' || c == '>') && next == '(' && !dq) {
            // Process substitution counts only outside double quotes; within them "<(" is ordinary
            // text.
            opens = true;
        } else if (c == '`') {
            if (backticks_unclosed) {
                ++i;
                continue;
            }
            // Quotes are ignored while looking for the closing backtick; only a backslash hides
            // one, by stepping over the byte after it. The extracted text keeps its backslashes.
            size_t j = i + 1;
            while (j < s.size() && s[j] != '`') j += (s[j] == '\\') ? 2 : 1;
            if (j < s.size() && j > i + 1) {
                out.emplace_back(s.substr(i + 1, j - i - 1));
                i = j + 1;
            } else {
                backticks_unclosed = j >= s.size();
                ++i;
            }
            continue;
        }
        if (!opens) {
            ++i;
            continue;
        }
        size_t start = i + 2;
        if (!ends) ends.emplace(s);
        size_t end = ends->end_from(start);
        // An empty body is not reported. When the opener never closes, the scan moves on by one
        // byte so later openers still count: "$(a $(b)" yields "b".
        if (end != std::string_view::npos && end > start) {
            out.emplace_back(s.substr(start, end - start));
            // Resuming after the close leaves nested substitutions unreported here; a caller that
            // wants them has to scan the returned text again.
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<std::string> split_command_segments(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    auto finish = [&] {
        // Trimming only decides whether the piece is blank; the stored text keeps its spaces, so
        // "a ; b" gives "a " and " b".
        if (!utf8::trim(cur).empty()) out.push_back(cur);
        cur.clear();
    };
    bool sq = false, dq = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && !sq) {
            cur += c;
            // Taking the escaped byte here keeps it from acting as a quote or separator, so "a\;b"
            // stays one segment.
            if (i + 1 < s.size()) cur += s[++i];
            continue;
        }
        if (c == '\'' && !dq) {
            sq = !sq;
            cur += c;
            continue;
        }
        if (c == '"' && !sq) {
            dq = !dq;
            cur += c;
            continue;
        }
        if (!sq && !dq) {
            if (c == '\n' || c == ';') {
                finish();
                continue;
            }
            if (c == '&' || c == '|') {
                finish();
                // A doubled operator is consumed as one cut. A mixed pair such as "|&" cuts twice,
                // and the blank piece between is dropped by finish().
                if (i + 1 < s.size() && s[i + 1] == c) ++i;
                continue;
            }
        }
        cur += c;
    }
    finish();
    return out;
}

std::vector<std::string> split_shell_words(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    // has records that a word was begun even if it holds no characters, which is how a "" b gives
    // three words rather than two.
    bool has = false, sq = false, dq = false;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t at = pos;
        // decode moves pos past one code point, and raw is the bytes it covered. Working by code
        // point lets whitespace beyond ASCII separate words while multi-byte characters are copied
        // unchanged.
        char32_t cp = utf8::decode(s, pos);
        std::string_view raw = s.substr(at, pos - at);
        if (sq) {
            if (cp == '\'') sq = false;
            else cur.append(raw);
            continue;
        }
        // Tested before the double-quote state, so a backslash is removed inside double quotes as
        // well. The whole following code point is taken literally, not just its first byte.
        if (cp == '\\') {
            has = true;
            if (pos < s.size()) {
                size_t n = pos;
                utf8::decode(s, n);
                cur.append(s.substr(pos, n - pos));
                pos = n;
            }
            continue;
        }
        if (dq) {
            if (cp == '"') dq = false;
            else cur.append(raw);
            continue;
        }
        if (cp == '\'') {
            sq = true;
            has = true;
        } else if (cp == '"') {
            dq = true;
            has = true;
        } else if (utf8::is_whitespace(cp)) {
            if (has) words.push_back(cur);
            cur.clear();
            has = false;
        } else {
            cur.append(raw);
            has = true;
        }
    }
    // An unclosed quote simply runs to the end of the text; has was set when it opened, so the
    // word is kept.
    if (has) words.push_back(cur);
    return words;
}

bool is_env_assignment(std::string_view w) {
    if (w.empty() || w[0] == '-') return false;
    size_t eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        // isalnum needs a non-negative value, hence the cast, and it depends on the locale, hence
        // the extra check that keeps names to ASCII.
        unsigned char c = static_cast<unsigned char>(w[i]);
        if (!(std::isalnum(c) && c < 0x80) && c != '_') return false;
    }
    return true;
}

bool is_shell_keyword(std::string_view w) {
    return is_one_of(w, {"if", "do", "then", "elif", "else", "while", "until", "coproc"});
}

std::string normalize_command_word(std::string_view w) {
    while (!w.empty() && (w[0] == '!' || w[0] == '(' || w[0] == '{' || w[0] == '@')) w.remove_prefix(1);
    size_t slash = w.find_last_of("/\\");
    if (slash != std::string_view::npos) w.remove_prefix(slash + 1);
    // Lower-casing comes before the extension check so that any case matches: "(C:\Bin\Tool.EXE"
    // becomes "tool". Only one extension is removed, so "a.bat.exe" becomes "a.bat".
    std::string name = text::ascii_lower(w);
    for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
        if (text::ends_with(name, ext)) {
            name.erase(name.size() - ext.size());
            break;
        }
    }
    return name;
}

// The command string is the first word after all the options, not the word right after -c: {"-c",
// "-e", "id"} gives "id".
std::optional<std::string> find_shell_command_string(const std::vector<std::string>& words) {
    size_t i = 0;
    bool c_seen = false;
    while (i < words.size()) {
        const std::string& w = words[i];
        if (w.empty()) break;
        if (w == "--") {
            ++i;
            break;
        }
        // These options take a value, so they are matched before the general "+" and "-" handling,
        // which would step over the option alone and mistake its value for the command string.
        if (w == "-o" || w == "+o" || w == "--rcfile" || w == "--init-file") {
            i += 2;
            continue;
        }
        if (w[0] == '+') {
            ++i;
            continue;
        }
        if (w[0] != '-') break;
        // Letters may be bundled, so "-lc" counts as well. Long options are excluded, otherwise
        // the "c" in "--norc" would match.
        if (w == "-c") {
            c_seen = true;
        } else if (!text::starts_with(w, "--") && w.find('c', 1) != std::string::npos) {
            c_seen = true;
        }
        ++i;
    }
    // Without -c the first remaining word is not a command string, so nothing is returned. The
    // bounds check also covers i running past the end after an option whose value is absent.
    if (c_seen && i < words.size()) return words[i];
    return std::nullopt;
}

namespace {

// Steps over the option words of a wrapper. Options in `with_arg` take the
// next word too; "--" ends the options; an empty word or one not beginning
// with '-' is the next word to examine.
size_t skip_options(const std::vector<std::string>& words, size_t j, std::initializer_list<std::string_view> with_arg) {
    while (j < words.size()) {
        const std::string& a = words[j];
        if (a.empty() || a[0] != '-') break;
        if (a == "--") return j + 1;
        j += is_one_of(a, with_arg) ? 2 : 1;
    }
    // An option that expects a value may be the last word, which puts j one past the end; the
    // result is capped at the word count.
    return std::min(j, words.size());
}

// Quotes were already resolved, so the original word boundaries are lost in the joined text. A
// start at or past the end gives an empty string.
std::string join_from(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t k = from; k < words.size(); ++k) {
        if (k > from) out += ' ';
        out += words[k];
    }
    return out;
}

}  // namespace

std::optional<std::string> CommandWalk::run(std::string_view segment) const {
    const std::vector<std::string> words = split_shell_words(segment);
    const size_t n = words.size();
    auto nest = [&](std::string_view text) -> std::optional<std::string> {
        return nested ? nested(text) : std::nullopt;
    };
    size_t i = 0;
    while (i < n) {
        // Grouping characters can be attached to the word, as in "(ls". A word made only of them
        // becomes empty and is skipped.
        std::string_view w = words[i];
        while (!w.empty() && (w[0] == '!' || w[0] == '(' || w[0] == '{')) w.remove_prefix(1);
        if (w.empty() || is_shell_keyword(w)) {
            ++i;
            continue;
        }
        if (is_env_assignment(w)) {
            if (on_assignment) {
                if (auto f = on_assignment(w)) return f;
            }
            ++i;
            continue;
        }
        const std::string name = normalize_command_word(w);
        // The visitor is asked before any wrapper handling, so it can settle a wrapper such as env
        // by itself. It receives the cleaned name, while words[i] still has its original spelling.
        if (on_name) {
            Decision d = on_name(name, words, i);
            switch (d.kind) {
                case Kind::Found: return std::move(d.finding);
                case Kind::EndSegment: return std::nullopt;
                // The continue applies to the outer loop. next has to lie beyond i, or the same
                // word is examined again without end; an index at or past n finishes the walk.
                case Kind::ContinueAt: i = d.next; continue;
                case Kind::NotSettled: break;
            }
        }
        size_t j = i + 1;
        if (name == "env") {
            while (j < n) {
                const std::string& a = words[j];
                // Assignments after "--" are not lost: the outer loop resumes at the next word and
                // tests for them again.
                if (a == "--") {
                    ++j;
                    break;
                }
                if (is_env_assignment(a)) {
                    if (on_assignment) {
                        if (auto f = on_assignment(a)) return f;
                    }
                    ++j;
                    continue;
                }
                if (a.empty() || a[0] != '-') break;
                if (a == "-S" || a == "--split-string") {
                    if (j + 1 < n) return nest(words[j + 1]);
                    return std::nullopt;
                }
                // For "env -u X A=1 ls" j goes from 1 to 3 past the option and its value, then to
                // 4 past the assignment, and the walk resumes at "ls".
                j += is_one_of(a, {"-u", "-C", "--unset", "--chdir"}) ? 2 : 1;
            }
            i = std::min(j, n);
        } else if (is_one_of(name, {"time", "exec", "nohup", "setsid", "busybox"})) {
            i = skip_options(words, j, {});
        } else if (name == "nice") {
            i = skip_options(words, j, {"-n", "--adjustment"});
        } else if (name == "xargs") {
            i = skip_options(words, j,
                             {"-I", "-L", "-n", "-P", "-d", "-E", "-s", "-a", "-l", "-R", "--eof", "--replace",
                              "--arg-file", "--max-args", "--delimiter", "--max-lines", "--max-procs", "--max-chars",
                              "--process-slot-var"});
        } else if (name == "ionice") {
            i = skip_options(words, j, {"--classdata", "--class", "-c", "-n", "-p", "-P", "-u"});
        } else if (name == "strace" || name == "ltrace") {
            // Walks the options itself instead of calling skip_options, because the value of -E
            // must be shown to on_trace_env before it is stepped over.
            while (j < n) {
                const std::string& a = words[j];
                if (a.empty() || a[0] != '-') break;
                if (a == "--") {
                    ++j;
                    break;
                }
                if (a == "-E" && j + 1 < n && on_trace_env) {
                    if (auto f = on_trace_env(words[j + 1])) return f;
                }
                j += is_one_of(a, {"-e", "-E", "-o", "-O", "-p", "-P", "-s", "-S", "-u", "-U", "-a", "-I", "-b"})
                         ? 2
                         : 1;
            }
            i = std::min(j, n);
        } else if (name == "stdbuf") {
            i = skip_options(words, j, {"-k", "-s", "-i", "-o", "-e"});
        } else if (name == "timeout") {
            i = skip_options(words, j, {"-k", "-s", "-i", "-o", "-e"});
            // In "timeout -k 5 10 ls" the options end at index 3, the "10", and this step moves on
            // to "ls".
            if (i < n) ++i;  // the duration
        } else if (name == "command") {
            while (j < n) {
                const std::string& a = words[j];
                if (a.empty() || a[0] != '-') break;
                if (a == "--") {
                    ++j;
                    break;
                }
                // "command -v" only looks the name up.
                if (a.find_first_of("vV") != std::string::npos) return std::nullopt;
                j += (a == "-p") ? 2 : 1;
            }
            i = std::min(j, n);
        } else if (is_one_of(name, {"sh", "bash", "dash", "zsh", "ash", "ksh"})) {
            std::vector<std::string> rest(words.begin() + static_cast<long>(j), words.end());
            // A shell given a script file instead of -c has no command text to examine, so the
            // walk ends without a finding.
            if (auto s = find_shell_command_string(rest)) return nest(*s);
            return std::nullopt;
        } else if (name == "cmd") {
            // Everything after the switch is one command line, so the remaining words are joined:
            // "cmd /c dir x" passes on "dir x".
            for (size_t k = j; k < n; ++k) {
                std::string lw = text::ascii_lower(words[k]);
                if (lw == "/c" || lw == "/k") return nest(join_from(words, k + 1));
            }
            return std::nullopt;
        } else if (name == "pwsh" || name == "powershell") {
            for (size_t k = j; k < n; ++k) {
                std::string lw = text::ascii_lower(words[k]);
                if (lw == "-command" || lw == "-c") return nest(join_from(words, k + 1));
            }
            return std::nullopt;
        } else if (name == "eval") {
            // eval joins its arguments with spaces before reading them as a command, and the
            // joined text reproduces that.
            return nest(join_from(words, j));
        } else {
            // What follows an ordinary command is its arguments, so a command name appearing
            // there, as in "echo env", is not examined.
            return std::nullopt;  // the command itself
        }
    }
    // Reached when the words run out before a command appears, as with a segment holding only
    // assignments or a bare wrapper.
    return std::nullopt;
}

}  // namespace brenwick::security
