/*
 * Builds temporary folder trees and checks which files collect_source_files lists from them, in
 * what order and with which path spelling. The list survives from one call to the next, so several
 * tests ask repeatedly about one workspace while changing it, and compare the answer with a walk
 * started under a new symlink name. That makes the order of writes, sleeps and asks within a test
 * part of what is tested. The last tests cover the helpers for display paths, file ranking and
 * extensions.
 */
#include "blast_scanner/collect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/readlink_counter.hpp"
#include "tree_fixture.hpp"

namespace brenwick::blast {
namespace {

using testing::TempTree;

// Strips the root by text alone, so a symlink keeps its own name instead of turning into its
// target. The order is left as it came, which means comparisons against the result check sorting
// too.
std::vector<std::string> relative_names(const TempTree& t, const std::vector<stdfs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(t.root()).generic_string());
    return out;
}

TEST(CollectSourceFiles, KeepsSourcesAndLeavesOutHiddenSecretAndForeignFiles) {
    TempTree t;
    // A leading dot rules out a folder but not a source file: .hidden/x.rs goes, .x.py stays.
    // App.DART shows that the extension is matched without regard to case, and it sorts before lib
    // because the order is by byte value.
    for (auto rel : {".env", ".env.production", ".envrc", ".github/workflows/ci.py", "src/.gitkeep", "src/main.rs",
                     "README.md", "Makefile", "data.json", "pyproject.toml", "App.DART", ".hidden/x.rs",
                     "keys/server.pem", "node_modules/pkg/index.js", "build/gen.c", "lib/util.ts", ".x.py"}) {
        t.write(rel);
    }
    auto files = collect_source_files(t.root());
    EXPECT_EQ(relative_names(t, files),
              (std::vector<std::string>{".x.py", "App.DART", "lib/util.ts", "pyproject.toml", "src/main.rs"}));
    // Paths keep the workspace as given, joined with the relative parts.
    for (const auto& f : files) EXPECT_TRUE(f.native().starts_with(t.root().native()));
}

TEST(CollectSourceFiles, HonoursGitignoreWithNegation) {
    TempTree t;
    // The last matching rule wins, so keep.log.py comes back after *.log.py dropped it. The
    // leading slash ties /top.rs to the root, which is why sub/top.rs survives.
    t.write(".gitignore", "gen/\n*.log.py\n!keep.log.py\n/top.rs\n");
    for (auto rel : {"gen/a.rs", "a.log.py", "keep.log.py", "top.rs", "sub/top.rs"}) t.write(rel);
    EXPECT_EQ(relative_names(t, collect_source_files(t.root())),
              (std::vector<std::string>{"keep.log.py", "sub/top.rs"}));
}

TEST(CollectSourceFiles, SizeCapIsInclusive) {
    TempTree t;
    // Exactly the cap is kept, and one byte more is dropped.
    t.write("ok.rs", std::string(kMaxSourceFileBytes, 'a'));
    t.write("big.rs", std::string(kMaxSourceFileBytes + 1, 'a'));
    EXPECT_EQ(relative_names(t, collect_source_files(t.root())), std::vector<std::string>{"ok.rs"});
}

TEST(CollectSourceFiles, StopsAtTheFileLimitAndSorts) {
    TempTree t;
    // This makes 5 * 500 = 2500 empty files, a number that has to stay above kMaxCollectedFiles
    // for the limit to be reached. If the limit is raised, raise these counts as well.
    for (int d = 0; d < 5; ++d) {
        for (int i = 0; i < 500; ++i) t.write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".py", "");
    }
    auto files = collect_source_files(t.root());
    EXPECT_EQ(files.size(), kMaxCollectedFiles);
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
}

