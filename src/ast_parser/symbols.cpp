/*
 * Turns a parsed source file into a list of symbol definitions, with identifier counts on request,
 * and finds the lines on which a given name occurs. One preorder walk looks up the role bits of
 * each node's kind and hands definition nodes to an examiner for the language, which works out
 * name, kind, body line, export and test flags. The examiners all report through one recording
 * step, which drops unusable names and repeats. For the JavaScript family, exported names are
 * gathered before that walk starts. The occurrence lookup is a separate walk, whose result a
 * caller can keep in an index and ask again for other names.
 */
#include "ast_parser/symbols.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "ast_parser/kind_table.hpp"
#include "ast_parser/syntax_node.hpp"
#include "ast_parser/suite_nodes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace {

bool in_list(std::string_view k, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), k) != list.end();
}

// Compares against ASCII ranges by hand, so the locale has no say. Names such as `$el` or a quoted
// method name fail here and never become symbols.
bool valid_symbol_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Tree-sitter rows start at 0 and reported lines at 1; the 1ULL also widens the sum to 64 bits.
uint64_t line_of(TSNode n) { return ts_node_start_point(n).row + 1ULL; }

// An absent node gives an empty string, which record() later refuses as a name.
std::string trimmed_text(std::optional<TSNode> n, std::string_view source) {
    return n ? std::string(utf8::trim(node_text(*n, source))) : std::string();
}

// Names a JavaScript or TypeScript module exports through module.exports,
// exports.x or export statements without a source.
std::set<std::string> module_export_set(TSNode root, std::string_view source) {
    std::set<std::string> out;
    auto add = [&](TSNode n) {
        std::string t(utf8::trim(node_text(n, source)));
        if (!t.empty()) out.insert(std::move(t));
    };
    // Only a plain identifier can refer to a declaration elsewhere in the module, so `exports.a =
    // () => 1` adds nothing.
    auto add_identifier = [&](std::optional<TSNode> n) {
        if (!n) return;
        TSNode s = strip_expression_wrappers(*n);
        if (kind_is(s, "identifier")) add(s);
    };
    // Only statements directly under the root are read; an assignment to `exports.x` inside a
    // block or function does not count.
    for (TSNode stmt : named_children(root)) {
        std::string_view k = kind_of(stmt);
        if (k == "expression_statement") {
            auto first = first_named_child(stmt);
            if (!first) continue;
            TSNode assign = strip_expression_wrappers(*first);
            if (!kind_is(assign, "assignment_expression")) continue;
            auto left = field(assign, "left");
            auto right = field(assign, "right");
            if (!left || !right || !kind_is(*left, "member_expression")) continue;
            // Without whitespace, `module . exports` compares equal to `module.exports`.
            std::string target = remove_whitespace(node_text(*left, source));
            if (target == "module.exports") {
                TSNode r = strip_expression_wrappers(*right);
                if (kind_is(r, "object")) {
                    // The set holds local names, because it is compared with declaration names:
                    // `module.exports = { a, b: c }` adds `a` and `c`, not the key `b`.
                    for (TSNode c : named_children(r)) {
                        if (kind_is(c, "shorthand_property_identifier")) add(c);
                        else if (kind_is(c, "pair")) add_identifier(field(c, "value"));
                    }
                } else if (kind_is(r, "identifier")) {
                    add(r);
                }
            } else if (target.starts_with("exports.") || target.starts_with("module.exports.")) {
                // Here too the right side counts: `exports.foo = bar` adds `bar`, not `foo`.
                add_identifier(right);
            }
        } else if (k == "export_statement" && !field(stmt, "source")) {
            for (TSNode c : named_children(stmt)) {
                if (kind_is(c, "export_clause")) {
                    for (TSNode spec : named_children(c)) {
                        if (!kind_is(spec, "export_specifier")) continue;
                        // `export { a as b }` adds `a`, the name the declaration carries inside
                        // the module.
                        auto name = field(spec, "name");
                        if (!name) name = first_named_child(spec);
                        if (name && kind_is(*name, "identifier")) add(*name);
                    }
                } else {
                    add_identifier(c);
                }
            }
            // An identifier already added as a child of the statement may turn up again as its
            // value; the set absorbs the repeat.
            add_identifier(field(stmt, "value"));
        }
    }
    return out;
}

// What an examiner has found out before record() adds the name and the line span. The examiners
// fill it by position, and the last two members are both bool, so swapping them would still
// compile and exchange the flags.
struct Candidate {
    std::string kind;
    uint64_t body_line;
    bool exported;
    bool is_test;
};

