/*
 * Measures how widely symbols are used across a list of files and, for a changed file, which of
 * its touched symbols other files depend on. A coupling scan turns the change into line ranges,
 * picks the symbols those ranges touch, and measures them together, so that a file is read at most
 * once per call however many names are asked about. Files are scanned on several threads into
 * slots that keep the list's order, then merged on the caller's thread. The process-wide memory of
 * absent names, behind its own lock, lets later calls skip reading unchanged files.
 */
#include "blast_scanner/coupling.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ast_parser/symbols.hpp"
#include "blast_scanner/bridge_shim.hpp"
#include "blast_scanner/collect.hpp"
#include "blast_scanner/symbols.hpp"
#include "util/file_lock.hpp"
#include "util/folder_index.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

// A line holding one of these (with the blank) is taken as the definition
// site when no parser can say better.
constexpr std::array<std::string_view, 5> kDefinitionKeywords{"fn ", "def ", "function ", "class ", "struct "};

// Names of a changed file never measured: too short, private by convention,
// or so common that every file "uses" them.
constexpr std::array<std::string_view, 8> kUnmeasuredNames{"default", "init", "from", "into",
                                                           "test",    "main", "new",  "run"};

// Files below this count are measured on the caller's thread; spreading a
// handful of reads over threads costs more than it saves.
constexpr size_t kParallelFileThreshold = 32;
constexpr unsigned kMaxScanThreads = 64;

std::atomic<unsigned> g_thread_override{0};

unsigned scan_thread_count() {
    const unsigned forced = g_thread_override.load();
    return forced ? forced : std::thread::hardware_concurrency();
}

// Steps back over UTF-8 continuation bytes to the start of the preceding character, so that "é"
// before a name is judged as one letter and not by its last byte. The start of the text counts as
// no word character.
bool word_char_before(std::string_view s, size_t pos) {
    if (pos == 0) return false;
    size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    return rx::is_word_char(utf8::decode(s, p));
}

bool word_char_at(std::string_view s, size_t pos) {
    if (pos >= s.size()) return false;
    return rx::is_word_char(utf8::decode(s, pos));
}

// Whether `name` occurs in `line` between word boundaries, with word
// characters as Unicode defines them ("get" is not found in "target").
bool line_uses_word(std::string_view line, std::string_view name) {
    // A boundary is a change between word and non-word, so what must stand outside the name
    // depends on its own first and last characters. A name that starts with a letter needs a
    // non-word character or the line start before it; one that starts with "$" needs a word
    // character there.
    const bool first_is_word = word_char_at(name, 0);
    const bool last_is_word = word_char_before(name, name.size());
    // The search resumes one byte after a rejected match, since a later one may still qualify: in
    // "target get" the match at 3 fails on the "r" before it and the one at 7 succeeds.
    for (size_t pos = line.find(name); pos != std::string_view::npos; pos = line.find(name, pos + 1)) {
        const size_t end = pos + name.size();
        if (word_char_before(line, pos) != first_is_word && word_char_at(line, end) != last_is_word) return true;
    }
    return false;
}

bool has_definition_keyword(std::string_view line) {
    return std::any_of(kDefinitionKeywords.begin(), kDefinitionKeywords.end(),
                       [&](auto k) { return text::contains(line, k); });
}

// Brings a caller's path into the form of the display paths it is reported beside: "././src\a.ts"
// becomes "src/a.ts".
std::string normalise_defining_file(std::string file) {
    std::replace(file.begin(), file.end(), '\\', '/');
    while (file.starts_with("./")) file.erase(0, 2);
    return file;
}

// What one file contributes to a symbol's impact; merged in file order.
struct FileHits {
    std::vector<SymbolReference> references;  // at most kMaxReferences
    uint64_t lines = 0;
    bool defines = false;  // a definition keyword line (textual) or a definition record (tree)
};

// What one file contributes to every query: one read, at most one parse.
struct FileScan {
    std::string display;
    bool textual = false;
    std::vector<std::pair<size_t, FileHits>> hits;  // (query index, hits), hit queries only
};

