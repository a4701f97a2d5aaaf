#pragma once
// Stack-trace locations: nine language extractors find the source locations a
// failure's traces name; the pipeline reads each location's file (bounded to a
// workspace when one is given), renders the lines around it and redacts the
// result. The noise pruner drops idle goroutines and framework, dependency and
// runtime frames from failure output and counts what it dropped.
//
// Promises: nothing here fails or throws; every scan is linear in its input;
// each pattern is compiled once per process and then only read, so every
// function may be called from any thread at once. Files outside the workspace
// (after resolving links) are never read when a workspace root is given, and
// reads inside it are capped at 10 MiB.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenwick::quillstrip {

struct TraceLocation {
    std::string file;  // exactly as the trace printed it
    uint64_t line = 0;
    bool operator==(const TraceLocation&) const = default;
};

class TraceExtractor {
public:
    virtual ~TraceExtractor() = default;
    // Plain substring tests: does the text carry this language's markers?
    virtual bool detect_trace(std::string_view text) const = 0;
    // Every location the language's pattern finds, in text order.
    virtual std::vector<TraceLocation> extract_locations(std::string_view text) const = 0;
};

// The nine members in their fixed order: Rust, Python, JavaScript/TypeScript,
// Go, Java/Kotlin, C/C++, PHP, C#, Ruby.
std::span<const std::unique_ptr<TraceExtractor>> trace_extractors();
std::unique_ptr<TraceExtractor> make_rust_extractor();
std::unique_ptr<TraceExtractor> make_python_extractor();
std::unique_ptr<TraceExtractor> make_js_extractor();
std::unique_ptr<TraceExtractor> make_go_extractor();
std::unique_ptr<TraceExtractor> make_java_extractor();
std::unique_ptr<TraceExtractor> make_cpp_extractor();
std::unique_ptr<TraceExtractor> make_php_extractor();
std::unique_ptr<TraceExtractor> make_csharp_extractor();
std::unique_ptr<TraceExtractor> make_ruby_extractor();

struct TraceReport {
    std::string text;                // rendered snippets, redacted
    std::vector<std::string> files;  // each rendered file once, first-rendered order
};

// Runs every extractor that detects its language, de-duplicates (file, line)
// pairs, skips dependency code, bounds reads to `workspace_root` when given,
// and renders "--- <file> (Lines S-E) ---" blocks with `context_lines` around
// each location.
TraceReport extract_trace_locations(std::string_view text, uint64_t context_lines,
                                    const std::optional<std::filesystem::path>& workspace_root);
// The same, bounded to the canonical current folder when `bounded` is set and
// that folder can be had. Library entry point of the trace library: the
// program itself always passes its workspace root to the call above.
TraceReport extract_trace_locations_in_cwd(std::string_view text, uint64_t context_lines, bool bounded);
// The current folder in canonical form; nothing when it cannot be had.
// Helper of the library entry point above.
std::optional<std::filesystem::path> canonical_current_dir();

// Dependency, package, virtual-environment, toolchain, runtime or framework
// code, judged on a path or a whole trace line.
bool is_dependency_path(std::string_view text);
// `needle` occurs in `haystack` delimited by path or trace punctuation.
bool contains_segment(std::string_view haystack, std::string_view needle);

struct TraceFileError {
    enum class Kind { InvalidPath, NotAFile, Io, OutsideWorkspace };
    Kind kind = Kind::Io;
    std::string message;
};
using ResolvedPath = std::variant<std::filesystem::path, TraceFileError>;
ResolvedPath resolve_within_workspace(const std::filesystem::path& workspace_root, std::string_view path);
inline constexpr uint64_t kTraceFileCap = 10'485'760;
std::variant<std::string, TraceFileError> read_workspace_file(const std::filesystem::path& workspace_root,
                                                              std::string_view path);

struct PruneResult {
    std::string text;
    uint64_t removed = 0;
    std::map<std::string, uint64_t> categories;  // name -> count, byte order
};

// Removes idle goroutine blocks and noise lines; keeps every other line in
// order. Empty custom patterns are ignored.
PruneResult prune_goroutine_noise(std::string_view text, std::span<const std::string> custom_patterns = {});
std::string prune_goroutine_text(std::string_view text);
// "0 frames (lossless)" or "12 frames (go:idle_goroutines: 9, node_modules/express: 3)".
std::string format_prune_stats(const PruneResult& result);
bool is_noise_line(std::string_view line, std::span<const std::string> custom_patterns = {});
std::optional<std::string> categorize_noise_line(std::string_view line,
                                                 std::span<const std::string> custom_patterns = {});

}  // namespace brenwick::quillstrip
