/*
 * Turns source text into lists of named symbols by two routes. file_definitions takes the syntax
 * tree's definitions and, in JavaScript-family files, merges in what ExportReader finds in
 * CommonJS assignments; when it returns nothing, the callers feed the text line by line to
 * first_declared_name instead. extract_text_symbols (one file) and discover_workspace_symbols
 * (many files) both build on these routes, sort tree definitions the same way before taking names,
 * and keep the first symbol of each name. The state that outlives a call is the compiled patterns,
 * built on first use in function-local statics and only read afterwards.
 */
#include "blast_scanner/symbols.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <unordered_set>

#include <re2/re2.h>
#include <re2/set.h>

#include "ast_parser/source_language.hpp"
#include "ast_parser/symbols.hpp"
#include "blast_scanner/collect.hpp"
#include "util/fs.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace brenwick::blast {

namespace {

// This must stay the only capturing group in a pattern: first_declared_name hands PartialMatch one
// output string, which receives group 1. Other groups are therefore written (?:...).
#define BW_NAME "([A-Za-z_][A-Za-z0-9_]*)"
#define BW_S BW_RX_SPACE

// Declaration line patterns, tried in this order; the first match names the
// symbol. They are not tied to a file's language: any line is tried against
// all of them.
constexpr std::array<std::string_view, 8> kDeclarationPatterns{
    // Rust public items
    "(?:pub" BW_S "+)(?:async" BW_S "+)?(?:fn|struct|enum|trait|type)" BW_S "+" BW_NAME,
    // TypeScript/JavaScript exports
    "(?:export" BW_S "+)(?:default" BW_S "+)?(?:async" BW_S "+)?(?:function|class|interface|type)" BW_S "+" BW_NAME,
    // exported constants
    "(?:export" BW_S "+)const" BW_S "+" BW_NAME BW_S "*=",
    // Python
    "(?:def|class)" BW_S "+" BW_NAME,
    // Go
    "(?:func(?:" BW_S "+\\([^)]+\\))?" BW_S "+|type" BW_S "+)" BW_NAME,
    // Dart types
    "^(?:abstract" BW_S "+)?(?:class|mixin|enum|extension|typedef)" BW_S "+" BW_NAME,
    // Dart functions
    "^(?:Future(?:<[^>]+>)?|Stream(?:<[^>]+>)?|Widget|void|String|int|double|bool|dynamic)" BW_S "+" BW_NAME BW_S
    "*\\(",
    // functions declared with the keyword "fungsi"
    "fungsi" BW_S "+" BW_NAME,
};

#undef BW_NAME
#undef BW_S

// Entry i is the compiled form of kDeclarationPatterns[i]. first_declared_name uses an index
// reported by declaration_set to look up this vector, so both must be built from the same array in
// the same order.
const std::vector<std::unique_ptr<const RE2>>& declaration_patterns() {
    static const auto compiled = [] {
        std::vector<std::unique_ptr<const RE2>> out;
        for (auto p : kDeclarationPatterns) out.push_back(rx::compile_or_abort(p));
        return out;
    }();
    return compiled;
}

// All the patterns in one automaton: most lines declare nothing, and one pass
// tells so instead of one pass per pattern. Only a line that matches is run
// through its first matching pattern for the name.
const RE2::Set& declaration_set() {
    static const std::unique_ptr<const RE2::Set> set = [] {
        auto out = std::make_unique<RE2::Set>(rx::large_text_options(), RE2::UNANCHORED);
        for (auto p : kDeclarationPatterns) {
            // Add numbers the patterns from 0 in the order they are added and returns a negative
            // value for a pattern it can't parse. The patterns are constants, so such a failure is
            // a programming error and not something to report at run time.
            if (out->Add(re2::StringPiece(p.data(), p.size()), nullptr) < 0) std::abort();
        }
        // The set can be matched only after Compile, and no pattern may be added after it.
        if (!out->Compile()) std::abort();
        return std::unique_ptr<const RE2::Set>(std::move(out));
    }();
    return *set;
}

// Names too common to be worth measuring when discovering symbols.
constexpr std::array<std::string_view, 46> kDiscoveryStopNames{
    "run",      "init",     "new",        "test",    "main",         "default",       "from",     "into",
    "as_str",   "Action",   "Commands",   "Option",  "Result",       "State",         "Error",    "Config",
    "Path",     "File",     "model",      "url",     "raw",          "data",          "key",      "apiKey",
    "normalized", "req",    "res",        "body",    "err",          "val",           "value",    "item",
    "items",    "id",       "name",       "type",    "info",         "params",        "status",   "response",
    "request",  "message",  "payload",    "Env",     "responseData", "candidatePaths",
};

constexpr size_t kDiscoveryFileLimit = 50;

bool is_go_file(const stdfs::path& file) {
    return ast::detect_source_language(path_text(file)) == ast::SourceLanguage::Go;
}

std::string symbol_file_text(const stdfs::path& root, const stdfs::path& file) {
    auto rel = strip_component_prefix(file, root);
    return path_text(rel ? *rel : file);
}

// Outside test code first, then exported, then by start line.
void sort_in_definition_order(std::vector<ast::SymbolDefinition>& defs) {
    std::stable_sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) {
        return std::tuple(a.is_test, !a.exported, a.start_line) < std::tuple(b.is_test, !b.exported, b.start_line);
    });
}

