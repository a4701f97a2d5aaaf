/*
 * Decides what a clause of English or Indonesian text claims: that something is empty, absent,
 * present or not implemented, how code behaves, or what it lacks. The clause has to be lower-cased
 * beforehand, as the phrases are. Most tests first learn which phrase lists occur, and blank out
 * negations and search again just where one was found. While a ClaimMemo is alive on the thread,
 * the lists and some verdicts are remembered by clause text and shared between the tests; without
 * one they are computed anew, with the same result.
 */
#include "grounding/claims.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "code_facts/paths.hpp"
#include "grounding/phrase_list.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {


// Blanked before the emptiness test; longer phrasings stand before the
// shorter ones they contain.
const PhraseList kEmptinessNegations = {
    "sudah tidak kosong", "tidak lagi kosong", "tidak ada yang kosong", "bukan sekadar direktori kosong",
    "bukan sekadar folder kosong", "bukan hanya direktori kosong", "bukan hanya folder kosong",
    "bukan direktori yang kosong", "bukan folder yang kosong", "bukan modul yang kosong", "bukan direktori kosong",
    "bukan folder kosong", "bukan modul kosong", "bukan berstatus kosong", "bukan sekadar kosong", "bukan hanya kosong",
    "bukan cuma kosong", "bukan berarti kosong", "bukan kosong", "tidak kosong", "tak kosong", "nggak kosong",
    "gak kosong", "ga kosong", "ada atau kosong", "tidak ada atau kosong", "kosong atau tidak", "kosong atau ada",
    "ada tidaknya", "alih-alih kosong", "rather than empty", "instead of empty", "empty or not", "is not an empty",
    "are not an empty", "not an empty", "is not empty", "are not empty", "isn't empty", "isnt empty", "aren't empty",
    "arent empty", "not empty", "non-empty", "nonempty", "never empty", "no longer empty", "nothing is empty",
    "none are empty"};

const PhraseList kEmptinessPhrases = {"is empty",     "are empty",    "still empty",       "remains empty",
                                   "appears empty", "looks empty",  "empty directory",   "empty folder",
                                   "empty module",  "contains no files", "has no files", "0 files",
                                   "masih kosong",  "sudah kosong", "tidak berisi",      "belum berisi",
                                   "belum ada isi"};

// These contain wording that kAbsencePhrases would take for a missing thing: "tidak ada error"
// reports no problem, yet it holds "tidak ada".
const PhraseList kAbsenceExclusions = {
    "tidak ada modul yang hilang", "tidak ada file yang hilang", "tidak ada yang hilang", "tidak ada yang kosong",
    "tidak ada yang kurang", "tidak ada masalah", "tidak ada error", "tidak ada perubahan", "tidak ada batasan",
    "tidak ada modifikasi", "tidak ada edit", "no edits", "no changes", "no matches", "0 matches", "bukan tidak ada",
    "nothing is missing", "nothing missing", "no files are missing", "no missing files", "none are missing",
    "none missing", "is not missing", "are not missing", "isn't missing", "aren't missing", "not missing",
    "no longer missing", "no such thing"};

const PhraseList kAbsencePhrases = {
    "does not exist", "doesn't exist", "do not exist", "don't exist", "none exist", "none of them exist",
    "neither exists", "not found", "could not find", "couldn't find", "could not locate", "couldn't locate",
    "did not find", "didn't find", "did not locate", "didn't locate", "failed to find", "failed to locate",
    "unable to find", "unable to locate", "could not be read", "couldn't be read", "cannot be read", "missing module",
    "missing file", "missing from", "is missing", "are missing", "no such file", "no such directory", "belum ada",
    "tidak ada", "tidak ditemukan", "gagal ditemukan", "belum dibuat", "belum tersedia", "tidak tersedia"};