class SymbolWalker {
public:
    // With `identifier_counts`, the same walk also counts the identifiers
    // longer than two bytes, so an outline parses and walks the tree once.
    SymbolWalker(SourceLanguage lang, TSNode root, std::string_view source, bool outline,
                 IdentifierCounts* identifier_counts = nullptr)
        : lang_(lang), root_(root), source_(source), outline_(outline), counts_(identifier_counts) {
        // This has to come before the walk, since `export { a }` may stand below the declaration
        // of `a`.
        if (is_js_family(lang)) exports_ = module_export_set(root, source);
    }

    // Good for one call per walker: the result is moved out while `seen_` keeps its keys, so a
    // second run would skip the definitions already recorded and count the identifiers twice.
    std::vector<SymbolDefinition> run() {
        PreorderWalk walk(root_);
        walk.run([&](TSNode node, Ancestors anc) {
            size_t depth = anc.size();
            // Most nodes are none of the kinds below: one table lookup decides.
            const uint32_t roles = kind_flags(lang_, node);
            // Counting comes before the early return below, which leaves for nodes that are
            // neither definitions nor scopes, as a plain identifier may be.
            if (counts_ && (roles & kIdentifier)) count_identifier(node);
            // Cumulative "some ancestor is X" flags, one entry per depth.
            flags_.resize(depth + 1);
            // Preorder visits a parent before its children, and the resize has cut off deeper
            // entries from earlier subtrees, so the entry at depth - 1 belongs to this node's
            // parent.
            unsigned inherited = depth > 0 ? flags_[depth - 1] : 0u;
            if (!(roles & (kDefinition | kSymbolScope))) {
                flags_[depth] = inherited;
                return true;
            }
            std::string_view k = kind_of(node);
            flags_[depth] = inherited | own_flag(k);
            // The examiner gets the inherited flags without the node's own. A top-level Python
            // function therefore sees 0, while a function nested in it sees InFunction.
            if (roles & kDefinition) examine(node, k, anc, inherited);
            return true;
        });
        return std::move(out_);
    }

private:
    // Separate bits, so that nested scopes add up: inside a Python method both InClass and
    // InFunction are set, 4 | 8 = 12.
    enum Flag : unsigned { InImpl = 1, InTrait = 2, InClass = 4, InFunction = 8 };

    static unsigned own_flag(std::string_view k) {
        if (k == "impl_item") return InImpl;
        if (k == "trait_item") return InTrait;
        if (k == "class_definition") return InClass;
        if (k == "function_definition") return InFunction;
        return 0;
    }

    // Needs `counts_` to be set, which run() checks. The length is in bytes: `id` is skipped,
    // `idx` is counted.
    void count_identifier(TSNode node) {
        std::string_view t = node_text(node, source_);
        if (t.size() <= 2) return;
        if (auto it = counts_->find(t); it != counts_->end()) ++it->second;
        else counts_->emplace(t, 1);
    }

    uint64_t body_line(TSNode node) const {
        auto body = field(node, "body");
        return body ? line_of(*body) : line_of(node);
    }

    // Looks at direct children only, so `pub` on a struct's field does not make the struct
    // visible.
    bool has_visibility(TSNode node) const {
        for (TSNode c : children(node))
            if (kind_is(c, "visibility_modifier")) return true;
        return false;
    }

    // One memo serves every question of the walk. That fits its terms: a walker has one tree and
    // one language, and asks in document order.
    bool test_of(TSNode node, Ancestors anc, std::string_view name) {
        return is_test_function(lang_, anc, node, name, source_, &tests_);
    }

    // The one way into `out_`. The name check comes first, so a name in a key cannot contain the
    // newline that separates it from the line number.
    void record(TSNode node, const std::string& name, Candidate c) {
        if (!valid_symbol_name(name)) return;
        uint64_t start = line_of(node);
        if (!seen_.insert(name + '\n' + std::to_string(start)).second) return;
        out_.push_back({name, std::move(c.kind), start, ts_node_end_point(node).row + 1ULL, c.body_line, c.exported,
                        c.is_test});
    }

    void examine(TSNode node, std::string_view k, Ancestors anc, unsigned inherited) {
        switch (lang_) {
            case SourceLanguage::Rust: return examine_rust(node, k, anc, inherited);
            case SourceLanguage::Python: return examine_python(node, k, anc, inherited);
            case SourceLanguage::Go: return examine_go(node, k, anc);
            // TypeScript, TSX and JavaScript land here. Their examiner takes no inherited flags
            // because it reads the ancestors itself.
            default: return examine_js(node, k, anc);
        }
    }

