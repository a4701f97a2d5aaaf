/*
 * Checks how a name in a claim is matched to modules for which a tracker holds evidence. Each test
 * fills the fields of a FakeTracker by hand, such as known paths, module candidates and inspected
 * files, and passes it to check_symbol_claims with the claim's own paths. The verdicts that come
 * back are grouped by module key, so several files can stand behind one verdict. The last tests
 * take the helpers for ranking, defining and collecting names one at a time. No files are read
 * from disk, so the paths need not exist.
 */
#include "code_facts/symbol_claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_facts/fake_tracker.hpp"

namespace brenwick::code_facts {

void PrintTo(const SymbolVerdict& v, std::ostream* os) {
    *os << "{key " << v.module_key << ", dir " << v.module_dir << ", chosen " << v.chosen_file << ", seen "
        << v.contents_seen << ", files [";
    for (const auto& f : v.candidate_files) *os << f << " ";
    *os << "], entries [";
    for (const auto& f : v.entry_files) *os << f << " ";
    *os << "]}";
}

namespace {

using testing::FakeTracker;
using Paths = std::vector<std::string>;

// Keeps the order of the verdicts, so tests that use it check the sorting as well as the set of
// modules.
std::vector<std::string> keys_of(const std::vector<SymbolVerdict>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.module_key);
    return out;
}

TEST(SymbolClaimsTest, ReservedAndUnknownNamesGiveNothing) {
    FakeTracker t;
    t.known_paths = {"main.rs", "src/index.ts", "src/__init__.py", "view_file.py"};
    t.module_candidates["main"] = {"main.rs"};
    // The tracker holds a matching path for each reserved name, and even a candidate entry for
    // "main", so empty results show that the name is refused and not just unknown. "  Main  " is
    // trimmed and lower-cased before that check.
    for (std::string_view name : {"  Main  ", "INDEX", "__init__", "view_file", "", "   ", "nothing"})
        EXPECT_TRUE(check_symbol_claims(name, t, Paths{}).empty()) << name;
}

TEST(SymbolClaimsTest, RustModuleFromEvidence) {
    FakeTracker t;
    t.known_paths = {"src/parser.rs"};
    // Both file forms are listed as candidates although only src/parser.rs is known to exist; the
    // chosen file is the one with evidence. The module key drops the extension, which lets
    // parser.rs and parser/mod.rs share one verdict.
    SymbolVerdict expected{"src", {"src/parser.rs", "src/parser/mod.rs"}, {"src/parser/mod.rs"}, "src/parser",
                           "src/parser.rs", false};
    EXPECT_EQ(check_symbol_claims("Parser", t, Paths{}), std::vector{expected});

    t.inspected_files = {"src/parser.rs"};
    // Inspecting the file changes this flag and nothing else, so the same expected value serves
    // again.
    expected.contents_seen = true;
    EXPECT_EQ(check_symbol_claims("parser", t, Paths{}), std::vector{expected});

    // The directory form joins the same key.
    FakeTracker dir_form;
    dir_form.known_paths = {"src/parser/mod.rs"};
    auto verdicts = check_symbol_claims("parser", dir_form, Paths{});
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].module_key, "src/parser");
    EXPECT_EQ(verdicts[0].candidate_files, (Paths{"src/parser.rs", "src/parser/mod.rs"}));
    EXPECT_EQ(verdicts[0].chosen_file, "src/parser/mod.rs");  // the only existing file is an entry file
}

TEST(SymbolClaimsTest, ModuleIndexWidensWhatCounts) {
    FakeTracker t;
    t.known_paths = {"src/util.rs", "src/util/helpers.rs"};
    EXPECT_TRUE(check_symbol_claims("shared", t, Paths{}).empty());
    // An import named src/util.rs under "shared": the key src/util is now indexed.
    t.module_candidates["shared"] = {"src/util.rs"};
    auto verdicts = check_symbol_claims("shared", t, Paths{});
    ASSERT_EQ(keys_of(verdicts), Paths{"src/util"});
    EXPECT_EQ(verdicts[0].chosen_file, "src/util.rs");
}

TEST(SymbolClaimsTest, GoPackagesAndStems) {
    FakeTracker t;
    t.known_paths = {"pkg/store/db.go", "pkg/store/db_test.go"};
    auto store = check_symbol_claims("store", t, Paths{});
    // A Go package is its directory, so two files give the one key pkg/store, while a file's own
    // stem gives pkg/store/db. "pkg" gives nothing because no Go file lies directly in it.
    ASSERT_EQ(keys_of(store), Paths{"pkg/store"});
    EXPECT_EQ(store[0].candidate_files, (Paths{"pkg/store/db.go", "pkg/store/db_test.go"}));  // tests rank last
    EXPECT_EQ(keys_of(check_symbol_claims("db", t, Paths{})), Paths{"pkg/store/db"});
    EXPECT_TRUE(check_symbol_claims("pkg", t, Paths{}).empty());
}

