/*
 * Measures how widely exported symbols are mentioned across the non-test files and turns that into
 * a ranked hub list and a table of modules. compute_symbol_hubs gathers candidate names, adds up
 * their mentions file by file, and returns the hubs with a coupling map. summarize_modules takes
 * that map to order each module's names, so it runs second and on the same summaries. Both admit
 * symbols through one shared filter. Counting goes by name alone, so symbols of the same name in
 * different files share one tally.
 */
#include "init_agents/hubs.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "util/text.hpp"

namespace brenwick::init_agents {

namespace {

constexpr std::size_t kMaxHubs = 10;
constexpr std::size_t kMinKeyName = 3;  // bytes; shorter names are never key symbols
constexpr std::size_t kMaxKeySymbols = 8;

// These kinds pass the name filter without a capital or compound name, and they rank ahead of
// other kinds within a module when the file counts tie.
constexpr std::array<std::string_view, 6> kTypeLike{"struct", "enum", "trait", "class", "interface", "type"};

// Names too generic to tell an agent anything about a module.
constexpr std::array<std::string_view, 53> kStopWords{
    "new",    "init",     "default", "from",      "into",   "test",   "main",   "run",    "get",   "set",
    "fmt",    "drop",     "clone",   "eq",        "cmp",    "hash",   "build",  "parse",  "load",  "save",
    "open",   "close",    "read",    "write",     "start",  "stop",   "next",   "len",    "is_empty",
    "as_str", "to_string", "handle", "call",      "apply",  "update", "render", "create", "delete", "remove",
    "add",    "list",     "check",   "config",    "error",  "result", "value",  "state",  "data",  "item",
    "index",  "count",    "name",    "path"};

bool is_type_like(std::string_view kind) {
    return std::find(kTypeLike.begin(), kTypeLike.end(), kind) != kTypeLike.end();
}

// Bytes from 0x80 up are not word bytes, so a non-ASCII letter ends a run. The ranges are spelled
// out to stay independent of the locale.
bool is_word_byte(unsigned char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_identifier_text(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_word_byte(static_cast<unsigned char>(c)); });
}

// Calls `visit` with every maximal run of identifier bytes, in order.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    // Each round skips separators, then takes one run: "a.bc" gives "a" and "bc". The final test
    // is for text ending in separators, where the last run is empty.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < n && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) visit(text.substr(start, i - start));
    }
}

// Hubs and module key symbols must use the same test, or a module could list names that the
// coupling map has never counted.
bool eligible(const SymbolRecord& s) { return s.exported && !s.is_test && is_key_symbol_name(s.name, s.kind); }

// Hubs have at least two files, so 2 to 4 files give MEDIUM, 5 to 9 HIGH and 10 or more CRITICAL.
std::string_view risk_for(std::uint64_t files) {
    if (files >= 10) return "CRITICAL";
    if (files >= 5) return "HIGH";
    return "MEDIUM";
}

// The result points into the caller's vector, which must outlive it and not be resized meanwhile.
std::vector<const FileSummary*> non_test(const std::vector<FileSummary>& summaries) {
    std::vector<const FileSummary*> out;
    for (const auto& s : summaries)
        if (!s.is_test) out.push_back(&s);
    return out;
}

}  // namespace

// The refusals come first, so a stop word is dropped whatever its kind. After them a type-like
// kind or a leading capital is enough; other names must be compound and at least five bytes long.
// As functions, "run_job" and "runJob" pass, while "launch" and "do_x" do not.
bool is_key_symbol_name(std::string_view name, std::string_view kind) {
    if (name.size() < kMinKeyName) return false;
    if (kind == "method") return false;
    if (name.starts_with("__")) return false;
    // The stop words are lower case, so the name is folded first: a struct called "Config" is
    // refused as well.
    std::string lower = text::ascii_lower(name);
    if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) return false;
    if (is_type_like(kind)) return true;
    if (name.front() >= 'A' && name.front() <= 'Z') return true;
    // The length check at the top guarantees that begin() + 1 is within the name. A capital in
    // first place has already been accepted above.
    bool compound = name.find('_') != std::string_view::npos ||
                    std::any_of(name.begin() + 1, name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return compound && name.size() >= 5;
}

// A match counts only if the bytes on both sides are no identifier bytes: "job" occurs once in
// "job jobs my_job". An empty name returns early, as find would match it at every position without
// advancing.
std::uint64_t count_whole_word(std::string_view text, std::string_view name) {
    if (name.empty()) return 0;
    std::uint64_t n = 0;
    for (std::size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos)) {
        std::size_t end = pos + name.size();
        bool left = pos == 0 || !is_word_byte(static_cast<unsigned char>(text[pos - 1]));
        bool right = end >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
        if (left && right) ++n;
        // Resuming after the match loses nothing for a name of identifier bytes: a match starting
        // inside this one would have a word byte on its left and be refused.
        pos = end;
    }
    return n;
}

