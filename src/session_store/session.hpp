#pragma once
// Session files: one pretty-printed JSON file per conversation,
// "<state dir>/sessions/<id>.json".
//
// Promises: a save passes the preview and every message content through
// redact_secrets (the record in memory keeps its text) and writes the file
// private (0600) through fs::atomic_write, so a reader only ever sees a whole
// file, even if the writer is killed or runs out of space at any moment, and a
// failed save leaves no temporary file behind. After a save at most the 50
// newest session files of the workspace, none older than 30 days, remain.
// Listing and counting never fail; unreadable files simply do not appear.
//
// Errors: a missing session has kind NotFound, an unreadable or invalid one
// kind InvalidData, a refused id kind InvalidData; the message is the text
// shown to the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brenwick {

struct StoredMessage {
    std::string role;
    std::string content;
};

struct StoredSession {
    std::string id;
    std::string workspace;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
    uint64_t turns = 0;
    uint64_t tokens_saved = 0;
    std::string preview;
    std::vector<StoredMessage> messages;
};

// <state dir>/sessions; creates nothing.
std::filesystem::path sessions_dir();

// A fresh record: id "zvl_sess_<secs>_<nanos mod 2^24>", "New session".
StoredSession new_stored_session(std::string_view workspace);

Status save_session(const StoredSession& session);
// Saves into an explicit sessions folder (save_session uses sessions_dir()).
Status save_session_in(const std::filesystem::path& dir, const StoredSession& session);

// `id` is trimmed and stripped of trailing ".json" suffixes. Not found:
// "Session `<id as given>` not found in state store".
Result<StoredSession> load_session(std::string_view id);
Result<StoredSession> load_session_in(const std::filesystem::path& dir, std::string_view id);

// Sessions of the workspace, newest `updated_at` first (stable).
std::vector<StoredSession> list_sessions(std::string_view workspace);
std::vector<StoredSession> list_sessions_in_dir(const std::filesystem::path& dir, std::string_view workspace);

// Session files of the workspace with at least one turn or message.
size_t count_workspace_sessions(std::string_view workspace);
size_t count_workspace_sessions_in(const std::filesystem::path& dir, std::string_view workspace);

// Deletes the leftover temporary files of interrupted saves directly in the
// sessions folder `dir`: the regular files whose names `is_leftover` accepts.
// Links are never followed, neither the folder itself nor its entries, so a
// linked folder or a linked file is left alone. Nothing is reported; a file
// that cannot be deleted stays.
void remove_leftover_temp_files(const std::filesystem::path& dir,
                                const std::function<bool(std::string_view name)>& is_leftover);

bool workspace_matches(std::string_view stored, std::string_view given, std::string_view wanted);

// The file text of a session (pretty JSON, two-space indent) and its reader.
std::string session_to_json(const StoredSession& session);
Result<StoredSession> parse_stored_session(std::string_view text);

}  // namespace brenwick
