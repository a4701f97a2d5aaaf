#include "session_store/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "session_store/temp_dir.hpp"
#include "util/fs.hpp"

namespace brenwick {
namespace {

using testing::IsolatedState;
using testing::TempDir;
namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) { return fs::read_regular_file(p, fs::kInputFileCap).value_or(""); }
void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

StoredSession session_for(const std::string& ws, const std::string& id, uint64_t updated, uint64_t turns = 1) {
    StoredSession s;
    s.id = id;
    s.workspace = ws;
    s.created_at = updated;
    s.updated_at = updated;
    s.turns = turns;
    s.preview = "p";
    return s;
}

uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Session, NewSessionShape) {
    auto s = new_stored_session("/w");
    EXPECT_EQ(s.preview, "New session");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.turns, 0u);
    EXPECT_EQ(s.created_at, s.updated_at);
    unsigned long long secs = 0, nanos = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(s.id.c_str(), "zvl_sess_%llu_%llu%n", &secs, &nanos, &used), 2) << s.id;
    EXPECT_EQ(static_cast<size_t>(used), s.id.size()) << s.id;
    EXPECT_EQ(secs, s.created_at);
    EXPECT_LT(nanos, 16'777'216ull);
}

TEST(Session, SaveMasksSecretsWritesPrivatelyAndRoundTrips) {
    IsolatedState state;
    auto s = new_stored_session("/work/app");
    s.preview = "deploy with password=hunter2hunter2";
    s.messages = {{"user", "my token is ghp_" + std::string(36, 'a')}, {"assistant", "ok \"quoted\" \u00e9"}};
    s.turns = 1;
    ASSERT_TRUE(save_session(s));
    EXPECT_EQ(s.preview, "deploy with password=hunter2hunter2");  // memory keeps the text

    stdfs::path file = sessions_dir() / (s.id + ".json");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read(file);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("ghp_"), std::string::npos);
    EXPECT_EQ(text.substr(0, 8), "{\n  \"id\"");
    EXPECT_NE(text.back(), '\n');

    auto loaded = load_session(s.id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->preview, "deploy with password=[API_KEY_REDACTED]");
    ASSERT_EQ(loaded->messages.size(), 2u);
    EXPECT_EQ(loaded->messages[0].content, "my token is [TOKEN_REDACTED]");
    EXPECT_EQ(loaded->messages[1].content, "ok \"quoted\" \u00e9");
    EXPECT_EQ(session_to_json(*loaded), text);
}

TEST(Session, LoadTrimsAndStripsSuffixesButNeverLeavesTheFolder) {
    IsolatedState state;
    auto s = new_stored_session("/w");
    ASSERT_TRUE(save_session(s));
    auto found = load_session("  " + s.id + ".json.json ");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->id, s.id);

    auto missing = load_session(" nope.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message(), "Session ` nope.json` not found in state store");

    write(state.root() / "outside.json", session_to_json(s));
    auto escape = load_session("../../outside");
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().kind(), ErrorKind::NotFound);
}

