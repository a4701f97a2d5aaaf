#include "util/list_helpers.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

std::vector<std::string> split_command_words(std::string_view line) {
    std::vector<std::string> out;
    for (auto& w : text::split_whitespace(line)) {
        if (w.find('=') == std::string::npos || w.starts_with("-")) out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::string> wrap_in_backticks(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(fmt::format("`{}`", t));
    return out;
}

std::vector<std::string> slash_path_texts(const std::vector<std::filesystem::path>& paths, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < paths.size() && i < n; ++i) {
        std::string s = utf8::lossy(paths[i].native());
        std::replace(s.begin(), s.end(), '\\', '/');
        out.push_back(std::move(s));
    }
    return out;
}

std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

std::vector<std::string> type_commands_for_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back("cat -- " + shell_quote(p));
    return out;
}

namespace {
std::vector<std::string> lowered_chars(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        utf8::decode(s, pos);
        out.push_back(utf8::to_lower(s.substr(start, pos - start)));
    }
    return out;
}
}  // namespace

bool fuzzy_match(std::string_view query, std::string_view candidate) {
    if (query.empty()) return true;
    auto q = lowered_chars(query);
    auto c = lowered_chars(candidate);
    size_t qi = 0;
    for (size_t ci = 0; ci < c.size() && qi < q.size(); ++ci) {
        // A character whose lower-case form has several characters matches
        // any one of them.
        const std::string& want = q[qi];
        if (c[ci] == want || (c[ci].size() > want.size() && c[ci].find(want) != std::string::npos)) ++qi;
    }
    return qi == q.size();
}

std::vector<PaletteScore> score_palette_matches(const std::vector<std::string>& command_names,
                                                std::string_view query) {
    std::vector<PaletteScore> out;
    out.reserve(command_names.size());
    for (size_t i = 0; i < command_names.size(); ++i) {
        std::string name = utf8::to_lower(command_names[i]);
        if (name.starts_with('/')) name.erase(0, 1);
        int score = 4;
        if (name == query)
            score = 0;
        else if (name.starts_with(query))
            score = 1;
        else if (name.find(query) != std::string::npos)
            score = 2;
        else if (fuzzy_match(query, name))
            score = 3;
        out.push_back({score, std::move(name), i});
    }
    return out;
}

std::vector<std::string> format_blast_entries(const std::vector<BlastEntrySummary>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        size_t shown = std::min<size_t>(5, e.callers.size());
        std::vector<std::string> first(e.callers.begin(), e.callers.begin() + static_cast<long>(shown));
        std::string callers = text::join(first, ", ");
        if (shown == e.callers.size()) {
            out.push_back(fmt::format("[{}] `{}` ({} files; callers: {})", e.risk, e.symbol, e.affected_files, callers));
        } else {
            out.push_back(fmt::format("[{}] `{}` ({} files; callers: {} +{} more)", e.risk, e.symbol, e.affected_files,
                                      callers, e.callers.size() - shown));
        }
    }
    return out;
}

std::vector<QuotaPick> select_names_with_group_quota(const std::map<std::string, QuotaEntry>& entries) {
    std::vector<QuotaPick> out;
    for (const auto& [key, entry] : entries) {
        std::vector<QuotaCandidate> items = entry.items;
        std::sort(items.begin(), items.end(), [](const QuotaCandidate& a, const QuotaCandidate& b) {
            if (a.primary_score != b.primary_score) return a.primary_score > b.primary_score;
            if (a.flag != b.flag) return a.flag;
            if (a.secondary_count != b.secondary_count) return a.secondary_count > b.secondary_count;
            return a.name < b.name;
        });
        const size_t quota = entry.c1 <= 2 ? 8 : 2;
        std::map<std::string, size_t> per_group;
        std::vector<std::string> picked;
        for (const auto& it : items) {
            if (picked.size() >= 8) break;
            if (std::find(picked.begin(), picked.end(), it.name) != picked.end()) continue;
            if (per_group[it.group] >= quota) continue;
            picked.push_back(it.name);
            ++per_group[it.group];
        }
        out.push_back({key, std::move(picked), entry.c1, entry.c2});
    }
    return out;
}

}  // namespace brenwick