// Many of these hold a word that signals presence, such as exist in "does not exist" or ada in
// "belum ada". Blanking them keeps a denial from being read as presence.
const PhraseList kPresenceNegations = {
    "tidak pernah ada", "belum pernah ada", "tidak ada", "belum ada", "tak ada", "nggak ada", "gak ada", "ga ada",
    "bukan ada", "ada atau tidak", "ada tidaknya", "ada atau kosong", "belum tentu ada", "apakah ada",
    "tidak ditemukan", "belum ditemukan", "tidak tersedia", "belum tersedia", "no longer exists", "not present",
    "isn't present", "aren't present", "not available", "does not exist", "do not exist", "doesn't exist",
    "don't exist", "not exist"};

// Denied emptiness counts as presence: "not empty" and "tidak kosong" stand here and in
// kEmptinessNegations, so "src is not empty" fails the emptiness test and passes the presence
// test.
const PhraseList kPresencePhrases = {"already exists", "does exist", "exists",       "exist",        "is present",
                                  "are present",    "is available", "are available", "contains ",  "has files",
                                  "not empty",      "non-empty",  "sudah ada",    "memang ada",   "telah ada",
                                  "masih ada",      "sudah tersedia", "tersedia", "terdapat",     "berisi ",
                                  "tidak kosong",   "bukan kosong", "ada di "};

// Some entries, such as "could not find", are also in kAbsencePhrases, so one clause can be both a
// failed read and a claim of absence.
const PhraseList kFailedReadPhrases = {
    "failed to read", "failed to open", "failed to find", "failed to locate", "failed to inspect", "failed to load",
    "failed to access", "could not read", "couldn't read", "could not be read", "couldn't be read", "could not find",
    "couldn't find", "could not locate", "couldn't locate", "did not find", "didn't find", "unable to read",
    "unable to open", "unable to find", "unable to locate", "cannot read", "can't read", "cannot open", "can't open",
    "returned an error", "gagal dibaca", "gagal dibuka", "gagal ditemukan", "gagal menemukan", "tidak dapat dibaca",
    "tidak bisa dibaca", "tidak bisa dibuka", "tidak dapat ditemukan", "tidak bisa ditemukan"};

// Needed because kCodePhrases holds "fungsi ": "fungsi view_file" speaks of a tool and would
// otherwise count as a claim about code.
const PhraseList kToolFunctionPhrases = {"fungsi list_files", "fungsi find_files", "fungsi view_file", "fungsi read_file",
                                      "fungsi search_code"};

const PhraseList kCodePhrases = {"struct ",      "fn ",          "impl ",        "enum ",          "trait ",
                              "async fn",     "async def ",   "implements",   "handles ",       "manages ",
                              "executes ",    "dispatches ",  "persists ",    "orchestrates ",  "coordinates ",
                              "validates ",   "stores ",      "uses ",        "defines ",       "mengimplementasikan",
                              "menyimpan ",   "menggunakan ", "mendefinisikan", "cara kerja",   "fungsi "};

