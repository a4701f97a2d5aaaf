/*
 * Answers questions about single nodes from their kind strings, fields and source bytes, across
 * several grammars at once. The wrapper-peeling and child-listing helpers serve the larger
 * questions: whether a statement leaves its block, which block encloses a node, and what number a
 * literal denotes. Nothing is remembered between calls. Wrappers, signs and nested blocks are
 * followed with loops or an explicit stack, so deep nesting does not use up the call stack. A
 * literal that can't be read gives an empty optional rather than an error.
 */
#include "ast_parser/syntax_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace {

bool in_list(std::string_view kind, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), kind) != list.end();
}

}  // namespace

// Goes through any depth, so `((a))` gives `a`. Parentheses without a named child are returned as
// they are.
TSNode unwrap_parentheses(TSNode node) {
    while (kind_is(node, "parenthesized_expression")) {
        auto inner = first_named_child(node);
        if (!inner) break;
        node = *inner;
    }
    return node;
}

// Each round removes one wrapper of either sort, so they may be mixed: `(x as T)` goes from the
// parentheses to the assertion to `x`. Where the grammar gives no "expression" field, the first
// named child is used, since the value is written before the type. `next` starts empty each round,
// which ends the loop at the first other kind.
TSNode strip_expression_wrappers(TSNode node) {
    for (;;) {
        std::string_view k = kind_of(node);
        std::optional<TSNode> next;
        if (k == "as_expression" || k == "satisfies_expression") {
            next = field(node, "expression");
            if (!next) next = first_named_child(node);
        } else if (k == "parenthesized_expression") {
            next = first_named_child(node);
        }
        if (!next) return node;
        node = *next;
    }
}

bool is_literal_or_comment_kind(std::string_view kind) {
    return in_list(kind, {"regex", "regex_pattern", "regex_flags", "comment", "line_comment", "block_comment",
                          "jsx_text", "char_literal", "string_literal", "string_content", "string_fragment",
                          "escape_sequence", "raw_string_literal", "raw_string_literal_content",
                          "byte_string_literal", "interpreted_string_literal",
                          "interpreted_string_literal_content"});
}

bool is_identifier_kind(std::string_view kind) {
    return in_list(kind, {"identifier", "type_identifier", "field_identifier", "property_identifier",
                          "shorthand_field_identifier", "shorthand_field_initializer",
                          "shorthand_property_identifier", "shorthand_property_identifier_pattern"});
}

bool is_definition_kind(std::string_view k) {
    return in_list(k, {"var_spec", "enum_item", "type_item", "type_spec", "trait_item", "const_item", "type_alias",
                       "const_spec", "struct_item", "static_item", "function_item", "macro_definition",
                       "class_definition", "method_signature", "enum_declaration", "method_definition",
                       "class_declaration", "function_signature", "method_declaration", "function_definition",
                       "variable_declarator", "function_declaration", "interface_declaration",
                       "type_alias_declaration", "function_signature_item", "abstract_class_declaration",
                       "generator_function_declaration"});
}

bool is_comment_kind(std::string_view kind) {
    return kind == "comment" || kind == "line_comment" || kind == "block_comment";
}

// Only the node's side has its white space removed. `( a . b )` becomes "a.b" and matches the
// entry "a.b", while an entry that itself contains a space can't match.
bool node_text_in_list(TSNode node, std::span<const std::string> list, std::string_view source) {
    std::string text = remove_whitespace(node_text(unwrap_parentheses(node), source));
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return !e.empty() && e == text; });
}

