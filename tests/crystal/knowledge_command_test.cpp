/*
 * Runs the export, import, search and sync commands from end to end and checks both the returned
 * status and the exact text printed. run() collects the two, seed_store() and write_pack() prepare
 * the database and pack files, and FakeGateway answers sync requests over loopback from a thread
 * of its own. open_state_db() takes no path, so a test creates its IsolatedState before touching
 * the store; a second one created later in the same test stands for a new, empty store. The last
 * test calls the command directly, because it also needs to pass a stop token.
 */
#include "crystal/knowledge_command.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "crystal/crystal_table.hpp"
#include "crystal/knowledge_pack.hpp"
#include "session_store/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"

namespace brenwick {
namespace {

using testing::IsolatedState;
namespace stdfs = std::filesystem;

struct Run {
    Status status;
    std::string out;
};

// The printed text is returned on failure too, so a test can check that a refused command printed
// nothing.
Run run(const knowledge::Command& cmd, const knowledge::SyncTimeouts& timeouts = {}) {
    std::ostringstream out;
    Status s = run_knowledge_command(".", cmd, out, timeouts);
    return {std::move(s), out.str()};
}

// Times start at 100 and rise by one per title, so the last title is the newest. A failed ASSERT
// only leaves this helper; the calling test carries on.
void seed_store(const std::vector<std::string>& titles) {
    auto db = open_state_db();
    ASSERT_TRUE(db);
    uint64_t t = 100;
    for (const auto& title : titles) {
        auto [seed, payload] = crystallize_text("notes", title, std::nullopt, "text about " + title);
        seed.created_at = t++;
        ASSERT_TRUE(upsert_crystal(*db, seed, payload));
    }
}

// Loopback fake of the gateway's knowledge bank.
class FakeGateway {
public:
    // Both handlers are registered before the server starts listening. They run on the server's
    // threads, so they take mu_ before touching the recorded requests or the prepared replies.
    FakeGateway() {
        server_.Post("/api/knowledge/push", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            pushed_.push_back(req.body);
            content_type_ = req.get_header_value("Content-Type");
            res.status = push_status_;
            res.set_content("{}", "application/json");
        });
        server_.Get("/api/knowledge/pull", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            ++pulls_;
            res.set_content(pull_body_, "application/json");
        });
        // Binding happens here and not in the thread, so the port is known and url() is usable as
        // soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ::brenwick::testing::await_accept_loop(server_);
    }
    // stop() has to come first: it makes listen_after_bind() return, and without that join() would
    // wait forever. Skipping join() would terminate the program when the thread object is
    // destroyed.
    ~FakeGateway() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Tests read and set these fields without the lock, which works because they do so between
    // commands, when no request is being handled.
    int push_status_ = 200;
    std::string pull_body_ = "{}";
    std::vector<std::string> pushed_;
    std::string content_type_;
    int pulls_ = 0;
    std::mutex mu_;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(KnowledgeCommand, ExportImportRoundTrip) {
    IsolatedState state;
    std::string pack_path = (state.root() / "empty.kpack").string();
    // Exporting an empty store succeeds and writes a valid pack, and the checksum printed has to
    // equal the one inside the file.
    auto empty = run(knowledge::Export{pack_path, std::nullopt, 500});
    ASSERT_TRUE(empty.status) << empty.status.error().message();
    auto empty_pack = parse_knowledge_pack(fs::read_regular_file(pack_path, fs::kInputFileCap).value());
    ASSERT_TRUE(empty_pack);
    EXPECT_EQ(empty.out, "Exported 0 crystal(s) to " + pack_path + " (sha256: " + empty_pack->checksum_sha256 + ")\n");

    seed_store({"first", "second", "third"});
    std::string path = (state.root() / "a.kpack").string();
    // With a limit of 2 out of three crystals, the oldest one, "first", is left out.
    auto exported = run(knowledge::Export{path, std::nullopt, 2});
    ASSERT_TRUE(exported.status);
    auto pack = parse_knowledge_pack(fs::read_regular_file(path, fs::kInputFileCap).value());
    ASSERT_TRUE(pack);
    ASSERT_EQ(pack->entries.size(), 2u);
    EXPECT_EQ(pack->entries[0].payload.title, "third");  // newest first

    // Importing into the store the pack came from finds both crystals there already, and that
    // counts as success.
    auto again = run(knowledge::Import{path});
    ASSERT_TRUE(again.status);
    EXPECT_EQ(again.out, "Imported 0 crystal(s) (2 skipped as duplicates) from " + path + "\n");

    IsolatedState other;  // a second machine
    // The pack lies under the first state's root, and that state is still in scope, so the file
    // can be read while the second store is in use.
    auto fresh = run(knowledge::Import{path});
    ASSERT_TRUE(fresh.status) << fresh.status.error().message();
    EXPECT_EQ(fresh.out, "Imported 2 crystal(s) (0 skipped as duplicates) from " + path + "\n");
    EXPECT_EQ(run(knowledge::Import{path}).out, "Imported 0 crystal(s) (2 skipped as duplicates) from " + path + "\n");
}

TEST(KnowledgeCommand, TamperedPackIsRefusedAndImportsNothing) {
    IsolatedState state;
    seed_store({"first"});
    std::string path = (state.root() / "a.kpack").string();
    ASSERT_TRUE(run(knowledge::Export{path, std::nullopt, 500}).status);
    std::string text = fs::read_regular_file(path, fs::kInputFileCap).value();
    // The search includes the quotes, so it finds the title and not the content "text about
    // first". The 7 replaced below is the length of the word with both quotes.
    size_t at = text.find("\"first\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "\"forged\"");
    // The temporary stream is destroyed at the end of this statement, so the altered pack is
    // flushed and closed before the import reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

    // The import goes into an empty store, so any row found afterwards could only have come from
    // the forged pack.
    IsolatedState other;
    auto r = run(knowledge::Import{path});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "KnowledgePack checksum verification failed for " + path);
    EXPECT_EQ(r.out, "");
    auto db = open_state_db();
    ASSERT_TRUE(db);
    EXPECT_TRUE(list_recent_crystals(*db, std::nullopt, 10)->empty());