TEST(Session, ReaderRules) {
    const std::string full =
        R"({"messages":[{"content":"c","role":"r","extra":1}],"preview":"p","tokens_saved":3,"turns":2,)"
        R"("updated_at":5,"created_at":4,"workspace":"/w","id":"x","unknown":true})";
    auto ok = parse_stored_session(full);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->messages[0].role, "r");

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id":"x","workspace":"/w","created_at":4,"updated_at":5,"turns":2,"preview":"p","messages":[]})",
         "missing field `tokens_saved`"},
        {R"({"id":"x","id":"y"})", "duplicate field `id`"},
        {R"(["x","/w",4,5,2,3,"p"])", "invalid length 7, expected struct StoredSession with 8 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct StoredSession"},
        {R"(["x","/w",4,5,2,3,"p",[["only-role"]]])", "invalid length 1, expected struct StoredMessage with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = parse_stored_session(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto arr = parse_stored_session(R"(["x","/w",4,5,2,3,"p",[["user","hi"]]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->messages[0].content, "hi");
}

TEST(Session, ListingAndCountingSkipForeignAndHiddenFiles) {
    TempDir tmp;
    stdfs::path dir = tmp.path() / "sessions";
    stdfs::create_directories(dir);
    stdfs::create_directories(tmp.path() / "ws");
    std::string ws = stdfs::canonical(tmp.path() / "ws").string();
    auto a = session_for(ws, "a", 100, 2);
    auto b = session_for(ws, "b", 300, 0);  // no turns, no messages: listed, not counted
    auto c = session_for(ws, "c", 200, 1);
    auto other = session_for("/elsewhere", "d", 400, 1);
    for (const auto* s : {&a, &b, &c, &other}) write(dir / (s->id + ".json"), session_to_json(*s));
    write(dir / ".json", session_to_json(session_for(ws, "hidden", 999)));
    write(dir / "upper.JSON", session_to_json(session_for(ws, "upper", 999)));
    write(dir / ".tmp_e_123", session_to_json(session_for(ws, "e", 999)));
    write(dir / "broken.json", "{\"id\":");
    write(dir / "short.json", R"({"id":"s","workspace":")" + ws + R"(","created_at":1,"updated_at":1,"turns":1,"preview":"","messages":[]})");

    auto listed = list_sessions_in_dir(dir, ws);
    std::vector<std::string> ids;
    for (const auto& s : listed) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
    // Counting reads only workspace, turns and messages: "short" counts
    // although it does not list; "b" lists but has nothing to count.
    EXPECT_EQ(count_workspace_sessions_in(dir, ws), 3u);

    // A relative spelling of the workspace finds the sessions stored under the
    // canonical path.
    auto cwd = stdfs::current_path();
    stdfs::current_path(tmp.path());
    EXPECT_EQ(list_sessions_in_dir(dir, "ws").size(), 3u);
    EXPECT_EQ(list_sessions_in_dir(dir, "./ws/").size(), 3u);
    stdfs::current_path(cwd);
    EXPECT_TRUE(list_sessions_in_dir(tmp.path() / "missing", ws).empty());
}

TEST(Session, RetentionKeepsNewestFiftyOfTheWorkspaceAndDropsOldOnes) {
    TempDir tmp;
    stdfs::path dir = tmp.path() / "sessions";
    stdfs::create_directories(dir);
    uint64_t t = now();
    for (int i = 0; i < 50; ++i) {
        auto s = session_for("/ws", "s" + std::to_string(i), t - 100 - static_cast<uint64_t>(i));
        write(dir / (s.id + ".json"), session_to_json(s));
    }
    auto ancient = session_for("/ws", "ancient", t - 2'592'001);
    write(dir / "ancient.json", session_to_json(ancient));
    auto foreign = session_for("/other", "foreign", t - 10'000'000);
    write(dir / "foreign.json", session_to_json(foreign));

    ASSERT_TRUE(save_session_in(dir, session_for("/ws", "fresh", t)));
    EXPECT_TRUE(stdfs::exists(dir / "fresh.json"));
    EXPECT_FALSE(stdfs::exists(dir / "s49.json"));  // 51st newest
    EXPECT_TRUE(stdfs::exists(dir / "s48.json"));
    EXPECT_FALSE(stdfs::exists(dir / "ancient.json"));
    EXPECT_TRUE(stdfs::exists(dir / "foreign.json"));
    EXPECT_EQ(list_sessions_in_dir(dir, "/ws").size(), 50u);

    // Even the file just written goes when it is older than 30 days.
    ASSERT_TRUE(save_session_in(dir, session_for("/ws", "stale", t - 2'600'000)));
    EXPECT_FALSE(stdfs::exists(dir / "stale.json"));
}

TEST(Session, UnsafeIdsAreRefused) {
    TempDir tmp;
    auto bad = session_for("/ws", "../escape", now());
    auto r = save_session_in(tmp.path() / "sessions", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(stdfs::exists(tmp.path() / "escape.json"));
}

// A writer killed at any moment leaves either the old or the new file, whole.
TEST(Session, SurvivesWriterKilledAtRandomMoments) {
    TempDir tmp;
    stdfs::path dir = tmp.path() / "sessions";
    StoredSession s = session_for("/ws", "killme", now());
    s.messages.assign(60, StoredMessage{"user", std::string(300, 'x')});
    ASSERT_TRUE(save_session_in(dir, s));

    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StoredSession mine = s;
            for (uint64_t n = 0;; ++n) {
                mine.turns = n;
                mine.messages[n % mine.messages.size()].content = std::string(100 + n % 900, 'a' + n % 26);
                (void)save_session_in(dir, mine);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto loaded = load_session_in(dir, "killme");
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
        EXPECT_EQ(loaded->messages.size(), 60u);
        // Leftover temporary files never show up as sessions.
        EXPECT_EQ(list_sessions_in_dir(dir, "/ws").size(), 1u);
    }
}

// A save that fails part-way (the file-size limit stops the write, as a full
// disk would) leaves the previous file whole and no temporary file behind.
TEST(Session, FailedSaveLeavesThePreviousFileWhole) {
    TempDir tmp;
    stdfs::path dir = tmp.path() / "sessions";
    StoredSession s = session_for("/ws", "keep", now());
    s.messages.assign(3, StoredMessage{"user", "the saved text"});
    ASSERT_TRUE(save_session_in(dir, s));
    const std::string before = read(dir / "keep.json");

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing the child
        struct rlimit limit {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        StoredSession bigger = s;
        bigger.messages.assign(50, StoredMessage{"user", std::string(1000, 'y')});
        ::_exit(save_session_in(dir, bigger) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must report the failure";
    EXPECT_EQ(read(dir / "keep.json"), before);
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.json"});
}

TEST(Session, LeftoverCleanupNeverFollowsLinks) {
    TempDir tmp;
    auto is_leftover = [](std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".tmp"; };
    stdfs::path elsewhere = tmp.path() / "documents";
    stdfs::create_directories(elsewhere);
    write(elsewhere / "report.tmp", "the user's own file");

    // A sessions folder that is a link to another folder is left alone.
    stdfs::create_directory_symlink(elsewhere, tmp.path() / "linked_sessions");
    remove_leftover_temp_files(tmp.path() / "linked_sessions", is_leftover);
    EXPECT_EQ(read(elsewhere / "report.tmp"), "the user's own file");

    // In a real folder only regular files go; a linked entry and its target stay.
    stdfs::path dir = tmp.path() / "sessions";
    stdfs::create_directories(dir / "folder.tmp");
    write(dir / ".keep.json.0123456789ab.tmp", "x");
    write(dir / "keep.json", "{}");
    stdfs::create_symlink(elsewhere / "report.tmp", dir / "link.tmp");
    remove_leftover_temp_files(dir, is_leftover);
    EXPECT_FALSE(stdfs::exists(dir / ".keep.json.0123456789ab.tmp"));
    EXPECT_TRUE(stdfs::exists(dir / "keep.json"));
    EXPECT_TRUE(stdfs::is_directory(dir / "folder.tmp"));
    EXPECT_TRUE(stdfs::is_symlink(dir / "link.tmp"));
    EXPECT_EQ(read(elsewhere / "report.tmp"), "the user's own file");
}

}  // namespace
}  // namespace brenwick
