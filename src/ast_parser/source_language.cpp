/*
 * Maps a path to a language, parses source text into a tree-sitter tree and supplies the node
 * lookups and cursor handling the analyses build on. A parse borrows the thread's parser, sets the
 * grammar and hands the tree to the caller. Nodes carry byte offsets and no text, so node_text
 * needs the same source that was parsed. The parser and the field name cache are both
 * thread-local, which is why neither takes a lock.
 */
#include "ast_parser/source_language.hpp"

#include <cstring>

#include <brenwick_grammars.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

std::optional<std::string> path_extension(std::string_view path) {
    // Only the last component counts, so a dot in a directory name is ignored. `src/App.TSX` gives
    // `tsx`, `archive.tar.gz` gives `gz`, and a path ending in a separator gives none.
    size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || !utf8::is_valid(ext)) return std::nullopt;
    return text::ascii_lower(ext);
}

std::optional<SourceLanguage> detect_source_language(std::string_view path) {
    struct Entry {
        std::string_view ext;
        SourceLanguage lang;
    };
    // Entries must be in lower case, because path_extension lowers the extension before the
    // comparison.
    static constexpr Entry kTable[] = {
        {"ts", SourceLanguage::TypeScript}, {"mts", SourceLanguage::TypeScript},
        {"cts", SourceLanguage::TypeScript}, {"tsx", SourceLanguage::Tsx},
        {"js", SourceLanguage::JavaScript},  {"jsx", SourceLanguage::JavaScript},
        {"mjs", SourceLanguage::JavaScript}, {"cjs", SourceLanguage::JavaScript},
        {"rs", SourceLanguage::Rust},        {"py", SourceLanguage::Python},
        {"pyw", SourceLanguage::Python},     {"go", SourceLanguage::Go},
    };
    auto ext = path_extension(path);
    if (!ext) return std::nullopt;
    for (const auto& e : kTable)
        if (e.ext == *ext) return e.lang;
    return std::nullopt;
}

std::string_view language_display_name(SourceLanguage lang) {
    switch (lang) {
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx: return "TypeScript";
        case SourceLanguage::JavaScript: return "JavaScript";
        case SourceLanguage::Rust: return "Rust";
        case SourceLanguage::Python: return "Python";
        case SourceLanguage::Go: return "Go";
    }
    return "";
}

// TypeScript and Tsx share a display name but need separate grammars: `<T>x` is a type assertion
// in one and would start a JSX element in the other.
const TSLanguage* grammar_for(SourceLanguage lang) {
    switch (lang) {
        case SourceLanguage::TypeScript: return tree_sitter_typescript();
        case SourceLanguage::Tsx: return tree_sitter_tsx();
        case SourceLanguage::JavaScript: return tree_sitter_javascript();
        case SourceLanguage::Rust: return tree_sitter_rust();
        case SourceLanguage::Python: return tree_sitter_python();
        case SourceLanguage::Go: return tree_sitter_go();
    }
    return nullptr;
}

namespace {

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// One parser per thread; `borrowed` guards against a parse re-entering the
// same thread's parser, which no analysis does.
struct ThreadParser {
    std::unique_ptr<TSParser, ParserDeleter> parser;
    bool borrowed = false;
};

thread_local ThreadParser t_parser;

// Clears the flag on every way out of the parse, the early returns included. A flag left set would
// make each later parse on this thread return nothing.
struct Borrow {
    explicit Borrow(ThreadParser& p) : cell(p) { cell.borrowed = true; }
    ~Borrow() { cell.borrowed = false; }
    ThreadParser& cell;
};

}  // namespace

std::optional<SyntaxTree> parse_with_thread_parser(SourceLanguage lang, std::string_view source) {
    ThreadParser& cell = t_parser;
    // The library takes the length as 32 bits and reports node offsets in 32 bits, so a longer
    // text would be cut short by the cast below.
    if (cell.borrowed || source.size() > UINT32_MAX) return std::nullopt;
    // Created on first use. If creation fails the pointer stays null, and the next call tries
    // again.
    if (!cell.parser) cell.parser.reset(ts_parser_new());
    if (!cell.parser) return std::nullopt;
    Borrow borrow(cell);
    // Set on each call, since one parser serves all languages and may still hold the grammar of
    // the previous file. The library refuses a grammar whose ABI version it does not support.
    if (!ts_parser_set_language(cell.parser.get(), grammar_for(lang))) return std::nullopt;
    // The null argument stands for the absent previous tree: the text is parsed in full, not
    // incrementally.
    TSTree* tree = ts_parser_parse_string_encoding(cell.parser.get(), nullptr, source.data(),
                                                   static_cast<uint32_t>(source.size()), TSInputEncodingUTF8);
    if (!tree) return std::nullopt;
    return SyntaxTree(tree);
}

std::string_view node_text(TSNode node, std::string_view source) {
    uint32_t start = ts_node_start_byte(node);
    uint32_t end = ts_node_end_byte(node);
    // Guards against a node whose range does not fit this text, which would make substr throw or
    // return the wrong length. The result is a view into `source` and must not outlive it.
    if (start > end || end > source.size()) return {};
    std::string_view text = source.substr(start, end - start);
    return utf8::is_valid(text) ? text : std::string_view{};
}

