#pragma once
// Internal to the JSON extraction: one linear pass over a text that answers,
// for every "{", where its candidate object ends (string-aware and naive
// brace matching), whether the candidate can hold a call name, whether a
// repair pass could change it, and which word stands before it. Without it
// an unbalanced quote would make every "{" rescan to the end of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenwick::detail {

class TextIndex {
public:
    explicit TextIndex(std::string_view text);

    // Offset of the "}" that closes the object opened at c (a "{"), counting
    // braces outside strings with backslash escapes; npos when none does.
    size_t aware_close(size_t c) const;
    // The same, counting every brace regardless of quotes.
    size_t naive_close(size_t c) const;
    // [b, e] holds a name-key word ("name", "tool", "action", "call",
    // "function") or a \u escape that could spell one.
    bool has_keyword(size_t b, size_t e) const;
    // False only when no repair pass can change the candidate [c, e].
    bool repair_may_change(size_t c, size_t e) const;
    // Offsets of the "{" strictly between c and e that a scan started at c
    // counts (outside strings), in text order.
    std::vector<uint32_t> nested_opens(size_t c, size_t e) const;

private:
    struct Matcher {
        std::vector<uint32_t> pos;
        std::vector<int8_t> delta;
        std::vector<int32_t> level;       // running depth before each event
        std::vector<int32_t> next_lower;  // first later index with a lower level, or -1
        void add(size_t p, int8_t d);
        void finish();
        size_t close_after(size_t c) const;
    };
    bool repair_trigger(size_t i) const;
    void index_keywords();

    std::string_view text_;
    std::vector<uint8_t> in_string_;  // whole-text scan: inside a string before offset i
    Matcher aware_[2];                // braces seen outside strings by a scan starting outside / inside
    Matcher naive_;                   // every brace
    std::vector<uint32_t> control_[2];
    std::vector<uint32_t> triggers_;
    std::vector<uint32_t> kw_start_, kw_min_end_;
};

// The last piece of the text before a "{" (split at white space and
// * : < ` >), for positions asked in ascending order: the text is walked
// forward once, however long a run of letters is.
class TokenScanner {
public:
    explicit TokenScanner(std::string_view text) : text_(text) {}
    std::string_view before(size_t c);

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t run_start_ = 0, last_start_ = 0, last_end_ = 0;
    bool in_run_ = false;
};

}  // namespace brenwick::detail
