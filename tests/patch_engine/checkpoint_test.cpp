#include "patch_engine/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
    EXPECT_EQ(over.error().message(), "Workspace snapshot exceeded file/byte budget");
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
            EXPECT_EQ(r.error().message(), "Workspace snapshot exceeded fast-path time budget");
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

TEST_F(Checkpoint, RollbackNeverWritesThroughALinkedFolder) {
    write(ws() / "src" / "a.txt", "A");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::create_directories(tmp_.path() / "elsewhere");
    stdfs::remove_all(ws() / "src");
    stdfs::create_directory_symlink(tmp_.path() / "elsewhere", ws() / "src");
    auto r = rollback_to_checkpoint(*cp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Rollback write failed for \"src/a.txt\"", 0), 0u);
    EXPECT_FALSE(stdfs::exists(tmp_.path() / "elsewhere" / "a.txt"));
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

TEST_F(Checkpoint, RollbackReplacesALinkWithoutFollowingIt) {
    write(ws() / "a.txt", "A");
    write(tmp_.path() / "victim.txt", "outside");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    stdfs::remove(ws() / "a.txt");
    stdfs::create_symlink(tmp_.path() / "victim.txt", ws() / "a.txt");
    ASSERT_TRUE(rollback_to_checkpoint(*cp));
    EXPECT_FALSE(stdfs::is_symlink(ws() / "a.txt"));
    EXPECT_EQ(read(ws() / "a.txt"), "A");
    EXPECT_EQ(read(tmp_.path() / "victim.txt"), "outside");
}

TEST_F(Checkpoint, FailedRollbackNamesEveryPathAndGoesOn) {
    write(ws() / "x" / "a.txt", "A");
    write(ws() / "y" / "b.txt", "B");
    write(ws() / "z.txt", "Z");
    auto cp = checkpoint_workspace(ws());
    ASSERT_TRUE(cp);
    // Folders put where the files were: they cannot be replaced by a file.
    for (auto rel : {"x/a.txt", "y/b.txt"}) {
        stdfs::remove(ws() / rel);
        stdfs::create_directories(ws() / rel / "sub");
    }
    write(ws() / "z.txt", "changed");
    auto r = rollback_to_checkpoint(*cp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Rollback failed for 2 files: Rollback write failed for \"x/a.txt\"", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("\"y/b.txt\""), std::string::npos);
    EXPECT_EQ(read(ws() / "z.txt"), "Z");  // the files after a failure are still restored

    std::vector<std::string> reported;
    {
        RollbackGuard guard(checkpoint_workspace(ws()).value(),
                            [&](const Error& e) { reported.push_back(e.message()); });
        stdfs::remove_all(ws() / "z.txt");
        stdfs::create_directories(ws() / "z.txt" / "d");
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Rollback write failed for \"z.txt\"", 0), 0u);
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