bool is_value_kind(std::string_view kind) { return kind == "var" || kind == "const"; }

// The callers pass different minimums: extract_text_symbols passes 2 and discovery 3, so a name
// like `ab` is listed for a single file but not offered by discovery.
bool is_short_or_dunder(std::string_view name, size_t min_chars) {
    return utf8::char_count(name) < min_chars || name.starts_with("__");
}

struct CommonJsExport {
    std::string name;
    uint64_t start_line;
    uint64_t end_line;
};

bool identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// A light reader of the statement after a CommonJS export assignment: it
// follows brackets, string and template literals and comments far enough
// to find where a top-level value or object entry ends. Input is bounded
// by the source-file cap and every loop moves forward, so it stays linear.
class ExportReader {
public:
    explicit ExportReader(std::string_view text) : text_(text) {}

    std::vector<CommonJsExport> run() {
        // The trailing [^=] keeps a comparison such as `exports.a == b` from matching, but it also
        // consumes one character after the "=". That is why the value starts at the match end
        // minus one: in `exports.a = 1;` the match is 12 characters long and the value starts at
        // index 11.
        static const RE2 member("(?m)^[ \\t]*(?:module[ \\t]*\\.[ \\t]*)?exports[ \\t]*\\.[ \\t]*([A-Za-z_$][A-Za-z0-9_$]*)"
                                "[ \\t]*=[^=]");
        static const RE2 whole("(?m)^[ \\t]*module[ \\t]*\\.[ \\t]*exports[ \\t]*=[ \\t]*\\{");
        re2::StringPiece input(text_.data(), text_.size()), m[2];
        size_t pos = 0;
        while (pos < text_.size() && member.Match(input, pos, text_.size(), RE2::UNANCHORED, m, 2)) {
            const size_t at = static_cast<size_t>(m[0].data() - text_.data());
            const size_t value = at + m[0].size() - 1;
            const size_t end = value_end(value, false);
            // value_end returns the index after the value, so the last line is taken from end - 1.
            out_.push_back({std::string(m[1].data(), m[1].size()), line_at(at), line_at(end == 0 ? at : end - 1)});
            // Searching on from the value's end keeps assignments inside that value, such as in a
            // function body, from being reported. The max covers a value that ends where it
            // starts, as in `exports.a =;`, where end lies before the end of the match and the
            // same text would be read again.
            pos = std::max(end, at + m[0].size());
        }
        // The second pass starts over from the top, so object keys follow the single assignments
        // in the result whatever their place in the text.
        pos = 0;
        while (pos < text_.size() && whole.Match(input, pos, text_.size(), RE2::UNANCHORED, m, 1)) {
            const size_t open = static_cast<size_t>(m[0].data() - text_.data()) + m[0].size();
            pos = object_entries(open);
        }
        return std::move(out_);
    }

private:
    uint64_t line_at(size_t offset) {
        while (line_pos_ < offset && line_pos_ < text_.size()) {
            if (text_[line_pos_] == '\n') ++line_count_;
            ++line_pos_;
        }
        while (line_pos_ > offset) {
            --line_pos_;
            if (text_[line_pos_] == '\n') --line_count_;
        }
        return line_count_ + 1;
    }