// The names each file was read and found not to mention, kept while the
// file stays as it was read: most files of a workspace mention none of an
// edit's symbols, and the edit guard, the source-frame cue and the
// end-of-turn impact ask about the same symbols several times a turn. A
// file counts as unchanged when its identity (inode, size, modification
// and change times) is the same and it had not changed for a while when it
// was read, so a rewrite in the same clock tick as the read cannot hide.
struct AbsentNames {
    fs::FileIdentity identity;
    std::unordered_set<std::string> names;
};

constexpr size_t kMaxAbsenceFiles = 20'000;
constexpr size_t kMaxAbsentNamesPerFile = 64;

struct AbsenceCache {
    std::mutex lock;
    std::unordered_map<std::string, AbsentNames> files;
};

AbsenceCache& absence_cache() {
    static auto* cache = new AbsenceCache;  // leaked: detached scans may still ask while the process ends
    return *cache;
}

// System time, not a steady clock, because the value is compared with a file's change time, which
// counts from the same epoch.
std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True only when every name is recorded as absent for this very identity. One name not yet asked
// about is enough to make the caller read the file again.
bool known_to_mention_none(const stdfs::path& file, const fs::FileIdentity& identity,
                           const std::vector<std::string_view>& names) {
    AbsenceCache& cache = absence_cache();
    std::lock_guard lock(cache.lock);
    auto it = cache.files.find(file.native());
    if (it == cache.files.end() || it->second.identity != identity) return false;
    return std::all_of(names.begin(), names.end(),
                       [&](std::string_view n) { return it->second.names.contains(std::string(n)); });
}

void note_names_absent(const stdfs::path& file, const fs::FileIdentity& identity, std::int64_t read_ns,
                       const std::vector<std::string_view>& absent) {
    AbsenceCache& cache = absence_cache();
    std::lock_guard lock(cache.lock);
    // A read soon after a change proves nothing for next time.
    if (read_ns - identity.ctime_ns < fs::kRacyWindowNs) {
        // Any older entry is dropped as well. A change time ahead of the clock gives a negative
        // age and ends up here too.
        cache.files.erase(file.native());
        return;
    }
    // A full cache is emptied at once instead of evicting single files. That costs extra reads
    // later but never a wrong answer, since a missing entry just means the file is read.
    if (cache.files.size() >= kMaxAbsenceFiles && !cache.files.contains(file.native())) cache.files.clear();
    AbsentNames& entry = cache.files[file.native()];
    // A new identity makes the old names worthless, so the entry starts over. It also starts over
    // when the batch would pass the limit: 60 names held and 5 more to add leave only the 5. A
    // single batch above the limit is still stored whole.
    if (entry.identity != identity || entry.names.size() + absent.size() > kMaxAbsentNamesPerFile)
        entry = AbsentNames{identity, {}};
    for (auto n : absent) entry.names.emplace(n);
}