    void examine_rust(TSNode node, std::string_view k, Ancestors anc, unsigned inherited) {
        std::string kind;
        bool function = false;
        if (k == "function_item" || k == "function_signature_item") {
            function = true;
            kind = (outline_ && (inherited & (InImpl | InTrait))) ? "method" : "fn";
        } else if (k == "struct_item") kind = "struct";
        else if (k == "enum_item") kind = "enum";
        else if (k == "trait_item") kind = "trait";
        else if (k == "type_item") kind = "type";
        else if (k == "const_item" || k == "static_item") kind = "const";
        else if (k == "macro_definition") kind = "macro";
        else return;
        // A definition node without a name field is skipped.
        auto name_node = field(node, "name");
        if (!name_node) return;
        std::string name = trimmed_text(name_node, source_);
        record(node, name,
               {kind, function ? body_line(node) : line_of(node), has_visibility(node), test_of(node, anc, name)});
    }

    void examine_python(TSNode node, std::string_view k, Ancestors anc, unsigned inherited) {
        bool function = k == "function_definition";
        if (!function && k != "class_definition") return;
        auto name_node = field(node, "name");
        if (!name_node) return;
        std::string name = trimmed_text(name_node, source_);
        // Judged by the function scope and the name alone: method `run` of class `_Hidden` counts
        // as exported, `__init__` and a function inside a function do not.
        bool exported = !(inherited & InFunction) && !name.starts_with("_");
        // A class itself is recorded as no test, even when its name starts with "Test"; functions
        // inside such a class get the flag through their ancestors.
        if (function)
            record(node, name,
                   {(inherited & InClass) ? "method" : "fn", body_line(node), exported, test_of(node, anc, name)});
        else
            record(node, name, {"class", body_line(node), exported, false});
    }

    void examine_go(TSNode node, std::string_view k, Ancestors anc) {
        std::string kind;
        bool function = false;
        if (k == "function_declaration") kind = "fn", function = true;
        else if (k == "method_declaration") kind = "method", function = true;
        else if (k == "type_spec" || k == "type_alias") kind = "type";
        else if (k == "const_spec") kind = "const";
        else if (k == "var_spec") {
            // Top-level only; grouped var blocks put the specs in a list.
            size_t n = anc.size();
            // For `var x int` the ancestors are source_file and var_declaration, so the file is at
            // n - 2. In a grouped block var_spec_list comes between, which moves it to n - 3. The
            // size checks keep the unsigned indexes from wrapping.
            bool top = (n >= 2 && kind_is(anc[n - 2], "source_file")) ||
                       (n >= 3 && kind_is(anc[n - 1], "var_spec_list") && kind_is(anc[n - 3], "source_file"));
            if (!top) return;
            kind = "var";
        } else return;
        auto name_node = field(node, "name");
        if (!name_node) return;
        std::string name = trimmed_text(name_node, source_);
        // The empty check guards `name[0]`. An ASCII test is enough, as record() refuses names
        // with other letters.
        bool exported = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
        // The test question is put for functions and methods only, so a type called `TestServer`
        // is not flagged while a function of that name is.
        record(node, name,
               {kind, function ? body_line(node) : line_of(node), exported,
                function && test_of(node, anc, name)});
    }

    bool in_exports(const std::string& name) const { return exports_.contains(name); }

    // Decides from one or two levels above the declaration. `export function f` has the export
    // statement as its parent, `export declare function f` has it one level higher, and a plain
    // top-level declaration depends on the gathered export names. A declaration in a function body
    // gets false.
    bool declaration_exported(Ancestors anc, size_t index, const std::string& name) const {
        // `index` is the position of the declaration in `anc` (or anc.size()
        // for the node being examined).
        if (index == 0) return false;
        TSNode parent = anc[index - 1];
        // Empty when the parent is the root, where index - 2 would wrap around.
        std::optional<TSNode> grand = index >= 2 ? std::optional<TSNode>(anc[index - 2]) : std::nullopt;
        if (kind_is(parent, "export_statement")) return true;
        if (kind_is(parent, "ambient_declaration") && grand && kind_is(*grand, "export_statement")) return true;
        if (kind_is(parent, "program") ||
            (kind_is(parent, "ambient_declaration") && grand && kind_is(*grand, "program")))
            return in_exports(name);
        return false;
    }