    // Skips a string, template or comment starting at i; returns the index
    // after it, or i when none starts there.
    size_t skip_literal(size_t i) const {
        const char c = text_[i];
        if (c == '/' && i + 1 < text_.size() && text_[i + 1] == '/') {
            size_t nl = text_.find('\n', i);
            return nl == std::string_view::npos ? text_.size() : nl;
        }
        if (c == '/' && i + 1 < text_.size() && text_[i + 1] == '*') {
            size_t close = text_.find("*/", i + 2);
            return close == std::string_view::npos ? text_.size() : close + 2;
        }
        if (c == '"' || c == '\'' || c == '`') {
            for (size_t j = i + 1; j < text_.size(); ++j) {
                // A backslash hides the next character, so an escaped quote doesn't close the
                // string. An unclosed ' or " stops at the line end without consuming it, which
                // limits a stray apostrophe to its own line; a backtick string may span lines.
                if (text_[j] == '\\') ++j;
                else if (text_[j] == c) return j + 1;
                else if (text_[j] == '\n' && c != '`') return j;
            }
            return text_.size();
        }
        return i;
    }

    // Where the value starting at `i` ends: at a ";" (or, inside an object,
    // a "," or the closing "}") outside brackets, or at a line end outside
    // brackets once something was read.
    size_t value_end(size_t i, bool in_object) const {
        int depth = 0;
        // Line breaks before the first character of the value don't end it: in `exports.a =\n  1`
        // the newline is passed while seen is still false, and the value ends after the 1.
        bool seen = false;
        while (i < text_.size()) {
            if (size_t after = skip_literal(i); after != i) {
                i = after;
                seen = true;
                continue;
            }
            const char c = text_[i];
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if (c == ')' || c == ']' || c == '}') {
                // A closing bracket at depth 0 belongs to the code around the value. It is left
                // unconsumed so that object_entries can recognise its own "}".
                if (depth == 0) return i;
                --depth;
            } else if (depth == 0 && (c == ';' || (in_object && c == ','))) {
                return i;
            } else if (depth == 0 && c == '\n' && seen && !in_object && !continues_after(i)) {
                return i;
            }
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') seen = true;
            ++i;
        }
        return i;
    }

    // A statement without ";" goes on when its next line starts with an
    // operator or a "." chain, or its line ends in one.
    bool continues_after(size_t nl) const {
        size_t before = nl;
        while (before > 0 && (text_[before - 1] == ' ' || text_[before - 1] == '\t' || text_[before - 1] == '\r')) --before;
        // The ">" is there for arrow functions: `exports.f = (a) =>` followed by its body on the
        // next line is one statement.
        if (before > 0 && std::string_view("=+-*/%&|?:,.(>").find(text_[before - 1]) != std::string_view::npos)
            return true;
        size_t next = nl + 1;
        // Newlines are skipped along with blanks, so an empty line in the middle of a "." chain
        // doesn't cut it.
        while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t' || text_[next] == '\r' || text_[next] == '\n'))
            ++next;
        return next < text_.size() && std::string_view(".+-*/%&|?:").find(text_[next]) != std::string_view::npos;
    }

