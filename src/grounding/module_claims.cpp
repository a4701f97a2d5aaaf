/*
 * Cuts a claim clause into cleaned tokens, then runs several passes over them, each recording the
 * known module names it recognises. `parse_symbol_token` makes one token from one word and keeps
 * as flags the punctuation and emphasis that trimming removes; `Walk` reads lists of names over
 * the tokens. The passes share two growing lists: the names for the result and the token positions
 * they came from. The neighbour pass must come last, because it spreads outward from the positions
 * the earlier passes recorded.
 */
#include "grounding/module_claims.hpp"

#include <algorithm>
#include <array>

#include "code_facts/imports.hpp"
#include "grounding/claims.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

// A set of bytes tested by table: every word of every clause is trimmed
// by several of them.
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view chars) {
        for (char c : chars) in_[static_cast<unsigned char>(c)] = true;
    }
    // The cast matters where `char` is signed: a UTF-8 byte above 127 would otherwise be a
    // negative index.
    constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

private:
    std::array<bool, 256> in_{};
};

constexpr ByteSet kOpeningMarks{"\"*#'([_`"};
constexpr ByteSet kClosingMarks{"\"*')]_`"};
constexpr ByteSet kTrailingPunctuation{",.!:;?"};
constexpr ByteSet kWrappingMarks{"`*_\"'()"};
// Neither emphasis set holds the backtick, so trimming with them stops at the marks of a code span
// and leaves those visible.
constexpr ByteSet kEmphasisOpening{"\"*'([_"};
constexpr ByteSet kEmphasisClosing{".,;:!?*_\"')]"};
constexpr ByteSet kMarkerOpening{"(*[_"};
constexpr ByteSet kMarkerClosing{"*]_"};
constexpr ByteSet kMarkerNumberEnd{":.)"};

constexpr std::array<std::string_view, 7> kModuleWords = {"modul",      "module",     "modules",    "submodul",
                                                          "submodule",  "submodules", "modul-modul"};
// Only these forms may follow the names they describe; `modul`, `submodul` and `modul-modul` count
// only in front of them.
constexpr std::array<std::string_view, 4> kTrailingModuleWords = {"module", "modules", "submodule", "submodules"};
constexpr std::array<std::string_view, 6> kFillers = {"like", "named", "yaitu", "yakni", "seperti", "bernama"};
constexpr std::array<std::string_view, 8> kConnectors = {",", "&", "/", "or", "and", "dan", "atau", "serta"};
// A bare word from this list is ignored by the code-span and neighbour passes, but a module word
// beside it still makes it count: "main module" yields `main` when that is a known module.
constexpr std::array<std::string_view, 7> kGenericStems = {"lib", "mod", "main", "tests", "tools", "types", "build"};
constexpr std::array<std::string_view, 5> kPathPrefixes = {"self", "crate", "super", "brenwick", "brenwick_core"};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::ranges::find(list, v) != list.end();
}

