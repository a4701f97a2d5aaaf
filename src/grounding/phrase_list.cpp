#include "grounding/phrase_list.hpp"

#include <array>
#include <limits>

#include "grounding/claims.hpp"

namespace brenwick::grounding {

// The phrases' trie with its failure links folded into a full transition
// table, so that the scan never backtracks: each state knows, for every
// byte, the longest phrase prefix the text can continue from there, and
// which lists have a phrase ending at it. Bytes that occur in no phrase all
// share one column (they lead back to the start). A clause is read with one
// table step per byte and nothing else: a regular-expression set would pay
// its per-call set-up and match bookkeeping on every one of the thousands of
// pieces an answer is cut into.
class PhraseAutomaton {
public:
    // Bit i of a result stands for lists[i]; at most 64 lists.
    explicit PhraseAutomaton(const std::vector<const std::vector<std::string_view>*>& lists) {
        // Byte classes: one per byte that some phrase holds.
        for (const auto* list : lists) {
            for (std::string_view p : *list) {
                for (char c : p) {
                    uint16_t& cls = class_of_[static_cast<unsigned char>(c)];
                    if (cls == 0) cls = static_cast<uint16_t>(classes_++);
                }
            }
        }
        // The trie. Slot 0 of a row also means "no child yet": no edge of a
        // trie leads back to its root.
        add_state();
        for (size_t i = 0; i < lists.size(); ++i) {
            for (std::string_view p : *lists[i]) {
                State s = 0;
                for (char c : p) {
                    const size_t slot = row(s) + class_of_[static_cast<unsigned char>(c)];
                    if (next_[slot] == 0) {
                        const State child = add_state();
                        next_[slot] = child;
                    }
                    s = next_[slot];
                }
                found_[s] |= uint64_t{1} << i;  // an empty phrase marks the start: it occurs in every text
            }
        }
        // Breadth first, so that a state's failure target (shallower) has
        // its row complete before the state's own row is filled from it.
        std::vector<State> fail(found_.size(), 0);
        std::vector<State> queue;
        queue.reserve(found_.size());
        queue.push_back(0);
        for (size_t q = 0; q < queue.size(); ++q) {
            const State u = queue[q];
            for (size_t c = 0; c < classes_; ++c) {
                const State via_fail = u == 0 ? 0 : next_[row(fail[u]) + c];
                State& v = next_[row(u) + c];
                if (v == 0) {
                    v = via_fail;
                    continue;
                }
                fail[v] = via_fail;
                found_[v] |= found_[via_fail];
                queue.push_back(v);
            }
        }
    }

    // The lists with a phrase in `text`; stops reading once all of `enough`
    // are found.
    uint64_t lists_in(std::string_view text, uint64_t enough) const {
        uint64_t found = found_[0];
        State s = 0;
        for (char c : text) {
            if ((found & enough) == enough) break;
            s = next_[row(s) + class_of_[static_cast<unsigned char>(c)]];
            found |= found_[s];
        }
        return found;
    }

private:
    using State = uint32_t;

    size_t row(State s) const { return static_cast<size_t>(s) * classes_; }
    State add_state() {
        const State s = static_cast<State>(found_.size());
        found_.push_back(0);
        next_.resize(next_.size() + classes_, 0);
        return s;
    }

    std::array<uint16_t, 256> class_of_{};
    size_t classes_ = 1;           // class 0: bytes of no phrase
    std::vector<State> next_;      // next_[row(s) + class]
    std::vector<uint64_t> found_;  // per state: lists with a phrase ending here
};

namespace {

constexpr size_t kMaxListsPerAutomaton = std::numeric_limits<uint64_t>::digits;

}  // namespace

PhraseList::PhraseList(std::initializer_list<std::string_view> phrases) : phrases_(phrases) {}
PhraseList::~PhraseList() = default;

const PhraseAutomaton& PhraseList::any() const {
    if (const PhraseAutomaton* a = ready_.load(std::memory_order_acquire)) return *a;
    std::call_once(compiled_, [this] {
        any_ = std::make_unique<const PhraseAutomaton>(std::vector{&phrases_});
        ready_.store(any_.get(), std::memory_order_release);
    });
    return *any_;
}

bool PhraseList::any_in(std::string_view text) const { return any().lists_in(text, 1) != 0; }

std::string PhraseList::blank_out(std::string_view text) const {
    if (!any_in(text)) return std::string(text);
    return blank_out_phrases(text, phrases_);
}

PhraseGroup::PhraseGroup(std::initializer_list<const PhraseList*> lists) : lists_(lists) {}
PhraseGroup::~PhraseGroup() = default;

const PhraseAutomaton* PhraseGroup::all() const {
    if (ready_.load(std::memory_order_acquire)) return all_.get();
    std::call_once(compiled_, [this] {
        if (lists_.size() <= kMaxListsPerAutomaton) {
            std::vector<const std::vector<std::string_view>*> phrases;
            for (const PhraseList* list : lists_) phrases.push_back(&list->phrases());
            all_ = std::make_unique<const PhraseAutomaton>(phrases);
        }
        ready_.store(true, std::memory_order_release);
    });
    return all_.get();
}

uint64_t PhraseGroup::lists_in(std::string_view text) const {
    if (const PhraseAutomaton* a = all()) {
        const uint64_t every = lists_.size() == kMaxListsPerAutomaton ? ~uint64_t{0} : (uint64_t{1} << lists_.size()) - 1;
        return a->lists_in(text, every);
    }
    uint64_t found = 0;
    for (size_t i = 0; i < lists_.size(); ++i) {
        if (lists_[i]->any_in(text)) found |= uint64_t{1} << i;
    }
    return found;
}

}  // namespace brenwick::grounding
