/*
 * Opens the per-user SQLite state database and wraps the engine calls the rest of the program uses
 * on it. Opening resolves a location, creates the folders and the file with private modes,
 * connects, installs the wait callbacks, and then sets WAL mode, the connection settings and the
 * schema, in that order. The callbacks share one ConnectionWait per connection, which carries the
 * stop token, the clock and the notice sink. Statements then go through prepare, bind, step and
 * column reads, and engine failures come back as error values with the engine's text.
 */
#include "session_store/state.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "util/env.hpp"
#include "util/terminal_text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace detail {
// What the engine's busy and progress callbacks need; owned by the
// MissionStore so the pointer handed to the engine stays valid.
struct ConnectionWait {
    std::string path;
    StoreOpenOptions options;
    StoreOpenOptions::Clock::time_point started{};
    // Stays true for the rest of the connection, while `started` is reset at the start of each
    // wait. A second long wait on the same connection is therefore silent.
    bool noted = false;

    StoreOpenOptions::Clock::time_point now() const {
        return options.now ? options.now() : StoreOpenOptions::Clock::now();
    }
};
}  // namespace detail

namespace {

using detail::ConnectionWait;

// The pause between two tries for a lock, so a stop request or a released lock is noticed roughly
// this late at worst.
constexpr std::chrono::milliseconds kBusyPoll{20};
constexpr int kProgressSteps = 1000;  // virtual-machine steps between stop checks

// A caller's sink gets the line as it is. Only the standard error path filters it through
// terminal_safe and adds the newline, because the line can contain paths and engine messages.
void emit_notice(const StoreOpenOptions& options, const std::string& line) {
    if (options.notice) {
        options.notice(line);
        return;
    }
    std::string safe = text::terminal_safe(line) + "\n";
    std::fwrite(safe.data(), 1, safe.size(), stderr);
    std::fflush(stderr);
}

// Waits in small steps so a stop is seen quickly; the engine calls this again
// and again while the lock stays taken (`attempts` counts from 0 per wait).
int on_busy(void* ctx, int attempts) {
    // Returning 0 makes the engine give up with SQLITE_BUSY, and 1 makes it try the lock again.
    // The stop check comes first so that a stop ends the wait even before the timeout. With the
    // default options the note appears after 3 s, about 150 polls of 20 ms, and the wait ends
    // after 5 minutes.
    auto* w = static_cast<ConnectionWait*>(ctx);
    if (w->options.stop.stop_requested()) return 0;
    auto now = w->now();
    if (attempts == 0) w->started = now;
    auto waited = now - w->started;
    if (waited >= w->options.busy_timeout) return 0;
    if (!w->noted && waited >= w->options.note_after) {
        w->noted = true;
        emit_notice(w->options, fmt::format("Waiting for {}: another brenwick is writing to it (Ctrl+C stops)", w->path));
    }
    std::this_thread::sleep_for(kBusyPoll);
    return 1;
}

// A nonzero result makes the engine abort the running statement with SQLITE_INTERRUPT, which
// kind_of_engine_code turns into Cancelled.
int on_progress(void* ctx) { return static_cast<ConnectionWait*>(ctx)->options.stop.stop_requested() ? 1 : 0; }

// The low byte is the primary result code and the higher bits hold the extended one.
// SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xff is 5, SQLITE_BUSY, so extended
// variants get the same kind as their primary code.
ErrorKind kind_of_engine_code(int rc) {
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorKind::Busy;
        case SQLITE_INTERRUPT: return ErrorKind::Cancelled;
        default: return ErrorKind::Other;
    }
}

constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;

// The user's home folder: $HOME, else the passwd entry.
std::optional<stdfs::path> home_dir() {
    // An empty HOME counts as unset; otherwise the state path would become relative to the working
    // directory.
    if (auto h = env::get("HOME"); h && !h->empty()) return stdfs::path(*h);
    // sysconf returns -1 when the system names no limit, and then 16 KiB is used. The passwd
    // strings live inside `buf`, so the folder is copied into a path before the function returns.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only a null `result` tells that
    // case apart.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0')
        return stdfs::path(result->pw_dir);
    return std::nullopt;
}

// The error_code overload keeps an unusable temporary folder setting from throwing; /tmp is used
// instead.
stdfs::path temp_root() {
    std::error_code ec;
    auto p = stdfs::temp_directory_path(ec);
    return ec ? stdfs::path("/tmp") : p;
}

