#pragma once
// Small list transformations whose rules several subsystems share. Each takes
// a list and returns a new one in input order; none fails, prints or keeps
// state.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick {

// Words of a command line with environment assignments (words holding "="
// that do not begin with "-") removed.
std::vector<std::string> split_command_words(std::string_view line);

// Each text as a Markdown code span: "`text`" (nothing escaped).
std::vector<std::string> wrap_in_backticks(const std::vector<std::string>& texts);

// The first `n` paths as texts (lossy) with every backslash turned into "/".
std::vector<std::string> slash_path_texts(const std::vector<std::filesystem::path>& paths, size_t n);

// One shell command per path that prints the file: cat with the path
// single-quoted, so a path can never change what the command does.
std::vector<std::string> type_commands_for_paths(const std::vector<std::string>& paths);

// Case-insensitive subsequence test; an empty query matches everything and a
// non-empty query never matches an empty candidate.
bool fuzzy_match(std::string_view query, std::string_view candidate);

struct PaletteScore {
    int score;         // 0 equal, 1 prefix, 2 contains, 3 fuzzy, 4 none
    std::string name;  // lower-cased, leading "/" removed
    size_t position;   // index in the input list
};
std::vector<PaletteScore> score_palette_matches(const std::vector<std::string>& command_names,
                                                std::string_view query);

// What a blast summary line needs of one scanned symbol.
struct BlastEntrySummary {
    std::string risk;
    std::string symbol;
    size_t affected_files = 0;
    std::vector<std::string> callers;
};
// "[HIGH] `parse` (7 files; callers: a.rs, b.rs, c.rs, d.rs, e.rs +1 more)"
std::vector<std::string> format_blast_entries(const std::vector<BlastEntrySummary>& entries);

struct QuotaCandidate {
    std::string name;
    std::string group;
    int64_t primary_score = 0;
    bool flag = false;
    int64_t secondary_count = 0;
};
struct QuotaEntry {
    std::vector<QuotaCandidate> items;
    size_t c1 = 0;
    size_t c2 = 0;
};
struct QuotaPick {
    std::string key;
    std::vector<std::string> names;
    size_t c1 = 0;
    size_t c2 = 0;
};
// Picks at most 8 names per entry, at most 8 per group when c1 <= 2 and 2 per
// group otherwise, best candidates first.
std::vector<QuotaPick> select_names_with_group_quota(const std::map<std::string, QuotaEntry>& entries);

// Single-quotes a word for a POSIX shell line.
std::string shell_quote(std::string_view word);

}  // namespace brenwick
