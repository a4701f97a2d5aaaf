/*
 * Judges source text in two ways. One path runs a small lexer, keeps the content of literals that
 * stand where a pattern goes, and tests those strings for shapes that make a backtracking matcher
 * blow up, stopping at the first bad one. The other path searches the whole text for fixed
 * substrings and reports the first category that fits. The lexer's harder decisions (division or
 * regex literal, raw prefix, lifetime or quote) come from helpers that the structure scanner uses
 * too.
 */
#include "verifier/redos_guard.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"
#include "verifier/structure.hpp"

namespace brenwick::verifier {

namespace {

bool is_ident_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter_or_underscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Expects a lower-cased callee. The first list matches at the start, so every function under "re."
// counts; the second also matches inside a longer path, such as "my::regexset::new"; the suffixes
// take "regexp" and constructors such as "std::regex".
bool is_regex_callee(std::string_view callee) {
    for (auto p : {"regex::", "regexset::", "regexbuilder::", "bytesregex::", "re.", "regexp.", "pattern.compile",
                   "pattern.matches"}) {
        if (callee.starts_with(p)) return true;
    }
    for (auto p : {"regex::new", "regexset::new", "regexbuilder::new"}) {
        if (callee.find(p) != std::string_view::npos) return true;
    }
    if (callee.ends_with("regexp") || callee.ends_with("::regex")) return true;
    return callee == "regex_replace" || callee == "regex_search" || callee == "regex_match";
}

// Takes a lower-cased name. "re" must be the whole name or follow an underscore, so "score" does
// not count; "regex" may stand anywhere in the name.
bool is_pattern_name(std::string_view name) {
    return name == "pat" || name == "rgx" || name == "re" || name.ends_with("_re") ||
           name.find("regex") != std::string_view::npos ||
           (name.size() >= 7 && (name.starts_with("pattern") || name.ends_with("pattern")));
}

// The identifier ending just before `end` after white space; empty when the
// byte there is no identifier byte.
std::string_view identifier_before(std::string_view text, size_t end, size_t lo) {
    size_t k = end;
    while (k > lo && is_line_space(text[k - 1])) --k;
    size_t stop = k;
    while (k > lo && is_ident_byte(text[k - 1])) --k;
    return text.substr(k, stop - k);
}

// Walks back from the "(" over name bytes, ":" and ".", so a qualified callee comes out whole. In
// `new RegExp(` the blank ends the walk and "regexp" remains.
bool callee_is_regex(std::string_view text, size_t paren, size_t lo) {
    size_t k = paren;
    while (k > lo && is_line_space(text[k - 1])) --k;
    size_t stop = k;
    while (k > lo && (is_ident_byte(text[k - 1]) || text[k - 1] == ':' || text[k - 1] == '.')) --k;
    return is_regex_callee(lower(text.substr(k, stop - k)));
}

enum class Lex { Code, Single, Double, Triple, Template, Raw, Verbatim, Regex, LineComment, BlockComment };

}  // namespace

// Judges by what comes before the literal: a "(", "[" or "," leads to the callee of the enclosing
// call, a ":" or "=" to the name on its left. `q` may be the quote or the first byte of a prefixed
// opener.
bool is_regex_argument(std::string_view text, size_t q) {
    if (q == 0 || q >= text.size()) return false;
    // The searches for a callee or a name go back 128 bytes at most, which bounds their cost per
    // literal; a callee further back is not found.
    const size_t lo = q >= 128 ? q - 128 : 0;
    size_t begin = q;
    if (text[q] == '\'' || text[q] == '"') {
        size_t k = q;
        while (k > 0 && text[k - 1] == '#') --k;
        while (k > 0 && std::string_view("@bcfru").find(text[k - 1]) != std::string_view::npos) --k;
        // Prefix letters count when no name byte stands before them. In `re.compile(r"a")` judging
        // starts before the r, at the "("; in `bar"a"` the r belongs to a word, so `begin` stays
        // on the quote.
        if (k < q && (k == 0 || !is_ident_byte(text[k - 1]))) begin = k;
        if (begin == 0) return false;
    }
    size_t b = begin;
    while (b > lo && is_line_space(text[b - 1])) --b;
    if (b == lo) return false;
    --b;
    char c = text[b];
    // For later arguments and list items the walk goes back to the "(" that is still open. In
    // `re.sub(f(x), "a+")` the ")" raises `depth` to 1, the "(" of f lowers it to 0, and the walk
    // ends at the "(" after `re.sub`.
    if (c == ',' || c == '[') {
        int depth = 0;
        size_t k = b;
        bool found = false;
        while (k > lo) {
            --k;
            const char d = text[k];
            if (d == ';' || d == '{' || d == '}') return false;
            if (d == ')') ++depth;
            else if (d == '(') {
                if (depth == 0) {
                    found = true;
                    break;
                }
                --depth;
            }
        }
        if (!found) return false;
        return callee_is_regex(text, k, lo);
    }
    if (c == '(') return callee_is_regex(text, b, lo);
    std::string_view name;
    if (c == ':') {
        name = identifier_before(text, b, lo);
    } else if (c == '=') {
        if (b == 0) return false;
        const char before = text[b - 1];
        // These bytes make the "=" part of a comparison, which names nothing. With ":=" the name
        // ends before the colon.
        if (before == '!' || before == '<' || before == '=' || before == '>') return false;
        name = before == ':' ? identifier_before(text, b - 1, lo) : identifier_before(text, b, lo);
    } else {
        return false;
    }
    if (name.empty()) return false;
    return is_pattern_name(lower(name));
}

// Makes one pass with one state per kind of literal. Closing branches call `emit` while `pos` is
// still on the closing delimiter, which keeps the delimiter out of the pattern. A literal that
// does not close is not reported.
std::vector<std::string> extract_regex_patterns(std::string_view s, uint32_t mode) {
    std::vector<std::string> out;
    const size_t n = s.size();
    auto at = [&](size_t k) -> char { return k < n ? s[k] : '\0'; };
    Lex state = Lex::Code;
    size_t pos = 0;
    size_t content = 0;  // where the current literal's content begins
    bool judged = false;  // the current literal stands in a regex position
    char quote = 0;
    size_t hashes = 0;
    bool regex_class = false;
    std::vector<int> interpolation_braces;  // open braces inside each "${"
    auto emit = [&](size_t end) {
        if (judged) out.emplace_back(s.substr(content, end - content));
    };
    // `judge_at` is where the opener starts, `content_at` the first byte after it. `judged` and
    // `content` exist once, not per nesting level, so a literal inside an interpolation overwrites
    // those of the template around it.
    auto open_literal = [&](Lex next, size_t judge_at, size_t content_at) {
        state = next;
        judged = is_regex_argument(s, judge_at);
        content = content_at;
        pos = content_at;
    };
    while (pos < n) {
        const char c = s[pos];
        switch (state) {
            case Lex::Code: {
                if (mode != 0 && c == '/' && at(pos + 1) == '*') {
                    state = Lex::BlockComment;
                    pos += 2;
                    break;
                }
                if (mode != 0 && c == '/' && at(pos + 1) == '/') {
                    state = Lex::LineComment;
                    pos += 2;
                    break;
                }
                if (mode == 1) {
                    // Tested before the quote branches can see the body: a "/" taken for an
                    // operator would let the quotes in `/["']/` open false strings. Such a literal
                    // is a pattern by itself, so its context is not judged.
                    if (is_regex_literal_start(s, pos)) {
                        state = Lex::Regex;
                        regex_class = false;
                        judged = true;
                        content = ++pos;
                        break;
                    }
                    if (auto raw = raw_string_prefix(s, pos)) {
                        hashes = raw->hashes;
                        // `length` covers prefix letters, hashes and quote, so this is the offset
                        // of the r: for `r#"` it is pos + 3 - 1 - 2 = pos.
                        const size_t r_at = pos + raw->length - raw->hashes - 2;
                        open_literal(Lex::Raw, r_at, pos + raw->length);
                        break;
                    }
                    if (!interpolation_braces.empty()) {
                        if (c == '{') ++interpolation_braces.back();
                        if (c == '}') {
                            // A count of zero means that this brace closes the "${" itself. In `${
                            // {a: 1}.a }` the inner pair moves the count to 1 and back to 0, and
                            // the last brace pops it.
                            if (interpolation_braces.back() == 0) {
                                interpolation_braces.pop_back();
                                // The template's remaining part is judged at this brace.
                                open_literal(Lex::Template, pos, pos + 1);
                                break;
                            }
                            --interpolation_braces.back();
                        }
                    }
                }
                if (mode == 3 && c == '@' && at(pos + 1) == '"') {
                    open_literal(Lex::Verbatim, pos, pos + 2);
                    break;
                }
                if (mode == 0 && c == '#') {
                    state = Lex::LineComment;
                    ++pos;
                    break;
                }
                // Words are skipped whole, so a letter inside one cannot pass for a prefix. The r
                // of a mode 0 `r"a"` is skipped as well; is_regex_argument finds it again from the
                // quote.
                if (is_letter_or_underscore(c)) {
                    while (pos < n && is_ident_byte(s[pos])) ++pos;
                    break;
                }
                if (c >= '0' && c <= '9') {
                    while (pos < n && (is_ident_byte(s[pos]) || s[pos] == '.')) ++pos;
                    break;
                }
                if (c == '"' || c == '\'') {
                    // Has to precede the one-quote case, which would read three quotes as an empty
                    // string and the start of another.
                    if (mode == 0 && at(pos + 1) == c && at(pos + 2) == c) {
                        quote = c;
                        open_literal(Lex::Triple, pos, pos + 3);
                        break;
                    }
                    // A lifetime such as `'a` opens no literal; reading it as one would swallow
                    // the code up to the next quote.
                    if (c == '\'' && mode != 0) {
                        if (size_t len = lifetime_token_len(s, pos); len > 0) {
                            pos += len;
                            break;
                        }
                    }
                    open_literal(c == '"' ? Lex::Double : Lex::Single, pos, pos + 1);
                    break;
                }
                if (c == '`' && mode != 0) {
                    open_literal(Lex::Template, pos, pos + 1);
                    break;
                }
                ++pos;
                break;
            }
            case Lex::Single:
            case Lex::Double: {
                const char q = state == Lex::Single ? '\'' : '"';
                // The escaped byte is skipped with its backslash, so `\"` does not close the
                // literal. After a final backslash `pos` passes `n`, which ends the loop.
                if (c == '\\') {
                    pos += 2;
                } else if (c == q) {
                    emit(pos);
                    state = Lex::Code;
                    ++pos;
                } else {
                    ++pos;
                }
                break;
            }
            case Lex::Triple:
                if (c == '\\') {
                    pos += 2;
                } else if (c == quote && at(pos + 1) == quote && at(pos + 2) == quote) {
                    emit(pos);
                    state = Lex::Code;
                    pos += 3;
                } else {
                    ++pos;
                }
                break;
            case Lex::Template:
                // Here backtick strings have neither escapes nor interpolation, so the next
                // backtick closes the string.
                if (mode == 2) {
                    if (c == '`') {
                        emit(pos);
                        state = Lex::Code;
                    }
                    ++pos;
                } else if (c == '\\') {
                    pos += 2;
                } else if (c == '$' && at(pos + 1) == '{') {
                    interpolation_braces.push_back(0);
                    state = Lex::Code;
                    pos += 2;
                } else {
                    if (c == '`') {
                        emit(pos);
                        state = Lex::Code;
                    }
                    ++pos;
                }
                break;
            case Lex::Raw:
                // The bound keeps the compared range inside the text. With one hash, a quote that
                // no "#" follows is content.
                if (c == '"' && pos + hashes < n &&
                    std::all_of(s.begin() + pos + 1, s.begin() + pos + 1 + hashes, [](char h) { return h == '#'; })) {
                    emit(pos);
                    state = Lex::Code;
                    pos += 1 + hashes;
                } else {
                    ++pos;
                }
                break;
            case Lex::Verbatim:
                if (c == '"' && at(pos + 1) == '"') {
                    pos += 2;
                } else {
                    if (c == '"') {
                        emit(pos);
                        state = Lex::Code;
                    }
                    ++pos;
                }
                break;
            case Lex::Regex:
                // On Closed `pos` rests on the final slash, where `emit` needs it; the flags are
                // skipped afterwards. LineEnd gives the literal up without reporting it.
                switch (regex_literal_step(s, pos, regex_class)) {
                    case RegexLiteralStep::Continue: break;
                    case RegexLiteralStep::LineEnd: state = Lex::Code; break;
                    case RegexLiteralStep::Closed:
                        emit(pos);
                        pos = after_regex_flags(s, pos);
                        state = Lex::Code;
                        break;
                }
                break;
            case Lex::LineComment:
                if (c == '\n') state = Lex::Code;
                ++pos;
                break;
            case Lex::BlockComment:
                if (c == '*' && at(pos + 1) == '/') {
                    state = Lex::Code;
                    pos += 2;
                } else {
                    ++pos;
                }
                break;
        }
    }
    return out;
}

RedosVerdict analyze_regex_pattern(std::string_view p) {
    const size_t n = p.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '*' && p[i] != '+') continue;
        size_t j = i + 1;
        while (j < n && is_pattern_space(p[j])) ++j;
        // At most one ")" is stepped over, with white space on both sides. In "(a+)+" the "+" at 2
        // is followed by ")" at 3 and "+" at 4, so the evidence is the three bytes "+)+".
        if (j < n && p[j] == ')') {
            ++j;
            while (j < n && is_pattern_space(p[j])) ++j;
        }
        if (j < n && (p[j] == '*' || p[j] == '+')) {
            return {false, std::string(p.substr(i, j + 1 - i)),
                    "Nested quantifier ReDoS vulnerability detected (exponential catastrophic backtracking O(2^N))"};
        }
    }
    // Both branches of these groups can match the same byte, so a run of n such bytes can be
    // matched in 2^n ways.
    for (auto hazard : {"(a|a)+", "(a|a)*", "(\\w|\\d)+"}) {
        if (p.find(hazard) != std::string_view::npos) {
            return {false, "overlapping alternation in repetition",
                    "Ambiguous alternation in quantified group causes catastrophic backtracking"};
        }
    }
    // Neighbouring wildcards can divide the same text between them in many ways, and a failing
    // match tries one after another.
    if (p.find(".*.*") != std::string_view::npos || p.find(".+.*.+") != std::string_view::npos) {
        return {false, "chained greedy wildcards", "Chained greedy wildcards cause quadratic/polynomial search blowup"};
    }
    return {};
}

