/*
 * Cuts the text of an answer into short clauses and tells whether a path in a clause is only the
 * place of something else. extract_claim_clauses goes line by line: bracketed claims are lifted
 * out, the rest is split into sentences, then at labels, at contrast words, at an opening
 * concession, and last at list separators, where split_conjoined_claims appends the finished
 * clauses. While cutting, lower-casing keeps byte offsets, so a piece finds its lower-cased form
 * by position. The recognisers' answers go to the thread's ClaimMemo, which must be alive while
 * the cutting runs.
 */
#include "grounding/clauses.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "code_facts/mentions.hpp"
#include "grounding/claims.hpp"
#include "grounding/phrase_list.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

// The first two take the closing marks of a bold or italic label with them, so the text after the
// label starts with its own words. The opening marks stay on the head.
constexpr std::array<std::string_view, 3> kLabelSeparators = {":** ", ":* ", ": "};
constexpr std::array<std::string_view, 6> kSubjectWords = {"direktori ", "directory ", "folder ",
                                                           "file ",      "modul ",     "module "};
// Both the comma form and the bare form are listed, so one connective can be found twice;
// contrast_rule sorts the finds and drops the overlapping one.
constexpr std::array<std::string_view, 18> kContrastConnectives = {
    ", whereas ", ", sedangkan ", ", sementara ", ", while ", ", namun ", ", tetapi ", ", however ", ", but ",
    " whereas ", " sedangkan ", " sementara ", " while ", " namun ", " tetapi ", " however ", " but ",
    " \xE2\x80\x94 ", " \xE2\x80\x93 "};
// The connectives without their leading comma (each occurs in every one
// that has it): one pass tells whether a segment has any cut at all.
const PhraseList kContrastCuts = {" whereas ", " sedangkan ", " sementara ", " while ", " namun ", " tetapi ",
                                  " however ",  " but ", " \xE2\x80\x94 ", " \xE2\x80\x93 "};
// Tested at the very start of a piece only, so a "while" in mid-sentence is a contrast connective
// and not an opener.
constexpr std::array<std::string_view, 10> kConcessiveOpeners = {"while ", "although ", "though ", "even though ",
                                                                 "whereas ", "meski ", "meskipun ", "walaupun ",
                                                                 "kendati ", "sementara "};
constexpr std::array<std::string_view, 7> kListSeparators = {", dan ", ", and ", ", serta ", " dan ",
                                                             " and ",  " serta ", ", "};
const PhraseList kActionWords = {
    "read",     "inspected", "inspecting", "checked",  "checking",  "listed",     "listing",     "searched",
    "searching", "found",    "saw",        "verified", "confirmed", "shows",      "showed",      "need",
    "needs",    "want",      "wants",      "failed",   "returned",  "mentions",   "says",        "said",
    "ran",      "executed",  "membaca",    "memeriksa", "melihat",  "menemukan",  "mengecek",    "menunjukkan",
    "membutuhkan", "butuh",  "perlu",      "ingin",    "gagal",     "menjalankan"};
const PhraseList kCopulas = {"is",       "are",     "was",       "were",      "has",
                                                       "have",     "had",     "contains",  "contain",   "adalah",
                                                       "merupakan", "memiliki", "punya",   "berisi"};
constexpr std::array<std::string_view, 8> kDeicticSubjects = {"it ",        "ia ",         "this file ", "this module ",
                                                              "the file ",  "the module ", "file ini ",  "modul ini "};
constexpr std::array<std::string_view, 10> kLocationWords = {"di dalam", "di",     "dalam", "pada", "dari",
                                                             "inside",   "within", "under", "from", "in"};
// Longest first, so "subdirektori" is removed before "direktori".
constexpr std::array<std::string_view, 5> kDirectoryWords = {"subdirektori", "direktori", "directory", "folder",
                                                             "subdir"};

// The single pass over the list settles texts that hold none of the words. A hit there can still
// be part of a longer word ("already" holds "read"), hence the second test with word borders.
bool has_whole_word_of(std::string_view lower, const PhraseList& words) {
    if (!words.any_in(lower)) return false;
    return std::ranges::any_of(words.phrases(), [&](std::string_view w) { return contains_whole_word(lower, w); });
}

// Trimmed, trailing commas removed, trimmed again.
std::string_view tidy(std::string_view s) {
    // The second trim is for blanks that stood before the commas: "src/a ,, " becomes "src/a ,,",
    // then "src/a ", then "src/a".
    s = utf8::trim(s);
    while (!s.empty() && s.back() == ',') s.remove_suffix(1);
    return utf8::trim(s);
}

