#include "patch_engine/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "session_store/temp_dir.hpp"
#include "util/fs.hpp"

namespace brenwick {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kInputFileCap).value_or("<missing>"); }

class Checkpoint : public ::testing::Test {
protected:
    stdfs::path ws() const { return stdfs::canonical(tmp_.path()) / "ws"; }
    void SetUp() override { stdfs::create_directories(tmp_.path() / "ws"); }
    TempDir tmp_;
};

TEST_F(Checkpoint, CaptureSkipsWhatItMust) {
    write(ws() / "src" / "main.rs", "fn main() {}");
    write(ws() / ".gitignore", "target\n");
    write(ws() / ".github" / "ci.yml", "on: push");
    write(ws() / ".brenwick" / "commands" / "x.md", "x");
    write(ws() / ".vscode" / "settings.json", "{}");
    write(ws() / "node_modules" / "a.js", "x");
    write(ws() / "target" / "debug.txt", "x");
    write(ws() / ".env.local", "SECRET=1");
    write(ws() / "server.key", "k");
    write(ws() / "cert.pem", "c");
    write(ws() / "empty.txt", "");
    write(ws() / "exact.bin", std::string(524288, 'e'));
    write(ws() / "big.bin", std::string(524289, 'b'));
    write(ws() / "a/b/c/d/e/f/g/h/deep8.txt", "8");     // level 8: listed
    write(ws() / "a/b/c/d/e/f/g/h/i/deep9.txt", "9");   // level 9: left out
    write(tmp_.path() / "outside.txt", "o");
    stdfs::create_symlink(tmp_.path() / "outside.txt", ws() / "link.txt");

    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp) << cp.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, _] : cp->files) keys.push_back(k.string());
    EXPECT_EQ(keys, (std::vector<std::string>{".brenwick/commands/x.md", ".github/ci.yml", ".gitignore",
                                              "a/b/c/d/e/f/g/h/deep8.txt", "empty.txt", "exact.bin", "src/main.rs"}));
}

TEST_F(Checkpoint, RefusesHomeAndRoot) {
    ScopedEnv home("HOME", ws().string());
    auto h = capture_workspace_files(ws());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "Skipping snapshot on user home directory");
    auto r = capture_workspace_files("/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Refusing to snapshot filesystem root directory");
    auto missing = checkpoint_workspace(ws() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("Failed to canonicalize workspace: ", 0), 0u);
}

// A clock that only moves when the test says so.
struct FakeClock {
    CaptureOptions::Clock::time_point t{};
    CaptureOptions options() {
        CaptureOptions o;
        o.now = [this] { return t; };
        return o;
    }
};

TEST_F(Checkpoint, FileBudget) {
    for (int i = 0; i < 1500; ++i) write(ws() / ("f" + std::to_string(i)), "");
    FakeClock clock;
    auto ok = capture_workspace_files(ws(), clock.options());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 1500u);
    write(ws() / "one_more", "");
    auto over = capture_workspace_files(ws(), clock.options());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Workspace snapshot exceeded file/byte budget (more than 1,500 files)");
}

TEST_F(Checkpoint, TimeBudgetCountsWholeMilliseconds) {
    write(ws() / "a" / "x.txt", "x");
    write(ws() / "b" / "y.txt", "y");
    for (auto [elapsed_ms, ok] : {std::pair{80, true}, {81, false}}) {
        FakeClock clock;
        auto options = clock.options();
        int calls = 0;
        // The first reading is the start; every later one is `elapsed_ms` on.
        options.now = [&] { return clock.t + std::chrono::milliseconds(calls++ ? elapsed_ms : 0); };
        auto r = capture_workspace_files(ws(), options);
        EXPECT_EQ(r.has_value(), ok) << elapsed_ms;
        if (!ok) {
            EXPECT_EQ(r.error().message(), "Workspace snapshot exceeded fast-path time budget (80 ms)");
        }
    }
    // A rollback's own capture has no budget: a clock far ahead does not stop it.
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    write(ws() / "a" / "x.txt", "changed");
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_EQ(read(ws() / "a" / "x.txt"), "x");
}

