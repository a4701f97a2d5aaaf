/*
 * Reduces the output of a command to a short signature, so that runs failing in the same way get
 * the same hash although line numbers, addresses and timings differ. build_error_signature cleans
 * the text, names its error kind, ranks and normalises the lines, and joins the best distinct
 * ones. Preview, keywords and hash all come from that joined text, so a change to the patterns,
 * the ranking or the joining also changes the hashes.
 */
#include "fix_crystal/error_signature.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "quillstrip/rewrite.hpp"
#include "session_store/redact_secrets.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// RE2's \d and \s are ASCII; these patterns need the Unicode classes.
#define ES_DIGIT "\\p{Nd}"
#define ES_WS BW_RX_SPACE

const RE2& escape_sequence() {
    static const RE2 re("\\x1b\\[[0-9;]*[a-zA-Z]");
    return re;
}

struct Normaliser {
    RE2 re;
    const char* replacement;
};

const std::array<Normaliser, 4>& normalisers() {
    static const std::array<Normaliser, 4> table = {{
        {RE2(":" ES_DIGIT "+(:" ES_DIGIT "+)?\\b"), ":<N>"},
        {RE2("(?i)\\bline" ES_WS "+" ES_DIGIT "+\\b"), "line <N>"},
        {RE2("\\b0x[0-9a-fA-F]{4,}\\b"), "<HEX>"},
        {RE2("\\b" ES_DIGIT "+\\." ES_DIGIT "+s\\b"), "<TIME>"},
    }};
    return table;
}

// Position decides, not where a name stands in the output: text holding both KeyError and
// ValueError yields ValueError. The array size must equal the number of names, since a spare slot
// would be an empty string, which contains() finds in every text.
constexpr std::array<std::string_view, 16> kErrorNames = {
    "ZeroDivisionError", "UnboundLocalError", "AttributeError", "AssertionError", "ReferenceError", "RecursionError",
    "ImportError",       "ModuleNotFoundError", "SyntaxError", "RuntimeError",   "TypeError",      "ValueError",
    "IndexError",        "KeyError",            "NameError",   "RangeError"};

// Compared with lower-cased tokens, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 45> kStopWords = {
    "the",    "and",   "for",       "with",   "that",    "this",     "from",   "into",   "when",
    "where",  "error", "failed",    "failure", "fail",   "test",     "tests",  "line",   "file",
    "assertion", "assert", "expected", "actual", "none", "null",     "true",   "false",  "traceback",
    "most",   "recent", "call",     "last",   "thread",  "main",     "panicked", "exit", "status",
    "code",   "please", "fix",      "issue",  "bug",     "check",    "make",   "sure",   "run"};

bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

// Searches the whole output, going from specific to general. "error[E0308]: mismatched types"
// yields "error[E0308]" and not CompileError, and the assertion test must precede the plain
// "failed" test, which would otherwise claim the same text.
std::string error_kind_of(const std::string& r) {
    static const RE2 rust_code("(error\\[E" ES_DIGIT "{4}\\])");
    static const RE2 ts_code("(\\bTS" ES_DIGIT "{4}\\b)");
    std::string m;
    if (RE2::PartialMatch(r, rust_code, &m)) return m;
    if (RE2::PartialMatch(r, ts_code, &m)) return m;
    for (auto name : kErrorNames)
        if (contains(r, name)) return std::string(name);
    std::string l = text::ascii_lower(r);
    if (contains(l, "panicked at") || contains(l, "panic:") || contains(l, "unwrap()` on")) return "PanicHazard";
    if (contains(l, "assertion") && contains(l, "failed")) return "AssertionFailed";
    if (contains(l, "cannot find value") || contains(l, "cannot find function") || contains(l, "mismatched types") ||
        contains(l, "undefined:"))
        return "CompileError";
    if (contains(l, "failed") || contains(l, "error")) return "TestFailure";
    return "VerifiedFix";
}

// A lower class is preferred when lines are chosen. The prefix tests expect a line already
// trimmed, and the first match decides: "E   assert x == 1" is class 0 although it also holds
// "assert". Class 2 has a second use, as it makes the caller shorten the path in the line.
int line_class(std::string_view line, std::string_view kind) {
    std::string l = text::ascii_lower(line);
    if (contains(line, kind) || text::starts_with(l, "e   ") || text::starts_with(l, "error:") ||
        contains(l, "error[e") || contains(l, "panicked at"))
        return 0;
    if (contains(l, "failed") || contains(l, "assert") || contains(l, "exception") || contains(l, "undefined") ||
        contains(l, "cannot "))
        return 1;
    if (text::starts_with(line, "at ") || (line.size() >= 6 && text::starts_with(line, "File \""))) return 2;
    return 3;
}

}  // namespace

