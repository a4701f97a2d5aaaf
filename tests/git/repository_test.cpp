// Which repository a git run may use: the folder's own, a linked worktree
// or a submodule checked out there; never another repository a `.git`
// entry names.
#include "git/repository.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "git/run.hpp"
#include "support/fixture_git.hpp"
#include "support/scoped_env.hpp"
#include "util/fs.hpp"

namespace brenwick::git {
namespace {

namespace stdfs = std::filesystem;

// A repository at `dir` with one commit.
void committed_repo(const stdfs::path& dir) {
    // Parents are made as well, so a nested path such as n/vendor needs no setup first. The commit
    // matters: adding a worktree or a submodule needs something to check out.
    stdfs::create_directories(dir);
    testing::fixture_git(dir, {"init", "-q", "-b", "main"});
    std::ofstream(dir / "f.txt") << "committed\n";
    testing::fixture_git(dir, {"add", "-A"});
    testing::fixture_git(dir, {"commit", "-q", "-m", "one"});
}

// Git reads a relative target from the folder that holds the file: "../other/.git" written in `d`
// leads to `other/.git` under the root. An existing `.git` file is overwritten.
void gitfile(const stdfs::path& ws, const std::string& target) {
    stdfs::create_directories(ws);
    std::ofstream(ws / ".git") << "gitdir: " << target << "\n";
}

class RepositoryChoice : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("own_repo");
        ASSERT_TRUE(dir.has_value());
        // Resolved here because the tests compare whole paths. If the temp folder were reached
        // through a symlink, the same git dir could come back spelled another way and the
        // comparison would fail.
        root_ = stdfs::canonical(*dir);
    }
    void TearDown() override { stdfs::remove_all(root_); }
    stdfs::path root_;
};

