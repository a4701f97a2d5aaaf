/*
 * Tests how saves are noticed: snapshot_workspace records the files worth watching, diff_snapshots
 * lists the paths that differ between two records, and refresh_snapshot_entries updates chosen
 * entries so that the program's own writes do not look like saves. Paths are relative to the
 * workspace root. The first two tests cover what enters a snapshot, the other two what counts as a
 * change.
 */
#include "watch/snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "watch/fixture.hpp"

namespace brenwick::watch {
namespace {

namespace stdfs = std::filesystem;
using testing::TempTree;

TEST(WatchSnapshot, KeepsOnlyWatchableFiles) {
    TempTree t;
    const std::vector<std::string> watched{"src/Main.RS", "config.YAML", ".eslintrc.json", "lib/deep/lib/x.py",
                                           "exact.c"};
    const std::vector<std::string> skipped{"notes.txt",       "Makefile",           ".bashrc",
                                           ".hidden/a.py",    ".env.production",    ".gitlab-ci.yml",
                                           "node_modules/a.js", "ignored/b.py",    "big.c",
                                           "credentials.json", "auth.json", ".ssh/config.json"};
    for (const auto& f : watched) t.write(f, "x");
    for (const auto& f : skipped) t.write(f, "x");
    t.write(".gitignore", "ignored/\n");
    // These writes replace the one-byte content from the loops. A file of exactly the limit is
    // kept and one byte more drops it, so the limit is inclusive.
    t.write("exact.c", std::string(kMaxWatchedFileBytes, 'a'));
    t.write("big.c", std::string(kMaxWatchedFileBytes + 1, 'a'));
    // Following links would record the same file under a second name, and one save would then show
    // up twice.
    stdfs::create_directory_symlink(t.root() / "src", t.root() / "linked");
    stdfs::create_symlink(t.root() / "exact.c", t.root() / "alias.c");

    auto snap = snapshot_workspace(t.root());
    for (const auto& f : watched) EXPECT_TRUE(snap.contains(f)) << f;
    for (const auto& f : skipped) EXPECT_FALSE(snap.contains(f)) << f;
    EXPECT_FALSE(snap.contains("linked/Main.RS"));
    EXPECT_FALSE(snap.contains("alias.c"));
    // The count catches an extra entry that neither list names, such as the .gitignore file.
    EXPECT_EQ(snap.size(), watched.size());
    EXPECT_EQ(snap.at("exact.c").size, kMaxWatchedFileBytes);
}

TEST(WatchSnapshot, StopsAtTheFileLimit) {
    TempTree t;
    for (int d = 0; d < 3; ++d) {
        // Three folders of 800 files make 2400. That has to stay above kMaxSnapshotFiles, or the
        // cap would not be what is tested.
        for (int i = 0; i < 800; ++i) t.write("d" + std::to_string(d) + "/f" + std::to_string(i) + ".py", "");
    }
    EXPECT_EQ(snapshot_workspace(t.root()).size(), kMaxSnapshotFiles);
}

TEST(WatchSnapshot, DiffReportsAddedModifiedDeletedSorted) {
    TempTree t;
    t.write("src/a.py", "1");
    t.write("lib/b.py", "1");
    t.write("gone.py", "1");
    t.write("same.py", "1");
    auto before = snapshot_workspace(t.root());
    EXPECT_TRUE(diff_snapshots(before, snapshot_workspace(t.root())).empty());

    // Same size, later time: still a save.
    stdfs::last_write_time(t.root() / "src/a.py", stdfs::last_write_time(t.root() / "src/a.py") + std::chrono::seconds(5));
    // Growing from one byte to two shows as a change of size, even if both writes fell on the same
    // clock tick.
    t.write("lib/b.py", "22");
    stdfs::remove(t.root() / "gone.py");
    t.write("new.ts", "");
    auto after = snapshot_workspace(t.root());
    EXPECT_EQ(diff_snapshots(before, after),
              (std::vector<stdfs::path>{"gone.py", "lib/b.py", "new.ts", "src/a.py"}));
}

TEST(WatchSnapshot, RefreshHidesOwnWritesButNotDeletions) {
    TempTree t;
    t.write("a.py", "1");
    t.write("b.py", "1");
    auto snap = snapshot_workspace(t.root());
    t.write("a.py", "written by the program");
    stdfs::remove(t.root() / "b.py");
    t.write("notes.txt", "no filter applies to a refresh");
    // a.py takes on its new state, so the next diff is silent about it. b.py is gone from disk but
    // keeps its old entry, which is why its deletion is still reported.
    refresh_snapshot_entries(t.root(), snap, {"a.py", "b.py", "notes.txt"});
    EXPECT_TRUE(snap.contains("notes.txt"));
    // A full snapshot leaves notes.txt out, so its entry would otherwise be reported as a deleted
    // file.
    snap.erase("notes.txt");
    EXPECT_EQ(diff_snapshots(snap, snapshot_workspace(t.root())), std::vector<stdfs::path>{"b.py"});
}

}  // namespace
}  // namespace brenwick::watch
