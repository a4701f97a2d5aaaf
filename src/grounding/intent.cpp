/*
 * Turns tool calls into comparison keys, so that differently typed but equivalent calls count as
 * the same one. A shell command is split into words and segments, its paths and home references
 * are normalized, and a leading cd is folded into the operands of the commands after it. Known
 * commands also get their options split, folded and sorted; others keep their word order. The
 * results are keys for telling calls apart and are not meant to be executed. Other tools are keyed
 * by their JSON arguments with a normalized path.
 */
#include "grounding/intent.hpp"

#include <algorithm>
#include <array>

#include "tool_contract/markers.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

// Starts with "$", which makes resolve_against_cwd treat home paths like absolute ones and leave
// them unjoined. The lower case keeps it from being matched again as ${HOME}.
constexpr std::string_view kHomeRef = "${home}";

struct Segment {
    std::vector<IntentWord> words;
    std::string separator;  // "" for none
};

// Shell words and the operators between simple commands. Redirections,
// parentheses and "$(" are ordinary characters: the key only has to tell
// calls apart, not run them.
std::vector<Segment> split_segments(std::string_view s) {
    enum class State { Plain, Single, Double };
    std::vector<Segment> segments;
    Segment current;
    IntentWord word;
    // Set by quotes and escapes so that an empty quoted argument such as "" survives as a word
    // instead of vanishing.
    bool started = false;
    State state = State::Plain;

    auto end_word = [&] {
        if (started || !word.text.empty()) current.words.push_back(std::move(word));
        word = IntentWord{};
        started = false;
    };
    auto end_segment = [&](std::string sep) {
        end_word();
        if (!current.words.empty()) {
            current.separator = std::move(sep);
            segments.push_back(std::move(current));
        }
        current = Segment{};
    };

    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (state == State::Single) {
            if (c == '\'') {
                state = State::Plain;
            } else {
                word.text.push_back(c);
            }
            ++i;
            continue;
        }
        if (state == State::Double) {
            if (c == '\\') {
                // Inside double quotes a backslash is removed only before a quote, a dollar sign
                // or another backslash; elsewhere it stays in the word.
                if (i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '$' || s[i + 1] == '\\')) {
                    word.text.push_back(s[i + 1]);
                    i += 2;
                } else {
                    word.text.push_back('\\');
                    ++i;
                }
            } else if (c == '"') {
                state = State::Plain;
                ++i;
            } else {
                word.text.push_back(c);
                ++i;
            }
            continue;
        }
        if (c == '\'') {
            state = State::Single;
            word.single_quoted = true;
            started = true;
            ++i;
        } else if (c == '"') {
            state = State::Double;
            word.double_quoted = true;
            started = true;
            ++i;
        } else if (c == '\\') {
            if (i + 1 < s.size()) {
                size_t pos = i + 1;
                // Decoding takes the whole UTF-8 character after the backslash, so a multi-byte
                // character is not torn apart.
                utf8::decode(s, pos);
                word.text.append(s.substr(i + 1, pos - (i + 1)));
                started = true;
                i = pos;
            } else {
                word.text.push_back('\\');
                ++i;
            }
        } else if (s.substr(i, 2) == "&&" || s.substr(i, 2) == "||") {
            end_segment(std::string(s.substr(i, 2)));
            i += 2;
        } else if (c == '|' || c == ';') {
            end_segment(std::string(1, c));
            ++i;
        } else {
            size_t pos = i;
            char32_t cp = utf8::decode(s, pos);
            if (utf8::is_whitespace(cp)) {
                end_word();
            } else {
                word.text.append(s.substr(i, pos - i));
            }
            i = pos;
        }
    }
    end_segment("");
    return segments;
}

// Analysed commands have options and operands separated and reordered; Generic ones keep their
// words in the order typed.
enum class Form { Analysed, Generic };

struct CommandClass {
    Form form = Form::Generic;
    // When true, even a bare word such as a.txt is taken as a path and joined to the tracked
    // directory.
    bool force = false;
};

// grep and rg are not forced because a bare word may be the search pattern rather than a file.
// Unknown commands fall through to Generic without force.
CommandClass classify_command(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kAnalysedForced = {
        "rm", "ls", "du", "wc", "cp", "mv", "ln", "cat", "head", "tail", "stat", "rmdir", "mkdir", "touch", "chmod", "chown"};
    static constexpr std::array<std::string_view, 6> kGenericForced = {"less", "more", "file", "find", "readlink", "realpath"};
    if (std::ranges::find(kAnalysedForced, name) != kAnalysedForced.end()) return {Form::Analysed, true};
    if (name == "grep" || name == "rg") return {Form::Analysed, false};
    if (std::ranges::find(kGenericForced, name) != kGenericForced.end()) return {Form::Generic, true};
    return {};
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::ranges::find(set, v) != set.end();
}