namespace {

// How a node's verdict is formed: from its own kind, from one exiting child, from the consequence
// alone, or from the consequence together with all alternatives.
enum class ExitRule { Leaf, AnyChild, ElifClause, IfStatement };

// Wrappers such as else_clause and expression_statement only pass on what their children do. Kinds
// not named here, loops and matches among them, become leaves, and leaf_exits answers false for
// them even if a return lies inside.
ExitRule exit_rule(std::string_view k) {
    if (in_list(k, {"block", "statement_block", "statement_list", "compound_statement", "expression_statement",
                    "else_clause"}))
        return ExitRule::AnyChild;
    if (k == "elif_clause") return ExitRule::ElifClause;
    if (k == "if_statement" || k == "if_expression") return ExitRule::IfStatement;
    return ExitRule::Leaf;
}

bool leaf_exits(TSNode node, std::string_view source) {
    std::string_view k = kind_of(node);
    if (in_list(k, {"return_statement", "return_expression", "throw_statement", "raise_statement",
                    "break_statement", "break_expression", "continue_statement", "continue_expression"}))
        return true;
    if (k == "macro_invocation") {
        // The node's text starts with the macro's name, so `panic!("x")` counts and
        // `println!("x")` does not. A text of exactly 5 bytes can only be the bare `bail!`, as the
        // other prefixes are 6 bytes long.
        std::string_view t = node_text(node, source);
        if (t.size() == 5) return t == "bail!";
        return t.starts_with("panic!") || t.starts_with("bail!") || t.starts_with("return");
    }
    return false;
}

// The nodes whose verdicts a composite node combines.
std::vector<TSNode> exit_operands(TSNode node, ExitRule rule) {
    std::vector<TSNode> out;
    switch (rule) {
        case ExitRule::AnyChild: return named_children(node);
        case ExitRule::ElifClause:
            // Only the clause's own body is judged here. Any alternatives are weighed by the if
            // statement that holds the clause.
            if (auto c = field(node, "consequence")) out.push_back(*c);
            return out;
        case ExitRule::IfStatement: {
            // The consequence must come first: always_exits takes operand 0 for it and counts the
            // rest as alternatives.
            if (auto c = field(node, "consequence")) out.push_back(*c);
            for (TSNode alt : field_children(node, "alternative")) out.push_back(alt);
            return out;
        }
        case ExitRule::Leaf: return out;
    }
    return out;
}

}  // namespace

// Take `if a { return } else { b(); break }`. The consequence exits through its return, the else
// block through its break, so the if has one alternative, all of them exit, and the answer is
// true. Without the else there are no alternatives and the answer is false, since control may fall
// past the if.
bool always_exits(TSNode node, std::string_view source) {
    // Post-order evaluation with an explicit stack: deeply nested blocks cost
    // heap, not call depth.
    struct Frame {
        TSNode node;
        ExitRule rule;
        std::vector<TSNode> operands;
        // Index of the operand to visit next. When a child's verdict comes back, that child was
        // operand `next - 1`.
        size_t next = 0;
        // Tells whether operand 0 is the consequence. If the field is absent, operand 0 is already
        // an alternative.
        bool has_consequence = false;
        bool result = false;
        // Starts true so that it can be and-ed with each verdict. The count beside it keeps an if
        // with no alternatives from passing on that initial value.
        bool all_alternatives = true;
        size_t alternatives = 0;
    };
    auto make = [](TSNode n) {
        Frame f{n, exit_rule(kind_of(n)), {}};
        f.operands = exit_operands(n, f.rule);
        if (f.rule == ExitRule::IfStatement) f.has_consequence = field(n, "consequence").has_value();
        return f;
    };
    std::vector<Frame> stack;
    stack.push_back(make(node));
    // `last` carries the verdict of the frame just popped up to its parent, and `have_last` marks
    // it as not yet used. Both are still unset when a frame is seen for the first time.
    bool last = false;
    bool have_last = false;
    while (!stack.empty()) {
        // This reference dies when the push below makes the vector grow, which is why the loop
        // continues straight after pushing and fetches the frame afresh.
        Frame& f = stack.back();
        if (have_last) {
            size_t idx = f.next - 1;
            switch (f.rule) {
                case ExitRule::AnyChild: f.result = f.result || last; break;
                case ExitRule::ElifClause: f.result = last; break;
                case ExitRule::IfStatement:
                    if (idx == 0 && f.has_consequence) {
                        f.result = last;
                    } else {
                        ++f.alternatives;
                        f.all_alternatives = f.all_alternatives && last;
                    }
                    break;
                case ExitRule::Leaf: break;
            }
            have_last = false;
        }
        if (f.rule == ExitRule::Leaf) {
            last = leaf_exits(f.node, source);
            have_last = true;
            stack.pop_back();
            continue;
        }
        // One exiting child settles a block, so statements after a `return` are not visited.
        bool decided = (f.rule == ExitRule::AnyChild && f.result);
        if (!decided && f.next < f.operands.size()) {
            TSNode child = f.operands[f.next++];
            stack.push_back(make(child));
            continue;
        }
        // An if exits only when it has a consequence that exits and at least one alternative, with
        // none that falls through.
        if (f.rule == ExitRule::IfStatement)
            last = f.has_consequence && f.result && f.alternatives > 0 && f.all_alternatives;
        else
            last = f.result;
        have_last = true;
        stack.pop_back();
    }
    return last;
}