    auto missing = run(knowledge::Import{(state.root() / "nope.kpack").string()});
    EXPECT_FALSE(missing.status);
}

TEST(KnowledgeCommand, SearchLines) {
    IsolatedState state;
    // A search without hits is a success with its own message, not an error.
    auto none = run(knowledge::Search{"nothing", 10});
    ASSERT_TRUE(none.status);
    EXPECT_EQ(none.out, "No crystals matched 'nothing'.\n");
    seed_store({"Cache layer"});
    auto db = open_state_db();
    // The coordinates and the seed id are derived from the hash, so the expected line is built
    // from the stored crystal instead of being written out.
    auto c = list_recent_crystals(*db, std::nullopt, 1).value().at(0);
    auto hit = run(knowledge::Search{"cache", 10});
    ASSERT_TRUE(hit.status);
    EXPECT_EQ(hit.out, "[notes] (" + std::to_string(c.first.coordinates[0]) + "," +
                           std::to_string(c.first.coordinates[1]) + "," + std::to_string(c.first.coordinates[2]) +
                           ") Cache layer \u2014 " + c.first.seed_id + "\n");
}

TEST(KnowledgeCommand, SyncPushesThenPullsAndImports) {
    IsolatedState state;
    seed_store({"local"});
    FakeGateway gw;
    auto remote = crystallize_text("remote", "pulled", std::nullopt, "from the bank");
    json::OrderedJson reply;
    reply["entries"] = json::OrderedJson::array({entry_to_json({remote.first, remote.second, std::string("ab")})});
    gw.pull_body_ = json::dump(reply);

    // The extra slashes must not end up in the request path, yet the message repeats the address
    // just as it was given.
    std::string gateway = gw.url() + "//";
    auto r = run(knowledge::Sync{gateway});
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.out, "Synced with " + gateway + ": pulled 1 new crystal(s) (0 already present).\n");
    ASSERT_EQ(gw.pushed_.size(), 1u);
    EXPECT_EQ(gw.content_type_, "application/json");
    auto pushed = json::Json::parse(gw.pushed_[0]);
    // Only the local crystal is in the push, because the push is sent before the pulled one is
    // imported.
    ASSERT_EQ(pushed["entries"].size(), 1u);
    EXPECT_EQ(pushed["entries"][0]["payload"]["title"], "local");
    // An entry without bytecode leaves the key out altogether instead of writing null.
    EXPECT_FALSE(pushed["entries"][0].contains("skb_bytecode_hex"));

    auto second = run(knowledge::Sync{gw.url()});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.out, "Synced with " + gw.url() + ": pulled 0 new crystal(s) (1 already present).\n");

    // A reply without entries counts as an empty pull, while a body that is not JSON, as below,
    // fails the command.
    gw.pull_body_ = R"({"other": 1})";
    EXPECT_EQ(run(knowledge::Sync{gw.url()}).out,
              "Synced with " + gw.url() + ": pulled 0 new crystal(s) (0 already present).\n");
    gw.pull_body_ = "not json";
    EXPECT_FALSE(run(knowledge::Sync{gw.url()}).status);
}