TEST(SymbolClaimsTest, EvidentlyAbsentModulesGiveNoVerdict) {
    FakeTracker t;
    t.module_candidates["money"] = {"src/Money.java", "src/Money.kt"};
    t.listed_dirs = {"src"};  // a complete listing of src showed neither file
    EXPECT_TRUE(check_symbol_claims("money", t, Paths{}).empty());

    // A module with a candidate that nothing accounts for gets a verdict citing it.
    t.module_candidates["money"].push_back("lib/Money.java");
    // Only the lib candidate is left open by the evidence. The src module stays out, since the
    // listing of src already accounts for both of its files.
    auto verdicts = check_symbol_claims("money", t, Paths{});
    ASSERT_EQ(keys_of(verdicts), Paths{"lib/Money"});
    EXPECT_EQ(verdicts[0].chosen_file, "lib/Money.java");
    EXPECT_FALSE(verdicts[0].contents_seen);
}

TEST(SymbolClaimsTest, NarrowingByClaimPaths) {
    FakeTracker t;
    t.known_paths = {"src/cache.rs", "lib/cache.rs", "crates/a/cache.rs"};
    auto keys = [&](Paths claim) { return keys_of(check_symbol_claims("cache", t, claim)); };
    // Without claim paths every match is returned, sorted by key. Claim paths narrow the list by
    // whole directory, after "./" and a closing "/" are removed. A path that matches nothing is
    // ignored beside one that does, and if none matches, the full list stays, so narrowing never
    // turns a match into silence.
    EXPECT_EQ(keys({}), (Paths{"crates/a/cache", "lib/cache", "src/cache"}));
    EXPECT_EQ(keys({"lib"}), Paths{"lib/cache"});
    EXPECT_EQ(keys({"./lib/"}), Paths{"lib/cache"});
    EXPECT_EQ(keys({"crates", "docs"}), Paths{"crates/a/cache"});
    EXPECT_EQ(keys({"docs"}), (Paths{"crates/a/cache", "lib/cache", "src/cache"}));
    EXPECT_EQ(keys({"."}), (Paths{"crates/a/cache", "lib/cache", "src/cache"}));

    FakeTracker root;
    root.known_paths = {"cache.rs", "src/cache.rs"};
    // The root path selects only what lies directly in the root, so src/cache is left out here.
    EXPECT_EQ(keys_of(check_symbol_claims("cache", root, Paths{""})), Paths{"cache"});  // "" means "."

    FakeTracker single;
    single.known_paths = {"src/cache.rs"};
    EXPECT_EQ(keys_of(check_symbol_claims("cache", single, Paths{"lib"})), Paths{"src/cache"});
}

TEST(SymbolClaimsTest, CandidateFileRank) {
    struct Case {
        std::string_view path;
        int rank;
    };
    const Paths entries{"src/x/mod.rs"};
    // Lower ranks are preferred: 0 for ordinary sources, 1 for declaration and entry files, 2 for
    // tests. A test is known by its file name in any case; the directory plays no part, so
    // tests/x.rs keeps rank 0.
    for (const Case& c : {Case{"a_test.go", 2}, Case{"test_x.py", 2}, Case{"x.spec.ts", 2}, Case{"a.test.js", 2},
                          Case{"A_TEST.GO", 2}, Case{"types.d.ts", 1}, Case{"x.pyi", 1}, Case{"src/x/mod.rs", 1},
                          Case{"x.rs", 0}, Case{"tests/x.rs", 0}})
        EXPECT_EQ(candidate_file_rank(c.path, entries).first, c.rank) << c.path;
}

TEST(SymbolClaimsTest, PathDefinesModule) {
    struct Case {
        std::string_view path, name;
        bool defines;
    };
    // The name must already be lower-case: "util" matches src/Util.rs and "Util" does not. A Go
    // file also defines its directory, so a/b/c.go defines b, but a/b/c.rs does not.
    for (const Case& c : {Case{"pkg/__init__.py", "pkg", true}, Case{"src/Util.rs", "util", true},
                          Case{"a/b/c.go", "b", true}, Case{"main.go", "x", false},
                          Case{"src/Util.rs", "Util", false}, Case{"__init__.py", "x", false},
                          Case{"a/b/c.rs", "b", false}, Case{"docs/util.md", "util", false}})
        EXPECT_EQ(path_defines_module(c.path, c.name), c.defines) << c.path << " / " << c.name;
}

TEST(SymbolClaimsTest, EvidenceModuleNamesAndSeenFiles) {
    FakeTracker t;
    t.module_candidates = {{"Parser", {}}, {"main", {}}, {"grep", {}}};
    t.known_paths = {"src/net/mod.rs", "internal/auth/token.go", "cmd/tool.go", "README.md", "my-lib.rs",
                     "index.ts"};
    t.inspected_files = {"pkg/__init__.py"};
    // Names come from candidate keys, known paths and inspected files alike, and are lower-cased.
    // Reserved names, invalid identifiers such as my-lib, and files that are not source add
    // nothing.
    EXPECT_EQ(collect_evidence_module_names(t),
              (std::set<std::string>{"auth", "net", "parser", "pkg", "token", "tool"}));

    t.pinpointed_files = {"src/a.rs"};
    EXPECT_TRUE(file_seen_in_evidence(t, "src/a.rs"));
    EXPECT_TRUE(file_seen_in_evidence(t, "pkg/__init__.py"));
    EXPECT_FALSE(file_seen_in_evidence(t, "src/net/mod.rs"));  // only known to exist
}

}  // namespace
}  // namespace brenwick::code_facts
