/*
 * Checks how the Selkra tools are found on a machine and how private scratch folders for scripts
 * are made. The lookup tests set environment variables and plant files in temporary folders, then
 * ask which path wins: a pair of variables, an install folder under HOME, or PATH. The folder
 * tests pass a function that returns a fixed number, so the expected names can be worked out in
 * advance. Both groups work on state of the whole process: environment, working directory and a
 * counter for folder names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "selkra/host.hpp"
#include "support.hpp"

namespace brenwick::selkra {
namespace {

using selkra_test::ScopedEnv;
using selkra_test::TempDir;
namespace stdfs = std::filesystem;

// A machine with no Selkra install: PATH and HOME point at empty folders.
struct NoInstall {
    // Declared before the variables because members are built in this order and `home_env` and
    // `path_env` read these paths. The folders are also destroyed last, after the variables that
    // name them.
    TempDir home;
    TempDir bin;
    ScopedEnv vm{"BRENWICK_SKVM_PATH", std::nullopt};
    ScopedEnv skc{"BRENWICK_SKC_PATH", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv path_env{"PATH", bin.path().string()};
};

TEST(VmExecutables, VariablesFoldersAndPath) {
    NoInstall machine;
    TempDir workspace;
    const auto vm_in_ws = workspace.write("tools/skvm", "x");
    const auto skc_in_ws = workspace.write("tools/skc", "x");

    {
        // Both variables count: used as given, even inside the workspace.
        ScopedEnv vm("BRENWICK_SKVM_PATH", vm_in_ws.string());
        ScopedEnv skc("BRENWICK_SKC_PATH", skc_in_ws.string());
        auto found = locate_vm_executables(workspace.path());
        EXPECT_EQ(found.vm, vm_in_ws);
        EXPECT_EQ(found.compiler, skc_in_ws);
    }
    {
        // Only one counts: it passes the workspace check and is dropped.
        ScopedEnv vm("BRENWICK_SKVM_PATH", vm_in_ws.string());
        auto found = locate_vm_executables(workspace.path());
        EXPECT_FALSE(found.vm);
        EXPECT_FALSE(found.compiler);
    }
    {
        // A directory does not count.
        ScopedEnv vm("BRENWICK_SKVM_PATH", machine.bin.path().string());
        EXPECT_FALSE(locate_vm_executables(workspace.path()).vm);
    }
    // An install folder comes before PATH.
    const auto cargo_vm = machine.home.write(".cargo/bin/skvm.exe", "x");
    const auto path_vm = machine.bin.write("skvm", "x");
    const auto path_skc = machine.bin.write("skc", "x");
    auto found = locate_vm_executables(workspace.path());
    EXPECT_EQ(found.vm, cargo_vm);
    // No compiler lies in the install folder, so this one comes from PATH: each tool is searched
    // for on its own.
    EXPECT_EQ(found.compiler, path_skc);
    stdfs::remove(cargo_vm);
    EXPECT_EQ(locate_vm_executables(workspace.path()).vm, path_vm);
}

TEST(VmExecutables, PathSearchSkipsRelativeEntries) {
    TempDir bin;
    bin.write("skc", "x");
    const auto cwd = stdfs::current_path();
    // The working directory holds a `skc`, so a search that honoured "." or the empty entry
    // between the colons would find it and fail the first check.
    stdfs::current_path(bin.path());
    {
        ScopedEnv path("PATH", ".::relative/dir");
        EXPECT_FALSE(find_on_path("skc"));
    }
    {
        ScopedEnv path("PATH", "relative:" + bin.path().string());
        EXPECT_EQ(find_on_path("skc"), bin.path() / "skc");
    }
    // Step back out before `bin` is deleted at the end of the test, or the process would be left
    // in a folder that no longer exists.
    stdfs::current_path(cwd);
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_FALSE(find_on_path("skc"));
}

TEST(VmExecutables, WorkspaceCheckComparesResolvedPaths) {
    TempDir workspace;
    TempDir outside;
    const auto inside = workspace.write("bin/skvm", "x");
    const auto elsewhere = outside.write("skvm", "x");
    // A link outside the workspace that leads into it is still inside.
    stdfs::create_symlink(inside, outside.path() / "via-link");
    EXPECT_FALSE(reject_inside_workspace(outside.path() / "via-link", workspace.path()));
    EXPECT_FALSE(reject_inside_workspace(workspace.path() / "bin" / ".." / "bin" / "skvm", workspace.path()));
    EXPECT_EQ(reject_inside_workspace(elsewhere, workspace.path()), elsewhere);
    // A sibling whose name merely starts with the workspace's name is outside.
    const stdfs::path sibling = workspace.path().string() + "-other/skvm";
    // For a workspace /tmp/a this asks about /tmp/a-other/skvm, which a plain text prefix test
    // would call inside. The path need not exist.
    EXPECT_EQ(reject_inside_workspace(sibling, workspace.path()), sibling);
    // A workspace that cannot be canonicalised is compared as given.
    EXPECT_FALSE(reject_inside_workspace("/no/such/ws/skvm", "/no/such/ws"));
}

TEST(PrivateScriptDir, CreatedPrivateAndRemovedOnRelease) {
    TempDir root;
    stdfs::path made;
    {
        auto dir = create_private_script_dir({root.path(), [] { return std::uint64_t{5}; }});
        ASSERT_TRUE(dir) << dir.error().message();
        made = dir->path();
        const std::string name = made.filename().string();
        EXPECT_TRUE(name.starts_with(fmt::format("zvl_sk_{}_", ::getpid()))) << name;
        EXPECT_TRUE(name.ends_with("_5")) << name;
        struct stat st{};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto file = write_private_script_file(*dir, "script.sk", "print(1)\n");
        ASSERT_TRUE(file);
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Creation is exclusive: a name already taken is an error and not an overwrite.
        auto again = write_private_script_file(*dir, "script.sk", "other");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(),
                  fmt::format("Failed to create private Selkra file {}: File exists (os error 17)", file->string()));
        // A link planted under the name is never followed.
        stdfs::create_symlink(root.path() / "target", made / "planted");
        // The link's target does not exist, so an open that followed the link would create it, and
        // the next check would see that.
        EXPECT_FALSE(write_private_script_file(*dir, "planted", "x"));
        EXPECT_FALSE(stdfs::exists(root.path() / "target"));
    }
    // Release takes the contents along: the folder still held `script.sk` and the planted link.
    EXPECT_FALSE(stdfs::exists(made));
}

TEST(PrivateScriptDir, NameClashesAreRetriedThenGiveUp) {
    TempDir root;
    auto fixed = [] { return std::uint64_t{9}; };
    auto name_for = [&](std::uint64_t counter) {
        return root.path() / fmt::format("zvl_sk_{}_{}_9", ::getpid(), counter);
    };
    // One clash: the next counter value is used.
    const std::uint64_t next = peek_script_dir_counter();
    // Peeking does not use the value up, so this is the very name the next call tries first.
    stdfs::create_directory(name_for(next));
    auto dir = create_private_script_dir({root.path(), fixed});
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->path(), name_for(next + 1));

    const std::uint64_t base = peek_script_dir_counter();
    // Occupies counters `base` to `base + 31`, one for each of the 32 attempts, so a 33rd try
    // would have found a free name.
    for (std::uint64_t k = 0; k < 32; ++k) stdfs::create_directory(name_for(base + k));
    auto none = create_private_script_dir({root.path(), fixed});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Failed to allocate unique private Selkra temp dir after 32 attempts");

    auto missing_root = create_private_script_dir({root.path() / "absent", fixed});
    ASSERT_FALSE(missing_root);
    // A missing parent folder is reported with its own error instead of the message about 32
    // attempts.
    EXPECT_EQ(missing_root.error().message(),
              "Failed to create private Selkra temp dir: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brenwick::selkra
