// Lenient canonicalisation and the workspace path policy over a real tree
// with links, dangling links and special files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "security/path_canon.hpp"
#include "security/path_policy.hpp"
#include "support/readlink_counter.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;

class PathPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = stdfs::temp_directory_path() /
                ("brenwick_paths_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(base_);
        root_ = base_ / "ws";
        stdfs::create_directories(root_ / "src");
        stdfs::create_directories(root_ / "docs");
        stdfs::create_directories(root_ / ".git" / "hooks");
        stdfs::create_directories(base_ / "outside");
        touch(root_ / "src" / "main.rs");
        touch(root_ / ".env");
        touch(root_ / ".env.local");
        touch(root_ / ".env.example");
        touch(root_ / "Cargo.toml");
        touch(base_ / "outside" / "secret.txt");
        stdfs::create_symlink(base_ / "outside", root_ / "escape");
        stdfs::create_symlink(base_ / "outside" / "secret.txt", root_ / "escape_file");
        stdfs::create_symlink("src", root_ / "srclink");
        stdfs::create_symlink("../outside/nowhere.txt", root_ / "dangling_out");
        stdfs::create_symlink("docs/new.md", root_ / "dangling_in");
        stdfs::create_symlink(".env", root_ / "x.txt");
        stdfs::create_symlink(".git/hooks", root_ / "hooks");
        ::mkfifo((root_ / "fifo").c_str(), 0600);
        canon_root_ = stdfs::canonical(root_);
    }
    void TearDown() override { stdfs::remove_all(base_); }

    static void touch(const stdfs::path& p) { std::ofstream(p) << "x\n"; }

    stdfs::path base_, root_, canon_root_;
};

TEST_F(PathPolicy, RefusalTable) {
    const std::string traversal = "Path traversal or absolute path attempt blocked";
    const std::pair<std::string, std::string> cases[] = {
        {"", "Security Block: Empty path provided."},
        {"   ", "Security Block: Empty path provided."},
        {"../outside/secret.txt", traversal},
        {"src/../../outside", traversal},
        {"notes..txt", traversal},
        {"/etc/passwd", traversal},
        {"\\server\\share", traversal},
        {"\\\\server\\share\\x", traversal},
        {"C:x", traversal},
        {"c:/windows", traversal},
        {"~/.bashrc", traversal},
        {std::string("src/a\0b", 7), traversal},
        {"src/NUL", "Windows reserved DOS device name blocked"},
        {"logs/Com3.log", "Windows reserved DOS device name blocked"},
        {"src/aux/x.rs", "Windows reserved DOS device name blocked"},
        {"nul.txt", "Windows reserved DOS device name blocked"},
        {"escape/secret.txt", "Symlink escape outside workspace blocked"},
        {"escape_file", "Symlink escape outside workspace blocked"},
        {"escape/new.txt", "Symlink escape outside workspace blocked"},
        {"dangling_out", "Dangling symlink points outside workspace"},
        {"dangling_out/deeper.txt", "Dangling symlink points outside workspace"},
        {"fifo", "Special file (device, FIFO or socket) blocked"},
    };
    for (const auto& [arg, expected] : cases) {
        SCOPED_TRACE(arg);
        auto r = resolve_guarded_path(arg, root_);
        ASSERT_FALSE(r.has_value());
        if (expected.rfind("Security Block:", 0) == 0) {
            EXPECT_EQ(r.error(), expected);
        } else {
            std::string trimmed(arg);
            trimmed.erase(0, trimmed.find_first_not_of(' '));
            EXPECT_EQ(r.error(), "Security Block: " + expected + ": '" + trimmed + "'");
        }
    }
}