// The list is kept between asks and brought up to date from what changed;
// every answer is what a fresh walk (through another name of the same
// folder, which the list does not share) gives, and an ask with nothing
// changed lists no folder of the workspace again.
TEST(CollectSourceFiles, StaysCurrentBetweenAsksAsAFreshWalkWould) {
    TempTree t;
    TempTree aliases;
    // With the root, data and src this makes 63 folders, so a full walk would go far past the
    // bound of 10 folder reads checked below.
    constexpr int kDataFolders = 60;
    for (int d = 0; d < kDataFolders; ++d)
        for (int i = 0; i < 5; ++i) t.write("data/d" + std::to_string(d) + "/n" + std::to_string(i) + ".txt");
    t.write("src/app.py", "def run():\n    return 1\n");
    t.write("src/big.py", "x = 1\n");
    int alias_count = 0;
    // Each call links a new name, ws0, ws1 and so on, because a name used before could be answered
    // from a kept list. The links live in a second tree, since adding them to the workspace would
    // itself be a change to it.
    auto fresh = [&] {
        const stdfs::path alias = aliases.root() / ("ws" + std::to_string(alias_count++));
        stdfs::create_directory_symlink(t.root(), alias);
        std::vector<std::string> out;
        for (const auto& f : collect_source_files(alias)) out.push_back(f.lexically_relative(alias).generic_string());
        return out;
    };
    // Asks with the same root path every time, which is what lets the kept list be reused.
    auto kept = [&] { return relative_names(t, collect_source_files(t.root())); };
    EXPECT_EQ(kept(), fresh());
    // Once past the time a stamp could hide a change, the kept list stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // This ask comes before the counted one so that any reading still owed to young stamps happens
    // outside the count.
    EXPECT_EQ(kept(), fresh());
    // The count is optional: where it can't be taken, the bound is skipped and the test goes on.
    if (auto reads = brenwick::testing::count_folder_reads([&] { (void)kept(); })) {
        EXPECT_LT(*reads, 10u);
    }

    t.write("src/big.py", std::string(kMaxSourceFileBytes + 1, 'a'));  // rewritten in place: its folder shows nothing
    // One byte over the cap removes big.py from the kept list, so file sizes have to be checked
    // again even when no folder has changed.
    EXPECT_EQ(kept(), (std::vector<std::string>{"src/app.py"}));
    EXPECT_EQ(kept(), fresh());
    // The new file sits in a new folder two levels below data, so the update has to descend into
    // folders the first walk never saw.
    t.write("data/d7/deep/new.rs");
    EXPECT_EQ(kept(), (std::vector<std::string>{"data/d7/deep/new.rs", "src/app.py"}));
    t.write("src/big.py", "x = 2\n");
    EXPECT_EQ(kept(), fresh());
    // A new ignore rule must act on files already in the list: data/d7/deep/new.rs disappears
    // although nothing under data changed.
    t.write(".gitignore", "data/\n");
    EXPECT_EQ(kept(), (std::vector<std::string>{"src/app.py", "src/big.py"}));
    stdfs::remove_all(t.root() / "src");
    // With src deleted and data ignored nothing is left, and the answer is an empty list instead
    // of the last good one.
    EXPECT_EQ(kept(), std::vector<std::string>{});
    EXPECT_EQ(kept(), fresh());
}

// Grown to the file limit in place, the list is what a fresh walk stops at.
TEST(CollectSourceFiles, GrowingToTheLimitGivesAFreshWalksAnswer) {
    TempTree t;
    // Stops one file short of the limit, so the first list is complete and not cut.
    for (int i = 0; i + 1 < static_cast<int>(kMaxCollectedFiles); ++i) t.write("a/f" + std::to_string(i) + ".py", "");
    EXPECT_EQ(collect_source_files(t.root()).size(), kMaxCollectedFiles - 1);
    // Five more files are offered but one place is free, so the update has to stop at the limit
    // just as a first walk does.
    for (int i = 0; i < 5; ++i) t.write("b/g" + std::to_string(i) + ".py", "");
    const auto grown = collect_source_files(t.root());
    EXPECT_EQ(grown.size(), kMaxCollectedFiles);
    EXPECT_TRUE(std::is_sorted(grown.begin(), grown.end()));
}

// A list cut at the file limit is kept while the walk would go the same
// way, and is what a fresh walk stops at whatever changes.
TEST(CollectSourceFiles, AListAtTheLimitIsWhatAFreshWalkStopsAt) {
    TempTree t;
    TempTree aliases;
    // 3 * 900 = 2700 files, again more than the limit, so the list is cut from the first ask on.
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < 900; ++i) t.write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".py", "");
    int alias_count = 0;
    auto fresh = [&] {
        const stdfs::path alias = aliases.root() / ("ws" + std::to_string(alias_count++));
        stdfs::create_directory_symlink(t.root(), alias);
        std::vector<std::string> out;
        for (const auto& f : collect_source_files(alias)) out.push_back(f.lexically_relative(alias).generic_string());
        return out;
    };
    auto kept = [&] { return relative_names(t, collect_source_files(t.root())); };
    EXPECT_EQ(kept().size(), kMaxCollectedFiles);
    EXPECT_EQ(kept(), fresh());
    // The first path exists from the setup and is removed; the other two don't and are created.
    // Between them they change a middle, a first and a last folder, so a change may fall before or
    // after the place where the list was cut.
    for (const char* rel : {"d1/f3.py", "d0/new.py", "d2/sub/x.py"}) {
        if (stdfs::exists(t.root() / rel)) {
            stdfs::remove(t.root() / rel);
        } else {
            t.write(rel, "");
        }
        EXPECT_EQ(kept(), fresh()) << rel;
    }
}

