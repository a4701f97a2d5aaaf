#include "ast_parser/hazard_scan.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ast_parser/binding_facts.hpp"
#include "ast_parser/collection_values.hpp"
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
};

class Scan {
public:
    Scan(SourceLanguage lang, TSNode root, std::string_view source)
        : lang_(lang), root_(root), source_(source), facts_(collect_scope_facts(lang, root, source, true)) {
        std::stable_sort(facts_.functions.begin(), facts_.functions.end(), [](const auto& a, const auto& b) {
            return std::pair(a.line, a.start_byte) < std::pair(b.line, b.start_byte);
        });
        for (size_t i = 0; i < facts_.functions.size(); ++i) named_by_id_.emplace(facts_.functions[i].node_id, i);
        for (size_t i = 0; i < facts_.anonymous_functions.size(); ++i)
            anonymous_by_id_.emplace(facts_.anonymous_functions[i].node_id, i);
        per_function_.resize(facts_.functions.size());
        parameters_.resize(facts_.functions.size());
    }

    audit::FileAuditReport report(std::string_view path) {
        walk();
        audit::FileAuditReport r;
        r.file_path = utf8::lossy(path);
        r.language = std::string(language_display_name(lang_));
        r.findings = std::move(file_level_);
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

    void walk() {
        PreorderWalk w(root_, source_);
        w.run(
            [&](TSNode n, Ancestors anc, bool) {
                if (is_literal_or_comment_kind(kind_of(n))) return false;
                std::ptrdiff_t below = open_.empty() ? -1 : open_.back().innermost_named;
                std::ptrdiff_t here = static_cast<std::ptrdiff_t>(open_.size());
                if (auto it = named_by_id_.find(n.id); it != named_by_id_.end())
                    open_.push_back({&facts_.functions[it->second], n, true, it->second, here});
                else if (auto jt = anonymous_by_id_.find(n.id); jt != anonymous_by_id_.end())
                    open_.push_back({&facts_.anonymous_functions[jt->second], n, false, 0, below});
                examine(n, anc);
                return true;
            },
            [&](TSNode n, Ancestors) {
                if (!open_.empty() && same_node(open_.back().node, n)) open_.pop_back();
            });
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

    void examine(TSNode n, Ancestors anc) {
        const OpenScope* fn = enclosing_named();
        bool is_test = fn && facts_.functions[fn->function_index].is_test;
        if (is_test) return;  // no rule reports anything inside test code
        TSNode scope = fn ? fn->node : root_;
        std::string_view k = kind_of(n);
        if (auto divisor = division_divisor(n, k); divisor && !division_safe(n, *divisor, anc, scope))
            push(Rule::Division, fn, n);
        if (auto rule = call_rule(n, k, anc)) push(*rule, fn, n);
        if (fn && index_access_unsafe(n, k, anc, *fn)) push(Rule::IndexAccess, fn, n);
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

    bool division_safe(TSNode n, TSNode divisor, Ancestors anc, TSNode scope) {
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
        if (is_known_nonzero(remove_whitespace(node_text(d1, source_)), n, s)) return true;
        if (auto x = length_target(lang_, d1, source_); x && kind_is(*x, "identifier")) {
            bool rebound = (lang_ == SourceLanguage::Python || lang_ == SourceLanguage::Go) &&
                           std::any_of(s.begin(), s.end(), [](const BindingCollections* c) { return c->binds("len"); });
            if (!rebound && is_known_nonempty(remove_whitespace(node_text(*x, source_)), n, s)) return true;
        }
        std::string d = remove_whitespace(node_text(d2, source_));
        std::vector<std::string> forms{d};
        if (d.starts_with("len(") && d.ends_with(")") && d.size() > 4) {
            std::string x = d.substr(4, d.size() - 5);
            forms.insert(forms.end(), {x, x + ".is_empty()", x + ".length"});
        } else if (d.ends_with(".len()")) {
            std::string x = d.substr(0, d.size() - 6);
            forms.insert(forms.end(), {x, x + ".is_empty()"});
        } else if (d.ends_with(".length")) {
            std::string x = d.substr(0, d.size() - 7);
            forms.insert(forms.end(), {x, x + ".is_empty()"});
        }
        return is_guarded_access(n, anc, forms, true, scope, source_);
    }

    std::optional<Rule> call_rule(TSNode n, std::string_view k, Ancestors anc) const {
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
                if (has_ancestor_kind(anc, "with_clause") || has_ancestor_kind(anc, "with_item")) return std::nullopt;
                return Rule::Open;
            }
            case SourceLanguage::Go: return std::nullopt;
        }
        return std::nullopt;
    }

    bool index_access_unsafe(TSNode n, std::string_view k, Ancestors anc, const OpenScope& fn) {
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
        if (!index_context_reportable(n, anc)) return false;
        return !is_index_guarded(n, anc, name, fn.node, chain(), source_);
    }

    // Type positions, deletions and writes through the index are not reported.
    bool index_context_reportable(TSNode n, Ancestors anc) const {
        static constexpr std::string_view kEnds[] = {"type",           "generic_type",    "type_parameter",
                                                     "type_arguments", "subscript_type",  "type_annotation",
                                                     "delete_statement"};
        static constexpr std::string_view kAssignments[] = {
            "assignment",           "augmented_assignment",            "assignment_statement",
            "assignment_expression", "augmented_assignment_expression", "compound_assignment_expr"};
        for (size_t i = anc.size(); i-- > 0;) {
            std::string_view k = kind_of(anc[i]);
            if (std::find(std::begin(kEnds), std::end(kEnds), k) != std::end(kEnds)) return false;
            if (std::find(std::begin(kAssignments), std::end(kAssignments), k) != std::end(kAssignments)) {
                auto left = field(anc[i], "left");
                if (left && lies_within(n, ts_node_start_byte(*left), ts_node_end_byte(*left))) return false;
            }
        }
        return true;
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
    ScopeFacts facts_;
    std::unordered_map<const void*, size_t> named_by_id_;
    std::unordered_map<const void*, size_t> anonymous_by_id_;
    std::vector<std::vector<SymbolAuditFinding>> per_function_;
    std::vector<std::optional<NameSet>> parameters_;
    std::vector<SymbolAuditFinding> file_level_;
    std::vector<OpenScope> open_;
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
