#pragma once
// A fixed vocabulary (program names, builtins, operators) that the rules ask
// about for every command of a line. A list compared word by word costs one
// comparison per entry on every lookup; the set keeps its words grouped by
// length, so a lookup compares only the words of the asked word's length.
//
// Ownership: the set views its words; they must outlive it (string literals
// in practice, the set itself a `static const`).
//
// Thread-safety: immutable once built; any number of threads may look up.
//
// Bounds: a lookup compares at most the words of one length; building sorts
// the words once. A byte set looks up one table entry per byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace brenwick::security {

class WordSet {
public:
    WordSet(std::initializer_list<std::string_view> words) : words_(words) {
        std::sort(words_.begin(), words_.end(), [](std::string_view a, std::string_view b) {
            return bucket(a.size()) != bucket(b.size()) ? bucket(a.size()) < bucket(b.size()) : a < b;
        });
        for (size_t n = 0; n < starts_.size(); ++n)
            starts_[n] = static_cast<size_t>(
                std::partition_point(words_.begin(), words_.end(),
                                     [n](std::string_view w) { return bucket(w.size()) < n; }) -
                words_.begin());
    }

    bool contains(std::string_view w) const {
        const size_t b = bucket(w.size());
        for (size_t k = starts_[b]; k < starts_[b + 1]; ++k)
            if (words_[k] == w) return true;
        return false;
    }

private:
    // Words this long or longer share the last group.
    static constexpr size_t kLongWord = 24;
    static constexpr size_t bucket(size_t size) { return std::min(size, kLongWord); }

    std::vector<std::string_view> words_;
    // starts_[n]: the first word of group n; one past the last group at the end.
    std::array<size_t, kLongWord + 2> starts_{};
};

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
