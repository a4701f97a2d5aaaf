/*
 * Finds workspace paths in free text in stages. A table-driven tokenizer cuts the text at blanks
 * and passes on only tokens holding a byte that a path needs; a cheap filter and a split at "]("
 * turn these into pieces; a judge strips decoration, refuses look-alikes and normalises the rest.
 * Candidates with a slash must also pass word tables, since prose writes many pairs that way. The
 * entry points differ in whether the judge runs directly or through the cache, and in whether they
 * collect distinct paths or stop at the first.
 */
#include "code_facts/mentions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "code_facts/internal.hpp"
#include "code_facts/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::code_facts {

namespace {

using detail::in_table;

// Compared with the whole lower-cased candidate, so "Node.js" is refused while "src/node.js" is
// not. Without this table the first would pass as a file, because "js" is a known extension.
constexpr std::array<std::string_view, 18> kLibraryNames = {
    "d3.js",    "vue.js",   "bun.js",   "node.js",  "next.js",   "nuxt.js",    "deno.js",    "nest.js",
    "react.js", "three.js", "chart.js", "ember.js", "solid.js",  "alpine.js",  "svelte.js",  "express.js",
    "angular.js", "electron.js"};

// Web hosts that prose names and that are never workspace paths: two code
// hosts, a search engine, a content-delivery provider, the reserved example
// domain, a package registry and its documentation site, a real-time
// messaging library's site and the local host.
constexpr std::array<std::string_view, 9> kHostNames = {
    "github.com", "gitlab.com", "google.com", "cloudflare.com", "example.com",
    "npmjs.com",  "docs.npmjs.com", "socket.io", "localhost"};

// The closing slash of each entry keeps "/etcetera/x" from matching "/etc/". Keep the array size
// equal to the number of entries: a spare element would be an empty text, which is a prefix of
// everything.
constexpr std::array<std::string_view, 17> kSystemDirPrefixes = {
    "/etc/", "/usr/", "/var/", "/tmp/", "/dev/", "/proc/", "/sys/", "/home/", "/root/",
    "/bin/", "/sbin/", "/opt/", "/lib/", "/lib64/", "/run/", "/mnt/", "/media/"};

// Consulted only for candidates without a "./" prefix or trailing "/".
constexpr std::array<std::string_view, 37> kProseSlashPhrasesLoose = {
    "tui/cli",        "cli/tui",          "dir/file",         "file/dir",         "mcp/tools",
    "file/path",      "path/file",        "auth/token",       "auth/login",       "config/env",
    "web/desktop",    "desktop/web",      "api/gateway",      "mcp/servers",      "tests/evals",
    "prose/paths",    "path/module",      "module/path",      "tui/headless",     "worker/queue",
    "worker/agent",   "agent/worker",     "auth/session",     "server/client",    "worker/daemon",
    "config/policy",  "stream/buffer",    "token/context",    "tools/commands",   "prompt/context",
    "agent/subagent", "lease/heartbeat",  "crates/binaries",  "frontend/backend", "backend/frontend",
    "tests/benchmarks", "state/checkpoint"};

// Refused even with a "./" or a trailing "/", and before the directory tests: "docs/specs" would
// otherwise pass because "docs" is a common top directory. Only the whole candidate matches, so
// "src/read/write" is not caught here.
constexpr std::array<std::string_view, 71> kProseSlashPhrases = {
    "i/o",              "r/w",                 "ci/cd",               "ui/ux",            "qa/qc",
    "and/or",           "yes/no",              "on/off",              "in/out",           "http/2",
    "os/arch",          "push/pr",             "old/new",             "one/two",          "dan/atau",
    "ya/tidak",         "http/1.0",            "http/1.1",            "read/edit",        "list/find",
    "core/vantor",      "pass/fail",           "start/end",           "true/false",       "read/write",
    "files/dirs",       "docs/specs",          "prose/code",          "git/commit",       "left/right",
    "top/bottom",       "open/close",          "ask/answer",          "sync/async",       "search/read",
    "async/await",      "job/session",         "commit/push",         "file/module",      "input/output",
    "auth/billing",     "protocol/api",        "local/remote",        "before/after",     "plan/execute",
    "single/multi",     "empty/absent",        "stdout/stderr",       "client/server",    "model/backend",
    "retry/backoff",    "create/update",       "enable/disable",      "path/directory",   "path/direktori",
    "file/direktori",   "present/absent",      "read/write/edit",     "partial/failure",  "typecheck/build",
    "success/failure",  "direktori/modul",     "commands/results",    "unit/integration", "directory/module",
    "files/directories", "fail-closed/retry",  "worktree/container",  "checkpoint/recovery",
    "greetings/conceptual", "self-healing/rollback"};

constexpr std::array<std::string_view, 5> kMediaTypePrefixes = {"application/", "text/", "image/", "audio/",
                                                                 "video/"};

// Compared as written, case included. The names with a dot would also pass by extension; a bare
// "Makefile" or "Dockerfile" depends on this table. Another name without a dot also needs a letter
// marked in kByteClasses and a search in may_name_path, or it is dropped before this table is
// read.
constexpr std::array<std::string_view, 8> kWellKnownFileNames = {
    "Makefile", "AGENTS.md", "README.md", "CLAUDE.md", "Cargo.toml", "Cargo.lock", "Dockerfile", "package.json"};

constexpr std::array<std::string_view, 8> kShortWords = {"no", "or", "eg", "ie", "na", "yes", "and", "etc"};

// Lets a two-part candidate pass on its second part when the first says nothing: "billing/tests"
// is accepted, "billing/refund" is not.
constexpr std::array<std::string_view, 5> kDirNameSecondSegments = {"worker", "tests", "src", "bin", "lib"};

bool in_set(const std::unordered_set<std::string_view>& set, std::string_view word) { return set.contains(word); }

const std::unordered_set<std::string_view>& prose_phrases_loose() {
    static const auto set = detail::table_set(kProseSlashPhrasesLoose);
    return set;
}

const std::unordered_set<std::string_view>& prose_phrases() {
    static const auto set = detail::table_set(kProseSlashPhrases);
    return set;
}

const std::unordered_set<std::string_view>& never_path_names() {
    static const auto set = [] {
        auto names = detail::table_set(kLibraryNames);
        names.insert(kHostNames.begin(), kHostNames.end());
        return names;
    }();
    return set;
}

constexpr std::string_view kEnDash = "\xE2\x80\x93";
constexpr std::string_view kEmDash = "\xE2\x80\x94";

constexpr bool is_outer_char(char c) {
    switch (c) {
        case '"': case '\'': case '(': case ')': case ',': case ';': case '<':
        case '>': case '[': case ']': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}
// The three extra marks are kept out of the outer set because path_of_piece must still see them
// when it unwraps emphasis and refuses globs.
constexpr bool is_inner_char(char c) { return is_outer_char(c) || c == '!' || c == '*' || c == '?'; }

void trim_outer(std::string_view& s) {
    while (!s.empty() && is_outer_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_outer_char(s.back())) s.remove_suffix(1);
}

void trim_inner(std::string_view& s) {
    for (;;) {
        if (!s.empty() && is_inner_char(s.front())) {
            s.remove_prefix(1);
        } else if (s.starts_with(kEnDash) || s.starts_with(kEmDash)) {
            // Both dashes take three bytes in UTF-8, so the size of one serves for either.
            s.remove_prefix(kEnDash.size());
        } else {
            break;
        }
    }
    for (;;) {
        if (!s.empty() && is_inner_char(s.back())) {
            s.remove_suffix(1);
        } else if (s.ends_with(kEnDash) || s.ends_with(kEmDash)) {
            s.remove_suffix(kEnDash.size());
        } else {
            break;
        }
    }
}

void drop_trailing_dots_and_colons(std::string_view& s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ':')) s.remove_suffix(1);
}

