#pragma once
// The state store: the per-user folder that outlives a run, and the SQLite
// database missions.db inside it.
//
// Promises: the state folder and every folder created under it are private to
// the user (0700), missions.db is 0600; the database is opened in WAL mode with
// synchronous=FULL, foreign keys on and a 5 s busy timeout, and its schema is
// (re)applied on every open, so a fresh and an existing file look the same.
// Every SQL value is bound, never spliced into SQL text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brenwick {

// The state folder: BRENWICK_STATE_DIR (unless unset, blank or not UTF-8),
// else $XDG_STATE_HOME/brenwick (unless blank), else ~/.local/state/brenwick,
// else /tmp/brenwick_state. Never fails and creates nothing.
std::filesystem::path state_dir();

// Creates `dir` and its missing ancestors; the folders it creates are 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// One open connection to a state database; moving transfers it, destruction
// closes it. Serialized threading mode: usable from any thread.
class MissionStore {
public:
    MissionStore() = default;
    explicit MissionStore(sqlite3* db) : db_(db) {}
    MissionStore(MissionStore&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    MissionStore& operator=(MissionStore&& o) noexcept;
    MissionStore(const MissionStore&) = delete;
    MissionStore& operator=(const MissionStore&) = delete;
    ~MissionStore();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// Opens missions.db in the resolved state location (creating folder, file and
// schema); when that fails, retries once in <tmp>/brenwick_state.
Result<MissionStore> open_state_db();
// Opens (creating) the database file at `path` with the same settings.
Result<MissionStore> open_state_db_at(const std::filesystem::path& path);

// A prepared statement; finalized when it goes out of scope, on every path.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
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
// true: a row is ready; false: done.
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
