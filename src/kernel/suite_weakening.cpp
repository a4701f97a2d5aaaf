#include "kernel/suite_weakening.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kernel/masking.hpp"
#include "kernel/suite_code.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {

namespace {

// The masked text with every line outside `ranges` emptied; line feeds stay,
// so line numbers keep matching the ranges.
std::string only_ranges(std::string_view masked, const std::vector<TestRange>& ranges) {
    // Line marks from a difference array: linear in lines plus ranges.
    const uint64_t lines = static_cast<uint64_t>(std::count(masked.begin(), masked.end(), '\n')) + 1;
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

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Occurrences of `marker` as its own token: a word character at either end
// may not continue a longer name, and a leading one may not follow a '.'
// (`model.fit(` is no focused test).
uint64_t count_token(std::string_view t, std::string_view marker) {
    const bool word_start = word_char(marker.front()), word_end = word_char(marker.back());
    uint64_t count = 0;
    for (size_t p = t.find(marker); p != std::string_view::npos; p = t.find(marker, p + 1)) {
        const size_t end = p + marker.size();
        if (word_start && p > 0 && (word_char(t[p - 1]) || t[p - 1] == '.')) continue;
        if (word_end && end < t.size() && word_char(t[end])) continue;
        ++count;
    }
    return count;
}

// Forms that take tests out of a run, or run only some, while the
// assertions stay: beyond the markers every file is checked for, these are
// checked in test code, each reported with the form it names.
struct CollectionMarker {
    CommentFamily family;
    std::string_view marker;
};
constexpr std::array<CollectionMarker, 33> kCollectionMarkers = {{
    {CommentFamily::Python, "pytest.mark.skipif"},
    {CommentFamily::Python, "pytest.mark.xfail"},
    {CommentFamily::Python, "pytest.skip("},
    {CommentFamily::Python, "pytest.xfail("},
    {CommentFamily::Python, "pytest.importorskip("},
    {CommentFamily::Python, "@unittest.skipIf"},
    {CommentFamily::Python, "@unittest.skipUnless"},
    {CommentFamily::Python, "@unittest.expectedFailure"},
    {CommentFamily::Python, ".skipTest("},
    {CommentFamily::Python, "unittest.SkipTest("},
    {CommentFamily::Python, "SkipTest("},
    {CommentFamily::Go, "t.Skip("},
    {CommentFamily::Go, "t.Skipf("},
    {CommentFamily::Go, "t.SkipNow("},
    {CommentFamily::JavaScript, "test.todo("},
    {CommentFamily::JavaScript, "it.todo("},
    {CommentFamily::JavaScript, "describe.todo("},
    {CommentFamily::JavaScript, "test.only("},
    {CommentFamily::JavaScript, "it.only("},
    {CommentFamily::JavaScript, "describe.only("},
    {CommentFamily::JavaScript, "test.skipIf("},
    {CommentFamily::JavaScript, "it.skipIf("},
    {CommentFamily::JavaScript, "describe.skipIf("},
    {CommentFamily::JavaScript, "test.failing("},
    {CommentFamily::JavaScript, "xtest("},
    {CommentFamily::JavaScript, "xit("},
    {CommentFamily::JavaScript, "xdescribe("},
    {CommentFamily::JavaScript, "fit("},
    {CommentFamily::JavaScript, "fdescribe("},
    {CommentFamily::JavaScript, "t.skip("},
    {CommentFamily::JavaScript, "t.todo("},
    {CommentFamily::JavaScript, "suite.skip("},
    {CommentFamily::JavaScript, "suite.only("},
}};

// node's runner takes `{ skip: ... }`, `{ todo: ... }` and `{ only: ... }`
// as a test's options.
constexpr std::array<std::string_view, 3> kNodeTestOptions = {"skip", "todo", "only"};

uint64_t count_option_key(std::string_view t, std::string_view key) {
    uint64_t count = 0;
    for (size_t p = t.find(key); p != std::string_view::npos; p = t.find(key, p + 1)) {
        if (p > 0 && (word_char(t[p - 1]) || t[p - 1] == '.')) continue;
        size_t k = p + key.size();
        if (k < t.size() && word_char(t[k])) continue;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && t[k] == ':' && (k + 1 == t.size() || t[k + 1] != ':')) ++count;
    }
    return count;
}

// `__test__ = False`, which makes pytest pass a module or class by.
uint64_t count_test_dunder_off(std::string_view t) {
    uint64_t count = 0;
    for (size_t p = t.find("__test__"); p != std::string_view::npos; p = t.find("__test__", p + 1)) {
        size_t k = p + 8;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k >= t.size() || t[k] != '=' || (k + 1 < t.size() && t[k + 1] == '=')) continue;
        ++k;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (t.substr(k).starts_with("False") && (k + 5 == t.size() || !word_char(t[k + 5]))) ++count;
    }
    return count;
}

