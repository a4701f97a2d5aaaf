// The one file layer, the bounded JSON parse, the terminal sanitiser and the
// error kinds: the guards every other module leans on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/wait.hpp"
#include "util/error.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"

using namespace brenwick;
namespace stdfs = std::filesystem;

namespace {

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = fs::make_private_temp_dir("brenwick-fs-test-");
        ASSERT_TRUE(made) << made.error().report();
        dir = *made;
    }
    void TearDown() override { stdfs::remove_all(dir); }

    unsigned mode_of(const stdfs::path& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    size_t entries() {
        size_t n = 0;
        for (auto& e : stdfs::directory_iterator(dir)) (void)e, ++n;
        return n;
    }
    std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kInputFileCap).value_or("<missing>"); }

    stdfs::path dir;
};

TEST_F(FileLayer, PrivateTempDirIsOwnerOnly) { EXPECT_EQ(mode_of(dir), 0700u); }

TEST_F(FileLayer, NewFileHonoursUmaskExistingKeepsModeExplicitModeWins) {
    mode_t old = ::umask(027);
    auto fresh = dir / "fresh.txt";
    ASSERT_TRUE(fs::atomic_write(fresh, "a"));
    EXPECT_EQ(mode_of(fresh), 0640u);
    ::umask(old);

    auto kept = dir / "kept.txt";
    ASSERT_TRUE(fs::atomic_write(kept, "a", 0600));
    ASSERT_TRUE(fs::atomic_write(kept, "b"));  // no mode: the 0600 file stays 0600
    EXPECT_EQ(mode_of(kept), 0600u);
    ::chmod(kept.c_str(), 0755);
    ASSERT_TRUE(fs::atomic_write(kept, "c"));
    EXPECT_EQ(mode_of(kept), 0755u);
    ASSERT_TRUE(fs::atomic_write(kept, "d", fs::kPrivateMode));
    EXPECT_EQ(mode_of(kept), 0600u);
    EXPECT_EQ(read(kept), "d");
    EXPECT_EQ(entries(), 2u);  // no temporary file left behind
}