std::pair<uint32_t, uint32_t> enclosing_block_range(Ancestors ancestors, TSNode stop) {
    static constexpr std::string_view kBlockLike[] = {
        "block", "module", "lambda", "program", "type_case", "match_arm", "source_file", "switch_case",
        "case_clause", "elif_clause", "else_clause", "default_case", "if_statement", "do_statement",
        "catch_clause", "func_literal", "if_expression", "for_statement", "try_statement", "except_clause",
        "statement_list", "switch_default", "for_expression", "finally_clause", "with_statement",
        "arrow_function", "statement_block", "expression_case", "while_statement", "loop_expression",
        "for_in_statement", "while_expression", "match_expression", "switch_statement", "select_statement",
        "compound_statement", "communication_case", "closure_expression", "function_expression",
        "type_switch_statement", "expression_switch_statement"};
    // Runs from the end of the list, where the nearest ancestor is, outward. `stop` is tested
    // before the kind, so no block outside it can be chosen.
    for (size_t i = ancestors.size(); i-- > 0;) {
        TSNode a = ancestors[i];
        if (same_node(a, stop)) break;
        std::string_view k = kind_of(a);
        if (std::find(std::begin(kBlockLike), std::end(kBlockLike), k) != std::end(kBlockLike))
            return {ts_node_start_byte(a), ts_node_end_byte(a)};
    }
    return {ts_node_start_byte(stop), ts_node_end_byte(stop)};
}