    // The entries of `module.exports = { ... }` from just after "{"; returns
    // the index after the closing "}".
    size_t object_entries(size_t i) {
        while (i < text_.size()) {
            while (i < text_.size()) {
                // Only comments are skipped between entries. A quote found here opens a quoted
                // key, which must stay in place as the start of an entry.
                if (size_t after = skip_literal(i); after != i && text_[i] == '/') {
                    i = after;
                    continue;
                }
                if (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n' || text_[i] == ',') ++i;
                else break;
            }
            // At the end of the text this returns one more than its size. run tests pos against
            // the size before matching again, so the larger value just ends its loop.
            if (i >= text_.size() || text_[i] == '}') return i + 1;
            const size_t start = i;
            std::string key;
            // The words are tried once each in this order, so `async *gen() {}` loses both
            // prefixes and gives `gen`. The trailing space in "get " leaves a plain key such as
            // `get: f` whole.
            for (std::string_view word : {"async ", "get ", "set ", "*"}) {
                if (text_.substr(i).starts_with(word)) i += word.size();
            }
            while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
            size_t k = i;
            while (k < text_.size() && identifier_char(text_[k])) ++k;
            // Quoted and computed keys, spreads and numeric keys leave the key empty. They add no
            // export, but value_end still steps over them so the next entry is read from the right
            // place.
            if (k > i && identifier_start(text_[i])) key = std::string(text_.substr(i, k - i));
            // Reading from the start of the entry, not from after the key, handles shorthand, `b:
            // value` and `c() {}` alike. In `a, b: f(1, 2) }` the comma inside the call is at
            // depth 1, so the second entry ends at the "}".
            const size_t end = value_end(start, true);
            // Using end - 1 keeps a "}" on a line of its own from stretching the last entry onto
            // that line.
            if (!key.empty()) out_.push_back({std::move(key), line_at(start), line_at(end > start ? end - 1 : start)});
            if (end >= text_.size()) return end;
            i = text_[end] == '}' ? end : end + 1;
            if (text_[end] == '}') return end + 1;
        }
        return i;
    }

    std::string_view text_;
    std::vector<CommonJsExport> out_;
    size_t line_pos_ = 0;
    uint64_t line_count_ = 0;
};

}  // namespace

std::optional<std::vector<ast::SymbolDefinition>> file_definitions(std::string_view path, std::string_view text) {
    auto defs = ast::tree_symbol_definitions(path, text);
    auto language = ast::detect_source_language(path);
    // An empty optional is passed through unchanged and tells callers to fall back to the line
    // patterns, so CommonJS exports are read only when a tree exists.
    if (!defs || !language || !ast::is_js_family(*language)) return defs;
    for (auto& e : ExportReader(text).run()) {
        bool defined = false;
        for (auto& d : *defs)
            if (d.name == e.name && !d.is_test) {
                d.exported = true;
                defined = true;
            }
        // A name assigned twice is still added once: the second time round, the entry pushed here
        // is found by the loop above.
        if (!defined) defs->push_back({std::move(e.name), "fn", e.start_line, e.end_line, e.start_line, true, false});
    }
    return defs;
}

std::optional<std::string> first_declared_name(std::string_view line) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    size_t first = 0;
    if (declaration_set().Match(re2::StringPiece(line.data(), line.size()), &matched, &error)) {
        // The set may report its matches in any order, while the lowest index has to win. For
        // `class Foo {` both the Python pattern (3) and the Dart type pattern (5) match, so 3 is
        // used and gives `Foo`.
        first = static_cast<size_t>(*std::min_element(matched.begin(), matched.end()));
    } else if (error.kind == RE2::Set::kNoError) {
        return std::nullopt;
    }
    // Past an automaton failure every pattern is tried in turn.
    const auto& patterns = declaration_patterns();
    for (size_t i = first; i < patterns.size(); ++i) {
        std::string name;
        if (RE2::PartialMatch(line, *patterns[i], &name)) return name;
    }
    return std::nullopt;
}

bool is_discovery_stop_name(std::string_view name) {
    return std::find(kDiscoveryStopNames.begin(), kDiscoveryStopNames.end(), name) != kDiscoveryStopNames.end();
}

std::optional<std::string> read_source_text(const stdfs::path& file) {
    auto text = fs::read_regular_file(file, fs::kSourceFileCap);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

std::vector<std::string_view> source_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    // A final newline adds no empty last line: "a\n" gives one line, "a\n\nb" gives three, and
    // empty text gives none.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::vector<FileSymbol> extract_file_symbols(const stdfs::path& root, const stdfs::path& file, size_t limit) {
    if (limit == 0) return {};
    auto text = read_source_text(file);
    if (!text) return {};
    return extract_text_symbols(root, file, *text, limit);
}

