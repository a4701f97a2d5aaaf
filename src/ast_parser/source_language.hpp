#pragma once
// Parser languages of workspace files, the per-thread parser and the tree
// walk every analysis of this module uses.
//
// Ownership: a `SyntaxTree` owns its tree and frees it when it goes out of
// scope; nodes taken from it are only valid while it lives. Thread-safety:
// each thread parses with a parser of its own, created on its first parse and
// kept until the thread ends, so parses on different threads need no lock.
#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::ast {

// The order indexes the grammar table; absence is an empty optional.
enum class SourceLanguage { TypeScript, Tsx, JavaScript, Rust, Python, Go };

inline bool is_js_family(SourceLanguage l) {
    return l == SourceLanguage::TypeScript || l == SourceLanguage::Tsx || l == SourceLanguage::JavaScript;
}

// The extension after the last "." of the last path component (either
// separator), ASCII lower-cased; none for "..", dot-names, a trailing dot or
// an extension that is not UTF-8.
std::optional<std::string> path_extension(std::string_view path);

std::optional<SourceLanguage> detect_source_language(std::string_view path);

// "TypeScript" for both TypeScript and Tsx, else the language's own name.
std::string_view language_display_name(SourceLanguage lang);

const TSLanguage* grammar_for(SourceLanguage lang);

struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using SyntaxTree = std::unique_ptr<TSTree, TreeDeleter>;

// Parses the whole text with the calling thread's parser; none when the
// grammar is refused or no tree comes back. Syntax errors are not failures:
// the tree carries error nodes.
std::optional<SyntaxTree> parse_with_thread_parser(SourceLanguage lang, std::string_view source);

// The source bytes the node covers; empty when they are not valid UTF-8 on
// their own.
std::string_view node_text(TSNode node, std::string_view source);

// The node's kind as the grammar names it.
inline std::string_view kind_of(TSNode node) { return ts_node_type(node); }
inline bool kind_is(TSNode node, std::string_view kind) { return kind_of(node) == kind; }
inline bool same_node(TSNode a, TSNode b) { return a.id == b.id && a.tree == b.tree; }

// Field child, absent as an empty optional.
std::optional<TSNode> field(TSNode node, std::string_view name);

// Children in order. Uses a tree cursor, so a node with many children is
// listed in linear time (indexed child access is not constant-time).
std::vector<TSNode> children(TSNode node);
std::vector<TSNode> named_children(TSNode node);
std::optional<TSNode> first_named_child(TSNode node);
// Every child in the field, in order (a field may hold several children).
std::vector<TSNode> field_children(TSNode node, std::string_view name);

// Ancestors of a node, root first and the parent last. Walks pass these
// explicitly, because asking the library for a parent costs time in the
// depth and the number of siblings.
using Ancestors = std::span<const TSNode>;

// The ancestors of `node` below `root`, found by descending from the root.
// For one-off questions about a single node; walks keep their own path.
std::vector<TSNode> ancestors_of(TSNode root, TSNode node);

// Document pre-order walk with an explicit path (no recursion, one cursor).
// `visit(node, ancestors)` returns whether to enter the node's children;
// `leave(node, ancestors)` runs after the subtree of every entered node.
class PreorderWalk {
public:
    explicit PreorderWalk(TSNode root);
    ~PreorderWalk();
    PreorderWalk(const PreorderWalk&) = delete;
    PreorderWalk& operator=(const PreorderWalk&) = delete;

    template <class Visit, class Leave>
    void run(Visit&& visit, Leave&& leave) {
        for (;;) {
            TSNode node = ts_tree_cursor_current_node(&cursor_);
            bool enter = visit(node, Ancestors(path_));
            if (enter && ts_tree_cursor_goto_first_child(&cursor_)) {
                path_.push_back(node);
                continue;
            }
            if (enter) leave(node, Ancestors(path_));
            for (;;) {
                if (path_.empty()) return;
                if (ts_tree_cursor_goto_next_sibling(&cursor_)) break;
                ts_tree_cursor_goto_parent(&cursor_);
                node = path_.back();
                path_.pop_back();
                leave(node, Ancestors(path_));
            }
        }
    }
    template <class Visit>
    void run(Visit&& visit) {
        run(std::forward<Visit>(visit), [](TSNode, Ancestors) {});
    }

private:
    TSTreeCursor cursor_;
    std::vector<TSNode> path_;
};

}  // namespace brenwick::ast