// Returns none when the file is not scannable, cannot be read or contains none of the names. A
// scan with empty `hits` is possible too: the text holds a name, but only inside longer words or
// where the parser reports no occurrence.
std::optional<FileScan> scan_one_file(const stdfs::path& root, const stdfs::path& canonical_root,
                                      const stdfs::path& file, const std::vector<std::string_view>& names) {
    if (!is_scannable_path(file)) return std::nullopt;
    // The identity is taken before the read: a change during the read
    // leaves a newer one on disk, and the file is read again next time.
    const auto identity = fs::file_identity(file);
    if (identity && known_to_mention_none(file, *identity, names)) return std::nullopt;
    const std::int64_t read_ns = wall_clock_ns();
    auto text = read_source_text(file);
    if (!text) return std::nullopt;
    // Files that never mention a name cost one read and a substring search.
    std::vector<size_t> wanted;
    std::vector<std::string_view> wanted_names;
    std::vector<std::string_view> absent;
    for (size_t q = 0; q < names.size(); ++q) {
        // A plain substring test is enough to prove absence, since a whole-word use always
        // contains the name. The reverse does not hold: a file with "target" is not recorded as
        // lacking "get" and goes on to the closer search.
        if (text::contains(*text, names[q])) {
            wanted.push_back(q);
            wanted_names.push_back(names[q]);
        } else {
            absent.push_back(names[q]);
        }
    }
    if (identity && !absent.empty()) note_names_absent(file, *identity, read_ns, absent);
    if (wanted.empty()) return std::nullopt;
    FileScan scan;
    scan.display = relative_display_path(root, canonical_root, file);
    std::vector<FileHits> hits(wanted.size());
    auto add = [&](FileHits& h, std::string_view code, uint64_t line) {
        // Only the stored references are capped; `lines` goes on counting, so the totals stay
        // exact for heavily used names.
        if (h.references.size() < kMaxReferences) h.references.push_back({scan.display, line, std::string(code)});
        ++h.lines;
    };
    // One parse serves every name: the index keeps the file's identifier lines.
    ast::OccurrenceIndex index;
    const std::string path = path_text(file);
    for (size_t w = 0; w < wanted.size(); ++w) {
        auto occurrences = ast::find_definition_in_file(path, *text, wanted_names[w], &index);
        if (!occurrences) {
            scan.textual = true;  // no parser for the file: the first name already tells
            break;
        }
        for (const auto& o : *occurrences) {
            add(hits[w], o.text, o.line);
            hits[w].defines = hits[w].defines || o.is_definition;
        }
    }
    if (scan.textual) {
        uint64_t number = 0;
        // In the textual route a line counts once per name, however often the name occurs in it,
        // and numbering starts at 1. One keyword line is enough to mark the file as defining the
        // name.
        for (auto line : source_lines(*text)) {
            ++number;
            for (size_t w = 0; w < wanted.size(); ++w) {
                if (!line_uses_word(line, wanted_names[w])) continue;
                add(hits[w], utf8::trim(line), number);
                hits[w].defines = hits[w].defines || has_definition_keyword(line);
            }
        }
    }
    for (size_t w = 0; w < wanted.size(); ++w) {
        if (hits[w].lines > 0) scan.hits.emplace_back(wanted[w], std::move(hits[w]));
    }
    return scan;
}

// Scans every file, in parallel when there are many, keeping file order.
// None when the run was stopped.
std::optional<std::vector<std::optional<FileScan>>> scan_files(const stdfs::path& root,
                                                               const stdfs::path& canonical_root,
                                                               const std::vector<stdfs::path>& files,
                                                               const std::vector<std::string_view>& names,
                                                               std::stop_token stop) {
    // One slot per file, sized before any thread starts. Each index is handed out once by the
    // atomic counter, so workers write to different slots without a lock and the order of
    // finishing does not matter.
    std::vector<std::optional<FileScan>> results(files.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < files.size() && !stop.stop_requested(); i = next++) {
            results[i] = scan_one_file(root, canonical_root, files[i], names);
        }
    };
    // From 32 files on, the upper bound is at least 4, which keeps the clamp's limits in order.
    // 100 files allow at most 12 threads, and a hardware count of 0 (unknown) becomes 1.
    const unsigned threads =
        files.size() < kParallelFileThreshold
            ? 1
            : std::clamp(scan_thread_count(), 1u,
                         std::min<unsigned>(kMaxScanThreads, static_cast<unsigned>(files.size() / 8)));
    {
        // The caller's thread is one of the workers, so the pool holds one fewer. Leaving this
        // block joins the pool, which must happen before `results` is read or returned.
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    // A stopped run gives up even the finished slots, because partial counts would understate the
    // impact.
    if (stop.stop_requested()) return std::nullopt;
    return results;
}

// Length is counted in characters, not bytes, so a single "é" is too short although it takes two
// bytes.
bool is_unmeasured_name(std::string_view name) {
    return utf8::char_count(name) < 2 || name.starts_with("__") ||
           std::find(kUnmeasuredNames.begin(), kUnmeasuredNames.end(), name) != kUnmeasuredNames.end();
}

bool overlaps(const LineRange& r, uint64_t a, uint64_t b) { return r.end >= a && b >= r.start; }

bool any_overlap(const std::vector<LineRange>& ranges, uint64_t a, uint64_t b) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return overlaps(r, a, b); });
}

}  // namespace

