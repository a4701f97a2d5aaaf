#include "ast_parser/binding_facts.hpp"

#include <cmath>

#include "ast_parser/collection_values.hpp"
#include "ast_parser/syntax_node.hpp"
#include "util/utf8.hpp"

namespace brenwick::ast {

bool BindingCollections::binds(std::string_view name) const {
    return nonzero_bindings.contains(name) || nonempty_bindings.contains(name) ||
           invalidated_numbers.contains(name) || invalidated_collections.contains(name);
}

namespace {

bool overlaps(const BindingSpan& s, std::pair<uint32_t, uint32_t> r) {
    return s.block_start < r.second && r.first < s.block_end;
}

bool any_overlap(const BindingMap& map, std::string_view name, std::pair<uint32_t, uint32_t> r) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    for (const auto& s : it->second)
        if (overlaps(s, r)) return true;
    return false;
}

bool covers(const BindingSpan& s, TSNode n) {
    return s.block_start <= ts_node_start_byte(n) && s.block_end >= ts_node_end_byte(n) &&
           s.bound_at <= ts_node_start_byte(n);
}

bool known(std::string_view name, TSNode at, const ScopeChain& chain, bool numbers) {
    for (const BindingCollections* scope : chain) {
        const NameSet& invalid = numbers ? scope->invalidated_numbers : scope->invalidated_collections;
        const BindingMap& map = numbers ? scope->nonzero_bindings : scope->nonempty_bindings;
        if (!invalid.contains(name)) {
            if (auto it = map.find(name); it != map.end())
                for (const auto& s : it->second)
                    if (covers(s, at)) return true;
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
            nonzero[std::string(name)].push_back({r.first, r.second, ts_node_end_byte(stmt)});
            return;
        }
        if (is_nonempty_collection_value(lang, *value, source)) {
            auto r = enclosing_block_range(stmt_ancestors, scope);
            if (any_overlap(nonzero, name, r)) insert(number_kills, name);
            nonempty[std::string(name)].push_back({r.first, r.second, ts_node_end_byte(stmt)});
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
