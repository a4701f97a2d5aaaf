#include "ast_parser/hazard_scan.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ast_parser/binding_facts.hpp"
#include "ast_parser/collection_values.hpp"
#include "ast_parser/guards.hpp"
#include "ast_parser/kind_table.hpp"
#include "ast_parser/scope_facts.hpp"
#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace {

using audit::AuditOutcome;
using audit::SymbolAuditFinding;

enum class Rule { Division, DynamicCode, Unwrap, Open, IndexAccess };

struct RuleTexts {
    std::string_view reason;
    std::string_view boundary;
    std::string_view recommendation;
    std::string_view counterexample;  // "{}" is the function name; empty for none
};

const RuleTexts& texts_of(Rule rule) {
    static const RuleTexts kTexts[] = {
        {"Potential ZeroDivisionError / division without explicit zero check", "divisor == 0",
         "Guard divisor against 0 before dividing", "assert {}(1, 0) handles zero divisor safely"},
        {"Dynamic code execution hazard via eval()/Function()", "untrusted dynamic code evaluation",
         "Replace eval()/new Function() with explicit parser or static lookup", ""},
        {"Unhandled Rust panic hazard via .unwrap()", "None / Err panic",
         "Propagate Result/Option or use unwrap_or_default()", ""},
        {"Resource leak hazard: open() called outside 'with' context manager", "unclosed file descriptor on exception",
         "Wrap open() inside a 'with open(...) as f:' block", ""},
        {"Potential IndexError / unchecked index access on potentially empty collection", "len(collection) == 0",
         "Guard collection against empty state before indexing", "assert {}([]) handles empty collection safely"},
    };
    return kTexts[static_cast<int>(rule)];
}

SymbolAuditFinding make_finding(Rule rule, std::string_view function_name, uint64_t line) {
    const RuleTexts& t = texts_of(rule);
    SymbolAuditFinding f;
    f.function_name = std::string(function_name);
    f.line_number = line;
    f.report.outcome = AuditOutcome::vulnerable_because(std::string(t.reason));
    f.report.flagged_boundaries.emplace_back(t.boundary);
    f.report.recommendations.emplace_back(t.recommendation);
    if (!t.counterexample.empty()) {
        std::string c(t.counterexample);
        c.replace(c.find("{}"), 2, function_name);
        f.counterexample_test = std::move(c);
    }
    return f;
}

SymbolAuditFinding clean_entry(std::string_view name, uint64_t line) {
    SymbolAuditFinding f;
    f.function_name = std::string(name);
    f.line_number = line;
    return f;
}

bool lies_within(TSNode n, uint32_t start, uint32_t end) {
    return ts_node_start_byte(n) >= start && ts_node_end_byte(n) <= end;
}

bool nonzero_or_nan(double v) { return v != 0 || std::isnan(v); }

// One enclosing scope on the walk's stack: a named function (index into the
// sorted list) or an unnamed one.
struct OpenScope {
    const BindingCollections* collections;
    TSNode node;
    bool named;
    size_t function_index;  // valid when named
    // Position in the stack of the innermost named function at or below this
    // entry, or -1: the enclosing function of a node is found in O(1).
    std::ptrdiff_t innermost_named;
    size_t level;  // the scope node's level on the path (the root is 0)
};

// What the path down to a node carries for the rules, so that no rule walks
// back up from a candidate: every fact is set once, when its node is entered.
// A frame is a few bytes (the node is found through its entry), so a path
// thousands of levels deep stays small.
struct PathFrame {
    uint32_t entry;          // index in the set-aside entries, which holds the node
    bool hidden;             // in or under a comment or literal
    bool opened_scope;       // pushed an OpenScope
    // The next three are about the node's ancestors, not the node itself.
    bool under_with;         // some ancestor is a with clause or with item
    bool index_unreportable; // under a type position, a deletion or the written side of an assignment
    bool in_try_body;        // within a try body inside the innermost named function
    bool named_function;     // the node is a named function
    bool opened_loop;        // pushed an OpenLoop
};

// A loop on the path whose iterable the index rule reads. Only loops are
// kept, so a deep path of other nodes costs nothing here.
struct OpenLoop {
    TSNode node;
    size_t level;  // the loop node's level on the path
    // The loop's iterable text, and which names it or an enclosing loop up
    // to the innermost named function mentions, filled on demand.
    std::optional<std::string> iterable;
    std::unordered_map<std::string, bool> mentions;
};