std::vector<FileSymbol> extract_text_symbols(const stdfs::path& root, const stdfs::path& file, std::string_view text,
                                             size_t limit) {
    std::vector<FileSymbol> out;
    if (limit == 0) return out;
    const std::string file_text = symbol_file_text(root, file);
    std::unordered_set<std::string> kept;
    auto keep = [&](std::string name, bool exported) {
        // insert copies the name into kept before the next line moves it into the result. Names
        // that are too short are turned away first and never recorded.
        if (is_short_or_dunder(name, 2) || !kept.insert(name).second) return;
        out.push_back({std::move(name), file_text, exported});
    };

    auto defs = file_definitions(path_text(file), text);
    if (!defs) {
        // Line by line without listing the lines first: most files stop at
        // the limit long before their end.
        for (size_t pos = 0; pos < text.size() && out.size() < limit;) {
            size_t nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // A matching line alone doesn't settle visibility, so each name found this way is
            // listed as exported.
            if (auto name = first_declared_name(utf8::trim(line))) keep(std::move(*name), true);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
        }
        return out;
    }
    // Sorting before the limit and the duplicate check decides what survives: when a name is
    // defined in both test and ordinary code, the ordinary definition is kept, and the limit cuts
    // tests first.
    sort_in_definition_order(*defs);
    const bool go = is_go_file(file);
    for (auto& d : *defs) {
        if (!d.exported && is_value_kind(d.kind)) continue;
        // Go exports by capitalisation, yet its lower-case functions are
        // still used across the files of their package.
        keep(std::move(d.name), go || d.exported);
        if (out.size() >= limit) break;
    }
    return out;
}

std::vector<SymbolCandidate> discover_workspace_symbols(const stdfs::path& root, const std::vector<stdfs::path>& files,
                                                        size_t limit, std::stop_token stop) {
    std::vector<SymbolCandidate> out;
    const size_t n = files.size();
    // With a limit of 0 this is 0, and the loop below stops before it reads a file.
    const size_t wanted = 3 * limit;
    std::vector<const stdfs::path*> ordered;
    for (const auto& f : files) ordered.push_back(&f);
    // Sorting must come before the cut to kDiscoveryFileLimit, so that the files dropped are those
    // of the highest rank. Files of equal rank keep the caller's order. The pointers refer into
    // `files` and save copying the paths.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return source_file_rank(*a) < source_file_rank(*b); });
    if (ordered.size() > kDiscoveryFileLimit) ordered.resize(kDiscoveryFileLimit);

    std::unordered_set<std::string> seen;
    auto offer = [&](std::string name, const std::string& file_text) {
        if (is_short_or_dunder(name, 3) || is_discovery_stop_name(name)) return;
        // n is the size of the whole input list, not of the shortened one. From 9 files on, `get`
        // and `set` are refused here; with fewer, names starting with "test_" are. In larger
        // workspaces test definitions are instead dropped by the is_test check below, which covers
        // tree definitions only.
        if (n >= 9 ? (name == "get" || name == "set") : name.starts_with("test_")) return;
        // The set spans all files, so a name found in several is credited to the first one in rank
        // order.
        if (!seen.insert(name).second) return;
        out.push_back({std::move(name), file_text});
    };

    for (const auto* file : ordered) {
        // A stop request is noticed between files, and the symbols gathered so far are still
        // returned.
        if (stop.stop_requested() || out.size() >= wanted) break;
        auto text = read_source_text(*file);
        if (!text) continue;
        const std::string file_text = symbol_file_text(root, *file);
        auto defs = file_definitions(path_text(*file), *text);
        if (!defs) {
            for (auto line : source_lines(*text)) {
                if (out.size() >= wanted) break;
                if (auto name = first_declared_name(utf8::trim(line))) offer(std::move(*name), file_text);
            }
            continue;
        }
        sort_in_definition_order(*defs);
        // Strict means exported definitions only; otherwise private functions and types pass too,
        // but private variables and constants don't. A single file is never strict. Five Rust
        // files are strict while five Go files aren't, and nine Go files are.
        const bool strict = n > 1 && (!is_go_file(*file) || n >= 9);
        for (auto& d : *defs) {
            if (out.size() >= wanted) break;
            if (n >= 9 && d.is_test) continue;
            if (strict ? !d.exported : !(d.exported || !is_value_kind(d.kind))) continue;
            offer(std::move(d.name), file_text);
        }
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace brenwick::blast
