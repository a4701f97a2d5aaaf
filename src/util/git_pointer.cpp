/*
 * Loads a pointer file through a size-capped read, drops its trailing line breaks, and for a
 * gitfile also checks and cuts the fixed lead.
 */
#include "util/git_pointer.hpp"

#include <string_view>
#include <utility>

#include "util/fs.hpp"

namespace brenwick::git_pointer {

namespace {
constexpr std::string_view kGitFileLead = "gitdir: ";
}  // namespace

// Spaces at the end stay, since they can belong to the path.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<std::string> read(const std::filesystem::path& file) {
    auto text = fs::read_regular_file(file, kMaxPointerFileBytes);
    if (!text) return std::nullopt;
    return trimmed(std::move(*text));
}

std::optional<std::string> gitfile_target(const std::filesystem::path& gitfile) {
    auto text = read(gitfile);
    if (!text || !text->starts_with(kGitFileLead)) return std::nullopt;
    return text->substr(kGitFileLead.size());
}

}  // namespace brenwick::git_pointer
