/*
 * Judges a text by a chain of gates in which the first failure decides the answer. check_syntax
 * tests sizes and bytes, maps the extension to a language, claims this thread's parser for it,
 * parses under a time budget, looks for the first bad node and last searches for placeholder
 * comments. The parsers sit in a thread-local array indexed by the language's enum value, so
 * threads share none and need no lock. The progress callback and the parse communicate through a
 * Progress object that lives on check_syntax's stack.
 */
#include "ast_parser/syntax_check.hpp"

#include <brenwick_grammars.h>
#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "ast_parser/source_language.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

// JSX files share the JavaScript grammar, but TSX has one of its own, because `<T>x` is a type
// assertion in plain TypeScript and would clash with JSX tags. An extension outside the table, or
// none, gives no language.
std::optional<SyntaxCheckLanguage> syntax_check_language(std::string_view path) {
    auto ext = path_extension(path);
    if (!ext) return std::nullopt;
    if (*ext == "py" || *ext == "pyi") return SyntaxCheckLanguage::Python;
    if (*ext == "js" || *ext == "jsx" || *ext == "mjs" || *ext == "cjs") return SyntaxCheckLanguage::JavaScript;
    if (*ext == "ts" || *ext == "mts" || *ext == "cts") return SyntaxCheckLanguage::TypeScript;
    if (*ext == "tsx") return SyntaxCheckLanguage::Tsx;
    if (*ext == "rs") return SyntaxCheckLanguage::Rust;
    return std::nullopt;
}

namespace {

const TSLanguage* check_grammar(SyntaxCheckLanguage lang) {
    switch (lang) {
        case SyntaxCheckLanguage::Python: return tree_sitter_python();
        case SyntaxCheckLanguage::JavaScript: return tree_sitter_javascript();
        case SyntaxCheckLanguage::TypeScript: return tree_sitter_typescript();
        case SyntaxCheckLanguage::Tsx: return tree_sitter_tsx();
        case SyntaxCheckLanguage::Rust: return tree_sitter_rust();
    }
    return nullptr;
}

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// `borrowed` is true while a check_syntax call on this thread uses the parser. A nested call for
// the same language, say from inside the injected clock, is then refused instead of disturbing the
// parse in progress.
struct Slot {
    std::unique_ptr<TSParser, ParserDeleter> parser;
    bool borrowed = false;
};

// One slot for each SyntaxCheckLanguage value, indexed by its number from 0 to 4. A new enumerator
// needs a larger array as well as a case in check_grammar.
thread_local Slot t_slots[5];

SyntaxCheckResult result(SyntaxCheckStatus s, std::string message) {
    return {static_cast<int32_t>(s), std::move(message)};
}

const RE2& placeholder_pattern() {
    static const RE2 re(
        R"((?im)(?://|#)\s*\.\.\.\s*(?:rest of (?:the )?(?:code|file|implementation|function|class)|existing code|unchanged)|/\*\s*\.\.\.\s*(?:rest of (?:the )?(?:code|file|implementation|function|class)|existing code|unchanged)\s*\*/)");
    return re;
}

// Handed to tree-sitter as an untyped payload. `now` is borrowed and must outlive the parse, and
// `timed_out` lets check_syntax tell a cancelled parse from one that gave no tree for another
// reason.
struct Progress {
    std::chrono::steady_clock::time_point start;
    std::chrono::nanoseconds budget;
    const SteadyNow* now;
    bool timed_out = false;
};

// Returning true makes tree-sitter abandon the parse. A zero budget is tested on its own, since a
// clock that stands still gives an elapsed time of 0, which is not above 0. An elapsed time equal
// to the budget still continues.
bool on_progress(TSParseState* state) {
    auto* p = static_cast<Progress*>(state->payload);
    auto elapsed = (*p->now)() - p->start;
    if (p->budget.count() == 0 || elapsed > p->budget) p->timed_out = true;
    return p->timed_out;
}

// The first offending node: descend only into nodes that contain an error.
std::optional<std::pair<TSNode, bool>> first_offending(TSNode root) {
    // The cursor below starts at the root's children, so an error at the root itself has to be
    // caught here. The bool in the pair is true for a missing token and false for an error node.
    if (ts_node_is_error(root)) return std::pair(root, false);
    TSTreeCursor c = ts_tree_cursor_new(root);
    std::optional<std::pair<TSNode, bool>> found;
    bool moved = ts_tree_cursor_goto_first_child(&c);
    while (moved) {
        TSNode n = ts_tree_cursor_current_node(&c);
        // Has to come before the error tests: a missing token is not an error node and has no
        // children to descend into, so the code below would pass over it.
        if (ts_node_is_missing(n)) {
            found = std::pair(n, true);
            break;
        }
        if (ts_node_has_error(n)) {
            if (ts_node_is_error(n)) {
                found = std::pair(n, false);
                break;
            }
            if (ts_tree_cursor_goto_first_child(&c)) continue;
        }
        // Next sibling, climbing to the parent's next sibling when they run out.
        moved = false;
        // At the cursor's starting node there is no parent to climb to, so `moved` stays false and
        // the outer loop ends with nothing found.
        for (;;) {
            if (ts_tree_cursor_goto_next_sibling(&c)) {
                moved = true;
                break;
            }
            if (!ts_tree_cursor_goto_parent(&c)) break;
        }
    }
    ts_tree_cursor_delete(&c);
    return found;
}

}  // namespace