class Scan {
public:
    Scan(SourceLanguage lang, TSNode root, std::string_view source)
        : lang_(lang),
          root_(root),
          source_(source),
          facts_(collect_scope_facts(lang, root, source, true, kHazardCandidate, &sites_)) {
        std::stable_sort(facts_.functions.begin(), facts_.functions.end(), [](const auto& a, const auto& b) {
            return std::pair(a.line, a.start_byte) < std::pair(b.line, b.start_byte);
        });
        for (size_t i = 0; i < facts_.functions.size(); ++i) named_by_id_.emplace(facts_.functions[i].node_id, i);
        for (size_t i = 0; i < facts_.anonymous_functions.size(); ++i)
            anonymous_by_id_.emplace(facts_.anonymous_functions[i].node_id, i);
        per_function_.resize(facts_.functions.size());
        parameters_.resize(facts_.functions.size());
        auto note_names = [&](const BindingCollections& c) {
            for (const auto& [name, spans] : c.nonzero_bindings) longest_binding_ = std::max(longest_binding_, name.size());
        };
        note_names(facts_);
        for (const auto& f : facts_.functions) note_names(f);
        for (const auto& a : facts_.anonymous_functions) note_names(a);
    }

    audit::FileAuditReport report(std::string_view path) {
        walk();
        audit::FileAuditReport r;
        r.file_path = utf8::lossy(path);
        r.language = std::string(language_display_name(lang_));
        r.findings = std::move(file_level_);
        size_t total = r.findings.size() + 1;
        for (const auto& found : per_function_) total += std::max<size_t>(found.size(), 1);
        r.findings.reserve(total);  // findings are large: moved once, not again at every growth
        for (size_t i = 0; i < facts_.functions.size(); ++i) {
            if (per_function_[i].empty()) {
                r.findings.push_back(clean_entry(facts_.functions[i].name, facts_.functions[i].line));
            } else {
                for (auto& f : per_function_[i]) r.findings.push_back(std::move(f));
            }
        }
        if (r.findings.empty() && has_analysable_statement()) r.findings.push_back(clean_entry("<module>", 1));
        for (const auto& f : r.findings) (f.report.outcome.vulnerable ? r.vulnerable_targets : r.hardened_targets)++;
        r.total_targets = r.findings.size();
        return r;
    }

private:
    bool has_analysable_statement() const {
        static constexpr std::string_view kHeaderKinds[] = {
            "package_clause",       "attribute_item",       "use_declaration",       "import_statement",
            "import_declaration",   "inner_attribute_item", "import_from_statement"};
        for (TSNode c : named_children(root_)) {
            std::string_view k = kind_of(c);
            if (is_literal_or_comment_kind(k)) continue;
            if (std::find(std::begin(kHeaderKinds), std::end(kHeaderKinds), k) != std::end(kHeaderKinds)) continue;
            return true;
        }
        return false;
    }