// Zero returns to the hardware count. A forced value still passes the clamp in `scan_files`: 16
// threads forced on 80 files become 10, and below 32 files the caller's thread works alone.
void set_scan_threads(unsigned threads) { g_thread_override.store(threads); }

// The result has one slot per query, in query order. A slot is none when its name is blank, when
// nothing was found, or when the run was stopped, so callers cannot tell these apart from the
// result alone.
std::vector<std::optional<ImpactScan>> scan_symbol_impacts(const stdfs::path& root,
                                                          const std::vector<stdfs::path>& files,
                                                          const std::vector<ImpactQuery>& queries,
                                                          std::stop_token stop) {
    std::vector<std::optional<ImpactScan>> out(queries.size());
    // Queries with an empty name measure nothing; the rest share the file reads.
    std::vector<std::string_view> names;
    // Blank queries are left out of `names`, so positions there differ from positions in
    // `queries`. With queries "", "Foo", "Bar" this holds 1, 2, and the hits for name 0 end up in
    // out[1]. The names are views into `queries`, which must stay unchanged during the scan.
    std::vector<size_t> query_of;
    for (size_t q = 0; q < queries.size(); ++q) {
        std::string_view name = utf8::trim(queries[q].name);
        if (name.empty()) continue;
        names.push_back(name);
        query_of.push_back(q);
    }
    if (names.empty()) return out;
    const stdfs::path canonical_root = canonical_scan_root(root);
    auto scanned = scan_files(root, canonical_root, files, names, stop);
    if (!scanned) return out;

    struct Merge {
        ImpactScan scan;
        std::unordered_set<std::string> callers;
        std::string defining;
        bool defining_given = false;
    };
    std::vector<Merge> merged(names.size());
    for (size_t n = 0; n < names.size(); ++n) {
        const auto& given = queries[query_of[n]].defining_file;
        // Kept apart from the path itself because a caller may pass an empty one. Then a textual
        // file can still supply the definition, but a parsed file cannot.
        merged[n].defining_given = given.has_value();
        if (given) merged[n].defining = normalise_defining_file(*given);
    }
    // Files are merged in list order, which makes the first references, the order of callers and
    // the chosen definition the same for any number of threads.
    for (auto& file : *scanned) {
        if (!file) continue;
        for (auto& [n, hits] : file->hits) {
            Merge& m = merged[n];
            SymbolImpact& impact = m.scan.impact;
            for (auto& r : hits.references) {
                if (impact.references.size() >= kMaxReferences) break;
                impact.references.push_back(std::move(r));
            }
            impact.total_occurrences += hits.lines;
            // The textual search takes the first keyword line as the definition
            // unless one is known; the tree search only when none was passed in.
            if (hits.defines && m.defining.empty() && (file->textual || !m.defining_given)) m.defining = file->display;
            // The defining file is counted like any other file with a hit. The set keeps a display
            // path from being counted twice, while the vector keeps the file order.
            if (m.callers.insert(file->display).second) m.scan.caller_files.push_back(file->display);
        }
    }
    for (size_t n = 0; n < names.size(); ++n) {
        Merge& m = merged[n];
        SymbolImpact& impact = m.scan.impact;
        if (impact.total_occurrences == 0) continue;
        const uint64_t affected = m.scan.caller_files.size();
        // With no definition found, the first file that mentions the name stands in for it. A
        // nonzero total means that at least one reference was stored.
        if (m.defining.empty()) m.defining = impact.references.front().file_path;
        impact.symbol_name = std::string(names[n]);
        impact.source_file = m.defining;
        impact.affected_files_count = affected;
        impact.risk_level = risk_level_for_files(affected);
        impact.recommended_strategy = strategy_for_files(affected);
        if (affected >= 2) impact.bridge_snippet_hint = bridge_shim_hint(impact.source_file, impact.symbol_name);
        out[query_of[n]] = std::move(m.scan);
    }
    return out;
}

std::optional<ImpactScan> scan_symbol_impact(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                             std::string_view name, std::optional<std::string> defining_file,
                                             std::stop_token stop) {
    // One query always gives one slot, even for a blank name or a stopped run, so `front()` is
    // valid.
    auto one = scan_symbol_impacts(root, files, {ImpactQuery{std::string(name), std::move(defining_file)}}, stop);
    return std::move(one.front());
}