// Compared in their apostrophe-free form, like the text they are sought in.
const PhraseList kAssessmentPhrases = {
    "perlu penyempurnaan", "masih perlu", "membutuhkan penyempurnaan", "butuh penyempurnaan", "penyempurnaan",
    "penyelesaian ", "perlu diperbaiki", "perlu perbaikan", "perlu dilengkapi", "perlu ditingkatkan",
    "perlu diintegrasikan", "perlu validasi", "belum terintegrasi", "belum diintegrasikan", "belum terhubung",
    "terintegrasi penuh", "terintegrasi dengan", "belum lengkap", "belum selesai", "belum memadai", "belum stabil",
    "masih kurang", "kurang validasi", "tanpa validasi", "menyempurnakan", "mengintegrasikan", "integrasi ",
    "needs improvement", "need improvement", "needs enhancement", "need enhancement", "needs refinement",
    "need refinement", "needs integration", "need integration", "needs refactoring", "need refactoring", "needs work",
    "need work", "needs better ", "need better ", "needs stronger ", "need stronger ", "needs deeper ", "need deeper ",
    "needs proper ", "need proper ", "needs validation", "need validation", "needs schema", "need schema",
    "needs handling", "need handling", "needs retry", "need retry", "needs persistence", "need persistence",
    "needs to validate", "need to validate", "needs to integrate", "need to integrate", "needs to handle",
    "need to handle", "still needs", "still need", "not yet integrated", "not fully integrated", "poorly integrated",
    "missing validation", "missing schema", "lacks validation", "lack validation", "lacks ", "lack ", "lack of ",
    "incomplete", "partially implemented", "unfinished", "shortcoming", "bottleneck", "tightly coupled",
    "belum memvalidasi", "tidak memvalidasi", "belum mendukung", "tidak mendukung", "belum memiliki", "tidak memiliki",
    "belum menangani", "tidak menangani", "belum memeriksa", "tidak memeriksa", "belum mengecek", "tidak mengecek",
    "belum menerapkan", "tidak menerapkan", "belum menyimpan", "tidak menyimpan", "belum memulihkan",
    "tidak memulihkan", "belum aman", "masih lemah", "masih terbatas", "masih kehilangan", "masih rentan",
    "masih membutuhkan", "perlu diperkuat", "perlu ditambahkan", "perlu ditangani", "perlu sanitasi", "keterbatasan",
    "kelemahan", "celah keamanan", "tanpa pengecekan", "tanpa sanitasi", "doesnt validate", "does not validate",
    "doesnt support", "does not support", "doesnt handle", "does not handle", "doesnt check", "does not check",
    "doesnt enforce", "does not enforce", "doesnt persist", "does not persist", "doesnt sanitize",
    "does not sanitize", "cannot recover", "cant recover", "fails to ", "failed to ", "should validate",
    "must validate", "should enforce", "must enforce", "should sanitize", "not validated", "not enforced",
    "not persisted", "not sanitized", "not handled", "weakness", "limitation", "vulnerability", "missing check",
    "missing sanitization", "without validation", "without checking", "without sanitizing"};

constexpr std::string_view kNotImplementedId = "belum diimplementasikan";
constexpr std::string_view kNotImplementedEn = "not implemented";

// The character that ends right before byte `end`.
char32_t char_before(std::string_view s, size_t end) {
    size_t start = end;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for é, bytes C3 A9, it
    // passes A9 and stops at C3. The end must be above 0, which contains_whole_word ensures by
    // testing at == 0 first.
    while (start > 0) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    size_t pos = start;
    return utf8::decode(s, pos);
}

// Bytes of 0x80 and above are not word bytes, so a non-ASCII letter counts as a boundary here.
bool ascii_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Dropping the apostrophe turns "doesn't validate" into "doesnt validate", the form
// kAssessmentPhrases uses.
std::string quote_free(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '`' && c != '"' && c != '\'') out.push_back(c);
    }
    return out;
}

bool is_tool_usage_filler(std::string_view w) {
    return w == "a" || w == "an" || w == "the" || w == "both" || w == "tool" || w == "alat" || w == "tools";
}

// Whether the words after a usage verb name the tool the model ran.
bool verb_names_tool(std::string_view after) {
    std::vector<std::string> words;
    for (const auto& raw : text::split_whitespace(after)) {
        // The limit of four includes words that become empty when trimmed, so a tool named further
        // on does not count.
        if (words.size() == 4) break;
        size_t b = 0, e = raw.size();
        while (b < e && !ascii_word_byte(raw[b])) ++b;
        while (e > b && !ascii_word_byte(raw[e - 1])) --e;
        words.push_back(raw.substr(b, e - b));
    }
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    if (words.empty()) return false;
    auto first_real = std::ranges::find_if(words, [](const std::string& w) { return !is_tool_usage_filler(w); });
    if (first_real != words.end()) {
        // A word may join several tools with slashes, and each piece must be a tracked name:
        // list_files/parser fails if parser is not one.
        auto pieces = text::split(*first_real, '/');
        std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
        if (!pieces.empty() && std::ranges::all_of(pieces, [](const std::string& p) {
                return code_facts::is_tracked_tool_name(p);
            })) {
            return true;
        }
    }
    // Covers a bare mention such as "using tools to check". The very first word decides, so "the
    // tool" followed by an untracked name gives false.
    return words[0] == "tool" || words[0] == "tools" || words[0] == "alat";
}

}  // namespace

