/*
 * Answers two questions about a diff: whether it adds panicking calls to production Rust code, and
 * whether it touches tests. Both start with cheap tests on status, path and added text, then read
 * and parse the whole new file, because what encloses a line decides whether it is test code. Line
 * numbers join the two sides: added lines from the diff are matched with lines from the syntax
 * tree or with test ranges. A file that cannot be read contributes nothing and is not an error.
 */
#include <algorithm>
#include <array>
#include <unordered_set>

#include <re2/re2.h>

#include "ast_parser/source_language.hpp"
#include "ast_parser/syntax_node.hpp"
#include "guard/git_exec.hpp"
#include "guard/scan.hpp"
#include "kernel/suite_code.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick::guard {

namespace {

// Tree-sitter counts rows from 0 while diff lines count from 1; without the added one, lookups
// among the added lines would be off by a line.
std::uint64_t start_line(TSNode n) { return static_cast<std::uint64_t>(ts_node_start_point(n).row) + 1; }

// Splits at forward slashes alone, so the caller converts the path first. The extension is
// compared without regard to case, and a file named just .rs has none.
bool is_rust_file(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    return ext.size() == 2 && (ext[0] == 'r' || ext[0] == 'R') && (ext[1] == 's' || ext[1] == 'S');
}

// Tells whether a call is exempt because of something that encloses it. One matching ancestor is
// enough: a test function, a test module, or a root that has_inner_cfg_test accepts.
bool in_test_or_const_context(TSNode root, TSNode node, std::string_view source) {
    auto ancestors = ast::ancestors_of(root, node);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        TSNode a = *it;
        std::string_view kind = ast::kind_of(a);
        if (kind == "function_item" && kernel::has_rust_test_attribute(a, source)) return true;
        if (kind == "mod_item" && kernel::is_rust_test_module(a, source)) return true;
        // Initialisers of constants and statics are evaluated at compile time, so a failed unwrap
        // there stops the build instead of the running program.
        if (kind == "const_item" || kind == "static_item") return true;
        if (kind == "source_file" && kernel::has_inner_cfg_test(a, source)) return true;
    }
    return false;
}

// Ties a method name to the severity and the texts of its finding.
struct PanicKind {
    std::string_view method;
    GuardSeverity severity;
    std::string_view message;
    std::string_view suggestion;
};

// Names are compared whole, so unwrap_or_default and expect_err do not match. An unwrap ranks
// higher than an expect, which at least states its reason.
constexpr std::array<PanicKind, 2> kPanicKinds = {{
    {"unwrap", GuardSeverity::High, "New `.unwrap()` panic hazard introduced in production Rust code",
     "Propagate with `?`, handle with `match`/`if let`, or use `.unwrap_or_default()`."},
    {"expect", GuardSeverity::Warn, "New `.expect(...)` panic call introduced in production Rust code",
     "Prefer returning `Result`/`Option` via `?` unless invariant is strictly proven."},
}};

// Whether the text holds what the syntax marks as test code begins with: a
// Rust test attribute or cfg(test) ("test", "bench" in it), a Python
// `def test_…` or `class Test…` line, a Go `func Test…`/`func Benchmark…`
// (a method's too), a JS/TS function named `test_…`. A file with none has
// no test code, and its parse, the costly part of a large file, is spared;
// one whose word only stands in a string or a comment is parsed as before.
bool may_hold_test_code(ast::SourceLanguage language, std::string_view text) {
    auto has = [&](std::string_view w) { return text.find(w) != std::string_view::npos; };
    const re2::StringPiece piece(text.data(), text.size());
    switch (language) {
        case ast::SourceLanguage::Rust:
            return has("test") || has("bench");
        case ast::SourceLanguage::Python: {
            // Compiled once, on the first call, and then shared; initialisation of a
            // function-local static is thread-safe. The plain substring search below comes first
            // and spares the regex on files without either word.
            static const RE2 kPythonTest(R"re((?m)^[ \t]*(?:(?:async[ \t]+)?def[ \t]+test_|class[ \t]+Test))re");
            return has("test_") || has("Test") ? RE2::PartialMatch(piece, kPythonTest) : false;
        }
        case ast::SourceLanguage::Go: {
            // The optional group in parentheses is a method receiver, so func (s *Suite) TestLogin
            // is found as well as func TestLogin.
            static const RE2 kGoTest(R"re((?m)^func[ \t]*(?:\([^)\n]*\)[ \t]*)?(?:Test|Benchmark))re");
            return has("Test") || has("Benchmark") ? RE2::PartialMatch(piece, kGoTest) : false;
        }
        default:
            return has("test_");
    }
}

}  // namespace

bool is_comment_or_blank_line(std::string_view line) {
    std::string_view t = utf8::trim(line);
    // A lone star is an empty line inside a block comment. In the list below the star needs a
    // space after it, so a dereference such as *p = 1 still counts as code.
    if (t.empty() || t == "*") return true;
    for (auto prefix : {"//", "#", "/*", "* ", "*/"})
        if (t.starts_with(prefix)) return true;
    // The space is required so that a decrement such as --count stays code.
    return t.size() >= 3 && t.starts_with("-- ");
}

