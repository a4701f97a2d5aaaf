// The prompt history file and the status texts of the prompt box footer.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "tui/prompt_box.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tui {

// Returns the entries in file order, which is oldest first because append_prompt_history adds at
// the end.
std::vector<std::string> load_prompt_history(const std::string& path) {
    // The file has no size limit of its own; one far beyond any typing
    // history is treated as unreadable rather than held in memory.
    auto content = fs::read_regular_file(path, fs::kSourceFileCap);
    // A single invalid byte anywhere discards the whole history, not just the line that holds it.
    if (!content || !utf8::is_valid(*content)) return {};
    std::vector<std::string> out;
    for (std::string_view line : text::split_lines(*content)) {
        if (utf8::trim(line).empty()) continue;
        // Copies the line, since the file's content is local to this function.
        out.emplace_back(line);
    }
    return out;
}

// Results are discarded on purpose: a history that cannot be written must not disturb the prompt.
void append_prompt_history(const std::string& path, std::string_view entry) {
    const std::string_view trimmed = utf8::trim(entry);
    if (trimmed.empty()) return;
    const std::filesystem::path p(path);
    // A bare file name has no parent path, so there is no directory to make.
    if (p.has_parent_path()) (void)fs::create_dirs(p.parent_path(), 0700);
    (void)fs::append_file_nofollow(p, std::string(trimmed) + "\n", 0600);
}

// Builds the left and right footer texts in the order set_prompt_status takes them. Percentages
// that the quota kind does not use are ignored.
std::pair<std::string, std::string> build_prompt_status_line(std::string_view mode_label, std::string_view model,
                                                             std::string_view workspace,
                                                             std::optional<std::string_view> branch,
                                                             uint64_t crystals, uint32_t context_percent,
                                                             QuotaKind quota, uint32_t quota_percent,
                                                             uint32_t weekly_percent) {
    std::string suffix;
    // A branch name of blanks counts as no branch, which avoids empty parentheses.
    if (branch && !utf8::trim(*branch).empty()) suffix = fmt::format(" ({})", *branch);
    std::string left =
        fmt::format("{} · {} · {}{}", utf8::trim(mode_label), utf8::trim(model), utf8::trim(workspace), suffix);
    std::string right = crystals == 1 ? std::string("1 crystal") : fmt::format("{} crystals", crystals);
    // Values over 100 are shown as 100.
    const auto cap = [](uint32_t p) { return std::min<uint32_t>(p, 100); };
    // With 1 crystal, context 42, quota 130 and weekly 7, Split gives "1 crystal · ctx 42% · 5h
    // 100% · wk 7%". quota_percent is the single quota in one case and the "5h" figure in the
    // other.
    switch (quota) {
        case QuotaKind::None: right += fmt::format(" · ctx {}%", cap(context_percent)); break;
        case QuotaKind::Single:
            right += fmt::format(" · ctx {}% · quota {}%", cap(context_percent), cap(quota_percent));
            break;
        case QuotaKind::Split:
            right += fmt::format(" · ctx {}% · 5h {}% · wk {}%", cap(context_percent), cap(quota_percent),
                                 cap(weekly_percent));
            break;
    }
    return {std::move(left), std::move(right)};
}

}  // namespace brenwick::tui