// The short flag a long option stands for, for the command that reads it.
std::optional<std::string> fold_long_option(std::string_view cmd, std::string_view opt) {
    if (opt == "--all" && one_of(cmd, {"ls", "cp", "du"})) return "-a";
    if (opt == "--force" && one_of(cmd, {"rm", "cp", "mv", "ln"})) return "-f";
    if (opt == "--verbose") return "-v";
    if (opt == "--parents" && cmd == "mkdir") return "-p";
    if (opt == "--recursive") return one_of(cmd, {"ls", "chmod", "chown"}) ? "-R" : "-r";
    if (opt == "--interactive" || opt == "--ignore-case") return "-i";
    if (opt == "--line-number" && one_of(cmd, {"rg", "cat", "grep"})) return "-n";
    if (opt == "--human-readable") return "-h";
    return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What resolve_against_cwd sees of a word: its home references written out,
// but still with a leading "./" the model typed.
std::string resolvable_text(const NormalizedWord& w) {
    if (w.source == nullptr) return w.text;
    return canonicalize_home_refs(w.source->text, w.source->single_quoted, w.source->double_quoted);
}

void append_joined(std::string& out, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
        out.push_back(' ');
        out += p;
    }
}

struct Entry {
    std::string text;
    std::string separator;
};

}  // namespace

// Trims, turns backslashes into slashes and strips repeated leading "./": ".\src\a.cpp" becomes
// "src/a.cpp". It does not resolve "..", and "./" alone becomes empty, which callers treat as no
// path.
std::string normalize_call_path(std::string_view text) {
    std::string out = text::replace_all(std::string(utf8::trim(text)), "\\", "/");
    size_t start = 0;
    while (out.compare(start, 2, "./") == 0) start += 2;
    return out.substr(start);
}

// Tidies a path as text without touching the disk: ".//src/./a/" becomes "src/a". URLs, "-", "."
// and ".." pass unchanged, "./" becomes ".", and "/" stays as it is.
std::string normalize_path_arg(std::string_view text) {
    std::string s(text);
    if (text::contains(s, "://") || s == "-" || s == "." || s == "..") return s;
    while (text::contains(s, "//")) s = text::replace_all(std::move(s), "//", "/");
    while (s.size() >= 2 && s.starts_with("./")) {
        if (s == "./") {
            s = ".";
            break;
        }
        s.erase(0, 2);
    }
    while (text::contains(s, "/./")) s = text::replace_all(std::move(s), "/./", "/");
    if (s.size() > 1 && s.ends_with('/')) {
        while (!s.empty() && s.back() == '/') s.pop_back();
    }
    return s;
}

// Follows shell quoting: single quotes suppress every expansion, and double quotes suppress only
// the tilde. With HOME set to /h/u, the words ~/x, $HOME/x and /h/u/x all become ${home}/x.
std::string canonicalize_home_refs(std::string_view text, bool single_quoted, bool double_quoted) {
    std::string s(text);
    if (single_quoted) return s;
    s = text::replace_all(std::move(s), "${HOME}", kHomeRef);
    s = text::replace_all(std::move(s), "$HOME", kHomeRef);
    if (!double_quoted) {
        if (s == "~") {
            s = kHomeRef;
        } else if (s.starts_with("~/")) {
            s = std::string(kHomeRef) + s.substr(1);
        }
    }
    if (auto home = env::get("HOME")) {
        std::string h = *home;
        while (!h.empty() && h.back() == '/') h.pop_back();
        // A HOME of "/" is empty after trimming and is ignored; otherwise every absolute path
        // would count as lying under home.
        if (!h.empty()) {
            if (s == h) {
                s = kHomeRef;
            } else if (s.size() > h.size() && s.starts_with(h) && s[h.size()] == '/') {
                s = std::string(kHomeRef) + s.substr(h.size());
            }
        }
    }
    return s;
}

// Single-quoted words and options are not path-normalized, since rewriting slashes there could
// change a pattern or a flag. The results point into the given words, so that vector must outlive
// them.
std::vector<NormalizedWord> normalize_intent_paths(const std::vector<IntentWord>& words) {
    std::vector<NormalizedWord> out;
    out.reserve(words.size());
    for (const auto& w : words) {
        std::string t = canonicalize_home_refs(w.text, w.single_quoted, w.double_quoted);
        if (!w.single_quoted && (t.empty() || t[0] != '-')) t = normalize_path_arg(t);
        out.push_back(NormalizedWord{std::move(t), &w});
    }
    return out;
}