TEST_F(Checkpoint, RollbackRestoresDeletesAndListsChanges) {
    write(ws() / "src" / "a.txt", "A");
    write(ws() / "b.txt", "B");
    write(ws() / "keep.txt", "K");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);

    write(ws() / "src" / "a.txt", "changed");
    stdfs::remove_all(ws() / "src");
    stdfs::rename(ws() / "b.txt", ws() / "c.txt");
    write(ws() / "new" / "n.txt", "N");
    write(ws() / "keep.txt", "K");  // same bytes again
    auto changes = changed_files_since_checkpoint(*cp);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (std::vector<std::string>{"A c.txt", "A new/n.txt", "D b.txt", "D src/a.txt"}));

    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_EQ(read(ws() / "src" / "a.txt"), "A");
    EXPECT_EQ(read(ws() / "b.txt"), "B");
    EXPECT_FALSE(stdfs::exists(ws() / "c.txt"));
    EXPECT_FALSE(stdfs::exists(ws() / "new" / "n.txt"));
    EXPECT_TRUE(stdfs::is_directory(ws() / "new"));  // folders made since stay
    EXPECT_TRUE(changed_files_since_checkpoint(*cp)->empty());
}

// A folder swapped for a link: nothing is written or made through it, not
// even the folders a saved file below it needs.
TEST_F(Checkpoint, RollbackNeverWritesThroughALinkedFolder) {
    write(ws() / "src" / "a.txt", "A");
    write(ws() / "src" / "sub" / "b.txt", "B");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::create_directories(tmp_.path() / "elsewhere");
    stdfs::remove_all(ws() / "src");
    stdfs::create_directory_symlink(tmp_.path() / "elsewhere", ws() / "src");
    auto r = rollback_to_checkpoint(*cp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Rollback failed for 2 files: Rollback write failed for \"src/a.txt\"", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("src is a link"), std::string::npos) << r.error().message();
    EXPECT_TRUE(stdfs::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(Checkpoint, RollbackKeepsBytesModeAndLargeFiles) {
    write(ws() / "crlf.txt", "one\r\ntwo\r\n");
    write(ws() / "mixed.txt", "a\r\nb\nc");
    write(ws() / "run.sh", "#!/bin/sh\n");
    stdfs::permissions(ws() / "run.sh", stdfs::perms(0750));
    write(ws() / "big.log", std::string(524289, 'x'));  // left out for size
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    EXPECT_TRUE(cp->seen.count("big.log"));

    write(ws() / "crlf.txt", "one\ntwo\n");
    write(ws() / "mixed.txt", "");
    write(ws() / "run.sh", "echo hacked\n");
    write(ws() / "big.log", "now small");  // shrank below the cap: still the user's file
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_EQ(read(ws() / "crlf.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(read(ws() / "mixed.txt"), "a\r\nb\nc");
    EXPECT_EQ(read(ws() / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(stdfs::status(ws() / "run.sh").permissions() & stdfs::perms::all, stdfs::perms(0750));
    EXPECT_EQ(read(ws() / "big.log"), "now small");
}

TEST_F(Checkpoint, RollbackMovesALinkAsideWithoutFollowingIt) {
    write(ws() / "a.txt", "A");
    write(tmp_.path() / "victim.txt", "outside");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::remove(ws() / "a.txt");
    stdfs::create_symlink(tmp_.path() / "victim.txt", ws() / "a.txt");
    auto report = roll_back(*cp);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->complete()) << report->failure_text();
    EXPECT_FALSE(stdfs::is_symlink(ws() / "a.txt"));
    EXPECT_EQ(read(ws() / "a.txt"), "A");
    EXPECT_EQ(read(tmp_.path() / "victim.txt"), "outside");
    EXPECT_EQ(stdfs::read_symlink(ws() / "a.txt.moved-aside"), tmp_.path() / "victim.txt");
    EXPECT_EQ(describe_moved_aside(*report),
              (std::vector<std::string>{"Moved aside a.txt to a.txt.moved-aside (a link stood where a saved file goes)"}));
}

// A turn that moved the user's file away and put a folder in its place: the
// file is written back first, the folder is moved aside with its contents
// (to the first free name), and only then is the moved copy deleted.
TEST_F(Checkpoint, RollbackMovesAFolderAsideAndWritesBeforeItDeletes) {
    write(ws() / "pkg" / "calc.py", "the user's uncommitted text\n");
    write(ws() / "pkg" / "util.py", "u\n");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::rename(ws() / "pkg" / "calc.py", ws() / "pkg" / "calc_backup.py");
    write(ws() / "pkg" / "calc.py" / "inner" / "note.txt", "made inside the folder");
    stdfs::remove(ws() / "pkg" / "util.py");
    stdfs::create_directory(ws() / "pkg" / "util.py");
    stdfs::create_directory(ws() / "pkg" / "util.py.moved-aside");  // taken: the next name is used

    auto report = roll_back(*cp);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->complete()) << report->failure_text();
    EXPECT_EQ(read(ws() / "pkg" / "calc.py"), "the user's uncommitted text\n");
    EXPECT_EQ(read(ws() / "pkg" / "util.py"), "u\n");
    EXPECT_FALSE(stdfs::exists(ws() / "pkg" / "calc_backup.py"));
    EXPECT_EQ(read(ws() / "pkg" / "calc.py.moved-aside" / "inner" / "note.txt"), "made inside the folder");
    EXPECT_TRUE(stdfs::is_directory(ws() / "pkg" / "util.py.moved-aside-2"));
    EXPECT_EQ(describe_moved_aside(*report),
              (std::vector<std::string>{
                  "Moved aside pkg/calc.py to pkg/calc.py.moved-aside (it stood where a saved file goes)",
                  "Moved aside pkg/util.py to pkg/util.py.moved-aside-2 (it stood where a saved file goes)"}));
}

// When a saved file cannot be written back (here a file stands where its
// folder was), nothing created since is deleted: the moved-away copy may be
// the only one left. Every other file is still restored, and the error names
// each failure and every file kept.
TEST_F(Checkpoint, FailedWriteKeepsEveryCreatedFileAndNamesIt) {
    write(ws() / "pkg" / "calc.py", "the user's text");
    write(ws() / "lib" / "b.py", "B");
    write(ws() / "z.txt", "Z");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::rename(ws() / "pkg", ws() / "pkg_old");
    write(ws() / "pkg", "a file where the folder was");
    write(ws() / "z.txt", "changed");
    write(ws() / "new.txt", "created");

    auto report = roll_back(*cp);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->complete());
    EXPECT_EQ(describe_rollback_failures(*report).size(), 4u);
    ASSERT_EQ(report->not_restored.size(), 1u);
    EXPECT_EQ(report->not_restored[0].path, "pkg/calc.py");
    EXPECT_EQ(report->not_restored[0].reason.rfind("write failed: ", 0), 0u) << report->not_restored[0].reason;
    std::vector<std::string> kept;
    for (const auto& f : report->kept) kept.push_back(describe_not_restored(f));
    const std::string why = " (created since the checkpoint; kept because not every saved file could be written back)";
    EXPECT_EQ(kept, (std::vector<std::string>{"new.txt" + why, "pkg" + why, "pkg_old/calc.py" + why}));
    EXPECT_EQ(read(ws() / "pkg_old" / "calc.py"), "the user's text");
    EXPECT_EQ(read(ws() / "new.txt"), "created");
    EXPECT_EQ(read(ws() / "z.txt"), "Z");
    EXPECT_EQ(read(ws() / "lib" / "b.py"), "B");

    auto status = rollback_to_checkpoint(*cp);
    ASSERT_FALSE(status);
    const std::string text = status.error().message();
    EXPECT_EQ(text.rfind("Rollback write failed for \"pkg/calc.py\": ", 0), 0u) << text;
    EXPECT_NE(text.find(". Files created since the checkpoint were kept, not deleted: new.txt, pkg, pkg_old/calc.py"),
              std::string::npos)
        << text;

    // Two failures are counted; a guard hands its failure to the reporter.
    write(ws() / "lib2", "x");
    stdfs::rename(ws() / "lib", ws() / "lib_old");
    write(ws() / "lib", "another file in a folder's place");
    auto two = rollback_to_checkpoint(*cp);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message().rfind("Rollback failed for 2 files: Rollback write failed for \"lib/b.py\"", 0), 0u)
        << two.error().message();
    std::vector<std::string> reported;
    {
        RollbackGuard guard(checkpoint_workspace(ws()).value(),
                            [&](const Error& e) { reported.push_back(e.message()); });
        stdfs::rename(ws() / "lib_old", ws() / "lib_gone");
        write(ws() / "lib_old", "a file where a folder was");
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Rollback write failed for \"lib_old/b.py\"", 0), 0u) << reported[0];
    EXPECT_EQ(read(ws() / "lib_gone" / "b.py"), "B");
}

// The turn's own rollback deletes only the files it created itself.
TEST_F(Checkpoint, RollbackDeletesOnlyTheCreatedFilesItMay) {
    write(ws() / "a.txt", "A");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    write(ws() / "a.txt", "edited");
    write(ws() / "by_turn.txt", "t");
    write(ws() / "by_user.txt", "u");
    RollbackOptions only_turn;
    only_turn.may_delete = [](const stdfs::path& rel) { return rel == "by_turn.txt"; };
    ASSERT_TRUE(rollback_to_checkpoint(*cp, only_turn));
    EXPECT_EQ(read(ws() / "a.txt"), "A");
    EXPECT_FALSE(stdfs::exists(ws() / "by_turn.txt"));
    EXPECT_EQ(read(ws() / "by_user.txt"), "u");
}

// Files the walk leaves out (too deep, a dot-folder, vendor, over 512 KiB)
// but a file tool writes are copied just before the first write, so the
// listing and the rollback cover them; a file the tool creates there is
// removed again, and a later write does not replace the first copy.
TEST_F(Checkpoint, ToolWritesAreCapturedWhereTheWalkDoesNotReach) {
    const std::string big(700 * 1024, 'b');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/b/c/d/e/f/g/h/i/deep.txt", "deep"},
        {".vscode/settings.json", "{}"},
        {"vendor/lib/helper.py", "def helper(): pass\n"},
        {"big.bin", big},
        {"src/main.rs", "fn main() {}"},
    };
    for (const auto& [rel, text] : files) write(ws() / rel, text);
    auto cp = checkpoint_for_tools(ws());
    ASSERT_TRUE(cp) << cp.error().message();
    EXPECT_FALSE(cp->walk_error);
    OpenCheckpoints open;
    {
        auto scope = open.open(*cp);
        for (const auto& [rel, text] : files) {
            open.before_write(ws() / rel);
            write(ws() / rel, "turn 1");
            open.before_write(ws() / rel);
            write(ws() / rel, "turn 2");
        }
        for (auto rel : {"vendor/lib/new.py", "src/new.rs"}) {
            open.before_write(ws() / rel);
            write(ws() / rel, "created");
        }
    }
    // Closed: no longer sees writes.
    write(ws() / ".vscode" / "later.json", "x");
    open.before_write(ws() / ".vscode" / "later.json");
    EXPECT_FALSE(cp->before_write.count(".vscode/later.json"));

    auto changes = changed_files_since_checkpoint(*cp);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (std::vector<std::string>{"M .vscode/settings.json", "M a/b/c/d/e/f/g/h/i/deep.txt",
                                                  "M big.bin", "M src/main.rs", "A src/new.rs",
                                                  "M vendor/lib/helper.py", "A vendor/lib/new.py"}));
    EXPECT_TRUE(rollback_gaps(*cp).empty());
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    for (const auto& [rel, text] : files) EXPECT_EQ(read(ws() / rel), text) << rel;
    EXPECT_FALSE(stdfs::exists(ws() / "vendor" / "lib" / "new.py"));
    EXPECT_FALSE(stdfs::exists(ws() / "src" / "new.rs"));
    EXPECT_TRUE(changed_files_since_checkpoint(*cp)->empty());
}