// The limit is in bytes, and the result may fall short of it so that no UTF-8 character is split.
// The view returned points into the argument, which has to outlive it.
std::string_view cut_on_boundary(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    return text.substr(0, utf8::floor_boundary(text, max));
}

std::string normalize_error_text(std::string_view input) {
    std::string text(utf8::trim(input));
    for (const auto& n : normalisers()) quillstrip::replace_all(n.re, text, n.replacement);
    // Every run of whitespace, newlines included, becomes one space, so text of several lines
    // comes out as one.
    return text::join(text::split_whitespace(text), " ");
}

std::string normalize_frame_line(std::string_view input) {
    std::string text = normalize_error_text(input);
    constexpr std::string_view kMarker = "File \"";
    size_t m = text.find(kMarker);
    if (m == std::string::npos) return text;
    size_t path_start = m + kMarker.size();
    size_t close = text.find('"', path_start);
    if (close == std::string::npos) return text;
    std::string_view path(text.data() + path_start, close - path_start);
    size_t sep = path.find_last_of("/\\");
    std::string_view segment = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // The closing quote is kept where it was, so it appears twice.
    std::string out = text.substr(0, path_start);
    out.append(segment).push_back('"');
    out.append(text.substr(close));
    return out;
}

// Gives at most 18 distinct lower-cased words in order of first appearance. "KeyError: 'user_id'
// line <N>" gives "keyerror" and "user_id": "line" is a stop word and "N" is too short. Bytes
// outside ASCII end a word.
std::vector<std::string> extract_error_keywords(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size() && out.size() < 18) {
        auto word_byte = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        if (!word_byte(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && word_byte(text[j])) ++j;
        std::string_view token = text.substr(i, j - i);
        i = j;
        if (token.size() < 3) continue;
        if (token.find_first_not_of("0123456789") == std::string_view::npos) continue;
        std::string lower = text::ascii_lower(token);
        if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
        if (std::find(out.begin(), out.end(), lower) != out.end()) continue;
        out.push_back(std::move(lower));
    }
    return out;
}

ErrorSignature build_error_signature(std::string_view output) {
    std::string r(output);
    // Colour codes go first, because one inside a word or at the start of a line would defeat the
    // searches and prefix tests below.
    quillstrip::replace_all(escape_sequence(), r, "");
    // Done before any field is derived, since the kind, the joined text and the preview are all
    // taken from r.
    r = redact_secrets(r);

    ErrorSignature sig;
    sig.error_kind = error_kind_of(r);

    struct Line {
        int cls;
        std::string text;
    };
    std::vector<Line> kept;
    size_t start = 0;
    while (start < r.size()) {
        size_t nl = r.find('\n', start);
        std::string_view raw(r.data() + start, (nl == std::string::npos ? r.size() : nl) - start);
        // A last line without a newline is still handled, and setting start to the size then ends
        // the loop.
        start = nl == std::string::npos ? r.size() : nl + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = utf8::trim(raw);
        if (line.empty() || text::starts_with(line, "====") || text::starts_with(line, "----") ||
            text::starts_with(line, "Running ") || text::starts_with(line, "Collecting "))
            continue;
        int cls = line_class(line, sig.error_kind);
        std::string norm = cls == 2 ? normalize_frame_line(line) : normalize_error_text(line);
        // Drops what is left with three bytes or fewer, such as a lone brace.
        if (norm.size() > 3) kept.push_back({cls, std::move(norm)});
    }
    // Must stay stable: within a class the earliest lines win, and another order could choose
    // other lines and so change the hash.
    std::stable_sort(kept.begin(), kept.end(), [](const Line& a, const Line& b) { return a.cls < b.cls; });
    std::vector<std::string> chosen;
    for (auto& l : kept) {
        if (chosen.size() == 4) break;
        // Duplicates are judged after normalising, so "a.py:3: failed" and "a.py:9: failed" take
        // one of the four places.
        if (std::find(chosen.begin(), chosen.end(), l.text) == chosen.end()) chosen.push_back(std::move(l.text));
    }
    if (!chosen.empty()) {
        sig.normalized_error = text::join(chosen, " | ");
    } else {
        // Reached when every line was skipped or too short. The cut comes before normalising, so
        // placeholders can make the result longer than 240 bytes; blank output gives an empty
        // text.
        sig.normalized_error = normalize_error_text(cut_on_boundary(utf8::trim(r), 240));
    }
    sig.preview = std::string(cut_on_boundary(sig.normalized_error, 140));
    sig.keywords = extract_error_keywords(sig.normalized_error);
    // The kind is hashed too, so equal text under different kinds stays apart. The first 16 hex
    // digits keep 64 bits of the digest.
    sig.error_sig_hash = hash::sha256_hex(sig.error_kind + "\n" + sig.normalized_error).substr(0, 16);
    return sig;
}

}  // namespace brenwick