// Cuts one ":<digits>" suffix when its ":" is not the first character.
bool cut_line_suffix(std::string_view& s) {
    std::size_t end = s.size();
    std::size_t i = end;
    while (i > 0 && detail::is_ascii_digit(s[i - 1])) --i;
    // In "src/a.rs:12" the scan stops at i = 9 with ":" at index 8, and the cut leaves "src/a.rs".
    // A bare ":12" has i = 1 and stays, so the result is never empty.
    if (i == end || i < 2 || s[i - 1] != ':') return false;
    s = s.substr(0, i - 1);
    return true;
}

std::string_view unwrap_emphasis(std::string_view p) {
    if (p.size() >= 4 && p.starts_with("**") && p.ends_with("**")) {
        std::string_view inner = p.substr(2, p.size() - 4);
        if (!inner.empty() && !inner.starts_with('/') && inner.find('*') == std::string_view::npos) return inner;
    }
    if (p.size() >= 3 && p.starts_with('*') && p.ends_with('*')) {
        std::string_view inner = p.substr(1, p.size() - 2);
        if (!inner.starts_with('/') && !inner.ends_with('/') && inner.find('*') == std::string_view::npos)
            return inner;
    }
    return p;
}

bool has_only_path_chars(std::string_view n) {
    for (char c : n) {
        if (!detail::is_ascii_alnum(c) && c != '_' && c != '-' && c != '.' && c != '/') return false;
    }
    return true;
}

