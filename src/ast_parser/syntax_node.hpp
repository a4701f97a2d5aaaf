#pragma once
// Small questions the analyses ask of syntax nodes: what lies inside these
// parentheses, is this a comment or a literal, is this a name, does this
// branch always leave, what number does this literal denote. Pure functions;
// kinds are compared as exact byte strings, so a kind that only one grammar
// has simply never occurs in the others.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast_parser/source_language.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

TSNode unwrap_parentheses(TSNode node);
// Parentheses, type assertions ("as") and satisfies-expressions.
TSNode strip_expression_wrappers(TSNode node);

// Comments and literals (string, character, regex, JSX text and their
// parts); their subtrees hold no code. The container kinds "string" and
// "template_string" are not in the list, so template substitutions stay
// visible.
bool is_literal_or_comment_kind(std::string_view kind);
bool is_identifier_kind(std::string_view kind);
// Kinds whose "name" field is a definition the symbol walk records.
bool is_definition_kind(std::string_view kind);
bool is_comment_kind(std::string_view kind);

// The node's text, parentheses unwrapped and white space removed, equals one
// of the non-empty entries.
bool node_text_in_list(TSNode node, std::span<const std::string> list, std::string_view source);

// The statement always leaves the enclosing flow (return, throw, break,
// continue, panic-like macros, or blocks and ifs whose every path does).
// Nested blocks are followed with an explicit stack.
bool always_exits(TSNode node, std::string_view source);

// The byte range of the nearest block-like ancestor, or the stop node's range
// when the stop node (or the root) is reached first.
std::pair<uint32_t, uint32_t> enclosing_block_range(Ancestors ancestors, TSNode stop);

std::optional<double> numeric_literal_value(TSNode node, std::string_view source);
std::optional<uint64_t> integer_literal_value(std::string_view text);

// Names are node texts with every White_Space character removed; the one
// body lives with the other UTF-8 helpers.
using utf8::remove_whitespace;
// remove_whitespace(node_text(node, source)), or none once the result would
// pass `limit` bytes: a caller that only compares it with texts of at most
// `limit` bytes stops early instead of reading and copying a long text.
std::optional<std::string> stripped_text_within(TSNode node, std::string_view source, size_t limit);

std::optional<TSNode> arguments_node(TSNode call);
std::vector<TSNode> non_comment_named_children(TSNode node);
bool has_non_comment_named_child(TSNode node);

}  // namespace brenwick::ast