// What no checkpoint may or can hold is named, never restored: secret files
// the tools wrote, files over the copy cap, and a large file a command
// changed; commands get a note on where their changes are out of reach.
TEST_F(Checkpoint, GapsNameWhatARollbackCannotRestore) {
    write(ws() / ".env", "TOKEN=old");
    write(ws() / "certs" / "server.key", "old key");
    write(ws() / "huge.dat", std::string(kMaxToolCaptureFileBytes + 1, 'h'));
    write(ws() / "large.log", std::string(600 * 1024, 'l'));
    write(ws() / "untouched.log", std::string(600 * 1024, 'u'));
    write(ws() / "outside.py", "elsewhere\n");
    stdfs::create_symlink(ws() / "outside.py", ws() / "old_link.py");
    auto cp = checkpoint_for_tools(ws());
    ASSERT_TRUE(cp);
    OpenCheckpoints open;
    {
        auto scope = open.open(*cp);
        for (auto rel : {".env", "certs/server.key", "huge.dat"}) {
            open.before_write(ws() / rel);
            write(ws() / rel, "new");
        }
        open.note_command();
        write(ws() / "large.log", "a command rewrote it");
        stdfs::create_directories(ws() / "pkg");
        stdfs::create_symlink(tmp_.path() / "outside.txt", ws() / "pkg" / "new.py");
    }
    for (const auto& [rel, bytes] : cp->before_write) EXPECT_NE(rel, ".env");
    RollbackGaps gaps = rollback_gaps(*cp);
    std::vector<std::string> named;
    for (const auto& f : gaps.files) named.push_back(describe_not_restored(f));
    EXPECT_EQ(named, (std::vector<std::string>{
                         ".env (secret files are never copied into a checkpoint)",
                         "certs/server.key (secret files are never copied into a checkpoint)",
                         "huge.dat (larger than the 16 MiB a checkpoint copies of one file)",
                         "large.log (over the 512 KiB a checkpoint copies per file)",
                         "pkg/new.py (a link the turn created; not removed)"}));
    ASSERT_TRUE(gaps.commands_note);
    EXPECT_NE(gaps.commands_note->find("vendor"), std::string::npos);
    EXPECT_TRUE(checkpoint_has_changes(*cp));
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_EQ(read(ws() / ".env"), "new");
    EXPECT_EQ(read(ws() / "large.log"), "a command rewrote it");
    EXPECT_TRUE(stdfs::is_symlink(ws() / "pkg" / "new.py")) << "links are neither followed nor deleted";
}

