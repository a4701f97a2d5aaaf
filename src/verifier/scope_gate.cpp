/*
 * Compares two scans of the same Python file, before and after an edit, and phrases a refusal from
 * a finding. A finding counts as old by its function and symbol, not by its line, so code that
 * merely moves raises nothing.
 */
#include "verifier/scope_gate.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace brenwick::verifier {

std::vector<ScopeFinding> scope_errors_introduced(std::string_view before, std::string_view after) {
    std::set<std::pair<std::string, std::string>> known;
    for (auto& f : scan_python_scope(before)) known.emplace(std::move(f.function), std::move(f.symbol));
    std::vector<ScopeFinding> out;
    for (auto& f : scan_python_scope(after)) {
        // `known` is not extended here, so two uses of a newly unbound name give two findings,
        // while further uses of a name already unbound in that function give none.
        if (!known.contains({f.function, f.symbol})) out.push_back(std::move(f));
    }
    return out;
}

bool is_scope_gated_path(std::string_view path) { return path.size() >= 3 && path.ends_with(".py"); }

std::string write_scope_refusal(std::string_view path, const ScopeFinding& first) {
    return fmt::format(
        "Scope Error: Python file '{}' contains undefined symbol `{}` in function `{}`.\nSuggestion: {}\nPlease "
        "ensure the symbol is defined, referenced via `self.`, or imported before writing.",
        path, first.symbol, first.function, first.suggestion);
}

std::string patch_scope_refusal(const ScopeFinding& first) {
    return fmt::format(
        "Scope Error: Patch introduced undefined symbol `{}` in function `{}`.\nSuggestion: {}\nPlease ensure the "
        "variable is defined, referenced via `self.`, or properly imported.",
        first.symbol, first.function, first.suggestion);
}

}  // namespace brenwick::verifier
