/*
 * Runs the four knowledge commands against the crystal store. run_knowledge_command opens the
 * store and dispatches on the command's type; the chosen run_ function does its work through the
 * crystal table and prints its result as the last step. Export and import go through a checksummed
 * pack file, while sync pushes local crystals to a gateway before it pulls and imports. Errors of
 * the run_ functions travel back raw to the dispatcher, which masks their text.
 */
#include "crystal/knowledge_command.hpp"

#include <fmt/format.h>

#include <iostream>
#include <ostream>

#include "crystal/crystal_table.hpp"
#include "crystal/knowledge_pack.hpp"
#include "http/client.hpp"
#include "platform/signals.hpp"
#include "quillstrip/redact.hpp"
#include "session_store/state.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"

namespace brenwick {
namespace {

Status interrupted() { return fail(ErrorKind::Cancelled, "Interrupted"); }

// Outside text as shown on the terminal: secrets masked, controls neutralised.
std::string shown(std::string_view outside) { return text::terminal_safe(quillstrip::redacted(outside)); }

// The same for every line of an error report, keeping its kind and causes.
Error shown_error(const Error& e) {
    // The chain is rebuilt from the inside out, because context() wraps what is already there.
    // With causes a, b, c it starts from c, adds b, then a, and the message last; with a single
    // cause the loop does not run.
    const auto& causes = e.causes();
    if (causes.empty()) return Error(e.kind(), shown(e.message()));
    Error out(e.kind(), shown(causes.back()));
    for (size_t i = causes.size() - 1; i-- > 0;) out = std::move(out).context(shown(causes[i]));
    return std::move(out).context(shown(e.message()));
}

std::vector<KnowledgeEntry> to_entries(std::vector<Crystal> crystals) {
    std::vector<KnowledgeEntry> entries;
    entries.reserve(crystals.size());
    // No bytecode is set, so packs and pushes made from local crystals leave out skb_bytecode_hex.
    for (auto& [seed, payload] : crystals) entries.push_back({std::move(seed), std::move(payload), std::nullopt});
    return entries;
}

std::vector<Crystal> to_crystals(std::vector<KnowledgeEntry> entries) {
    std::vector<Crystal> crystals;
    crystals.reserve(entries.size());
    // Bytecode never travels into the local store.
    for (auto& e : entries) crystals.emplace_back(std::move(e.seed), std::move(e.payload));
    return crystals;
}

Status run_export(const MissionStore& db, const knowledge::Export& cmd, std::ostream& out, std::stop_token stop) {
    auto crystals = list_recent_crystals(db, cmd.topic, cmd.limit);
    // Looks at stop before the query result, so an interrupted query is reported as Cancelled and
    // not as a store error.
    if (stop.stop_requested()) return interrupted();
    if (!crystals) return fail(crystals.error());
    KnowledgePack pack = new_knowledge_pack(to_entries(std::move(*crystals)));
    std::string text = knowledge_pack_to_json(pack);
    // The pack is written whole or not at all; once it is in place the
    // export has happened.
    if (stop.stop_requested()) return interrupted();
    if (auto w = fs::atomic_write(cmd.out, text); !w) return w;
    out << fmt::format("Exported {} crystal(s) to {} (sha256: {})\n", pack.entries.size(), cmd.out,
                       pack.checksum_sha256);
    return {};
}

// The checksum is verified before any crystal is written, and import_crystals is all or nothing,
// so a refused or failed pack leaves the table unchanged.
Status run_import(const MissionStore& db, const knowledge::Import& cmd, std::ostream& out, std::stop_token stop) {
    auto text = fs::read_regular_file(cmd.input, fs::kInputFileCap);
    if (!text) return fail(text.error());
    auto pack = parse_knowledge_pack(*text);
    if (!pack) return fail(pack.error());
    if (!verify_knowledge_pack_checksum(*pack))
        return fail(fmt::format("KnowledgePack checksum verification failed for {}", cmd.input));
    if (stop.stop_requested()) return interrupted();
    auto counts = import_crystals(db, to_crystals(std::move(pack->entries)), stop);
    if (!counts) return fail(counts.error());
    out << fmt::format("Imported {} crystal(s) ({} skipped as duplicates) from {}\n", counts->first, counts->second,
                       cmd.input);
    return {};
}

Status run_search(const MissionStore& db, const knowledge::Search& cmd, std::ostream& out) {
    auto found = search_crystals(db, cmd.query, cmd.limit);
    if (!found) return fail(found.error());
    if (found->empty()) {
        out << fmt::format("No crystals matched '{}'.\n", cmd.query);
        return {};
    }
    for (const auto& [seed, payload] : *found) {
        out << fmt::format("[{}] ({},{},{}) {} \u2014 {}\n", text::terminal_safe(seed.topic), seed.coordinates[0],
                           seed.coordinates[1], seed.coordinates[2], text::terminal_safe(payload.title),
                           text::terminal_safe(seed.seed_id));
    }
    return {};
}

// The push comes first and is not undone: if the pull or the import then fails, the gateway has
// already received the local crystals, while the local table stays as it was.
Status run_sync(const MissionStore& db, const knowledge::Sync& cmd, std::ostream& out,
                const knowledge::SyncTimeouts& timeouts, std::stop_token stop) {
    // At most the 500 newest crystals, of any topic, are pushed.
    auto local = list_recent_crystals(db, std::nullopt, 500);
    if (!local) return fail(local.error());
    json::OrderedJson body;
    // Set before the loop so that an empty store still sends an entries key, with an empty array.
    body["entries"] = json::OrderedJson::array();
    for (const auto& e : to_entries(std::move(*local))) body["entries"].push_back(entry_to_json(e));

    http::ClientOptions options;
    options.connect_timeout = timeouts.connect;
    options.read_timeout = timeouts.read;
    options.total_timeout = timeouts.total;
    options.max_body_bytes = http::kBulkReplyLimit;
    http::HttpClient client(options);
    // Trailing slashes are stripped so that the paths below join with one slash: host// and host
    // both give host/api/knowledge/push.
    std::string base = cmd.gateway;
    while (!base.empty() && base.back() == '/') base.pop_back();

    auto push =
        client.post(base + "/api/knowledge/push", {{"Content-Type", "application/json"}}, json::dump(body), stop);
    if (stop.stop_requested()) return interrupted();
    if (!push) return fail(push.error());
    if (push->status < 200 || push->status > 299) return fail(fmt::format("L3 push failed: HTTP {}", push->status));

    auto pull = client.get(base + "/api/knowledge/pull", {}, stop);
    if (stop.stop_requested()) return interrupted();
    if (!pull) return fail(pull.error());
    auto doc = json::parse_strict(pull->body);
    if (!doc) return fail(doc.error());
    std::vector<KnowledgeEntry> pulled;
    // An object with no entries key, or with null there, counts as nothing pulled and leads to an
    // import of zero crystals; a reply that is not an object is an error.
    if (doc->is_object()) {
        auto it = doc->find("entries");
        if (it != doc->end() && !it->is_null()) {
            auto entries = entries_from_json(*it);
            if (!entries) return fail(entries.error());
            pulled = std::move(*entries);
        }
    } else {
        return fail(fmt::format("invalid type: {}, expected a knowledge pull reply", doc->type_name()));
    }
    // Crystals that came from this store and return in the pull are found by seed_id and counted
    // as already present.
    auto counts = import_crystals(db, to_crystals(std::move(pulled)), stop);
    if (!counts) return fail(counts.error());
    out << fmt::format("Synced with {}: pulled {} new crystal(s) ({} already present).\n", cmd.gateway, counts->first,
                       counts->second);
    return {};
}

}  // namespace

Status run_knowledge_command(const std::filesystem::path& /*workspace*/, const knowledge::Command& command,
                             std::ostream& out, const knowledge::SyncTimeouts& timeouts, std::stop_token stop) {
    StoreOpenOptions options;
    options.stop = stop;
    options.allow_fallback = !std::holds_alternative<knowledge::Import>(command);
    auto db = open_state_db(options);
    if (!db) {
        if (stop.stop_requested()) return interrupted();
        return fail(db.error().kind(), fmt::format("Failed to open MissionStore: {}", db.error().message()));
    }
    // Each command type needs its own branch: the lambda has no return after the last one.
    Status done = std::visit(
        [&](const auto& cmd) -> Status {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, knowledge::Export>) return run_export(*db, cmd, out, stop);
            if constexpr (std::is_same_v<T, knowledge::Import>) return run_import(*db, cmd, out, stop);
            if constexpr (std::is_same_v<T, knowledge::Search>) return run_search(*db, cmd, out);
            if constexpr (std::is_same_v<T, knowledge::Sync>) return run_sync(*db, cmd, out, timeouts, stop);
        },
        command);
    if (done) return done;
    // Masking happens here for all four commands, so a new run_ function can return its errors as
    // they are.
    return fail(shown_error(done.error()));
}

// The empty braces select the default time-outs. The flush pushes out buffered text before the
// caller acts on the status.
Status run_knowledge_command(const std::filesystem::path& workspace, const knowledge::Command& command) {
    Status s = run_knowledge_command(workspace, command, std::cout, {}, platform::CtrlC::token());
    std::cout.flush();
    return s;
}

}  // namespace brenwick
