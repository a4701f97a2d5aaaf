/*
 * Builds the lookup tables behind KeywordScan and does the exact check of a candidate. The
 * constructor spells out the possible openings of a keyword with forms and enters them in the pair
 * table and the head set; scan uses these to choose the offsets at which matches_at compares the
 * keyword character by character.
 */
#include "keyword_scan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace brenwick::quillstrip::detail {
namespace {

// Setting bit 0x20 folds upper case onto lower case without letting in the neighbours @ and [,
// which become ` and {.
bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

KeywordScan::KeywordScan(std::vector<Keyword> keywords, bool either_slash) : either_slash_(either_slash) {
    for (auto& k : keywords) {
        // The every-second-pair scan needs three bytes; the lists are ours.
        if (k.text.size() < 3) {
            std::fprintf(stderr, "internal error: keyword shorter than three bytes: %s\n", k.text.c_str());
            std::abort();
        }
        const auto index = static_cast<uint16_t>(keywords_.size());
        // This is the written length; an occurrence can be longer, as a folded s may match a
        // two-byte character.
        longest_ = std::max(longest_, k.text.size());
        // Every form of the keyword's first three bytes, each giving the pair
        // at offset 0 and the pair at offset 1.
        std::vector<std::string> heads = {""};
        // The first form of a character is one byte long, so the front head is the shortest and
        // the loop ends once all heads have at least three bytes. A folded "key" gives 3 * 2 * 2 =
        // 12 heads.
        for (size_t c = 0; c < k.text.size() && heads.front().size() < 3; ++c) {
            std::vector<std::string> longer;
            for (const auto& head : heads)
                for (const auto& form : forms(k.text[c], k.fold)) longer.push_back(head + form);
            heads = std::move(longer);
        }
        for (const auto& head : heads) {
            const size_t head3 = head_key(reinterpret_cast<const unsigned char*>(head.data()));
            heads_[head3 >> 6] |= uint64_t{1} << (head3 & 63);
            for (uint8_t offset = 0; offset < 2 && size_t{offset} + 1 < head.size(); ++offset) {
                const size_t pair = (static_cast<size_t>(static_cast<unsigned char>(head[offset])) << 8) |
                                    static_cast<unsigned char>(head[offset + 1]);
                uint16_t& bucket = pair_bucket_[pair];
                // Slot 0 of opening_ stays empty, so index 0 can mean that no keyword opens with
                // the pair.
                if (bucket == 0) {
                    bucket = static_cast<uint16_t>(opening_.size());
                    opening_.emplace_back();
                }
                auto& list = opening_[bucket];
                const Opening entry{index, offset};
                // Heads such as "key" and "keY" share the pair "ke"; a second entry would report
                // the same occurrence twice.
                if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
            }
        }
        keywords_.push_back(std::move(k));
    }
}

size_t KeywordScan::first(std::string_view text, size_t from) const {
    size_t at = std::string_view::npos;
    scan(text, from, text.size(), [&](size_t start, size_t) {
        // Starts arrive in ascending order, so the first report is the answer and the scan can
        // stop.
        at = start;
        return false;
    });
    return at;
}

// The byte sequences one character of a keyword can take in the text.
std::vector<std::string> KeywordScan::forms(char c, bool fold) const {
    if (c == '/' && either_slash_) return {"/", "\\"};
    const auto u = static_cast<unsigned char>(c);
    if (!fold || !ascii_letter(u)) return {std::string(1, c)};
    const char lower = static_cast<char>(u | 0x20);
    std::vector<std::string> out = {std::string(1, lower), std::string(1, static_cast<char>(lower & ~0x20))};
    if (lower == 'k') out.emplace_back("\xE2\x84\xAA");
    if (lower == 's') out.emplace_back("\xC5\xBF");
    return out;
}

// Bytes of the character at `p` (at most `avail`) that match `c`, or 0.
size_t KeywordScan::match_char(char c, bool fold, const unsigned char* p, size_t avail) const {
    // Keep this in step with forms: a spelling accepted here but missing there does not enter the
    // tables, so scan could pass over it.
    if (avail == 0) return 0;
    const auto u = static_cast<unsigned char>(c);
    if (p[0] == u) return 1;
    if (c == '/' && either_slash_) return p[0] == '\\' ? 1 : 0;
    if (!fold || !ascii_letter(u)) return 0;
    const unsigned char lower = u | 0x20;
    if (ascii_letter(p[0]) && (p[0] | 0x20) == lower) return 1;
    if (lower == 'k' && avail >= 3 && p[0] == 0xE2 && p[1] == 0x84 && p[2] == 0xAA) return 3;
    if (lower == 's' && avail >= 2 && p[0] == 0xC5 && p[1] == 0xBF) return 2;
    return 0;
}

bool KeywordScan::matches_at(const Keyword& k, const unsigned char* p, size_t avail) const {
    for (char c : k.text) {
        // The step is the number of bytes matched in the text; it never exceeds avail, so the
        // subtraction below cannot wrap.
        const size_t n = match_char(c, k.fold, p, avail);
        if (n == 0) return false;
        p += n;
        avail -= n;
    }
    return true;
}

}  // namespace brenwick::quillstrip::detail
