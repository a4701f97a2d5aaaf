/*
 * Walks a scope once with a stack of frames: one for the root and one for each nested function
 * open at that point. Binding and mutation nodes enter names in the sets of the top frame. When
 * the walk leaves a function, its frame is settled into named or anonymous facts, and writes to
 * names it does not bind pass to the frame below. Kills are applied only when a frame is settled,
 * so they win over bindings wherever either stands in the text. The root frame is settled last,
 * after the walk.
 */
#include "ast_parser/scope_facts.hpp"

#include <algorithm>

#include "ast_parser/kind_table.hpp"
#include "ast_parser/syntax_node.hpp"
#include "ast_parser/suite_nodes.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

// Rust closures, Python lambdas and Go function literals are not listed, so a write inside one
// counts for the function around it. A kind added here gets a frame, and facts of its own, only if
// kind_flags reports it as kScopeFunction too.
bool is_scope_function_kind(SourceLanguage lang, std::string_view k) {
    switch (lang) {
        case SourceLanguage::Rust: return k == "function_item";
        case SourceLanguage::Python: return k == "function_definition";
        case SourceLanguage::Go: return k == "function_declaration" || k == "method_declaration";
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx:
        case SourceLanguage::JavaScript:
            return k == "function_declaration" || k == "generator_function_declaration" ||
                   k == "function_expression" || k == "generator_function" || k == "arrow_function" ||
                   k == "method_definition";
    }
    return false;
}

// In Go both sides of `n = 5` are lists with one child and come back as `n` and `5`, while `a, b`
// has two children and stays a list.
TSNode unwrap_single_expression_list(TSNode node) {
    if (kind_is(node, "expression_list") && ts_node_named_child_count(node) == 1) {
        if (auto c = first_named_child(node)) return *c;
    }
    return node;
}

namespace {

// The working state of one scope while its subtree is walked.
struct Frame {
    TSNode node{};
    BindingMap nonzero;
    BindingMap nonempty;
    // A name may sit in several sets at once. `assigned` holds names this scope binds, `outer`
    // those it declares global or nonlocal, and `modified` those it writes whoever owns them; the
    // kill sets name the facts that finalize drops.
    NameSet assigned, outer, number_kills, collection_kills, modified;
};

// Gives a name only for a plain identifier, with or without parentheses. For `(items)` the result
// is `items`, for `a.items` there is none, so a change to a member is not charged to the object
// holding it.
std::optional<std::string> identifier_name(std::optional<TSNode> node, std::string_view source) {
    if (!node) return std::nullopt;
    TSNode n = unwrap_parentheses(*node);
    if (!kind_is(n, "identifier")) return std::nullopt;
    return remove_whitespace(node_text(n, source));
}

// An instance serves a single run: frames, path entries and results build up during the walk, and
// run moves the results out at the end.
class ScopeWalker {
public:
    // Without a list to fill, `wanted_` becomes zero, which keeps track from being called and the
    // null pointer from being followed.
    ScopeWalker(SourceLanguage lang, std::string_view source, uint32_t wanted, SetAsideNodes* set_aside)
        : lang_(lang), source_(source), wanted_(set_aside ? wanted : 0), set_aside_(set_aside) {}

