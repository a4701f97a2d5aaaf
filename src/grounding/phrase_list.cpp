#include "grounding/phrase_list.hpp"

#include "grounding/claims.hpp"
#include "util/regex.hpp"

namespace brenwick::grounding {

PhraseList::PhraseList(std::initializer_list<std::string_view> phrases) : phrases_(phrases) {}

const RE2& PhraseList::any() const {
    std::call_once(compiled_, [this] {
        std::string pattern;
        for (std::string_view p : phrases_) {
            if (!pattern.empty()) pattern.push_back('|');
            pattern += RE2::QuoteMeta(re2::StringPiece(p.data(), p.size()));
        }
        // Bytes against bytes: the phrases are compared as plain substrings.
        RE2::Options options = rx::large_text_options();
        options.set_encoding(RE2::Options::EncodingLatin1);
        any_ = rx::compile_or_abort(pattern, options);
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

}  // namespace brenwick::grounding
