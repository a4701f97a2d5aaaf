/*
 * Turns conditions in a syntax tree into the sets of keys they protect, and keeps those keys in
 * force while a caller walks the tree with push and pop. A push below the root inspects earlier
 * siblings, earlier alternatives and operands, and the parent construct. Their conditions go
 * through condition_keys, which splits them into leaves and matches each leaf against guard_forms.
 * The keys found are registered by path level in registry_, and pop takes them back from undo_ or
 * from a chain's own list, so the two calls must pair up like a stack.
 */
#include "ast_parser/guards.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "ast_parser/collection_values.hpp"
#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

namespace {

using GuardForms = std::span<const std::string>;
// The keys a condition protects, sorted and unique.
using KeySet = std::vector<std::string>;

// These suffixes are compared with texts stripped of white space, so they must contain none
// themselves.
constexpr std::string_view kIsEmpty = ".is_empty()";
constexpr std::string_view kLength = ".length";
constexpr std::string_view kLen = ".len()";

// Compares byte ranges, so a node also lies in itself.
bool lies_in(TSNode inner, TSNode outer) {
    return ts_node_start_byte(outer) <= ts_node_start_byte(inner) && ts_node_end_byte(outer) >= ts_node_end_byte(inner);
}

// The text a form is compared with: parentheses unwrapped, no white space.
std::string form_text(TSNode node, std::string_view source) {
    return remove_whitespace(node_text(unwrap_parentheses(node), source));
}

bool is_form(TSNode node, GuardForms forms, std::string_view source) {
    return node_text_in_list(node, forms, source);
}

// A text equal to the suffix gives an empty string, not none; leaf_keys and keys_with_form drop
// empty texts before they can become keys.
std::optional<std::string> without_suffix(std::string_view text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return std::nullopt;
    return std::string(text.substr(0, text.size() - suffix.size()));
}

// ---- Judging one leaf of a condition against a list of forms ----

bool call_guards(TSNode node, GuardForms forms, bool polarity, std::string_view source) {
    // Where the call is false, an emptiness test guards: the form "xs" matches "xs.is_empty()"
    // once the suffix is appended. A form that already carries the suffix, as the Collection
    // family produces, is compared whole.
    if (!polarity) {
        std::string text = remove_whitespace(node_text(node, source));
        for (const std::string& f : forms) {
            if (f.empty()) continue;
            if (text == f + std::string(kIsEmpty)) return true;
            if (f.ends_with(kIsEmpty) && text == f) return true;
        }
        return false;
    }
    // Where the call is true, the one accepted shape is Boolean(x) with x itself a form.
    auto fn = field(node, "function");
    if (!fn || utf8::trim(node_text(*fn, source)) != "Boolean") return false;
    auto args = field(node, "arguments");
    if (!args) return false;
    auto first = first_named_child(*args);
    return first && is_form(*first, forms, source);
}

bool is_comparison(std::string_view op) {
    return op == "<" || op == ">" || op == "==" || op == "!=" || op == ">=" || op == "<=" || op == "===" ||
           op == "!==";
}

// Holds when the outcome of the comparison rules out zero for the form. One side must be a form
// and the other a numeric literal. Both orders are tried, and form_left records which one matched,
// because "n > 0" and "0 < n" need mirrored operators below.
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
    // The comparison holds. "n > 0" passes v >= 0 and "n >= 1" passes v > 0, while "n >= 0" is
    // refused because n may still be zero. "n < 0" also counts, since a negative value is not
    // zero. An equality is not taken for a guard here, whatever its number.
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
    // The comparison failed, so each operator is read as its opposite: a failed "n < 1" leaves n
    // >= 1 and passes v > 0, and a failed "n <= 0" leaves n > 0 and passes v >= 0. A failed "n <
    // 0" still allows zero and is refused.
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

bool chain_guards(TSNode node, GuardForms forms, bool polarity, std::string_view source) {
    std::vector<TSNode> parts = children(node);
    // Operands sit at even positions and operators at odd ones, so "0 < n < 10" is judged as "0 <
    // n" and then "n < 10". With fewer than three children the loop does not run.
    for (size_t i = 0; i + 2 < parts.size(); i += 2) {
        std::string_view op = utf8::trim(node_text(parts[i + 1], source));
        if (comparison_guards(parts[i], op, parts[i + 2], forms, polarity, source)) return true;
    }
    return false;
}

// A condition part judged on its own: a call, a comparison, a chain of
// comparisons, or any other expression taken as a truth value.
struct Leaf {
    enum class Kind { Call, Comparison, Chain, Bare } kind = Kind::Bare;
    TSNode node{};
    // Filled for a Comparison; the other kinds are judged from the node alone.
    TSNode left{}, right{};
    std::string_view op{};
};

bool leaf_guards(const Leaf& leaf, GuardForms forms, bool polarity, std::string_view source) {
    switch (leaf.kind) {
        case Leaf::Kind::Call: return call_guards(leaf.node, forms, polarity, source);
        case Leaf::Kind::Comparison: return comparison_guards(leaf.left, leaf.op, leaf.right, forms, polarity, source);
        case Leaf::Kind::Chain: return chain_guards(leaf.node, forms, polarity, source);
        // A bare value protects where it is truthy; where it is falsy it may be the very zero or
        // empty case to be ruled out.
        case Leaf::Kind::Bare: return polarity && is_form(leaf.node, forms, source);
    }
    return false;
}

// Every text whose presence among the forms could make the leaf hold.
std::vector<std::string> leaf_atoms(const Leaf& leaf, std::string_view source) {
    std::vector<std::string> out;
    switch (leaf.kind) {
        case Leaf::Kind::Call: {
            std::string text = remove_whitespace(node_text(leaf.node, source));
            // "xs.is_empty()" can match through the form "xs" or as a whole, so both texts are
            // offered, and the first argument is added for the Boolean(x) shape.
            if (auto f = without_suffix(text, kIsEmpty)) out.push_back(*f);
            out.push_back(std::move(text));
            if (auto args = field(leaf.node, "arguments"))
                if (auto first = first_named_child(*args)) out.push_back(form_text(*first, source));
            break;
        }
        case Leaf::Kind::Comparison:
            out.push_back(form_text(leaf.left, source));
            out.push_back(form_text(leaf.right, source));
            break;
        case Leaf::Kind::Chain:
            for (TSNode c : children(leaf.node)) out.push_back(form_text(c, source));
            break;
        case Leaf::Kind::Bare: out.push_back(form_text(leaf.node, source)); break;
    }
    return out;
}

// The keys whose forms include `text`.
std::vector<std::string> keys_with_form(GuardFamily family, const std::string& text) {
    std::vector<std::string> candidates{text};
    if (family == GuardFamily::Divisor) {
        // This runs guard_forms backwards. For "xs" the candidates are xs, len(xs), xs.len() and
        // xs.length, and all four have "xs" among their forms. Candidates may overshoot:
        // "xs.length" also proposes xs.len(), whose forms do not include it.
        std::vector<std::string> bases{text};
        if (auto x = without_suffix(text, kIsEmpty)) bases.push_back(*x);
        if (auto x = without_suffix(text, kLength)) bases.push_back(*x);
        for (const auto& x : bases) candidates.insert(candidates.end(), {"len(" + x + ")", x + std::string(kLen), x + std::string(kLength)});
    } else {
        // "len(xs)" has 7 characters, 5 of them the wrapper, so substr(4, 2) gives "xs". The size
        // test keeps "len()" from proposing an empty key.
        if (text.starts_with("len(") && text.ends_with(")") && text.size() > 5)
            candidates.push_back(text.substr(4, text.size() - 5));
        for (std::string_view suffix : {kLen, kLength, kIsEmpty})
            if (auto x = without_suffix(text, suffix)) candidates.push_back(*x);
    }
    std::vector<std::string> out;
    for (auto& k : candidates) {
        if (k.empty()) continue;
        auto forms = guard_forms(family, k);
        // guard_forms has the last word on each candidate. A form added there must also be
        // reachable from the candidates above, or conditions written with it will lead to no key.
        // Duplicates may remain; the callers remove them.
        if (std::find(forms.begin(), forms.end(), text) != forms.end()) out.push_back(std::move(k));
    }
    return out;
}

// Works in two steps: the leaf's texts propose keys, then leaf_guards judges each proposal with
// the real operator and polarity. "len(xs) >= 0" proposes xs, for instance, but is then refused.
// The result is sorted and free of duplicates because merged relies on that order.
KeySet leaf_keys(const Leaf& leaf, GuardFamily family, bool polarity, std::string_view source) {
    KeySet out;
    for (const auto& atom : leaf_atoms(leaf, source)) {
        if (atom.empty()) continue;
        for (auto& key : keys_with_form(family, atom))
            if (leaf_guards(leaf, guard_forms(family, key), polarity, source)) out.push_back(std::move(key));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Both inputs must be sorted, as the standard set algorithms require; the result is sorted again
// and can be merged further.
KeySet merged(KeySet a, const KeySet& b, bool any) {
    KeySet out;
    if (any)
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    else
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The keys a condition protects: with `polarity` true the protected code
// runs where the condition holds, with false where it fails. Nested
// and/or/not chains are judged with an explicit stack: an "and" under truth
// protects what either side protects, under falsehood what both do; "or"
// the reverse; "not" flips the polarity.
KeySet condition_keys(TSNode condition, bool polarity, GuardFamily family, std::string_view source) {
    struct Frame {
        TSNode operands[2];
        bool polarity;
        // True when the operands' keys are united, false when they are intersected.
        bool any;
        // Index of the operand to visit next; 2 means both have been handed out.
        size_t next = 0;
        // Unset until the first operand is judged. An empty set could not stand for that, since
        // intersecting with it would discard everything.
        std::optional<KeySet> acc;
    };
    std::vector<Frame> stack;
    KeySet result;
    bool have = false;
    TSNode node = condition;
    bool pol = polarity;
    for (;;) {
        node = unwrap_parentheses(node);
        std::string_view k = kind_of(node);
        bool descend = false;
        if (k == "call" || k == "call_expression") {
            result = leaf_keys({Leaf::Kind::Call, node}, family, pol, source);
            have = true;
        } else if (k == "not_operator" || k == "unary_operator" || k == "unary_expression") {
            std::string_view op =
                k == "not_operator" ? "not" : (ts_node_child_count(node) ? utf8::trim(node_text(ts_node_child(node, 0), source)) : "");
            auto operand = field(node, "argument");
            if (!operand) operand = first_named_child(node);
            if ((op == "not" || op == "!") && operand) {
                node = *operand;
                pol = !pol;
                descend = true;
            } else {
                // Other unary operators, such as a minus, say nothing usable about their operand,
                // so this part protects no key.
                result.clear();
                have = true;
            }
        } else if (k == "boolean_operator" || k == "binary_expression") {
            auto opnode = field(node, "operator");
            std::string_view op = opnode ? utf8::trim(node_text(*opnode, source)) : "";
            auto left = field(node, "left");
            auto right = field(node, "right");
            if (!left || !right) {
                result.clear();
                have = true;
            } else if (is_comparison(op)) {
                result = leaf_keys({Leaf::Kind::Comparison, node, *left, *right, op}, family, pol, source);
                have = true;
            } else if (op == "&&" || op == "and" || op == "||" || op == "or") {
                bool is_and = op == "&&" || op == "and";
                // Under "!(n == 0 || m == 0)" the or is reached with pol false, so is_and == pol
                // gives any = true: both comparisons failed, and n and m are both protected. The
                // same or without the negation gives any = false, and just the keys common to both
                // sides remain.
                stack.push_back(Frame{{*left, *right}, pol, is_and == pol, 0, std::nullopt});
            } else {
                result.clear();
                have = true;
            }
        } else if (k == "comparison_operator") {
            result = leaf_keys({Leaf::Kind::Chain, node}, family, pol, source);
            have = true;
        } else {
            result = leaf_keys({Leaf::Kind::Bare, node}, family, pol, source);
            have = true;
        }
        if (descend) continue;
        while (have) {
            if (stack.empty()) return result;
            Frame& f = stack.back();
            f.acc = f.acc ? merged(std::move(*f.acc), result, f.any) : std::move(result);
            have = false;
            // An "all" frame with nothing left in common is decided.
            if (f.next == 2 || (!f.any && f.acc->empty())) {
                result = std::move(*f.acc);
                stack.pop_back();
                have = true;
            }
        }
        // The stack cannot be empty here: either a frame was just pushed, or the loop above
        // stopped at a frame that still has an operand to visit.
        Frame& f = stack.back();
        node = f.operands[f.next++];
        // A "not" inside the previous operand may have flipped pol, so it is restored from the
        // frame before the next operand.
        pol = f.polarity;
    }
}

KeySet if_exit_keys(TSNode node, GuardFamily family, std::string_view source) {
    auto cond = field(node, "condition");
    auto cons = field(node, "consequence");
    if (!cond || !cons) return {};
    // If the consequence always leaves, whatever follows the if runs where the condition failed,
    // hence the false polarity: "if (n == 0) return;" protects n afterwards.
    KeySet keys = condition_keys(*cond, false, family, source);
    if (keys.empty() || !always_exits(*cons, source)) return {};
    return keys;
}

// Assertion macros of Rust: assert!/debug_assert! are judged by parsing
// their condition as the condition of an if; assert_ne! against 0 guards.
KeySet assertion_macro_keys(TSNode macro_call, GuardFamily family, std::string_view source) {
    auto macro = field(macro_call, "macro");
    if (!macro) return {};
    std::string_view name = utf8::trim(node_text(*macro, source));
    bool is_assert = name == "assert" || name == "debug_assert";
    bool is_assert_ne = name == "assert_ne" || name == "debug_assert_ne";
    if (!is_assert && !is_assert_ne) return {};
    auto args = macro_arguments(macro_call);
    if (!args) return {};
    std::string_view text = utf8::trim(node_text(*args, source));
    if (auto inner = strip_outer_delimiters(text)) text = *inner;
    text = utf8::trim(text);
    if (is_assert) {
        // The macro's arguments are a token tree without expression nodes, so the condition is
        // placed in a small function and parsed to obtain nodes that condition_keys can read.
        std::string snippet = "fn _g() { if " + std::string(text) + " {} }";
        auto tree = parse_with_thread_parser(SourceLanguage::Rust, snippet);
        if (!tree) return {};
        TSNode root = ts_tree_root_node(tree->get());
        auto fn = first_named_child(root);
        if (!fn) return {};
        auto body = field(*fn, "body");
        if (!body) return {};
        auto first = first_named_child(*body);
        if (!first) return {};
        // The grammar wraps a statement-position if in an expression
        // statement; without looking through it no assertion would ever guard.
        if (kind_is(*first, "expression_statement")) first = first_named_child(*first);
        if (!first) return {};
        auto cond = field(*first, "condition");
        if (!cond) return {};
        // These nodes carry offsets into the snippet, so the snippet, not the file's source, is
        // passed along. The returned keys are strings of their own and outlive the temporary tree.
        return condition_keys(*cond, true, family, snippet);
    }
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    // Splits at commas outside brackets: "f(a, b), 0" gives "f(a, b)" and " 0", because the first
    // comma is met at depth 1. An unmatched closing bracket leaves the depth at 0.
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
    // Pieces after the second, such as a message, are ignored.
    if (pieces.size() < 2) return {};
    std::string a = remove_whitespace(pieces[0]);
    std::string b = remove_whitespace(pieces[1]);
    KeySet out;
    // One side is a form, the other the literal 0.
    for (const auto& [form, other] : {std::pair{a, b}, std::pair{b, a}})
        if (other == "0" && !form.empty())
            for (auto& key : keys_with_form(family, form)) out.push_back(std::move(key));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// What an earlier statement of the same block protects after it: an if
// that leaves when the condition fails, an assertion.
KeySet sibling_keys(TSNode sibling, GuardFamily family, std::string_view source) {
    std::string_view k = kind_of(sibling);
    if (k == "if_statement" || k == "if_expression") return if_exit_keys(sibling, family, source);
    if (k == "assert_statement") {
        // The first named child is the tested expression; a message after it is not looked at.
        auto first = first_named_child(sibling);
        return first ? condition_keys(*first, true, family, source) : KeySet{};
    }
    if (k == "macro_invocation") return assertion_macro_keys(sibling, family, source);
    if (k == "expression_statement") {
        KeySet out;
        for (TSNode c : named_children(sibling)) {
            if (kind_is(c, "if_expression")) out = merged(std::move(out), if_exit_keys(c, family, source), true);
            if (kind_is(c, "macro_invocation"))
                out = merged(std::move(out), assertion_macro_keys(c, family, source), true);
        }
        return out;
    }
    return {};
}

// An and/or node's operands; none for any other node.
struct Logical {
    TSNode left, right;
    bool is_and;
};

// The operands are returned as they stand in the tree, possibly parenthesized. A parenthesis
// around an and/or node gives none, so callers that must see through it unwrap first.
std::optional<Logical> logical_of(TSNode node, std::string_view source) {
    std::string_view k = kind_of(node);
    if (k != "boolean_operator" && k != "binary_expression") return std::nullopt;
    auto left = field(node, "left");
    auto right = field(node, "right");
    auto op = field(node, "operator");
    if (!left || !right || !op) return std::nullopt;
    std::string_view o = utf8::trim(node_text(*op, source));
    if (o == "and" || o == "&&") return Logical{*left, *right, true};
    if (o == "||" || o == "or") return Logical{*left, *right, false};
    return std::nullopt;
}

// What `parent` protects in its child `c` (the alternatives of an if and the
// operands of an and/or node are handled by the tracker, which carries the
// earlier elif conditions and the earlier operands).
KeySet enclosing_keys(TSNode p, TSNode c, GuardFamily family, std::string_view source) {
    std::string_view k = kind_of(p);
    if (k == "elif_clause" || k == "if_statement" || k == "if_expression") {
        auto cond = field(p, "condition");
        auto cons = field(p, "consequence");
        // Only the consequence is protected; the condition itself gets nothing from being tested.
        if (cond && cons && lies_in(c, *cons)) return condition_keys(*cond, true, family, source);
        return {};
    }
    if (k == "ternary_expression") {
        auto cond = field(p, "condition");
        auto cons = field(p, "consequence");
        auto alt = field(p, "alternative");
        if (!cond || !cons || !alt) return {};
        if (lies_in(c, *cons)) return condition_keys(*cond, true, family, source);
        if (lies_in(c, *alt)) return condition_keys(*cond, false, family, source);
        return {};
    }
    if (k == "conditional_expression") {
        if (ts_node_named_child_count(p) <= 2) return {};
        // The named children of "a if c else b" are a, c and b in that order, so the condition is
        // at index 1, the value for truth at 0 and the one for falsehood at 2.
        std::vector<TSNode> named = named_children(p);
        if (lies_in(c, named[0])) return condition_keys(named[1], true, family, source);
        if (lies_in(c, named[2])) return condition_keys(named[1], false, family, source);
    }
    return {};
}

// Must accept every kind that sibling_keys handles: a kind left out here is never passed to it.
bool may_guard_siblings(std::string_view k) {
    return k == "if_statement" || k == "if_expression" || k == "assert_statement" || k == "macro_invocation" ||
           k == "expression_statement";
}

// The enumerators also serve as indexes into registry_, which holds two maps, so a further family
// needs room there as well as an entry here.
constexpr GuardFamily kFamilies[] = {GuardFamily::Divisor, GuardFamily::Collection};

}  // namespace

std::vector<std::string> guard_forms(GuardFamily family, std::string_view key) {
    std::string d(key);
    if (family == GuardFamily::Collection)
        return {d, "len(" + d + ")", d + std::string(kLen), d + std::string(kLength), d + std::string(kIsEmpty)};
    std::vector<std::string> forms{d};
    // "len(xs)" yields "xs" through substr(4, 2), giving the forms len(xs), xs, xs.is_empty() and
    // xs.length. The bare name is a form because a truthy collection has a length other than zero.
    if (d.starts_with("len(") && d.ends_with(")") && d.size() > 4) {
        std::string x = d.substr(4, d.size() - 5);
        forms.insert(forms.end(), {x, x + std::string(kIsEmpty), x + std::string(kLength)});
    } else if (auto x = without_suffix(d, kLen)) {
        forms.insert(forms.end(), {*x, *x + std::string(kIsEmpty)});
    } else if (auto y = without_suffix(d, kLength)) {
        forms.insert(forms.end(), {*y, *y + std::string(kIsEmpty)});
    }
    return forms;
}

// Only a view is kept, so the source text must outlive the tracker.
GuardTracker::GuardTracker(std::string_view source) : source_(source) {}

GuardTracker::~GuardTracker() {
    if (cursor_open_) ts_tree_cursor_delete(&cursor_);
}

void GuardTracker::add(GuardFamily family, const std::vector<std::string>& keys, uint32_t level,
                       Registrations& owner) {
    auto& registry = registry_[static_cast<size_t>(family)];
    for (const auto& key : keys) {
        // Registrations keep a pointer to this map value. Rehashing does not move the elements of
        // an unordered_map, and entries are emptied but never erased, so the pointer stays valid
        // until the guard is taken back.
        Levels& levels = registry[key];
        // Guards in force are held by level, so one already at this level
        // (which lives at least as long) makes another redundant. A chain's
        // operands go to its top, which may lie above the innermost level.
        auto pos = levels.end();
        while (pos != levels.begin() && *(pos - 1) > level) --pos;
        if (pos != levels.begin() && *(pos - 1) == level) continue;
        // Keeps the levels ascending: adding 3 to {2, 5} steps back over the 5 and gives {2, 3,
        // 5}. guarded depends on the highest level being last.
        levels.insert(pos, level);
        owner.push_back({&levels, level});
        longest_key_ = std::max(longest_key_, key.size());
    }
}

void GuardTracker::take_back(const Registration& r) {
    Levels& levels = *r.levels;
    // A level occurs at most once per key, so the first match from the back is the right one.
    // next(it).base() turns the reverse iterator into a forward one to the same element.
    auto it = std::find(levels.rbegin(), levels.rend(), r.level);
    if (it != levels.rend()) levels.erase(std::next(it).base());
}

// Moves the cursor over the children of `parent` that come before `child`,
// registering what each protects after it, and leaves it on `child`. False
// when `child` is not among them; the cursor then stands on `parent` again.
bool GuardTracker::pass_earlier_siblings(Frame& parent, uint32_t level, TSNode child) {
    // On the first child of this parent the cursor steps down. Later it already stands on the
    // child visited before, so the scan resumes there and that child can now act as a guard for
    // what follows it.
    if (!parent.cursor_in_children) {
        if (!ts_tree_cursor_goto_first_child(&cursor_)) return false;
        parent.cursor_in_children = true;
    }
    for (;;) {
        TSNode s = ts_tree_cursor_current_node(&cursor_);
        if (same_node(s, child)) return true;
        if (may_guard_siblings(kind_of(s)))
            for (GuardFamily f : kFamilies) add(f, sibling_keys(s, f, source_), level, undo_);
        if (!ts_tree_cursor_goto_next_sibling(&cursor_)) break;
    }
    ts_tree_cursor_goto_parent(&cursor_);
    parent.cursor_in_children = false;
    return false;
}

void GuardTracker::pass_earlier_alternatives(Frame& parent, uint32_t level, TSNode child) {
    std::string_view k = kind_of(parent.node);
    if (k != "if_statement" && k != "if_expression") return;
    // The alternatives are collected once per if, when its first child is pushed, and reused for
    // its later children.
    if (parent.if_state == kNone) {
        parent.if_state = static_cast<uint32_t>(ifs_.size());
        ifs_.push_back({field_children(parent.node, "alternative")});
    }
    IfState& state = ifs_[parent.if_state];
    const auto& alts = state.alternatives;
    size_t i = state.scan;
    while (i < alts.size() && !same_node(alts[i], child)) ++i;
    if (i == alts.size()) return;  // not an alternative
    // Children come in document order, so the next search can start here. A child that is no
    // alternative returns before this and leaves the position unchanged.
    state.scan = i;
    auto cond = field(parent.node, "condition");
    if (!cond) return;
    // In any alternative the condition failed; past an elif, its condition
    // failed too. Both stay in force for the later alternatives.
    if (!state.condition_false_registered) {
        state.condition_false_registered = true;
        for (GuardFamily f : kFamilies) add(f, condition_keys(*cond, false, f, source_), level, undo_);
    }
    // Catches up on the elifs before this alternative. For if A, elif B, elif C, else: reaching
    // elif C registers the failure of B, and reaching the else adds that of C.
    for (; state.registered < i; ++state.registered) {
        TSNode alt = alts[state.registered];
        if (!kind_is(alt, "elif_clause")) continue;
        if (auto ec = field(alt, "condition"))
            for (GuardFamily f : kFamilies) add(f, condition_keys(*ec, false, f, source_), level, undo_);
    }
}

void GuardTracker::pass_earlier_operands(uint32_t level, TSNode left, bool is_and) {
    const Frame& node_frame = frames_[level];
    // The operands belong to the topmost node of the chain, which may be several levels up; a node
    // without a recorded top is its own.
    const uint32_t top = node_frame.chain_top != kNone ? node_frame.chain_top : level;
    if (frames_[top].chain_state == kNone) {
        frames_[top].chain_state = static_cast<uint32_t>(chains_.size());
        chains_.emplace_back();
    }
    ChainState& chain = chains_[frames_[top].chain_state];
    // The left side of an and holds where every operand of its and-chain
    // holds (an or's where every one fails): the operands are registered
    // one by one, bottom up, down to those registered for an earlier right
    // side of the same chain.
    auto register_operand = [&](TSNode operand) {
        // is_and doubles as the polarity: the right side of an and runs where the operand held,
        // that of an or where it failed, as in "n == 0 || k / n". The keys go to chain.owned
        // rather than undo_, since they must survive the pops of levels between here and the top.
        for (GuardFamily f : kFamilies) add(f, condition_keys(operand, is_and, f, source_), top, chain.owned);
    };
    const TSNode first = unwrap_parentheses(left);
    TSNode node = first;
    for (;;) {
        // For a && b && c, the visit to b registers a and marks it done. The visit to c then
        // starts at a && b, registers b and stops on reaching a. Both sides of this comparison are
        // unwrapped nodes, so parentheses do not hide the match.
        if (chain.any_done && same_node(node, chain.done)) break;
        auto inner = logical_of(node, source_);
        if (!inner || inner->is_and != is_and) {
            register_operand(node);
            break;
        }
        register_operand(inner->right);
        node = unwrap_parentheses(inner->left);
    }
    chain.done = first;
    chain.any_done = true;
}

void GuardTracker::push(TSNode node) {
    Frame child;
    child.node = node;
    if (frames_.empty()) {
        if (cursor_open_) {
            // After the last pop the tracker can start on another root, and the open cursor is
            // reused.
            ts_tree_cursor_reset(&cursor_, node);
        } else {
            cursor_ = ts_tree_cursor_new(node);
            cursor_open_ = true;
        }
    } else {
        const uint32_t level = static_cast<uint32_t>(frames_.size() - 1);
        Frame& parent = frames_.back();
        // Below a node the cursor could not reach, earlier siblings are not
        // known: none is taken for a guard.
        child.off_cursor = parent.off_cursor || !pass_earlier_siblings(parent, level, node);
        pass_earlier_alternatives(parent, level, node);
        // The position of this line matters. Guards from earlier siblings and alternatives lie
        // before the mark, so they stay until the parent is popped; those from enclosing_keys come
        // after it and end with this child.
        child.undo_begin = static_cast<uint32_t>(undo_.size());
        // A parenthesis or an and/or node of the same operator on the left
        // side of an and/or node belongs to its chain.
        auto continue_chain = [&](uint32_t top, bool is_and) {
            // A parenthesis joins the chain before its content is known; the check is repeated
            // when that content is pushed. An and/or node of the other operator does not join and
            // becomes the top of a chain of its own.
            if (!kind_is(node, "parenthesized_expression")) {
                auto inner = logical_of(node, source_);
                if (!inner || inner->is_and != is_and) return;
            }
            child.chain_top = top;
            // A parenthesis has no operator of its own, so the chain's operator is carried along
            // for the node inside it.
            child.chain_and = is_and;
        };
        if (auto logical = logical_of(parent.node, source_)) {
            // The operator token lies in neither operand and gets no guards.
            if (lies_in(node, logical->right))
                pass_earlier_operands(level, logical->left, logical->is_and);
            else if (lies_in(node, logical->left))
                continue_chain(parent.chain_top != kNone ? parent.chain_top : level, logical->is_and);
        } else {
            if (parent.chain_top != kNone && kind_is(parent.node, "parenthesized_expression")) {
                auto inner = first_named_child(parent.node);
                if (inner && same_node(*inner, node)) continue_chain(parent.chain_top, parent.chain_and);
            }
            for (GuardFamily f : kFamilies) add(f, enclosing_keys(parent.node, node, f, source_), level, undo_);
        }
    }
    // Comes last because growing the vector may move the frames and invalidate the reference to
    // the parent used above.
    frames_.push_back(child);
}

// Requires a frame on the path; an empty tracker is not checked for.
void GuardTracker::pop() {
    Frame& f = frames_.back();
    while (undo_.size() > f.undo_begin) {
        take_back(undo_.back());
        undo_.pop_back();
    }
    // The state of this chain is the last in chains_: states are created while their top is on the
    // path, and any nested deeper have gone with their own frames. The same holds for ifs_ below.
    if (f.chain_state != kNone) {
        const Registrations& owned = chains_.back().owned;
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) take_back(*it);
        chains_.pop_back();
    }
    if (f.if_state != kNone) ifs_.pop_back();
    // The cursor goes back to the node, which stays the parent's current child.
    if (!f.off_cursor && f.cursor_in_children) ts_tree_cursor_goto_parent(&cursor_);
    frames_.pop_back();
}

bool GuardTracker::guarded(GuardFamily family, std::string_view key, size_t from_level) const {
    const auto& registry = registry_[static_cast<size_t>(family)];
    auto it = registry.find(std::string(key));
    // The last level is the highest, so it alone decides: levels {1, 4} satisfy a from_level of 3,
    // while {1} does not. The list may be empty because taking back the last guard leaves the key
    // in the map.
    return it != registry.end() && !it->second.empty() && it->second.back() >= from_level;
}

}  // namespace brenwick::ast
