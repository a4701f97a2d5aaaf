/*
 * Reads source files and turns each into a FileSummary. The path is made relative, the lines are
 * counted and the language is named; a non-test file then gets its symbols from a syntax outline
 * or, failing that, from text patterns. The batch function loops over the single-file one, and the
 * parallel one has each thread run the batch function on a slice. No lock is needed because each
 * chunk writes its own slot, and the slots are put together in input order after the join. A file
 * that cannot be summarized leaves no entry, so match results by path and not by index.
 */
#include "init_agents/summaries.hpp"

#include <algorithm>
#include <thread>

#include "ast_parser/source_language.hpp"
#include "ast_parser/symbols.hpp"
#include "blast_scanner/symbols.hpp"
#include "guard/guard.hpp"
#include "init_agents/hubs.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::init_agents {

namespace {

// The walk keeps no file above this size; the cap only guards a file that
// grew between the walk and the read.
constexpr std::size_t kSourceCap = 8u << 20;
// Applies to files without an outline; definitions that come from an outline are not cut to this
// number.
constexpr std::size_t kFallbackSymbolLimit = 12;
// Applied in summary_thread_count alone. summarize_files_in_parallel starts one thread per chunk
// whatever this says, so the caller's chunk size decides the real number.
constexpr std::size_t kMaxThreads = 8;

struct ExtensionName {
    std::string_view ext;
    std::string_view language;
};
// Keys must be lower case and without the dot, because the lookup compares them with a lowered
// extension. The table is consulted only when detect_source_language has no answer.
constexpr ExtensionName kExtensionNames[] = {
    {"c", "C"},      {"h", "C"},       {"cc", "C++"},  {"cpp", "C++"},   {"hpp", "C++"},
    {"cs", "C#"},    {"kt", "Kotlin"}, {"kts", "Kotlin"}, {"rb", "Ruby"}, {"sk", "Selkra"},
    {"php", "PHP"},  {"dart", "Dart"}, {"java", "Java"}, {"toml", "TOML"},
};

// Tries the root as given, then its canonical form. With root "/r", the file "/r/src/a.c" becomes
// "src/a.c"; a file under neither root keeps its full path.
std::string relative_text(const stdfs::path& file, const stdfs::path& root, const stdfs::path& canonical_root) {
    auto strip = [&](const stdfs::path& base) -> std::optional<stdfs::path> {
        auto f = file.begin();
        for (auto b = base.begin(); b != base.end(); ++b, ++f) {
            if (b->empty()) continue;  // a trailing separator
            // Whole components are compared, so "/r" is not taken as a prefix of "/rx/a.c".
            if (f == file.end() || *f != *b) return std::nullopt;
        }
        stdfs::path rest;
        for (; f != file.end(); ++f) rest /= *f;
        return rest;
    };
    std::optional<stdfs::path> rel = strip(root);
    if (!rel) rel = strip(canonical_root);
    std::string text = utf8::lossy((rel ? *rel : file).string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::string language_display_name(const stdfs::path& file) {
    if (auto lang = ast::detect_source_language(file.string())) {
        switch (*lang) {
            case ast::SourceLanguage::TypeScript:
            case ast::SourceLanguage::Tsx: return "TypeScript";
            case ast::SourceLanguage::JavaScript: return "JavaScript";
            case ast::SourceLanguage::Rust: return "Rust";
            case ast::SourceLanguage::Python: return "Python";
            case ast::SourceLanguage::Go: return "Go";
        }
    }
    std::string name = file.filename().string();
    if (name == "..") return "Other";
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".php" gives "Other", while
    // "a.b.PHP" gives "PHP".
    if (dot == std::string::npos || dot == 0) return "Other";
    std::string_view raw = std::string_view(name).substr(dot + 1);
    if (!utf8::is_valid(raw)) return "Other";
    std::string ext = text::ascii_lower(raw);
    for (const auto& e : kExtensionNames)
        if (ext == e.ext) return std::string(e.language);
    return "Other";
}

// "a\nb" has one line feed and an open last line, "a\nb\n" has two line feeds; both count as 2.
std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

std::optional<FileSummary> summarize_source_file(const stdfs::path& root, const stdfs::path& canonical_root,
                                                 const stdfs::path& file) {
    auto content = fs::read_regular_file(file, kSourceCap);
    if (!content || !utf8::is_valid(*content)) return std::nullopt;
    FileSummary s;
    s.path = relative_text(file, root, canonical_root);
    s.is_test = guard::is_test_path(s.path);
    s.line_count = count_lines(*content);
    s.language = language_display_name(file);
    s.content = std::move(*content);
    // Test files keep their text and line count, but have no symbols and leave both optional
    // counts unset.
    if (s.is_test) return s;
    if (auto outline = ast::outline_file_symbols(file.string(), s.content)) {
        s.symbols.reserve(outline->definitions.size());
        for (auto& d : outline->definitions) s.symbols.push_back({std::move(d.name), std::move(d.kind), d.exported, d.is_test});
        s.identifier_counts = std::move(outline->identifier_counts);
        return s;
    }
    for (auto& sym : blast::extract_text_symbols(root, file, s.content, kFallbackSymbolLimit))
        s.symbols.push_back({std::move(sym.name), "symbol", sym.exported, false});
    // Counted on s.content because the words are spans of that text; as offsets they stay valid
    // when the summary is moved.
    s.word_counts = count_whole_words(s.content);
    return s;
}

std::vector<FileSummary> summarize_source_files(const stdfs::path& root, const stdfs::path& canonical_root,
                                                const std::vector<stdfs::path>& files) {
    std::vector<FileSummary> out;
    out.reserve(files.size());
    for (const auto& f : files)
        if (auto s = summarize_source_file(root, canonical_root, f)) out.push_back(std::move(*s));
    return out;
}

std::vector<FileSummary> summarize_files_in_parallel(const stdfs::path& root, const stdfs::path& canonical_root,
                                                     const std::vector<stdfs::path>& files, std::size_t chunk_size) {
    chunk_size = std::max<std::size_t>(chunk_size, 1);
    // Rounds up: 10 files in chunks of 4 give (10 + 3) / 4 = 3 chunks, the last with 2 files.
    const std::size_t chunks = (files.size() + chunk_size - 1) / chunk_size;
    // Sized before any thread starts and not resized afterwards, so a worker's reference to its
    // slot stays good.
    std::vector<std::vector<FileSummary>> parts(chunks);
    std::vector<std::thread> workers;
    workers.reserve(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
        // The chunk number is captured by value because the loop changes it while workers run; the
        // rest is by reference, which holds because of the join below.
        auto work = [&, c] {
            // A worker that fails leaves its chunk out; the others still count.
            try {
                std::size_t begin = c * chunk_size;
                std::size_t end = std::min(files.size(), begin + chunk_size);
                std::vector<stdfs::path> slice(files.begin() + static_cast<std::ptrdiff_t>(begin),
                                               files.begin() + static_cast<std::ptrdiff_t>(end));
                parts[c] = summarize_source_files(root, canonical_root, slice);
            } catch (...) {
                parts[c].clear();
            }
        };
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            work();  // no thread to be had: do the chunk here
        }
    }
    for (auto& w : workers) w.join();
    std::vector<FileSummary> out;
    out.reserve(files.size());
    for (auto& p : parts)
        for (auto& s : p) out.push_back(std::move(s));
    return out;
}

std::size_t summary_thread_count(std::size_t file_count, std::size_t processors) {
    // 7 files give 0 on any machine; 20 files give 4 on 4 processors and 8 on 16.
    if (processors <= 1 || file_count < 8) return 0;
    return std::min(processors, kMaxThreads);
}

}  // namespace brenwick::init_agents