// The entries hold offsets into `text`, not copies of the words, so the result can be read only
// together with the same text.
std::vector<WordCount> count_whole_words(std::string_view text) {
    // An open-addressing table over the distinct words (kept per thread, so
    // a file costs no allocation per word), copied out at exact size.
    thread_local std::vector<std::uint32_t> slots;  // entry index + 1; 0 is empty
    thread_local std::vector<WordCount> entries;
    entries.clear();
    auto word_of = [&](const WordCount& w) { return text.substr(w.offset, w.length); };
    // Returns the word's own slot or the empty one where it belongs, probing linearly. The mask
    // needs a power-of-two table size, and the loop ends only because some slot is always empty.
    // The reference dies when the table is reassigned.
    auto place = [&](std::string_view word) -> std::uint32_t& {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(word) & mask;; i = (i + 1) & mask)
            if (slots[i] == 0 || word_of(entries[slots[i] - 1]) == word) return slots[i];
    };
    constexpr std::size_t kInitialSlots = 1024;
    // Clears slots left from the previous text but keeps a table that has grown. Sizes start at
    // 1024 and only double, so they remain powers of two.
    slots.assign(std::max(kInitialSlots, slots.size()), 0);
    for_each_word(text, [&](std::string_view word) {
        if (word.size() < kMinKeyName) return;
        std::uint32_t& slot = place(word);
        if (slot != 0) {
            ++entries[slot - 1].count;
            return;
        }
        entries.push_back({static_cast<std::uint32_t>(word.data() - text.data()),
                           static_cast<std::uint32_t>(word.size()), 1});
        // Stored as index + 1 because 0 marks an empty slot. This must precede the growth step,
        // which invalidates the reference.
        slot = static_cast<std::uint32_t>(entries.size());
        // The 513th distinct word makes 1026 > 1024, so the table grows to 2048 slots. Positions
        // depend on the mask, hence every entry is placed again.
        if (entries.size() * 2 > slots.size()) {  // keep the table at most half full
            slots.assign(slots.size() * 2, 0);
            for (std::size_t e = 0; e < entries.size(); ++e) place(word_of(entries[e])) = static_cast<std::uint32_t>(e + 1);
        }
    });
    return {entries.begin(), entries.end()};
}

// With fewer than two non-test files no symbol can reach the two files a hub needs, so both
// results are empty and summarize_modules uses its fallback coupling.
std::pair<std::vector<HighBlastSymbol>, CouplingMap> compute_symbol_hubs(const std::vector<FileSummary>& summaries) {
    auto files = non_test(summaries);
    if (files.size() < 2) return {};

    struct Candidate {
        std::string kind;
        std::string source;
    };
    // try_emplace keeps the first declaration found, so for a repeated name the order of the
    // summaries decides the kind and source shown. The caller sorts them by path to make that
    // stable.
    std::map<std::string, Candidate, std::less<>> candidates;  // byte order of names
    for (const FileSummary* f : files)
        for (const auto& sym : f->symbols)
            if (eligible(sym)) candidates.try_emplace(sym.name, Candidate{sym.kind, f->path});

    // Each file adds to the candidates it mentions, walking its own table:
    // the identifier table of a parsed file, or the whole-word table of a
    // file without a tree. A name made only of identifier bytes occurs as a
    // whole word exactly where a maximal run of identifier bytes equals it, so
    // the word table's count is the text search's; a name with any other
    // byte is still searched as text, as is a file that has neither table.
    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::size_t> other_bytes;  // names a word table cannot hold
    // The views in `names` and `slot` point at the map's keys, so `candidates` must stay unchanged
    // from here on.
    for (const auto& [name, cand] : candidates) {
        slot.emplace(name, names.size());
        if (!is_identifier_text(name)) other_bytes.push_back(names.size());
        names.push_back(name);
    }
    std::vector<SymbolCoupling> tally(names.size());
    // Runs at most once per name and file, which is what lets affected_files count files. A zero
    // count must not register the file.
    auto add = [&](std::size_t i, std::uint64_t count) {
        if (count == 0) return;
        ++tally[i].affected_files;
        tally[i].total_refs += count;
    };
    auto search_text = [&](const FileSummary& f, std::size_t i) {
        if (f.content.find(names[i]) != std::string::npos) add(i, count_whole_word(f.content, names[i]));
    };
    auto look_up = [&](std::string_view word, std::uint64_t count) {
        auto it = slot.find(word);
        if (it != slot.end()) add(it->second, count);
    };
    // The declaring file is not left out, so mentions there count like those anywhere else.
    for (const FileSummary* f : files) {
        if (f->identifier_counts) {
            for (const auto& [id, count] : *f->identifier_counts) look_up(id, count);
        } else if (f->word_counts) {
            const std::string_view text = f->content;
            for (const WordCount& w : *f->word_counts) look_up(text.substr(w.offset, w.length), w.count);
            for (std::size_t i : other_bytes) search_text(*f, i);
        } else {
            for (std::size_t i = 0; i < names.size(); ++i) search_text(*f, i);
        }
    }

    // Candidates are in byte order of names, so the coupling map is filled
    // from the end in order, and the hubs are ranked by index before any
    // record is built for the ten kept.
    CouplingMap coupling;
    std::vector<std::size_t> ranked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        coupling.emplace_hint(coupling.end(), names[i], tally[i]);
        // A name found in a single file stays in the coupling map but is no hub.
        if (tally[i].affected_files >= 2) ranked.push_back(i);
    }
    const std::size_t kept = std::min(kMaxHubs, ranked.size());
    // Names are unique, so the order is total and a partial sort is exact.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                      [&](std::size_t a, std::size_t b) {
                          // File spread outweighs the number of mentions: 6 files with 10 refs
                          // rank above 5 files with 90 refs.
                          if (tally[a].affected_files != tally[b].affected_files)
                              return tally[a].affected_files > tally[b].affected_files;
                          if (tally[a].total_refs != tally[b].total_refs) return tally[a].total_refs > tally[b].total_refs;
                          return names[a] < names[b];
                      });
    std::vector<HighBlastSymbol> hubs;
    hubs.reserve(kept);
    for (std::size_t r = 0; r < kept; ++r) {
        const std::size_t i = ranked[r];
        // The lookup cannot miss, since every name came from this map.
        const Candidate& cand = candidates.find(names[i])->second;
        hubs.push_back({std::string(names[i]), cand.kind, cand.source, tally[i].affected_files, tally[i].total_refs,
                        std::string(risk_for(tally[i].affected_files))});
    }
    return {std::move(hubs), std::move(coupling)};
}