    ScopeFacts run(TSNode scope, bool is_file_root) {
        PreorderWalk walk(scope);
        walk.run(
            [&](TSNode node, Ancestors anc) {
                uint32_t flags = kind_flags(lang_, node);
                // Must see each visited node, wanted or not, and so comes before the returns
                // below: track keeps one slot for each level of the path.
                if (wanted_) track(node, anc, flags & wanted_);
                // The root is handled before the function test, so a scope that is itself a
                // function gets one frame and not two.
                if (anc.empty()) {
                    open_frame(node, !is_file_root);
                    return true;
                }
                if (flags & kScopeFunction) {
                    open_frame(node, true);
                    return true;
                }
                if (flags & kBindingCandidate) examine(node, anc);
                return true;
            },
            [&](TSNode node, Ancestors anc) {
                // The size test keeps the root frame on the stack when the scope node is left; run
                // settles that one itself, as it has no parent frame to report to.
                if (frames_.size() > 1 && same_node(frames_.back().node, node)) close_function(anc);
            });
        ScopeFacts out;
        // Each nested function has been closed by the time the walk ends, so the last frame left
        // is the root's.
        Frame& root = frames_.back();
        finalize(root, out, out.modified_outer_names);
        out.functions = std::move(functions_);
        out.anonymous_functions = std::move(anonymous_);
        return out;
    }

private:
    // Keeps the entry index of each node on the current path once it has
    // been set aside; a wanted node sets aside the part of its path not
    // already kept, so shared ancestors are stored once.
    void track(TSNode node, Ancestors anc, bool wanted) {
        // Differs from kNoParent, so a slot not yet stored cannot be mistaken for the parent mark
        // of the root.
        constexpr uint32_t kUnkept = UINT32_MAX - 1;
        // Cuts off the slots of the subtree just left. What remains matches `anc` level by level,
        // and the node's own slot follows.
        path_entries_.resize(anc.size());
        path_entries_.push_back(kUnkept);
        if (!wanted) return;
        // Storing a node stores its whole path, so the kept slots form a prefix and a scan from
        // the end finds where they stop. If root, A and B are stored as 0, 1 and 2 for a wanted B,
        // a wanted sibling C adds only entry 3, with parent 1.
        size_t first = path_entries_.size();
        while (first > 0 && path_entries_[first - 1] == kUnkept) --first;
        for (size_t i = first; i < path_entries_.size(); ++i) {
            uint32_t parent = i == 0 ? SetAsideNodes::kNoParent : path_entries_[i - 1];
            path_entries_[i] = static_cast<uint32_t>(set_aside_->entries.size());
            set_aside_->entries.push_back({i < anc.size() ? anc[i] : node, parent});
        }
        set_aside_->sites.push_back(path_entries_.back());
    }

    void open_frame(TSNode node, bool is_function) {
        Frame f;
        f.node = node;
        if (is_function) {
            NameSet params;
            collect_parameter_names(node, params, source_);
            // A caller may pass any value, so a parameter starts out killed for numbers and
            // collections. Counting it as assigned keeps writes to it from being reported as
            // changes to an outer name.
            for (const auto& p : params) {
                f.assigned.insert(p);
                f.number_kills.insert(p);
                f.collection_kills.insert(p);
            }
        }
        frames_.push_back(std::move(f));
    }

    static void finalize(Frame& f, BindingCollections& out, NameSet& modified_outer) {
        // Has to come before the test of `modified`. In a Python function with `global n` and `n =
        // 0`, `n` must not count as the function's own, or the write would never reach the outer
        // scope.
        for (const auto& o : f.outer) f.assigned.erase(o);
        for (const auto& m : f.modified)
            if (!f.assigned.contains(m)) modified_outer.insert(m);
        out.nonzero_bindings = std::move(f.nonzero);
        out.nonempty_bindings = std::move(f.nonempty);
        // The kills run after the bindings have been moved in, so a name bound to 5 and later
        // changed ends up in `invalidated_numbers` and not in `nonzero_bindings`.
        for (const auto& n : f.number_kills) {
            out.nonzero_bindings.erase(n);
            out.invalidated_numbers.insert(n);
        }
        for (const auto& n : f.collection_kills) {
            out.nonempty_bindings.erase(n);
            out.invalidated_collections.insert(n);
        }
    }

    void close_function(Ancestors anc) {
        // The frame is moved out before the pop destroys its slot, and the parent is looked up
        // only after the pop, when it has become the top.
        Frame inner = std::move(frames_.back());
        frames_.pop_back();
        Frame& parent = frames_.back();
        BindingCollections collections;
        NameSet modified_outer;
        finalize(inner, collections, modified_outer);

        std::string name;
        if (auto n = field(inner.node, "name")) name = std::string(utf8::trim(node_text(*n, source_)));
        // A JavaScript or TypeScript function without a name of its own takes one from its direct
        // parent: `const f = () => 1` and `{ f: () => 1 }` both give `f`. A callback passed as an
        // argument finds neither parent kind and stays anonymous.
        if (name.empty() && is_js_family(lang_) && !anc.empty()) {
            TSNode p = anc.back();
            if (kind_is(p, "variable_declarator")) {
                if (auto n = field(p, "name")) name = std::string(utf8::trim(node_text(*n, source_)));
            } else if (kind_is(p, "pair")) {
                if (auto k = field(p, "key")) name = std::string(utf8::trim(node_text(*k, source_)));
            }
        }
        uint32_t start = ts_node_start_byte(inner.node);
        uint32_t end = ts_node_end_byte(inner.node);
        if (!name.empty()) {
            // A definition called `len` can hide the builtin of these languages, so the name is
            // killed in the enclosing frame. Entering it in `modified` carries the kill further
            // out when that frame closes, unless the frame binds `len` itself.
            if ((lang_ == SourceLanguage::Python || lang_ == SourceLanguage::Go) && name == "len") {
                parent.number_kills.insert("len");
                parent.collection_kills.insert("len");
                parent.modified.insert("len");
            }
            FunctionFacts f;
            static_cast<BindingCollections&>(f) = std::move(collections);
            f.name = name;
            f.node_id = inner.node.id;
            f.node = inner.node;
            f.line = ts_node_start_point(inner.node).row + 1ULL;
            f.start_byte = start;
            f.end_byte = end;
            f.is_test = is_test_function(lang_, anc, inner.node, name, source_, &tests_);
            functions_.push_back(std::move(f));
        } else {
            AnonymousFunctionFacts a;
            static_cast<BindingCollections&>(a) = std::move(collections);
            a.node_id = inner.node.id;
            a.node = inner.node;
            a.start_byte = start;
            a.end_byte = end;
            anonymous_.push_back(std::move(a));
        }
        // A nested Rust `fn` cannot capture the locals of the function around it, so a write
        // inside it says nothing about a name of the same spelling outside.
        if (lang_ != SourceLanguage::Rust) {
            // Entering the name in the parent's `modified` as well lets it climb one frame at each
            // close, until it meets a frame that has it in `assigned`.
            for (const auto& m : modified_outer) {
                parent.number_kills.insert(m);
                parent.collection_kills.insert(m);
                parent.modified.insert(m);
            }
        }
    }

