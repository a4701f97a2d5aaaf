#pragma once
// The state store: the per-user folder that outlives a run, and the SQLite
// database missions.db inside it.
//
// Promises: the state folder and every folder created under it are private to
// the user (0700), missions.db is 0600; the database is opened in WAL mode with
// synchronous=FULL and foreign keys on, and its schema is applied whenever it
// is not already complete, so a fresh and an existing file look the same.
// Opening a database whose schema is current takes no write lock, so a long
// import in another process never blocks it. Every SQL value is bound, never
// spliced into SQL text.
//
// Busy database: a connection waits for a lock another connection holds (up
// to `StoreOpenOptions::busy_timeout`, with one note on standard error once the
// wait grows long) and then fails with kind Busy. A busy database is never a
// reason to switch to another file; only a file that cannot be opened or used
// at all makes `open_state_db` fall back, with one warning line naming the path
// and the reason.
//
// Cancellation: a triggered `stop` token ends a lock wait and interrupts a
// running statement; the failing call then reports kind Cancelled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brenwick {

// The state folder: BRENWICK_STATE_DIR (unless unset, blank or not UTF-8),
// else $XDG_STATE_HOME/brenwick (unless blank), else ~/.local/state/brenwick,
// else the shared fallback below in /tmp. Never fails and creates nothing.
std::filesystem::path state_dir();

// The state folder in the shared temporary folder `temp`: "brenwick_state",
// unless something another user owns is already there; then this user's own
// "brenwick_state-<uid>". Creates nothing.
std::filesystem::path shared_temp_state_dir(const std::filesystem::path& temp);

// A state folder is used only when it is this user's: its records are acted
// on (trial edits put back, workspaces trusted). Fails, naming the folder,
// when it (or what a link there leads to) is owned by another user; a folder of ours that others may write to loses those
// write permissions. A missing folder passes (it is created 0700).
Status check_state_folder(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors; the folders it creates are 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// How a connection waits for locks and where its notes go.
struct StoreOpenOptions {
    using Clock = std::chrono::steady_clock;
    // How long one operation waits for a lock before failing with kind Busy.
    // Generous: another brenwick may be in the middle of a long import.
    std::chrono::milliseconds busy_timeout{std::chrono::minutes(5)};
    // A wait longer than this prints one note (per connection).
    std::chrono::milliseconds note_after{std::chrono::seconds(3)};
    // Ends lock waits and running statements (Ctrl+C).
    std::stop_token stop;
    // The clock the wait is measured with; empty means the steady clock.
    std::function<Clock::time_point()> now;
    // Receives the wait note and the fallback warning, one line each without
    // the newline; empty means standard error.
    std::function<void(std::string_view)> notice;
    // Off for a command whose whole point is to store data for later (an
    // import): a store in the temporary folder would take the data and lose
    // it, so an unusable state database is that command's error instead.
    bool allow_fallback = true;
};

namespace detail {
struct ConnectionWait;
}

// One open connection to a state database; moving transfers it, destruction
// closes it. Serialized threading mode: usable from any thread.
class MissionStore {
public:
    MissionStore() = default;
    explicit MissionStore(sqlite3* db) : db_(db) {}
    MissionStore(sqlite3* db, std::shared_ptr<detail::ConnectionWait> wait) : db_(db), wait_(std::move(wait)) {}
    MissionStore(MissionStore&& o) noexcept : db_(o.db_), wait_(std::move(o.wait_)) { o.db_ = nullptr; }
    MissionStore& operator=(MissionStore&& o) noexcept;
    MissionStore(const MissionStore&) = delete;
    MissionStore& operator=(const MissionStore&) = delete;
    ~MissionStore();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
    // The lock-wait state the engine's callbacks point at; it outlives the
    // connection because the connection is closed first.
    std::shared_ptr<detail::ConnectionWait> wait_;
};

// Opens missions.db in the resolved state location (creating folder, file and
// schema); when the file cannot be opened or used there (not when it is
// busy), warns and retries once in shared_temp_state_dir(<tmp>), unless the
// options forbid it, which makes that an error naming the path and the
// reason. Every folder it uses passes check_state_folder.
Result<MissionStore> open_state_db(const StoreOpenOptions& options = {});
// Opens (creating) the database file at `path` with the same settings.
Result<MissionStore> open_state_db_at(const std::filesystem::path& path, const StoreOpenOptions& options = {});

// A prepared statement; finalized when it goes out of scope, on every path.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* handle() const { return stmt_; }
    sqlite3* db() const { return db_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Compiles the first statement of `sql`. Errors: "NUL byte in SQL",
// "SQLite prepare error: <engine text>".
Result<Statement> prepare_statement(const MissionStore& store, std::string_view sql);
// Parameter indexes are 1-based, as in SQL ("?1").
Status bind_text(Statement& st, int index, std::string_view text);
Status bind_optional_text(Statement& st, int index, const std::optional<std::string>& text);
Status bind_int64(Statement& st, int index, int64_t value);
Status bind_double(Statement& st, int index, double value);
// true: a row is ready; false: done. A lock that stayed busy gives kind Busy,
// an interrupted statement kind Cancelled.
Result<bool> step_statement(Statement& st);
// Column readers (0-based); NULL text reads as "".
std::string column_text(const Statement& st, int column);
int64_t column_int64(const Statement& st, int column);
double column_double(const Statement& st, int column);
// Runs one or more statements, ignoring rows. Error "NUL byte in SQL string"
// or the engine's message.
Status exec_sql(const MissionStore& store, std::string_view sql);
// The connection's last error message, or "unknown sqlite error".
std::string last_db_error(const MissionStore& store);

}  // namespace brenwick
