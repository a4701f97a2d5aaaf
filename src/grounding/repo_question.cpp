/*
 * Judges by substring tests whether a request is about the workspace and needs tool evidence, and
 * works out which paths it names. Paths flow from the extractor through without_system_headers,
 * then through DiffHeaderNames::read, and only then are compared with the tracker.
 * question_needs_repo_evidence first runs mentions_unverified_paths against an empty tracker and
 * falls back to its own keyword tables when that says no. The tables are searched in lower-cased
 * text, so an entry with a capital letter could not match.
 */
#include "grounding/repo_question.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

#include "code_facts/mentions.hpp"
#include "code_facts/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::grounding {
namespace {

// Entries match anywhere in the text, inside longer words too: `exist` also matches `existing`. An
// entry that ends in a space needs the word to end there, so `list ` matches `list files` but not
// `listing`.
template <size_t N>
bool holds_any(std::string_view s, const std::array<std::string_view, N>& phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return text::contains(s, p); });
}

constexpr std::array<std::string_view, 17> kExplainCode = {
    "how does", "how do ",   "explain", "summarize", "summary of", "what does", "what is inside", "what's inside",
    "review",   "audit",     "compare", "jelaskan",  "cara kerja", "ringkas",   "apa isi",        "isi dari",
    "bandingkan"};

// A hit here loosens the last rule of mentions_unverified_paths: a structure word or an inquiry
// word is then enough, where other requests need both.
constexpr std::array<std::string_view, 19> kRepoReferences = {
    "this repo",  "this repository", "this codebase", "this workspace", "this project", "in the repo",
    "in the codebase", "the repo",   "repo ini",      "repository ini", "codebase ini", "workspace ini",
    "proyek ini", "project ini",     "di repo",       "di codebase",    "di workspace", "di proyek",
    "brenwick-core"};

constexpr std::array<std::string_view, 20> kStructureWords = {
    "directory", "directories", "folder",         "folders",      "direktori",  "subdirektori", "module",
    "modules",   "modul",       "codebase",       "source code",  "source files", "repository", "struktur",
    "arsitektur", "architecture", "implementasi", "implementation", "crate",    "crates"};

// Weighed together with kStructureWords: `is the folder empty` holds `folder` and `empty` and
// counts, while `missing semicolon` has only an inquiry word and does not.
constexpr std::array<std::string_view, 32> kInquiryWords = {
    "what is in", "what's in", "what files", "which files", "what modules", "which modules", "what directories",
    "which directories", "empty", "kosong", "missing", "exist", "exists", "belum ada", "sudah ada", "tidak ada",
    "apa saja", "isi folder", "isi direktori", "list ", "cek ", "check ", "inspect", "audit", "compare",
    "bandingkan", "summarize", "ringkas", "implemented", "terimplementasi", "status implementasi", "kurang"};

// One of these is enough without a structure word, but they are reached only while the tracker has
// no evidence events.
constexpr std::array<std::string_view, 15> kDirectQuestions = {
    "what files are in", "which files are in", "files are in src", "files in src", "what's in src",
    "what is in src",    "is src empty",       "apakah src kosong", "which file handles", "what file handles",
    "file mana",         "di file mana",       "bandingkan docs",  "compare docs",       "dengan implementasi"};

// These count only in a text that also holds `where is `, as in `where is the retry handled`.
constexpr std::array<std::string_view, 4> kLocationVerbs = {"defined", "implemented", "declared", "handled"};

constexpr std::array<std::string_view, 14> kExplanationPhrases = {
    "apa itu ",   "apa artinya", "what is ",  "what are ",   "jelaskan ",     "explain ",       "bedanya ",
    "perbedaan ", "bagusan mana", "menurutmu", "menurut kamu", "gimana menurut", "why does ", "how does "};

