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
bool contains_any_phrase(std::string_view text, const std::vector<std::string_view>& phrases);

bool claims_emptiness(std::string_view lower);
bool claims_absence(std::string_view lower);
bool claims_not_implemented(std::string_view lower);
bool claims_absence_or_not_implemented(std::string_view lower);
// Says something about the existence or state of a thing.
bool is_status_claim(std::string_view lower);
std::string blank_out_failed_read_phrases(std::string_view lower);
bool has_failed_read_phrase(std::string_view lower);

// Every recogniser's answer for one lower-cased clause, read in two passes
// over it instead of one or more per recogniser.
struct ClaimReading {
    bool emptiness = false;        // claims_emptiness
    bool absence = false;          // claims_absence
    bool not_implemented = false;  // claims_not_implemented
    bool status = false;           // is_status_claim
    bool code_behaviour = false;   // claims_code_behaviour
    bool code_assessment = false;  // claims_code_assessment
    bool failed_read = false;      // has_failed_read_phrase
};
ClaimReading read_claim(std::string_view lower);

// The same answers remembered by lower-cased text, for a caller that asks
// them of one text more than once: cutting an answer into clauses tests the
// pieces that later stand as clauses, and reading each clause asks again.
// Every answer equals the plain function's. One memo per answer; not
// thread-safe.
class ClaimMemo {
public:
    bool is_status_claim(std::string_view lower);
    bool claims_code_behaviour(std::string_view lower);
    ClaimReading read_claim(std::string_view lower);

private:
    struct Entry {
        uint64_t lists = 0;
        int8_t status = -1;          // -1: not yet asked
        int8_t code_behaviour = -1;  // with code_assessment
        bool code_assessment = false;
    };
    Entry& entry(std::string_view lower);
    void read_code(std::string_view lower, Entry& e);
    // A copy of `text` that stays put while the memo lives.
    std::string_view keep(std::string_view text);
    // The keys' bytes, side by side in blocks that never move: an answer's
    // pieces are thousands of short texts, one allocation each otherwise.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_size_ = 0;  // of the last block
    size_t block_room_ = 0;  // bytes left in it
    std::unordered_map<std::string_view, Entry> entries_;
};

// "using"/"uses"/"used"/"menggunakan" blanked where they only name a tool the
// model itself ran.
std::string blank_out_tool_usage_verbs(std::string_view lower);
// Describes code or what code does.
bool claims_code_behaviour(std::string_view lower);
// Describes code behaviour or judges the code.
bool claims_code_assessment(std::string_view lower);

}  // namespace brenwick::grounding
