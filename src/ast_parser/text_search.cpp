/*
 * Finds likely definition lines of a symbol by matching literal keyword patterns such as "fn
 * name(" against raw source lines. The search first gathers candidate paths with a directory walk,
 * then reads them one at a time in that order, so which hits survive the caps depends on the
 * listing order of the file system. Failures are absorbed: a folder that cannot be listed or a
 * file that cannot be read or is not valid UTF-8 contributes nothing, and the search goes on.
 */
#include "ast_parser/text_search.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace stdfs = std::filesystem;

namespace {

// Matches the exact, case-sensitive name, so "build" is skipped and "builds" is walked. It is
// asked for files as well as folders.
bool skipped_name(std::string_view name) {
    static constexpr std::string_view kSkipped[] = {".git",   "dist",  "venv",        ".next",       "build",
                                                    ".venv",  "target", "__pycache__", "node_modules"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

bool searched_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    // A leading dot does not start an extension: ".py" is a hidden file without one, while
    // "a.test.ts" gives "ts".
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    static constexpr std::string_view kExts[] = {"rs", "py", "ts", "js", "go", "sk", "tsx", "jsx"};
    return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (*ia != *ib) return false;
    // Both must end together, otherwise "src" would equal "src/a.py".
    return ia == a.end() && ib == b.end();
}

}  // namespace

void collect_text_search_files(const stdfs::path& dir, std::vector<stdfs::path>& files) {
    // Explicit stack of open directory listings, depth first in listing order.
    std::vector<stdfs::directory_iterator> stack;
    std::error_code ec;
    // The limit counts what the caller already put in the vector, since the walk appends to it.
    if (files.size() >= kTextSearchMaxFiles) return;
    stack.emplace_back(dir, ec);
    if (ec) return;
    while (!stack.empty() && files.size() < kTextSearchMaxFiles) {
        auto& it = stack.back();
        if (it == stdfs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // The entry is copied and the iterator advanced before the entry is used: pushing a
        // subfolder below may reallocate the stack and leave `it` dangling.
        stdfs::directory_entry entry = *it;
        it.increment(ec);
        // After a failed advance the listing counts as finished. The entry already copied is still
        // handled, and the next round pops this level.
        if (ec) it = stdfs::directory_iterator();
        std::string name = entry.path().filename().string();
        if (skipped_name(name)) continue;
        std::error_code sec;
        // The status of the entry itself, so a link to a folder has the link type and is not
        // descended into.
        stdfs::file_status st = entry.symlink_status(sec);
        if (sec) continue;
        if (stdfs::is_directory(st)) {
            std::error_code dec;
            stdfs::directory_iterator sub(entry.path(), dec);
            if (!dec) stack.push_back(std::move(sub));
        } else if (searched_extension(name)) {
            files.push_back(entry.path());
        }
    }
}

std::vector<TextDefinitionHit> find_definition_by_text(const stdfs::path& root, const stdfs::path& origin_path,
                                                       uint64_t origin_line, std::string_view symbol_in) {
    std::vector<TextDefinitionHit> hits;
    std::string symbol(utf8::trim(symbol_in));
    // Counted in bytes after trimming. A one-letter symbol would match far too many lines.
    if (symbol.size() < 2) return hits;
    std::vector<std::string> patterns;
    // A pattern without a closing character also matches longer names: "class Foo" is found in
    // "class Foobar", whereas "def load(" does not match "def load_all(".
    for (std::string_view t : {"fn {}(", "fn {}<", "def {}(", "class {}", "struct {}", "enum {}", "function {}(",
                               "const {} ", "const {}=", "let {} =", "type {} ", "interface {} "})
        patterns.push_back(fmt::format(fmt::runtime(t), symbol));
    std::vector<stdfs::path> files;
    collect_text_search_files(root, files);
    std::string root_text = root.string();
    for (const stdfs::path& file : files) {
        auto content = brenwick::fs::read_regular_file(file, kTextSearchMaxFileBytes);
        if (!content || !utf8::is_valid(*content)) continue;
        std::string full = file.string();
        // Root "/w" and file "/w/src/a.py" leave "/src/a.py", and the loop below then strips the
        // separator to give "src/a.py".
        std::string rel = full.starts_with(root_text) ? full.substr(root_text.size()) : full;
        while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\') && full.starts_with(root_text))
            rel.erase(0, 1);
        bool is_origin = same_path(file, origin_path);
        std::string_view text = *content;
        uint64_t number = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view line = text.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
            // Counted before any line is passed over, so skipped and comment lines keep the later
            // numbers right.
            ++number;
            if (is_origin && number == origin_line) continue;
            std::string_view t = utf8::trim(line);
            if (t.starts_with("//") || t.starts_with("/*") || t.starts_with("#")) continue;
            bool match = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const std::string& p) { return t.find(p) != std::string_view::npos; });
            if (!match) continue;
            hits.push_back({symbol, utf8::lossy(rel), number});
            if (hits.size() >= kTextSearchMaxHits) return hits;
        }
    }
    return hits;
}

}  // namespace brenwick::ast