// Each of these phrases also stands in kRepoReferences, where it only loosens a rule; here it
// decides the answer alone. The two tables are separate, so a new phrase has to be added to each
// one it is meant for.
constexpr std::array<std::string_view, 10> kLocalRepoPhrases = {"repo ini",    "repository ini", "codebase ini",
                                                                "workspace ini", "proyek ini",   "project ini",
                                                                "di repo",     "di codebase",    "di workspace",
                                                                "di proyek"};

// Needs a kActionWords hit beside it: `lihat file ini` holds `file` and `lihat ` and so asks for
// evidence, though neither word stands in the structure or inquiry tables.
constexpr std::array<std::string_view, 9> kPlaceWords = {"direktori", "subdirektori", "folder",
                                                          "src",       "file",         "modul",
                                                          "module",    "brenwick-core", "brenwick-platform"};

constexpr std::array<std::string_view, 13> kActionWords = {"cek ",      "check ",    "lihat ",    "baca ",   "isi ",
                                                           "list ",     "kosong",    "belum ada", "sudah ada", "tidak ada",
                                                           "ada apa",   "di sini",   "lokal"};

// The header lines of a unified diff, and the file names each holds.
constexpr std::string_view kDiffGitHeader = "diff --git ";
// The order matters: the constructor takes element 0 as the old side of a diff and element 1 as
// the new side.
constexpr std::array<std::string_view, 2> kFileHeaders = {"--- ", "+++ "};
constexpr std::string_view kNoFile = "/dev/null";
// Both have the same length, so the constructor strips either of them by the size of the first.
constexpr std::array<std::string_view, 2> kSideDirs = {"a/", "b/"};

// The names a header line gives (`diff --git a/X b/Y`: both; `--- a/X` and
// `+++ b/X`: the one, up to the tab git puts before a time stamp). Quoted
// names (git quotes unusual ones) are left to the extractor as they stand.
std::vector<std::string_view> diff_header_names(std::string_view line) {
    // Lines are cut at the newline alone, so a request with CRLF line ends would otherwise carry
    // the carriage return into the last name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kDiffGitHeader)) {
        line.remove_prefix(kDiffGitHeader.size());
        // The last ` b/` is taken as the border, so a space inside the first name does no harm:
        // `a/x y.c b/x y.c` splits into `a/x y.c` and `b/x y.c`.
        const auto split = line.rfind(" b/");
        if (!line.starts_with("a/") || split == std::string_view::npos) return {};
        // Skips only the blank at the border, so both names keep their side directory. In
        // `a/src/x.c b/src/x.c` the split is at 9 and the second name starts at 10.
        return {line.substr(0, split), line.substr(split + 1)};
    }
    for (std::string_view h : kFileHeaders) {
        if (!line.starts_with(h)) continue;
        std::string_view name = line.substr(h.size());
        // Without a tab, find gives npos and substr keeps the whole name.
        name = name.substr(0, name.find('\t'));
        return {utf8::trim(name)};
    }
    return {};
}

// The normalised form the extractor gives `piece` alone, or empty.
std::string mention_of(std::string_view piece) {
    // A piece in which the extractor finds nothing, or more than one path, has no single
    // normalised form and gives the empty string.
    auto found = code_facts::extract_path_mentions(piece);
    return found.size() == 1 ? std::move(found.front()) : std::string();
}

}  // namespace