// A text with its lower-cased form (text::ascii_lower, which keeps every
// byte in place): a piece of the text finds its own lower-cased form at the
// same offsets instead of lower-casing again.
struct Cased {
    std::string_view text;
    std::string_view lower;
    // `piece` must be a view into `text` itself, since its offset is the distance between the two
    // data pointers. A view of a copy with the same characters would give a meaningless offset.
    std::string_view lower_of(std::string_view piece) const {
        return lower.substr(static_cast<size_t>(piece.data() - text.data()), piece.size());
    }
    Cased piece(std::string_view p) const { return {p, lower_of(p)}; }
};

// Splits "label: statement" repeatedly from the left and appends the segments. With "Status: src/a
// is empty", the rest states something and names a path, so "Status" and "src/a is empty" become
// two segments. When a split is refused the loop ends, and whatever is left, later labels
// included, goes in as one segment.
void label_rule(Cased sentence, std::vector<Cased>& segments, code_facts::PathMentionCache& paths) {
    std::string_view current = sentence.text;
    while (true) {
        size_t best = std::string::npos;
        std::string_view sep;
        for (std::string_view s : kLabelSeparators) {
            size_t at = current.find(s);
            // A separator that does not occur yields npos, the largest value, so it can never beat
            // `best`; the earliest separator wins.
            if (at < best) {
                best = at;
                sep = s;
            }
        }
        if (best == std::string::npos) break;
        const std::string_view head = current.substr(0, best);
        const std::string_view rest = current.substr(best + sep.size());
        const std::string_view lower_rest = sentence.lower_of(rest);
        // Only a rest that states something can stand as a clause of its own.
        if (!is_status_claim(lower_rest)) break;
        const bool rest_paths = code_facts::mentions_a_path(rest, paths);
        bool names_subject = rest_paths;
        // Subject words count only when neither side names a path. In "src/a: the folder is empty"
        // the head holds the path the rest speaks about, and a split on "folder " would part the
        // claim from its path.
        if (!rest_paths && !code_facts::mentions_a_path(head, paths)) {
            names_subject = std::ranges::any_of(kSubjectWords, [&](std::string_view w) { return text::contains(lower_rest, w); });
        }
        // A head that makes a status claim of its own is split off even if the rest names no
        // subject, so that the two claims do not share a clause.
        if (names_subject || is_status_claim(sentence.lower_of(head))) {
            segments.push_back(sentence.piece(head));
            current = rest;
            continue;
        }
        break;
    }
    segments.push_back(sentence.piece(current));
}

// Cuts a segment at every contrast connective and hands each non-empty piece on: first to
// split_concessive_clause, and to split_conjoined_claims when that one declines. Exactly one of
// the two appends the clauses of a piece.
void contrast_rule(Cased segment, std::vector<std::string>& clauses) {
    const Cased seg = segment.piece(utf8::trim(segment.text));
    if (seg.text.empty()) return;
    const std::string_view lower = seg.lower;
    if (!kContrastCuts.any_in(lower)) {
        if (!split_concessive_clause(seg.text, clauses)) split_conjoined_claims(seg.text, clauses);
        return;
    }
    std::vector<std::pair<size_t, size_t>> cuts;
    for (std::string_view c : kContrastConnectives) {
        size_t from = 0;
        while (true) {
            size_t at = lower.find(c, from);
            if (at == std::string::npos) break;
            cuts.emplace_back(at, at + c.size());
            from = at + c.size();
        }
    }
    // Sorting by start lets the comma form win over the bare form inside it. In "a is empty, but b
    // is full" the finds are 10 to 16 for ", but " and 11 to 16 for " but "; after the first,
    // `pos` is 16, so the second starts too early and is skipped.
    std::ranges::sort(cuts);
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    for (const auto& [start, end] : cuts) {
        if (start < pos) continue;
        std::string_view piece = utf8::trim(seg.text.substr(pos, start - pos));
        if (!piece.empty()) pieces.push_back(piece);
        pos = end;
    }
    std::string_view last = utf8::trim(seg.text.substr(std::min(pos, seg.text.size())));
    if (!last.empty()) pieces.push_back(last);
    for (std::string_view piece : pieces) {
        if (!split_concessive_clause(piece, clauses)) split_conjoined_claims(piece, clauses);
    }
}

// The first list separator at or after `pos`, the longest where several
// start at one place; npos when none. Every separator starts with a comma
// or a blank, so only those places are tried; every one holds two bytes or
// more, and most blanks of a sentence begin none: a look at the second
// byte passes over those at once.
std::pair<size_t, std::string_view> first_list_separator(std::string_view lower, size_t pos) {
    // The bound leaves room for the second byte that is read below. Among separators starting at
    // one place the longest is kept: at the comma of "a, and b" both ", " and ", and " match, and
    // taking the short one would leave "and " at the front of the right side.
    for (size_t at = pos; at + 1 < lower.size(); ++at) {
        if (lower[at] != ',' && lower[at] != ' ') continue;
        const char second = lower[at + 1];
        std::string_view sep;
        for (std::string_view s : kListSeparators) {
            if (s[1] == second && s.size() > sep.size() && lower.substr(at).starts_with(s)) sep = s;
        }
        if (!sep.empty()) return {at, sep};
    }
    return {std::string_view::npos, {}};
}

}  // namespace

