#pragma once
// A fixed vocabulary (program names, builtins, operators, options) that the
// rules ask about for every command and word of a line. A list compared word
// by word costs one comparison per entry on every lookup; the set hashes the
// asked word once and compares it with the one word (rarely a few) stored
// under that hash, so a lookup costs about one comparison however many
// words the set holds.
//
// Ownership: the set views its words; they must outlive it (string literals
// in practice, the set itself a `static const`).
//
// Thread-safety: immutable once built; any number of threads may look up.
//
// Bounds: a lookup reads the asked word at most once to hash it, and not at
// all when it is longer than every word of the set; the table holds at
// least two slots per word, so a probe ends at an empty slot after a few.
// A byte set looks up one table entry per byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace brenwick::security {

class WordSet {
public:
    WordSet(std::initializer_list<std::string_view> words) : WordSet(std::span<const std::string_view>(words.begin(), words.size())) {}
    explicit WordSet(std::span<const std::string_view> words) : words_(words.begin(), words.end()) {
        size_t capacity = kMinSlots;
        while (capacity < 2 * words_.size()) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        mask_ = capacity - 1;
        for (size_t k = 0; k < words_.size(); ++k) {
            if (words_[k].size() > longest_) longest_ = words_[k].size();
            if (contains(words_[k])) continue;  // a word listed twice takes one slot
            size_t at = hash(words_[k]) & mask_;
            while (slots_[at] != kEmpty) at = (at + 1) & mask_;
            slots_[at] = static_cast<uint32_t>(k);
        }
    }

    bool contains(std::string_view w) const { return index_of(w) != kNotFound; }

    // Where `w` stands in the list the set was made from (its first place
    // when listed twice), kNotFound when it is not there: a table in step
    // with that list tells what the word means.
    static constexpr size_t kNotFound = SIZE_MAX;
    size_t index_of(std::string_view w) const {
        if (w.size() > longest_) return kNotFound;
        for (size_t at = hash(w) & mask_;; at = (at + 1) & mask_) {
            const uint32_t k = slots_[at];
            if (k == kEmpty) return kNotFound;
            if (words_[k] == w) return k;
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr size_t kMinSlots = 8;

    // FNV-1a over the bytes: cheap on the short words the sets hold.
    static size_t hash(std::string_view w) {
        uint64_t h = 14695981039346656037ull;
        for (unsigned char ch : w) h = (h ^ ch) * 1099511628211ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }

    std::vector<std::string_view> words_;
    std::vector<uint32_t> slots_;  // indexes into words_, kEmpty where none
    size_t mask_ = 0;
    size_t longest_ = 0;
};

// The set of the names of a table's entries, in the table's order, so that
// `index_of` is the entry's index: a table of what each name means is
// looked up by one hash.
template <class Entries, class NameOf>
WordSet names_of(const Entries& entries, NameOf name_of) {
    std::vector<std::string_view> names;
    for (const auto& e : entries) names.push_back(name_of(e));
    return WordSet(std::span<const std::string_view>(names));
}

// A fixed set of bytes (the characters that end a shell word, those that
// open a pattern) asked about for every byte of a text: one look-up per
// byte, not a pass over the set.
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view members) {
        for (const char c : members) in_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool contains(char c) const { return in_[static_cast<unsigned char>(c)]; }
    bool any_in(std::string_view text) const {
        return std::any_of(text.begin(), text.end(), [this](char c) { return contains(c); });
    }

private:
    std::array<bool, 256> in_{};
};

}  // namespace brenwick::security