    // A method is exported when its own name and modifiers allow it and the class, interface or
    // object holding it is exported.
    bool method_exported(TSNode node, Ancestors anc, const std::string& name) const {
        if (name.starts_with("#") || name.starts_with("_")) return false;
        for (TSNode c : children(node)) {
            if (!kind_is(c, "accessibility_modifier")) continue;
            std::string_view t = utf8::trim(node_text(c, source_));
            if (t == "private" || t == "protected") return false;
        }
        // Goes from the nearest ancestor outwards, and the first kind that settles the matter ends
        // the search. A class is thus judged before anything around it, and an object built inside
        // a function is local.
        for (size_t i = anc.size(); i-- > 0;) {
            std::string_view k = kind_of(anc[i]);
            if (in_list(k, {"program", "arrow_function", "function_expression", "generator_function",
                            "function_declaration", "generator_function_declaration"}))
                return false;
            // Reached without a named holder in between, as for the methods of `export default {
            // run() {} }`.
            if (k == "export_statement") return true;
            // `i` is the position of the holder itself, which is what declaration_exported
            // expects.
            if (k == "class_declaration" || k == "abstract_class_declaration" || k == "interface_declaration")
                return declaration_exported(anc, i, trimmed_text(field(anc[i], "name"), source_));
            if (k == "variable_declarator") {
                std::string decl_name = trimmed_text(field(anc[i], "name"), source_);
                if (i < 2) return false;
                // For `const api = { run() {} }` the declarator has its declaration at i - 1 and
                // the program at i - 2, so `run` is exported exactly when `api` is in the export
                // set.
                TSNode g = anc[i - 2];
                if (kind_is(g, "export_statement")) return true;
                if (kind_is(g, "program")) return in_exports(decl_name);
                return false;
            }
        }
        return false;
    }

    void examine_js(TSNode node, std::string_view k, Ancestors anc) {
        auto name_node = field(node, "name");
        if (!name_node) return;
        std::string name = trimmed_text(name_node, source_);
        // One past the last ancestor, so that declaration_exported takes this node's own parent at
        // index - 1.
        size_t self = anc.size();
        bool test = test_of(node, anc, name);
        if (in_list(k, {"function_declaration", "generator_function_declaration", "function_signature"})) {
            record(node, name, {"fn", body_line(node), declaration_exported(anc, self, name), test});
        } else if (k == "class_declaration" || k == "abstract_class_declaration") {
            record(node, name, {"class", line_of(node), declaration_exported(anc, self, name), false});
        } else if (k == "enum_declaration") {
            record(node, name, {"enum", line_of(node), declaration_exported(anc, self, name), false});
        } else if (k == "interface_declaration") {
            record(node, name, {"interface", line_of(node), declaration_exported(anc, self, name), false});
        } else if (k == "type_alias_declaration") {
            record(node, name, {"type", line_of(node), declaration_exported(anc, self, name), false});
        } else if (k == "method_definition" || k == "method_signature") {
            // A constructor is not listed as a symbol of its own.
            if (name == "constructor") return;
            record(node, name, {"method", body_line(node), method_exported(node, anc, name), test});
        } else if (k == "variable_declarator") {
            // Destructuring such as `const { a, b } = x` has a pattern instead of an identifier
            // and is left out. The size check protects the grandparent access below.
            if (!kind_is(*name_node, "identifier") || anc.size() < 2) return;
            size_t n = anc.size();
            // The parent is the declaration statement, so what matters starts one level above.
            // `export const f = ...` has the export statement here and the program in `h`;
            // `declare const x` has ambient_declaration here and the program in `h`.
            TSNode g = anc[n - 2];
            std::optional<TSNode> h = n >= 3 ? std::optional<TSNode>(anc[n - 3]) : std::nullopt;
            bool g_ambient = kind_is(g, "ambient_declaration");
            bool top = kind_is(g, "export_statement") || kind_is(g, "program") ||
                       (g_ambient && h && (kind_is(*h, "export_statement") || kind_is(*h, "program")));
            // Variables inside functions and blocks stop here.
            if (!top) return;
            bool direct = kind_is(g, "export_statement") || (g_ambient && h && kind_is(*h, "export_statement"));
            bool program = kind_is(g, "program") || (g_ambient && h && kind_is(*h, "program"));
            bool exported = direct || (program && in_exports(name));
            auto value = field(node, "value");
            // A variable holding a function is listed as "fn" whether exported or not. Any other
            // variable is listed only when exported, so a private `const limit = 5` leaves no
            // entry.
            if (value && in_list(kind_of(*value), {"function_expression", "generator_function", "arrow_function"})) {
                // The body belongs to the function value, not to the declarator. For `() => 1` it
                // is the expression after the arrow.
                auto body = field(*value, "body");
                record(node, name, {"fn", body ? line_of(*body) : line_of(node), exported, test});
            } else if (exported) {
                record(node, name, {"const", line_of(node), exported, test});
            }
        }
    }