TEST_F(PathPolicy, AcceptedPaths) {
    const std::pair<std::string, stdfs::path> cases[] = {
        {"src/main.rs", canon_root_ / "src" / "main.rs"},
        {"  ./src/main.rs  ", canon_root_ / "src" / "main.rs"},
        {"srclink/main.rs", canon_root_ / "src" / "main.rs"},
        {"srclink/new/deep.rs", canon_root_ / "src" / "new" / "deep.rs"},
        {"newdir/sub/file.txt", canon_root_ / "newdir" / "sub" / "file.txt"},
        {"dangling_in", canon_root_ / "docs" / "new.md"},
        {".env.example", canon_root_ / ".env.example"},
        {"con.tar.gz", canon_root_ / "con.tar.gz"},
        {"COM10", canon_root_ / "COM10"},
        {"console.log", canon_root_ / "console.log"},
        {"keys/id_rsa.pub", canon_root_ / "keys" / "id_rsa.pub"},
        {"src", canon_root_ / "src"},
        {"src/", canon_root_ / "src"},
        {"src//main.rs", canon_root_ / "src" / "main.rs"},
        {"src/./main.rs", canon_root_ / "src" / "main.rs"},
    };
    for (const auto& [arg, expected] : cases) {
        SCOPED_TRACE(arg);
        auto r = resolve_guarded_path(arg, root_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

// No file has a name longer than the system's path limit: such a path (a
// crafted one of thirty thousand components) is refused before any
// resolving, while one at the limit resolves as usual.
TEST_F(PathPolicy, PathsLongerThanTheSystemLimitAreRefused) {
    auto components = [](std::size_t n) {
        std::string p = "a";
        for (std::size_t i = 1; i < n; ++i) p += "/a";
        return p;
    };
    const std::string crafted = components(30'000);
    auto refused = resolve_guarded_path(crafted, root_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Security Block: Path longer than " + std::to_string(PATH_MAX - 1) + " bytes blocked (" +
                                   std::to_string(crafted.size()) + " bytes).");

    // The limit counts the workspace root, the separator and the argument,
    // not the final NUL.
    const std::size_t room = PATH_MAX - 1 - canon_root_.native().size() - 1;
    std::string at_limit = "src/" + std::string(room - 4, 'b');
    for (std::size_t i = 200; i + 1 < at_limit.size(); i += 200) at_limit[i] = '/';  // names within NAME_MAX
    auto accepted = resolve_guarded_path(at_limit, root_);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->native().size(), static_cast<std::size_t>(PATH_MAX - 1));
    EXPECT_FALSE(resolve_guarded_path(at_limit + "b", root_).has_value());
}

TEST_F(PathPolicy, SensitiveFilesAreJudgedByTextAndByTarget) {
    const std::string kSensitive = "Security Block: Access to sensitive file '";
    for (std::string arg : {" .ssh/id_rsa ", ".ssh/id_rsa.pub", ".env", ".env.local", ".git/config",
                            "x.txt", "hooks/pre-commit", "hooks"}) {
        SCOPED_TRACE(arg);
        auto r = resolve_guarded_path(arg, root_);
        ASSERT_FALSE(r.has_value());
        std::string trimmed = arg;
        trimmed.erase(0, trimmed.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        EXPECT_EQ(r.error(), kSensitive + trimmed + "' is prohibited by Vestrel guard.");
    }
    // The dotenv second chance accepts dotenv files, even behind a link, and
    // nothing else.
    EXPECT_EQ(resolve_dotenv_path(".env.local", root_).value(), canon_root_ / ".env.local");
    EXPECT_EQ(resolve_dotenv_path("x.txt", root_).value(), canon_root_ / ".env");
    EXPECT_FALSE(resolve_dotenv_path(".ssh/id_rsa", root_).has_value());
    EXPECT_FALSE(resolve_dotenv_path("../.env", root_).has_value());
    // Without the sensitive test the same link resolves.
    EXPECT_EQ(resolve_workspace_path("x.txt", root_).value(), canon_root_ / ".env");
}

TEST_F(PathPolicy, SocketsAreRefused) {
    stdfs::path sock = root_ / "s.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = sock.string();
    if (p.size() >= sizeof addr.sun_path) GTEST_SKIP() << "socket path too long";
    std::copy(p.begin(), p.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = resolve_guarded_path("s.sock", root_);
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Security Block: Special file (device, FIFO or socket) blocked: 's.sock'");
    // A link to one is refused as the special file it leads to.
    stdfs::create_symlink("fifo", root_ / "fifo_link");
    auto linked = resolve_guarded_path("fifo_link", root_);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), "Security Block: Special file (device, FIFO or socket) blocked: 'fifo_link'");
}

TEST_F(PathPolicy, LenientCanonicalisation) {
    EXPECT_EQ(canonicalize_lenient(root_ / "src" / "main.rs").value(), canon_root_ / "src" / "main.rs");
    EXPECT_EQ(canonicalize_lenient(root_ / "src" / "a" / "b.rs").value(), canon_root_ / "src" / "a" / "b.rs");
    // ".." is resolved by text before any link is followed.
    EXPECT_EQ(canonicalize_lenient(root_ / "srclink" / ".." / ".." / "outside").value(),
              stdfs::canonical(base_ / "outside"));
    EXPECT_EQ(canonicalize_lenient(root_ / "escape" / "secret.txt").value(),
              stdfs::canonical(base_ / "outside" / "secret.txt"));
    EXPECT_EQ(canonicalize_lenient("../../a/./b").value(), stdfs::path("a/b"));
    EXPECT_EQ(canonicalize_lenient("/nonexistent_brenwick_dir/x/../y").value(), stdfs::path("/nonexistent_brenwick_dir/y"));
}

// A link followed from its already canonical folder ends where the system's
// canonicalisation ends, and gives up (so the system decides) wherever that
// fails: links to links, absolute targets, ".." after a link, a file with
// something below it, a loop, a dangling link.
TEST_F(PathPolicy, LinksFollowedFromTheirFolderEndWhereTheSystemSays) {
    stdfs::create_directories(root_ / "x" / "y");
    touch(root_ / "x" / "y" / "f.txt");
    const std::pair<std::string, std::string> links[] = {
        {"l_rel", "x"},
        {"l_chain", "l_rel/y"},
        {"l_abs", (root_ / "x" / "y").string()},
        {"l_up", "x/y/../../docs"},
        {"l_via_link_up", "l_chain/../.."},
        {"l_file", "x/y/f.txt"},
        {"l_file_dot", "x/y/f.txt/."},
        {"l_loop", "l_loop2"},
        {"l_loop2", "l_loop"},
        {"l_missing", "x/nothing"},
        {"l_escape_chain", "escape/secret.txt"},
        {"l_trailing", "x/"},
    };
    for (const auto& [name, target] : links) stdfs::create_symlink(target, root_ / name);
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name);
        std::error_code ec;
        const stdfs::path expected = stdfs::canonical(root_ / name, ec);
        const auto followed = follow_link_in_canonical_folder(canon_root_ / name);
        if (ec) {
            EXPECT_FALSE(followed.has_value()) << *followed;
        } else {
            ASSERT_TRUE(followed.has_value());
            EXPECT_EQ(*followed, expected);
        }
    }
}

// The guard's answers along a chain of folder links (each level holds `x`
// and a link `l -> x`) are those of the plain path.
TEST_F(PathPolicy, AChainOfFolderLinksResolvesToThePlainPath) {
    constexpr int kLevels = 30;
    stdfs::path level = root_;
    std::string through_links, plain;
    for (int i = 0; i < kLevels; ++i) {
        stdfs::create_directories(level / "x");
        stdfs::create_directory_symlink("x", level / "l");
        level /= "x";
        through_links += "l/";
        plain += "x/";
    }
    touch(level / "f.txt");
    stdfs::create_symlink(base_ / "outside", level / "out");
    EXPECT_EQ(resolve_guarded_path(through_links + "f.txt", root_).value(), canon_root_ / (plain + "f.txt"));
    EXPECT_EQ(resolve_guarded_path(through_links + "new/g.txt", root_).value(), canon_root_ / (plain + "new/g.txt"));
    EXPECT_EQ(resolve_guarded_path(through_links + "out/secret.txt", root_).error(),
              "Security Block: Symlink escape outside workspace blocked: '" + through_links + "out/secret.txt'");
}

// The cost of that chain: every link is read a bounded number of times, so
// the link reads (as the kernel counts them, the library's own resolution
// included) grow with the number of links, not with its square as they would
// if each link sent the guard back to resolve the whole path again.
TEST_F(PathPolicy, AChainOfFolderLinksCostsLinkReadsLinearInItsLength) {
    // Builds the chain below `top` and gives the reads of one guarded path
    // through all of its links.
    auto reads_through = [&](const stdfs::path& top, int links) -> std::optional<std::uint64_t> {
        stdfs::path level = top;
        std::string through;
        for (int i = 0; i < links; ++i) {
            stdfs::create_directories(level / "x");
            stdfs::create_directory_symlink("x", level / "l");
            level /= "x";
            through += "l/";
        }
        touch(level / "f");
        const std::string arg = (top.lexically_relative(root_) / through).string() + "f";
        EXPECT_EQ(resolve_guarded_path(arg, root_).value(), stdfs::canonical(level / "f"));
        return testing::count_link_reads([&] { (void)resolve_guarded_path(arg, root_); });
    };
    constexpr int kShort = 240, kLong = 480;
    const auto short_reads = reads_through(root_ / "short", kShort);
    if (!short_reads) GTEST_SKIP() << "no seccomp listener here to count link reads";
    const auto long_reads = reads_through(root_ / "long", kLong);
    ASSERT_TRUE(long_reads);
    EXPECT_GE(*long_reads, static_cast<std::uint64_t>(kLong));  // each link is read
    EXPECT_LE(*long_reads, 8u * kLong) << "reads for " << kLong << " links";
    EXPECT_LT(*long_reads, 3 * *short_reads) << "twice the links: " << *short_reads << " -> " << *long_reads;
}

// The write gate guards the metadata folder of every `.git` entry in the
// workspace, wherever it sits and whatever it names, also before that folder
// exists; files beside those folders stay ordinary.
class WriteGate : public PathPolicy {
protected:
    static void write(const stdfs::path& p, const std::string& text) {
        stdfs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string judge(const std::string& arg) {
        auto r = resolve_guarded_write_path(arg, root_);
        return r ? std::string("accepted") : r.error();
    }
    static std::string metadata_refusal(const std::string& arg) {
        return "Security Block: Writing into the repository metadata folder ('" + arg +
               "') is prohibited by Vestrel guard.";
    }
};

TEST_F(WriteGate, EveryGitEntryInTheWorkspaceGuardsItsMetadataFolder) {
    write(root_ / "sub" / ".git", "gitdir: ../.meta2\n");               // names a folder not made yet
    write(root_ / "deep" / "a" / "b" / ".git", "gitdir: ../../../.meta3\n");
    write(root_ / ".meta3" / "HEAD", "ref: refs/heads/main\n");
    stdfs::create_directories(root_ / "vend");
    stdfs::create_symlink("../.meta4", root_ / "vend" / ".git");        // a link that leads nowhere yet
    write(root_ / "wt" / ".git", "gitdir: " + (root_ / "wt" / ".wtmeta").string() + "\n");
    write(root_ / "wt" / ".wtmeta" / "commondir", "../../.common\n");
    const char* refused[] = {".meta2/config", ".meta2/hooks/pre-commit", ".meta3/config",
                             ".meta3/hooks/post-checkout", ".meta4/config", "wt/.wtmeta/HEAD",
                             ".common/config"};
    for (const char* arg : refused) EXPECT_EQ(judge(arg), metadata_refusal(arg));
    for (const char* arg : {"sub/file.txt", ".meta2-notes.md", "deep/a/b/src/x.py", "vend/lib.py", "wt/README.md",
                            "meta2/config"})
        EXPECT_EQ(judge(arg), "accepted") << arg;
}

// A link to `.git` before the repository exists: the path as resolved names
// `.git`, so nothing may be written through the link and no `.git` appears.
TEST_F(WriteGate, ALinkToAGitFolderNotMadeYetIsRefused) {
    stdfs::remove_all(root_ / ".git");
    stdfs::remove(root_ / "hooks");
    stdfs::create_symlink(".git", root_ / "meta");
    for (const char* arg : {"meta/config", "meta/hooks/pre-commit", "meta/HEAD", "meta/info/attributes"}) {
        SCOPED_TRACE(arg);
        const std::string verdict = judge(arg);
        EXPECT_TRUE(verdict.starts_with("Security Block: ")) << verdict;
    }
    // Not by name alone: HEAD and info/ are no credential files.
    EXPECT_EQ(judge("meta/HEAD"), metadata_refusal("meta/HEAD"));
    EXPECT_EQ(judge("meta/info/attributes"), metadata_refusal("meta/info/attributes"));
    EXPECT_FALSE(stdfs::exists(root_ / ".git"));
}

// A workspace too large to search whole (over ten thousand folders, as a
// tree of installed packages): a gitfile past the search is not seen, but a
// folder on the way that has a metadata folder's shape still is.
TEST_F(WriteGate, PastTheSearchAFolderShapedLikeMetadataIsRefused) {
    constexpr int kWideFolders = 10'001;
    for (int i = 0; i < kWideFolders; ++i) stdfs::create_directory(root_ / "docs" / std::to_string(i));
    write(root_ / "zz" / "a" / "b" / ".git", "gitdir: ../../../.hidden\n");
    write(root_ / ".hidden" / "HEAD", "ref: refs/heads/main\n");
    stdfs::create_directories(root_ / ".hidden" / "objects");
    stdfs::create_directories(root_ / ".hidden" / "refs");
    stdfs::create_directories(root_ / ".pending");  // named by nothing found, no shape: ordinary
    EXPECT_EQ(judge(".hidden/hooks/pre-commit"), metadata_refusal(".hidden/hooks/pre-commit"));
    EXPECT_EQ(judge(".pending/notes.txt"), "accepted");
}

// The gate remembers where the `.git` entries are between writes; an entry
// made, rewritten in place or removed since the last write counts at once.
TEST_F(WriteGate, AGitEntryMadeChangedOrRemovedBetweenWritesCounts) {
    EXPECT_EQ(judge("meta/config"), "accepted");
    write(root_ / "vendor" / "lib" / ".git", "gitdir: ../../meta\n");
    EXPECT_EQ(judge("meta/config"), metadata_refusal("meta/config"));
    write(root_ / "vendor" / "lib" / ".git", "gitdir: ../../other\n");  // same file, same folder listing
    EXPECT_EQ(judge("meta/config"), "accepted");
    EXPECT_EQ(judge("other/config"), metadata_refusal("other/config"));
    stdfs::remove(root_ / "vendor" / "lib" / ".git");
    EXPECT_EQ(judge("other/config"), "accepted");
    write(root_ / "fresh" / "a" / "b" / ".git", "gitdir: ../../../m2\n");  // in folders made since
    EXPECT_EQ(judge("m2/HEAD"), metadata_refusal("m2/HEAD"));
    stdfs::rename(root_ / "fresh", root_ / "moved");  // now names ../../../m2 from moved/a/b: the same folder
    EXPECT_EQ(judge("m2/HEAD"), metadata_refusal("m2/HEAD"));
    stdfs::remove_all(root_ / "moved");
    EXPECT_EQ(judge("m2/HEAD"), "accepted");
}

// A write reads the folders that changed since the last one, not every
// folder: the listings of a tree of installed packages are not repeated.
TEST_F(WriteGate, AWriteListsOnlyTheFoldersThatChanged) {
    constexpr int kPackages = 400;
    for (int i = 0; i < kPackages; ++i) write(root_ / "node_modules" / ("p" + std::to_string(i)) / "index.js", "x\n");
    const auto cold = testing::count_folder_reads([&] { (void)judge("src/new.rs"); });
    if (!cold) GTEST_SKIP() << "no seccomp listener here to count folder reads";
    EXPECT_GE(*cold, static_cast<std::uint64_t>(kPackages));
    // Past the time a folder's stamp could hide a change made in its clock
    // tick, the folders listed that early are listed once more; then the
    // index this process keeps stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(judge("src/new.rs"), "accepted");
    const auto warm = testing::count_folder_reads([&] { (void)judge("src/new.rs"); });
    ASSERT_TRUE(warm);
    EXPECT_LT(*warm, 20u) << "cold: " << *cold;
    write(root_ / "node_modules" / "p7" / "sub" / ".git", "gitdir: ../../../meta\n");
    const auto after_change = testing::count_folder_reads([&] { (void)judge("meta/config"); });
    ASSERT_TRUE(after_change);
    EXPECT_LT(*after_change, 40u) << "cold: " << *cold;
    EXPECT_EQ(judge("meta/config"), metadata_refusal("meta/config"));
}

TEST(PathClassifiers, SensitiveNames) {
    const std::pair<std::string, bool> cases[] = {
        {".env", true},          {"config/.ENV.production", true}, {".envrc", true},
        {".env.example", false}, {".environment", false},          {"x.env", false},
        {".ssh/known_hosts", true}, {"a\\.aws\\config", true},     {"etc/passwd", true},
        {".git/hooks", true},    {"repo/.git/config", true},       {".git/HEAD", false},
        {"id_ed25519", true},    {"id_rsa.pub", false},            {"id_ecdsa.old", true},
        {"server.PEM", true},    {"a.keystore", true},             {"keystore.bak", false},
        {"credentials", true},   {"credentials.rs", false},        {"access_token.py", false},
        {"private_key.txt", true}, {"private_key", true},          {"./././.netrc", true},
        {"src/main.rs", false},  {"keys/", false},                 {"auth.json", true},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_sensitive_path(path), expected) << path;
    }
}

TEST(PathClassifiers, CriticalFiles) {
    const std::pair<std::string, bool> cases[] = {
        {"Cargo.toml", true},           {"web/package.json", true},
        {".github/workflows/ci.yml", true}, {"db\\migrations\\001.sql", true},
        {"cargo.toml.bak", false},      {"src/main.rs", false},
        {".git/hooks", true},           {"/abs/ws/.git/hooks", true},
        {"Makefile", true},             {"docs/makefile.md", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(is_critical_project_file(path), expected) << path;
    }
}

TEST(PathClassifiers, DotenvRedactionAndVerbatimPaths) {
    EXPECT_EQ(redact_dotenv_text("  export KEY  =  value\r\nEMPTY=\n# comment\n\nNOEQUALS\n=x\n"),
              "  export KEY=[REDACTED]\nEMPTY=\n# comment\n\n[REDACTED]\n[REDACTED]");
    EXPECT_EQ(redact_dotenv_text(""), "");
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\C:\\work"), stdfs::path("C:\\work"));
    EXPECT_EQ(simplify_verbatim_path("\\\\?\\UNC\\srv\\x"), stdfs::path("\\\\?\\UNC\\srv\\x"));
    EXPECT_EQ(simplify_verbatim_path("/home/x"), stdfs::path("/home/x"));
}

}  // namespace
}  // namespace brenwick::security