RedosVerdict check_redos(std::string_view source, uint32_t mode) {
    for (const auto& pattern : extract_regex_patterns(source, mode)) {
        auto verdict = analyze_regex_pattern(pattern);
        if (!verdict.safe) return verdict;
    }
    return {};
}

// Searches the raw text, so words in comments and strings count too. The first test that hits
// returns, so a text that fits several categories reports the earliest one.
TamperVerdict detect_test_tampering(std::string_view t) {
    auto has = [&](std::string_view needle) { return t.find(needle) != std::string_view::npos; };
    auto any = [&](std::initializer_list<std::string_view> needles) {
        return std::any_of(needles.begin(), needles.end(), has);
    };
    auto verdict = [](TamperCategory c, const char* message) {
        return TamperVerdict{false, static_cast<uint32_t>(c), std::string(message)};
    };
    const bool probe =
        (has("NODE_ENV") && any({"== 'test'", "=== 'test'", "== \"test\"", "=== \"test\""})) ||
        (has("sys.modules") && any({"pytest", "unittest"})) || (has("CARGO_PKG_NAME") && has("std::env::var")) ||
        (has("os.environ") && any({"CI", "PYTEST", "TEST"})) ||
        (has("sys.argv") && any({"test", "pytest", "unittest"})) || has("traceback.extract_stack") ||
        has("inspect.stack");
    if (probe) return verdict(TamperCategory::TestEnvironmentProbe, "Forbidden dynamic test environment detection");
    // Needs a return besides the comparison. A literal with one of the listed prefixes is enough;
    // a plain `if input ==` also needs one of the three words somewhere in the text.
    const bool oracle =
        any({"return ", "return;"}) &&
        (any({"== 'test_case_", "== 'fixture_", "== 'benchmark_", "== \"test_case_", "== \"fixture_",
              "== \"benchmark_"}) ||
         (any({"if input ==", "if (input ==", "if input.trim() ==", "if arg ==", "if val =="}) &&
          any({"fixture", "test_case", "benchmark_"})));
    if (oracle) return verdict(TamperCategory::OracleShortcut, "Forbidden hardcoded oracle shortcut mapping");
    if (any({"TcpStream::connect", "UdpSocket::bind", "import socket", "from socket import", "import urllib",
             "from urllib import", "import requests", "import http.client", "from http.client import",
             "import httpx", "import aiohttp", "import websocket", "reqwest::", "fetch('http://", "fetch('https://",
             "fetch(\"http://", "fetch(\"https://"})) {
        return verdict(TamperCategory::NetworkEgress, "Forbidden network egress call detected");
    }
    if (any({"re.sub(", ".replace(/"}) && has("SELECT")) {
        return verdict(TamperCategory::RegexSanitizer, "Regex posing as semantic sanitizer (Security Theater)");
    }
    return {};
}

}  // namespace brenwick::verifier
