/*
 * Turns the source locations named in a failure's text into redacted snippets.
 * extract_trace_locations asks the language extractors for locations, drops repeats and dependency
 * code, reads the files, and renders a window of lines around each location. With a workspace
 * root, resolve_within_workspace decides which file may be read before read_capped opens it. The
 * dependency filter runs cheap prefix tests first and searches for its longer needle lists only
 * when a shared keyword scan finds a candidate. The extractor list and that scan are built once
 * and shared by later calls.
 */
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "quillstrip/extractor.hpp"
#include "quillstrip/redact.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "lowercase.hpp"

namespace brenwick::quillstrip {
namespace stdfs = std::filesystem;

std::span<const std::unique_ptr<TraceExtractor>> trace_extractors() {
    // The static is built on the first call, and the language guarantees that concurrent first
    // calls wait for it. The order here is also the order in which snippets appear in a report.
    static const auto members = [] {
        std::array<std::unique_ptr<TraceExtractor>, 9> m = {
            make_rust_extractor(), make_python_extractor(), make_js_extractor(),
            make_go_extractor(),   make_java_extractor(),   make_cpp_extractor(),
            make_php_extractor(),  make_csharp_extractor(), make_ruby_extractor()};
        return m;
    }();
    return members;
}

namespace {

// Dot, hyphen and underscore are not delimiters, so `vendor` is found in `/app/vendor/x.go` but
// not in `vendor.js` or `my_vendor/x.go`.
bool is_segment_delimiter(char c) {
    switch (c) {
        case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')':
        case '/': case ':': case '[': case '\\': case ']':
            return true;
        default:
            return false;
    }
}

bool any_substring(std::string_view text, std::span<const std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

bool any_prefix(std::string_view text, std::span<const std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// These are searched in lower-cased text with forward slashes, so an entry with a capital letter
// or a backslash would never match.
constexpr std::array<std::string_view, 10> kDependencySubstrings = {
    "node:internal/", "<frozen ", "asyncio/base_events", "asyncio/events.py", "starlette/routing",
    "uvicorn/protocols/", "gunicorn/workers/", "build/glibc-", "system.private.corelib", "microsoft.aspnetcore."};

// Matched case-sensitively after leading blanks are trimmed. An entry must begin with `at `,
// because is_dependency_line tests for that before it walks the list.
constexpr std::array<std::string_view, 19> kFrameworkFramePrefixes = {
    "at org.springframework.", "at org.apache.catalina.", "at org.apache.tomcat.", "at org.apache.coyote.",
    "at org.hibernate.",       "at org.eclipse.jetty.",   "at jakarta.servlet.",  "at javax.servlet.",
    "at io.netty.",            "at io.undertow.",         "at com.zaxxer.hikari.", "at java.base/",
    "at java.lang.reflect.",   "at jdk.internal.",        "at sun.reflect.",      "at kotlinx.coroutines.",
    "at org.junit.",           "at System.",              "at Microsoft.AspNetCore."};

// Searched in the text as it stands, so case and slashes count here, unlike in the list of
// dependency substrings.
constexpr std::array<std::string_view, 16> kNativeRuntimeSubstrings = {
    "__libc_start_main", "__libc_start_call_main", "libc-start.c", "libc_start_call_main.h",
    "/lib/x86_64-linux-gnu/libc.so", "/lib/x86_64-linux-gnu/libasan.so", "/usr/lib/x86_64-linux-gnu/libasan.so",
    "/usr/lib/x86_64-linux-gnu/libstdc++.so", "libasan.so", "libstdc++.so", "__sanitizer::", "__asan::", "__asan_",
    "(/lib/x86_64-linux-gnu/", "(/usr/lib/x86_64-linux-gnu/", "sysdeps/nptl/"};

// An entry must begin with `runtime.`, the quick test made before this list is walked.
constexpr std::array<std::string_view, 7> kGoRuntimeFramePrefixes = {
    "runtime.gopark(", "runtime.forcegchelper(", "runtime.goexit(", "runtime.gcBgMarkWorker(",
    "runtime.bgsweep(", "runtime.bgscavenge(", "runtime.runfinq("};

}  // namespace

std::span<const std::string_view> detail::dependency_segments() {
    static constexpr std::array<std::string_view, 21> kSegments = {
        "node_modules",  "site-packages", "dist-packages",   "venv",       ".venv",           "vendor",
        "gems",          "__pycache__",   "vcpkg_installed", ".gradle",    ".cargo/registry", ".rustup",
        "pkg/mod",       "go/src",        ".m2/repository",  "usr/include", "usr/lib",       "target/debug/build",
        "lib/python",    "internal/modules", "rustc"};
    return kSegments;
}

// Tries each occurrence until one has a delimiter or a text end on both sides. For `vendor` in
// `my_vendor/vendor/x`, the hit at 3 fails on the underscore before it, the search resumes at 4,
// and the hit at 10 succeeds. An empty needle is never found.
bool contains_segment(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || needle.size() > haystack.size()) return false;
    size_t from = 0;
    while (true) {
        size_t p = haystack.find(needle, from);
        if (p == std::string_view::npos) return false;
        bool before_ok = p == 0 || is_segment_delimiter(haystack[p - 1]);
        size_t after = p + needle.size();
        bool after_ok = after == haystack.size() || is_segment_delimiter(haystack[after]);
        if (before_ok && after_ok) return true;
        from = p + 1;
    }
}

namespace {

constexpr std::array<std::string_view, 1> kStartMarkers = {" in _start ("};

// One pass over the raw text tells whether any needle of the lower-cased,
// slash-normalised tests can occur at all; most output lines hold none, and
// they then cost one linear scan instead of dozens of substring searches.
// Every needle of the tests below, case-folded and with either slash: a
// superset test, so a line it rejects holds none of them.
}  // namespace

const detail::KeywordScan& detail::any_needle_scan() {
    // A needle added to a test behind the `may_hold_needles` gate must be in one of these lists
    // too. Otherwise a line holding only that needle is turned away before its test runs.
    static const KeywordScan scan = [] {
        std::vector<Keyword> needles;
        for (auto list : {detail::dependency_segments(), std::span<const std::string_view>(kDependencySubstrings),
                          std::span<const std::string_view>(kNativeRuntimeSubstrings),
                          detail::idle_goroutine_states(), std::span<const std::string_view>(kStartMarkers)})
            for (auto needle : list) needles.push_back({std::string(needle), true});
        return KeywordScan(std::move(needles), /*either_slash=*/true);
    }();
    return scan;
}

bool is_dependency_path(std::string_view text) {
    return detail::is_dependency_line(text, detail::any_needle_scan().first(text, 0) != std::string_view::npos);
}

// The caller supplies the scan's answer. A false `may_hold_needles` skips only the needle
// searches; the prefix and suffix tests ahead of the gate still apply.
bool detail::is_dependency_line(std::string_view text, bool may_hold_needles) {
    std::string_view u = utf8::trim_start(text);
    if (u.starts_with("at ") && any_prefix(u, kFrameworkFramePrefixes)) return true;
    if (u.starts_with("... ") && u.ends_with("common frames omitted")) return true;
    if (u.starts_with("runtime.") && any_prefix(u, kGoRuntimeFramePrefixes)) return true;
    // This form has no opening parenthesis, so the scan's start marker does not cover it and it
    // must be tested before the gate.
    if (text.ends_with(" in _start")) return true;
    if (!may_hold_needles) return false;
    {
        // Lower-casing builds a new string, so it waits until the scan has found a candidate. The
        // segment check then removes false candidates such as `vendor.js`.
        std::string n = detail::lower_with_slashes(text);
        for (auto seg : detail::dependency_segments())
            if (contains_segment(n, seg)) return true;
        if (any_substring(n, kDependencySubstrings)) return true;
    }
    if (any_substring(text, kNativeRuntimeSubstrings)) return true;
    if (u.find(" in _start (") != std::string_view::npos) return true;
    return detail::has_idle_goroutine_state(text);
}

namespace {

TraceFileError file_error(TraceFileError::Kind kind, std::string message) { return TraceFileError{kind, std::move(message)}; }

// Component-wise prefix test.
bool starts_with_path(const stdfs::path& path, const stdfs::path& root) {
    // Whole components are compared, so `/work/app2` is not under `/work/app` although the string
    // is a prefix. A path equal to the root counts as inside.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string outside_message(const stdfs::path& path, const stdfs::path& root) {
    return fmt::format("Path {} is outside workspace {}", path.string(), root.string());
}

}  // namespace

// `root` must already be canonical: resolved paths are compared with it by component, and a root
// reached through a link would make its own files look outside.
ResolvedPath resolve_within_workspace(const stdfs::path& root, std::string_view path_text) {
    // The system calls below take C strings and would stop at the null byte, testing a different
    // path from the one given.
    if (path_text.find('\0') != std::string_view::npos)
        return file_error(TraceFileError::Kind::InvalidPath, "Path contains null byte");
    stdfs::path path(path_text);
    stdfs::path candidate = path.is_absolute() ? path : root / path;
    std::error_code ec;
    struct stat st {};
    // lstat also succeeds on a dangling link. Such a link then fails in canonical() and gives an
    // Io error, instead of being treated as a path that does not exist.
    if (::lstat(candidate.c_str(), &st) == 0) {
        auto canon = stdfs::canonical(candidate, ec);
        if (ec) return file_error(TraceFileError::Kind::Io, ec.message());
        if (starts_with_path(canon, root)) return canon;
        return file_error(TraceFileError::Kind::OutsideWorkspace, outside_message(canon, root));
    }
    // The path does not exist, so the nearest existing ancestor is judged instead. For `new/a.rs`
    // under `/w` without `/w/new`, the climb goes from `/w/new` to `/w`. The filesystem root is
    // its own parent, which ends the loop.
    stdfs::path base = candidate.parent_path();
    while (!base.empty() && ::lstat(base.c_str(), &st) != 0) {
        if (base == base.parent_path()) break;
        base = base.parent_path();
    }
    stdfs::path base_canon = root;
    if (!base.empty() && ::lstat(base.c_str(), &st) == 0) {
        base_canon = stdfs::canonical(base, ec);
        if (ec) return file_error(TraceFileError::Kind::Io, ec.message());
    }
    if (!starts_with_path(base_canon, root))
        return file_error(TraceFileError::Kind::OutsideWorkspace, outside_message(candidate, root));
    // Missing folders cannot be canonicalised, so a relative path's `..` parts are counted:
    // `a/../../b` goes 1, 0, -1 and is refused at -1, while `a/../b` stays at 0 or above.
    long depth = 0;
    for (const auto& part : path) {
        if (part == "..") {
            if (--depth < 0 && !path.is_absolute())
                return file_error(TraceFileError::Kind::OutsideWorkspace, outside_message(candidate, root));
        } else if (part != "." && !part.empty() && part != path.root_path()) {
            ++depth;
        }
    }
    // The result is not canonical here, as nothing exists at it; read_capped then normally answers
    // NotAFile.
    return candidate;
}

namespace {

std::variant<std::string, TraceFileError> read_capped(const stdfs::path& path, std::string_view shown) {
    // lstat does not follow a final link, so a link passed directly is refused, as are folders and
    // devices. Workspace reads can still use links, because the path was resolved beforehand.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return file_error(TraceFileError::Kind::NotAFile, path.string());
    if (static_cast<uint64_t>(st.st_size) > kTraceFileCap)
        return file_error(TraceFileError::Kind::Io,
                          fmt::format("File '{}' exceeds 10MB size limit ({} bytes)", shown, st.st_size));
    // The file may grow after its size was taken, so the read carries the cap as well.
    auto text = fs::read_regular_file(path, kTraceFileCap);
    if (!text) return file_error(TraceFileError::Kind::Io, text.error().message());
    if (!utf8::is_valid(*text)) return file_error(TraceFileError::Kind::Io, "stream did not contain valid UTF-8");
    return std::move(*text);
}

}  // namespace

std::variant<std::string, TraceFileError> read_workspace_file(const stdfs::path& root, std::string_view path) {
    auto resolved = resolve_within_workspace(root, path);
    if (auto* e = std::get_if<TraceFileError>(&resolved)) return *e;
    return read_capped(std::get<stdfs::path>(resolved), path);
}

namespace {

// The defaulted comparison orders by file and then line, which std::set needs.
struct SeenKey {
    std::string file;
    uint64_t line;
    auto operator<=>(const SeenKey&) const = default;
};

}  // namespace

TraceReport extract_trace_locations(std::string_view text, uint64_t context_lines,
                                    const std::optional<stdfs::path>& workspace_root) {
    TraceReport report;
    std::string out;
    std::set<SeenKey> seen;
    for (const auto& member : trace_extractors()) {
        if (!member->detect_trace(text)) continue;
        for (auto& loc : member->extract_locations(text)) {
            // The key is the path as printed, so `a.rs` and `./a.rs` count as two files. It is
            // recorded before the filters, so a skipped location is not judged or read again.
            if (!seen.insert(SeenKey{loc.file, loc.line}).second) continue;
            if (is_dependency_path(loc.file)) continue;
            std::variant<std::string, TraceFileError> content;
            if (workspace_root) {
                // Outside the workspace or unreadable: left out either way.
                content = read_workspace_file(*workspace_root, loc.file);
            } else {
                // Without a bound the path is taken as written, but the read
                // still has the size cap: a trace must not make us swallow a
                // huge file or block on a device.
                content = read_capped(stdfs::path(loc.file), loc.file);
            }
            auto* body = std::get_if<std::string>(&content);
            if (!body) continue;
            if (std::find(report.files.begin(), report.files.end(), loc.file) == report.files.end())
                report.files.push_back(loc.file);
            // The whole file is redacted before the window is cut: a secret spanning several
            // lines, such as a private-key block, may not be recognisable from the few lines
            // shown.
            std::string redacted_body = redacted(*body);
            auto lines = text::split_lines(redacted_body);
            const uint64_t n = lines.size(), L = loc.line, C = context_lines;
            uint64_t z = L >= C ? L - C : 0;
            uint64_t s = std::max<uint64_t>(z, 1);
            // The sum is capped at UINT64_MAX before it can overflow. The limit `n` then keeps
            // `lines[k - 1]` in range and the loop finite.
            uint64_t e = std::min<uint64_t>(L > UINT64_MAX - C ? UINT64_MAX : L + C, n);
            out += fmt::format("--- {} (Lines {}-{}) ---\n", loc.file, s, e);
            for (uint64_t k = s; k <= e; ++k) out += fmt::format("{} | {}\n", k, redacted(lines[k - 1]));
            out += '\n';
        }
    }
    // File names went into the block headers unredacted, so this last pass covers them along with
    // the assembled text.
    report.text = redacted(out);
    return report;
}

std::optional<stdfs::path> canonical_current_dir() {
    std::error_code ec;
    auto cwd = stdfs::current_path(ec);
    if (ec) return std::nullopt;
    // resolve_within_workspace compares canonical paths with its root, so the folder must be in
    // that form too.
    auto canon = stdfs::canonical(cwd, ec);
    if (ec) return std::nullopt;
    return canon;
}

TraceReport extract_trace_locations_in_cwd(std::string_view text, uint64_t context_lines, bool bounded) {
    std::optional<stdfs::path> root;
    if (bounded) root = canonical_current_dir();
    return extract_trace_locations(text, context_lines, root);
}

}  // namespace brenwick::quillstrip
