/*
 * Keeps chat sessions as one JSON file each in a folder, and loads, lists, counts and prunes them.
 * A save masks secrets in a copy, writes the file, then lists the workspace's sessions to delete
 * those past the retention limits. Loading names one file and reports what went wrong with it,
 * while listing and counting walk the whole folder and silently pass over files they cannot read.
 * The functions ending in _in or _in_dir take the folder as an argument; their shorter namesakes
 * pass sessions_dir().
 */
#include "session_store/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <optional>

#include "session_store/json_record.hpp"
#include "session_store/redact_secrets.hpp"
#include "session_store/state.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kKeepNewest = 50;
constexpr uint64_t kMaxAgeSeconds = 2'592'000;  // 30 days

uint64_t unix_seconds() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The remainder modulo 2^24 lies between 0 and 16777215 and wraps about every 17 ms. It tells
// apart ids made within the same second, which makes a clash unlikely but not impossible.
uint64_t low_nanos() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns) % 16'777'216ULL;
}

// A session id names a file in the sessions folder; it must not be able to
// point anywhere else.
bool safe_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it and an id with an embedded NUL would pass.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// One malformed message fails the whole list, and with it the session.
Result<std::vector<StoredMessage>> read_messages(const json::Json& v) {
    if (!v.is_array()) return fail(record::invalid_type(v, "a sequence"));
    std::vector<StoredMessage> out;
    out.reserve(v.size());
    for (const auto& m : v) {
        auto r = record::Reader::open(m, "StoredMessage", {"role", "content"});
        if (!r) return fail(r.error());
        auto role = r->string("role");
        if (!role) return fail(role.error());
        auto content = r->string("content");
        if (!content) return fail(content.error());
        out.push_back({std::move(*role), std::move(*content)});
    }
    return out;
}

// All eight fields are required. For a record stored as an array the order of the names is the
// index of each value, so reordering them would read values into the wrong fields.
Result<StoredSession> read_session(const json::Json& v) {
    auto r = record::Reader::open(
        v, "StoredSession", {"id", "workspace", "created_at", "updated_at", "turns", "tokens_saved", "preview", "messages"});
    if (!r) return fail(r.error());
    StoredSession s;
    auto id = r->string("id");
    if (!id) return fail(id.error());
    s.id = std::move(*id);
    auto ws = r->string("workspace");
    if (!ws) return fail(ws.error());
    s.workspace = std::move(*ws);
    auto created = r->u64("created_at");
    if (!created) return fail(created.error());
    s.created_at = *created;
    auto updated = r->u64("updated_at");
    if (!updated) return fail(updated.error());
    s.updated_at = *updated;
    auto turns = r->u64("turns", UINT64_MAX, "usize");
    if (!turns) return fail(turns.error());
    s.turns = *turns;
    auto saved = r->u64("tokens_saved", UINT64_MAX, "usize");
    if (!saved) return fail(saved.error());
    s.tokens_saved = *saved;
    auto preview = r->string("preview");
    if (!preview) return fail(preview.error());
    s.preview = std::move(*preview);
    auto msgs = r->require("messages");
    if (!msgs) return fail(msgs.error());
    auto messages = read_messages(**msgs);
    if (!messages) return fail(messages.error());
    s.messages = std::move(*messages);
    return s;
}

// What counting needs from a session file: the number of messages stands in for their contents.
struct CountEntry {
    std::string workspace;
    uint64_t turns = 0;
    size_t messages = 0;
};

// More lenient than read_session: workspace alone is required, absent turns or messages stay 0,
// and the messages themselves are not checked. A file with a malformed message can therefore be
// counted yet be missing from the list.
Result<CountEntry> read_count_entry(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    auto r = record::Reader::open(*doc, "SessionCountEntry", {"workspace", "turns", "messages"}, 1);
    if (!r) return fail(r.error());
    CountEntry e;
    auto ws = r->string("workspace");
    if (!ws) return fail(ws.error());
    e.workspace = std::move(*ws);
    if (const auto* t = r->find("turns")) {
        auto n = record::as_u64(*t, UINT64_MAX, "usize");
        if (!n) return fail(n.error());
        e.turns = *n;
    }
    if (const auto* m = r->find("messages")) {
        if (!m->is_array()) return fail(record::invalid_type(*m, "a sequence"));
        e.messages = m->size();
    }
    return e;
}