// Walks the request once and fills two tables in the extractor's normalised spelling, so that read
// can look mentions up directly. The tracker is consulted only here: evidence recorded later does
// not change an object already built.
DiffHeaderNames::DiffHeaderNames(std::string_view request, const ToolCallTracker& t) {
    std::string_view old_side;  // the name of the last `--- ` line, until its `+++ ` line
    for (std::string_view rest = request; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole rest
        // and never end the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto names = diff_header_names(line);
        if (line.starts_with(kFileHeaders[0]) && names.size() == 1) {
            old_side = names.front();
        } else if (line.starts_with(kFileHeaders[1]) && names.size() == 1) {
            // A deletion needs the pair: `--- a/src/x.c` followed by `+++ /dev/null` puts
            // `src/x.c` into deleted_. With /dev/null on both sides there is no file to record.
            if (names.front() == kNoFile && !old_side.empty() && old_side != kNoFile) {
                const bool sided = std::ranges::any_of(kSideDirs, [&](std::string_view d) { return old_side.starts_with(d); });
                // A name without a side directory, as in a diff made without prefixes, is taken
                // whole.
                std::string file = mention_of(sided ? old_side.substr(kSideDirs[0].size()) : old_side);
                // Only evidence that the file exists keeps it out of deleted_. A recorded failed
                // lookup agrees with the diff and does not.
                if (!file.empty() && !path_directly_known(t, file)) deleted_.insert(std::move(file));
            }
            // Cleared after each `+++ ` line, so that a later one without its own `--- ` line is
            // not paired with an older file.
            old_side = {};
        }
        for (std::string_view name : names) {
            if (name == kNoFile) {
                // The empty value tells read to drop the mention altogether.
                if (std::string m = mention_of(name); !m.empty()) names_.emplace(std::move(m), std::string());
                continue;
            }
            // Names without `a/` or `b/` already stand for themselves and need no entry.
            if (std::ranges::none_of(kSideDirs, [&](std::string_view d) { return name.starts_with(d); })) continue;
            std::string side = mention_of(name);
            // If the tracker has evidence about `a/X` under that very spelling, the name stays a
            // literal path and is not translated.
            if (side.empty() || path_directly_known(t, side) || path_has_evidence(t, side)) continue;
            // `+++ b/src/x.c` stores the key `b/src/x.c` with the value `src/x.c`. emplace keeps
            // the first value when a header name comes up again.
            names_.emplace(std::move(side), mention_of(name.substr(kSideDirs[0].size())));
        }
    }
}

// Translation can turn two mentions into one file: `a/src/x.c` and `b/src/x.c` both become
// `src/x.c`, which is returned once, at the place of the first.
std::vector<std::string> DiffHeaderNames::read(std::vector<std::string> mentions) const {
    // With nothing to translate the list goes back untouched, repeated mentions included.
    if (names_.empty() && deleted_.empty()) return mentions;
    std::vector<std::string> named;
    std::unordered_set<std::string> seen;
    for (std::string& m : mentions) {
        const auto header = names_.find(m);
        std::string path = header == names_.end() ? std::move(m) : header->second;
        if (path.empty() || deleted_.count(path) != 0) continue;
        // insert stores its own copy, so path can still be moved into the result afterwards.
        if (seen.insert(path).second) named.push_back(std::move(path));
    }
    return named;
}

namespace {

// The suffixes of C and C++ header files.
constexpr std::array<std::string_view, 8> kHeaderSuffixes = {".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp", ".tcc"};

// Compared in lower case, so `FOO.H` counts as a header too.
bool is_header_name(std::string_view path) {
    const std::string lower = text::ascii_lower(path);
    return std::ranges::any_of(kHeaderSuffixes, [&](std::string_view s) { return lower.ends_with(s); });
}

// A byte that may continue a path word, so that a name found inside a
// longer word (`stdio.h` in `mystdio.h`) is not an occurrence of it.
bool continues_path(char c) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes of
    // non-ASCII text can be. Counting `/` keeps `types.h` from being found inside `<sys/types.h>`.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/' || c == '\\';
}

