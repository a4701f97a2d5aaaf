/*
 * Checks how an executable is swapped for a new one on a real temporary folder, where leftovers
 * are cleaned up and which path is chosen for installing. The swap tests follow one path: the new
 * bytes go to a temporary file beside the target, an optional callback judges that file, and a
 * rename puts it in place. Folder listings before and after show that neither success nor failure
 * leaves temporary files. Cleanup and a running swap share a lock on the folder, so one test holds
 * that lock to stand in for another process.
 */
#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/file_lock.hpp"
#include "util/fs.hpp"

namespace brenwick::updater {
namespace {

// Returns the exact bytes; a missing file reads as an empty string.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders as well. The file gets default permissions, so it is not executable.
void put(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Sorted because directory iteration has no defined order, which lets callers compare against a
// fixed list. Hidden files and subfolders are included, so a stray temporary file shows up.
std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own folder, so the fixed names used below cannot collide between tests or
// with a real installation.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = fs::make_private_temp_dir("bw-install-");
        ASSERT_TRUE(dir.has_value());
        root = *dir;
    }
    void TearDown() override { stdfs::remove_all(root); }
    stdfs::path root;
};

TEST_F(InstallTest, ReplacesTheTargetWithAnExecutableAfterTheCheckPassed) {
    stdfs::path target = root / "bin" / "brenwick";
    // The old file has no execute permission, so the 0755 seen at the end must come from the swap
    // and not from the file it replaced.
    put(target, "old");
    stdfs::path checked;
    auto done = install_update("new", target,
                               [&](const stdfs::path& candidate) -> Status {
                                   // Kept so that the candidate's place and name can be examined
                                   // after the swap, when the file itself is gone.
                                   checked = candidate;
                                   // The candidate is complete and runnable when it is checked.
                                   EXPECT_EQ(slurp(candidate), "new");
                                   EXPECT_EQ(stdfs::status(candidate).permissions() & stdfs::perms::all,
                                             stdfs::perms(0755));
                                   return {};
                               },
                               std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // A rename is atomic only within one file system, so the temporary file has to share the
    // target's folder.
    EXPECT_EQ(checked.parent_path(), target.parent_path()) << "written next to the target";
    EXPECT_TRUE(checked.filename().string().starts_with(".brenwick_update_"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms(0755));
    // A single name means that the temporary file was moved into place, not copied and left
    // behind.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"brenwick"});
}

TEST_F(InstallTest, CreatesAMissingFolder) {
    stdfs::path target = root / "new" / "bin" / "brenwick";
    // A null check is allowed and means that the candidate is installed without being judged.
    ASSERT_TRUE(install_update("new", target, nullptr, std::nullopt).has_value());
    EXPECT_EQ(slurp(target), "new");
}

// Covers two points of failure, the callback before the rename and the rename itself. In both, the
// folder must list the same single name as before.
TEST_F(InstallTest, AnyFailureLeavesTheOldExecutableAndNoTemporaryFile) {
    stdfs::path target = root / "bin" / "brenwick";
    put(target, "old");
    auto refused = install_update("new", target,
                                  [](const stdfs::path&) -> Status { return fail(ErrorKind::Refused, "no"); },
                                  std::nullopt);
    ASSERT_FALSE(refused.has_value());
    // The callback's error comes back with its kind intact, so a caller can tell a refusal from an
    // I/O failure.
    EXPECT_TRUE(refused.error().is(ErrorKind::Refused));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"brenwick"});

    // A rename that fails: the target name is a non-empty folder.
    stdfs::path blocked = root / "blocked" / "brenwick";
    // Writing blocked/brenwick/keep makes the target a folder, and a regular file cannot be
    // renamed over a folder.
    put(blocked / "keep", "x");
    ASSERT_FALSE(install_update("new", blocked, nullptr, std::nullopt).has_value());
    EXPECT_EQ(slurp(blocked / "keep"), "x");
    EXPECT_EQ(names_in(blocked.parent_path()), std::vector<std::string>{"brenwick"});
}

TEST_F(InstallTest, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
    stdfs::path target = root / "bin" / "brenwick";
    put(target, "old");
    put(root / "elsewhere", "precious");
    // Whatever our pid is, plant links for it: read it the way the swap does.
    std::string pid = stdfs::read_symlink("/proc/self").string();
    // For pid 4242 the link is ".brenwick_update_4242". If the swap opened that name and followed
    // the link, "new" would land in `elsewhere`.
    stdfs::create_symlink(root / "elsewhere", target.parent_path() / (".brenwick_update_" + pid));
    ASSERT_TRUE(install_update("new", target, nullptr, std::nullopt).has_value());
    EXPECT_EQ(slurp(root / "elsewhere"), "precious");
    EXPECT_EQ(slurp(target), "new");
}

// The profile holds one copy of each kind: a regular file that gets refreshed, a missing one that
// stays missing, and a symbolic link that is neither followed nor replaced.
TEST_F(InstallTest, RefreshesOtherExistingCopiesOnly) {
    stdfs::path profile = root / "home";
    stdfs::path target = root / "opt" / "brenwick";
    put(target, "old");
    put(profile / ".local/bin/brenwick", "stale");
    // The link's folder has to exist first, since creating a symbolic link does not create
    // parents.
    stdfs::create_directories(profile / ".brenwick/bin");
    put(root / "linked", "not ours");
    stdfs::create_symlink(root / "linked", profile / ".brenwick/bin/brenwick");
    ASSERT_TRUE(install_update("new", target, nullptr, profile).has_value());
    EXPECT_EQ(slurp(profile / ".local/bin/brenwick"), "new");
    EXPECT_FALSE(stdfs::exists(profile / ".cargo/bin/brenwick")) << "a missing copy is not created";
    EXPECT_EQ(slurp(root / "linked"), "not ours") << "links are left alone";
}

TEST_F(InstallTest, CleanupRemovesOnlyWhatASwapLeaves) {
    stdfs::path exe = root / "brenwick";
    put(exe, "me");
    // Covers the backup name, temporary names with a numeric and a non-numeric ending, and the
    // doubly hidden ".tmp" form with a random part.
    const std::vector<std::string> leftovers = {"brenwick.old", ".brenwick_update_123", ".brenwick_update_x",
                                                "..brenwick_update_123.0123456789ab.tmp"};
    for (const auto& name : leftovers) put(root / name, "x");
    // Near misses that must survive: a name without the final underscore, an unrelated file, and a
    // temporary file belonging to another name.
    for (const char* name : {".brenwick_update", "other", ".other.0123456789ab.tmp"}) put(root / name, "x");
    // Matches the leftover prefix but is a folder, which cleanup leaves in place.
    stdfs::create_directory(root / ".brenwick_update_dir");
    const std::vector<std::string> everything = names_in(root);

    // A swap running in the folder (in any process) holds its lock: its files
    // are not leftovers yet.
    {
        // A shared lock is enough to hold cleanup back. It lasts until the end of this block, so
        // the second call finds the folder free.
        auto swapping = fs::FileLock::acquire(root, fs::FileLock::Mode::Shared, false);
        ASSERT_TRUE(swapping) << swapping.error().report();
        cleanup_update_leftovers(exe);
        EXPECT_EQ(names_in(root), everything);
    }
    cleanup_update_leftovers(exe);
    // Listed in byte order to match names_in(), where the dot sorts before the letters.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".brenwick_update", ".brenwick_update_dir",
                                                         ".other.0123456789ab.tmp", "brenwick", "other"}));
}

