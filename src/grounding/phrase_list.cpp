#include "grounding/phrase_list.hpp"

#include "grounding/claims.hpp"
#include "util/regex.hpp"

namespace brenwick::grounding {

PhraseList::PhraseList(std::initializer_list<std::string_view> phrases) : phrases_(phrases) {}

namespace {

// One alternative per phrase, each matched as its bytes.
std::string alternation_of(const std::vector<std::string_view>& phrases) {
    std::string pattern;
    for (std::string_view p : phrases) {
        if (!pattern.empty()) pattern.push_back('|');
        pattern += RE2::QuoteMeta(re2::StringPiece(p.data(), p.size()));
    }
    return pattern;
}

// Bytes against bytes: the phrases are compared as plain substrings.
RE2::Options byte_options() {
    RE2::Options options = rx::large_text_options();
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
}

}  // namespace

const RE2& PhraseList::any() const {
    if (const RE2* re = ready_.load(std::memory_order_acquire)) return *re;
    std::call_once(compiled_, [this] {
        any_ = rx::compile_or_abort(alternation_of(phrases_), byte_options());
        ready_.store(any_.get(), std::memory_order_release);
    });
    return *any_;
}

bool PhraseList::any_in(std::string_view text) const {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), any());
}

std::string PhraseList::blank_out(std::string_view text) const {
    if (!any_in(text)) return std::string(text);
    return blank_out_phrases(text, phrases_);
}

PhraseGroup::PhraseGroup(std::initializer_list<const PhraseList*> lists) : lists_(lists) {}

const RE2::Set* PhraseGroup::set() const {
    if (ready_.load(std::memory_order_acquire)) return set_.get();
    std::call_once(compiled_, [this] {
        auto set = std::make_unique<RE2::Set>(byte_options(), RE2::UNANCHORED);
        bool added = lists_.size() <= 64;
        for (const PhraseList* list : lists_) {
            added = added && set->Add(alternation_of(list->phrases()), nullptr) >= 0;
        }
        if (added && set->Compile()) set_ = std::move(set);
        ready_.store(true, std::memory_order_release);
    });
    return set_.get();
}

uint64_t PhraseGroup::lists_in(std::string_view text) const {
    uint64_t found = 0;
    if (const RE2::Set* s = set()) {
        std::vector<int> matched;
        RE2::Set::ErrorInfo error;
        if (s->Match(re2::StringPiece(text.data(), text.size()), &matched, &error)) {
            for (int i : matched) found |= uint64_t{1} << i;
            return found;
        }
        // No list matched, or the automaton ran out of memory: the answer
        // is only sure in the first case.
        if (error.kind == RE2::Set::kNoError) return 0;
    }
    for (size_t i = 0; i < lists_.size(); ++i) {
        if (lists_[i]->any_in(text)) found |= uint64_t{1} << i;
    }
    return found;
}

}  // namespace brenwick::grounding