namespace {

// The whole text must be digits of the base: "12x", an empty text and a value above 2^64 - 1 all
// give none. The plus sign is removed by hand because from_chars does not accept one, and it takes
// no minus for an unsigned type either.
std::optional<uint64_t> parse_radix(std::string_view digits, int base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A "0x"/"0b"/"0o" prefix, or none.
int radix_of(std::string_view t) {
    // The length test guards `t[1]`, so a lone "0" stays in base ten.
    if (t.size() >= 2 && t[0] == '0') {
        switch (t[1]) {
            case 'x': case 'X': return 16;
            case 'b': case 'B': return 2;
            case 'o': case 'O': return 8;
            default: break;
        }
    }
    return 10;
}

std::string strip_underscores(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t)
        if (c != '_') out.push_back(c);
    return out;
}

// Tries each suffix once, in list order, against what the earlier ones left.
void remove_suffixes(std::string& t, std::initializer_list<std::string_view> suffixes) {
    for (std::string_view s : suffixes)
        if (t.ends_with(s)) t.resize(t.size() - s.size());
}

// Decimal floating-point: digits, optional fraction, optional exponent.
std::optional<double> parse_decimal(std::string_view t) {
    // The text is checked in full before strtod sees it, because strtod stops quietly at the first
    // character it can't use and would read "1e" as 1.
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "1." and ".5" pass while "."
    // alone does not.
    if (digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

namespace {
std::optional<double> plain_numeric_literal_value(TSNode node, std::string_view k, std::string_view source);
}  // namespace

// Each minus flips `sign` and the loop moves inward: for `-(-5)` it goes to -1, then back to 1,
// and the result is 5. An operator other than plus or minus gives none. Parentheses are opened
// only beneath a sign, so a node that is itself parenthesized gives none.
std::optional<double> numeric_literal_value(TSNode node, std::string_view source) {
    // Signs are peeled in a loop rather than by recursion, so a long chain
    // of unary operators costs no call depth.
    double sign = 1.0;
    std::string_view k = kind_of(node);
    while (k == "unary_operator" || k == "unary_expression") {
        if (ts_node_child_count(node) == 0) return std::nullopt;
        std::string_view op = node_text(ts_node_child(node, 0), source);
        if (op != "-" && op != "+") return std::nullopt;
        std::optional<TSNode> operand;
        // The operand is searched for by kind rather than taken by position, so a comment between
        // the sign and the number is passed over.
        for (TSNode child : named_children(node)) {
            TSNode inner = unwrap_parentheses(child);
            std::string_view ik = kind_of(inner);
            if (ik == "unary_operator" || ik == "unary_expression" ||
                in_list(ik, {"float", "number", "integer", "int_literal", "float_literal", "integer_literal"})) {
                operand = inner;
                break;
            }
        }
        if (!operand) return std::nullopt;
        if (op == "-") sign = -sign;
        node = *operand;
        k = kind_of(node);
    }
    auto v = plain_numeric_literal_value(node, k, source);
    if (!v) return std::nullopt;
    return sign * *v;
}

namespace {

// For `1_000u32` the last character is no suffix letter, the underscore goes, then "u32", and
// "1000" is read as a decimal. `0xFFn` loses its "n" and is read in base 16 as 255.
std::optional<double> plain_numeric_literal_value(TSNode node, std::string_view k, std::string_view source) {
    if (!in_list(k, {"float", "number", "integer", "int_literal", "float_literal", "integer_literal"}))
        return std::nullopt;
    std::string t(utf8::trim(node_text(node, source)));
    bool hex = t.starts_with("0x") || t.starts_with("0X");
    while (!t.empty()) {
        char c = t.back();
        // In a hexadecimal literal "f" is a digit, so "0xff" keeps both, whereas "2.5f" becomes
        // "2.5".
        bool strip = c == 'n' || c == 'i' || c == 'I' || c == 'u' || c == 'U' || (!hex && (c == 'f' || c == 'F'));
        if (!strip) break;
        t.pop_back();
    }
    t = strip_underscores(t);
    remove_suffixes(t, {"usize", "isize", "u128", "u64", "u32", "u16", "u8", "i128", "i64", "i32", "i16", "i8",
                        "f64", "f32"});
    int radix = radix_of(t);
    if (radix != 10) {
        auto v = parse_radix(std::string_view(t).substr(2), radix);
        if (!v) return std::nullopt;
        // A double holds integers exactly only up to 2^53, and larger ones are rounded.
        return static_cast<double>(*v);
    }
    return parse_decimal(t);
}

}  // namespace

// Whole numbers only: "0x10u32" gives 16, while "1.5", "1e3" and a text with a minus sign give
// none. The long suffixes go before the single letters, so both "10u64" and "10u" come out as 10.
std::optional<uint64_t> integer_literal_value(std::string_view text) {
    std::string t(utf8::trim(text));
    remove_suffixes(t, {"usize", "isize", "u64", "u32", "i64", "i32"});
    while (!t.empty() && (t.back() == 'u' || t.back() == 'U' || t.back() == 'i' || t.back() == 'I')) t.pop_back();
    t = strip_underscores(t);
    if (t.empty()) return std::nullopt;
    int radix = radix_of(t);
    std::string_view digits = radix == 10 ? std::string_view(t) : std::string_view(t).substr(2);
    return parse_radix(digits, radix);
}

// The two empty-looking answers differ: none means the text is longer than the limit, while an
// empty string stands for a range outside `source` or for text that is not UTF-8.
std::optional<std::string> stripped_text_within(TSNode node, std::string_view source, size_t limit) {
    uint32_t start = ts_node_start_byte(node);
    uint32_t end = ts_node_end_byte(node);
    if (start > end || end > source.size()) return std::string();
    std::string_view raw = source.substr(start, end - start);
    auto out = utf8::remove_whitespace_within(raw, limit);
    // Text that is not UTF-8 reads as empty, as node_text gives it; it is
    // only checked once known to be short.
    if (out && !utf8::is_valid(raw)) out->clear();
    return out;
}

std::optional<TSNode> arguments_node(TSNode call) {
    // The field is asked first. The search by kind covers call nodes that have an argument list as
    // a child but no such field.
    if (auto a = field(call, "arguments")) return a;
    for (TSNode c : named_children(call)) {
        std::string_view k = kind_of(c);
        if (k == "arguments" || k == "argument_list") return c;
    }
    return std::nullopt;
}

std::vector<TSNode> non_comment_named_children(TSNode node) {
    std::vector<TSNode> out = named_children(node);
    std::erase_if(out, [](TSNode n) { return is_comment_kind(kind_of(n)); });
    return out;
}

bool has_non_comment_named_child(TSNode node) {
    // Nodes without named children are answered from the count, with no list built.
    uint32_t n = ts_node_named_child_count(node);
    if (n == 0) return false;
    for (TSNode c : named_children(node))
        if (!is_comment_kind(kind_of(c))) return true;
    return false;
}

}  // namespace brenwick::ast
