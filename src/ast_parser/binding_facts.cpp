#include "ast_parser/binding_facts.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "ast_parser/collection_values.hpp"
#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

bool BindingCollections::binds(std::string_view name) const {
    return nonzero_bindings.contains(name) || nonempty_bindings.contains(name) ||
           invalidated_numbers.contains(name) || invalidated_collections.contains(name);
}

namespace {

using Range = std::pair<uint32_t, uint32_t>;
using SpanIt = std::vector<BindingSpan>::const_iterator;

// The first span of [from, end) bound after `at` (spans are in bound_at order).
SpanIt first_bound_after(SpanIt from, SpanIt end, uint32_t at) {
    return std::upper_bound(from, end, at, [](uint32_t a, const BindingSpan& s) { return a < s.bound_at; });
}

bool block_contains(const BindingSpan& s, Range r) { return s.block_start <= r.first && s.block_end >= r.second; }

bool strictly_contains(const BindingSpan& outer, const BindingSpan& inner) {
    return block_contains(outer, {inner.block_start, inner.block_end}) &&
           (outer.block_start != inner.block_start || outer.block_end != inner.block_end);
}

// Sets `outer` and `root` of spans[i] from the spans before it. The spans
// still reachable from spans[i - 1] through `outer` are the only earlier ones
// whose block can contain a later block, so the walk is amortised constant.
void link_span(std::vector<BindingSpan>& spans, size_t i) {
    uint32_t v = i == 0 ? BindingSpan::kNoSpan : static_cast<uint32_t>(i - 1);
    while (v != BindingSpan::kNoSpan && !strictly_contains(spans[v], spans[i])) v = spans[v].outer;
    spans[i].outer = v;
    spans[i].root = v == BindingSpan::kNoSpan ? static_cast<uint32_t>(i) : spans[v].root;
}

// Keeps the spans in `bound_at` order. The scope walk records bindings in
// document order; a binding recorded out of order is placed and the spans
// after it relinked.
void add_span(std::vector<BindingSpan>& spans, BindingSpan span) {
    const auto at = first_bound_after(spans.cbegin(), spans.cend(), span.bound_at);
    const auto first = static_cast<size_t>(at - spans.cbegin());
    spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(first), span);
    for (size_t i = first; i < spans.size(); ++i) link_span(spans, i);
}

// Whether a span bound at or before r.first has a block containing r. Only
// the last such span needs asking: if its block does not contain r, an
// earlier block that does contains it too, and is on its `outer` path; the
// root's block contains every block on that path.
bool contained_by_earlier(const std::vector<BindingSpan>& spans, Range r) {
    auto it = first_bound_after(spans.begin(), spans.end(), r.first);
    if (it == spans.begin()) return false;
    return block_contains(spans[std::prev(it)->root], r);
}

// Whether any span's block shares a byte with block r. Blocks are nested or
// apart, and a binding statement lies inside its block: a span bound inside
// (r.first, r.second] has a block overlapping r, one bound at or before
// r.first overlaps only by containing r.
bool any_overlap(const BindingMap& map, std::string_view name, Range r) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    const auto& spans = it->second;
    if (contained_by_earlier(spans, r)) return true;
    auto after_start = first_bound_after(spans.begin(), spans.end(), r.first);
    if (after_start != spans.end() && after_start->bound_at <= r.second) return true;
    // Bound after r: none while bindings come in document order.
    for (auto s = first_bound_after(after_start, spans.end(), r.second); s != spans.end(); ++s)
        if (s->block_start < r.second && r.first < s->block_end) return true;
    return false;
}

bool known(std::string_view name, TSNode at, const ScopeChain& chain, bool numbers) {
    const Range r{ts_node_start_byte(at), ts_node_end_byte(at)};
    for (const BindingCollections* scope : chain) {
        const NameSet& invalid = numbers ? scope->invalidated_numbers : scope->invalidated_collections;
        const BindingMap& map = numbers ? scope->nonzero_bindings : scope->nonempty_bindings;
        if (!invalid.contains(name)) {
            if (auto it = map.find(name); it != map.end() && contained_by_earlier(it->second, r)) return true;
        }
        if (scope->binds(name)) return false;
    }
    return false;
}

void insert(NameSet& set, std::string_view name) { set.emplace(name); }

}  // namespace