bool is_version_like(std::string_view low) {
    for (char c : low) {
        if (!detail::is_ascii_digit(c) && c != '.' && c != 'v') return false;
    }
    return true;
}

bool has_ascii_lower(std::string_view n) {
    for (char c : n) {
        if (c >= 'a' && c <= 'z') return true;
    }
    return false;
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
    for (auto p : prefixes) {
        if (s.starts_with(p)) return true;
    }
    return false;
}

// Whether a path-shaped candidate (normalised, holding "/") names a path.
bool accept_slashed(std::string_view n, std::string_view low, bool flagged, bool has_lower) {
    // The segments as written (for the ".exe"/".dll" test) and lower-cased
    // (for every table): views of `n` and `low`, which split alike.
    std::vector<std::pair<std::string_view, std::string_view>> segments;
    segments.reserve(static_cast<std::size_t>(std::ranges::count(n, '/')) + 1);
    for (std::size_t start = 0; start <= n.size();) {
        std::size_t slash = n.find('/', start);
        if (slash == std::string::npos) slash = n.size();
        // Empty segments are left out, so "src//util" counts as two and meets the two-part rules.
        if (slash > start) segments.emplace_back(n.substr(start, slash - start), low.substr(start, slash - start));
        start = slash + 1;
    }
    if (segments.size() < 2) return false;
    for (const auto& [written, lower] : segments) {
        if (written.size() > 3 && (written.ends_with(".exe") || written.ends_with(".dll"))) return true;
    }
    const bool known_ext = has_known_file_extension(n);
    // Unflagged text faces two extra refusals: a pair with a tool name in it, such as
    // "grep/refactor", and the loose phrases. "file/path" ends here, while "./file/path" goes on
    // and is accepted for its lower-case letters.
    if (!flagged) {
        if (segments.size() == 2 && !known_ext &&
            (is_tracked_tool_name(segments[0].second) || is_tracked_tool_name(segments[1].second)))
            return false;
        if (in_set(prose_phrases_loose(), low)) return false;
    }
    const bool all_tools = std::all_of(segments.begin(), segments.end(),
                                       [](const auto& seg) { return is_tracked_tool_name(seg.second); });
    // Holds for flagged text too: "./grep/glob" is refused.
    if (all_tools) return false;
    if (in_set(prose_phrases(), low) || starts_with_any(low, kMediaTypePrefixes)) return false;
    // Decided before the letter-case tests below, so "DOCS/API.MD" passes although it has no
    // lower-case letter.
    if (known_ext) return true;
    // Two parts are the usual shape of a prose pair, so unflagged text needs a sign: an
    // underscore, a common first directory or a listed second part. "src/util" passes by its first
    // part; "red/blue" has no sign and is refused.
    if (segments.size() == 2) {
        if (flagged || !has_lower) return has_lower;
        const std::string_view a = segments[0].second;
        const std::string_view b = segments[1].second;
        if (a.find('_') != std::string_view::npos || b.find('_') != std::string_view::npos || is_common_top_dir(a))
            return true;
        return in_table(kDirNameSecondSegments, b);
    }
    if (!has_lower) return false;
    if (flagged) return true;
    // With three or more parts, one telling segment in any position is enough, as in
    // "app/src/view". The underscore of a tool name is no sign, so "a/read_file/b" is refused.
    for (const auto& [written, lower] : segments) {
        if (is_common_top_dir(lower)) return true;
        if (lower.find('_') != std::string_view::npos && !is_tracked_tool_name(lower)) return true;
    }
    return false;
}

