#pragma once
// Phrase recognisers for what a claim clause says about a path or about
// code, in English and Indonesian: emptiness, absence, not implemented,
// presence, code behaviour and judgements of code. Each first blanks out the
// negated and hedged phrasings ("not empty" must not read as "empty").
//
// Callers pass the clause lower-cased; every test is case-sensitive and a
// plain substring test unless it says whole word. Pure functions.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "code_facts/mentions.hpp"

namespace brenwick::grounding {

// utf8::to_lower, with an all-ASCII text (nearly every clause) lowered byte
// by byte.
std::string lower_text(std::string_view text);
// `word` with no Unicode letter, digit or "_" directly before or after it.
bool contains_whole_word(std::string_view text, std::string_view word);
// The same with ASCII word characters judged on single bytes; overlapping
// occurrences are considered.
bool contains_ascii_whole_word(std::string_view text, std::string_view word);
// The pieces of `text` between occurrences of `separator` (views of it;
// empty pieces kept).
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator);
// The same pieces handed to `visit` one by one, for a caller that needs no list.
template <class Visit>
void each_split_at(std::string_view text, std::string_view separator, Visit&& visit) {
    size_t from = 0;
    while (true) {
        const size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            visit(text.substr(from));
            return;
        }
        visit(text.substr(from, at - from));
        from = at + separator.size();
    }
}
// Each phrase, in list order, replaced by one blank wherever it occurs.
std::string blank_out_phrases(std::string_view text, const std::vector<std::string_view>& phrases);
// Appends `text` unless it is empty or already present (exact bytes).
void push_unique(std::vector<std::string>& list, std::string_view text);
// Yes when the text contains any phrase of the list. A convenience the
// design names; nothing calls it.
bool contains_any_phrase(std::string_view text, const std::vector<std::string_view>& phrases);

bool claims_emptiness(std::string_view lower);
bool claims_absence(std::string_view lower);
bool claims_not_implemented(std::string_view lower);
// claims_absence or claims_not_implemented. A convenience the design names;
// nothing calls it.
bool claims_absence_or_not_implemented(std::string_view lower);
// Says something about the existence or state of a thing.
bool is_status_claim(std::string_view lower);
std::string blank_out_failed_read_phrases(std::string_view lower);
bool has_failed_read_phrase(std::string_view lower);

// Remembers the recognisers' answers by lower-cased text while it lives, for
// the thread that made it: cutting an answer into clauses tests the pieces
// that later stand as clauses, and reading each clause asks again. While a
// memo lives, the recognisers above (and claims_code_behaviour,
// claims_code_assessment) look their text up in it first; every answer is
// still the function's own. Memos nest: the one made last serves until it
// goes. Not thread-safe; never shared between threads.
class ClaimMemo {
public:
    ClaimMemo();
    ~ClaimMemo();
    ClaimMemo(const ClaimMemo&) = delete;
    ClaimMemo& operator=(const ClaimMemo&) = delete;

    // The memo serving the calling thread, or none.
    static ClaimMemo* active();
    // Path verdicts on the words of the answer, shared by the clause cutter
    // and its caller: the clauses repeat the answer's words.
    code_facts::PathMentionCache& paths() { return paths_; }

    // What is remembered of one text; filled by the recognisers.
    struct Entry {
        uint64_t lists = 0;          // the phrase lists found in the text
        int8_t status = -1;          // -1: not yet asked
        int8_t code_behaviour = -1;  // with code_assessment
        bool code_assessment = false;
    };
    Entry& entry(std::string_view lower);

private:
    // A copy of `text` that stays put while the memo lives.
    std::string_view keep(std::string_view text);
    ClaimMemo* previous_;
    // The keys' bytes, side by side in blocks that never move: an answer's
    // pieces are thousands of short texts, one allocation each otherwise.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_size_ = 0;  // of the last block
    size_t block_room_ = 0;  // bytes left in it
    std::unordered_map<std::string_view, Entry> entries_;
    code_facts::PathMentionCache paths_;
};

// "using"/"uses"/"used"/"menggunakan" blanked where they only name a tool the
// model itself ran.
std::string blank_out_tool_usage_verbs(std::string_view lower);
// Describes code or what code does.
bool claims_code_behaviour(std::string_view lower);
// Describes code behaviour or judges the code.
bool claims_code_assessment(std::string_view lower);

}  // namespace brenwick::grounding