// Joins as text only: "src" with "./a" gives "src/a", "src" with "../a" gives "src/../a", and "."
// gives the directory itself.
std::string join_cwd_path(std::string_view dir, std::string_view path) {
    std::string p = normalize_path_arg(path);
    if (p.empty() || p == ".") return normalize_path_arg(dir);
    std::string d = normalize_path_arg(dir);
    if (d == "/") {
        size_t k = p.find_first_not_of('/');
        return "/" + (k == std::string::npos ? std::string() : p.substr(k));
    }
    while (!d.empty() && d.back() == '/') d.pop_back();
    return d + "/" + p;
}

// Joins a relative word to the tracked directory when forced or when it looks like a path;
// otherwise a bare word stays as typed. It sets joined to true but never clears it, so one flag
// gathers the outcome over all words of a segment.
std::string resolve_against_cwd(std::string_view text, const std::optional<std::string>& tracked_dir, bool& joined,
                                bool force) {
    std::string n = normalize_path_arg(text);
    if (n.starts_with('/') || n.starts_with('$') || text::contains(n, "://") || !tracked_dir) return n;
    if (force || text.starts_with("./") || (text.size() >= 3 && text.starts_with("../")) || text::contains(n, "/") ||
        n == ".") {
        joined = true;
        return join_cwd_path(*tracked_dir, n);
    }
    return n;
}

// Letters whose option consumes a value. A cluster containing one is not split into single flags,
// because the rest of it may be the value.
bool short_option_takes_value(std::string_view command, char letter) {
    std::string_view letters;
    if (command == "grep" || command == "rg") {
        letters = "ABCMTefgjmt";
    } else if (command == "head" || command == "tail") {
        letters = "nc";
    } else if (command == "chmod" || command == "chown") {
        letters = "c";
    } else if (one_of(command, {"mkdir", "cp", "mv", "ln"})) {
        letters = "Smt";
    } else if (command == "ls") {
        letters = "ITw";
    } else if (command == "du") {
        letters = "Bdt";
    }
    return letters.find(letter) != std::string_view::npos;
}