// Each listed subject ends in a blank, so "items are" is not taken for "it ".
bool starts_with_deictic_subject(std::string_view lower) {
    std::string_view rest = utf8::trim_start(lower);
    return std::ranges::any_of(kDeicticSubjects, [&](std::string_view d) { return rest.starts_with(d); });
}

// A copula is weak proof of a claim, as nearly any sentence has one, so the caller decides whether
// it may count.
bool clause_has_predicate(std::string_view lower, bool allow_copula) {
    if (is_status_claim(lower) || claims_code_behaviour(lower) || has_whole_word_of(lower, kActionWords)) return true;
    return allow_copula && has_whole_word_of(lower, kCopulas);
}

// Cuts "While X, Y" into its two statements. Returns false with `clauses` untouched when the text
// does not open with a concession or no comma fits, and the caller then has to cut the text
// itself. The opener must be the first bytes, so pass trimmed text.
bool split_concessive_clause(std::string_view text, std::vector<std::string>& clauses) {
    const std::string lower_text = text::ascii_lower(text);
    const Cased cased{text, lower_text};
    const std::string_view lower = cased.lower;
    if (!std::ranges::any_of(kConcessiveOpeners, [&](std::string_view o) { return lower.starts_with(o); })) return false;
    size_t from = 0;
    while (true) {
        // Commas are tried from the left until both sides state something. In "While a, b and c
        // are empty, d is missing" the first comma leaves only "While a" on the left, which has no
        // predicate; the second comma gives two full claims and is the cut.
        size_t at = text.find(", ", from);
        if (at == std::string_view::npos) return false;
        from = at + 2;
        std::string_view left = utf8::trim(text.substr(0, at));
        std::string_view right = utf8::trim(text.substr(at + 2));
        if (left.empty() || right.empty()) continue;
        const std::string_view rl = cased.lower_of(right);
        // A right side that starts with "it" or "this file" takes its subject from the left, so
        // code behaviour or an action word alone does not separate it. A status claim does,
        // whatever its subject.
        const bool right_claim =
            is_status_claim(rl) ||
            ((claims_code_behaviour(rl) || has_whole_word_of(rl, kActionWords)) && !starts_with_deictic_subject(rl));
        if (right_claim && clause_has_predicate(cased.lower_of(left), true)) {
            split_conjoined_claims(left, clauses);
            split_conjoined_claims(right, clauses);
            return true;
        }
    }
}

// Cuts a list of claims but keeps a list of subjects with its shared predicate. "src/a and src/b
// are empty" stays whole because "src/a" alone has no predicate, while "src/a is empty and src/b
// is missing" gives two clauses. Text that is empty after tidying adds nothing.
void split_conjoined_claims(std::string_view whole, std::vector<std::string>& clauses) {
    const std::string lower_whole = text::ascii_lower(whole);
    const Cased text{whole, lower_whole};
    std::string_view current = tidy(text.text);
    if (current.empty()) return;
    size_t pos = 0;
    std::string_view lower = text.lower_of(current);
    while (true) {
        const auto [best, sep] = first_list_separator(lower, pos);
        if (best == std::string::npos) break;
        const std::string_view left = tidy(current.substr(0, best));
        const std::string_view right = utf8::trim(current.substr(best + sep.size()));
        bool cut = false;
        if (!left.empty() && !right.empty()) {
            const std::string_view rl = text.lower_of(right);
            const bool right_status = is_status_claim(rl);
            const bool right_claim = right_status || claims_code_behaviour(rl) || has_whole_word_of(rl, kActionWords);
            // A copula on the left is enough only when the separator has a word in it and the
            // right side is a status claim. A bare comma is too common inside one statement, so
            // there the left side needs a stronger predicate.
            cut = right_claim && clause_has_predicate(text.lower_of(left), sep != ", " && right_status);
        }
        if (cut) {
            // After a cut the right side becomes the whole text and the search starts over at its
            // beginning. Without a cut only `pos` moves on, so the left side grows to take in the
            // next list item.
            clauses.emplace_back(left);
            current = right;
            lower = text.lower_of(current);
            pos = 0;
            continue;
        }
        pos = best + sep.size();
        if (pos >= current.size()) break;
    }
    const std::string_view rest = tidy(current);
    if (!rest.empty()) clauses.emplace_back(rest);
}