    NameSet identifiers(std::optional<TSNode> node) const {
        NameSet names;
        if (node) collect_identifier_names(*node, source_, names);
        return names;
    }

    // Works on the innermost open frame, so a binding belongs to the closest function around it,
    // or to the root scope when none is open.
    void bind(TSNode stmt, Ancestors anc, std::string_view name, std::optional<TSNode> value) {
        Frame& f = frames_.back();
        record_binding(lang_, stmt, anc, f.node, name, value, f.nonzero, f.nonempty, f.assigned, f.number_kills,
                       f.collection_kills, source_);
    }

    // Bits to combine for mark: B puts the name in `assigned`, K in both kill sets, Kc only in the
    // collection one, M in `modified` and O in `outer`. A pattern that declares names uses B | K,
    // and a write to an existing name M | K.
    enum Mark : unsigned { B = 1, K = 2, Kc = 4, M = 8, O = 16 };

    void mark(std::string_view name, unsigned what) {
        if (name.empty()) return;
        Frame& f = frames_.back();
        std::string n(name);
        if (what & B) f.assigned.insert(n);
        if (what & K) {
            f.number_kills.insert(n);
            f.collection_kills.insert(n);
        }
        if (what & Kc) f.collection_kills.insert(n);
        if (what & M) f.modified.insert(n);
        if (what & O) f.outer.insert(n);
    }

    void mark_all(const NameSet& names, unsigned what) {
        for (const auto& n : names) mark(n, what);
    }

    // Removing elements can empty a collection but leaves a number alone, hence Kc and not K. A
    // receiver that is not a plain identifier marks nothing.
    void mark_receiver(std::optional<TSNode> receiver) {
        if (auto n = identifier_name(receiver, source_)) mark(*n, M | Kc);
    }