    SourceLanguage lang_;
    // Node and source text are borrowed: the tree and the buffer must outlive the walker.
    TSNode root_;
    std::string_view source_;
    bool outline_;
    // Not owned; null when no counts are wanted.
    IdentifierCounts* counts_;
    TestCodeMemo tests_;
    std::set<std::string> exports_;
    // Indexed by depth and valid along the path to the current node only.
    std::vector<unsigned> flags_;
    std::unordered_set<std::string> seen_;
    std::vector<SymbolDefinition> out_;
};

}  // namespace

std::vector<SymbolDefinition> collect_symbol_definitions(SourceLanguage lang, TSNode root, std::string_view source,
                                                         bool outline) {
    return SymbolWalker(lang, root, source, outline).run();
}

std::optional<std::vector<SymbolDefinition>> tree_symbol_definitions(std::string_view path, std::string_view source) {
    auto lang = detect_source_language(path);
    if (!lang) return std::nullopt;
    auto tree = parse_with_thread_parser(*lang, source);
    if (!tree) return std::nullopt;
    // The definitions own their strings, so they stay usable after the tree is freed on return.
    return collect_symbol_definitions(*lang, ts_tree_root_node(tree->get()), source, false);
}

std::optional<FileOutline> outline_file_symbols(std::string_view path, std::string_view source) {
    auto lang = detect_source_language(path);
    if (!lang) return std::nullopt;
    auto tree = parse_with_thread_parser(*lang, source);
    if (!tree) return std::nullopt;
    TSNode root = ts_tree_root_node(tree->get());
    FileOutline out;
    // The walk fills the counts through the pointer while run() returns the definitions, so both
    // come from one pass.
    out.definitions = SymbolWalker(*lang, root, source, true, &out.identifier_counts).run();
    return out;
}


std::optional<std::vector<SymbolOccurrence>> find_definition_in_file(std::string_view path, std::string_view source,
                                                                     std::string_view symbol, OccurrenceIndex* index) {
    OccurrenceIndex scratch;
    OccurrenceIndex& ix = index ? *index : scratch;
    if (!ix.filled || ix.path != path || ix.source.data() != source.data() || ix.source.size() != source.size()) {
        // Everything is dropped first, because the old keys and lines are views into the previous
        // text.
        ix = OccurrenceIndex();
        // Set before parsing, so a failed parse is remembered too: later calls for the same path
        // and text return none without trying again.
        ix.filled = true;
        ix.path = std::string(path);
        ix.source = source;
        auto lang = detect_source_language(path);
        auto tree = lang ? parse_with_thread_parser(*lang, source) : std::nullopt;
        if (tree) {
            ix.parsed = true;
            PreorderWalk walk(ts_tree_root_node(tree->get()));
            walk.run([&](TSNode node, Ancestors anc) {
                const uint32_t roles = kind_flags(*lang, node);
                // Returning false keeps the walk out of the node's children, so words inside
                // strings and comments are not indexed.
                if (roles & kLiteralOrComment) return false;
                if (!(roles & kIdentifier)) return true;
                bool definition = false;
                // Only the name field of a definition node makes a use a definition. In `fn run(x:
                // T)` that is `run`; the others are plain uses.
                if (!anc.empty() && (kind_flags(*lang, anc.back()) & kDefinition)) {
                    auto name = field(anc.back(), "name");
                    definition = name && same_node(*name, node);
                }
                // Leaves come in document order, so a line's uses are adjacent.
                auto& uses = ix.uses[node_text(node, source)];
                const uint64_t line = line_of(node);
                if (uses.empty() || uses.back().line != line) uses.push_back({line});
                (definition ? uses.back().definition : uses.back().other) = true;
                return true;
            });
            ix.lines = text::split_lines(source);
        }
    }
    if (!ix.parsed) return std::nullopt;
    std::vector<SymbolOccurrence> out;
    auto found = ix.uses.find(symbol);
    // An empty list means the file was parsed but the name does not occur; none is kept for files
    // without a tree.
    if (found == ix.uses.end()) return out;
    for (const auto& use : found->second) {
        // Lines start at 1, so the subtraction cannot wrap; a line beyond the split text gives an
        // empty string.
        std::string text = use.line - 1 < ix.lines.size() ? std::string(utf8::trim(ix.lines[use.line - 1])) : "";
        // A line that also uses the name otherwise is not a definition line: `fn run() { run() }`
        // on a single line yields false.
        out.push_back({std::move(text), use.line, use.definition && !use.other});
    }
    return out;
}

}  // namespace brenwick::ast
