#include "ast_parser/guards.hpp"

#include <optional>
#include <vector>

#include "ast_parser/collection_values.hpp"
#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace {

bool lies_in(TSNode inner, TSNode outer) {
    return ts_node_start_byte(outer) <= ts_node_start_byte(inner) && ts_node_end_byte(outer) >= ts_node_end_byte(inner);
}

bool is_form(TSNode node, GuardForms forms, std::string_view source) {
    return node_text_in_list(node, forms, source);
}

bool call_guards(TSNode node, GuardForms forms, bool polarity, std::string_view source) {
    if (!polarity) {
        std::string text = remove_whitespace(node_text(node, source));
        for (const std::string& f : forms) {
            if (f.empty()) continue;
            if (text == f + ".is_empty()") return true;
            if (f.ends_with(".is_empty()") && text == f) return true;
        }
        return false;
    }
    auto fn = field(node, "function");
    if (!fn || utf8::trim(node_text(*fn, source)) != "Boolean") return false;
    auto args = field(node, "arguments");
    if (!args) return false;
    auto first = first_named_child(*args);
    return first && is_form(*first, forms, source);
}

bool chain_guards(TSNode node, GuardForms forms, bool polarity, std::string_view source) {
    std::vector<TSNode> parts = children(node);
    for (size_t i = 0; i + 2 < parts.size(); i += 2) {
        std::string_view op = utf8::trim(node_text(parts[i + 1], source));
        if (comparison_guards(parts[i], op, parts[i + 2], forms, polarity, source)) return true;
    }
    return false;
}

bool is_comparison(std::string_view op) {
    return op == "<" || op == ">" || op == "==" || op == "!=" || op == ">=" || op == "<=" || op == "===" ||
           op == "!==";
}

}  // namespace

bool comparison_guards(TSNode left, std::string_view op, TSNode right, GuardForms forms, bool polarity,
                       std::string_view source) {
    std::optional<double> n;
    bool form_left = false;
    if (is_form(left, forms, source)) {
        n = numeric_literal_value(unwrap_parentheses(right), source);
        form_left = n.has_value();
    }
    if (!form_left) {
        n = numeric_literal_value(unwrap_parentheses(left), source);
        if (!n || !is_form(right, forms, source)) return false;
    }
    double v = *n;
    bool ne = op == "!=" || op == "!==";
    bool eq = op == "==" || op == "===";
    if (polarity) {
        if (form_left) {
            if (op == ">") return v >= 0;
            if (op == "<") return v <= 0;
            if (ne) return v == 0;
            if (op == ">=") return v > 0;
            if (op == "<=") return v < 0;
        } else {
            if (op == "<") return v >= 0;
            if (op == ">") return v <= 0;
            if (ne) return v == 0;
            if (op == "<=") return v > 0;
            if (op == ">=") return v < 0;
        }
        return false;
    }
    if (form_left) {
        if (op == "<") return v > 0;
        if (eq) return v == 0;
        if (op == "<=") return v >= 0;
    } else {
        if (op == ">") return v > 0;
        if (eq) return v == 0;
        if (op == ">=") return v >= 0;
    }
    return false;
}