// Cleaning only removes characters (a backslash becomes "/"), and every
// accepted path holds "/" or "." or is one of the two well-known names
// without a dot, so a piece with none of these can never name a path. Most
// words of prose end here. Cleaning removes every trailing run of wrapping
// marks, "!", "*", "?", "." and ":", so a "." in such a run (the full stop
// of a sentence) does not count.
bool may_name_path(std::string_view piece) {
    // A false yes only costs a full judgement, but a false no loses the path, since nothing looks
    // at the piece again. "done." loses its dot here and is skipped; "a.rs." keeps the inner one.
    size_t end = piece.size();
    while (end > 0 && (is_inner_char(piece[end - 1]) || piece[end - 1] == '.' || piece[end - 1] == ':')) --end;
    bool capital_m_or_d = false;
    for (char c : piece.substr(0, end)) {
        if (c == '/' || c == '.' || c == '\\') return true;
        capital_m_or_d = capital_m_or_d || c == 'M' || c == 'D';
    }
    return capital_m_or_d &&
           (piece.find("Makefile") != std::string_view::npos || piece.find("Dockerfile") != std::string_view::npos);
}

// The normalised path a piece of a token names, or none.
std::optional<std::string> path_of_piece(std::string_view p) {
    // The order matters: the final full stop must go before the emphasis is unwrapped. In
    // "**src/a.rs**." it would hide the closing stars from unwrap_emphasis, and the remaining "*."
    // would then be refused as a glob.
    trim_outer(p);
    drop_trailing_dots_and_colons(p);
    p = unwrap_emphasis(p);
    for (std::string_view bad : {"/*", "*/", "-*", "*.", "?"}) {
        if (p.find(bad) != std::string_view::npos) return std::nullopt;
    }
    // Repeats until a pass removes nothing, because a cut can expose another mark: "src/a.rs`:12"
    // loses ":12" in the first pass and the backquote in the second. The double cut takes line and
    // column, as in "src/a.rs:12:5".
    for (;;) {
        const std::size_t before = p.size();
        trim_inner(p);
        drop_trailing_dots_and_colons(p);
        if (cut_line_suffix(p)) cut_line_suffix(p);
        if (p.size() == before) break;
    }
    if (p.empty() || p == "." || p == ".." || p.starts_with('-')) return std::nullopt;

    std::string_view r = p;
    // A leading "@" is dropped, but what follows must look like a path: "@src/util" and "@a.rs" go
    // on, "@someone" does not. An "@" further in is refused below.
    if (p.starts_with('@')) {
        if (p.size() == 1) return std::nullopt;
        r = p.substr(1);
        if (r.find('/') == std::string_view::npos && !has_known_file_extension(r)) return std::nullopt;
    }
    if (r.find("://") != std::string_view::npos || r.find('@') != std::string_view::npos) return std::nullopt;
    // Both marks are read now because normalize_path_text removes them, and they later decide
    // whether the candidate counts as flagged.
    bool dot_slash = r.starts_with("./");
    const bool trailing_slash = r.ends_with('/');
    if (r.starts_with("~/")) return std::nullopt;
    // A leading slash needs a second one further on: "/help" is refused, while "/src/a.rs" is
    // taken as relative to the workspace and becomes "src/a.rs".
    if (r.starts_with('/')) {
        const std::string lower = text::ascii_lower(r);
        if (r.size() == 1 || r.find('/', 1) == std::string_view::npos) return std::nullopt;
        if (r.size() >= 5 && starts_with_any(lower, kSystemDirPrefixes)) return std::nullopt;
        while (r.starts_with('/')) r.remove_prefix(1);
        dot_slash = false;
    }

    // These must outlive `n` and `low`, which view either them or the input; a result string is
    // made only for an accepted path.
    std::string n_storage, low_storage;
    const std::string_view n = normalize_path_text(r, n_storage);
    if (n.empty() || n == "." || n.find("..") != std::string::npos || n.ends_with('-') || !has_only_path_chars(n))
        return std::nullopt;
    const std::string_view low = detail::ascii_lowered(n, low_storage);
    if (is_version_like(low)) return std::nullopt;
    if (in_set(never_path_names(), low)) return std::nullopt;
    const bool has_lower = has_ascii_lower(n);
    const bool flagged = dot_slash || trailing_slash;

    if (n.find('/') != std::string::npos) {
        if (accept_slashed(n, low, flagged, has_lower)) return std::string(n);
        return std::nullopt;
    }
    if (has_known_file_extension(n) || in_table(kWellKnownFileNames, n)) return std::string(n);
    // Covers a directory written as "tests/", whose slash is already gone from `n`; "and/" is
    // stopped by the short words.
    if (flagged && has_lower && n.size() >= 2 && n.find('.') == std::string::npos && !in_table(kShortWords, low))
        return std::string(n);
    return std::nullopt;
}

}  // namespace