TEST(CollectSourceFiles, LinksStayInsideTheWorkspaceAndLoopsEnd) {
    // A tree of its own gives the escaping link a target that really lies outside the workspace
    // root.
    TempTree outside;
    auto secret = outside.write("outside.rs");
    TempTree t;
    auto inner = t.write("src/real.rs");
    // A link to a file inside the workspace is listed under its own name next to its target, with
    // no merging of the two.
    stdfs::create_symlink(inner, t.root() / "alias.rs");
    stdfs::create_symlink(secret, t.root() / "escape.rs");
    stdfs::create_symlink(t.root() / "missing.rs", t.root() / "broken.rs");
    // Links to folders are never followed, so a loop back to the root ends.
    stdfs::create_symlink(t.root(), t.root() / "src" / "loop");
    EXPECT_EQ(relative_names(t, collect_source_files(t.root())),
              (std::vector<std::string>{"alias.rs", "src/real.rs"}));
}

TEST(CollectSourceFiles, RelativeWorkspaceAndMissingFolder) {
    TempTree t;
    t.write("a/b.go");
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which would leave the test early and let later tests run in the wrong folder.
    auto cwd = stdfs::current_path();
    stdfs::current_path(t.root());
    auto files = collect_source_files(".");
    stdfs::current_path(cwd);
    ASSERT_EQ(files.size(), 1u);
    // The "./" of the given workspace is kept: path equality compares element by element, so a
    // plain a/b.go would not match.
    EXPECT_EQ(files[0], stdfs::path("./a/b.go"));
    EXPECT_TRUE(collect_source_files(t.root() / "nope").empty());
}

TEST(CollectSourceFiles, AStoppedRunReturnsNothingMoreAndTheNextRunIsUnaffected) {
    TempTree t;
    t.write("a.rs");
    std::stop_source stopped;
    // The stop is requested before the call, so the run sees it from the start. The second ask
    // passes no token and must not be given the empty result of the stopped one.
    stopped.request_stop();
    EXPECT_TRUE(collect_source_files(t.root(), stopped.get_token()).empty());
    EXPECT_EQ(collect_source_files(t.root()).size(), 1u);
}

TEST(RelativeDisplayPath, StripsEitherRootAndNormalises) {
    TempTree t;
    auto file = t.write("src/a.rs");
    EXPECT_EQ(relative_display_path(t.root(), t.root(), file), "src/a.rs");
    // The second root is tried when the first is no prefix of the file. If neither fits, as in the
    // next check, the path is only tidied: ./x/y.py becomes x/y.py.
    EXPECT_EQ(relative_display_path("/not/the/root", t.root(), file), "src/a.rs");
    EXPECT_EQ(relative_display_path("/unrelated", "/unrelated", "./x/y.py"), "x/y.py");
    EXPECT_EQ(relative_display_path("ws", "/abs/ws", "ws/./deep/z.go"), "deep/z.go");
}

TEST(SourceFileRank, ByNameThenPathThenExtension) {
    // Rank 2 marks test names, rank 1 platform folders, generated names and headers, and 0 the
    // rest. The test_ prefix is case-sensitive, so Test_x.py stays at 0, while the extension is
    // not, so x.HPP counts as a header.
    struct Case {
        const char* path;
        int rank;
    };
    for (auto c : std::vector<Case>{{"lib/foo_test.dart", 2},
                                    {"test_api.py", 2},
                                    {"web/app.spec.ts", 2},
                                    {"pkg/x_test.go", 2},
                                    {"windows/runner/main.cpp", 1},
                                    {"app/linux/flutter/gen.dart", 1},
                                    {"lib/GeneratedPluginRegistrant.java", 1},
                                    {"core/x.HPP", 1},
                                    {"src/app.ts", 0},
                                    {"Test_x.py", 0}}) {
        EXPECT_EQ(source_file_rank(c.path), c.rank) << c.path;
    }
}

TEST(LowerFileExtension, DotRules) {
    EXPECT_EQ(lower_file_extension("App.DART"), "dart");
    // A dot at the very start opens a name, not an extension; in .x.rs the second dot is the one
    // that counts.
    EXPECT_EQ(lower_file_extension(".bashrc"), "");
    EXPECT_EQ(lower_file_extension(".x.rs"), "rs");
    EXPECT_EQ(lower_file_extension("Makefile"), "");
}

}  // namespace
}  // namespace brenwick::blast