TEST_F(FileLayer, RefusesNonRegularTargetsAndLeavesThemAlone) {
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto w = fs::atomic_write(fifo, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::Refused);
    EXPECT_NE(w.error().message().find("not a regular file"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    auto folder = dir / "folder";
    stdfs::create_directory(folder);
    EXPECT_FALSE(fs::atomic_write(folder, "x"));
    EXPECT_FALSE(fs::write_file_nofollow(fifo, "x"));
    EXPECT_TRUE(stdfs::is_directory(folder));
    EXPECT_EQ(entries(), 2u);

    // /dev/null stays a device whoever runs this.
    EXPECT_FALSE(fs::atomic_write("/dev/null", "x"));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileLayer, WritesThroughALinkAndKeepsTheLink) {
    auto real = dir / "real.txt";
    ASSERT_TRUE(fs::atomic_write(real, "old"));
    auto link = dir / "link.txt";
    stdfs::create_symlink("real.txt", link);
    ASSERT_TRUE(fs::atomic_write(link, "new"));
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(read(real), "new");

    // The plain write never follows a link.
    auto refused = fs::write_file_nofollow(link, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(read(real), "new");
}

// Folders made below a root never pass through a link: the walk stops at the
// first component that is not a real folder, before anything is made below.
TEST_F(FileLayer, FoldersBelowARootAreMadeWithoutFollowingLinks) {
    const stdfs::path root = dir / "root";
    stdfs::create_directories(root / "plain");
    stdfs::create_directories(dir / "outside");
    stdfs::create_directory_symlink(dir / "outside", root / "link");
    stdfs::create_directory_symlink(dir / "nowhere", root / "dangling");
    { std::ofstream(root / "file") << "x"; }
    ASSERT_TRUE(fs::create_dirs_below(root, "plain/a/b"));
    EXPECT_TRUE(stdfs::is_directory(root / "plain" / "a" / "b"));
    const std::pair<const char*, const char*> refused[] = {
        {"link/sub", "link is a link"},
        {"plain/../link/sub", "plain/.. leaves the folder it is made in"},
        {"dangling/sub", "dangling is a link"},
        {"file/sub", "file is not a folder"},
    };
    for (const auto& [rel, message] : refused) {
        auto made = fs::create_dirs_below(root, rel);
        ASSERT_FALSE(made) << rel;
        EXPECT_TRUE(made.error().is(ErrorKind::Refused)) << rel;
        EXPECT_EQ(made.error().message(), message);
    }
    EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
    EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
}

TEST_F(FileLayer, LongTargetNameStillGetsAValidTempName) {
    std::string name(255, 'n');
    auto target = dir / name;
    ASSERT_TRUE(fs::atomic_write(target, "long")) << "temporary name must fit NAME_MAX";
    EXPECT_EQ(read(target), "long");
    EXPECT_LE(fs::temp_name_for(name).size(), 255u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileLayer, FailedWriteLeavesPreviousFileWholeAndNoTemp) {
    auto target = dir / "state.json";
    ASSERT_TRUE(fs::atomic_write(target, "previous contents"));
    // A child with a tiny file-size limit fails mid-write (EFBIG instead of a signal).
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto w = fs::atomic_write(target, std::string(1 << 16, 'x'));
        ::_exit(w ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read(target), "previous contents");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileLayer, ReadRefusesFifoDeviceAndOversizeWithoutBlocking) {
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = fs::read_regular_file(fifo, 100);  // would hang forever if it opened blocking
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos);
    EXPECT_FALSE(fs::read_regular_file("/dev/zero", 100));

    auto big = dir / "big";
    ASSERT_TRUE(fs::atomic_write(big, std::string(101, 'b')));
    auto over = fs::read_regular_file(big, 100);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("too large"), std::string::npos);
    EXPECT_TRUE(fs::read_regular_file(big, 101));

    auto missing = fs::read_regular_file(dir / "missing", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// A head read stops at its cap however large the file, and refuses what the
// whole read refuses.
TEST_F(FileLayer, HeadReadTakesTheStartOfAnyRegularFile) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);  // several read chunks
    auto big = dir / "big";
    ASSERT_TRUE(fs::atomic_write(big, text));
    for (size_t cap : {size_t{0}, size_t{1}, size_t{65536}, size_t{100001}, text.size(), text.size() + 1}) {
        auto head = fs::read_regular_file_head(big, cap);
        ASSERT_TRUE(head) << cap;
        EXPECT_EQ(*head, text.substr(0, cap)) << cap;
    }
    auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = fs::read_regular_file_head(fifo, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    auto missing = fs::read_regular_file_head(dir / "missing", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(FileLayer, InflightTempRemovedByExitCleanup) {
    // The registry is what the SIGTERM path empties; a write that is still
    // running is simulated by a child stopped inside its write.
    auto target = dir / "slow.bin";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        // Writing to a full pipe is not possible here, so stop after the temp
        // file exists: a huge write gives the parent time to look.
        struct sigaction sa{};
        sa.sa_handler = [](int) {
            fs::remove_inflight_temp_files();
            ::_exit(9);
        };
        ::sigaction(SIGTERM, &sa, nullptr);
        char go = 1;
        (void)!::write(ready[1], &go, 1);
        for (;;) (void)fs::atomic_write(target, std::string(64u << 20, 'x'));
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    // SIGTERM once a write is under way: its temporary file exists.
    const auto temp_exists = [&] {
        std::error_code ec;
        for (auto& e : stdfs::directory_iterator(dir, ec))
            if (e.path().extension() != ".bin") return true;
        return false;
    };
    EXPECT_TRUE(::brenwick::testing::eventually(temp_exists)) << "no write got under way";
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = ::brenwick::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the writer did not end on SIGTERM";
    for (auto& e : stdfs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().extension(), ".bin") << "left behind: " << e.path();
    }
}

// The temporary file of a write in flight is locked by its writer, so a
// clean-up (another start) never costs a live writer its write: a sweep may
// take a temporary file in the instant between its creation and its lock
// (the writer then takes another name), so what each sweep removes is not
// the promise; that every write still lands whole is. Once the writer is
// killed outright the same clean-up removes what it left.
TEST_F(FileLayer, AbandonedTempIsRemovedOnlyOnceItsWriterIsGone) {
    auto target = dir / "big.bin";
    // Small writes, so that many of them (and as many windows between a
    // temporary file's creation and its lock) fall under the sweeps.
    const std::string content(1u << 20, 'x');
    int landed[2];
    ASSERT_EQ(::pipe(landed), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(landed[0]);
        for (;;) {
            if (!fs::atomic_write(target, content)) ::_exit(3);
            if (::write(landed[1], "w", 1) != 1) ::_exit(4);
        }
    }
    ::close(landed[1]);
    ::fcntl(landed[0], F_SETFL, O_NONBLOCK);
    const auto temps = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto& e : stdfs::directory_iterator(dir, ec)) n += fs::is_temp_name(e.path().filename().string());
        return n;
    };
    EXPECT_TRUE(::brenwick::testing::eventually([&] { return temps() > 0; })) << "no write got under way";
    // Sweeping without pause while the writer keeps writing, until several
    // writes have landed under the sweeps.
    constexpr int kWritesUnderSweeps = 20;
    int writes = 0;
    const bool kept_writing = ::brenwick::testing::eventually([&] {
        fs::remove_abandoned_files(dir, fs::is_temp_name);
        char buf[16];
        for (ssize_t n; (n = ::read(landed[0], buf, sizeof buf)) > 0;) writes += static_cast<int>(n);
        return writes >= kWritesUnderSweeps;
    });
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(landed[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "a write of the live writer failed: " << status;
    EXPECT_TRUE(kept_writing) << "only " << writes << " writes landed under the sweeps";
    std::ifstream in(target, std::ios::binary);
    const std::string landed_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(landed_text == content) << "the file holds " << landed_text.size() << " bytes, not one whole write";
    fs::remove_abandoned_files(dir, fs::is_temp_name);
    EXPECT_EQ(temps(), 0u);
}

// Only a file nobody holds a lock on is taken for litter.
TEST_F(FileLayer, AbandonedFileCleanupKeepsLockedFiles) {
    for (const char* name : {".keep.json.0123456789ab.tmp", ".busy.json.0123456789ab.tmp", "keep.json"})
        ASSERT_TRUE(fs::atomic_write(dir / name, "x"));
    auto held = fs::FileLock::acquire(dir / ".busy.json.0123456789ab.tmp", fs::FileLock::Mode::Exclusive, false);
    ASSERT_TRUE(held) << held.error().report();
    EXPECT_EQ(fs::remove_abandoned_files(dir, fs::is_temp_name), 1u);
    EXPECT_FALSE(stdfs::exists(dir / ".keep.json.0123456789ab.tmp"));
    EXPECT_TRUE(stdfs::exists(dir / ".busy.json.0123456789ab.tmp"));
    EXPECT_TRUE(stdfs::exists(dir / "keep.json"));
}

TEST(FileLayerNames, TempNamesAreRecognisedExactly) {
    EXPECT_TRUE(fs::is_temp_name(fs::temp_name_for("calc.py")));
    EXPECT_TRUE(fs::is_temp_name(fs::temp_name_for(".brenwick_update_42")));
    for (const char* name : {"calc.py", ".calc.py.tmp", "calc.py.0123456789ab.tmp", ".calc.py.0123456789AB.tmp",
                             ".calc.py-0123456789ab.tmp", "..0123456789ab.tmp", ".calc.py.0123456789a.tmp",
                             ".calc.py.0123456789ab.tmpx"})
        EXPECT_FALSE(fs::is_temp_name(name)) << name;
}

// A run killed outright leaves its note of the folders it wrote in; the next
// start removes the abandoned temporary files there (nowhere else), never
// while the run that wrote the note is alive.
TEST_F(FileLayer, TempFolderNotesLeadTheSweepToWhatAKilledRunLeft) {
    const stdfs::path notes = dir / "notes";
    const stdfs::path written = dir / "written";
    const stdfs::path untouched = dir / "untouched";
    stdfs::create_directories(written);
    stdfs::create_directories(untouched);
    const std::string stale = ".calc.py.0123456789ab.tmp";
    ASSERT_TRUE(fs::atomic_write(untouched / stale, "x"));

    // The writer notes its folder, leaves a temporary file there (as a write
    // cut short would) and then dies at once or when `hold` closes.
    const auto run_writer = [&](int hold, int other_end) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (other_end >= 0) ::close(other_end);
            if (!fs::start_temp_folder_notes(notes) || !fs::atomic_write(written / "calc.py", "v2")) ::_exit(3);
            if (!fs::write_new_file(written / stale, "x", 0600, "create", "write")) ::_exit(4);
            if (hold < 0) ::raise(SIGKILL);
            char c;
            (void)!::read(hold, &c, 1);
            ::_exit(0);
        }
        return pid;
    };
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    // Alive: its note and the file are left alone.
    pid_t alive = run_writer(hold[0], hold[1]);
    ASSERT_GT(alive, 0);
    EXPECT_TRUE(::brenwick::testing::eventually([&] { return stdfs::exists(written / stale); }));
    fs::sweep_temp_folder_notes(notes);
    EXPECT_TRUE(stdfs::exists(written / stale));
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(alive, &status, 0), alive);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(hold[0]);
    // Gone (it ended without its clean-up, as a kill would): the sweep does its work once.
    fs::sweep_temp_folder_notes(notes);
    EXPECT_FALSE(stdfs::exists(written / stale));
    EXPECT_EQ(read(written / "calc.py"), "v2");
    EXPECT_TRUE(stdfs::exists(untouched / stale)) << "a folder the run never wrote in is not looked at";
    EXPECT_TRUE(stdfs::is_empty(notes)) << "the note is dropped with the sweep";

    pid_t killed = run_writer(-1, -1);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    fs::sweep_temp_folder_notes(notes);
    EXPECT_FALSE(stdfs::exists(written / stale));
    EXPECT_TRUE(stdfs::is_empty(notes));
}

TEST(BoundedJson, DeepNestingFailsCleanlyEverywhere) {
    const size_t deep = 120000;
    std::string arrays(deep, '[');
    arrays += std::string(deep, ']');
    std::string objects;
    for (size_t i = 0; i < deep; ++i) objects += "{\"a\":";
    objects += "1" + std::string(deep, '}');
    for (const auto& text : {arrays, objects}) {
        auto lenient = json::parse(text);
        ASSERT_FALSE(lenient);
        EXPECT_EQ(lenient.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(lenient.error().message(), "recursion limit exceeded");
        EXPECT_FALSE(json::parse_ordered(text));
        EXPECT_FALSE(json::parse_strict(text));
    }
    std::string ok(json::kMaxDepth, '[');
    ok += std::string(json::kMaxDepth, ']');
    EXPECT_TRUE(json::parse(ok));
}

TEST(BoundedJson, LenientKeepsLastKeyOrderedKeepsOrder) {
    auto j = json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["b"], 3);
    auto o = json::parse_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(o);
    EXPECT_EQ(json::dump(*o), R"({"z":1,"a":2})");
    auto bad = json::parse("{\"a\":");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("parse error"), std::string::npos);
}