namespace {

// Whether some occurrence of `word` passes `bounded` (given its start and
// end); `resume` says where to look after a failed occurrence.
template <class Bounded, class Resume>
bool find_bounded(std::string_view text, std::string_view word, Bounded bounded, Resume resume) {
    // An empty word would be found at every position, and a resume that steps by word.size() would
    // then never advance.
    if (word.empty()) return false;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(word, from);
        if (at == std::string_view::npos) return false;
        if (bounded(at, at + word.size())) return true;
        from = resume(at);
    }
}

}  // namespace

std::string lower_text(std::string_view text) {
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text::ascii_lower(text) : utf8::to_lower(text);
}

// Decodes the whole character on either side, so ada is found in "sudah ada." but not in "adanya".
// The tests for the edges of the text stand first because there is no character to decode beyond
// them.
bool contains_whole_word(std::string_view text, std::string_view word) {
    return find_bounded(
        text, word,
        [&](size_t at, size_t end) {
            size_t pos = end;
            return (at == 0 || !rx::is_word_char(char_before(text, at))) &&
                   (end >= text.size() || !rx::is_word_char(utf8::decode(text, pos)));
        },
        [&](size_t at) { return at + word.size(); });
}

bool contains_ascii_whole_word(std::string_view text, std::string_view word) {
    return find_bounded(
        text, word,
        [&](size_t at, size_t end) {
            return (at == 0 || !ascii_word_byte(static_cast<unsigned char>(text[at - 1]))) &&
                   (end >= text.size() || !ascii_word_byte(static_cast<unsigned char>(text[end])));
        },
        [&](size_t at) {
            // Moves on by one character so that overlapping occurrences are tried: for "a-a" in
            // "xa-a-a" the one at 1 fails because x stands before it, and the one at 3 is found.
            size_t next = at;
            utf8::decode(text, next);
            return next;
        });
}

// The result holds views, not copies, so the text must outlive it.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    each_split_at(text, separator, [&](std::string_view piece) { out.push_back(piece); });
    return out;
}

std::string blank_out_phrases(std::string_view text, const std::vector<std::string_view>& phrases) {
    std::string out(text);
    for (std::string_view phrase : phrases) {
        if (phrase.empty() || !text::contains(out, phrase)) continue;
        // The space keeps the words around a blanked phrase from running together. A phrase is
        // sought in what the earlier ones left, so list order matters: in "is not an empty
        // folder", "is not an empty" must go before "not an empty" to be removed whole.
        out = text::replace_all(std::move(out), phrase, " ");
    }
    return out;
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
    if (text.empty() || std::ranges::find(list, text) != list.end()) return;
    list.emplace_back(text);
}

bool contains_any_phrase(std::string_view text, const std::vector<std::string_view>& phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return text::contains(text, p); });
}