    // One chain serves the grammars of all languages, told apart by node kind; `lang_` is
    // consulted only where a shared kind needs different treatment. Bindings with one name and a
    // readable value go to bind, other forms only mark names.
    void examine(TSNode node, Ancestors anc) {
        std::string_view k = kind_of(node);
        bool python = lang_ == SourceLanguage::Python;
        if (k == "var_spec" || k == "const_spec" || k == "const_item") {
            std::vector<TSNode> names = field_children(node, "name");
            std::optional<TSNode> value = field(node, "value");
            // Go wraps the value in a list: `var n = 5` is reduced to `5`, while a list of several
            // values offers no single value to judge and is dropped.
            if (value && kind_is(*value, "expression_list")) {
                if (ts_node_named_child_count(*value) == 1)
                    value = first_named_child(*value);
                else
                    value.reset();
            }
            if (names.size() == 1 && kind_is(names[0], "identifier")) {
                bind(node, anc, remove_whitespace(node_text(names[0], source_)), value);
            } else {
                // With several names, as in `var a, b = 1, 2`, values are not paired with names;
                // each name is bound here with its facts killed.
                for (TSNode n : names) mark_all(identifiers(n), B | K);
            }
        } else if (k == "static_item") {
            auto name = field(node, "name");
            if (name && kind_is(*name, "identifier"))
                bind(node, anc, remove_whitespace(node_text(*name, source_)), field(node, "value"));
        } else if (k == "let_declaration" || k == "variable_declarator") {
            // A destructuring pattern such as `let (a, b) = pair` takes the last branch: its names
            // are bound here, but nothing is claimed about their values.
            auto pattern = field(node, k == "let_declaration" ? "pattern" : "name");
            if (!pattern) return;
            if (kind_is(*pattern, "identifier"))
                bind(node, anc, remove_whitespace(node_text(*pattern, source_)), field(node, "value"));
            else
                mark_all(identifiers(pattern), B | K);
        } else if (k == "short_var_declaration") {
            auto left = field(node, "left");
            auto right = field(node, "right");
            if (!left || !right) return;
            // Empty for a list that does not hold exactly one item. `n := 5` therefore reaches
            // bind, while `n, err := f()` only marks both names.
            auto single = [](TSNode list) -> std::optional<TSNode> {
                if (!kind_is(list, "expression_list")) return list;
                if (ts_node_named_child_count(list) != 1) return std::nullopt;
                return first_named_child(list);
            };
            auto l = single(*left);
            auto r = single(*right);
            if (l && r && kind_is(*l, "identifier"))
                bind(node, anc, remove_whitespace(node_text(*l, source_)), r);
            else
                mark_all(identifiers(left), B | K);
        } else if (k == "assignment" || k == "augmented_assignment" || k == "assignment_statement" ||
                   k == "assignment_expression" || k == "compound_assignment_expr" ||
                   k == "augmented_assignment_expression") {
            auto left = field(node, "left");
            if (!left) return;
            TSNode target = unwrap_single_expression_list(*left);
            std::string_view tk = kind_of(target);
            // A plain assignment in Python also creates the name, so it binds. In the other
            // languages it writes a name declared elsewhere, which may belong to an outer scope.
            bool python_assignment = python && k == "assignment";
            if (tk == "identifier") {
                std::string name = remove_whitespace(node_text(target, source_));
                if (python_assignment) {
                    auto right = field(node, "right");
                    std::optional<TSNode> value;
                    if (right) value = unwrap_single_expression_list(*right);
                    bind(node, anc, name, value);
                    // Matters when the name is declared global or nonlocal: finalize takes it out
                    // of `assigned`, and this mark then reports the write outward.
                    mark(name, M);
                } else {
                    mark(name, M | K);
                }
            } else if (tk == "member_expression") {
                // Covers writes such as `items.length = 0`, which can empty an array without
                // calling a method on it.
                mark_receiver(field(target, "object"));
            } else if (python && tk == "subscript") {
                // A slice assignment such as `xs[1:3] = []` can remove elements, so the receiver
                // is marked. `xs[0] = v` never shrinks the collection and marks nothing.
                bool sliced = false;
                for (TSNode c : named_children(target))
                    if (kind_is(c, "slice")) sliced = true;
                if (sliced) mark_receiver(field(target, "value"));
            } else {
                NameSet names = identifiers(target);
                mark_all(names, (python_assignment ? B : 0u) | M | K);
            }
        } else if (k == "for_statement" || k == "for_in_clause" || k == "range_clause" || k == "for_in_statement") {
            auto left = field(node, "left");
            if (!left) return;
            // Decides between a new name and a write to an existing one. `for i := range xs` gives
            // B | K, while `for i = range xs` gives M | K and can reach the outer scope; in
            // JavaScript the keyword `let`, `var` or `const` makes the difference.
            bool declared = false;
            if (k == "for_in_clause") {
                declared = true;
            } else if (k == "for_statement") {
                // Only Python's `for` loop binds its target without a keyword. Loops of the form
                // `for (init; test; step)` have no `left` field and have returned above.
                declared = python;
            } else {
                for (TSNode c : children(node)) {
                    std::string_view t = utf8::trim(node_text(c, source_));
                    if (k == "range_clause" ? t == ":=" : (t == "let" || t == "var" || t == "const")) declared = true;
                }
            }
            mark_all(identifiers(left), (declared ? B : M) | K);
        } else if (k == "for_expression" || k == "let_condition") {
            mark_all(identifiers(field(node, "pattern")), B | K);
        } else if (k == "catch_clause") {
            mark_all(identifiers(field(node, "parameter")), B | K);
        } else if (k == "match_pattern" || k == "as_pattern_target") {
            mark_all(identifiers(node), B | K);
        } else if (k == "named_expression") {
            // The value of `(n := 5)` is not examined, so `n` is killed even for a literal; M lets
            // the write travel outward if the name is declared global or nonlocal.
            mark_all(identifiers(field(node, "name")), B | M | K);
        } else if (k == "global_statement" || k == "nonlocal_statement") {
            mark_all(identifiers(node), O | K);
        } else if (k == "delete_statement") {
            for (TSNode c : named_children(node)) {
                // `del xs[0]` shortens the collection but keeps the name, so only its collection
                // fact goes. `del xs` ends the name's binding and kills both facts.
                if (kind_is(c, "subscript"))
                    mark_receiver(field(c, "value"));
                else
                    mark_all(identifiers(c), M | K);
            }
        } else if (k == "update_expression" || k == "inc_statement" || k == "dec_statement") {
            for (TSNode c : named_children(node)) {
                if (kind_is(c, "identifier"))
                    mark(remove_whitespace(node_text(c, source_)), M | K);
                else if (kind_is(c, "member_expression"))
                    mark_receiver(field(c, "object"));
            }
        } else if (k == "reference_expression") {
            // After `&mut n` the holder of the reference can store any value, so both facts about
            // `n` are given up. A shared `&n` marks nothing.
            bool mut = false;
            for (TSNode c : children(node))
                if (kind_is(c, "mutable_specifier")) mut = true;
            if (mut)
                if (auto n = identifier_name(field(node, "value"), source_)) mark(*n, M | K);
        } else if (k == "call" || k == "call_expression") {
            examine_mutation_call(node);
        }
    }