// A large file the walk left out and only a command touched: a change of its
// size or its time alone makes the checkpoint worth an /undo, which names it;
// one left as it was does not. A large file made since is named, not deleted.
TEST_F(Checkpoint, LargeFilesLeftOutAreChangesWhenTheirStampDiffers) {
    const std::string big(1200 * 1024, 'b');
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> act;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const stdfs::path&) {}, {}},
        {"emptied", [](const stdfs::path& f) { write(f, ""); }, {"big.dat (over the 512 KiB a checkpoint copies per file)"}},
        {"same size, new time",
         [](const stdfs::path& f) { stdfs::last_write_time(f, stdfs::last_write_time(f) - std::chrono::hours(1)); },
         {"big.dat (over the 512 KiB a checkpoint copies per file)"}},
        {"a new large file beside it",
         [&](const stdfs::path& f) { write(f.parent_path() / "made.bin", big); },
         {"made.bin (created since the checkpoint and over the 512 KiB a checkpoint copies per file; not deleted)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(ws());
        write(ws() / "big.dat", big);
        write(ws() / "small.txt", "s");
        auto cp = checkpoint_for_tools(ws());
        ASSERT_TRUE(cp);
        c.act(ws() / "big.dat");
        const RollbackGaps gaps = rollback_gaps(*cp);
        std::vector<std::string> named;
        for (const auto& f : gaps.files) named.push_back(describe_not_restored(f));
        EXPECT_EQ(named, c.named);
        EXPECT_EQ(checkpoint_has_changes(*cp), !c.named.empty());
        ASSERT_TRUE(rollback_to_checkpoint(*cp));
        for (const auto& f : gaps.files) EXPECT_TRUE(stdfs::exists(ws() / f.path)) << f.path;
    }
}