// Each case builds its folder, then asks both `own_repository` and `run_git` about it, so the
// choice and the runner that depends on it must agree. The cases share one root and clean up only
// in TearDown, so a folder name used twice meets what the earlier case left there.
TEST_F(RepositoryChoice, TheGitDirIsInsideTheFolderOrOneOfGitsOwnForms) {
    struct Case {
        std::string name;
        std::function<stdfs::path()> make;  // the folder git runs in
        std::string git_dir;                // relative to the root; empty: refused
        std::string work_tree = {};         // relative to the root; default: the folder
        std::string says = {};              // in the refusal
    };
    // A folder whose git dir was made apart, in `store/<name>.git`.
    const auto kept_apart = [&](const std::string& name) {
        // Git leaves a `.git` file in the folder that leads to the store, and writes no
        // core.worktree. The store therefore does not say which folder it belongs to until a case
        // adds that setting.
        stdfs::create_directories(root_ / name);
        stdfs::create_directories(root_ / "store");
        testing::fixture_git(root_ / name,
                             {"init", "-q", "--separate-git-dir", (root_ / "store" / (name + ".git")).string()});
        return root_ / "store" / (name + ".git");
    };
    const std::vector<Case> cases = {
        {"inside", [&] { committed_repo(root_ / "a"); return root_ / "a"; }, "a/.git"},
        {"a separate git dir inside the folder",
         [&] {
             stdfs::create_directories(root_ / "b");
             // The git dir is reached through a gitfile but still lies inside the folder, so it is
             // accepted without a core.worktree, unlike the one in `store/` for case "j".
             testing::fixture_git(root_ / "b", {"init", "-q", "--separate-git-dir", (root_ / "b" / ".meta").string()});
             return root_ / "b";
         },
         "b/.meta"},
        {"a folder below the repository's own",
         [&] {
             committed_repo(root_ / "c");
             // `inner` has no `.git` of its own, so the repository is found by going up. The
             // expected work tree is then `c`, not the folder git runs in.
             stdfs::create_directories(root_ / "c" / "inner");
             return root_ / "c" / "inner";
         },
         "c/.git", "c"},
        {"a linked worktree",
         [&] {
             committed_repo(root_ / "main");
             // Git writes both directions: `wt/.git` names `main/.git/worktrees/wt`, and the
             // `gitdir` file there names `wt/.git`. The expected git dir is this per-worktree
             // folder, not `main/.git`.
             testing::fixture_git(root_ / "main", {"worktree", "add", "-q", (root_ / "wt").string()});
             return root_ / "wt";
         },
         "main/.git/worktrees/wt"},
        {"a submodule",
         [&] {
             committed_repo(root_ / "lib");
             committed_repo(root_ / "super");
             // Git puts the submodule's git dir under `super/.git/modules/sub`, outside the
             // checkout, and sets core.worktree there to lead back to `super/sub`.
             testing::fixture_git(root_ / "super", {"submodule", "add", "-q", (root_ / "lib").string(), "sub"});
             return root_ / "super" / "sub";
         },
         "super/.git/modules/sub"},
        {"a sibling repository", [&] { committed_repo(root_ / "other"); gitfile(root_ / "d", "../other/.git"); return root_ / "d"; },
         ""},
        {"the larger repository the folder sits in",
         [&] {
             committed_repo(root_ / "outer");
             // From `outer/ws` this leads to `outer/.git`. Going up from a folder without a `.git`
             // may reach the repository above, as with `c/inner`, but here the entry would make
             // `ws` itself the work tree of the larger repository.
             gitfile(root_ / "outer" / "ws", "../.git");
             return root_ / "outer" / "ws";
         },
         ""},
        {"a bare dotfiles repository in the home folder",
         [&] {
             stdfs::create_directories(root_ / "home");
             testing::fixture_git(root_ / "home", {"init", "-q", "--bare", ".dotfiles"});
             gitfile(root_ / "home" / "project", (root_ / "home" / ".dotfiles").string());
             return root_ / "home" / "project";
         },
         ""},
        {"a link to a sibling repository",
         [&] {
             committed_repo(root_ / "other2");
             stdfs::create_directories(root_ / "e");
             // The same claim as a gitfile naming a sibling, made with a symlink, so the check
             // cannot look at the contents of `.git` files alone.
             stdfs::create_directory_symlink(root_ / "other2" / ".git", root_ / "e" / ".git");
             return root_ / "e";
         },
         ""},
        {"another checkout's worktree",
         [&] {
             committed_repo(root_ / "m2");
             testing::fixture_git(root_ / "m2", {"worktree", "add", "-q", (root_ / "wt2").string()});
             // The worktree record is real, but its back-link names `wt2/.git`, not `f/.git`.
             gitfile(root_ / "f", (root_ / "m2" / ".git" / "worktrees" / "wt2").string());
             return root_ / "f";
         },
         ""},
        {"another submodule of the superproject",
         [&] {
             committed_repo(root_ / "lib3");
             committed_repo(root_ / "super3");
             testing::fixture_git(root_ / "super3", {"submodule", "add", "-q", (root_ / "lib3").string(), "sub"});
             // The git dir belongs to the same superproject, yet its core.worktree leads to
             // `super3/sub`, not to `ws`.
             gitfile(root_ / "super3" / "ws", "../.git/modules/sub");
             return root_ / "super3" / "ws";
         },
         ""},
        {"a common dir elsewhere",
         [&] {
             committed_repo(root_ / "other4");
             committed_repo(root_ / "g");
             // The git dir itself is inside the folder, but git takes objects, refs and config
             // from the place `commondir` names, so checking only where `.git` leads would let
             // `other4` in.
             std::ofstream(root_ / "g" / ".git" / "commondir") << (root_ / "other4" / ".git").string() << "\n";
             return root_ / "g";
         },
         ""},
        {"a forged linked worktree whose common dir is another repository",
         [&] {
             committed_repo(root_ / "victim");
             const stdfs::path meta = root_ / "meta" / "worktrees" / "wt";
             stdfs::create_directories(meta);
             // This reuses the folder of the linked worktree case and overwrites its `.git` file.
             // Placed before that case, it would leave `wt` non-empty and `git worktree add` would
             // fail.
             gitfile(root_ / "wt", "../meta/worktrees/wt");
             std::ofstream(meta / "gitdir") << (root_ / "wt" / ".git").string() << "\n";
             // The back-link above is correct, so it cannot be the ground for refusal. What
             // differs from a real worktree is the common dir: two levels up from the record is
             // `root_/meta`, while this names `victim/.git`.
             std::ofstream(meta / "commondir") << (root_ / "victim" / ".git").string() << "\n";
             std::ofstream(meta / "HEAD") << "ref: refs/heads/main\n";
             return root_ / "wt";
         },
         "", {}, "neither a linked worktree"},
        // A repository beside the folder made the common dir by the relative
        // "../.." git itself writes, with a made-up worktree inside it.
        {"a made-up worktree of a repository beside the folder",
         [&] {
             testing::fixture_git(root_, {"init", "-q", "--bare", "side"});
             const stdfs::path meta = root_ / "side" / "worktrees" / "wt";
             stdfs::create_directories(meta);
             gitfile(root_ / "sw", "../side/worktrees/wt");
             std::ofstream(meta / "gitdir") << (root_ / "sw" / ".git").string() << "\n";
             std::ofstream(meta / "commondir") << "../..\n";
             std::ofstream(meta / "HEAD") << "ref: refs/heads/main\n";
             return root_ / "sw";
         },
         "", {}, "neither a linked worktree"},
        {"a .git link to a worktree of a repository beside the folder, whose back-link names itself",
         [&] {
             testing::fixture_git(root_, {"init", "-q", "--bare", "side2"});
             const stdfs::path meta = root_ / "side2" / "worktrees" / "wt";
             stdfs::create_directories(meta);
             stdfs::create_directories(root_ / "sl");
             stdfs::create_directory_symlink(meta, root_ / "sl" / ".git");
             // Read from the record's own folder, "." is that folder, which is also where
             // `sl/.git` leads once the link is followed. A back-link test that merely compares
             // resolved paths would match.
             std::ofstream(meta / "gitdir") << ".\n";
             std::ofstream(meta / "commondir") << "../..\n";
             std::ofstream(meta / "HEAD") << "ref: refs/heads/main\n";
             std::ofstream(meta / "index") << "";
             return root_ / "sl";
         },
         "", {}, "neither a linked worktree"},
        {"a worktree git made of a bare repository beside the folder",
         [&] {
             committed_repo(root_ / "origin5");
             testing::fixture_git(root_, {"clone", "-q", "--bare", (root_ / "origin5").string(), "side5.git"});
             // The accepted counterpart of the made-up worktrees: the repository also lies beside
             // the folder, but git created the record itself.
             testing::fixture_git(root_ / "side5.git", {"worktree", "add", "-q", (root_ / "wt5").string()});
             return root_ / "wt5";
         },
         "side5.git/worktrees/wt5"},
        {"a gitfile naming a nested checkout's work tree",
         [&] {
             committed_repo(root_ / "n" / "vendor");
             // `vendor` is a work tree; its git dir is `vendor/.git`. The target exists but is no
             // repository, hence the different message.
             gitfile(root_ / "n", "vendor");
             return root_ / "n";
         },
         "", {}, "which is not a git repository"},
        {"a git dir kept apart that names no work tree", [&] { kept_apart("j"); return root_ / "j"; }, "", {},
         "core.worktree"},
        {"a git dir kept apart whose core.worktree names the folder through a link",
         [&] {
             const stdfs::path git_dir = kept_apart("k");
             // The setting and the folder differ as text but are one folder once links are
             // resolved. The expected work tree is still `k`, not `k-link`.
             stdfs::create_directory_symlink(root_ / "k", root_ / "k-link");
             testing::fixture_git(root_, {"config", "--file", (git_dir / "config").string(), "core.worktree",
                                          (root_ / "k-link").string()});
             return root_ / "k";
         },
         "store/k.git"},
        {"a .git link to a git dir kept apart whose core.worktree names the folder",
         [&] {
             stdfs::create_directories(root_ / "store");
             testing::fixture_git(root_ / "store", {"init", "-q", "--bare", "m.git"});
             // A bare init gives a git dir with no work tree attached. core.bare has to be turned
             // off because git rejects it together with core.worktree.
             testing::fixture_git(root_, {"config", "--file", (root_ / "store" / "m.git" / "config").string(),
                                          "core.bare", "false"});
             testing::fixture_git(root_, {"config", "--file", (root_ / "store" / "m.git" / "config").string(),
                                          "core.worktree", (root_ / "m").string()});
             stdfs::create_directories(root_ / "m");
             stdfs::create_directory_symlink(root_ / "store" / "m.git", root_ / "m" / ".git");
             return root_ / "m";
         },
         "store/m.git"},
        {"a git dir kept apart whose core.worktree names another folder",
         [&] {
             const stdfs::path git_dir = kept_apart("l");
             // Names the parent of `l`. Having a core.worktree is not enough; it has to lead to
             // the folder itself.
             testing::fixture_git(root_, {"config", "--file", (git_dir / "config").string(), "core.worktree",
                                          root_.string()});
             return root_ / "l";
         },
         "", {}, "core.worktree"},
        {"core.worktree naming the folder itself",
         [&] {
             committed_repo(root_ / "h");
             testing::fixture_git(root_ / "h", {"config", "core.worktree", ".."});  // relative to the git dir
             return root_ / "h";
         },
         "h/.git"},
        {"core.worktree naming the folder above",
         [&] {
             committed_repo(root_ / "i");
             // Counted from `i/.git`, ".." is `i` and "../.." is the root, one level too high. The
             // git dir is inside the folder and the case is still refused.
             testing::fixture_git(root_ / "i", {"config", "core.worktree", "../.."});
             return root_ / "i";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path dir = c.make();
        auto repo = own_repository(dir);
        auto run = run_git(dir, {"status", "--short"});
        if (c.git_dir.empty()) {
            ASSERT_FALSE(repo.has_value());
            EXPECT_EQ(repo.error().kind(), ErrorKind::Refused);
            // The message names the `.git` entry; git itself never starts.
            const stdfs::path holder = stdfs::exists(dir / ".git") ? dir : dir.parent_path();
            EXPECT_NE(repo.error().message().find((holder / ".git").string()), std::string::npos)
                << repo.error().message();
            // An empty `says` is found in any message, so cases that leave it out check only the
            // kind and the path.
            EXPECT_NE(repo.error().message().find(c.says), std::string::npos) << repo.error().message();
            // A git that ran and failed would give a result with a non-zero exit code. An error
            // here means the runner stopped before that.
            ASSERT_FALSE(run.has_value());
            EXPECT_EQ(run.error().kind(), ErrorKind::Refused);
            continue;
        }
        ASSERT_TRUE(repo.has_value()) << repo.error().message();
        // Two layers: the outer result says whether the choice was refused, the inner optional
        // whether there is a repository at all.
        ASSERT_TRUE(repo->has_value());
        EXPECT_EQ((*repo)->git_dir, root_ / c.git_dir);
        EXPECT_EQ((*repo)->work_tree, c.work_tree.empty() ? dir : root_ / c.work_tree);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    }
}

// Pinning the git dir skips git's own check that the repository belongs to
// the user; the choice makes it instead, and leaves the user's
// safe.directory setting the last word, as git does.
TEST_F(RepositoryChoice, ARepositoryOfAnotherUserIsTrustedOnlyWhereTheUserSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    constexpr uid_t kOtherUser = 4242;
    const stdfs::path ws = root_ / "theirs";
    committed_repo(ws);
    // The iterator does not yield `ws` itself, which is why it is handed over separately below.
    // `lchown` changes a link rather than its target.
    for (const auto& entry : stdfs::recursive_directory_iterator(ws))
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::lchown(ws.c_str(), kOtherUser, kOtherUser), 0);
    const stdfs::path global = root_ / "gitconfig";
    std::ofstream(global) << "";
    // Git run as root through sudo also accepts repositories of the user in SUDO_UID. This and the
    // two settings below keep the machine's own sudo state and git config from deciding the
    // outcome.
    testing::ScopedEnv sudo("SUDO_UID", std::nullopt);
    testing::ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");
    testing::ScopedEnv user_config("GIT_CONFIG_GLOBAL", global.string());

    auto refused = own_repository(ws);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
    EXPECT_NE(refused.error().message().find("belongs to another user"), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(run_git(ws, {"status"}).has_value());

    // Only this file changes between the two calls, so the new answer must come from it. The
    // temporary stream closes at the end of the statement, before the next call reads the file.
    std::ofstream(global) << "[safe]\n\tdirectory = " << ws.string() << "\n";
    auto trusted = own_repository(ws);
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
    ASSERT_TRUE(trusted->has_value());
    EXPECT_EQ((*trusted)->git_dir, ws / ".git");
}

TEST_F(RepositoryChoice, AFolderWithoutARepositoryHasNone) {
    // No repository is a success holding an empty optional, not an error. The test relies on there
    // being no `.git` above the temp folder either.
    auto repo = own_repository(root_);
    ASSERT_TRUE(repo.has_value());
    EXPECT_FALSE(repo->has_value());
}

}  // namespace
}  // namespace brenwick::git