// Each statement tolerates being run again, so a file that received only part of the schema is
// completed on the next open. IF NOT EXISTS leaves an existing table as it is, so a column added
// here does not reach older files by itself. A new table, index or version row must also be
// counted in schema_is_current.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS missions (
    id TEXT PRIMARY KEY,
    idempotency_key TEXT UNIQUE NOT NULL,
    workspace TEXT NOT NULL,
    objective TEXT NOT NULL,
    autonomy_mode TEXT NOT NULL,
    status TEXT NOT NULL,
    lease_owner TEXT,
    lease_expires_at INTEGER,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    iteration INTEGER NOT NULL DEFAULT 0,
    max_iterations INTEGER NOT NULL DEFAULT 10,
    verification_kind TEXT,
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mission_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mission_id TEXT NOT NULL REFERENCES missions(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mission_checkpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mission_id TEXT NOT NULL REFERENCES missions(id) ON DELETE CASCADE,
    iteration INTEGER NOT NULL,
    state_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tool_executions (
    call_id TEXT PRIMARY KEY,
    mission_id TEXT NOT NULL REFERENCES missions(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    status TEXT NOT NULL,
    exit_code INTEGER,
    duration_ms INTEGER NOT NULL,
    timed_out INTEGER NOT NULL,
    cancelled INTEGER NOT NULL,
    verified INTEGER,
    output_preview TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS crystallized_seeds (
    seed_id TEXT PRIMARY KEY,
    hash_hex TEXT UNIQUE NOT NULL,
    coord_x INTEGER NOT NULL,
    coord_y INTEGER NOT NULL,
    coord_z INTEGER NOT NULL,
    dimension INTEGER NOT NULL,
    entropy_score REAL NOT NULL,
    topic TEXT NOT NULL,
    title TEXT NOT NULL,
    url TEXT,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_crystallized_seeds_coords ON crystallized_seeds (coord_x, coord_y, coord_z);
CREATE INDEX IF NOT EXISTS idx_crystallized_seeds_topic ON crystallized_seeds (topic);
INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (1, strftime('%s','now'));
INSERT OR IGNORE INTO schema_migrations (version, applied_at) VALUES (2, strftime('%s','now'));
)SQL";

// True when every table, index and migration row of the schema is already
// there. Only reads, so it needs no write lock.
bool schema_is_current(const MissionStore& store) {
    // The expected numbers follow kSchema: 6 tables plus 2 indexes make 8, and versions 1 and 2
    // make 2 rows. If they drift apart, the result is false on every open and the schema is run
    // each time, which needs the write lock.
    constexpr const char* kCheck =
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('schema_migrations', "
        "'missions', 'mission_events', 'mission_checkpoints', 'tool_executions', 'crystallized_seeds')) OR "
        "(type = 'index' AND name IN ('idx_crystallized_seeds_coords', 'idx_crystallized_seeds_topic'))) = 8 "
        "AND (SELECT COUNT(*) FROM schema_migrations WHERE version IN (1, 2)) = 2";
    auto st = prepare_statement(store, kCheck);
    if (!st) return false;  // no schema_migrations table yet
    auto row = step_statement(*st);
    // A failed step counts as "not current" too; the caller then runs the schema, and a lasting
    // problem shows up as that call's error.
    return row && *row && column_int64(*st, 0) == 1;
}

// Switching to WAL rewrites the file header and so needs the write lock;
// a file already in WAL mode is left alone.
bool already_wal(const MissionStore& store) {
    auto st = prepare_statement(store, "PRAGMA journal_mode");
    if (!st) return false;
    auto row = step_statement(*st);
    return row && *row && column_text(*st, 0) == "wal";
}

// The database file is created 0600 before the engine sees it, so the data
// and its -wal/-shm companions (which copy the main file's mode) stay private.
Status prepare_private_file(const stdfs::path& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a link, so the
    // mode change below cannot land on a link's target.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
    if (!fd) {
        int err = errno;
        // A read-only or foreign file is left to the engine to report.
        if (err == EACCES || err == EROFS || err == EISDIR || err == ELOOP) return {};
        return fail(os_error(fmt::format("Failed to create {}", path.string()), err));
    }
    // Checking the open descriptor, not the path, guarantees that the owner and mode belong to the
    // file that was just opened.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(fmt::format("Failed to inspect {}", path.string()), errno));
    // A database someone else made (one planted in a shared folder, or its
    // journal files) would feed their rows to us and take ours.
    auto foreign = [&](const stdfs::path& p) {
        return fail(ErrorKind::Refused,
                    fmt::format("Refusing the database {}: it belongs to another user", p.string()));
    };
    if (st.st_uid != ::geteuid()) return foreign(path);
    // The suffix is appended to the file name without a separator, giving "missions.db-wal" and so
    // on. A companion that lstat cannot find is skipped, which is the normal case for a new
    // database.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
        stdfs::path p = path;
        p += companion;
        struct stat cst {};
        if (::lstat(p.c_str(), &cst) == 0 && (cst.st_uid != ::geteuid() || S_ISLNK(cst.st_mode))) return foreign(p);
    }
    // Tightens a file that already existed, since the mode given to open applies only on creation.
    // With 0644, 0644 & 077 is 044, so it becomes 0600; a file already at 0600 is not touched.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd.get(), kPrivateFileMode);
    return {};
}

}  // namespace

stdfs::path state_dir() {
    // get_nonblank only decides whether the variable counts; the path itself is built from the
    // value env::get returns.
    if (auto dir = env::get_nonblank("BRENWICK_STATE_DIR")) return stdfs::path(*env::get("BRENWICK_STATE_DIR"));
    if (env::get_nonblank("XDG_STATE_HOME")) return stdfs::path(*env::get("XDG_STATE_HOME")) / "brenwick";
    if (auto home = home_dir()) return *home / ".local" / "state" / "brenwick";
    return shared_temp_state_dir("/tmp");
}

stdfs::path shared_temp_state_dir(const stdfs::path& temp) {
    // Anyone may create the common name first in a shared folder: a planted
    // record there would be acted on as ours.
    stdfs::path common = temp / "brenwick_state";
    struct stat st {};
    // lstat looks at the name itself, so a link is not accepted as a folder even if it is ours and
    // leads to one. In that case, or when the name is a plain file or another user's folder, uid
    // 1000 gets "brenwick_state-1000". A name that does not exist yet keeps the common form.
    if (::lstat(common.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) return common;
    return temp / fmt::format("brenwick_state-{}", ::geteuid());
}

Status check_state_folder(const stdfs::path& dir) {
    struct stat link {}, st {};
    if (::lstat(dir.c_str(), &link) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error(fmt::format("Failed to inspect the state folder {}", dir.string()), errno));
    }
    // A link counts only when both it and what it leads to are ours. Something
    // of ours that is no folder holds no records: the uses report it.
    const bool resolved = ::stat(dir.c_str(), &st) == 0;
    if (link.st_uid != ::geteuid() || (resolved && st.st_uid != ::geteuid()))
        return fail(ErrorKind::Refused,
                    fmt::format("Refusing the state folder {}: it belongs to another user (set BRENWICK_STATE_DIR "
                                "to a folder of your own)",
                                dir.string()));
    if (!resolved || !S_ISDIR(st.st_mode)) return {};
    // Others may have read it (nothing there is secret from them by mode
    // alone), but they must not be able to add records to it.
    constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
    // The 07777 mask drops the file type bits and keeps the permission and special bits. Mode 0775
    // becomes 0755, and 0700 has nothing to remove, so chmod is not called. For a link, both `st`
    // and chmod concern the folder it leads to.
    if ((st.st_mode & kOthersWrite) != 0 && ::chmod(dir.c_str(), st.st_mode & 07777 & ~kOthersWrite) != 0)
        return fail(os_error(fmt::format("Failed to make the state folder {} private", dir.string()), errno));
    return {};
}

// Works from the deepest folder upwards until it meets one that exists, then creates the missing
// ones on the way back. With only the home folder present, ~/.local/state/brenwick creates .local,
// then state, then brenwick. Folders that already exist keep their mode.
Status ensure_private_dir(const stdfs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    auto st = stdfs::symlink_status(dir, ec);
    if (!ec && stdfs::is_directory(st)) return {};
    auto parent = dir.parent_path();
    // The root folder is its own parent, so the comparison ends the recursion there.
    if (!parent.empty() && parent != dir) {
        if (auto r = ensure_private_dir(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
        int err = errno;
        // Accepts a folder that another process created in the meantime, and also a link to a
        // folder: symlink_status above does not follow links, but this is_directory does.
        if (err == EEXIST && stdfs::is_directory(dir, ec)) return {};
        return fail(os_error(fmt::format("Failed to create folder {}", dir.string()), err));
    }
    // mkdir's mode is narrowed by the umask only; make sure no bit was added.
    ::chmod(dir.c_str(), kPrivateDirMode);
    return {};
}

MissionStore& MissionStore::operator=(MissionStore&& o) noexcept {
    if (this != &o) {
        // The old connection must be closed before `wait_` is replaced, because its callbacks
        // still point into the old ConnectionWait.
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        wait_ = std::move(o.wait_);
        o.db_ = nullptr;
    }
    return *this;
}

MissionStore::~MissionStore() {
    // The destructor body runs before the members are destroyed, so `wait_` is still alive while
    // the connection closes. A moved-from store holds null and closes nothing.
    if (db_) sqlite3_close_v2(db_);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Result<MissionStore> open_state_db_at(const stdfs::path& path, const StoreOpenOptions& options) {
    auto parent = path.parent_path();
    if (!parent.empty()) {
        if (auto r = ensure_private_dir(parent); !r) return fail(r.error().kind(), r.error().message());
    }
    std::string text = utf8::lossy(path.string());
    // The engine takes a C string, so a NUL would silently cut the path and open a different file.
    if (text.find('\0') != std::string::npos) return fail("Invalid NUL byte in database path");
    if (auto r = prepare_private_file(path); !r) return fail(r.error().kind(), r.error().message());

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(text.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // The engine usually hands back a handle even when opening fails, and it must still be
        // closed. The message belongs to that handle, so it is copied first.
        if (db) {
            std::string msg = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            return fail(kind_of_engine_code(rc), msg);
        }
        return fail(fmt::format("sqlite3_open_v2 error code {}", rc));
    }
    // Held on the heap so that its address stays the same when the store is moved to the caller.
    // The handlers are installed before the first statement, so the WAL switch and the schema can
    // already wait for a lock or be stopped.
    auto wait = std::make_shared<ConnectionWait>();
    wait->path = text;
    wait->options = options;
    sqlite3_busy_handler(db, on_busy, wait.get());
    if (options.stop.stop_possible()) sqlite3_progress_handler(db, kProgressSteps, on_progress, wait.get());
    // From here the store owns the connection, so each early return below also closes it.
    MissionStore store(db, wait);

    // A stop during a lock wait reaches this point as SQLITE_BUSY, since on_busy just gives up.
    // Checking the token turns it into Cancelled, which open_state_db does not answer with a
    // fallback.
    auto stopped = [&](Error e) -> Result<MissionStore> {
        if (options.stop.stop_requested()) return fail(ErrorKind::Cancelled, e.message());
        return fail(std::move(e));
    };
    if (!already_wal(store)) {
        if (auto r = exec_sql(store, "PRAGMA journal_mode=WAL;"); !r) return stopped(std::move(r.error()));
    }
    // Neither setting is stored in the file, so both are made on every open. Without foreign_keys
    // the ON DELETE CASCADE clauses would have no effect.
    if (auto r = exec_sql(store, "PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;"); !r)
        return stopped(std::move(r.error()));
    if (!schema_is_current(store)) {
        if (auto r = exec_sql(store, kSchema); !r) return stopped(std::move(r.error()));
    }
    return store;
}

Result<MissionStore> open_state_db(const StoreOpenOptions& options) {
    const stdfs::path fallback = shared_temp_state_dir(temp_root()) / "missions.db";
    std::optional<stdfs::path> chosen;
    // Why the usual locations were passed over, for the warning.
    std::optional<std::string> dropped;
    // A folder named explicitly is taken without trying it first, and then neither XDG_STATE_HOME
    // nor the home folder is considered. If it cannot be used, the open below fails and leads to
    // the fallback.
    if (auto dir = env::get_nonblank("BRENWICK_STATE_DIR")) {
        chosen = stdfs::path(*env::get("BRENWICK_STATE_DIR")) / "missions.db";
    }
    // Creates the folder as its test of usability. If the XDG folder fails but the home folder
    // works, the home folder is used and the recorded reason goes unreported; if both fail, the
    // later reason replaces the earlier one.
    auto try_candidate = [&](const stdfs::path& candidate) {
        if (auto made = ensure_private_dir(candidate.parent_path()); made)
            chosen = candidate;
        else
            dropped = fmt::format("cannot use the state folder {} ({})", candidate.parent_path().string(),
                                  made.error().message());
    };
    if (!chosen && env::get_nonblank("XDG_STATE_HOME")) {
        try_candidate(stdfs::path(*env::get("XDG_STATE_HOME")) / "brenwick" / "missions.db");
    }
    if (!chosen) {
        if (auto home = home_dir()) try_candidate(*home / ".local" / "state" / "brenwick" / "missions.db");
    }
    // Only a folder of this user's holds the database; the check runs after
    // the folder exists, so one made by someone else in between is caught.
    auto open_in_own_folder = [&](const stdfs::path& db) -> Result<MissionStore> {
        if (auto r = ensure_private_dir(db.parent_path()); !r) return fail(r.error().message());
        if (auto r = check_state_folder(db.parent_path()); !r) return fail(r.error().message());
        return open_state_db_at(db, options);
    };
    auto open_fallback = [&](const std::string& why) -> Result<MissionStore> {
        if (!options.allow_fallback) return fail(why);
        emit_notice(options, fmt::format("Warning: {}; using {} for this run", why, fallback.string()));
        return open_in_own_folder(fallback);
    };
    // With no reason recorded there was no candidate at all, so the temporary folder is the
    // regular choice and needs neither a warning nor allow_fallback.
    if (!chosen) {
        if (dropped) return open_fallback(*dropped);
        return open_in_own_folder(fallback);
    }
    auto first = open_in_own_folder(*chosen);
    if (first) return first;
    // Someone else holding the lock, or Ctrl+C, is no reason to write elsewhere.
    if (first.error().is(ErrorKind::Busy) || first.error().is(ErrorKind::Cancelled)) return first;
    // When the chosen path is the fallback itself, a second try would only repeat the same
    // failure. The comparison is on the path text and does not resolve links.
    if (chosen->lexically_normal() == fallback.lexically_normal()) return first;
    return open_fallback(
        fmt::format("cannot use the state database {} ({})", chosen->string(), first.error().message()));
}

Result<Statement> prepare_statement(const MissionStore& store, std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) return fail("NUL byte in SQL");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(store.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    // The engine reports success with a null statement when the text holds nothing but blanks or
    // comments; that is an error here, so a returned Statement has something to step.
    if (rc != SQLITE_OK || stmt == nullptr) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(fmt::format("SQLite prepare error: {}", last_db_error(store)));
    }
    return Statement(stmt, store.handle());
}

namespace {
Status bind_result(const Statement& st, int rc) {
    if (rc == SQLITE_OK) return {};
    const char* msg = sqlite3_errmsg(st.db());
    return fail(msg && *msg ? std::string(msg) : std::string("unknown sqlite error"));
}
}  // namespace

// SQLITE_TRANSIENT makes the engine copy the bytes during the call, so the text may go away before
// the statement is stepped. The length is passed along, so no terminator is needed.
Status bind_text(Statement& st, int index, std::string_view text) {
    return bind_result(st, sqlite3_bind_text64(st.handle(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8));
}

// An absent value is stored as NULL, distinct from an empty string in SQL, although column_text
// reads both back as "".
Status bind_optional_text(Statement& st, int index, const std::optional<std::string>& text) {
    if (!text) return bind_result(st, sqlite3_bind_null(st.handle(), index));
    return bind_text(st, index, *text);
}

Status bind_int64(Statement& st, int index, int64_t value) {
    return bind_result(st, sqlite3_bind_int64(st.handle(), index, value));
}

Status bind_double(Statement& st, int index, double value) {
    return bind_result(st, sqlite3_bind_double(st.handle(), index, value));
}

Result<bool> step_statement(Statement& st) {
    int rc = sqlite3_step(st.handle());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const char* msg = sqlite3_errmsg(st.db());
    return fail(Error(kind_of_engine_code(rc), msg && *msg ? std::string(msg) : std::string("unknown sqlite error")));
}

std::string column_text(const Statement& st, int column) {
    // The text is fetched before its length because the call may convert the value, and the byte
    // count must describe the converted form. The result is copied since the engine's pointer is
    // valid only until the next step, conversion or finalize.
    const unsigned char* p = sqlite3_column_text(st.handle(), column);
    if (!p) return {};
    int n = sqlite3_column_bytes(st.handle(), column);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// NULL reads as 0, so a nullable column such as lease_expires_at needs a NULL test in the SQL if
// the difference matters.
int64_t column_int64(const Statement& st, int column) { return sqlite3_column_int64(st.handle(), column); }

double column_double(const Statement& st, int column) { return sqlite3_column_double(st.handle(), column); }

Status exec_sql(const MissionStore& store, std::string_view sql) {
    if (sql.find('\0') != std::string_view::npos) return fail("NUL byte in SQL string");
    // sqlite3_exec needs a terminated string, which a view does not promise. Statements run one by
    // one and stop at the first failure; those before it stay in effect unless the text opens its
    // own transaction.
    std::string owned(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(store.handle(), owned.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    if (err) {
        std::string msg(err);
        sqlite3_free(err);
        return fail(Error(kind_of_engine_code(rc), std::move(msg)));
    }
    return fail(Error(kind_of_engine_code(rc), last_db_error(store)));
}

// The text describes the latest call on the connection, so it has to be read before another call
// replaces it. A store without a connection gets the generic text.
std::string last_db_error(const MissionStore& store) {
    const char* msg = store.handle() ? sqlite3_errmsg(store.handle()) : nullptr;
    if (!msg || !*msg) return "unknown sqlite error";
    return msg;
}

}  // namespace brenwick