TEST(TerminalText, NeutralisesControlsAndKeepsText) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain text\n\twith tab", "plain text\n\twith tab"},
        {"héllo wörld ✓", "héllo wörld ✓"},
        {"\x1b[2J\x1b]0;pwned\x07", "\xe2\x90\x9b[2J\xe2\x90\x9b]0;pwned\xe2\x90\x87"},
        {"\x1b]52;c;ZXZpbA==\x1b\\", "\xe2\x90\x9b]52;c;ZXZpbA==\xe2\x90\x9b\\"},
        {"line\r\nnext", "line\nnext"},
        {"over\rwrite", "over\xe2\x90\x8dwrite"},
        {"del\x7f", "del\xe2\x90\xa1"},
        {"c1 \xc2\x9b" "31m", "c1 \xef\xbf\xbd" "31m"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {std::string("nul\0x", 5), "nul\xe2\x90\x80x"},
        // Invisible reordering and zero-width characters become visible.
        {"invoice\u202Efdp.exe", "invoice<U+202E>fdp.exe"},
        {"a\u2066b\u2069 \u202Ax\u202C \u200Fy", "a<U+2066>b<U+2069> <U+202A>x<U+202C> <U+200F>y"},
        {"ad\u200Bmin.py \u2060\uFEFF", "ad<U+200B>min.py <U+2060><U+FEFF>"},
        {"pass\u200Dwd \u200Cx", "pass<U+200D>wd <U+200C>x"},
        // Joiners that scripts and emoji need stay.
        {"\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"\uFFFD\u200D\uFFFD", "\uFFFD\u200D\uFFFD"},
        // A joiner keeps its place only between two characters shown as
        // themselves: not after an escaped format character, a stand-in or
        // another joiner, nor before one.
        {"x\u200B\u200D\u00E9", "x<U+200B><U+200D>\u00E9"},
        {"\u00E9\u200B\u200C\u00E9", "\u00E9<U+200B><U+200C>\u00E9"},
        {"\u00E9\u202E\u200D\u00E9", "\u00E9<U+202E><U+200D>\u00E9"},
        {"\u00E9\u200D\u200D\u00E9", "\u00E9<U+200D><U+200D>\u00E9"},
        {"\xc2\x85\u200D\u00E9", "\xef\xbf\xbd<U+200D>\u00E9"},
        {"\xff\u200D\u00E9", "\xef\xbf\xbd<U+200D>\u00E9"},
        {"\u00E9\u200D\xc2\x85", "\u00E9<U+200D>\xef\xbf\xbd"},
        {"\u00E9\u200D\xff", "\u00E9<U+200D>\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::terminal_safe(c.in), c.out) << c.in;
        EXPECT_EQ(text::is_terminal_safe(c.in), c.in == c.out) << c.in;
        EXPECT_EQ(text::terminal_safe(text::terminal_safe(c.in)), text::terminal_safe(c.in));
    }
}

TEST(TerminalText, StyledTextKeepsOnlyColourSequences) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\x1b[1;38;2;248;113;113mred\x1b[0m", "\x1b[1;38;2;248;113;113mred\x1b[0m"},
        {"\x1b[2mdim\x1b[0m \x1b[2J", "\x1b[2mdim\x1b[0m \xe2\x90\x9b[2J"},
        {"\x1b]0;title\x07", "\xe2\x90\x9b]0;title\xe2\x90\x87"},
        {"\x1b[31", "\xe2\x90\x9b[31"},        // cut short: no colour sequence
        {"\x1b[?25l", "\xe2\x90\x9b[?25l"},    // private mode, not a colour
        {"a\rb\x1b[0m", "a\xe2\x90\x8d" "b\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::terminal_safe_styled(c.in), c.out) << c.in;
        EXPECT_EQ(text::terminal_safe_styled(text::terminal_safe_styled(c.in)), c.out) << c.in;
    }
}

TEST(Text, UrlUserinfoIsMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:tok@h.example/p", "https://***@h.example/p"},
        {"https://tok@h.example", "https://***@h.example"},
        {"https://u:p@ss@h.example:8443?q=a@b", "https://***@h.example:8443?q=a@b"},
        {"https://h.example/a@b#c@d", "https://h.example/a@b#c@d"},
        {"user@host", "user@host"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::mask_url_userinfo(in), out) << in;
}

TEST(ErrorKinds, KindSurvivesContextAndComesFromErrno) {
    Error e = os_error("open x", ENOENT).context("Failed to load");
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(os_error("x", EACCES).kind(), ErrorKind::Refused);
    EXPECT_EQ(os_error("x", EBUSY).kind(), ErrorKind::Busy);
    EXPECT_EQ(os_error("x", EIO).kind(), ErrorKind::Io);

    auto inner = []() -> Result<int> { return fail(ErrorKind::Busy, "locked"); };
    auto outer = [&]() -> Result<int> {
        BW_ASSIGN_OR_RETURN(int v, inner());
        return v + 1;
    };
    auto status = [&]() -> Status {
        BW_TRY(outer());
        return {};
    };
    auto r = status();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Busy));
    auto fine = []() -> Result<int> {
        BW_ASSIGN_OR_RETURN(int v, Result<int>(41));
        return v + 1;
    };
    EXPECT_EQ(*fine(), 42);
}

}  // namespace