// A walk over its time budget still gives a checkpoint for the tools: it
// restores what they wrote and leaves every other file alone.
TEST_F(Checkpoint, WalkOverBudgetStillCapturesToolWrites) {
    write(ws() / "a" / "x.txt", "x");
    write(ws() / "b" / "y.txt", "y");
    FakeClock clock;
    auto options = clock.options();
    int calls = 0;
    options.now = [&] { return clock.t + std::chrono::milliseconds(calls++ ? 81 : 0); };
    ASSERT_FALSE(checkpoint_workspace(ws(), options));
    calls = 0;
    auto cp = checkpoint_for_tools(ws(), options);
    ASSERT_TRUE(cp) << cp.error().message();
    ASSERT_TRUE(cp->walk_error);
    EXPECT_EQ(*cp->walk_error, "Workspace snapshot exceeded fast-path time budget (80 ms)");
    EXPECT_FALSE(checkpoint_has_changes(*cp));
    EXPECT_FALSE(uncovered_commands_notice(*cp)) << "no command ran yet";
    OpenCheckpoints open;
    {
        auto scope = open.open(*cp);
        open.before_write(ws() / "a" / "x.txt");
        write(ws() / "a" / "x.txt", "edited");
        open.before_write(ws() / "c" / "z.txt");
        write(ws() / "c" / "z.txt", "created");
        open.note_command();
    }
    write(ws() / "b" / "y.txt", "the user's edit");
    EXPECT_EQ(uncovered_commands_notice(*cp),
              "No checkpoint of the workspace covers this turn's commands (Workspace snapshot exceeded fast-path time "
              "budget (80 ms)): /undo will not restore what they changed.");
    EXPECT_EQ(*changed_files_since_checkpoint(*cp), (std::vector<std::string>{"M a/x.txt", "A c/z.txt"}));
    ASSERT_TRUE(rollback_gaps(*cp).commands_note);
    EXPECT_NE(rollback_gaps(*cp).commands_note->find("fast-path time budget"), std::string::npos);
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_EQ(read(ws() / "a" / "x.txt"), "x");
    EXPECT_FALSE(stdfs::exists(ws() / "c" / "z.txt"));
    EXPECT_EQ(read(ws() / "b" / "y.txt"), "the user's edit");
}

TEST_F(Checkpoint, GuardRollsBackUnlessCommitted) {
    write(ws() / "f.txt", "old");
    {
        RollbackGuard guard(checkpoint_workspace(ws()).value());
        write(ws() / "f.txt", "new");
    }
    EXPECT_EQ(read(ws() / "f.txt"), "old");
    {
        RollbackGuard guard(checkpoint_workspace(ws()).value());
        write(ws() / "f.txt", "kept");
        guard.commit();
    }
    EXPECT_EQ(read(ws() / "f.txt"), "kept");
    RollbackGuard empty(std::nullopt);
    EXPECT_TRUE(empty.rollback_now());
    EXPECT_EQ(quoted_path("src\\main.rs"), "\"src\\\\main.rs\"");
}

}  // namespace
}  // namespace brenwick
