/*
 * Asks a ToolCallTracker what its evidence says about a path: seen directly, accounted for by a
 * listing or a failed search, read, or shown to be absent. The small tests settle one rule at a
 * time on trackers with few entries. The large one compares the queries prepared with PathLookup
 * and ScopeDirs against the plain ones given lists of strings, which serve as the reference. Each
 * lookup is built from a finished tracker, and the scopes from that same tracker and lookup.
 */
#include "grounding/tracker.hpp"

#include <gtest/gtest.h>

#include "grounding/recording.hpp"

namespace brenwick::grounding {
namespace {

using Dirs = std::vector<std::string>;
// Passed for either directory list when a query is to have no scope or no search directories.
const Dirs kNoDirs;

TEST(TrackerQueries, AFreshTrackerKnowsNothing) {
    const ToolCallTracker t = new_tool_call_tracker();
    for (const char* p : {".", "src", "src/a.rs", ""}) {
        EXPECT_FALSE(path_directly_known(t, p)) << p;
        EXPECT_FALSE(path_has_evidence(t, p)) << p;
        EXPECT_FALSE(is_empty_dir(t, p)) << p;
        EXPECT_FALSE(file_has_content_evidence_unscoped(t, p)) << p;
        EXPECT_FALSE(path_absence_is_evidenced(t, p, kNoDirs, kNoDirs, false)) << p;
    }
}

TEST(TrackerQueries, DirectKnowledgeMatchesSuffixesAndPrefixes) {
    ToolCallTracker t;
    t.known_paths.insert("pkg/src/lib.rs");
    // A query may match the tail of a known path, and a leading ./ is dropped first. c/lib.rs is
    // the tail of pkg/src/lib.rs as text but starts inside src, so it does not count.
    EXPECT_TRUE(path_directly_known(t, "src/lib.rs"));
    EXPECT_TRUE(path_directly_known(t, "./src/lib.rs"));
    EXPECT_FALSE(path_directly_known(t, "c/lib.rs"));  // a suffix must start at a component

    ToolCallTracker under;
    // Something known beneath a path proves the path itself.
    under.known_paths.insert("src/lib.rs/x");
    EXPECT_TRUE(path_directly_known(under, "src/lib.rs"));

    ToolCallTracker pinned;
    pinned.pinpointed_files.insert("pkg/src/lib.rs");
    EXPECT_FALSE(path_directly_known(pinned, "src/lib.rs"));  // pinpointed paths count only exactly
    EXPECT_TRUE(path_directly_known(pinned, "pkg/src/lib.rs"));

    ToolCallTracker doubled;
    // The double slash is kept, not collapsed, so only the spelling that holds it matches.
    doubled.known_paths.insert("src//x");
    EXPECT_TRUE(path_directly_known(doubled, "./src//x"));
    EXPECT_FALSE(path_directly_known(doubled, "src/x"));
}

TEST(TrackerQueries, CompleteListingsAndFailedFindsAccountForMissingPaths) {
    ToolCallTracker t;
    // A complete listing of the root without missing.txt accounts for it: there is evidence about
    // the path although it was never seen.
    record_tool_result(t, "list_files", json::Json{{"path", "."}}, true, "[FILE] README.md\n[DIR] src");
    EXPECT_TRUE(path_has_evidence(t, "missing.txt"));
    EXPECT_FALSE(path_directly_known(t, "missing.txt"));

    ToolCallTracker f;
    // Stripped to config, the pattern also covers the longer name configuration.toml inside src,
    // because the failed search would have found it.
    record_tool_result(f, "find_files", json::Json{{"pattern", "**/config*"}}, true, "No files matching");
    EXPECT_TRUE(f.absent_patterns.contains({".", "config"}));
    EXPECT_TRUE(path_has_evidence(f, "src/configuration.toml"));

    ToolCallTracker shortp;
    // Two letters are too little for a partial match: cf covers the name cf but not cfg.txt.
    shortp.absent_patterns.emplace(".", "cf");
    EXPECT_TRUE(path_has_evidence(shortp, "cf"));
    EXPECT_FALSE(path_has_evidence(shortp, "cfg.txt"));

    ToolCallTracker gone;
    // A missing or an empty directory accounts for the paths beneath it, even build/out/a.o two
    // levels down.
    gone.absent_paths.insert("build");
    gone.empty_dirs.insert("tmp");
    EXPECT_TRUE(path_has_evidence(gone, "build/out/a.o"));
    EXPECT_TRUE(path_has_evidence(gone, "tmp/x"));
}

TEST(TrackerQueries, ContentEvidenceNeedsTheFileItselfSeen) {
    ToolCallTracker t;
    // Knowing that a file exists says nothing of its content; the search hit on pkg/a.rs does, and
    // the scope pkg joins a.rs to it.
    t.known_paths.insert("pkg/a.rs");
    EXPECT_FALSE(file_has_content_evidence(t, "a.rs", {"pkg"}));
    t.search_hit_files.insert("pkg/a.rs");
    EXPECT_TRUE(file_has_content_evidence(t, "a.rs", {"pkg"}));

    ToolCallTracker docs;
    docs.known_paths.insert("pkg/docs/readme.md");
    // This read lies outside pkg and counts because its path ends in docs/readme.md.
    docs.inspected_files.insert("other/docs/readme.md");
    // "docs" is too generic to place under the scope: only the suffix rule applies.
    EXPECT_TRUE(file_has_content_evidence(docs, "docs/readme.md", {"pkg"}));
}

TEST(TrackerQueries, LooseAbsenceMatchesOnlyWhenNotExact) {
    ToolCallTracker t;
    // The last argument asks for an exact match. An absent src/util.rs does not show exactly that
    // util.rs is missing, but the looser question accepts it as a path ending in that name.
    t.absent_paths.insert("src/util.rs");
    EXPECT_FALSE(path_absence_is_evidenced(t, "util.rs", kNoDirs, kNoDirs, true));
    EXPECT_TRUE(path_absence_is_evidenced(t, "util.rs", kNoDirs, kNoDirs, false));

    // A known search directory restricts the loose match to absences under it.
    t.known_paths.insert("lib");
    EXPECT_FALSE(path_absence_is_evidenced(t, "util.rs", kNoDirs, Dirs{"lib"}, false));
    EXPECT_TRUE(path_absence_is_evidenced(t, "util.rs", kNoDirs, Dirs{"src"}, false));  // src is not known: ignored
}

TEST(TrackerQueries, ScopedAbsenceLooksUnderKnownScopeDirectories) {
    ToolCallTracker t;
    t.known_paths.insert("pkg");
    // Even an exact question accepts an absence deeper under the scope, here pkg/sub/x.rs for
    // x.rs. Nothing speaks of y.rs until the complete listing of pkg leaves it out.
    t.absent_paths.insert("pkg/sub/x.rs");
    EXPECT_TRUE(path_absence_is_evidenced(t, "x.rs", Dirs{"pkg"}, kNoDirs, true));
    EXPECT_FALSE(path_absence_is_evidenced(t, "y.rs", Dirs{"pkg"}, kNoDirs, true));
    t.listed_dirs.insert("pkg");
    EXPECT_TRUE(path_absence_is_evidenced(t, "y.rs", Dirs{"pkg"}, kNoDirs, true));  // complete listing of pkg did not show it
}


// The detector asks its scoped questions through a lookup and prepared
// scopes, which try only the scope directories the tracker's texts could
// join with the path. Every answer must equal the plain scan over all of
// them, including for scope entries and paths that are not in normal form.
TEST(TrackerQueries, IndexedScopedQueriesAnswerLikeTheFullScan) {
    ToolCallTracker t;
    t.known_paths = {"repo/pkg/sub/x.rs", "pkg/a.rs", "pkg/sub", "lib", "src//y.rs", "src/mod_1/f.rs", "other/deep"};
    t.inspected_files = {"lib/util.rs"};
    t.search_hit_files = {"pkg/a.rs", "src/mod_1/g.rs"};
    t.created_files = {"new/n.rs"};
    t.pinpointed_files = {"pin/p.rs"};
    t.listed_dirs = {"pkg", "src/mod_1"};
    t.empty_dirs = {"tmp", "pkg/void"};
    t.absent_paths = {"build", "pkg/gone.rs", "other/deep/missing.rs", "lib/old/x.rs"};
    // Copied once t is filled, so the three trackers differ only in their failed finds: none,
    // plain names in several directories, and one pattern holding a slash.
    ToolCallTracker finds = t;
    finds.absent_patterns = {{"pkg", "conf"}, {".", "settings"}, {"other/deep", "deep.rs"}};
    ToolCallTracker rooted = t;
    rooted.absent_patterns = {{".", "sub/x.rs"}};

    const std::vector<std::string> paths = {
        "x.rs",    "sub/x.rs", "a.rs",      "gone.rs",   "missing.rs", "deep/missing.rs", "util.rs",  "n.rs",
        "p.rs",    "y.rs",     "/y.rs",     "f.rs",      "mod_1/f.rs", "g.rs",            "conf.toml", "settings.py",
        "deep.rs", "zzz.rs",   "apps/x.rs", "old/x.rs",  "x.rs)",      "x.rs ",           "void/q.rs", "q.rs"};
    const std::vector<std::vector<std::string>> scopes = {
        {},
        {"pkg"},
        {"repo", "pkg/sub"},
        {"src", "lib", "."},
        {" pkg", "./lib", "pkg/", "(src)", "tmp/sub", "build/x"},
        {"other", "other/deep", "pkg/void"},
        {"src/mod_1", "new", "pin", "src/"},
        {"\\pkg", "lib/old"},
    };
    // Three trackers, eight scopes, eight search lists, 24 paths and two exact settings give 9216
    // comparisons in the first block alone, so a new table entry multiplies quickly.
    for (const ToolCallTracker* tr : {&t, &finds, &rooted}) {
        const PathLookup lookup(*tr);
        for (const auto& scope : scopes) {
            const ScopeDirs prepared(*tr, scope, &lookup);
            for (const auto& search : scopes) {
                const ScopeDirs prepared_search(*tr, search, &lookup);
                for (const auto& p : paths) {
                    for (bool exact : {false, true}) {
                        // The first call gets prepared scopes and the lookup, the second the raw
                        // lists; the printed values identify the failing combination.
                        EXPECT_EQ(path_absence_is_evidenced(*tr, p, prepared, prepared_search, exact, &lookup),
                                  path_absence_is_evidenced(*tr, p, scope, search, exact))
                            << p << " exact=" << exact << " scope=" << testing::PrintToString(scope)
                            << " search=" << testing::PrintToString(search);
                    }
                }
            }
            for (const auto& p : paths) {
                EXPECT_EQ(file_has_content_evidence(*tr, p, prepared, &lookup), file_has_content_evidence(*tr, p, scope))
                    << p << " scope=" << testing::PrintToString(scope);
                // One list as both, prepared or plain.
                for (bool exact : {false, true}) {
                    const bool both = path_absence_is_evidenced(*tr, p, scope, scope, exact);
                    EXPECT_EQ(path_absence_is_evidenced_in(*tr, p, scope, exact), both) << p;
                    EXPECT_EQ(path_absence_is_evidenced_in(*tr, p, prepared, exact, &lookup), both) << p;
                }
            }
            // A scope that extends another answers like the joined list.
            for (const auto& extra : scopes) {
                // Built on prepared with only the extra directories passed in; the joined list
                // below keeps the same order, scope first.
                const ScopeDirs widened(*tr, extra, &lookup, &prepared);
                std::vector<std::string> joined = scope;
                joined.insert(joined.end(), extra.begin(), extra.end());
                for (const auto& p : paths) {
                    EXPECT_EQ(path_absence_is_evidenced(*tr, p, widened, widened, false, &lookup),
                              path_absence_is_evidenced(*tr, p, joined, joined, false))
                        << p << " joined=" << testing::PrintToString(joined);
                }
            }
        }
    }

    // The cases the index exists for: a scope directory named by the tail of
    // a longer known path, and one whose complete listing accounts for a name.
    const PathLookup lookup(t);
    // pkg/sub joined with x.rs is the tail of the known repo/pkg/sub/x.rs. For w.rs no entry fits,
    // and the complete listing is of pkg, not of pkg/sub.
    const ScopeDirs nested(t, {"pkg/sub"}, &lookup);
    const ScopeDirs none(t, {}, &lookup);
    EXPECT_TRUE(path_absence_is_evidenced(t, "x.rs", nested, none, true, &lookup));
    EXPECT_FALSE(path_absence_is_evidenced(t, "w.rs", nested, none, true, &lookup));
    // src/mod_1 was listed completely and w.rs is not among its known files, so the listing
    // answers for it.
    const ScopeDirs listed(t, {"src/mod_1"}, &lookup);
    EXPECT_TRUE(path_absence_is_evidenced(t, "w.rs", listed, none, true, &lookup));
}

}  // namespace
}  // namespace brenwick::grounding