std::optional<SymbolImpact> symbol_blast_entry(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                               std::string_view name, std::optional<std::string> defining_file,
                                               std::stop_token stop) {
    auto scan = scan_symbol_impact(root, files, name, std::move(defining_file), stop);
    if (!scan) return std::nullopt;
    return std::move(scan->impact);
}

// The least number of files a symbol must touch to reach a rank. It has to agree with
// `risk_level_for_files`: a value too high here would make the early exit in
// `scan_symbol_coupling` hide real entries.
size_t minimum_files_for_rank(uint8_t min_rank) {
    switch (min_rank) {
        case 2: return 2;
        case 3: return 5;
        case 4: return 10;
        default: return 1;
    }
}

// Trims the common first and last lines and returns what is left, numbered from 1 in `current`.
// Lines a b X d against a b c d give {3, 3}. Separate edits come back as one range that also
// covers the unchanged lines between them.
std::optional<LineRange> changed_range_between(std::string_view current, std::string_view other) {
    const auto now = source_lines(current);
    const auto before = source_lines(other);
    if (now == before) return std::nullopt;
    const uint64_t n = now.size();
    const uint64_t shorter = std::min(now.size(), before.size());
    uint64_t i = 0;
    while (i < shorter && now[i] == before[i]) ++i;
    uint64_t j = 0;
    while (j < shorter - i && now[now.size() - 1 - j] == before[before.size() - 1 - j]) ++j;
    if (i + j < n) {
        const uint64_t start = std::min(n, i + 1);
        return LineRange{start, std::max(n - j, start)};
    }
    return LineRange{i + 1, i};
}

// Picks the symbols whose lines a change touches, from parsed definitions when there are any to be
// had and otherwise from lines that look like declarations. The result has unique names and at
// most kMaxTargetSymbols of them.
std::vector<TargetSymbol> select_target_symbols(std::string_view target_path, std::string_view text,
                                                const std::vector<LineRange>& ranges) {
    std::vector<TargetSymbol> picked;
    if (auto defs = file_definitions(target_path, text)) {
        const bool go = ast::detect_source_language(target_path) == ast::SourceLanguage::Go;
        for (const auto& d : *defs) {
            if (d.is_test) continue;
            // Unexported symbols are skipped except in Go, where other files of the same package
            // can use them. Unexported Go variables and constants are still left out.
            if (!d.exported && (!go || d.kind == "var" || d.kind == "const")) continue;
            if (is_unmeasured_name(d.name) || !any_overlap(ranges, d.start_line, d.end_line)) continue;
            // The last flag tells a change between the symbol's start and its `body_line` from one
            // that lies only deeper in the body.
            picked.push_back({d.name, d.kind, d.exported, any_overlap(ranges, d.start_line, d.body_line)});
        }
    } else {
        struct Declared {
            std::string name;
            uint64_t line;
        };
        std::vector<Declared> declared;
        const auto lines = source_lines(text);
        for (size_t k = 0; k < lines.size(); ++k) {
            auto name = first_declared_name(utf8::trim(lines[k]));
            if (name && !is_unmeasured_name(*name)) declared.push_back({std::move(*name), k + 1});
        }
        const uint64_t total = lines.size();
        for (size_t k = 0; k < declared.size(); ++k) {
            const uint64_t start = declared[k].line;
            const uint64_t end = k + 1 < declared.size() ? std::max(declared[k + 1].line - 1, start)
                                                         : std::max<uint64_t>(total, 1);
            if (any_overlap(ranges, start, end)) picked.push_back({declared[k].name, "symbol", true, true});
        }
    }
    // Touched signatures come first, then exported symbols. The flags are negated because false
    // sorts before true, and the stable sort leaves ties in file order.
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
        return std::tuple(!a.signature_touched, !a.exported) < std::tuple(!b.signature_touched, !b.exported);
    });
    std::vector<TargetSymbol> out;
    std::unordered_set<std::string> names;
    for (auto& t : picked) {
        if (out.size() >= kMaxTargetSymbols) break;
        // Repeated names are dropped only after sorting, so the best placed of several definitions
        // with one name is kept.
        if (names.insert(t.name).second) out.push_back(std::move(t));
    }
    return out;
}