namespace {

// The lists a clause is read with, matched together in one pass over the
// clause; the bits of `ClauseLists` name them.
const PhraseGroup kClauseLists = {&kEmptinessNegations, &kEmptinessPhrases, &kAbsenceExclusions, &kAbsencePhrases,
                                  &kPresenceNegations,  &kPresencePhrases,  &kFailedReadPhrases};
// The order must be that of kClauseLists, since a list's position is its bit: kAbsent is 3 and
// stands for the fourth list, kAbsencePhrases. A new list has to take the same place in both.
enum ClauseList : unsigned { kEmptyNeg, kEmpty, kAbsentExcl, kAbsent, kPresentNeg, kPresent, kFailedRead };
// And those read over the clause without quotes and tool-usage verbs.
const PhraseGroup kCodeLists = {&kToolFunctionPhrases, &kCodePhrases, &kAssessmentPhrases};
// Follows the order of kCodeLists. The values overlap those of ClauseList, so a mask from one
// group must not be tested with the names of the other.
enum CodeList : unsigned { kToolFunction, kCode, kAssessment };

bool has_list(uint64_t found, unsigned list) { return (found >> list) & 1U; }

// Each test below sees the lists found in `lower`. A negation list that
// occurs is blanked out and the clause searched again; one that does not
// leaves the text as it is, so the first pass answers.
bool emptiness_in(std::string_view lower, uint64_t found) {
    if (!has_list(found, kEmptyNeg)) return has_list(found, kEmpty) || contains_whole_word(lower, "kosong");
    // Example: "src tidak kosong, docs masih kosong" loses "tidak kosong" but keeps "masih
    // kosong", so it still claims emptiness, while "src tidak kosong" alone does not.
    const std::string t = blank_out_phrases(lower, kEmptinessNegations.phrases());
    return kEmptinessPhrases.any_in(t) || contains_whole_word(t, "kosong");
}

bool absence_in(std::string_view lower, uint64_t found) {
    auto hyphen_words = [](std::string_view t) {
        return contains_ascii_whole_word(t, "non-existent") || contains_ascii_whole_word(t, "nonexistent");
    };
    // Both paths also ask hyphen_words, because those words have no bit in the mask. Example: "no
    // changes, a.cpp is missing" loses "no changes" and still claims absence through "is missing".
    if (!has_list(found, kAbsentExcl)) return has_list(found, kAbsent) || hyphen_words(lower);
    const std::string t = blank_out_phrases(lower, kAbsenceExclusions.phrases());
    return kAbsencePhrases.any_in(t) || hyphen_words(t);
}

bool presence_in(std::string_view lower, uint64_t found) {
    // Tested as whole words, since ada also occurs inside longer words such as berada.
    auto words = [](std::string_view t) {
        return contains_whole_word(t, "ada") || contains_whole_word(t, "ditemukan") || contains_whole_word(t, "present");
    };
    if (!has_list(found, kPresentNeg)) return has_list(found, kPresent) || words(lower);
    const std::string t = blank_out_phrases(lower, kPresenceNegations.phrases());
    return kPresencePhrases.any_in(t) || words(t);
}

// The code tests over `lower`: (behaviour, assessment).
std::pair<bool, bool> code_claims_in(std::string_view lower) {
    // Quotes go first, because the assessment phrases have no apostrophes. The verbs go next,
    // because "uses " and "menggunakan " are code phrases: if view_file is a tracked tool, "uses
    // view_file" must not count as a claim about code.
    const std::string t = blank_out_tool_usage_verbs(quote_free(lower));
    const uint64_t found = kCodeLists.lists_in(t);
    const bool behaviour = has_list(found, kToolFunction)
                               ? kCodePhrases.any_in(blank_out_phrases(t, kToolFunctionPhrases.phrases()))
                               : has_list(found, kCode);
    // Behaviour implies assessment, so the second value is true whenever the first is.
    return {behaviour, behaviour || has_list(found, kAssessment)};
}

}  // namespace

namespace {

// Points to the innermost living memo of this thread; when null, answers are computed and not
// stored. Being thread_local, it needs no lock.
thread_local ClaimMemo* active_memo = nullptr;

// The lists found in `lower`: remembered by the thread's memo, else read.
uint64_t clause_lists(std::string_view lower) {
    return active_memo ? active_memo->entry(lower).lists : kClauseLists.lists_in(lower);
}

std::pair<bool, bool> code_claims(std::string_view lower) {
    if (!active_memo) return code_claims_in(lower);
    ClaimMemo::Entry& e = active_memo->entry(lower);
    // A negative value means not read yet and covers code_assessment too: the two are filled
    // together, so code_assessment has no meaning before this step.
    if (e.code_behaviour < 0) {
        const auto [behaviour, assessment] = code_claims_in(lower);
        e.code_behaviour = behaviour ? 1 : 0;
        e.code_assessment = assessment;
    }
    return {e.code_behaviour == 1, e.code_assessment};
}

}  // namespace

// The memo supplies the lists, but the negation pass runs again on each call; is_status_claim, by
// contrast, stores its verdict.
bool claims_emptiness(std::string_view lower) { return emptiness_in(lower, clause_lists(lower)); }

bool claims_absence(std::string_view lower) { return absence_in(lower, clause_lists(lower)); }

bool claims_not_implemented(std::string_view lower) {
    return text::contains(lower, kNotImplementedId) || text::contains(lower, kNotImplementedEn);
}

