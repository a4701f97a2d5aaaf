#include "grounding/tracker.hpp"

#include <gtest/gtest.h>

#include "grounding/recording.hpp"

namespace brenwick::grounding {
namespace {

TEST(TrackerQueries, AFreshTrackerKnowsNothing) {
    const ToolCallTracker t = new_tool_call_tracker();
    for (const char* p : {".", "src", "src/a.rs", ""}) {
        EXPECT_FALSE(path_directly_known(t, p)) << p;
        EXPECT_FALSE(path_has_evidence(t, p)) << p;
        EXPECT_FALSE(is_empty_dir(t, p)) << p;
        EXPECT_FALSE(file_has_content_evidence_unscoped(t, p)) << p;
        EXPECT_FALSE(path_absence_is_evidenced(t, p, {}, {}, false)) << p;
    }
}

TEST(TrackerQueries, DirectKnowledgeMatchesSuffixesAndPrefixes) {
    ToolCallTracker t;
    t.known_paths.insert("pkg/src/lib.rs");
    EXPECT_TRUE(path_directly_known(t, "src/lib.rs"));
    EXPECT_TRUE(path_directly_known(t, "./src/lib.rs"));
    EXPECT_FALSE(path_directly_known(t, "c/lib.rs"));  // a suffix must start at a component

    ToolCallTracker under;
    under.known_paths.insert("src/lib.rs/x");
    EXPECT_TRUE(path_directly_known(under, "src/lib.rs"));

    ToolCallTracker pinned;
    pinned.pinpointed_files.insert("pkg/src/lib.rs");
    EXPECT_FALSE(path_directly_known(pinned, "src/lib.rs"));  // pinpointed paths count only exactly
    EXPECT_TRUE(path_directly_known(pinned, "pkg/src/lib.rs"));

    ToolCallTracker doubled;
    doubled.known_paths.insert("src//x");
    EXPECT_TRUE(path_directly_known(doubled, "./src//x"));
    EXPECT_FALSE(path_directly_known(doubled, "src/x"));
}

TEST(TrackerQueries, CompleteListingsAndFailedFindsAccountForMissingPaths) {
    ToolCallTracker t;
    record_tool_result(t, "list_files", json::Json{{"path", "."}}, true, "[FILE] README.md\n[DIR] src");
    EXPECT_TRUE(path_has_evidence(t, "missing.txt"));
    EXPECT_FALSE(path_directly_known(t, "missing.txt"));

    ToolCallTracker f;
    record_tool_result(f, "find_files", json::Json{{"pattern", "**/config*"}}, true, "No files matching");
    EXPECT_TRUE(f.absent_patterns.contains({".", "config"}));
    EXPECT_TRUE(path_has_evidence(f, "src/configuration.toml"));

    ToolCallTracker shortp;
    shortp.absent_patterns.emplace(".", "cf");
    EXPECT_TRUE(path_has_evidence(shortp, "cf"));
    EXPECT_FALSE(path_has_evidence(shortp, "cfg.txt"));

    ToolCallTracker gone;
    gone.absent_paths.insert("build");
    gone.empty_dirs.insert("tmp");
    EXPECT_TRUE(path_has_evidence(gone, "build/out/a.o"));
    EXPECT_TRUE(path_has_evidence(gone, "tmp/x"));
}

TEST(TrackerQueries, ContentEvidenceNeedsTheFileItselfSeen) {
    ToolCallTracker t;
    t.known_paths.insert("pkg/a.rs");
    EXPECT_FALSE(file_has_content_evidence(t, "a.rs", {"pkg"}));
    t.search_hit_files.insert("pkg/a.rs");
    EXPECT_TRUE(file_has_content_evidence(t, "a.rs", {"pkg"}));

    ToolCallTracker docs;
    docs.known_paths.insert("pkg/docs/readme.md");
    docs.inspected_files.insert("other/docs/readme.md");
    // "docs" is too generic to place under the scope: only the suffix rule applies.
    EXPECT_TRUE(file_has_content_evidence(docs, "docs/readme.md", {"pkg"}));
}

TEST(TrackerQueries, LooseAbsenceMatchesOnlyWhenNotExact) {
    ToolCallTracker t;
    t.absent_paths.insert("src/util.rs");
    EXPECT_FALSE(path_absence_is_evidenced(t, "util.rs", {}, {}, true));
    EXPECT_TRUE(path_absence_is_evidenced(t, "util.rs", {}, {}, false));

    // A known search directory restricts the loose match to absences under it.
    t.known_paths.insert("lib");
    EXPECT_FALSE(path_absence_is_evidenced(t, "util.rs", {}, {"lib"}, false));
    EXPECT_TRUE(path_absence_is_evidenced(t, "util.rs", {}, {"src"}, false));  // src is not known: ignored
}

TEST(TrackerQueries, ScopedAbsenceLooksUnderKnownScopeDirectories) {
    ToolCallTracker t;
    t.known_paths.insert("pkg");
    t.absent_paths.insert("pkg/sub/x.rs");
    EXPECT_TRUE(path_absence_is_evidenced(t, "x.rs", {"pkg"}, {}, true));
    EXPECT_FALSE(path_absence_is_evidenced(t, "y.rs", {"pkg"}, {}, true));
    t.listed_dirs.insert("pkg");
    EXPECT_TRUE(path_absence_is_evidenced(t, "y.rs", {"pkg"}, {}, true));  // complete listing of pkg did not show it
}

}  // namespace
}  // namespace brenwick::grounding