TEST(KnowledgeCommand, FailedPushStopsBeforePull) {
    IsolatedState state;
    FakeGateway gw;
    gw.push_status_ = 401;
    // The store is empty here, and the push is attempted all the same.
    auto r = run(knowledge::Sync{gw.url()});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "L3 push failed: HTTP 401");
    EXPECT_EQ(gw.pulls_, 0);
}

TEST(KnowledgeCommand, SilentGatewayTimesOut) {
    IsolatedState state;
    // Accepts connections (through the kernel backlog) but never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    // The port stays zero from the initialiser, so the kernel picks a free one at bind;
    // getsockname then reports it in network byte order, hence the ntohs below.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    // getsockname reads the buffer size from len before writing the real length back, so it must
    // be set first.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Short limits replace the defaults, so the test ends within seconds.
    knowledge::SyncTimeouts quick{std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(3)};
    // The result is kept and the socket closed before anything is checked, since a failing ASSERT
    // returns at once and would leave the descriptor open.
    auto r = run(knowledge::Sync{url}, quick);
    ::close(fd);
    ASSERT_FALSE(r.status);
    EXPECT_NE(r.status.error().message().find("timed out"), std::string::npos) << r.status.error().message();
}

// Builds the file through new_knowledge_pack(), so its checksum holds and an import gets past that
// check. The crystals are taken by value, which lets the loop move them out without touching the
// caller's copies. A failed write is reported with EXPECT, as ASSERT cannot be used in a function
// that returns a value.
std::string write_pack(const stdfs::path& path, std::vector<Crystal> crystals) {
    std::vector<KnowledgeEntry> entries;
    for (auto& [seed, payload] : crystals) entries.push_back({std::move(seed), std::move(payload), std::nullopt});
    EXPECT_TRUE(fs::atomic_write(path, knowledge_pack_to_json(new_knowledge_pack(std::move(entries)))));
    return path.string();
}

TEST(KnowledgeCommand, DeeplyNestedFixRecordFactIsKeptAsText) {
    IsolatedState state;
    // Deep enough that a reader which calls itself once per bracket could run out of stack.
    constexpr size_t kDepth = 120'000;
    std::string fact = std::string(kFixRecordFactPrefix) + "{\"a\":" + std::string(kDepth, '[') +
                       std::string(kDepth, ']') + "}";
    auto c = crystallize_text("notes", "deep", std::nullopt, "text");
    // The facts are set after the crystal is built, so they reach the pack as written and do not
    // pass through the extraction of facts from text. The second one is shallow and holds a
    // password.
    c.second.verified_facts = {fact, std::string(kFixRecordFactPrefix) + R"({"k":"password=hunter2hunter2"})"};
    std::string path = write_pack(state.root() / "deep.kpack", {c});

    auto r = run(knowledge::Import{path});
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.out, "Imported 1 crystal(s) (0 skipped as duplicates) from " + path + "\n");
    auto db = open_state_db();
    auto stored = list_recent_crystals(*db, std::nullopt, 1).value().at(0).second.verified_facts;
    ASSERT_EQ(stored.size(), 2u);
    // The deep fact comes back byte for byte. The shallow one below is masked inside its string
    // value only, so its closing quote and brace survive and it is still valid JSON.
    EXPECT_EQ(stored[0], fact);
    EXPECT_EQ(stored[1], std::string(kFixRecordFactPrefix) + R"({"k":"password=[API_KEY_REDACTED]"})");
}