namespace {

// What the tokenizer needs to know of an ASCII byte, from one table
// look-up: most bytes of prose are plain word bytes. A path mark may make a
// token name a path (see may_name_path): the tokenizer notes these as it
// goes, so a word of plain prose, which has none, is never examined further.
enum class ByteClass : uint8_t { kWord, kBlank, kPathMark, kNonAscii };

// Entries not set below are kWord because it is the first enumerator, so it must stay first. The
// path marks must include each byte that can make may_name_path say yes, or tokens with it are
// never examined.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
    std::array<ByteClass, 256> table{};
    for (std::size_t b = 0x80; b < table.size(); ++b) table[b] = ByteClass::kNonAscii;
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[static_cast<unsigned char>(c)] = ByteClass::kBlank;
    for (char c : {'/', '.', '\\', 'M', 'D'}) table[static_cast<unsigned char>(c)] = ByteClass::kPathMark;
    return table;
}();

// Calls `visit` with each piece of the text that may name a path, in order,
// until it returns false; returns whether every visit asked to go on.
template <class Visit>
bool each_path_piece(std::string_view text, Visit&& visit) {
    auto examine_token = [&](std::string_view token) {
        if (!may_name_path(token) || token.find("://") != std::string_view::npos) return true;
        std::size_t start = 0;
        for (;;) {
            // A markdown link is one token with two candidates: "[guide](docs/a.md)" gives
            // "[guide", which fails may_name_path, and "docs/a.md)", which loses its bracket in
            // trim_outer.
            std::size_t cut = token.find("](", start);
            std::string_view piece = token.substr(start, cut == std::string_view::npos ? cut : cut - start);
            if (may_name_path(piece) && !visit(piece)) return false;
            if (cut == std::string_view::npos) return true;
            start = cut + 2;
        }
    };
    // A token runs from a non-blank byte to the next blank; the plain word
    // bytes between are skipped in a tight loop.
    std::size_t pos = 0;
    auto token_start = std::string_view::npos;
    bool marked = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        ByteClass kind = kByteClasses[static_cast<unsigned char>(text[pos])];
        // Skipping needs a token already begun; its first byte takes the longer way below so that
        // token_start is set.
        if (kind == ByteClass::kWord && token_start != std::string_view::npos) {
            while (++pos < text.size() && kByteClasses[static_cast<unsigned char>(text[pos])] == ByteClass::kWord) {
            }
            continue;
        }
        // utf8::decode moves `pos` past the whole character, so only the ASCII branch advances it
        // by hand.
        if (kind == ByteClass::kNonAscii) {
            kind = utf8::is_whitespace(utf8::decode(text, pos)) ? ByteClass::kBlank : ByteClass::kWord;
        } else {
            ++pos;
        }
        if (kind == ByteClass::kBlank) {
            // `marked` is set only while a token is running, so token_start is valid here.
            if (marked && !examine_token(text.substr(token_start, at - token_start))) return false;
            token_start = std::string_view::npos;
            marked = false;
        } else {
            if (token_start == std::string_view::npos) token_start = at;
            marked = marked || kind == ByteClass::kPathMark;
        }
    }
    if (marked) return examine_token(text.substr(token_start));
    return true;
}

