#pragma once
// Which exported symbols many files depend on (the hubs), and how the code
// divides into modules with their most telling exported symbols, computed
// from the per-file summaries alone. Test files take no part.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "init_agents/summaries.hpp"

namespace brenwick::init_agents {

struct SymbolCoupling {
    std::uint64_t affected_files = 0;
    std::uint64_t total_refs = 0;
};

struct HighBlastSymbol {
    std::string name;
    std::string kind;
    std::string source_file;
    std::uint64_t affected_files = 0;
    std::uint64_t total_refs = 0;
    std::string risk_level;  // "MEDIUM", "HIGH" or "CRITICAL"
    bool operator==(const HighBlastSymbol&) const = default;
};

struct ModuleSummary {
    std::string module_path;
    std::uint64_t files = 0;
    std::uint64_t lines = 0;
    std::vector<std::string> key_symbols;  // at most 8
    bool operator==(const ModuleSummary&) const = default;
};

using CouplingMap = std::map<std::string, SymbolCoupling, std::less<>>;

bool is_key_symbol_name(std::string_view name, std::string_view kind);
// Whole-word occurrences of `name` in `text` (identifier boundaries).
std::uint64_t count_whole_word(std::string_view text, std::string_view name);
// Every distinct maximal run of identifier bytes (ASCII letters, digits,
// "_") of at least the shortest key-symbol length, with its count: for a
// name of identifier bytes, its count equals count_whole_word's. One
// allocation for the result; scratch space is kept per thread.
std::vector<WordCount> count_whole_words(std::string_view text);
// At most 10 hubs, and the coupling of every candidate name.
std::pair<std::vector<HighBlastSymbol>, CouplingMap> compute_symbol_hubs(const std::vector<FileSummary>& summaries);
std::vector<ModuleSummary> summarize_modules(const std::vector<FileSummary>& summaries, const CouplingMap& coupling);
// "." for a root file, "src/" for src/x, "src/tools/" for anything deeper.
std::string module_key(std::string_view path);

}  // namespace brenwick::init_agents