// Expects '/' as separator. Only the first two folders count, so "src/tools/a/x.rs" and
// "src/tools/y.rs" share the module "src/tools/".
std::string module_key(std::string_view path) {
    auto parts = text::split(path, '/');
    if (parts.size() <= 1) return ".";
    if (parts.size() == 2) return parts[0] + "/";
    return parts[0] + "/" + parts[1] + "/";
}

// Works in two passes: the first groups files and collects candidate names per module, the second
// ranks those names and picks the ones to show. Lines and files are counted even for files without
// an eligible symbol.
std::vector<ModuleSummary> summarize_modules(const std::vector<FileSummary>& summaries, const CouplingMap& coupling) {
    struct KeyRecord {
        std::string name;
        std::string source;
        std::uint64_t affected_files = 0;
        std::uint64_t total_refs = 0;
        bool type_like = false;
    };
    struct Building {
        ModuleSummary summary;
        std::vector<KeyRecord> keys;
    };
    std::vector<Building> modules;
    std::map<std::string, std::size_t, std::less<>> index;
    for (const FileSummary* f : non_test(summaries)) {
        std::string key = module_key(f->path);
        // A fresh key is given the position of the element pushed next. Positions are stored
        // instead of pointers because the vector moves its elements as it grows.
        auto [it, fresh] = index.try_emplace(key, modules.size());
        if (fresh) modules.push_back({ModuleSummary{key, 0, 0, {}}, {}});
        Building& m = modules[it->second];
        ++m.summary.files;
        m.summary.lines += f->line_count;
        for (const auto& sym : f->symbols) {
            if (!eligible(sym)) continue;
            auto c = coupling.find(sym.name);
            // A name absent from the map is taken as used once in one file; this happens for every
            // name when there were too few files to compute hubs.
            SymbolCoupling sc = c != coupling.end() ? c->second : SymbolCoupling{1, 1};
            m.keys.push_back({sym.name, f->path, sc.affected_files, sc.total_refs, is_type_like(sym.kind)});
        }
    }
    std::vector<ModuleSummary> out;
    out.reserve(modules.size());
    for (auto& m : modules) {
        // Unlike the hub order, being a type comes before the number of refs: at three files each,
        // a struct with 4 refs precedes a function with 20.
        std::stable_sort(m.keys.begin(), m.keys.end(), [](const KeyRecord& a, const KeyRecord& b) {
            if (a.affected_files != b.affected_files) return a.affected_files > b.affected_files;
            if (a.type_like != b.type_like) return a.type_like;
            if (a.total_refs != b.total_refs) return a.total_refs > b.total_refs;
            return a.name < b.name;
        });
        // Spread the names over the files of a larger module.
        const std::size_t quota = m.summary.files < 3 ? kMaxKeySymbols : 2;
        std::set<std::string, std::less<>> chosen;
        std::map<std::string, std::size_t, std::less<>> per_file;
        // A module of one or two files may fill all eight places from one file. From three files
        // on, each gives at most two names, so three files yield at most six.
        for (const auto& k : m.keys) {
            if (m.summary.key_symbols.size() >= kMaxKeySymbols) break;
            // A name declared in several files is listed once, and uses up the quota only of the
            // file whose record ranks first.
            if (chosen.contains(k.name)) continue;
            if (per_file[k.source] >= quota) continue;
            chosen.insert(k.name);
            ++per_file[k.source];
            m.summary.key_symbols.push_back(k.name);
        }
        out.push_back(std::move(m.summary));
    }
    // Largest modules come first, as the document shows only the head of this list. The path
    // settles ties.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.files != b.files) return a.files > b.files;
        if (a.lines != b.lines) return a.lines > b.lines;
        return a.module_path < b.module_path;
    });
    return out;
}

}  // namespace brenwick::init_agents