SyntaxCheckResult check_syntax(std::string_view path, std::string_view code, uint64_t budget_seconds,
                               uint32_t budget_nanos, const SteadyNow& now) {
    using S = SyntaxCheckStatus;
    if (path.empty()) return result(S::InvalidInput, "path must be non-empty");
    if (path.size() > kMaxSyntaxCheckPath) return result(S::InputTooLarge, "path exceeds maximum length");
    // Lengths are compared before any byte is scanned, so oversized input is turned away cheaply.
    // The limit of 1048576 bytes, itself allowed, also keeps every offset within the uint32_t that
    // tree-sitter uses.
    if (code.size() > kMaxSyntaxCheckCode) return result(S::InputTooLarge, "code exceeds maximum input size");
    if (std::memchr(path.data(), 0, path.size())) return result(S::InvalidInput, "path contains embedded NUL byte");
    if (!utf8::is_valid(path)) return result(S::InvalidInput, "path is not valid UTF-8");
    // An empty view may hold a null pointer, which memchr must not be given. Empty code is valid
    // input and goes on to the parse.
    if (!code.empty() && std::memchr(code.data(), 0, code.size()))
        return result(S::InvalidInput, "code contains embedded NUL byte");
    if (!utf8::is_valid(code)) return result(S::InvalidInput, "code is not valid UTF-8");
    auto lang = syntax_check_language(path);
    if (!lang) return result(S::UnsupportedLanguage, "unsupported or disabled language extension");

    Slot& slot = t_slots[static_cast<int>(*lang)];
    if (slot.borrowed) return result(S::ParserFailure, "tree-sitter returned no syntax tree");
    slot.borrowed = true;
    // Clears the flag on every way out, exceptions included. It is built only after the flag was
    // claimed, so a refused nested call does not release the outer call's slot.
    struct Release {
        Slot& s;
        ~Release() { s.borrowed = false; }
    } release{slot};
    // The parser enters the slot only once it has accepted the grammar. After a failure the slot
    // stays empty and the next call tries again.
    if (!slot.parser) {
        std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
        const TSLanguage* grammar = check_grammar(*lang);
        if (!parser || !ts_parser_set_language(parser.get(), grammar))
            return result(S::ParserFailure,
                          fmt::format("failed to initialize tree-sitter grammar: incompatible language version {}",
                                      ts_language_abi_version(grammar)));
        slot.parser = std::move(parser);
    }
    TSParser* parser = slot.parser.get();
    // Without a reset, tree-sitter would resume a parse that was halted earlier instead of
    // starting on the new text.
    ts_parser_reset(parser);

    // An empty function falls back to the real clock. The local copy outlives the parse, so the
    // pointer to it in `progress` stays valid.
    SteadyNow clock = now ? now : SteadyNow([] { return std::chrono::steady_clock::now(); });
    Progress progress{clock(),
                      std::chrono::seconds(budget_seconds) + std::chrono::nanoseconds(budget_nanos), &clock};
    struct Input {
        std::string_view text;
    } input{code};
    // Serves the code as one chunk without copying: for 10 bytes of text, a request at byte 4 gets
    // the 6 that remain, and one at byte 10 gets a length of 0, which marks the end.
    TSInput ts_input{&input,
                     [](void* payload, uint32_t byte, TSPoint, uint32_t* read) -> const char* {
                         auto* in = static_cast<Input*>(payload);
                         if (byte >= in->text.size()) {
                             *read = 0;
                             return "";
                         }
                         *read = static_cast<uint32_t>(in->text.size() - byte);
                         return in->text.data() + byte;
                     },
                     TSInputEncodingUTF8, nullptr};
    TSTree* raw = ts_parser_parse_with_options(parser, nullptr, ts_input, TSParseOptions{&progress, on_progress});
    SyntaxTree tree(raw);
    // Asked before the null test, because a cancelled parse also yields no tree and would
    // otherwise be reported as ParserFailure.
    if (progress.timed_out) {
        ts_parser_reset(parser);
        return result(S::Timeout, "AST parse exceeded timeout budget");
    }
    if (!tree) {
        ts_parser_reset(parser);
        return result(S::ParserFailure, "tree-sitter returned no syntax tree");
    }
    TSNode root = ts_tree_root_node(tree.get());
    if (ts_node_has_error(root)) {
        auto offending = first_offending(root);
        std::string_view what = offending && offending->second ? "missing expected token" : "syntax error";
        uint32_t line = 1, column = 1;
        if (offending) {
            TSPoint p = ts_node_start_point(offending->first);
            line = p.row + 1;
            column = p.column + 1;
        }
        return result(S::SyntaxError, fmt::format("{} at line {}, column {}", what, line, column));
    }
    // Comes last, so text that has both a syntax error and a placeholder reports the syntax error.
    if (RE2::PartialMatch(code, placeholder_pattern()))
        return result(S::LazyPlaceholder, "anti-hallucination violation: lazy placeholder comment detected");
    return result(S::Passed, "");
}

}  // namespace brenwick::ast
