/*
 * Checks how a request is searched for workspace paths and how the messages built from a
 * ToolCallTracker are worded. The trackers are filled by hand, field by field, so no tool output
 * has to be parsed first. The path tests go from the text to the files it names, and on to whether
 * the evidence covers them; the notice tests turn the same kind of evidence into text. Messages
 * are compared literally, so a change of wording, order or punctuation shows up here.
 */
#include "grounding/notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grounding/repo_question.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

TEST(RepoQuestions, PromptsAboutTheWorkspaceNeedEvidence) {
    const ToolCallTracker empty;
    ToolCallTracker busy;
    busy.evidence_events = 1;
    struct Case {
        const char* prompt;
        bool needs;      // question_needs_repo_evidence
        bool unverified; // mentions_unverified_paths with an empty tracker
    };
    // The two answers need their own columns: "check my profile file" calls for evidence but names
    // nothing unverified.
    const Case cases[] = {
        {"  /help me", false, false},
        {"fix src/app.rs", true, true},
        {"what is a closure?", false, false},
        {"apa itu parser di repo ini?", true, false},
        {"what is in this repo?", true, true},
        {"where is the parser defined", true, true},
        {"cek isi folder", true, true},
        {"tell me a joke", false, false},
        {"check my profile file", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(question_needs_repo_evidence(c.prompt), c.needs) << c.prompt;
        EXPECT_EQ(mentions_unverified_paths(c.prompt, empty), c.unverified) << c.prompt;
    }
    // One evidence event settles a question about the repository at large, but src/app.rs stays
    // unverified because known_paths does not hold it.
    EXPECT_FALSE(mentions_unverified_paths("what is in this repo?", busy));
    EXPECT_TRUE(mentions_unverified_paths("fix src/app.rs", busy));

    EXPECT_TRUE(asks_to_explain_code("how do I build it"));
    EXPECT_TRUE(asks_to_explain_code("please Review this"));
    EXPECT_FALSE(asks_to_explain_code("tell me how do"));

    // Once a listing showed the file, naming it is no longer unverified; reading it is the detector's concern.
    ToolCallTracker listed;
    listed.known_paths.insert("src/app.rs");
    listed.evidence_events = 1;
    EXPECT_FALSE(mentions_unverified_paths("fix src/app.rs", listed));
    EXPECT_FALSE(mentions_unverified_paths("explain src/app.rs", listed));
}

// A header named only in angle brackets is looked up on the compiler's
// search path: a system header, not a path of the workspace. The same name
// written bare anywhere in the text, another kind of file in brackets, or a
// longer name that merely contains the header's, stays a path.
TEST(RepoQuestions, AngleBracketHeadersAreNoWorkspacePaths) {
    const ToolCallTracker empty;
    struct Case {
        const char* text;
        std::vector<std::string> paths;
    };
    // In the second row the plus sign of the diff line and the quotes fall away and util.h
    // remains. In the fourth, stdio.h is reported once, for its bare mention.
    const std::vector<Case> cases = {
        {"main.c includes `<stdio.h>` and `<sys/types.h>`.", {"main.c"}},
        {"+#include <stdio.h>\n+#include \"util.h\"\n", {"util.h"}},
        {"#include <vector>\n#include <fmt/format.hpp>\nsee src/app.cpp", {"src/app.cpp"}},
        {"it includes <stdio.h>, and stdio.h is vendored here", {"stdio.h"}},
        {"open <docs/guide.md> first", {"docs/guide.md"}},
        {"<stdio.h> beside mystdio.h", {"mystdio.h"}},
    };
    for (const auto& c : cases) EXPECT_EQ(request_path_mentions(c.text, empty), c.paths) << c.text;
}

// A diff in the request names its files with git's a/ and b/ prefixes in its
// headers only; elsewhere a path is what it says.
TEST(RepoQuestions, DiffHeadersNameTheFilesTheyShow) {
    const ToolCallTracker empty;
    ToolCallTracker side_exists;
    // Here a/greet.py is a real path, so the prefix cannot simply be cut: the diff then names both
    // a/greet.py and greet.py.
    side_exists.known_paths.insert("a/greet.py");
    side_exists.evidence_events = 1;
    // The headers name the file four times, twice with a/ and twice with b/; the expected list
    // holds greet.py once.
    const std::string diff =
        "review this\n\nContext:\ndiff --git a/greet.py b/greet.py\nindex 1b2c..3d4e 100644\n--- a/greet.py\n"
        "+++ b/greet.py\n@@ -1,2 +1,2 @@\n-    return x\n+    return y\n";
    const std::string created = "diff --git a/new.py b/new.py\nnew file mode 100644\n--- /dev/null\n+++ b/new.py\n";
    const std::string deleted = "diff --git a/old.py b/old.py\ndeleted file mode 100644\n--- a/old.py\n+++ /dev/null\n"
                                "@@ -1 +0,0 @@\n-x = 1\n";
    ToolCallTracker still_there;
    still_there.known_paths.insert("old.py");
    still_there.evidence_events = 1;
    // A tab and a time stamp follow the names, and the last line ends in CRLF; neither may stick
    // to the path. The unprefixed rename line and a/old/x.py must come down to one entry.
    const std::string renamed = "diff --git a/old/x.py b/pkg/x.py\nrename from old/x.py\n--- a/old/x.py\t2024-01-01\n"
                                "+++ b/pkg/x.py\t2024-01-02\r\n";
    struct Case {
        const char* name;
        std::string request;
        const ToolCallTracker* evidence;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"a git diff", diff, &empty, {"greet.py"}},
        {"a new file: /dev/null names none", created, &empty, {"new.py"}},
        // The diff that deletes a file is the evidence that it is gone.
        {"a deleted file", deleted, &empty, {}},
        {"a deleted file still on disk", deleted, &still_there, {"old.py"}},
        {"a deletion beside a change", diff + deleted, &empty, {"greet.py"}},
        {"a rename, time stamps and CRLF", renamed, &empty, {"old/x.py", "pkg/x.py"}},
        {"a side's name that itself exists", diff, &side_exists, {"a/greet.py", "greet.py"}},
        {"prose, no header", "compare a/greet.py with b/greet.py", &empty, {"a/greet.py", "b/greet.py"}},
        {"a header word inside a line is no header", "see x --- a/greet.py", &empty, {"a/greet.py"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_path_mentions(c.request, *c.evidence), c.paths) << c.name;
    }
    // The request is grounded once the model read the changed file, and an
    // answer quoting the diff's names means that file too.
    ToolCallTracker read;
    // Stored without a prefix: a/greet.py and b/greet.py in the diff both have to resolve to this
    // entry for the request to count as verified.
    read.inspected_files.insert("greet.py");
    read.fully_read_files.insert("greet.py");
    read.known_paths.insert("greet.py");
    read.evidence_events = 1;
    EXPECT_FALSE(mentions_unverified_paths(diff, read));
    EXPECT_TRUE(mentions_unverified_paths(diff, empty));
}

TEST(Notices, SummaryListsWhatTheToolsVerified) {
    // With nothing observed there is no summary at all, not an empty one, so the result has to be
    // tested before it is dereferenced.
    EXPECT_FALSE(verified_observations_summary(ToolCallTracker{}));

    ToolCallTracker two;
    two.known_paths = {"a.rs", "b.md"};
    EXPECT_EQ(verified_observations_summary(two), "verified existing: `a.rs`, `b.md`");

    ToolCallTracker many;
    // Thirteen names, f10 to f22, against a limit of twelve: f21 is the last one shown and the
    // dots stand for f22. With f22 erased, exactly twelve remain and the dots go.
    for (int i = 10; i < 23; ++i) many.known_paths.insert("f" + std::to_string(i) + ".txt");
    EXPECT_TRUE(verified_observations_summary(many)->ends_with("`f21.txt`, ..."));
    many.known_paths.erase("f22.txt");
    EXPECT_TRUE(verified_observations_summary(many)->ends_with("`f21.txt`"));

    ToolCallTracker order;
    // Filling every section fixes their order. Among the existing paths those under src lead,
    // source before text, and README.md comes last although it sorts first by bytes. x.rs is both
    // inspected and a search hit but is listed as read once.
    order.listed_dirs = {"src"};
    order.known_paths = {"README.md", "src/b.rs", "src/a.txt", "x.rs"};
    order.inspected_files = {"x.rs"};
    order.search_hit_files = {"x.rs"};
    order.absent_paths = {"gone"};
    order.absent_patterns = {{".", "cfg"}};
    order.empty_dirs = {"tmp"};
    EXPECT_EQ(verified_observations_summary(order),
              "verified existing: `src/b.rs`, `src/a.txt`, `x.rs`, `README.md`; verified source-read: `x.rs`; "
              "verified complete directories: `src`; verified absent: `gone`; verified absent find_files patterns: "
              "`cfg` in `.`; verified empty: `tmp`");

    // Long sets show their smallest entries; reads seen both ways count once.
    ToolCallTracker reads;
    // Nine entries with a.rs and c.rs in both sets make seven distinct files; six are shown and
    // h.rs gives way to the dots. Of five directories four are shown, and z is dropped without
    // dots.
    reads.inspected_files = {"h.rs", "c.rs", "a.rs", "e.rs"};
    reads.search_hit_files = {"c.rs", "g.rs", "b.rs", "a.rs", "d.rs"};
    reads.listed_dirs = {"z", "m", "b", "y", "a"};
    EXPECT_EQ(verified_observations_summary(reads),
              "verified source-read: `a.rs`, `b.rs`, `c.rs`, `d.rs`, `e.rs`, `g.rs`, ...; "
              "verified complete directories: `a`, `b`, `m`, `y`");
    // Seven entries, c.rs twice, leave exactly six files, so there are no dots; the semicolon in
    // the expected start proves that the list ends there.
    reads.inspected_files = {"a.rs", "b.rs", "c.rs"};
    reads.search_hit_files = {"c.rs", "d.rs", "e.rs", "f.rs"};
    EXPECT_TRUE(verified_observations_summary(reads)->starts_with(
        "verified source-read: `a.rs`, `b.rs`, `c.rs`, `d.rs`, `e.rs`, `f.rs`; "));
}

TEST(Notices, HintsPointAtExistingSourceFilesUntilOneIsRead) {
    ToolCallTracker t;
    std::string message;
    append_inspection_hints(message, t);
    EXPECT_EQ(message, "");

    // Test files come after the code they test, whatever names them a test.
    t.known_paths = {"src/tests/a.rs", "src/z.rs", "b.rs", "calc_test.go", "gone.rs", "README.md"};
    // gone.rs is known and absent at once, and the absence wins: it is missing from the suggested
    // files. README.md is missing too, being no source file.
    t.absent_paths = {"gone.rs"};
    append_inspection_hints(message, t);
    EXPECT_EQ(message,
              "\nDo NOT re-probe or run `find_files` again on paths/patterns already confirmed absent above."
              "\nNo source files have been read yet. To analyze codebase architecture or behavior, call `view_file` "
              "(using `start_line`/`end_line` for large files) on actual existing files observed in `list_files` such "
              "as `b.rs`, `src/z.rs`, `calc_test.go`, `src/tests/a.rs` \xE2\x80\x94 OR revise your answer to strictly report only "
              "observed filenames and verified absent paths without describing uninspected internals.");

    // A search hit shows file content, so it ends the reminder just as a read would.
    t.search_hit_files = {"src/z.rs"};
    std::string after;
    append_inspection_hints(after, t);
    EXPECT_FALSE(text::contains(after, "No source files have been read yet"));
}

TEST(Notices, FinalNoticeFollowsThePromptLanguage) {
    ToolCallTracker t;
    const std::string en =
        "Cannot confirm unverified repository path, directory, or module claims because required workspace tool "
        "inspection (`list_files`, `find_files`, `search_code`, or `view_file`) was not completed within the retry "
        "limit.";
    EXPECT_EQ(unverified_claims_notice("Check the src folder", t), en);
    EXPECT_EQ(en.size(), 215u);
    const std::string id = unverified_claims_notice("which module handles this", t);  // "module" holds "modul"
    EXPECT_TRUE(id.starts_with("Tidak dapat memastikan klaim"));
    EXPECT_EQ(id.size(), 202u);
    EXPECT_TRUE(unverified_claims_notice("a decision", t).starts_with("Tidak dapat"));  // "decision" holds "isi"

    t.known_paths = {"a.rs"};
    // Once something is verified, the summary follows on its own line and is closed with a full
    // stop; without evidence the notice stands alone.
    EXPECT_EQ(unverified_claims_notice("Check the src folder", t), en + "\nTool observations verified so far: verified existing: `a.rs`.");
}

}  // namespace
}  // namespace brenwick::grounding