// Every whole-word occurrence of `name` in `text` stands as `<name>`, and
// there is at least one.
bool only_in_angle_brackets(std::string_view text, std::string_view name) {
    // Stays false when the name never stands as a whole word, for example when normalising changed
    // its spelling, and the caller then keeps the path.
    bool bracketed = false;
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        // The ends of the text are read as blanks and so count as word borders.
        const char before = at > 0 ? text[at - 1] : ' ';
        const char after = end < text.size() ? text[end] : ' ';
        if (before == '<' && after == '>') {
            bracketed = true;
            continue;
        }
        // A sentence's full stop after the name does not make it longer.
        const bool longer_after = continues_path(after) && !(after == '.' && (end + 1 >= text.size() ||
                                                                             !continues_path(text[end + 1])));
        // A hit inside a longer word speaks neither for nor against the name and is passed over.
        if (continues_path(before) || longer_after) continue;
        // One plain occurrence settles it: the request also names the header as a file.
        return false;
    }
    return bracketed;
}

}  // namespace

std::vector<std::string> without_system_headers(std::string_view text, std::vector<std::string> paths) {
    // Without a `<` no name can stand in brackets, so the scan per path is skipped.
    if (text.find('<') == std::string_view::npos) return paths;
    std::erase_if(paths, [&](const std::string& p) { return is_header_name(p) && only_in_angle_brackets(text, p); });
    return paths;
}

std::vector<std::string> request_path_mentions(std::string_view text, const ToolCallTracker& t) {
    // The bracket test searches the request for each name as spelled there, so it has to run
    // before read replaces header names by the files they mean.
    return DiffHeaderNames(text, t).read(without_system_headers(text, code_facts::extract_path_mentions(text)));
}

bool asks_to_explain_code(std::string_view text) { return holds_any(utf8::to_lower(text), kExplainCode); }

// Works in two stages. A named path without evidence settles the answer at once, whatever else the
// tracker holds; the keyword rules come second and serve requests that speak of the workspace
// without naming an unknown path.
bool mentions_unverified_paths(std::string_view text, const ToolCallTracker& t) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || trimmed.starts_with('/')) return false;
    const bool strict = asks_to_explain_code(trimmed);
    for (const auto& p : request_path_mentions(trimmed, t)) {
        // Evidence of absence counts as well: a path that was looked for and not found is no
        // longer unverified.
        const bool evidenced = path_directly_known(t, p) || path_has_evidence(t, p);
        if (!evidenced) return true;
        if (strict && code_facts::is_source_code_path(p) && !file_has_content_evidence_unscoped(t, p) &&
            !path_has_evidence(t, p)) {
            return true;
        }
    }
    // Once the turn has gathered some evidence, only the path stage above can still answer true.
    if (t.evidence_events != 0) return false;

    const std::string lower = utf8::to_lower(trimmed);
    if (holds_any(lower, kDirectQuestions)) return true;
    if (text::contains(lower, "where is ") && holds_any(lower, kLocationVerbs)) return true;
    const bool structure = holds_any(lower, kStructureWords);
    const bool inquiry = holds_any(lower, kInquiryWords);
    // `this codebase` is a repo reference and also holds the structure word `codebase`, so it is
    // enough alone. `folder permissions` names no repo and has no inquiry word, so it is not.
    const bool general = !holds_any(lower, kRepoReferences) && !text::contains(lower, "brenwick-platform");
    return general ? (structure && inquiry) : (structure || inquiry);
}

bool question_needs_repo_evidence(std::string_view prompt) {
    // A fresh tracker has evidence for nothing, so any workspace path the prompt names makes the
    // answer true.
    if (mentions_unverified_paths(prompt, new_tool_call_tracker())) return true;
    const std::string lower = utf8::to_lower(utf8::trim(prompt));
    if (lower.empty() || lower.starts_with('/')) return false;
    // Tested before the explanation phrases, so `jelaskan repo ini` still needs evidence although
    // it asks for an explanation.
    if (holds_any(lower, kLocalRepoPhrases)) return true;
    // Has to come before the last test: `jelaskan isi file ini` holds `file` and `isi `, which
    // would otherwise ask for evidence.
    if (holds_any(lower, kExplanationPhrases)) return false;
    return holds_any(lower, kPlaceWords) && holds_any(lower, kActionWords);
}

}  // namespace brenwick::grounding