// When there is nothing to measure, the report comes back with only `target_file` set. `content`
// replaces the target's text for choosing symbols only; the usage counts still come from the
// listed files as they are on disk.
CouplingReport scan_symbol_coupling(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                    const stdfs::path& target, const ChangedLines& changes, uint8_t min_rank,
                                    std::optional<std::string_view> content, std::stop_token stop) {
    const stdfs::path target_path = target.is_absolute() ? target : root / target;
    const stdfs::path canonical_root = canonical_scan_root(root);
    CouplingReport report;
    report.target_file = relative_display_path(root, canonical_root, target_path);
    if (!is_scannable_path(target_path)) return report;

    std::optional<std::string> read;
    if (!content) {
        read = read_source_text(target_path);
        if (!read) return report;
    }
    const std::string_view text = content ? *content : std::string_view(*read);
    if (utf8::trim(text).empty()) return report;

    std::vector<LineRange> ranges;
    if (const auto* other = std::get_if<ChangedLines::OtherText>(&changes.lines)) {
        auto range = changed_range_between(text, other->text);
        if (!range) return report;
        ranges.push_back(*range);
    } else {
        ranges = std::get<std::vector<LineRange>>(changes.lines);
        if (ranges.empty()) return report;
    }
    // Fewer files than the rank needs can never yield an entry, so the scan ends before any usage
    // is searched: rank 3 needs 5 listed files.
    if (files.size() < minimum_files_for_rank(min_rank)) return report;

    const auto symbols = select_target_symbols(path_text(target_path), text, ranges);
    std::vector<ImpactQuery> queries;
    for (const auto& symbol : symbols) queries.push_back({symbol.name, report.target_file});
    auto scans = scan_symbol_impacts(root, files, queries, stop);
    for (size_t k = 0; k < symbols.size(); ++k) {
        const auto& symbol = symbols[k];
        auto& scan = scans[k];
        if (!scan) continue;
        const uint8_t rank = risk_rank(scan->impact.risk_level);
        if (rank < min_rank) continue;
        auto& callers = scan->caller_files;
        // The target leaves the caller list but stays in `affected_files_count`, from which the
        // rank was derived. A symbol used in the target and two other files shows 3 affected files
        // and 2 callers, and one used only in the target is dropped.
        std::erase(callers, report.target_file);
        if (callers.empty()) continue;
        report.entries.push_back({
            .symbol_name = symbol.name,
            .symbol_kind = symbol.kind,
            .risk_level = std::string(risk_upper_text(scan->impact.risk_level)),
            .risk_rank = rank,
            .affected_files_count = scan->impact.affected_files_count,
            .total_occurrences = scan->impact.total_occurrences,
            .caller_files = std::move(callers),
            .bridge_hint = scan->impact.bridge_snippet_hint.value_or(""),
        });
    }
    sort_in_report_order(report.entries);
    // Cutting must follow sorting, so that the entries lost are the last in report order; the top
    // level is then read from the first one.
    if (report.entries.size() > kMaxCouplingEntries) report.entries.resize(kMaxCouplingEntries);
    if (!report.entries.empty()) report.top_risk_level = report.entries.front().risk_level;
    return report;
}

CouplingReport scan_symbol_coupling_on_disk(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                            const stdfs::path& target, const ChangedLines& changes, uint8_t min_rank,
                                            std::stop_token stop) {
    return scan_symbol_coupling(root, files, target, changes, min_rank, std::nullopt, stop);
}

// Collects the file list itself and reports from rank 3 up, so a workspace with fewer than 5
// source files gives no entries. Both steps share one stop token.
CouplingReport scan_blast_radius_for_symbols(const stdfs::path& root, const stdfs::path& target,
                                             const ChangedLines& changes, std::stop_token stop) {
    const auto files = collect_source_files(root, stop);
    return scan_symbol_coupling(root, files, target, changes, 3, std::nullopt, stop);
}

}  // namespace brenwick::blast
