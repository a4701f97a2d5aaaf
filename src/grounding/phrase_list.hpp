#pragma once
// A fixed list of phrases searched as plain substrings, with one compiled
// matcher that tells in a single pass over a text whether any of them occurs.
// Blanking and yes/no tests keep their list-order semantics; the matcher only
// spares the per-phrase searches when nothing of the list is there, which is
// the usual case for a clause.
//
// Thread-safety: immutable once built (the matcher is compiled once, on first
// use, under a once-flag); the lists of the claim recognisers are shared by
// every caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::grounding {

// The matcher: every phrase of one or more lists in one byte automaton, a
// table step per byte of the text whatever the number of phrases.
class PhraseAutomaton;

class PhraseList {
public:
    PhraseList(std::initializer_list<std::string_view> phrases);
    ~PhraseList();
    const std::vector<std::string_view>& phrases() const { return phrases_; }
    // Some phrase occurs in the text (bytes compared exactly).
    bool any_in(std::string_view text) const;
    // Every occurrence of each phrase, in list order, replaced by one blank.
    std::string blank_out(std::string_view text) const;

private:
    // Compiled on first use: the lists are namespace-scope constants, and
    // compiling them all at start-up would cost every run of the program
    // (`--version` included) for a check most runs never make.
    const PhraseAutomaton& any() const;

    std::vector<std::string_view> phrases_;
    mutable std::once_flag compiled_;
    mutable std::unique_ptr<const PhraseAutomaton> any_;
    // Set once the matcher is built: later calls skip the once-flag, whose
    // bookkeeping costs more than a short clause's search.
    mutable std::atomic<const PhraseAutomaton*> ready_{nullptr};
};

// Several phrase lists searched together: one pass over a text tells which
// of them have a phrase in it, where asking each list would take one pass
// per list. Holds pointers to the lists, which must outlive it (both are
// namespace-scope constants). Thread-safety as for PhraseList.
class PhraseGroup {
public:
    PhraseGroup(std::initializer_list<const PhraseList*> lists);
    ~PhraseGroup();
    // Bit i is set when some phrase of the i-th list occurs in the text.
    uint64_t lists_in(std::string_view text) const;

private:
    // Null when the lists cannot be matched together (more lists than bits);
    // then each list is asked in turn.
    const PhraseAutomaton* all() const;

    std::vector<const PhraseList*> lists_;
    mutable std::once_flag compiled_;
    mutable std::unique_ptr<const PhraseAutomaton> all_;
    mutable std::atomic<bool> ready_{false};  // as for PhraseList
};

}  // namespace brenwick::grounding
