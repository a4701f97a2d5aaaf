#include "session_store/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stop_token>

#include "session_store/temp_dir.hpp"

namespace brenwick {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

int64_t query_int(const MissionStore& db, const std::string& sql) {
    auto st = prepare_statement(db, sql);
    EXPECT_TRUE(st) << st.error().message();
    auto row = step_statement(*st);
    EXPECT_TRUE(row && *row);
    return column_int64(*st, 0);
}

struct StateDirCase {
    const char* name;
    std::optional<std::string> brenwick;
    std::optional<std::string> xdg;
    std::string expected;  // "{home}" stands for $HOME
};

TEST(StateDir, ResolutionOrder) {
    const std::string home = "/home/tester";
    const StateDirCase cases[] = {
        {"explicit folder wins", "/srv/state", "/xdg", "/srv/state"},
        {"blank explicit counts as unset", "   ", "/xdg", "/xdg/brenwick"},
        {"empty explicit counts as unset", "", std::nullopt, "{home}/.local/state/brenwick"},
        {"blank XDG ignored", std::nullopt, " \t", "{home}/.local/state/brenwick"},
        {"XDG untrimmed value joined", std::nullopt, "/x dg ", "/x dg /brenwick"},
        {"invalid UTF-8 counts as unset", std::string("/bad\xff"), std::nullopt, "{home}/.local/state/brenwick"},
    };
    ScopedEnv h("HOME", home);
    for (const auto& c : cases) {
        ScopedEnv b("BRENWICK_STATE_DIR", c.brenwick);
        ScopedEnv x("XDG_STATE_HOME", c.xdg);
        std::string expected = c.expected;
        if (expected.rfind("{home}", 0) == 0) expected = home + expected.substr(6);
        EXPECT_EQ(state_dir().string(), expected) << c.name;
    }
}

TEST(StateDb, CreatesSchemaPrivatelyAndKeepsMigrationTimes) {
    TempDir tmp;
    stdfs::path db_path = tmp.path() / "a" / "b" / "missions.db";
    {
        auto db = open_state_db_at(db_path);
        ASSERT_TRUE(db) << db.error().message();
        auto st = prepare_statement(*db, "PRAGMA journal_mode");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*step_statement(*st));
        EXPECT_EQ(column_text(*st, 0), "wal");
        EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(query_int(*db, "PRAGMA synchronous"), 2);  // FULL
        EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                                 "('schema_migrations','missions','mission_events','mission_checkpoints',"
                                 "'tool_executions','crystallized_seeds')"),
                  6);
        EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                                 "'idx_crystallized_seeds_%'"),
                  2);
        ASSERT_TRUE(exec_sql(*db, "UPDATE schema_migrations SET applied_at = 42"));
    }
    EXPECT_EQ(mode_of(db_path), 0600u);
    EXPECT_EQ(mode_of(db_path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(db_path.parent_path().parent_path()), 0700u);
    auto again = open_state_db_at(db_path);
    ASSERT_TRUE(again);
    EXPECT_EQ(query_int(*again, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 42"), 2);
}

TEST(StateDb, NulInPathFailsBeforeTheEngine) {
    TempDir tmp;
    std::string bad = (tmp.path() / "x").string() + std::string("\0y", 2);
    auto db = open_state_db_at(stdfs::path(bad));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "Invalid NUL byte in database path");
}

// Captures the notes and warnings of an open and drives its wait clock: every
// look at the clock moves it one second on, so waits pass without sleeping.
struct OpenProbe {
    std::vector<std::string> notices;
    std::chrono::steady_clock::time_point t{};
    std::function<void()> on_note;

    StoreOpenOptions options(std::chrono::seconds give_up = std::chrono::seconds(60)) {
        StoreOpenOptions o;
        o.busy_timeout = give_up;
        o.note_after = std::chrono::seconds(3);
        o.now = [this] { return t += std::chrono::seconds(1); };
        o.notice = [this](std::string_view line) {
            notices.emplace_back(line);
            if (on_note) on_note();
        };
        return o;
    }
};

class StateDbFallback : public ::testing::Test {
protected:
    stdfs::path fallback_db() const { return tmp_.path() / "tmp" / "brenwick_state" / "missions.db"; }
    void SetUp() override { stdfs::create_directories(tmp_.path() / "tmp"); }
    TempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").string()};
};

TEST_F(StateDbFallback, UnusableFileFallsBackWithOneWarning) {
    struct Case {
        const char* name;
        std::function<stdfs::path(const stdfs::path&)> make_state_dir;
        const char* reason;
    };
    const Case cases[] = {
        // The state "folder" is a plain file, so nothing can be created under it.
        {"folder is a file",
         [](const stdfs::path& root) {
             std::ofstream(root / "blocker") << "x";
             return root / "blocker";
         },
         "Failed to create folder"},
        {"corrupt database",
         [](const stdfs::path& root) {
             stdfs::create_directories(root / "corrupt");
             std::ofstream(root / "corrupt" / "missions.db") << std::string(8192, 'Z');
             return root / "corrupt";
         },
         "file is not a database"},
    };
    for (const auto& c : cases) {
        stdfs::path dir = c.make_state_dir(tmp_.path());
        ScopedEnv state("BRENWICK_STATE_DIR", dir.string());
        OpenProbe probe;
        auto db = open_state_db(probe.options());
        ASSERT_TRUE(db) << c.name << ": " << db.error().message();
        EXPECT_TRUE(stdfs::exists(fallback_db())) << c.name;
        ASSERT_EQ(probe.notices.size(), 1u) << c.name;
        const std::string& warning = probe.notices[0];
        EXPECT_EQ(warning.rfind("Warning: ", 0), 0u) << warning;
        EXPECT_NE(warning.find(dir.string()), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
        EXPECT_NE(warning.find(fallback_db().string()), std::string::npos) << warning;
    }
}

// Anyone may make the common fallback folder first in the shared temporary
// folder: one that is not this user's is never read or written. The state
// database then goes to this user's own folder; a folder of ours that others
// could write to is made private first.
TEST_F(StateDbFallback, AFolderOfAnotherUserIsNeverUsed) {
    const stdfs::path temp = tmp_.path() / "tmp";
    const stdfs::path common = temp / "brenwick_state";
    const stdfs::path own = temp / ("brenwick_state-" + std::to_string(::geteuid()));
    EXPECT_EQ(shared_temp_state_dir(temp), common);
    stdfs::create_directories(common);
    constexpr uid_t kOtherUser = 65534;
    if (::chown(common.c_str(), kOtherUser, kOtherUser) != 0) GTEST_SKIP() << "making a folder of another user needs root";
    EXPECT_EQ(shared_temp_state_dir(temp), own);
    auto refused = check_state_folder(common);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Refusing the state folder " + common.string()), std::string::npos)
        << refused.error().message();

    // Pointed at the foreign folder, the database goes to our own one.
    ScopedEnv state("BRENWICK_STATE_DIR", common.string());
    OpenProbe probe;
    auto db = open_state_db(probe.options());
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_TRUE(stdfs::exists(own / "missions.db"));
    EXPECT_FALSE(stdfs::exists(common / "missions.db"));
    EXPECT_EQ(mode_of(own), 0700u);

    stdfs::permissions(own, stdfs::perms::all);
    EXPECT_TRUE(check_state_folder(own));
    EXPECT_EQ(mode_of(own), 0755u) << "no one else may add records";

    // A database file (or a journal file beside ours) someone else made in a
    // shared folder is refused, not opened.
    const stdfs::path planted = temp / "brenwick_temp_missions.db";
    ASSERT_TRUE(open_state_db_at(planted));
    for (const std::string suffix : {"", "-wal"}) {
        stdfs::path p = planted;
        p += suffix;
        std::ofstream(p, std::ios::app).flush();
        ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
        auto refused_db = open_state_db_at(planted);
        ASSERT_FALSE(refused_db) << suffix;
        EXPECT_NE(refused_db.error().message().find("belongs to another user"), std::string::npos)
            << refused_db.error().message();
        ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);
    }
}

// Another connection holds the write lock, as a long import in a second
// brenwick would.
class BusyStateDb : public StateDbFallback {
protected:
    void SetUp() override {
        StateDbFallback::SetUp();
        auto db = open_state_db_at(path());
        ASSERT_TRUE(db) << db.error().message();
        locker_ = std::move(*db);
    }
    void hold_lock() { ASSERT_TRUE(exec_sql(locker_, "BEGIN IMMEDIATE; INSERT INTO schema_migrations VALUES (99, 0);")); }
    stdfs::path path() const { return tmp_.path() / "state" / "missions.db"; }
    MissionStore locker_;
    ScopedEnv state_{"BRENWICK_STATE_DIR", (tmp_.path() / "state").string()};
};

TEST_F(BusyStateDb, CurrentSchemaOpensWithoutTheWriteLock) {
    hold_lock();
    OpenProbe probe;
    auto direct = open_state_db_at(path(), probe.options(std::chrono::seconds(0)));
    ASSERT_TRUE(direct) << direct.error().message();
    auto resolved = open_state_db(probe.options(std::chrono::seconds(0)));
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(query_int(*resolved, "SELECT COUNT(*) FROM schema_migrations"), 2);
    EXPECT_TRUE(probe.notices.empty());
    EXPECT_FALSE(stdfs::exists(fallback_db()));
}

TEST_F(BusyStateDb, BusyIsWaitedForAndNeverAReasonToFallBack) {
    // An incomplete schema needs the write lock to be completed.
    ASSERT_TRUE(exec_sql(locker_, "DROP INDEX idx_crystallized_seeds_topic"));
    hold_lock();

    OpenProbe gives_up;
    auto r = open_state_db(gives_up.options(std::chrono::seconds(10)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Busy)) << r.error().message();
    EXPECT_FALSE(stdfs::exists(fallback_db()));
    ASSERT_EQ(gives_up.notices.size(), 1u);
    EXPECT_EQ(gives_up.notices[0], "Waiting for " + path().string() +
                                       ": another brenwick is writing to it (Ctrl+C stops)");

    // The other writer finishes during the wait: the open goes through.
    OpenProbe waits;
    waits.on_note = [&] { ASSERT_TRUE(exec_sql(locker_, "COMMIT")); };
    auto opened = open_state_db(waits.options());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_crystallized_seeds_topic'"), 1);
    EXPECT_FALSE(stdfs::exists(fallback_db()));
}

TEST_F(BusyStateDb, StopEndsTheWait) {
    ASSERT_TRUE(exec_sql(locker_, "DROP INDEX idx_crystallized_seeds_topic"));
    hold_lock();
    std::stop_source stop;
    OpenProbe probe;
    probe.on_note = [&] { stop.request_stop(); };
    auto options = probe.options();
    options.stop = stop.get_token();
    auto r = open_state_db(options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
    EXPECT_FALSE(stdfs::exists(fallback_db()));
}

TEST(StateDb, StatementErrorsArePlainTexts) {
    TempDir tmp;
    auto db = open_state_db_at(tmp.path() / "m.db");
    ASSERT_TRUE(db);
    auto nul = prepare_statement(*db, std::string_view("SELECT 1\0", 9));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "NUL byte in SQL");
    auto bad = prepare_statement(*db, "SELEKT nothing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("SQLite prepare error: ", 0), 0u);
    auto exec_nul = exec_sql(*db, std::string_view("SELECT 1;\0", 10));
    ASSERT_FALSE(exec_nul);
    EXPECT_EQ(exec_nul.error().message(), "NUL byte in SQL string");
    auto exec_bad = exec_sql(*db, "INSERT INTO nowhere VALUES (1)");
    ASSERT_FALSE(exec_bad);
    EXPECT_NE(exec_bad.error().message().find("no such table"), std::string::npos);
}

TEST(StateDb, BoundValuesCannotChangeTheStatement) {
    TempDir tmp;
    auto db = open_state_db_at(tmp.path() / "m.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec_sql(*db, "CREATE TABLE t (v TEXT)"));
    auto ins = prepare_statement(*db, "INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(bind_text(*ins, 1, "x'); DROP TABLE t; --"));
    ASSERT_TRUE(step_statement(*ins));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM t WHERE v LIKE 'x''); DROP%'"), 1);
}

TEST(StateDb, ReaderSeesCommittedDataWhileAnotherConnectionWrites) {
    TempDir tmp;
    auto writer = open_state_db_at(tmp.path() / "m.db");
    auto reader = open_state_db_at(tmp.path() / "m.db");
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(exec_sql(*writer, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
    ASSERT_TRUE(exec_sql(*writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
    EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t"), 1);  // WAL: no wait, old snapshot
    ASSERT_TRUE(exec_sql(*writer, "COMMIT"));
    EXPECT_EQ(query_int(*reader, "SELECT COUNT(*) FROM t"), 2);
}

}  // namespace
}  // namespace brenwick