bool claims_absence_or_not_implemented(std::string_view lower) {
    return claims_absence(lower) || claims_not_implemented(lower);
}

bool is_status_claim(std::string_view lower) {
    ClaimMemo::Entry* e = active_memo ? &active_memo->entry(lower) : nullptr;
    if (e && e->status >= 0) return e->status == 1;
    // The lists are read once and handed to the tests, where claims_emptiness and claims_absence
    // would each look the clause up again. The tests do not use the memo themselves, so the entry
    // behind e is left alone while they run.
    const uint64_t found = e ? e->lists : kClauseLists.lists_in(lower);
    const bool status = emptiness_in(lower, found) || absence_in(lower, found) || claims_not_implemented(lower) ||
                        presence_in(lower, found);
    if (e) e->status = status ? 1 : 0;
    return status;
}

// Memos nest: a new one hides the one active before, and its destructor brings that back. They
// must end in reverse order of creation and on the thread that created them, as local variables
// do, or active_memo could point to a destroyed memo.
ClaimMemo::ClaimMemo() : previous_(active_memo) { active_memo = this; }

ClaimMemo::~ClaimMemo() { active_memo = previous_; }

ClaimMemo* ClaimMemo::active() { return active_memo; }

// Copies the text into memory the memo owns. A block stays where it is even when blocks_ grows, so
// the returned views remain valid while the blocks live.
std::string_view ClaimMemo::keep(std::string_view text) {
    // Room for the pieces of many clauses; a longer text gets a block of its own.
    constexpr size_t kBlockBytes = 16 * 1024;
    // The rest of the current block is given up when the text does not fit. Example: 100 bytes in
    // a new block of 16384 leave 16284, so the next text starts at offset 100; a text of 20000
    // bytes gets a block of just that size, which is then full.
    if (blocks_.empty() || block_room_ < text.size()) {
        block_size_ = std::max(kBlockBytes, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
        block_room_ = block_size_;
    }
    // A block fills from its front.
    char* at = blocks_.back().get() + (block_size_ - block_room_);
    std::ranges::copy(text, at);
    block_room_ -= text.size();
    return {at, text.size()};
}

ClaimMemo::Entry& ClaimMemo::entry(std::string_view lower) {
    auto it = entries_.find(lower);
    // The key is the kept copy, because the entry outlives this call and the caller's text may
    // not. Just the clause lists are read here; the status and code answers are filled on first
    // demand.
    if (it == entries_.end()) it = entries_.emplace(keep(lower), Entry{kClauseLists.lists_in(lower)}).first;
    return it->second;
}

std::string blank_out_failed_read_phrases(std::string_view lower) { return kFailedReadPhrases.blank_out(lower); }

// The failed-read list is one of the clause lists: its bit answers.
bool has_failed_read_phrase(std::string_view lower) { return has_list(clause_lists(lower), kFailedRead); }

std::string blank_out_tool_usage_verbs(std::string_view lower) {
    std::string text(lower);
    for (std::string_view verb : {"menggunakan ", "using ", "uses ", "used "}) {
        if (text.find(verb) == std::string::npos) continue;
        std::string out;
        size_t from = 0;
        while (true) {
            size_t at = text.find(verb, from);
            if (at == std::string::npos) break;
            out.append(text, from, at - from);
            const size_t after = at + verb.size();
            // The verb gives way to a space when the words after it name a tool: "using view_file"
            // becomes " view_file" if view_file is tracked. Otherwise the verb is copied back, and
            // the words after it are kept in both cases.
            out.append(verb_names_tool(std::string_view(text).substr(after)) ? std::string_view(" ") : verb);
            from = after;
        }
        out.append(text, from);
        // The next verb is sought in this result, so one clause can lose several different verbs.
        text = std::move(out);
    }
    return text;
}

// Shares one reading with claims_code_assessment: with a memo active, whichever is asked first
// fills both answers.
bool claims_code_behaviour(std::string_view lower) { return code_claims(lower).first; }

bool claims_code_assessment(std::string_view lower) { return code_claims(lower).second; }

}  // namespace brenwick::grounding