// The canonical text of a workspace path, or none when it cannot be resolved.
std::optional<std::string> canonical_text(std::string_view path) {
    // canonical needs the path to exist, so a workspace that has since been deleted gives none and
    // callers fall back on comparing the text.
    std::error_code ec;
    auto c = stdfs::canonical(stdfs::path(std::string(path)), ec);
    if (ec) return std::nullopt;
    return utf8::lossy(c.string());
}

// Files of the folder that may be session files, in listing order, with their
// text. Hidden names (leftover temporary files) and other extensions are left out.
template <typename Visit>
void walk_session_files(const stdfs::path& dir, Visit&& visit) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) return;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        std::error_code fe;
        if (!entry.is_regular_file(fe) || fe) continue;
        std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        size_t dot = name.rfind('.');
        // The last extension decides, in exact case: "a.json" is visited, "a.json.bak" and
        // "a.JSON" are not.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        auto text = fs::read_regular_file(entry.path(), fs::kStateFileCap);
        if (!text || !utf8::is_valid(*text)) continue;
        visit(*text);
    }
}

}  // namespace

stdfs::path sessions_dir() { return state_dir() / "sessions"; }

// Nothing is written until the session is saved. Both times and the id share one clock reading:
// created_at 1700000000 with low_nanos 42 gives "zvl_sess_1700000000_42".
StoredSession new_stored_session(std::string_view workspace) {
    StoredSession s;
    s.created_at = s.updated_at = unix_seconds();
    s.id = fmt::format("zvl_sess_{}_{}", s.created_at, low_nanos());
    s.workspace = std::string(workspace);
    s.preview = "New session";
    return s;
}

// Writes the contents as they are; masking is done by save_session_in beforehand. The ordered JSON
// type keeps the keys in the order they are set here.
std::string session_to_json(const StoredSession& session) {
    json::OrderedJson j;
    j["id"] = session.id;
    j["workspace"] = session.workspace;
    j["created_at"] = session.created_at;
    j["updated_at"] = session.updated_at;
    j["turns"] = session.turns;
    j["tokens_saved"] = session.tokens_saved;
    j["preview"] = session.preview;
    // Set up front so that a session without messages is written as [] and not null, which
    // read_messages would refuse.
    j["messages"] = json::OrderedJson::array();
    for (const auto& m : session.messages) {
        json::OrderedJson msg;
        msg["role"] = m.role;
        msg["content"] = m.content;
        j["messages"].push_back(std::move(msg));
    }
    return json::dump_pretty(j);
}

Result<StoredSession> parse_stored_session(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return fail(doc.error());
    return read_session(*doc);
}

Status save_session(const StoredSession& session) { return save_session_in(sessions_dir(), session); }

Status save_session_in(const stdfs::path& dir, const StoredSession& session) {
    if (!safe_id(session.id)) return fail(ErrorKind::InvalidData, fmt::format("Invalid session id `{}`", session.id));
    BW_TRY(ensure_private_dir(dir));

    // Masking works on a copy, so the caller's live session keeps its original text. Preview and
    // message contents are masked; id, workspace and roles are stored as given. So is updated_at,
    // and the pruning below ranks by it, the session just written included.
    StoredSession copy = session;
    copy.preview = redact_secrets(copy.preview);
    for (auto& m : copy.messages) m.content = redact_secrets(m.content);
    BW_TRY(fs::atomic_write(dir / (session.id + ".json"), session_to_json(copy), fs::kPrivateMode));

    // Retention: the 50 newest sessions of this workspace, none older than 30 days.
    auto sessions = list_sessions_in_dir(dir, session.workspace);
    uint64_t now = unix_seconds();
    // The list comes newest first, so pos is the rank: positions 0 to 49 may stay, 50 and up go.
    // Age applies at any rank, so a session of 2,600,000 seconds is removed even at position 0.
    for (size_t pos = 0; pos < sessions.size(); ++pos) {
        const auto& s = sessions[pos];
        // A time in the future, as after the clock was set back, counts as age 0; plain unsigned
        // subtraction would wrap to a huge age and delete the session.
        uint64_t age = now > s.updated_at ? now - s.updated_at : 0;
        if (pos < kKeepNewest && age <= kMaxAgeSeconds) continue;
        // This id was read from a file's contents, not from its name, so it is checked before it
        // becomes part of a path to delete.
        if (!safe_id(s.id)) continue;
        // The new session is already on disk, so a failed removal does not fail the save.
        std::error_code ec;
        stdfs::remove(dir / (s.id + ".json"), ec);
    }
    return {};
}