TEST_F(InstallTest, DevelopmentBuildsAreRecognised) {
    put(root / "build" / "CMakeCache.txt", "");
    // The executable is one level below the folder with CMakeCache.txt, so the search has to go up
    // through parent folders.
    put(root / "build" / "test" / "brenwick", "");
    EXPECT_TRUE(is_development_build(root / "build" / "test" / "brenwick"));
    // Recognised from the path alone, as nothing exists at this location.
    EXPECT_TRUE(is_development_build("/work/proj/target/release/brenwick"));
    EXPECT_FALSE(is_development_build(root / "opt" / "brenwick"));
}

// The steps build on each other: every file or folder added changes the answer for the same
// development binary, so their order cannot be changed.
TEST_F(InstallTest, InstallTargetPrefersTheRunningBinaryThenInstalledCopies) {
    stdfs::path profile = root / "home";
    stdfs::path installed = root / "opt" / "brenwick";
    put(installed, "");
    // The result is compared in canonical form because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(resolve_install_target_from(installed, profile), stdfs::canonical(installed));

    stdfs::path dev = root / "build" / "brenwick";
    put(root / "build" / "CMakeCache.txt", "");
    put(dev, "");
    // A development build is not a target. With no installed copy and no .cargo folder, the choice
    // falls to .local/bin.
    EXPECT_EQ(resolve_install_target_from(dev, profile), profile / ".local/bin/brenwick");
    stdfs::create_directories(profile / ".cargo");
    // The .cargo folder alone tips the choice, even though no binary is there yet.
    EXPECT_EQ(resolve_install_target_from(dev, profile), profile / ".cargo/bin/brenwick");
    put(profile / ".local/bin/brenwick", "");
    // An existing copy outranks a bare .cargo folder.
    EXPECT_EQ(resolve_install_target_from(dev, profile), profile / ".local/bin/brenwick");
    put(profile / ".cargo/bin/brenwick", "");
    // When both copies exist, the .cargo one wins.
    EXPECT_EQ(resolve_install_target_from(dev, profile), profile / ".cargo/bin/brenwick");
    // With neither an executable nor a profile known, the bare relative name is what remains.
    EXPECT_EQ(resolve_install_target_from(std::nullopt, std::nullopt), stdfs::path("brenwick"));
}

}  // namespace
}  // namespace brenwick::updater
