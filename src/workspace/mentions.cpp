/*
 * Picks "@" mentions out of prompt text and recognises the library folder names of a home folder,
 * using nothing but the text it is given.
 */
#include "workspace/mentions.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace brenwick::workspace {

std::vector<std::string> extract_at_mentions(std::string_view prompt) {
    static constexpr std::string_view kTrimmed = "!\"'),.:;?]";
    std::vector<std::string> out;
    for (const std::string& word : text::split_whitespace(prompt)) {
        // The "@" must open the word, so "me@host" is not a mention.
        if (word.empty() || word.front() != '@') continue;
        std::string_view rest = std::string_view(word).substr(1);
        size_t first = rest.find_first_not_of(kTrimmed);
        // A bare "@" or "@," has nothing left after trimming.
        if (first == std::string_view::npos) continue;
        size_t last = rest.find_last_not_of(kTrimmed);
        // Only the ends are trimmed: "@src/a.cpp," gives "src/a.cpp" with its inner dot kept.
        std::string mention(rest.substr(first, last - first + 1));
        if (std::find(out.begin(), out.end(), mention) == out.end()) out.push_back(std::move(mention));
    }
    return out;
}

bool is_user_library_folder(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "Music", "Public", "Videos", "Desktop", "Pictures", "Documents", "Downloads", "Templates",
    };
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace brenwick::workspace