// Builds the key segment by segment while tracking the directory set by cd. "cd src && ls -la
// ./x/" becomes "ls -a -l src/x", the same key as "ls -al src/x". If no word used the directory,
// the cd stays: "cd src && grep foo a.txt" is returned unchanged.
std::string canonical_command_intent(std::string_view command) {
    std::vector<Segment> segments = split_segments(command);
    if (segments.empty()) return {};

    std::optional<std::string> tracked;
    std::optional<Entry> pending_cd;
    std::vector<Entry> entries;

    for (const Segment& seg : segments) {
        std::vector<NormalizedWord> words = normalize_intent_paths(seg.words);
        const std::string& name = words[0].text;
        bool joined = false;

        // Only a cd with one operand that is followed by ";" or "&&" is tracked; in other forms it
        // is handled like a generic command.
        if (name == "cd" && words.size() == 2 && (seg.separator == ";" || seg.separator == "&&")) {
            const std::string& target = words[1].text;
            if (target.starts_with('/') || target.starts_with(kHomeRef) || !tracked) {
                tracked = normalize_path_arg(target);
            } else {
                tracked = join_cwd_path(*tracked, target);
            }
            // Held back until the next command shows whether the directory was folded in. A
            // following cd replaces it, so "cd a && cd b && ls" ends as "ls a/b".
            pending_cd = Entry{"cd " + *tracked, seg.separator};
            continue;
        }

        const CommandClass cls = classify_command(name);
        std::string entry = name;
        if (cls.form == Form::Analysed) {
            std::vector<std::string> flags, valued, paths, after_dashes;
            const bool r_is_lower = one_of(name, {"rm", "cp", "grep", "rg"});
            for (size_t i = 1; i < words.size(); ++i) {
                const std::string& w = words[i].text;
                // Words after "--" are operands even if they start with a dash, so they are
                // collected apart and keep their order.
                if (w == "--") {
                    for (size_t k = i + 1; k < words.size(); ++k) {
                        after_dashes.push_back(resolve_against_cwd(resolvable_text(words[k]), tracked, joined, cls.force));
                    }
                    break;
                }
                // Words shorter than two characters are operands, which keeps a lone "-" from
                // being read as an empty option cluster.
                if (utf8::char_count(w) < 2) {
                    paths.push_back(resolve_against_cwd(resolvable_text(words[i]), tracked, joined, cls.force));
                } else if (w.starts_with("--")) {
                    auto folded = fold_long_option(name, w);
                    flags.push_back(folded ? *folded : w);
                } else if (w.starts_with('-')) {
                    std::string_view letters = std::string_view(w).substr(1);
                    const bool plain_cluster = std::ranges::all_of(letters, [&](char c) {
                        return is_ascii_letter(c) && !short_option_takes_value(name, c);
                    });
                    // Splitting makes "rm -rf x" and "rm -f -R x" agree: both end up with the
                    // flags -f and -r once sorted.
                    if (plain_cluster) {
                        for (char c : letters) {
                            flags.push_back(std::string("-") + (c == 'R' && r_is_lower ? 'r' : c));
                        }
                    } else if (letters.size() == 1 && short_option_takes_value(name, letters[0]) &&
                               i + 1 < words.size()) {
                        // The value travels with its option, so sorting cannot separate them and
                        // "5" in "head -n 5 a" is not mistaken for a file.
                        valued.push_back(w + " " + words[i + 1].text);
                        ++i;
                    } else {
                        flags.push_back(w);
                    }
                } else {
                    paths.push_back(resolve_against_cwd(resolvable_text(words[i]), tracked, joined, cls.force));
                }
            }
            // Without operands ls and du report on the current directory, so "cd src && ls" gets
            // the same key as "ls src".
            if ((name == "ls" || name == "du") && paths.empty() && after_dashes.empty() && tracked) {
                paths.push_back(*tracked);
                joined = true;
            }
            std::ranges::sort(flags);
            flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
            std::ranges::sort(valued);
            // Sorted only for commands listed here. For cp, mv and ln the last operand is the
            // destination, for chmod and chown the first is the mode or owner, and cat prints in
            // the order given.
            if (one_of(name, {"rmdir", "touch", "mkdir", "stat", "rm", "ls", "du", "wc"})) std::ranges::sort(paths);
            append_joined(entry, flags);
            append_joined(entry, valued);
            append_joined(entry, paths);
            if (!after_dashes.empty()) {
                entry += " --";
                append_joined(entry, after_dashes);
            }
        } else {
            for (size_t i = 1; i < words.size(); ++i) {
                entry.push_back(' ');
                if (words[i].text.starts_with('-')) {
                    entry += words[i].text;
                } else {
                    entry += resolve_against_cwd(resolvable_text(words[i]), tracked, joined, cls.force);
                }
            }
        }

        if (pending_cd) {
            // Once a word has absorbed the directory, the cd would be redundant and would make the
            // key differ from the direct spelling.
            if (!joined) entries.push_back(std::move(*pending_cd));
            pending_cd.reset();
        }
        entries.push_back(Entry{std::move(entry), seg.separator});
        if (seg.separator != ";" && seg.separator != "&&") tracked.reset();
    }
    // Reached when the text ends with a tracked cd, as in "cd src;", which then gets the key "cd
    // src".
    if (pending_cd) entries.push_back(Entry{std::move(pending_cd->text), ""});

    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            out.push_back(' ');
            // Each separator belongs to the entry before it, so a dropped cd takes its own along
            // and the last one is not written.
            out += entries[i - 1].separator;
            out.push_back(' ');
        }
        out += entries[i].text;
    }
    while (!out.empty() && out.back() == ';') out.pop_back();
    // The strip above also removes a final escaped semicolon, as at the end of a find -exec
    // command; trimming then drops the space left before it.
    return std::string(utf8::trim(out));
}

// For run_command only the command text counts, and a missing or non-string command gives the bare
// "run_command:". For other tools "./a.cpp" and "a.cpp" as path lead to one key, while differences
// in other arguments keep keys apart.
std::string tool_call_key(std::string_view tool_name, const json::Json& arguments) {
    std::string key(tool_name);
    key.push_back(':');
    if (tool_name == "run_command") {
        std::string command;
        if (arguments.is_object()) {
            auto it = arguments.find("command");
            if (it != arguments.end() && it->is_string()) command = it->get<std::string>();
        }
        return key + canonical_command_intent(command);
    }
    if (arguments.is_object()) {
        json::Json copy = arguments;
        auto it = copy.find("path");
        if (it != copy.end() && it->is_string()) *it = normalize_call_path(it->get<std::string>());
        return key + json::dump(copy);
    }
    return key + json::dump(arguments);
}

// Only the start of the output counts, after leading whitespace, so output that merely mentions a
// gate further on is not a refusal.
bool is_gate_refusal(std::string_view output) {
    std::string_view rest = utf8::trim_start(output);
    for (std::string_view prefix : {markers::kSecurityBlock, markers::kSecurityBlockBracket, markers::kSecurityGate,
                                    markers::kPrivilegeGate, markers::kApprovalGate, markers::kAirGappedBoundary}) {
        if (rest.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace brenwick::grounding