void record_binding(SourceLanguage lang, TSNode stmt, Ancestors stmt_ancestors, TSNode scope, std::string_view name,
                    std::optional<TSNode> value, BindingMap& nonzero, BindingMap& nonempty, NameSet& assigned,
                    NameSet& number_kills, NameSet& collection_kills, std::string_view source) {
    if (name.empty()) return;
    insert(assigned, name);
    if (value) {
        auto number = numeric_literal_value(strip_expression_wrappers(*value), source);
        if (number && (*number != 0 || std::isnan(*number))) {
            auto r = enclosing_block_range(stmt_ancestors, scope);
            if (any_overlap(nonempty, name, r)) insert(collection_kills, name);
            add_span(nonzero[std::string(name)], {r.first, r.second, ts_node_end_byte(stmt)});
            return;
        }
        if (is_nonempty_collection_value(lang, *value, source)) {
            auto r = enclosing_block_range(stmt_ancestors, scope);
            if (any_overlap(nonzero, name, r)) insert(number_kills, name);
            add_span(nonempty[std::string(name)], {r.first, r.second, ts_node_end_byte(stmt)});
            return;
        }
    }
    insert(number_kills, name);
    insert(collection_kills, name);
}

bool is_known_nonzero(std::string_view name, TSNode at, const ScopeChain& chain) {
    return known(name, at, chain, true);
}

bool is_known_nonempty(std::string_view name, TSNode at, const ScopeChain& chain) {
    return known(name, at, chain, false);
}

void collect_parameter_names(TSNode function_node, NameSet& names, std::string_view source) {
    if (auto p = field(function_node, "parameters")) collect_identifier_names(*p, source, names);
    if (auto r = field(function_node, "result"); r && kind_is(*r, "parameter_list"))
        collect_identifier_names(*r, source, names);
}

void collect_identifier_names(TSNode node, std::string_view source, NameSet& names) {
    // One cursor over the subtree: no child lists are built on the way.
    TSTreeCursor c = ts_tree_cursor_new(node);
    for (;;) {
        TSNode n = ts_tree_cursor_current_node(&c);
        if (kind_is(n, "identifier")) {
            std::string name = remove_whitespace(node_text(n, source));
            if (!name.empty()) names.insert(std::move(name));
        }
        if (ts_tree_cursor_goto_first_child(&c)) continue;
        while (!ts_tree_cursor_goto_next_sibling(&c)) {
            if (!ts_tree_cursor_goto_parent(&c)) {
                ts_tree_cursor_delete(&c);
                return;
            }
        }
    }
}

std::optional<TSNode> length_target(SourceLanguage lang, TSNode node, std::string_view source) {
    TSNode e = strip_expression_wrappers(node);
    std::string_view k = kind_of(e);
    if (k == "call" || k == "call_expression") {
        auto fn = field(e, "function");
        if (!fn) return std::nullopt;
        if (lang == SourceLanguage::Python || lang == SourceLanguage::Go) {
            if (!kind_is(*fn, "identifier") || utf8::trim(node_text(*fn, source)) != "len") return std::nullopt;
            auto args = arguments_node(e);
            if (!args) return std::nullopt;
            auto entries = non_comment_named_children(*args);
            if (entries.size() != 1) return std::nullopt;
            return strip_expression_wrappers(entries[0]);
        }
        if (lang == SourceLanguage::Rust) {
            if (!kind_is(*fn, "field_expression")) return std::nullopt;
            auto f = field(*fn, "field");
            if (!f || utf8::trim(node_text(*f, source)) != "len") return std::nullopt;
            auto args = field(e, "arguments");
            if (!args || has_non_comment_named_child(*args)) return std::nullopt;
            auto value = field(*fn, "value");
            if (!value) return std::nullopt;
            return strip_expression_wrappers(*value);
        }
        return std::nullopt;
    }
    if (k == "member_expression" && is_js_family(lang)) {
        for (TSNode c : children(e)) {
            if (kind_is(c, "optional_chain") || node_text(c, source) == "?.") return std::nullopt;
        }
        auto prop = field(e, "property");
        if (!prop || utf8::trim(node_text(*prop, source)) != "length") return std::nullopt;
        auto obj = field(e, "object");
        if (!obj) return std::nullopt;
        return strip_expression_wrappers(*obj);
    }
    return std::nullopt;
}

}  // namespace brenwick::ast
