#pragma once
// Finds where any of a fixed set of keywords occurs, case-folded as RE2's
// (?i) folds (an ASCII letter matches either case; "k" and "s" also match the
// Kelvin sign and the long s), without a regex pass: a table of the byte pairs
// that can open a keyword is consulted at every second byte, and the few
// candidates are checked by hand. Built once, then only read: safe to share
// between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::quillstrip::detail {

struct Keyword {
    std::string text;  // at least three bytes
    bool fold = false;
};

class KeywordScan {
public:
    // With `either_slash`, "/" in a keyword also matches "\\". Keywords shorter
    // than three bytes are a programming error and abort.
    explicit KeywordScan(std::vector<Keyword> keywords, bool either_slash = false);

    size_t size() const { return keywords_.size(); }
    size_t longest() const { return longest_; }

    // Calls `found(start, index)` for every keyword occurring wholly inside
    // `text[from, to)`, by start offset (each start once, with every keyword
    // found there). `found` returns false to stop the scan.
    template <class Found>
    void scan(std::string_view text, size_t from, size_t to, Found&& found) const;

    // The start of the first keyword occurrence at or after `from`, or npos.
    size_t first(std::string_view text, size_t from) const;

private:
    // A keyword whose occurrence can hold a byte pair `offset` bytes in.
    struct Opening {
        uint16_t keyword = 0;
        uint8_t offset = 0;
        bool operator==(const Opening&) const = default;
    };

    std::vector<std::string> forms(char c, bool fold) const;
    size_t match_char(char c, bool fold, const unsigned char* p, size_t avail) const;
    bool matches_at(const Keyword& k, const unsigned char* p, size_t avail) const;
    static size_t head_key(const unsigned char* p) { return (p[0] * 961u + p[1] * 31u + p[2]) & 0xFFFF; }
    bool head_may_open(const unsigned char* p) const {
        const size_t key = head_key(p);
        return (heads_[key >> 6] >> (key & 63)) & 1;
    }

    std::vector<Keyword> keywords_;
    bool either_slash_ = false;
    size_t longest_ = 0;
    // For each of the 65,536 byte pairs, the index in `opening_` of the
    // keywords whose occurrence can hold it at offset 0 or 1 (0: none can).
    std::vector<uint16_t> pair_bucket_ = std::vector<uint16_t>(size_t{1} << 16, 0);
    std::vector<std::vector<Opening>> opening_ = std::vector<std::vector<Opening>>(1);
    // A hashed set of the first three bytes of every form of every keyword:
    // a cheap test that turns most candidates away before the full check.
    std::array<uint64_t, 1024> heads_{};
};

template <class Found>
void KeywordScan::scan(std::string_view text, size_t from, size_t to, Found&& found) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (to > text.size()) to = text.size();
    const uint16_t* buckets = pair_bucket_.data();
    // Every keyword is at least three bytes long, so one of its first two
    // byte pairs starts at an even distance from `from`: looking at every
    // second pair finds them all.
    for (size_t q = from; q + 1 < to; q += 2) {
        const uint16_t bucket = buckets[(static_cast<unsigned>(bytes[q]) << 8) | bytes[q + 1]];
        if (bucket == 0) [[likely]]
            continue;
        // Occurrences at q - 1 come before those at q.
        for (uint8_t offset : {uint8_t{1}, uint8_t{0}}) {
            if (offset > q - from) continue;
            const size_t start = q - offset;
            if (start + 3 > to || !head_may_open(bytes + start)) continue;
            for (const Opening& o : opening_[bucket]) {
                if (o.offset != offset || !matches_at(keywords_[o.keyword], bytes + start, to - start)) continue;
                if (!found(start, static_cast<size_t>(o.keyword))) return;
            }
        }
    }
}

}  // namespace brenwick::quillstrip::detail