bool condition_guards(TSNode condition, GuardForms forms, bool polarity, std::string_view source) {
    // Each frame combines its operands' verdicts: `any` (one suffices) or
    // all of them. Negation only flips the polarity and needs no frame.
    struct Frame {
        std::vector<std::pair<TSNode, bool>> operands;
        bool any;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::optional<bool> last;
    TSNode node = condition;
    bool pol = polarity;
    bool have_node = true;
    for (;;) {
        if (have_node) {
            have_node = false;
            node = unwrap_parentheses(node);
            std::string_view k = kind_of(node);
            if (k == "call" || k == "call_expression") {
                last = call_guards(node, forms, pol, source);
            } else if (k == "not_operator" || k == "unary_operator" || k == "unary_expression") {
                if (k != "not_operator") {
                    std::string_view op =
                        ts_node_child_count(node) ? utf8::trim(node_text(ts_node_child(node, 0), source)) : "";
                    if (op != "not" && op != "!") {
                        last = false;
                        goto combine;
                    }
                }
                auto operand = field(node, "argument");
                if (!operand) operand = first_named_child(node);
                if (!operand) {
                    last = false;
                } else {
                    node = *operand;
                    pol = !pol;
                    have_node = true;
                    continue;
                }
            } else if (k == "boolean_operator" || k == "binary_expression") {
                auto opnode = field(node, "operator");
                std::string_view op = opnode ? utf8::trim(node_text(*opnode, source)) : "";
                auto left = field(node, "left");
                auto right = field(node, "right");
                if (!left || !right) {
                    last = false;
                } else if (is_comparison(op)) {
                    last = comparison_guards(*left, op, *right, forms, pol, source);
                } else if (op == "&&" || op == "and" || op == "||" || op == "or") {
                    bool is_and = op == "&&" || op == "and";
                    // and: one operand suffices under true, both needed under false;
                    // or: the reverse.
                    stack.push_back(Frame{{{*left, pol}, {*right, pol}}, is_and == pol});
                } else {
                    last = false;
                }
            } else if (k == "comparison_operator") {
                last = chain_guards(node, forms, pol, source);
            } else {
                last = pol && is_form(node, forms, source);
            }
        }
    combine:
        if (stack.empty()) return last.value_or(false);
        Frame& f = stack.back();
        if (last.has_value()) {
            bool v = *last;
            last.reset();
            if (f.any ? v : !v) {
                last = v;
                stack.pop_back();
                goto combine;
            }
        }
        if (f.next < f.operands.size()) {
            node = f.operands[f.next].first;
            pol = f.operands[f.next].second;
            ++f.next;
            have_node = true;
            continue;
        }
        last = !f.any;
        stack.pop_back();
        goto combine;
    }
}

namespace {

// Assertion macros of Rust: assert!/debug_assert! are judged by parsing
// their condition as the condition of an if; assert_ne! against 0 guards.
bool assertion_macro_guards(TSNode macro_call, GuardForms forms, std::string_view source) {
    auto macro = field(macro_call, "macro");
    if (!macro) return false;
    std::string_view name = utf8::trim(node_text(*macro, source));
    bool is_assert = name == "assert" || name == "debug_assert";
    bool is_assert_ne = name == "assert_ne" || name == "debug_assert_ne";
    if (!is_assert && !is_assert_ne) return false;
    auto args = field(macro_call, "arguments");
    if (!args) {
        for (TSNode c : named_children(macro_call))
            if (kind_is(c, "token_tree")) {
                args = c;
                break;
            }
    }
    if (!args) return false;
    std::string_view text = utf8::trim(node_text(*args, source));
    if (auto inner = strip_outer_delimiters(text)) text = *inner;
    text = utf8::trim(text);
    if (is_assert) {
        std::string snippet = "fn _g() { if " + std::string(text) + " {} }";
        auto tree = parse_with_thread_parser(SourceLanguage::Rust, snippet);
        if (!tree) return false;
        TSNode root = ts_tree_root_node(tree->get());
        auto fn = first_named_child(root);
        if (!fn) return false;
        auto body = field(*fn, "body");
        if (!body) return false;
        auto first = first_named_child(*body);
        if (!first) return false;
        // The grammar wraps a statement-position if in an expression
        // statement; without looking through it no assertion would ever guard.
        if (kind_is(*first, "expression_statement")) first = first_named_child(*first);
        if (!first) return false;
        auto cond = field(*first, "condition");
        if (!cond) return false;
        return condition_guards(*cond, forms, true, snippet);
    }
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    for (char c : text) {
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        if (c == ',' && depth == 0) {
            pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    pieces.push_back(current);
    if (pieces.size() < 2) return false;
    std::string a = remove_whitespace(pieces[0]);
    std::string b = remove_whitespace(pieces[1]);
    auto matches = [&](const std::string& s) {
        for (const std::string& f : forms)
            if (!f.empty() && f == s) return true;
        return false;
    };
    return (matches(a) && b == "0") || (matches(b) && a == "0");
}

bool if_guards_by_exit(TSNode node, GuardForms forms, std::string_view source) {
    auto cond = field(node, "condition");
    auto cons = field(node, "consequence");
    return cond && cons && condition_guards(*cond, forms, false, source) && always_exits(*cons, source);
}

bool earlier_sibling_guards(TSNode sibling, GuardForms forms, std::string_view source) {
    std::string_view k = kind_of(sibling);
    if (k == "if_statement" || k == "if_expression") return if_guards_by_exit(sibling, forms, source);
    if (k == "assert_statement") {
        auto first = first_named_child(sibling);
        return first && condition_guards(*first, forms, true, source);
    }
    if (k == "macro_invocation") return assertion_macro_guards(sibling, forms, source);
    if (k == "expression_statement") {
        for (TSNode c : named_children(sibling)) {
            if (kind_is(c, "if_expression") && if_guards_by_exit(c, forms, source)) return true;
            if (kind_is(c, "macro_invocation") && assertion_macro_guards(c, forms, source)) return true;
        }
    }
    return false;
}

std::vector<TSNode> field_children(TSNode node, std::string_view name) {
    std::vector<TSNode> out;
    TSTreeCursor cur = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cur)) {
        do {
            const char* f = ts_tree_cursor_current_field_name(&cur);
            if (f && name == f) out.push_back(ts_tree_cursor_current_node(&cur));
        } while (ts_tree_cursor_goto_next_sibling(&cur));
    }
    ts_tree_cursor_delete(&cur);
    return out;
}

bool enclosing_guards(TSNode p, TSNode c, GuardForms forms, std::string_view source) {
    std::string_view k = kind_of(p);
    if (k == "elif_clause") {
        auto cond = field(p, "condition");
        auto cons = field(p, "consequence");
        return cond && cons && lies_in(c, *cons) && condition_guards(*cond, forms, true, source);
    }
    if (k == "if_statement" || k == "if_expression") {
        auto cond = field(p, "condition");
        if (!cond) return false;
        if (auto cons = field(p, "consequence"); cons && lies_in(c, *cons) && condition_guards(*cond, forms, true, source))
            return true;
        std::vector<TSNode> alternatives = field_children(p, "alternative");
        for (size_t i = 0; i < alternatives.size(); ++i) {
            if (!lies_in(c, alternatives[i])) continue;
            if (condition_guards(*cond, forms, false, source)) return true;
            for (size_t j = 0; j < i; ++j) {
                if (!kind_is(alternatives[j], "elif_clause")) continue;
                auto ec = field(alternatives[j], "condition");
                if (ec && condition_guards(*ec, forms, false, source)) return true;
            }
            break;
        }
        return false;
    }
    if (k == "boolean_operator" || k == "binary_expression") {
        auto left = field(p, "left");
        auto right = field(p, "right");
        auto op = field(p, "operator");
        if (!left || !right || !op || !lies_in(c, *right)) return false;
        std::string_view o = node_text(*op, source);
        if (o == "and" || o == "&&") return condition_guards(*left, forms, true, source);
        if (o == "||" || o == "or") return condition_guards(*left, forms, false, source);
        return false;
    }
    if (k == "ternary_expression") {
        auto cond = field(p, "condition");
        auto cons = field(p, "consequence");
        auto alt = field(p, "alternative");
        if (!cond || !cons || !alt) return false;
        if (lies_in(c, *cons)) return condition_guards(*cond, forms, true, source);
        if (lies_in(c, *alt)) return condition_guards(*cond, forms, false, source);
        return false;
    }
    if (k == "conditional_expression") {
        if (ts_node_named_child_count(p) <= 2) return false;
        std::vector<TSNode> named = named_children(p);
        if (lies_in(c, named[0])) return condition_guards(named[1], forms, true, source);
        if (lies_in(c, named[2])) return condition_guards(named[1], forms, false, source);
    }
    return false;
}

}  // namespace

bool is_guarded_access(TSNode access, Ancestors ancestors, GuardForms forms, bool stop_at_scope, TSNode scope,
                       std::string_view source) {
    TSNode c = access;
    for (size_t i = ancestors.size(); i-- > 0;) {
        TSNode p = ancestors[i];
        if (enclosing_guards(p, c, forms, source)) return true;
        std::vector<TSNode> before;
        for (TSNode s : children(p)) {
            if (same_node(s, c)) break;
            before.push_back(s);
        }
        for (size_t j = before.size(); j-- > 0;)
            if (earlier_sibling_guards(before[j], forms, source)) return true;
        if (stop_at_scope && same_node(p, scope)) return false;
        c = p;
    }
    return false;
}

}  // namespace brenwick::ast