    // The shape of the callee picks the method list: `attribute` is Python's, `field_expression`
    // Rust's and the last two JavaScript's. Other callees, among them plain function calls, mark
    // nothing.
    void examine_mutation_call(TSNode call) {
        auto fn = field(call, "function");
        if (!fn) return;
        std::string_view fk = kind_of(*fn);
        // The lists name methods that can take elements out. Methods that only add, such as
        // `append` or `push`, cannot empty a collection and are left out.
        static constexpr std::string_view kPython[] = {"pop", "popitem", "clear", "remove", "discard"};
        static constexpr std::string_view kRust[] = {"pop",    "clear",       "remove",      "pop_if",
                                                     "truncate", "drain",     "retain",      "retain_mut",
                                                     "swap_remove", "resize", "resize_with", "split_off"};
        static constexpr std::string_view kJs[] = {"pop", "clear", "shift", "splice"};
        auto listed = [](std::span<const std::string_view> list, std::string_view m) {
            return std::find(list.begin(), list.end(), m) != list.end();
        };
        std::optional<TSNode> receiver;
        std::string_view method;
        std::span<const std::string_view> list;
        if (fk == "attribute") {
            receiver = field(*fn, "object");
            auto m = field(*fn, "attribute");
            if (!m) return;
            method = utf8::trim(node_text(*m, source_));
            list = kPython;
        } else if (fk == "field_expression") {
            receiver = field(*fn, "value");
            auto m = field(*fn, "field");
            if (!m) return;
            method = utf8::trim(node_text(*m, source_));
            list = kRust;
        } else if (fk == "member_expression" || fk == "subscript_expression") {
            receiver = field(*fn, "object");
            auto m = field(*fn, fk == "member_expression" ? "property" : "index");
            if (!m) return;
            method = utf8::trim(node_text(*m, source_));
            if (fk == "subscript_expression") {
                // Strips the quotes of a computed access, so that `items["pop"]()` is matched like
                // `items.pop()`.
                while (!method.empty() && (method.front() == '"' || method.front() == '\'' || method.front() == '`'))
                    method.remove_prefix(1);
                while (!method.empty() && (method.back() == '"' || method.back() == '\'' || method.back() == '`'))
                    method.remove_suffix(1);
            }
            list = kJs;
        } else {
            return;
        }
        if (listed(list, method)) mark_receiver(receiver);
    }

    SourceLanguage lang_;
    std::string_view source_;
    TestCodeMemo tests_;
    std::vector<Frame> frames_;
    std::vector<FunctionFacts> functions_;
    std::vector<AnonymousFunctionFacts> anonymous_;
    uint32_t wanted_;
    SetAsideNodes* set_aside_;
    std::vector<uint32_t> path_entries_;
};

}  // namespace

ScopeFacts collect_scope_facts(SourceLanguage lang, TSNode scope, std::string_view source, bool is_file_root,
                               uint32_t wanted, SetAsideNodes* set_aside) {
    // A new walker for each call keeps scopes apart. Entries are appended to `set_aside`, with
    // indexes counted from its current size.
    return ScopeWalker(lang, source, wanted, set_aside).run(scope, is_file_root);
}

}  // namespace brenwick::ast