// Gives line numbers in the new version of the file, in the order of the input; an empty result
// means the additions were blank lines and comments.
std::vector<std::uint64_t> meaningful_added_lines(const std::vector<AddedLine>& added) {
    std::vector<std::uint64_t> out;
    for (const auto& a : added)
        if (!is_comment_or_blank_line(a.text)) out.push_back(a.line);
    return out;
}

namespace detail {

// Reports unwrap and expect method calls on added lines of a non-test Rust file, sorted by line.
// The flag all is handed to read_new_file_text, which fetches the text that is parsed.
std::vector<GuardFinding> find_new_panic_hazards(BlobReader& reader, const std::filesystem::path& root,
                                                 std::string_view path_in, const DiffFile& file, bool all) {
    std::vector<GuardFinding> out;
    std::string path = forward_slashes(path_in);
    if (file.status == 'D' || path.empty() || !is_rust_file(path) || is_test_path(path)) return out;
    // A plain text search over the added lines. Without either word there can be no finding, and
    // reading and parsing the file is spared.
    bool mentions = std::any_of(file.added_lines.begin(), file.added_lines.end(), [](const AddedLine& a) {
        return a.text.find("unwrap") != std::string::npos || a.text.find("expect") != std::string::npos;
    });
    if (!mentions) return out;
    auto text = read_new_file_text(reader, root, path, all);
    if (!text) return out;
    std::unordered_set<std::uint64_t> added;
    for (const auto& a : file.added_lines) added.insert(a.line);
    auto tree = ast::parse_with_thread_parser(ast::SourceLanguage::Rust, *text);
    if (!tree) return out;
    auto lines = split_text_lines(*text);
    TSNode root_node = ts_tree_root_node(tree->get());

    std::unordered_set<std::string> seen;  // "line:method"
    // An explicit stack replaces recursion, so deeply nested code does not use up the call stack.
    // Children are pushed in reverse and so come off in source order.
    std::vector<TSNode> stack{root_node};
    while (!stack.empty()) {
        TSNode n = stack.back();
        stack.pop_back();
        auto kids = ast::children(n);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        if (!ast::kind_is(n, "call_expression")) continue;
        auto fn = ast::field(n, "function");
        // A method call is a call whose function part is a field expression. The path form
        // Option::unwrap(x) has another node kind and is passed over.
        if (!fn || !ast::kind_is(*fn, "field_expression")) continue;
        auto name = ast::field(*fn, "field");
        if (!name) continue;
        std::string_view method = ast::node_text(*name, *text);
        const PanicKind* kind = nullptr;
        for (const auto& k : kPanicKinds)
            if (method == k.method) kind = &k;
        if (!kind) continue;
        std::uint64_t line = start_line(*name);
        if (!added.contains(line) || in_test_or_const_context(root_node, n, *text)) continue;
        // Two unwraps on one line give one finding; an unwrap and an expect on the same line give
        // two.
        if (!seen.insert(std::to_string(line) + ":" + std::string(method)).second) continue;
        std::optional<std::string> snippet;
        if (line <= lines.size()) snippet = guard_snippet(lines[line - 1]);
        out.push_back(GuardFinding{kind->severity, GuardCategory::PanicHazard, path, line, std::string(kind->message),
                                   std::move(snippet), std::string(kind->suggestion)});
    }
    std::stable_sort(out.begin(), out.end(), [](const GuardFinding& a, const GuardFinding& b) { return *a.line < *b.line; });
    return out;
}

// Stops at the first file that proves a test change. The steps run from cheap to costly: status,
// added lines, path, language, word search, and last the parse.
bool diff_touches_tests(BlobReader& reader, const std::filesystem::path& dir, const std::vector<DiffFile>& files,
                        bool staged) {
    std::filesystem::path root = git_repository_root(dir).value_or(dir);
    for (const auto& f : files) {
        if (f.status == 'D') continue;
        // A file whose additions are just comments or blank lines does not count, even when its
        // path is a test path.
        auto meaningful = meaningful_added_lines(f.added_lines);
        if (meaningful.empty()) continue;
        if (is_test_path(f.path)) return true;
        std::filesystem::path joined = root / std::filesystem::path(f.path);
        const auto language = ast::detect_source_language(joined.string());
        if (!language) continue;
        // The reader's last parameter is the opposite of staged, matching the flag all in
        // find_new_panic_hazards.
        auto text = read_new_file_text(reader, root, f.path, !staged);
        if (!text || !may_hold_test_code(*language, *text)) continue;
        const auto ranges = kernel::test_code_ranges(joined.string(), *text);
        // An added line must lie inside a test range. Editing production code in a file that also
        // holds tests is not a test change.
        if (std::any_of(meaningful.begin(), meaningful.end(),
                        [&](std::uint64_t l) { return kernel::in_test_ranges(ranges, l); }))
            return true;
    }
    return false;
}

}  // namespace detail

// Entry point for a caller without a BlobReader; the reader made here lasts for this one call.
bool diff_touches_tests(const std::filesystem::path& dir, const std::vector<DiffFile>& files, bool staged) {
    std::filesystem::path root = git_repository_root(dir).value_or(dir);
    detail::BlobReader reader(root);
    return detail::diff_touches_tests(reader, dir, files, staged);
}

}  // namespace brenwick::guard
