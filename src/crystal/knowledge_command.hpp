#pragma once
// `brenwick knowledge export|import|search|sync`: the local knowledge bank
// (crystals in missions.db), .kpack files, and the gateway's knowledge bank.
//
// Promises: prints only on success (to `out`, each line ending in "\n");
// every failure is returned as an error and imports nothing (imports run in
// one transaction); a pack whose checksum does not verify is refused; sync
// requests have connect, read and overall time-outs.
//
// Outside text: titles, topics and ids from packs and the gateway are printed
// through text::terminal_safe, and an error message (which may echo a bad pack
// or reply) is returned with its secrets masked and its control characters
// neutralised.
//
// Cancellation: when `stop` is triggered the command stops at the next
// check, the open import transaction is rolled back, no output file is left
// half-written, nothing is printed and the error has kind Cancelled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace brenwick {
namespace knowledge {

struct Export {
    std::string out;
    std::optional<std::string> topic;
    uint64_t limit = 500;
};
struct Import {
    std::string input;
};
struct Search {
    std::string query;
    uint64_t limit = 10;
};
struct Sync {
    std::string gateway;  // base URL; the command line fills in the hosted default
};

using Command = std::variant<Export, Import, Search, Sync>;

// Time-outs of the two sync requests.
struct SyncTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds read{std::chrono::seconds(30)};
    std::chrono::milliseconds total{std::chrono::seconds(120)};
};

}  // namespace knowledge

Status run_knowledge_command(const std::filesystem::path& workspace, const knowledge::Command& command,
                             std::ostream& out, const knowledge::SyncTimeouts& timeouts = {},
                             std::stop_token stop = {});
// The same as run from the command line: printing to standard output and
// stopped by Ctrl+C.
Status run_knowledge_command(const std::filesystem::path& workspace, const knowledge::Command& command);

}  // namespace brenwick