// The paths the text names, each piece that may name one judged by `judge`.
template <class Judge>
std::vector<std::string> path_mentions(std::string_view text, Judge&& judge) {
    std::vector<std::string> out;
    // Most texts (a clause) name a few paths: those are told apart by a scan
    // of the list; a hash set takes over for a text that names many.
    constexpr std::size_t kScanned = 16;
    std::unordered_set<std::string> seen;
    auto first_mention = [&](const std::string& path) {
        // Below 16 paths the list itself is the record. The first call after that fills `seen`
        // from it; from then on insert both tests and records, and the caller's push keeps the two
        // in step.
        if (out.size() < kScanned) return std::ranges::find(out, path) == out.end();
        if (seen.empty()) seen.insert(out.begin(), out.end());
        return seen.insert(path).second;
    };
    each_path_piece(text, [&](std::string_view piece) {
        // `path` refers to storage owned by the judge, which must stay valid until the copy into
        // `out` is made.
        if (const std::optional<std::string>& path = judge(piece); path && first_mention(*path)) out.push_back(*path);
        return true;
    });
    return out;
}

}  // namespace

std::vector<std::string> extract_path_mentions(std::string_view text) {
    // Lives outside the lambda so that the returned reference outlasts the call; the next piece
    // overwrites it.
    std::optional<std::string> path;
    return path_mentions(text, [&](std::string_view piece) -> const std::optional<std::string>& {
        path = path_of_piece(piece);
        return path;
    });
}

const std::optional<std::string>& PathMentionCache::path_of(std::string_view piece) {
    // The key is the piece as written, so "a.rs" and "a.rs," are judged apart, and refusals are
    // stored as well. Rehashing an unordered_map does not move its elements, so earlier references
    // stay valid.
    auto it = judged_.find(piece);
    if (it == judged_.end()) it = judged_.emplace(std::string(piece), path_of_piece(piece)).first;
    return it->second;
}

bool mentions_a_path(std::string_view text, PathMentionCache& cache) {
    // The visitor asks to go on while a piece names no path, so a false result means that one was
    // found; hence the negation.
    return !each_path_piece(text, [&](std::string_view piece) { return !cache.path_of(piece).has_value(); });
}

std::vector<std::string> extract_path_mentions(std::string_view text, PathMentionCache& cache) {
    return path_mentions(text, [&](std::string_view piece) -> const std::optional<std::string>& {
        return cache.path_of(piece);
    });
}

}  // namespace brenwick::code_facts