namespace {

// The library resolves a field name by comparing it with every field name of
// the grammar; the analyses ask for the same few names millions of times, so
// each thread remembers the answers. Entries are matched on the grammar and
// the name's bytes, never on the name's address.
TSFieldId field_id_of(const TSLanguage* lang, std::string_view name) {
    // One slot of a table where a colliding name simply replaces the older one. The grammar is
    // part of the key because the same field name can have different ids in two grammars. An id of
    // 0, the library's answer for an unknown name, is remembered too.
    struct Entry {
        const TSLanguage* lang = nullptr;
        char name[23] = {};
        uint8_t size = 0;
        TSFieldId id = 0;
    };
    static constexpr size_t kSlots = 256;
    thread_local Entry cache[kSlots];
    // Names over 23 bytes do not fit a slot and are looked up afresh each time. The limit also
    // keeps the length within `size`.
    if (name.size() > sizeof(Entry::name))
        return ts_language_field_id_for_name(lang, name.data(), static_cast<uint32_t>(name.size()));
    uint64_t h = 1469598103934665603ULL ^ reinterpret_cast<uintptr_t>(lang);
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // The modulo keeps only the low 8 bits, so higher bits are folded in first to let them affect
    // the choice of slot.
    Entry& e = cache[(h ^ (h >> 29)) % kSlots];
    if (e.lang == lang && e.size == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0) return e.id;
    e.lang = lang;
    e.size = static_cast<uint8_t>(name.size());
    std::memcpy(e.name, name.data(), name.size());
    e.id = ts_language_field_id_for_name(lang, name.data(), static_cast<uint32_t>(name.size()));
    return e.id;
}

}  // namespace

std::optional<TSNode> field(TSNode node, std::string_view name) {
    // Has to come first, as the grammar is read through the node's tree and a null node has none.
    if (ts_node_is_null(node)) return std::nullopt;
    TSNode child = ts_node_child_by_field_id(node, field_id_of(ts_node_language(node), name));
    if (ts_node_is_null(child)) return std::nullopt;
    return child;
}

namespace {

template <class Keep>
std::vector<TSNode> list_children(TSNode node, Keep keep) {
    std::vector<TSNode> out;
    // A leaf returns before a cursor is allocated.
    if (ts_node_child_count(node) == 0) return out;
    TSTreeCursor c = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&c)) {
        do {
            TSNode n = ts_tree_cursor_current_node(&c);
            if (keep(n)) out.push_back(n);
        } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return out;
}

}  // namespace

std::vector<TSNode> children(TSNode node) {
    return list_children(node, [](TSNode) { return true; });
}

std::vector<TSNode> named_children(TSNode node) {
    return list_children(node, [](TSNode n) { return ts_node_is_named(n); });
}

std::optional<TSNode> first_named_child(TSNode node) {
    if (ts_node_named_child_count(node) == 0) return std::nullopt;
    TSNode n = ts_node_named_child(node, 0);
    if (ts_node_is_null(n)) return std::nullopt;
    return n;
}

std::vector<TSNode> field_children(TSNode node, std::string_view name) {
    std::vector<TSNode> out;
    TSTreeCursor cur = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cur)) {
        do {
            // The field name belongs to the child's place in its parent, so it is read from the
            // cursor; it is null for a child in no field. Go's `var a, b int` yields two nodes for
            // `name`.
            const char* f = ts_tree_cursor_current_field_name(&cur);
            if (f && name == f) out.push_back(ts_tree_cursor_current_node(&cur));
        } while (ts_tree_cursor_goto_next_sibling(&cur));
    }
    ts_tree_cursor_delete(&cur);
    return out;
}

// Goes down by byte range, taking at each level the first child that is the node or covers its
// range. For a node at 10 to 14 under children at 0 to 9 and 10 to 20, it enters the second. The
// result is empty when the node is the root, and also when the descent fails.
std::vector<TSNode> ancestors_of(TSNode root, TSNode node) {
    std::vector<TSNode> path;
    TSNode current = root;
    uint32_t start = ts_node_start_byte(node);
    uint32_t end = ts_node_end_byte(node);
    TSTreeCursor c = ts_tree_cursor_new(root);
    while (!same_node(current, node)) {
        if (!ts_tree_cursor_goto_first_child(&c)) {
            path.clear();
            break;
        }
        bool found = false;
        do {
            TSNode child = ts_tree_cursor_current_node(&c);
            if (same_node(child, node) ||
                (ts_node_start_byte(child) <= start && ts_node_end_byte(child) >= end &&
                 !(ts_node_start_byte(child) == ts_node_end_byte(child) && start != end))) {
                // Prefer the exact node; otherwise a container of its range.
                found = true;
                break;
            }
        } while (ts_tree_cursor_goto_next_sibling(&c));
        if (!found) {
            path.clear();
            break;
        }
        // The parent is added only once a child has been chosen, so the node itself never ends up
        // in its own path. The cursor still stands on that child, which becomes the next level.
        path.push_back(current);
        current = ts_tree_cursor_current_node(&c);
    }
    ts_tree_cursor_delete(&c);
    return path;
}

// The cursor cannot move above the node it was made from. Siblings of `root` are not visited
// either, since run stops as soon as its path is empty.
PreorderWalk::PreorderWalk(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}

// The cursor owns heap memory that only this call releases, which is also why the class cannot be
// copied.
PreorderWalk::~PreorderWalk() { ts_tree_cursor_delete(&cursor_); }

}  // namespace brenwick::ast