    // The fact walk set the candidate nodes aside with their paths, in
    // document order, so the rules run without a second walk of the tree:
    // the path is kept as a stack, and from one candidate to the next only
    // the entries that differ are left and entered. Each entry is entered
    // once, so the walk is linear in the entries kept.
    void walk() {
        const auto& entries = sites_.entries;
        std::vector<uint32_t> depth(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].parent != SetAsideNodes::kNoParent) depth[i] = depth[entries[i].parent] + 1;
        std::vector<uint32_t> chain;
        for (uint32_t site : sites_.sites) {
            // The part of the site's path not on the stack yet.
            chain.clear();
            uint32_t e = site;
            for (;;) {
                if (depth[e] < path_.size() && path_[depth[e]].entry == e) break;
                chain.push_back(e);
                if (entries[e].parent == SetAsideNodes::kNoParent) break;
                e = entries[e].parent;
            }
            const size_t keep = chain.empty() ? depth[site] + 1 : depth[chain.back()];
            while (path_.size() > keep) leave();
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) enter(*it);
            if (!path_.back().hidden) examine(node_of(path_.back()));
        }
        while (!path_.empty()) leave();
    }

    void enter(uint32_t entry) {
        TSNode n = sites_.entries[entry].node;
        const PathFrame* parent = path_.empty() ? nullptr : &path_.back();
        PathFrame f{entry, false, false, false, false, false, false, false};
        uint32_t flags = kind_flags(lang_, n);
        std::string_view k = kind_of(n);
        f.hidden = (parent && parent->hidden) || (flags & kLiteralOrComment);
        if (parent) {
            const TSNode pn = node_of(*parent);
            std::string_view pk = kind_of(pn);
            f.under_with = parent->under_with || pk == "with_clause" || pk == "with_item";
            f.index_unreportable = parent->index_unreportable || is_index_end_kind(pk) ||
                                   (is_assignment_kind(pk) && within_left(pn, n));
            bool try_body = false;
            if (pk == "try_statement")
                if (auto body = field(pn, "body"); body && lies_within(n, ts_node_start_byte(*body), ts_node_end_byte(*body)))
                    try_body = true;
            f.in_try_body = try_body || (!parent->named_function && parent->in_try_body);
        }
        if (k == "for_statement" || k == "for_in_statement" || k == "for_expression" || k == "range_clause") {
            loops_.push_back({n, path_.size(), std::nullopt, {}});
            f.opened_loop = true;
        }
        if (!f.hidden && (flags & kScopeFunction)) {
            std::ptrdiff_t below = open_.empty() ? -1 : open_.back().innermost_named;
            std::ptrdiff_t here = static_cast<std::ptrdiff_t>(open_.size());
            if (auto it = named_by_id_.find(n.id); it != named_by_id_.end()) {
                open_.push_back({&facts_.functions[it->second], n, true, it->second, here, path_.size()});
                f.opened_scope = f.named_function = true;
            } else if (auto jt = anonymous_by_id_.find(n.id); jt != anonymous_by_id_.end()) {
                open_.push_back({&facts_.anonymous_functions[jt->second], n, false, 0, below, path_.size()});
                f.opened_scope = true;
            }
        }
        guards_.push(n);
        path_.push_back(std::move(f));
    }

    TSNode node_of(const PathFrame& f) const { return sites_.entries[f.entry].node; }

    void leave() {
        if (path_.back().opened_scope) open_.pop_back();
        if (path_.back().opened_loop) loops_.pop_back();
        guards_.pop();
        path_.pop_back();
    }

    static bool is_index_end_kind(std::string_view k) {
        static constexpr std::string_view kEnds[] = {"type",           "generic_type",   "type_parameter",
                                                     "type_arguments", "subscript_type", "type_annotation",
                                                     "delete_statement"};
        return std::find(std::begin(kEnds), std::end(kEnds), k) != std::end(kEnds);
    }

    static bool is_assignment_kind(std::string_view k) {
        static constexpr std::string_view kAssignments[] = {
            "assignment",           "augmented_assignment",            "assignment_statement",
            "assignment_expression", "augmented_assignment_expression", "compound_assignment_expr"};
        return std::find(std::begin(kAssignments), std::end(kAssignments), k) != std::end(kAssignments);
    }

    static bool within_left(TSNode assignment, TSNode child) {
        auto left = field(assignment, "left");
        return left && lies_within(child, ts_node_start_byte(*left), ts_node_end_byte(*left));
    }

    // The innermost named function around the current node, if any.
    const OpenScope* enclosing_named() const {
        if (open_.empty() || open_.back().innermost_named < 0) return nullptr;
        return &open_[static_cast<size_t>(open_.back().innermost_named)];
    }

    ScopeChain chain() const {
        ScopeChain c;
        for (size_t i = open_.size(); i-- > 0;) {
            c.push_back(open_[i].collections);
            if (lang_ == SourceLanguage::Rust && open_[i].named) break;
        }
        c.push_back(&facts_);
        return c;
    }

    void push(Rule rule, const OpenScope* fn, TSNode n) {
        uint64_t line = ts_node_start_point(n).row + 1ULL;
        if (fn)
            per_function_[fn->function_index].push_back(
                make_finding(rule, facts_.functions[fn->function_index].name, line));
        else
            file_level_.push_back(make_finding(rule, "<module>", line));
    }

    void examine(TSNode n) {
        const OpenScope* fn = enclosing_named();
        bool is_test = fn && facts_.functions[fn->function_index].is_test;
        if (is_test) return;  // no rule reports anything inside test code
        const size_t scope_level = fn ? fn->level : 0;
        std::string_view k = kind_of(n);
        if (auto divisor = division_divisor(n, k); divisor && !division_safe(n, *divisor, scope_level))
            push(Rule::Division, fn, n);
        if (auto rule = call_rule(n, k)) push(*rule, fn, n);
        if (fn && index_access_unsafe(n, k, *fn)) push(Rule::IndexAccess, fn, n);
    }

    std::optional<TSNode> division_divisor(TSNode n, std::string_view k) const {
        if (k == "binary_operator" || k == "binary_expression") {
            auto op = field(n, "operator");
            if (!op) return std::nullopt;
            std::string_view o = utf8::trim(node_text(*op, source_));
            if (o != "/" && o != "%" && o != "//") return std::nullopt;
            return field(n, "right");
        }
        if (k == "augmented_assignment_expression" || k == "compound_assignment_expr" || k == "augmented_assignment" ||
            k == "assignment_statement") {
            auto op = field(n, "operator");
            if (!op) return std::nullopt;
            std::string_view o = utf8::trim(node_text(*op, source_));
            if (o != "/=" && o != "%=" && o != "//=") return std::nullopt;
            auto right = field(n, "right");
            if (!right) return std::nullopt;
            if (kind_is(*right, "expression_list") && ts_node_named_child_count(*right) == 1)
                return first_named_child(*right);
            return right;
        }
        return std::nullopt;
    }

    bool division_safe(TSNode n, TSNode divisor, size_t scope_level) {
        TSNode d1 = strip_expression_wrappers(divisor);
        TSNode d2 = unwrap_parentheses(divisor);
        if (auto v = numeric_literal_value(d1, source_)) return nonzero_or_nan(*v);
        if (auto x = length_target(lang_, d2, source_); x && is_nonempty_collection_value(lang_, *x, source_))
            return true;
        std::string_view k2 = kind_of(d2);
        if (k2 == "call" || k2 == "call_expression") {
            if (auto fn = field(d2, "function")) {
                std::string name = remove_whitespace(node_text(*fn, source_));
                if (name == "max" || name.ends_with(".max")) {
                    if (auto args = arguments_node(d2)) {
                        for (TSNode a : named_children(*args)) {
                            auto v = numeric_literal_value(unwrap_parentheses(a), source_);
                            if (v && *v > 0) return true;
                        }
                    }
                }
            }
        }
        if (k2 == "binary_expression" || k2 == "boolean_operator") {
            auto right = field(d2, "right");
            auto op = field(d2, "operator");
            if (right && op) {
                std::string_view o = node_text(*op, source_);
                if (o == "||" || o == "??" || o == "or") {
                    auto v = numeric_literal_value(unwrap_parentheses(*right), source_);
                    if (v && nonzero_or_nan(*v)) return true;
                }
            }
        }
        ScopeChain s = chain();
        // A divisor's text is only compared with bound names and guard keys:
        // one longer than all of them is not built, so a long chain of nested
        // divisions costs no text copies in its length.
        if (auto text = stripped_text_within(d1, source_, longest_binding_);
            text && is_known_nonzero(*text, n, s))
            return true;
        if (auto x = length_target(lang_, d1, source_); x && kind_is(*x, "identifier")) {
            bool rebound = (lang_ == SourceLanguage::Python || lang_ == SourceLanguage::Go) &&
                           std::any_of(s.begin(), s.end(), [](const BindingCollections* c) { return c->binds("len"); });
            if (!rebound && is_known_nonempty(remove_whitespace(node_text(*x, source_)), n, s)) return true;
        }
        auto key = stripped_text_within(d2, source_, guards_.longest_key());
        return key && guards_.guarded(GuardFamily::Divisor, *key, scope_level);
    }

    std::optional<Rule> call_rule(TSNode n, std::string_view k) const {
        switch (lang_) {
            case SourceLanguage::TypeScript:
            case SourceLanguage::Tsx:
            case SourceLanguage::JavaScript: {
                if (k == "call_expression") {
                    auto fn = field(n, "function");
                    if (fn && kind_is(*fn, "identifier") && node_text(*fn, source_) == "eval") return Rule::DynamicCode;
                } else if (k == "new_expression") {
                    auto ctor = field(n, "constructor");
                    if (ctor && kind_is(*ctor, "identifier") && node_text(*ctor, source_) == "Function")
                        return Rule::DynamicCode;
                }
                return std::nullopt;
            }
            case SourceLanguage::Rust: {
                if (k != "call_expression") return std::nullopt;
                auto fn = field(n, "function");
                if (!fn || !kind_is(*fn, "field_expression")) return std::nullopt;
                auto f = field(*fn, "field");
                if (f && node_text(*f, source_) == "unwrap") return Rule::Unwrap;
                return std::nullopt;
            }
            case SourceLanguage::Python: {
                if (k != "call") return std::nullopt;
                auto fn = field(n, "function");
                if (!fn || !kind_is(*fn, "identifier") || node_text(*fn, source_) != "open") return std::nullopt;
                if (path_.back().under_with) return std::nullopt;
                return Rule::Open;
            }
            case SourceLanguage::Go: return std::nullopt;
        }
        return std::nullopt;
    }

    bool index_access_unsafe(TSNode n, std::string_view k, const OpenScope& fn) {
        std::optional<TSNode> object, index;
        switch (lang_) {
            case SourceLanguage::Python:
                if (k != "subscript") return false;
                object = field(n, "value");
                index = field(n, "subscript");
                if (!object || !index || kind_is(*index, "slice")) return false;
                break;
            case SourceLanguage::TypeScript:
            case SourceLanguage::Tsx:
            case SourceLanguage::JavaScript:
                if (k != "subscript_expression") return false;
                object = field(n, "object");
                index = field(n, "index");
                if (!object || !index) return false;
                for (TSNode c : children(n))
                    if (kind_is(c, "optional_chain") || node_text(c, source_) == "?.") return false;
                break;
            case SourceLanguage::Rust: {
                if (k != "index_expression") return false;
                std::vector<TSNode> named = named_children(n);
                if (named.size() < 2) return false;
                object = named[0];
                index = named[1];
                if (kind_is(*index, "range_expression")) return false;
                break;
            }
            case SourceLanguage::Go:
                if (k != "index_expression") return false;
                object = field(n, "operand");
                index = field(n, "index");
                if (!object || !index) return false;
                break;
        }
        TSNode o = unwrap_parentheses(*object);
        if (!kind_is(o, "identifier")) return false;
        if (!numeric_literal_value(unwrap_parentheses(*index), source_)) return false;
        std::string name = remove_whitespace(node_text(o, source_));
        if (!parameters(fn.function_index).contains(name)) return false;
        if (path_.back().index_unreportable) return false;
        return !index_guarded(n, name, fn);
    }

    // An index access into `name` is protected: a non-empty fact, a
    // surrounding try body or a loop over the collection inside the
    // function, or a guard condition.
    bool index_guarded(TSNode access, const std::string& name, const OpenScope& fn) {
        if (is_known_nonempty(name, access, chain())) return true;
        if (path_.back().in_try_body) return true;
        if (loop_mentions(fn.level, name)) return true;
        return guards_.guarded(GuardFamily::Collection, name, fn.level);
    }

    // Whether a loop around the access, inside the innermost named function
    // (at path level `function_level`), iterates over text mentioning
    // `name`. Each loop answers each name once, for itself and the loops
    // around it up to that function (the same function for every loop below
    // it on the path).
    bool loop_mentions(size_t function_level, const std::string& name) {
        std::vector<size_t> open;
        bool answer = false;
        for (size_t i = loops_.size(); i-- > 0;) {
            OpenLoop& l = loops_[i];
            if (l.level <= function_level) break;
            if (auto it = l.mentions.find(name); it != l.mentions.end()) {
                answer = it->second;
                break;
            }
            open.push_back(i);
            if (iterable_of(l).find(name) != std::string::npos) {
                answer = true;
                break;
            }
        }
        for (size_t i : open) loops_[i].mentions.emplace(name, answer);
        return answer;
    }

    const std::string& iterable_of(OpenLoop& l) {
        if (!l.iterable) {
            auto over = field(l.node, "right");
            if (!over) over = field(l.node, "value");
            l.iterable = over ? remove_whitespace(node_text(*over, source_)) : std::string();
        }
        return *l.iterable;
    }

    const NameSet& parameters(size_t function_index) {
        auto& slot = parameters_[function_index];
        if (!slot) {
            slot.emplace();
            collect_parameter_names(facts_.functions[function_index].node, *slot, source_);
        }
        return *slot;
    }

    SourceLanguage lang_;
    TSNode root_;
    std::string_view source_;
    SetAsideNodes sites_;  // filled by the fact walk; declared before facts_ so it exists first
    ScopeFacts facts_;
    std::unordered_map<const void*, size_t> named_by_id_;
    std::unordered_map<const void*, size_t> anonymous_by_id_;
    std::vector<std::vector<SymbolAuditFinding>> per_function_;
    std::vector<std::optional<NameSet>> parameters_;
    size_t longest_binding_ = 0;  // the longest name with a non-zero fact in any scope
    std::vector<SymbolAuditFinding> file_level_;
    std::vector<OpenScope> open_;
    std::vector<PathFrame> path_;
    std::vector<OpenLoop> loops_;
    GuardTracker guards_{source_};
};

}  // namespace

std::optional<audit::FileAuditReport> scan_ast_hazards(std::string_view path, std::string_view source) {
    auto lang = detect_source_language(path);
    if (!lang) return std::nullopt;
    auto tree = parse_with_thread_parser(*lang, source);
    if (!tree) return std::nullopt;
    return Scan(*lang, ts_tree_root_node(tree->get()), source).report(path);
}

}  // namespace brenwick::ast
