/*
 * Decides from syntax alone whether a value is a collection literal that holds at least one
 * element. The language picks the rule: most read the node kinds of the tree, while Rust's vec! is
 * judged on its argument text, with comments removed and a repeat count looked for. A false answer
 * means "not proven", not "empty"; record_binding then drops the name's non-empty fact.
 */
#include "ast_parser/collection_values.hpp"

#include <algorithm>
#include <string>

#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

// Looks at the first and last characters only, so the caller must pass a single bracketed group.
// "[]" gives an empty view, while text without such a pair gives none. The view points into the
// caller's text.
std::optional<std::string_view> strip_outer_delimiters(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    char open = text.front();
    char close = text.back();
    if ((open == '(' && close == ')') || (open == '[' && close == ']') || (open == '{' && close == '}'))
        return text.substr(1, text.size() - 2);
    return std::nullopt;
}

namespace {

// Callers exclude comments and spreads: a spread may expand to nothing, so [...xs] proves no
// element, but [...xs, 1] does.
bool any_named_child_except(TSNode node, std::initializer_list<std::string_view> excluded) {
    for (TSNode c : named_children(node)) {
        std::string_view k = kind_of(c);
        if (std::find(excluded.begin(), excluded.end(), k) == excluded.end()) return true;
    }
    return false;
}

bool positive_literal(TSNode node, std::string_view source) {
    auto v = numeric_literal_value(unwrap_parentheses(node), source);
    return v && *v > 0;
}

// Drops comments from macro arguments while keeping string literals intact.
std::string remove_comments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            out.push_back(c);
            ++i;
            while (i < s.size()) {
                char d = s[i++];
                out.push_back(d);
                // Copies the escaped character along with its backslash, so that \" does not end
                // the string early.
                if (d == '\\' && i < s.size()) {
                    out.push_back(s[i++]);
                } else if (d == '"') {
                    break;
                }
            }
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            // An unclosed block comment swallows the rest of the text.
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            size_t end = s.find('\n', i + 2);
            // Stops at the newline rather than after it, so the line break is kept and still
            // separates the tokens around it.
            i = end == std::string_view::npos ? s.size() : end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// The text after the first top-level ";" outside strings and character
// literals, or none.
std::optional<std::string_view> repeat_count_text(std::string_view s) {
    bool in_string = false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not close the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '\'' && i + 2 < s.size() && s[i + 2] == '\'') {
            // Skips a one-character literal such as ';' so its content is not taken for a
            // separator or bracket. A lifetime like 'a has no quote two places on and passes as
            // plain text.
            i += 2;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == ';' && depth == 0) {
            // Nested separators do not count: "[0; 2]; 3" skips the one at depth 1 and yields "
            // 3".
            return s.substr(i + 1);
        }
    }
    return std::nullopt;
}

bool rust_nonempty(TSNode value, std::string_view source) {
    TSNode node = value;
    if (kind_is(node, "reference_expression")) {
        auto inner = field(node, "value");
        // Without a "value" field, the referenced expression is the first named child that is
        // neither a lifetime nor mut.
        if (!inner) {
            for (TSNode c : named_children(node)) {
                std::string_view k = kind_of(c);
                if (k != "lifetime" && k != "mutable_specifier") {
                    inner = c;
                    break;
                }
            }
        }
        if (!inner) return false;
        node = strip_expression_wrappers(*inner);
    }
    std::string_view k = kind_of(node);
    if (k == "array_expression") {
        bool repeat = false;
        for (TSNode c : children(node))
            if (utf8::trim(node_text(c, source)) == ";") repeat = true;
        std::vector<TSNode> elements = non_comment_named_children(node);
        // In [x; 4] the second element is the count, which must be a positive literal. [x; 0] and
        // [x; N] both give false.
        if (repeat) return elements.size() >= 2 && positive_literal(elements[1], source);
        return !elements.empty();
    }
    if (k == "macro_invocation") {
        auto macro = field(node, "macro");
        if (!macro) return false;
        std::string name = remove_whitespace(node_text(*macro, source));
        // Whitespace is already gone from the name, so a path written "std :: vec" matches too.
        if (!(name == "vec" || (name.size() >= 5 && name.ends_with("::vec")))) return false;
        auto args = field(node, "arguments");
        if (!args) {
            for (TSNode c : named_children(node))
                if (kind_is(c, "token_tree")) {
                    args = c;
                    break;
                }
        }
        if (!args) return false;
        // The cleaned text is an owned string that must outlive the views taken from it below.
        // Arguments without a matching delimiter pair become empty text and so prove nothing.
        std::string content = remove_comments(strip_outer_delimiters(utf8::trim(node_text(*args, source))).value_or(""));
        std::string_view trimmed = utf8::trim(content);
        if (trimmed.empty()) return false;
        auto count = repeat_count_text(trimmed);
        // With no top-level ";" this is an element list, and the text is known not to be empty.
        // Otherwise the count decides: vec![0; 3] is true, vec![0; 0] and vec![0; n] are false.
        if (!count) return true;
        auto n = integer_literal_value(utf8::trim(*count));
        return n && *n != 0;
    }
    return false;
}

}  // namespace

// Wrappers come off first, so each language's rule sees the literal's own node. A kind that a rule
// does not list, such as a call or a plain name, gives false.
bool is_nonempty_collection_value(SourceLanguage lang, TSNode value, std::string_view source) {
    TSNode node = strip_expression_wrappers(value);
    std::string_view k = kind_of(node);
    switch (lang) {
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx:
        case SourceLanguage::JavaScript:
            return k == "array" &&
                   any_named_child_except(node, {"comment", "line_comment", "block_comment", "spread_element"});
        case SourceLanguage::Python:
            return (k == "list" || k == "tuple" || k == "set" || k == "dictionary") &&
                   any_named_child_except(node, {"comment", "list_splat", "line_comment", "block_comment",
                                                 "dictionary_splat"});
        case SourceLanguage::Go: {
            if (k != "composite_literal") return false;
            auto type = field(node, "type");
            if (!type) return false;
            std::string_view tk = kind_of(*type);
            // Other composite literals, such as maps and structs, are never reported as non-empty,
            // even with entries in their body.
            if (tk != "slice_type" && tk != "array_type" && tk != "implicit_length_array_type") return false;
            if (auto body = field(node, "body"); body && has_non_comment_named_child(*body)) return true;
            // A fixed-size array has its elements even when the body is empty: [4]int{} holds four
            // zero values, so the length decides. An empty body proves nothing for a slice or for
            // [...]int{}.
            if (tk == "array_type") {
                auto length = field(*type, "length");
                return length && positive_literal(*length, source);
            }
            return false;
        }
        case SourceLanguage::Rust: return rust_nonempty(node, source);
    }
    return false;
}

}  // namespace brenwick::ast