std::string_view drop_leading(std::string_view s, const ByteSet& set) {
    while (!s.empty() && set(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view drop_trailing(std::string_view s, const ByteSet& set) {
    while (!s.empty() && set(s.back())) s.remove_suffix(1);
    return s;
}

// Numbers count only with closing punctuation: "(1)" trims to "1)" and then to "1", so it is a
// marker, while a plain "12" loses nothing in the second trim and stays an ordinary word.
bool is_list_marker(std::string_view w) {
    if (w == "*" || w == "+" || w == "-" || w == ">" || w == "\xE2\x80\xA2") return true;
    if (!w.empty() && w.find_first_not_of('#') == std::string_view::npos) return true;
    std::string_view n = drop_trailing(drop_leading(w, kMarkerOpening), kMarkerClosing);
    std::string_view digits = drop_trailing(n, kMarkerNumberEnd);
    if (digits.size() == n.size() || digits.empty()) return false;
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// run_list stopped right after a collected name (no connector or comma followed).
constexpr size_t kStoppedAfterName = static_cast<size_t>(-1);

struct Walk {
    const std::vector<ClaimToken>& tokens;
    // Per token: a bare word that names a module, looked up once.
    const std::vector<char>& names_module;

    bool known(size_t i) const { return names_module[i] != 0; }
    bool connector(size_t i) const { return in(kConnectors, tokens[i].text); }
    bool module_word(size_t i) const { return is_module_word(tokens[i].text); }
    // The name a list token contributes: its text when known, else its path module.
    std::optional<std::string> list_name(size_t i) const {
        // The two sources exclude each other: a known token has no path syntax, and a path module
        // comes only from a word containing "::" or a dot.
        if (known(i)) return tokens[i].text;
        if (tokens[i].path_module) return *tokens[i].path_module;
        return std::nullopt;
    }
    // Runs a name list from `j`: module words skipped, names collected,
    // continued over a connector or a trailing comma. Returns the index the
    // walk stopped at.
    size_t run_list(size_t j, std::vector<std::pair<std::string, size_t>>& found) const {
        const size_t n = tokens.size();
        while (j < n) {
            if (module_word(j)) {
                ++j;
                continue;
            }
            auto name = list_name(j);
            if (!name) return j;
            found.emplace_back(*name, j);
            // The connector is tested before the comma so that "kernel, and tracker" steps over
            // "and" to `tracker`. Testing the comma first would land on "and", which is no name,
            // and end the list.
            if (j + 1 < n && connector(j + 1)) {
                j += 2;
            } else if (tokens[j].ends_with_comma) {
                j += 1;
            } else {
                return kStoppedAfterName;
            }
        }
        return j;
    }
};

}  // namespace

bool is_module_word(std::string_view text) { return in(kModuleWords, text); }
bool is_generic_module_stem(std::string_view text) { return in(kGenericStems, text); }

// Trims in stages, because each flag depends on marks that a later stage removes. For "`kernel`,"
// the core is "kernel`,", which still shows the comma; the bare text is then "kernel", and the
// emphasis test goes back to the untouched word.
std::optional<ClaimToken> parse_symbol_token(std::string_view word, const NameSet& module_names) {
    std::string_view core = drop_trailing(drop_leading(word, kOpeningMarks), kClosingMarks);
    ClaimToken token;
    token.ends_with_colon = !core.empty() && core.back() == ':';
    token.ends_with_comma = !core.empty() && core.back() == ',';
    std::string_view bare = drop_trailing(core, kTrailingPunctuation);
    bare = drop_trailing(drop_leading(bare, kWrappingMarks), kWrappingMarks);
    if (bare.empty()) {
        // A lone comma trims to nothing but must survive as a token, since the list walks look for
        // it as a connector. Other words made only of marks are dropped.
        if (word == "," || word == "&" || word == "/") {
            ClaimToken sep;
            sep.text = std::string(word);
            sep.ends_with_comma = word == ",";
            return sep;
        }
        return std::nullopt;
    }
    // Lookups use this lower-cased text, so the entries of `module_names` must be lower-case to
    // match.
    token.text = text::ascii_lower(bare);
    const bool scoped = text::contains(bare, "::");
    const bool dotted = bare.find('.') != std::string_view::npos;
    token.has_path_syntax =
        scoped || dotted || std::ranges::any_of(bare, [](char c) { return c == '/' || c == '\\' || c == '('; });

    std::optional<std::string> candidate;
    if (scoped) {
        auto pieces = split_at(bare, "::");
        // A scoped path needs a listed prefix: "crate::kernel" offers `kernel`, while
        // "kernel::run" offers nothing. A dotted pair takes whatever stands before the dot.
        if (pieces.size() == 2 && !pieces[0].empty() && in(kPathPrefixes, text::ascii_lower(pieces[0]))) {
            candidate = text::ascii_lower(pieces[1]);
        }
    } else if (dotted) {
        auto pieces = split_at(bare, ".");
        if (pieces.size() == 2 && !pieces[0].empty() && !pieces[1].empty()) candidate = text::ascii_lower(pieces[1]);
    }
    // The second part counts only if it is a known module, so "tracker.cpp" gives no path module
    // unless `cpp` is one.
    if (candidate && module_names.contains(*candidate)) token.path_module = std::move(candidate);

    std::string_view emph = drop_trailing(drop_leading(word, kEmphasisOpening), kEmphasisClosing);
    // The length check stops a single backtick from serving as both the opening and the closing
    // mark.
    if (emph.size() >= 2 && emph.front() == '`' && emph.back() == '`' && !token.has_path_syntax &&
        code_facts::is_identifier(bare)) {
        token.is_code_identifier = true;
        token.is_emphasized = true;
    } else {
        std::string_view no_punct = drop_trailing(word, kTrailingPunctuation);
        // One marked end is enough, because a bold phrase of several words is split at white
        // space: in "**kernel and tracker**" only the first and last words carry the asterisks.
        token.is_emphasized = (word.size() >= 2 && (word.starts_with("**") || word.starts_with("__"))) ||
                              (no_punct.size() >= 2 && (no_punct.ends_with("**") || no_punct.ends_with("__")));
    }
    return token;
}

// Words that trim to nothing leave no token, so positions in the result can differ from positions
// in `words`.
std::vector<ClaimToken> normalize_claim_tokens(const std::vector<std::string>& words, const NameSet& module_names) {
    std::vector<ClaimToken> out;
    for (const auto& w : words) {
        if (auto t = parse_symbol_token(w, module_names)) out.push_back(std::move(*t));
    }
    return out;
}

std::vector<std::string> extract_module_claims(std::string_view clause, const NameSet& module_names,
                                               const NameSet& claim_file_names) {
    if (module_names.empty()) return {};
    std::vector<std::string> words = text::split_whitespace(clause);
    bool list_marker = false;
    size_t skip = 0;
    while (skip < words.size() && is_list_marker(words[skip])) {
        ++skip;
        list_marker = true;
    }
    // Markers are removed before parsing so that token 0 is the first real word, which the
    // subject-list pass relies on.
    words.erase(words.begin(), words.begin() + skip);
    const std::vector<ClaimToken> tokens = normalize_claim_tokens(words, module_names);
    const size_t n = tokens.size();
    std::vector<char> names_module(n, 0);
    bool may_claim = false;
    for (size_t i = 0; i < n; ++i) {
        names_module[i] = !tokens[i].has_path_syntax && module_names.contains(tokens[i].text);
        may_claim = may_claim || names_module[i] || tokens[i].path_module;
    }
    // Every name found is a known token or a token's path module.
    if (!may_claim) return {};
    const Walk walk{tokens, names_module};

    std::vector<std::string> result;
    std::vector<size_t> indices;
    // Names and positions are deduplicated separately. A name that occurs twice is reported once,
    // yet both of its positions are kept, so the neighbours of each are examined.
    auto record = [&](const std::string& name, size_t index) {
        if (std::ranges::find(result, name) == result.end()) result.push_back(name);
        if (std::ranges::find(indices, index) == indices.end()) indices.push_back(index);
    };
    auto neighbour_ok = [&](size_t i) {
        return walk.known(i) && !is_generic_module_stem(tokens[i].text) && !claim_file_names.contains(tokens[i].text);
    };

    // Names after a module word.
    for (size_t i = 0; i < n; ++i) {
        if (!walk.module_word(i)) continue;
        size_t j = i + 1;
        while (j < n && in(kFillers, tokens[j].text)) ++j;
        // Collects the whole list behind the module word: "modules named kernel, tracker and
        // notices" gives all three names if they are known.
        std::vector<std::pair<std::string, size_t>> found;
        walk.run_list(j, found);
        for (const auto& [name, idx] : found) record(name, idx);
    }
    // Names before a trailing module word.
    for (size_t k = 1; k < n; ++k) {
        if (!in(kTrailingModuleWords, tokens[k].text)) continue;
        std::vector<size_t> collected;
        size_t c = k - 1;
        while (true) {
            // Walks backwards from the module word. In "kernel, tracker and notices modules" it
            // takes `notices`, jumps over "and" to `tracker`, then follows the comma after
            // "kernel" to that name.
            if (!walk.known(c)) break;
            collected.push_back(c);
            if (c == 0) break;
            if (walk.connector(c - 1)) {
                // With the connector at position 0 there is nothing before it, and subtracting 2
                // from `c` would wrap the unsigned index.
                if (c - 1 == 0) break;
                c -= 2;
            } else if (tokens[c - 1].ends_with_comma && walk.known(c - 1)) {
                c -= 1;
            } else {
                break;
            }
        }
        // Collected right to left, so reversed here to report the names in reading order.
        for (auto it = collected.rbegin(); it != collected.rend(); ++it) record(tokens[*it].text, *it);
    }
    // A subject list at the start of the clause.
    if (walk.known(0) || tokens[0].path_module) {
        std::vector<std::pair<std::string, size_t>> found;
        const size_t stop = walk.run_list(0, found);
        // The list is empty when token 0 is itself a module word that is also a known name, since
        // `run_list` skips such words; `back()` needs at least one entry.
        if (!found.empty()) {
            const size_t last = found.back().second;
            // `kStoppedAfterName` is the largest `size_t` and would pass `stop >= n`, so it is
            // excluded first. The second test covers a list whose tail holds no further name, such
            // as "kernel and".
            const bool through_end = last == n - 1 || (stop != kStoppedAfterName && stop >= n);
            const bool any_emphasis =
                std::ranges::any_of(found, [&](const auto& f) { return tokens[f.second].is_emphasized; });
            // Tells a list from a sentence that merely starts with a name. "kernel, tracker:
            // shared state" passes by its colon and "- **kernel** runs calls" by marker and
            // emphasis, but "kernel runs calls" is rejected.
            if (through_end || tokens[last].ends_with_colon || (list_marker && any_emphasis)) {
                for (const auto& [name, idx] : found) record(name, idx);
            }
        }
    }
    // snake_case names.
    for (size_t i = 0; i < n; ++i) {
        // An underscore hardly occurs in ordinary prose, so a known name containing one needs no
        // other sign.
        if (walk.known(i) && text::contains(tokens[i].text, "_")) record(tokens[i].text, i);
    }
    // Code spans.
    for (size_t i = 0; i < n; ++i) {
        if (tokens[i].is_code_identifier && neighbour_ok(i)) record(tokens[i].text, i);
    }
    // Two-part paths.
    for (size_t i = 0; i < n; ++i) {
        if (tokens[i].path_module) record(*tokens[i].path_module, i);
    }
    // Neighbours of names already found; the index list grows while walked.
    auto try_token = [&](size_t i) {
        if (neighbour_ok(i)) {
            record(tokens[i].text, i);
        } else if (tokens[i].path_module) {
            record(*tokens[i].path_module, i);
        }
    };
    // Walked by index because `record` may append and reallocate the vector. It ends because a
    // position is added only once. In "we checked `kernel`, notices and tracker today" the code
    // span leads to `notices`, and that in turn to `tracker`.
    for (size_t w = 0; w < indices.size(); ++w) {
        const size_t i = indices[w];
        if (tokens[i].ends_with_comma && i + 1 < n) {
            try_token(i + 1);
        } else if (i + 2 < n && walk.connector(i + 1)) {
            try_token(i + 2);
        }
        // The same links are followed backwards, so a name found late in a list also brings in
        // those before it.
        if (i > 0) {
            if (tokens[i - 1].ends_with_comma) {
                try_token(i - 1);
            } else if (i >= 2 && walk.connector(i - 1)) {
                try_token(i - 2);
            }
        }
    }
    return result;
}

}  // namespace brenwick::grounding