Result<StoredSession> load_session(std::string_view id) { return load_session_in(sessions_dir(), id); }

Result<StoredSession> load_session_in(const stdfs::path& dir, std::string_view id) {
    // Accepts a file name as well as an id: " abc.json.json " becomes "abc". Errors still quote
    // the id as it was given.
    std::string_view stem = utf8::trim(id);
    while (stem.size() >= 5 && stem.substr(stem.size() - 5) == ".json") stem.remove_suffix(5);
    auto not_found = [&] {
        return fail(ErrorKind::NotFound, fmt::format("Session `{}` not found in state store", id));
    };
    if (!safe_id(stem)) return not_found();
    stdfs::path path = dir / (std::string(stem) + ".json");
    std::error_code ec;
    (void)stdfs::status(path, ec);
    // A missing file sets ec as well, and other status failures are also told as not found. Errors
    // from the read that follows keep their own kind.
    if (ec) return not_found();
    BW_ASSIGN_OR_RETURN(std::string text, fs::read_regular_file(path, fs::kStateFileCap));
    if (!utf8::is_valid(text)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    auto session = parse_stored_session(text);
    if (!session) return fail(ErrorKind::InvalidData, session.error().message());
    return std::move(*session);
}

void remove_leftover_temp_files(const stdfs::path& dir, const std::function<bool(std::string_view)>& is_leftover) {
    // A save in flight in another live session holds its file's lock: only
    // files whose writer is gone go.
    fs::remove_abandoned_files(dir, [&](std::string_view name) { return utf8::is_valid(name) && is_leftover(name); });
}

// Here given is the path as the caller wrote it and wanted its canonical text. Plain comparison
// comes first, which spares a disk lookup and still matches a workspace that no longer exists;
// after that a stored symlink to /srv/app matches a wanted "/srv/app".
bool workspace_matches(std::string_view stored, std::string_view given, std::string_view wanted) {
    if (stored == wanted || stored == given) return true;
    auto resolved = canonical_text(stored);
    return resolved && *resolved == wanted;
}

std::vector<StoredSession> list_sessions(std::string_view workspace) {
    return list_sessions_in_dir(sessions_dir(), workspace);
}

std::vector<StoredSession> list_sessions_in_dir(const stdfs::path& dir, std::string_view workspace) {
    // Resolved once before the walk instead of for each file; an unresolvable path is compared as
    // written.
    std::string wanted = canonical_text(workspace).value_or(std::string(workspace));
    std::vector<StoredSession> out;
    walk_session_files(dir, [&](const std::string& text) {
        auto s = parse_stored_session(text);
        if (s && workspace_matches(s->workspace, workspace, wanted)) out.push_back(std::move(*s));
    });
    // save_session_in relies on this newest-first order for its pruning. Sessions with equal times
    // keep the folder's listing order.
    std::stable_sort(out.begin(), out.end(),
                     [](const StoredSession& a, const StoredSession& b) { return a.updated_at > b.updated_at; });
    return out;
}

size_t count_workspace_sessions(std::string_view workspace) {
    return count_workspace_sessions_in(sessions_dir(), workspace);
}

size_t count_workspace_sessions_in(const stdfs::path& dir, std::string_view workspace) {
    std::string wanted = canonical_text(workspace).value_or(std::string(workspace));
    size_t count = 0;
    walk_session_files(dir, [&](const std::string& text) {
        auto e = read_count_entry(text);
        // Sessions with neither turns nor messages are not counted, though list_sessions_in_dir
        // returns them. The workspace test comes last because it may have to resolve a path on
        // disk.
        if (e && (e->turns != 0 || e->messages != 0) && workspace_matches(e->workspace, workspace, wanted)) ++count;
    });
    return count;
}

}  // namespace brenwick
