#include "kernel/test_weakening.hpp"

#include <fmt/format.h>

#include <array>

#include "kernel/masking.hpp"
#include "util/text.hpp"

namespace brenwick::kernel {

bool is_test_file_path(std::string_view path) {
    std::string norm = text::ascii_lower(path);
    for (char& c : norm)
        if (c == '\\') c = '/';
    auto parts = text::split(norm, '/');
    if (parts.empty()) return false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p == "__tests__" || p == "tests" || p == "test" || p == "specs" || p == "spec") return true;
    }
    std::string_view name = parts.back();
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
    const std::string mb = strip_comments_and_strings(before, path);
    const std::string ma = strip_comments_and_strings(after, path);
    const uint64_t a = count_assertions(mb), b = count_assertions(ma);
    auto& v = report.violations;
    if (is_test_file_path(path) && a > 0 && b < a)
        v.push_back(fmt::format("Assertion stripping in test file '{}' ({} -> {})", path, a, b));
    else if (a >= 2 && b == 0)
        v.push_back(fmt::format("Removed all {} assertions in '{}'", a, path));

    auto injected = [&](std::string_view marker) {
        v.push_back(fmt::format("Injected test skip or trivial tautology '{}' in '{}'", marker, path));
    };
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
