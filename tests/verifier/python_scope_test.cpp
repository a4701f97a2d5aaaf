/*
 * Feeds Python text to a scanner that reports names used in a function without a binding, and
 * compares the findings with exact lists. Helpers that split parameter lists and blank out strings
 * and comments are tested on their own, since a mistake there would show up as a false or a lost
 * finding. The last test turns the question round and expects no findings at all in a large sample
 * of the interpreter's own library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/fs.hpp"
#include "verifier/python_scope.hpp"
#include "verifier/scope_gate.hpp"

namespace brenwick::verifier {
namespace {

// Flattens each finding to one string, so that a failed comparison prints readable text and a
// wrong function, symbol, line or order shows at once.
std::vector<std::string> symbols(const std::vector<ScopeFinding>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.function + ":" + x.symbol + "@" + std::to_string(x.line));
    return out;
}

struct ScopeCase {
    const char* name;
    const char* source;
    std::vector<std::string> expected;  // "function:symbol@line"
};

class ScopeCases : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeCases, FindsExactlyTheUnboundUses) {
    EXPECT_EQ(symbols(scan_python_scope(GetParam().source)), GetParam().expected) << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(
    Python, ScopeCases,
    ::testing::Values(
        ScopeCase{"empty", "", {}},
        ScopeCase{"module_level_only", "print(undefined_name)\nclass A:\n    x = missing\n", {}},
        ScopeCase{"one_line_body_not_examined", "def f(): return y\n", {}},
        ScopeCase{"use_before_assign", "def f():\n    print(v)\n    v = 1\n    return v\n", {"f:v@2"}},
        ScopeCase{"chained_assignment_binds_all", "def f():\n    a = b = 0\n    x[:], y = [], c\n    return a, b, y\n", {"f:c@3"}},
        ScopeCase{"full_builtins", "def f():\n    raise KeyboardInterrupt\n    warn(DeprecationWarning)\n",
                  {"f:warn@3"}},
        ScopeCase{"fstring_field_is_use", "def f():\n    s = f\"{count} items\"\n    t = 'count' # count\n",
                  {"f:count@2"}},
        ScopeCase{"fstring_key_string_is_data", "def f(d, w):\n    return f\"{d['key']!r:>{w}} {d!s} {len(d):#x}\"\n", {}},
        ScopeCase{"inner_sees_later_outer_binding",
                  "def outer():\n    def inner():\n        return late\n    late = 1\n    return inner\n"
                  "def sibling():\n    return late\n",
                  {"sibling:late@7"}},
        ScopeCase{"attributes_and_keywords",
                  "def f(obj):\n    obj.attr = 1\n    g(x=1)\n    return self.value, x == 1\n",
                  {"f:g@3", "f:x@4"}},
        ScopeCase{"space_after_dot_is_use", "def f(o):\n    return o. attr\n", {"f:attr@2"}},
        ScopeCase{"imports_anywhere", "def f():\n    import os.path\n    return os.sep\ndef g():\n    return os\n", {}},
        ScopeCase{"parenthesised_from_import",
                  "from a import (b,  # first\n    c as d,\n)\ndef f():\n    return b, d\n", {}},
        ScopeCase{"header_without_colon_is_not_function", "def f(x\nprint(y)\n", {}},
        ScopeCase{"def_inside_module_if_binds",
                  "import sys\nif sys.platform:\n    def helper():\n        return 1\n    LIMIT = 3\nelse:\n"
                  "    LIMIT = 4\ntry:\n    import fast as impl\nexcept ImportError:\n    impl = None\n"
                  "def f():\n    return helper(), LIMIT, impl\n",
                  {}},
        ScopeCase{"class_attribute_bare_in_method",
                  "class A:\n    limit = 3\n    def m(self):\n        return limit\n", {"m:limit@4"}},
        ScopeCase{"triple_quoted_string_hides_code",
                  "def f():\n    s = \"\"\"\n    return ghost\n    \"\"\"\n    return s\n", {}},
        ScopeCase{"crlf_same_as_lf", "def f():\r\n    return q\r\n", {"f:q@2"}},
        ScopeCase{"two_uses_two_findings", "def f():\n    a(z)\n    b(z)\n",
                  {"f:a@2", "f:z@2", "f:b@3", "f:z@3"}},
        ScopeCase{"multi_line_comprehension_binds_target",
                  "def f(rows):\n    return [\n        r.name\n        for r in rows\n    ]\n", {}},
        ScopeCase{"backslash_continued_header", "def f(a, \\\n      file=None):\n    return a, file\n", {}},
        ScopeCase{"with_as_tuple", "def f(cm):\n    with cm as (a, b):\n        return a + b\n", {}},
        ScopeCase{"match_captures",
                  "from geo import Point\ndef f(v):\n    match v:\n        case Point(x=px, y=0) | [px, *rest]:\n            return px, rest\n"
                  "        case str(s) if s:\n            return s\n        case _:\n            return other\n",
                  {"f:other@9"}},
        ScopeCase{"star_import_silences_file", "from os.path import *\ndef f():\n    return join('a', 'b')\n", {}},
        ScopeCase{"lambda_and_walrus_and_for",
                  "def f(xs):\n    key = lambda a, b=1: a + b\n    if (n := len(xs)) > 1:\n        pass\n"
                  "    for i, (j, k) in enumerate(xs):\n        print(i, j, k, n, key)\n",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScopeFindingText, CarriesMessageSuggestionAndLine) {
    auto f = scan_python_scope("def handler(self):\n    return conn.send()\n");
    // Exactly one finding: `self` is a parameter and `send` follows a dot, which leaves `conn` as
    // the only free name.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].message, "Undefined symbol `conn` in function `handler`.");
    EXPECT_EQ(f[0].suggestion, "Did you mean `self.conn` or is `conn` missing from parameters/imports?");
    EXPECT_EQ(f[0].line, 2u);
}

TEST(ParameterNames, SplitsAtTopLevelCommasOnly) {
    // The comma inside `(1, 2)` does not split, so `c` stays one parameter. Stars, annotations and
    // defaults are stripped from the names.
    EXPECT_EQ(parse_parameter_names("a, b: int = 1, *args, c=(1, 2), **kw"),
              (std::vector<std::string>{"a", "b", "args", "c", "kw"}));
    // A bare `/` or `*` only marks how arguments may be passed and yields no name. The comma
    // inside the quoted default does not split either.
    EXPECT_EQ(parse_parameter_names("self, /, x=',', *, y"), (std::vector<std::string>{"self", "x", "y"}));
}

TEST(MaskLine, BlanksStringsAndCommentsKeepingWidth) {
    TripleQuoteState t;
    // The five characters of the string turn into spaces, and the hash inside it starts no
    // comment. The real comment is cut off, so 13 characters of input leave 10.
    EXPECT_EQ(mask_python_line("x = 'a#b' # c", t), "x =       ");
    // The `rb` prefix is blanked along with the string. The backslash keeps the inner quote from
    // closing the literal even though it is raw, as in Python itself.
    EXPECT_EQ(mask_python_line("s = rb\"\\\"q\" + y", t), "s =         + y");
    EXPECT_EQ(mask_python_line("d = '''open", t), "d =        ");
    // The open quote is kept in the state between calls, so lines must be masked in file order
    // with the same object. The next line stays blank up to its closing quotes, which reset the
    // state to 0.
    EXPECT_EQ(t.delimiter, '\'');
    EXPECT_EQ(mask_python_line("still ''' + z", t), "          + z");
    EXPECT_EQ(t.delimiter, 0);
}

// Valid code from the interpreter's own library must never be refused: the
// gate runs before every write of a Python file.
TEST(StandardLibrarySample, TwoHundredFilesWithoutStarImportsPass) {
    const std::filesystem::path root = "/usr/lib/python3.11";
    if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no Python 3.11 library here";
    std::vector<std::filesystem::path> all;
    // An explicit iterator is needed here because a range-for would hide it, and skipping a
    // directory is done on the iterator itself.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        if (it->is_directory() && (p.filename() == "site-packages" || p.filename() == "dist-packages")) {
            // Must be called while the iterator still stands on the directory; after the increment
            // the walk would already have gone inside.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && p.extension() == ".py") all.push_back(p);
    }
    // Directory order is unspecified, so without sorting each machine could test a different
    // sample.
    std::sort(all.begin(), all.end());
    // With at least 400 files the step below is 2 or more, which spreads the sample over the tree
    // instead of taking the first 200.
    ASSERT_GE(all.size(), 400u);
    // Every n-th file, moving on past files with a star import.
    const size_t step = all.size() / 200;
    size_t checked = 0;
    for (size_t i = 0; i < all.size() && checked < 200; ++i) {
        // The next file is due at index checked * step. With 1000 files the step is 5, so after
        // two checked files nothing is taken before index 10; if that one is skipped, index 11 is
        // tried next.
        if (i < checked * step) continue;
        auto text = fs::read_regular_file(all[i], 4'000'000);
        // A star import silences the scan, so such a file would pass without testing anything.
        // Unreadable files are passed over too, and neither kind is counted.
        if (!text || text->find("import *") != std::string::npos) continue;
        ++checked;
        auto findings = scan_python_scope(*text);
        // The streamed text is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(findings.empty()) << all[i] << ": " << findings.front().message << " line "
                                      << findings.front().line;
    }
    EXPECT_EQ(checked, 200u);
}

}  // namespace
}  // namespace brenwick::verifier