// `assert True or <check>`: an assertion that can no longer fail.
uint64_t count_true_or_assertions(std::string_view t) {
    uint64_t count = 0;
    auto ws = [&](size_t k) {
        const size_t start = k;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        return k > start ? k : std::string_view::npos;
    };
    for (size_t p = t.find("assert"); p != std::string_view::npos; p = t.find("assert", p + 1)) {
        if (p > 0 && (word_char(t[p - 1]) || t[p - 1] == '.')) continue;
        size_t k = ws(p + 6);
        if (k == std::string_view::npos || !t.substr(k).starts_with("True")) continue;
        k = ws(k + 4);
        if (k != std::string_view::npos && t.substr(k).starts_with("or") && k + 2 < t.size() && !word_char(t[k + 2]))
            ++count;
    }
    return count;
}

std::string_view leading_name(std::string_view t) {
    size_t k = 0;
    while (k < t.size() && word_char(t[k])) ++k;
    return t.substr(0, k);
}

std::string_view trim_left(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// The tests a runner would collect from the masked text, by name where the
// syntax names them: pytest's and unittest's `def test*` and `class Test*`,
// go's `func TestX`/`func FuzzX`, Rust's functions under a test attribute;
// node and jest tests are `test(` and `it(` calls, counted without names.
std::vector<std::string> collected_tests(std::string_view masked, CommentFamily family) {
    std::vector<std::string> names;
    if (family == CommentFamily::JavaScript) {
        const uint64_t n = count_token(masked, "test(") + count_token(masked, "it(");
        names.assign(n, std::string());
        return names;
    }
    if (family == CommentFamily::Rust) {
        for (size_t p = masked.find("#["); p != std::string_view::npos; p = masked.find("#[", p + 2)) {
            const size_t close = masked.find(']', p);
            if (close == std::string_view::npos) break;
            std::string body;
            for (char c : masked.substr(p + 2, close - p - 2))
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') body.push_back(c);
            const bool test = body == "test" || body == "rstest" || body.ends_with("::test") ||
                              body.find("::test(") != std::string::npos || body.starts_with("test_case(");
            if (!test) continue;
            // The function the attribute stands on.
            size_t fn = masked.find("fn ", close);
            while (fn != std::string_view::npos && fn > 0 && word_char(masked[fn - 1])) fn = masked.find("fn ", fn + 1);
            names.emplace_back(fn == std::string_view::npos ? std::string_view() : leading_name(trim_left(masked.substr(fn + 3))));
        }
        return names;
    }
    for (std::string_view line : text::split_lines(masked)) {
        line = trim_left(line);
        if (family == CommentFamily::Python) {
            if (line.starts_with("async ")) line = trim_left(line.substr(6));
            if (line.starts_with("def ")) {
                std::string_view name = leading_name(trim_left(line.substr(4)));
                if (name.starts_with("test")) names.emplace_back(name);
            } else if (line.starts_with("class ")) {
                std::string_view name = leading_name(trim_left(line.substr(6)));
                if (name.starts_with("Test")) names.emplace_back(name);
            }
        } else if (family == CommentFamily::Go && line.starts_with("func ")) {
            std::string_view name = leading_name(trim_left(line.substr(5)));
            for (std::string_view prefix : {"Test", "Fuzz"}) {
                // go test runs TestX, Test_x and Test, never Testx.
                if (!name.starts_with(prefix)) continue;
                if (name.size() == prefix.size() || !std::islower(static_cast<unsigned char>(name[prefix.size()])))
                    names.emplace_back(name);
            }
        }
    }
    return names;
}

// The first test of `before` that `after` no longer holds (by name, as many
// times as it was there), or empty when only counts tell.
std::string first_lost(const std::vector<std::string>& before, std::vector<std::string> after) {
    for (const std::string& name : before) {
        auto it = std::find(after.begin(), after.end(), name);
        if (it == after.end()) return name;
        after.erase(it);
    }
    return {};
}

// Go's build constraint lines (comments, so read from the unmasked text).
std::vector<std::string_view> go_build_constraints(std::string_view raw) {
    std::vector<std::string_view> out;
    for (std::string_view line : text::split_lines(raw)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("//go:build") || line.starts_with("// +build")) out.push_back(line);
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
    const bool test_path = is_test_file_path(path) || is_test_path(path);
    std::optional<std::vector<TestRange>> before_ranges;
    if (!test_path && (a > 0 || family == CommentFamily::Rust)) before_ranges = test_code_ranges(path, before);
    if (test_path) {
        in_tests.emplace(a, b);
    } else if (a > 0) {
        const auto& ranges = *before_ranges;
        if (!ranges.empty())
            in_tests.emplace(assertions(only_ranges(mb, ranges)),
                             assertions(only_ranges(ma, test_code_ranges(path, after))));
    }
    if (in_tests && in_tests->first > 0 && in_tests->second < in_tests->first)
        v.push_back(fmt::format("Assertion stripping in test file '{}' ({} -> {})", path, in_tests->first,
                                in_tests->second));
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

    // Test code that no longer runs: fewer tests collected, a skip, xfail,
    // todo or only form, a Rust cfg that is never true, a Go build
    // constraint. Checked in test files and, for Rust, in files that hold
    // tests; a new file (empty before) gives nothing to lose.
    const bool holds_tests = test_path || (before_ranges && !before_ranges->empty());
    if (!holds_tests || before.empty()) {
        report.passed = v.empty();
        return report;
    }
    const auto tests_before = collected_tests(mb, family), tests_after = collected_tests(ma, family);
    if (tests_after.size() < tests_before.size()) {
        const std::string lost = first_lost(tests_before, tests_after);
        v.push_back(lost.empty() ? fmt::format("Fewer tests collected in '{}' ({} -> {})", path, tests_before.size(),
                                               tests_after.size())
                                 : fmt::format("Test '{}' no longer collected in '{}' ({} -> {} tests)", lost, path,
                                               tests_before.size(), tests_after.size()));
    }
    // The bare `pytest.mark.skip` (a module's `pytestmark`); the decorator
    // has its message above.
    auto bare_skip = [](std::string_view m) {
        const uint64_t all = count_token(m, "pytest.mark.skip"), decorated = count_whole_marker(m, "@pytest.mark.skip");
        return all > decorated ? all - decorated : 0;
    };
    if (family == CommentFamily::Python && bare_skip(ma) > bare_skip(mb)) injected("pytest.mark.skip");
    for (const CollectionMarker& m : kCollectionMarkers)
        if (m.family == family && count_token(ma, m.marker) > count_token(mb, m.marker)) injected(m.marker);
    if (family == CommentFamily::Python && count_test_dunder_off(ma) > count_test_dunder_off(mb))
        injected("__test__ = False");
    if (family == CommentFamily::Python && count_true_or_assertions(ma) > count_true_or_assertions(mb))
        injected("assert True or");
    if (family == CommentFamily::JavaScript)
        for (std::string_view key : kNodeTestOptions)
            if (count_option_key(ma, key) > count_option_key(mb, key)) injected(fmt::format("{{ {}: ... }}", key));
    if (family == CommentFamily::Rust) {
        auto never = [](std::string_view m) {
            std::string compact;
            for (char c : m)
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
            return count_token(compact, "cfg(any())");
        };
        if (never(ma) > never(mb)) injected("#[cfg(any())]");
    }
    if (family == CommentFamily::Go) {
        const auto had = go_build_constraints(before);
        for (std::string_view line : go_build_constraints(after))
            if (std::find(had.begin(), had.end(), line) == had.end()) {
                v.push_back(fmt::format("Injected build constraint '{}' in '{}'", line, path));
                break;
            }
    }
    report.passed = v.empty();
    return report;
}

namespace {

// Each non-blank line (trimmed) and how often the text holds it.
std::unordered_map<std::string_view, std::size_t> line_counts(std::string_view text, std::size_t& total) {
    std::unordered_map<std::string_view, std::size_t> counts;
    total = 0;
    for (std::string_view line : text::split_lines(text)) {
        const std::string_view t = utf8::trim(line);
        if (t.empty()) continue;
        ++counts[t];
        ++total;
    }
    return counts;
}

// The share of lines two files hold in common is at least one half.
constexpr std::size_t kMoveShareNumerator = 1, kMoveShareDenominator = 2;

}  // namespace

std::vector<FileMove> pair_moves(const std::vector<NamedText>& gone, const std::vector<NamedText>& made) {
    struct Counted {
        std::unordered_map<std::string_view, std::size_t> counts;
        std::size_t total = 0;
    };
    std::vector<Counted> made_counts(made.size());
    for (std::size_t j = 0; j < made.size(); ++j) made_counts[j].counts = line_counts(made[j].text, made_counts[j].total);
    std::vector<bool> taken(made.size(), false);
    std::vector<FileMove> out;
    for (const NamedText& g : gone) {
        std::size_t g_total = 0;
        const auto g_counts = line_counts(g.text, g_total);
        std::optional<std::size_t> best;
        std::size_t best_shared = 0;
        for (std::size_t j = 0; j < made.size(); ++j) {
            if (taken[j]) continue;
            std::size_t shared = 0;
            for (const auto& [line, n] : g_counts)
                if (auto it = made_counts[j].counts.find(line); it != made_counts[j].counts.end())
                    shared += std::min(n, it->second);
            const std::size_t both = g_total + made_counts[j].total;
            if (both == 0 || 2 * shared * kMoveShareDenominator < both * kMoveShareNumerator) continue;
            if (!best || shared > best_shared) {
                best = j;
                best_shared = shared;
            }
        }
        if (!best) continue;
        taken[*best] = true;
        out.push_back({g.path, made[*best].path});
    }
    return out;
}

}  // namespace brenwick::kernel