std::vector<std::string> extract_claim_clauses(std::string_view answer) {
    // The pieces tested while cutting are mostly the clauses the caller reads
    // next: its memo remembers them, or one for this call does.
    std::optional<ClaimMemo> own_memo;
    // Must come before the next line, which relies on a memo being active for this thread.
    if (!ClaimMemo::active()) own_memo.emplace();
    code_facts::PathMentionCache& paths = ClaimMemo::active()->paths();
    std::vector<std::string> clauses;
    std::string rest;  // one buffer for every line: its room is kept
    std::vector<Cased> segments;
    for (std::string_view line : text::split_lines(answer)) {
        rest.clear();
        std::vector<std::string> inner_claims;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t open = line.find('(', pos);
            if (open == std::string_view::npos) {
                rest.append(line.substr(pos));
                break;
            }
            // Brackets are lifted out only when they hold a status claim that names a path.
            // Otherwise just the text up to and including "(" is copied and the scan goes on
            // behind it, so a later bracket in the same line still gets its turn.
            size_t close = line.find(')', open + 1);
            if (close != std::string_view::npos) {
                std::string_view inner = utf8::trim(line.substr(open + 1, close - open - 1));
                if (is_status_claim(text::ascii_lower(inner)) && code_facts::mentions_a_path(inner, paths)) {
                    rest.append(line.substr(pos, open - pos));
                    inner_claims.emplace_back(inner);
                    pos = close + 1;
                    continue;
                }
            }
            rest.append(line.substr(pos, open + 1 - pos));
            pos = open + 1;
        }
        // Lifted claims come before the clauses of their line. The order counts for a caller that
        // looks at the clause following another.
        for (const auto& inner : inner_claims) split_conjoined_claims(inner, clauses);
        const std::string lower_rest = text::ascii_lower(rest);
        // All segments below are views into `rest` and `lower_rest`, so neither may change until
        // the line is done; the clauses themselves are copies.
        const Cased whole{rest, lower_rest};
        // The blank after the mark is part of the separator, so the dot in "main.rs" does not end
        // a sentence. The last sentence of a line keeps its full stop.
        each_split_at(rest, "; ", [&](std::string_view part) {
            each_split_at(part, ". ", [&](std::string_view sentence) {
                segments.clear();
                label_rule(whole.piece(sentence), segments, paths);
                for (const Cased& s : segments) contrast_rule(s, clauses);
            });
        });
    }
    return clauses;
}

bool path_named_as_location(std::string_view path, std::string_view clause,
                            const std::vector<std::string>& clause_paths, const ToolCallTracker& t,
                            bool single_path_allowed, const PathLookup* lookup) {
    const bool known = path_directly_known(t, path, lookup);
    if (known) {
        // A known path with another path of the clause below it is a place: in a clause naming
        // "src" and "src/a.rs", "src" is. The slash keeps "src2/a.rs" from matching.
        const std::string prefix = std::string(path) + "/";
        if (std::ranges::any_of(clause_paths, [&](const std::string& p) { return p != path && p.starts_with(prefix); })) {
            return true;
        }
    }
    // A lone path counts only where allowed, and only when known.
    const bool several = clause_paths.size() >= 2;
    if (!several && !known) return false;
    if (!several && !single_path_allowed) return false;

    const std::string lpath = lower_text(path);
    if (lpath.empty()) return false;
    // The clause lower-cased without its quotes and backticks, made once per
    // clause while the same clause is asked about.
    thread_local std::string last_clause;
    thread_local std::string prepared;
    // Compared by content, not by address, so a new clause stored at the same address is not
    // mistaken for the old one.
    if (clause != last_clause) {
        last_clause.assign(clause);
        prepared.clear();
        for (char c : lower_text(clause)) {
            if (c != '`' && c != '"' && c != '\'') prepared.push_back(c);
        }
    }
    const std::string_view lower = prepared;
    size_t from = 0;
    while (true) {
        size_t at = lower.find(lpath, from);
        if (at == std::string::npos) return false;
        from = at + lpath.size();
        std::string_view before = utf8::trim_end(lower.substr(0, at));
        // At most one directory word is dropped before the place word is looked for. For "missing
        // in directory src" the text before the path is "missing in directory", which becomes
        // "missing in" and ends in a location word.
        for (std::string_view dw : kDirectoryWords) {
            if (before.ends_with(dw)) {
                before = utf8::trim_end(before.substr(0, before.size() - dw.size()));
                break;
            }
        }
        for (std::string_view lw : kLocationWords) {
            // The location word must be all there is or follow a blank, so "main src" is no match
            // although "main" ends in "in".
            if (before == lw || (before.size() > lw.size() && before.ends_with(lw) &&
                                 before[before.size() - lw.size() - 1] == ' ')) {
                return true;
            }
        }
    }
}

}  // namespace brenwick::grounding
