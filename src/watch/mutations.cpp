/*
 * Builds the candidate replacements for one source line. The extension picks a language family,
 * which decides the syntax of the division guards. Those guards enter the list first, then the
 * Rust unwrap rewrite, then the comparison shifts, which apply whatever the extension. The helpers
 * share no state: the result list is passed along by reference, and a rule that does not match
 * leaves it as it was.
 */
#include "watch/mutations.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "util/text.hpp"

namespace brenwick::watch {
namespace {

enum class Family { None, JavaScript, Rust, Python };

// Matches the extension exactly, so it must arrive lower-cased and without its dot. None switches
// off the division guards only.
Family family_of(std::string_view ext) {
    static constexpr std::array<std::string_view, 6> kJavaScript{"js", "ts", "tsx", "jsx", "mjs", "cjs"};
    if (std::find(kJavaScript.begin(), kJavaScript.end(), ext) != kJavaScript.end()) return Family::JavaScript;
    if (ext == "rs") return Family::Rust;
    if (ext == "py") return Family::Python;
    return Family::None;
}

// Accepts a plain name or number such as `count` or `10`. An empty text, a call, a member access
// or a longer expression is refused, because the guards repeat the divisor and must not repeat a
// side effect or split an expression.
bool is_identifier_or_number(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// `from` must occur in `line`: when the search finds nothing, the replace throws
// std::out_of_range. Each caller tests for the text first.
std::string replace_first(std::string_view line, std::string_view from, std::string_view to) {
    std::string out(line);
    out.replace(out.find(from), from.size(), to);
    return out;
}

// Works on the first spaced division, and only when all that follows it is one simple divisor. `a
// / b / c` leaves `b / c` as the divisor and gets no guard. The zero form makes the whole result
// 0; the unit form divides by 1 instead.
void add_division_guards(std::string_view line, Family family, std::vector<TrialMutation>& out) {
    if (family == Family::None) return;
    size_t at = line.find(" / ");
    // A line that already compares something with zero by `!=` is taken as guarded and left alone.
    if (at == std::string_view::npos || text::contains(line, "!= 0") || text::contains(line, "!== 0")) return;
    std::string before(line.substr(0, at));
    std::string_view rest = line.substr(at + 3);
    const bool semicolon = text::trim_ascii(rest).ends_with(';');
    std::string_view divisor = text::trim_ascii(rest);
    while (divisor.ends_with(';')) divisor.remove_suffix(1);
    divisor = text::trim_ascii(divisor);
    if (!is_identifier_or_number(divisor)) return;

    const std::string d(divisor);
    const std::string indent(line.substr(0, line.find_first_not_of(" \t")));
    const std::string head(text::trim_ascii(before));
    // Set only for a return statement, holding what stands between `return ` and the division.
    // `return a / b;` gives `a`.
    std::optional<std::string> numerator;
    if (head.starts_with("return ")) {
        numerator = head.substr(7);
        if (family == Family::Rust) numerator = std::string(text::trim_ascii(*numerator));
    }
    // The semicolon was cut off with the divisor, so it is put back after the guard; Python lines
    // end without one.
    const std::string suffix = (semicolon && family != Family::Python) ? ";" : "";

    switch (family) {
        case Family::JavaScript:
            // `  return a / b;` becomes `  return b === 0 ? 0 : a / b;` here, then `  return a /
            // (b !== 0 ? b : 1);` below. The second form starts from `before`, which still carries
            // the indentation.
            if (numerator) {
                out.push_back({"ZeroDivisionGuardZero",
                               indent + "return " + d + " === 0 ? 0 : " + *numerator + " / " + d + suffix});
            }
            out.push_back({"ZeroDivisionGuardUnit", before + " / (" + d + " !== 0 ? " + d + " : 1)" + suffix});
            break;
        case Family::Rust: {
            // Rust's `if` is an expression, so the guard can stand after `return`, after ` = ` or
            // as the whole line. `let x = a / b;` becomes `let x = if b == 0 { 0 } else { a / b
            // };`.
            std::string guarded;
            if (numerator) {
                guarded = indent + "return if " + d + " == 0 { 0 } else { " + *numerator + " / " + d + " }";
            } else if (size_t eq = head.find(" = "); eq != std::string::npos) {
                std::string left(text::trim_ascii(std::string_view(head).substr(0, eq)));
                std::string right(text::trim_ascii(std::string_view(head).substr(eq + 3)));
                guarded = indent + left + " = if " + d + " == 0 { 0 } else { " + right + " / " + d + " }";
            } else {
                guarded = indent + "if " + d + " == 0 { 0 } else { " + head + " / " + d + " }";
            }
            out.push_back({"ZeroDivisionGuardZero", guarded + suffix});
            out.push_back({"ZeroDivisionGuardUnit", before + " / if " + d + " != 0 { " + d + " } else { 1 }" + suffix});
            break;
        }
        case Family::Python:
            if (numerator) {
                out.push_back({"ZeroDivisionGuardZero",
                               indent + "return 0 if " + d + " == 0 else " + *numerator + " / " + d});
            }
            out.push_back({"ZeroDivisionGuardUnit", before + " / (" + d + " if " + d + " != 0 else 1)"});
            break;
        case Family::None:
            break;
    }
}

// One shift per side: the strict form when present, else the inclusive one.
struct BoundaryRule {
    std::string_view first, first_to, first_label;
    std::string_view second, second_to, second_label;
};
constexpr std::array<BoundaryRule, 2> kBoundaryRules{{
    {" < ", " <= ", "BoundaryShiftStrictToInclusive", " <= ", " < ", "BoundaryShiftInclusiveToStrict"},
    {" > ", " >= ", "BoundaryShiftGtToGte", " >= ", " > ", "BoundaryShiftGteToGt"},
}};

}  // namespace

std::vector<TrialMutation> line_mutations(std::string_view line, std::string_view extension,
                                          std::string_view failure_output_lower) {
    std::vector<TrialMutation> out;
    add_division_guards(line, family_of(extension), out);
    // The rewrite is offered only when the run's output speaks of an unwrap or a panic. The
    // searched words are lower case, hence the lower-cased output.
    if (extension == "rs" && text::contains(line, ".unwrap()") &&
        (text::contains(failure_output_lower, "unwrap()") || text::contains(failure_output_lower, "panicked"))) {
        out.push_back({"UnwrapToDefault", replace_first(line, ".unwrap()", ".unwrap_or_default()")});
    }
    // The spaces in the patterns keep ` < ` from matching inside ` <= ` or in `Vec<T>`. Both rules
    // may fire on one line: `a < b && c > d` yields two rewrites, each changing one operator.
    for (const BoundaryRule& r : kBoundaryRules) {
        if (text::contains(line, r.first)) {
            out.push_back({r.first_label, replace_first(line, r.first, r.first_to)});
        } else if (text::contains(line, r.second)) {
            out.push_back({r.second_label, replace_first(line, r.second, r.second_to)});
        }
    }
    return out;
}

}  // namespace brenwick::watch