TEST(KnowledgeCommand, OutsideTextIsNeutralisedAndErrorsMasked) {
    IsolatedState state;
    // The topic carries a terminal sequence that sets the window title, and the title one that
    // clears the screen, followed by a carriage return. Printed raw, they would act on the user's
    // terminal; the search has to drop the control characters and still show the readable part.
    auto c = crystallize_text("notes\x1b]0;owned\x07", "title\x1b[2J\r", std::nullopt, "cache text");
    auto db = open_state_db();
    ASSERT_TRUE(upsert_crystal(*db, c.first, c.second));
    auto hit = run(knowledge::Search{"cache", 10});
    ASSERT_TRUE(hit.status);
    EXPECT_EQ(hit.out.find('\x1b'), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find('\x07'), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find('\r'), std::string::npos) << hit.out;
    EXPECT_NE(hit.out.find("title"), std::string::npos) << hit.out;

    // A pack whose bad field holds a token: the error names the type, not the token.
    const std::string token = "ghp_" + std::string(36, 'Z');
    std::string pack = knowledge_pack_to_json(new_knowledge_pack({{c.first, c.second, std::nullopt}}));
    size_t at = pack.find("\"raw_size_bytes\": ");
    ASSERT_NE(at, std::string::npos);
    // Replaces the number up to, but not including, the next comma, so the pack remains
    // well-formed JSON with one field of the wrong type. The doubled backslash writes a JSON
    // escape, which turns into a real ESC only when the pack is parsed.
    pack.replace(at, pack.find(',', at) - at, "\"raw_size_bytes\": \"" + token + "\\u001b[2J\"");
    ASSERT_TRUE(fs::atomic_write(state.root() / "bad.kpack", pack));
    auto bad = run(knowledge::Import{(state.root() / "bad.kpack").string()});
    ASSERT_FALSE(bad.status);
    const std::string message = bad.status.error().message();
    // The type error shows that parsing fails before the checksum, which no longer fits either, is
    // compared.
    EXPECT_NE(message.find("invalid type: string"), std::string::npos) << message;
    EXPECT_EQ(message.find(token), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
}

// Ctrl+C while the import waits for another writer: nothing is imported,
// nothing printed, and the outcome is a cancellation.
TEST(KnowledgeCommand, StopWhileWaitingForTheLockImportsNothing) {
    IsolatedState state;
    auto c = crystallize_text("notes", "stopped", std::nullopt, "text");
    std::string path = write_pack(state.root() / "one.kpack", {c});
    auto locker = open_state_db();
    ASSERT_TRUE(locker);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and the transaction is left open, so the
    // import on its own connection has to wait.
    ASSERT_TRUE(exec_sql(*locker, "BEGIN IMMEDIATE; DELETE FROM crystallized_seeds;"));

    // Ctrl+C once the import says on standard error that it waits for the
    // lock (or at the wait's limit).
    int notes[2];
    ASSERT_EQ(::pipe(notes), 0);
    // Standard error is redirected at the descriptor level, so the notice is caught however it is
    // written. The saved copy puts the real stream back later.
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(notes[1], STDERR_FILENO);
    ::close(notes[1]);
    std::stop_source ctrl_c;
    std::string noted;
    // The command blocks the main thread while it waits, so the stop has to come from another one.
    std::thread presses([&] {
        ::brenwick::testing::eventually([&] {
            char buf[512];
            pollfd p{notes[0], POLLIN, 0};
            // Polling for a millisecond first keeps read() from blocking when nothing has been
            // written, so the wait can still reach its limit. The text is collected in noted
            // because the notice may arrive in pieces.
            if (::poll(&p, 1, 0) == 1) {
                const ssize_t n = ::read(notes[0], buf, sizeof buf);
                if (n > 0) noted.append(buf, static_cast<size_t>(n));
            }
            return noted.find("another brenwick is writing to it (Ctrl+C stops)") != std::string::npos;
        });
        // Runs whether or not the notice was seen, so a missing notice leads to a failed check
        // below and not to an import that waits without end.
        ctrl_c.request_stop();
    });
    std::ostringstream out;
    Status s = run_knowledge_command(".", knowledge::Import{path}, out, {}, ctrl_c.get_token());
    // noted is shared without a lock, so the thread must be finished before the text is read and
    // before the pipe is closed.
    presses.join();
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(notes[0]);
    EXPECT_NE(noted.find("Waiting for "), std::string::npos) << "the import never said it waits: " << noted;
    // Ends the locker's transaction, so the listing below sees the committed state of the table.
    ASSERT_TRUE(exec_sql(*locker, "COMMIT"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrorKind::Cancelled)) << s.error().message();
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(list_recent_crystals(*locker, std::nullopt, 10)->empty());

    // An export stopped before it writes leaves no file and no temporary.
    std::stop_source stopped;
    // The stop is requested before the command starts, so no second thread or timing is involved.
    stopped.request_stop();
    std::ostringstream out2;
    stdfs::path target = state.root() / "out" / "x.kpack";
    // The directory is created beforehand so that is_empty() has something to look at; it throws
    // on a missing path. A temporary file left beside the target would make it non-empty.
    stdfs::create_directories(target.parent_path());
    Status e = run_knowledge_command(".", knowledge::Export{target.string(), std::nullopt, 10}, out2, {},
                                     stopped.get_token());
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is(ErrorKind::Cancelled));
    EXPECT_TRUE(stdfs::is_empty(target.parent_path()));
}

}  // namespace
}  // namespace brenwick
