/*
 * Checks how identifiers and qualified references are picked out of free text, and how the names
 * used in a file are tied to a claim. The scanning tests are plain tables of text and expected
 * result. Those for claims fill a FakeTracker step by step, so later checks rely on the entries
 * set before them. A reference found in text is a list of segments plus a flag that tells a "::"
 * path from a "." chain.
 */
#include "code_facts/symbols.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_facts/fake_tracker.hpp"

namespace brenwick::code_facts {

void PrintTo(const QualifiedReference& r, std::ostream* os) {
    for (const auto& s : r.segments) *os << s << (r.is_member_access ? "." : "::");
}

namespace {

using testing::FakeTracker;
using Refs = std::vector<QualifiedReference>;

// The flag is part of the comparison, so a::b read as a member chain would fail even with equal
// segments.
QualifiedReference path(std::vector<std::string> s) { return {std::move(s), false}; }
QualifiedReference chain(std::vector<std::string> s) { return {std::move(s), true}; }

TEST(IdentifierScanTest, ScanIdentifierAt) {
    using R = std::optional<std::pair<std::string_view, std::size_t>>;
    // The second value is the offset just past the identifier, where a caller can go on scanning.
    // Non-ASCII bytes end a name, so "ab" before an accented letter stops at 2, and a lone "_" is
    // no name.
    EXPECT_EQ(scan_identifier_at("_x", 0), (R{{"_x", 2}}));
    EXPECT_EQ(scan_identifier_at("_", 0), std::nullopt);
    EXPECT_EQ(scan_identifier_at("9a", 0), std::nullopt);
    EXPECT_EQ(scan_identifier_at("9a", 1), (R{{"a", 2}}));
    EXPECT_EQ(scan_identifier_at("ab\xC3\xA9", 0), (R{{"ab", 2}}));
    EXPECT_EQ(scan_identifier_at("ab", 2), std::nullopt);
    std::vector<std::string_view> words{"a1", "1a", "_", "b_c", "x-y"};
    EXPECT_EQ(identifier_words(words), (std::vector<std::string_view>{"a1", "b_c"}));
}

TEST(QualifiedReferenceTest, ReferencesTable) {
    // The 240 blanks put the member far behind the opening brace. The group is then not expanded,
    // and only the path before it, a::b, is reported.
    const std::string long_group = "a::b::{" + std::string(240, ' ') + "c}";
    struct Case {
        std::string text;
        Refs refs;
    };
    // A brace group gives one reference for each plain member: "c as d" counts under its real name
    // c, "r#e" loses its prefix, and "self" and the nested "x::y" are left out. Dotted text is the
    // harder case, since file names, hosts, mail addresses and URLs look like member access and
    // must give nothing.
    const Case cases[] = {
        {"use crate::a::{b, c as d, self, r#e, x::y};",
         {path({"crate", "a", "b"}), path({"crate", "a", "c"}), path({"crate", "a", "e"})}},
        {long_group, {path({"a", "b"})}},
        {"Vec::<u8>::new", {}},
        {"ends with a::b", {path({"a", "b"})}},
        {"a::", {}},
        {":a::b 1a::b", {}},  // no start inside a word or after ":"
        {"self.config.load() and JSON.parse(x)", {}},
        {"config.load()", {chain({"config", "load"})}},
        {"see main.rs and package.json at acme.com or box.localdomain", {}},
        {"items.map/x me@cfg.load config.load?src=a://b server.port:8080", {}},
        {"e.g. a.b", {}},
        {"data.json resp.json()", {chain({"resp", "json"})}},
        {"a..b ab.cd.ef", {chain({"ab", "cd", "ef"})}},
        {"(ab.cd,ef.gh) (ab.cd,ef.gh@x) ij.kl", {chain({"ab", "cd"}), chain({"ef", "gh"}), chain({"ij", "kl"})}},
        {"x.ab.cd /ab.cd @ab.cd", {}},  // no start after ".", "/", "@"
        {"std::fs::read then cache.get_entry(k)",
         {path({"std", "fs", "read"}), chain({"cache", "get_entry"})}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_qualified_references(c.text), c.refs) << c.text;
}

TEST(QualifiedReferenceTest, StopLists) {
    // These lists compare exact case, so "HashMap" is well known and "hashmap" is not.
    EXPECT_TRUE(is_well_known_rust_name("HashMap"));
    EXPECT_TRUE(is_well_known_rust_name("brenwick_quorvel"));
    EXPECT_FALSE(is_well_known_rust_name("hashmap"));
    EXPECT_TRUE(is_trait_method_name("try_parse_from"));
    EXPECT_FALSE(is_trait_method_name("get"));
    EXPECT_TRUE(is_generic_method_name("forEach"));
    EXPECT_FALSE(is_generic_method_name("foreach"));
}

TEST(DeclaredRustModulesTest, Declarations) {
    // Only a declaration closed by ";" counts, so the one with a body and the unfinished last one
    // are left out.
    EXPECT_EQ(declared_rust_modules("pub(crate) mod parser;\n#[cfg(test)] mod tests;\nmod inline { }\nmod missing"),
              (std::vector<std::string>{"parser", "tests"}));
    EXPECT_EQ(declared_rust_modules("/* mod a;\nmod b; */ mod c;\n"), std::vector<std::string>{"c"});
    // A "]" inside the quoted attribute value must not end the attribute early. The second net is
    // a duplicate and is listed once, without "r#"; the line with the unclosed attribute gives
    // nothing.
    EXPECT_EQ(declared_rust_modules("  3 \xE2\x94\x82 pub mod r#net; mod net; mod self;\n"
                                    "#[path = \"x]\"] pub mod attr;\n#[cfg(x) mod broken;\nmod\tb; modx;"),
              (std::vector<std::string>{"net", "attr", "b"}));
}

TEST(ReferencedNamesTest, NamesOfFilesTheClaimIsAbout) {
    FakeTracker t;
    std::vector<std::string> none;
    EXPECT_TRUE(referenced_names_for_claim(t, "fooBar in src/a.rs", std::vector<std::string>{"src/a.rs"}, {}).empty());

    t.referenced_names["src/a.rs"] = {"load", "save"};
    t.referenced_names["src/b.rs"] = {"parse"};
    t.referenced_names["src/mod.rs"] = {"entry"};     // entry files never count
    t.referenced_names["src/unseen.rs"] = {"hidden"};  // contents never seen
    t.referenced_names["docs/x.md"] = {"doc"};         // not source code
    // Being inspected is necessary but not enough: src/mod.rs and docs/x.md are inspected and
    // still left out, while src/unseen.rs has names but was not inspected.
    t.inspected_files = {"src/a.rs", "src/b.rs", "src/mod.rs", "docs/x.md"};
    t.code_identifiers["src/b.rs"] = {"ParseState", "foobar"};

    using Names = std::set<std::string>;
    // By path: equal, or one ends with "/" and the other.
    EXPECT_EQ(referenced_names_for_claim(t, "x", std::vector<std::string>{"a.rs"}, {}), (Names{"load", "save"}));
    EXPECT_EQ(referenced_names_for_claim(t, "x", std::vector<std::string>{"repo/src/b.rs"}, {}), Names{"parse"});
    EXPECT_TRUE(referenced_names_for_claim(t, "x", std::vector<std::string>{"unseen.rs", "mod.rs"}, {}).empty());
    // By a distinctive identifier of the claim that the file holds.
    EXPECT_EQ(referenced_names_for_claim(t, "the ParseState type", none, {}), Names{"parse"});
    EXPECT_TRUE(referenced_names_for_claim(t, "foobar is used", none, {}).empty());  // not distinctive
    // The last argument holds lower-case names that may not link a claim to a file, so the
    // identifier that matched above no longer does.
    EXPECT_TRUE(referenced_names_for_claim(t, "the ParseState type", none, {"parsestate"}).empty());
}

}  // namespace
}  // namespace brenwick::code_facts
