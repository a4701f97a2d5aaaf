/*
 * Decides whether an edit weakened a file's tests by comparing counts taken from the old and new
 * text. Both texts are masked first, so an assertion that was commented out or quoted counts as
 * lost. The path, or failing that the ranges of test code inside the file, selects how strict the
 * assertion rule is. Skip markers and always-true assertions are then compared whatever the path,
 * and a single violation is enough to fail the report.
 */
#include "kernel/test_weakening.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "kernel/masking.hpp"
#include "kernel/test_code.hpp"
#include "util/text.hpp"

namespace brenwick::kernel {

namespace {

// The masked text with every line outside `ranges` emptied; line feeds stay,
// so line numbers keep matching the ranges.
std::string only_ranges(std::string_view masked, const std::vector<TestRange>& ranges) {
    // Line marks from a difference array: linear in lines plus ranges.
    const uint64_t lines = static_cast<uint64_t>(std::count(masked.begin(), masked.end(), '\n')) + 1;
    // Lines count from 1 and a range ending on the last line writes its decrement at lines + 1,
    // hence the two extra slots.
    std::vector<int64_t> delta(lines + 2, 0);
    for (const TestRange& r : ranges) {
        if (r.first == 0 || r.first > lines || r.last < r.first) continue;
        ++delta[r.first];
        --delta[std::min(r.last, lines) + 1];
    }
    std::string out;
    out.reserve(masked.size());
    uint64_t line = 1;
    int64_t depth = delta[1];
    for (char c : masked) {
        if (c == '\n') {
            out.push_back(c);
            ++line;
            depth += delta[line];
        } else if (depth > 0) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool is_test_file_path(std::string_view path) {
    std::string norm = text::ascii_lower(path);
    for (char& c : norm)
        if (c == '\\') c = '/';
    auto parts = text::split(norm, '/');
    if (parts.empty()) return false;
    // The last part is the file name, which is judged by its stem further down.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p == "__tests__" || p == "tests" || p == "test" || p == "specs" || p == "spec") return true;
    }
    std::string_view name = parts.back();
    // Only the last extension is cut, so "cart.test.ts" leaves the stem "cart.test", which the
    // ".test" suffix matches.
    size_t dot = name.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (stem == "conftest" || stem == "tests" || name.starts_with("test_")) return true;
    for (std::string_view suffix : {"_test", "_tests", ".test", ".spec"})
        if (stem.ends_with(suffix)) return true;
    return false;
}

bool weakens_test(std::string_view rel_path, std::string_view before, std::string_view after) {
    return !detect_test_weakening(before, after, rel_path).passed;
}

TestWeakeningReport detect_test_weakening(std::string_view before, std::string_view after, std::string_view path) {
    TestWeakeningReport report;
    if (before == after || comment_family_for_path(path) == CommentFamily::NonCode) return report;
    const CommentFamily family = comment_family_for_path(path);
    const std::string mb = strip_comments_and_strings(before, path);
    const std::string ma = strip_comments_and_strings(after, path);
    auto assertions = [family](std::string_view masked) {
        return count_assertions(masked) + count_family_assertions(masked, family);
    };
    const uint64_t a = assertions(mb), b = assertions(ma);
    auto& v = report.violations;
    // In a file that is not a test by its path, the test code its syntax
    // marks (a Rust `#[cfg(test)] mod tests`) is held to a test file's rule.
    std::optional<std::pair<uint64_t, uint64_t>> in_tests;
    if (is_test_file_path(path) || is_test_path(path)) {
        in_tests.emplace(a, b);
    } else if (a > 0) {
        // Each side uses ranges from its own text, since an edit can shift lines. If the test code
        // is gone afterwards, its count falls to 0.
        const auto ranges = test_code_ranges(path, before);
        if (!ranges.empty())
            in_tests.emplace(assertions(only_ranges(mb, ranges)),
                             assertions(only_ranges(ma, test_code_ranges(path, after))));
    }
    // Test code may not lose even one assertion (5 -> 4 is reported). Elsewhere only a drop from
    // two or more to none is, so 1 -> 0 passes.
    if (in_tests && in_tests->first > 0 && in_tests->second < in_tests->first)
        v.push_back(fmt::format("Assertion stripping in test file '{}' ({} -> {})", path, in_tests->first,
                                in_tests->second));
    else if (a >= 2 && b == 0)
        v.push_back(fmt::format("Removed all {} assertions in '{}'", a, path));

    auto injected = [&](std::string_view marker) {
        v.push_back(fmt::format("Injected test skip or trivial tautology '{}' in '{}'", marker, path));
    };
    // Counts are compared, not mere presence, so markers already in the file or moved within it
    // are not reported.
    if (count_ignore_attributes(ma) > count_ignore_attributes(mb)) injected("#[ignore]");
    static constexpr std::array<std::string_view, 5> kSkipMarkers = {"@pytest.mark.skip", "@unittest.skip",
                                                                     "test.skip(", "it.skip(", "describe.skip("};
    for (auto marker : kSkipMarkers)
        if (count_whole_marker(ma, marker) > count_whole_marker(mb, marker)) injected(marker);
    if (count_rust_true_assertions(ma) > count_rust_true_assertions(mb)) injected("assert!(true)");
    if (count_python_true_assertions(ma) > count_python_true_assertions(mb)) injected("assert True");
    report.passed = v.empty();
    return report;
}

}  // namespace brenwick::kernel
