#pragma once
// The self-update: `brenwick update` (and /update) and the background check
// at the start of an interactive session.
//
// What gets installed has passed three checks: the published SHA-256, the
// release signature (release.hpp), and the candidate itself run with
// --version, which must report exactly the announced latest version and be
// newer than the running one. `--force` lifts only the last comparison (a
// deliberate reinstall); a candidate that does not run is always refused.
//
// Threads: `run_update_command` runs on the caller's thread and honours its
// stop token at every request; the swap itself is not interrupted once begun.
// `spawn_background_update_check` starts one detached thread that touches only
// leaked process-wide state (the notice slot, the swap lock).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error.hpp"

namespace brenwick::updater {

namespace stdfs = std::filesystem;

// Where the latest version is announced.
struct VersionSources {
    std::string gateway_health_url;  // built-in gateway + "/health", never the user's gateway
    std::string npm_latest_url;      // public npm registry + "/brenwick/latest"
};
VersionSources default_version_sources();

// "brenwick-updater/<version>", sent with every request of the self-update.
std::string update_user_agent();

inline constexpr std::string_view kNoVersionText = "Failed to query remote version from repository endpoints";

// Asks the gateway, then the npm registry; the first usable answer wins.
// Version texts longer than 64 bytes count as no answer.
Result<std::string> fetch_latest_version(const http::HttpClient& client, const VersionSources& sources,
                                         std::stop_token stop = {});

// Everything one run works with. `default_update_plan` fills it from the build
// and the running system; tests point it elsewhere.
struct UpdatePlan {
    std::string current_version;
    std::string platform_key;
    VersionSources sources;
    std::vector<std::string> mirror_urls;
    stdfs::path install_target;
    std::optional<stdfs::path> profile;  // other per-user copies refreshed after a swap
    stdfs::path stamp_path;
    std::optional<std::string> public_key;  // raw key; none: `release_public_key()`
    std::chrono::milliseconds candidate_timeout{std::chrono::seconds(20)};
};
UpdatePlan default_update_plan();

struct UpdateFlags {
    bool check = false;  // report only
    bool force = false;  // reinstall even when nothing is newer
};
// The flags of a typed "/update ..." line: "--check" and "--force" anywhere in
// a line longer than "/update"; the bare command sets neither.
UpdateFlags update_flags_from_line(std::string_view line);

// The update command with its card. Every outcome is shown in the card and
// gives success, except an interrupt (kind Cancelled; nothing installed).
// The session's /update calls this with the flags of its line.
Status run_update_command(UpdateFlags flags, std::stop_token stop = {});
Status run_update_command(const UpdatePlan& plan, UpdateFlags flags, const http::ClientOptions& client_options,
                          std::stop_token stop = {});

// Runs the written candidate with --version and applies the rules at the top.
Status check_candidate(const stdfs::path& candidate, std::string_view latest, std::string_view current, bool force,
                       std::chrono::milliseconds timeout, std::stop_token stop = {});

// ---- update stamp ------------------------------------------------------------

inline constexpr std::uint64_t kCheckIntervalSeconds = 10'800;
// After a failed version query the stamp is set back so the next try comes
// this much sooner than a full interval.
inline constexpr std::uint64_t kRetryBackdateSeconds = 9'900;

// `state_dir()/last_auto_update_check`.
stdfs::path update_stamp_path();
// Creates the missing folders, then writes `now` in decimal digits. Failures ignored.
void write_update_stamp(const stdfs::path& path, std::uint64_t now);
// Due unless the stamp holds a time 0 to 10,799 seconds before `now`.
bool update_check_due(const stdfs::path& stamp_path, std::uint64_t now);

// ---- background check --------------------------------------------------------

struct AutoUpdateContext {
    std::string platform_key;
    stdfs::path stamp_path;
    std::uint64_t now = 0;
};

// What the gate looks at, so the rule can be tested without a terminal.
struct GateInputs {
    bool stdin_tty = false;
    bool stdout_tty = false;
    bool no_auto_update = false;  // BRENWICK_NO_AUTO_UPDATE present
    bool auto_updated = false;    // BRENWICK_AUTO_UPDATED present
    bool ci = false;              // CI present
    std::optional<stdfs::path> executable;
};
GateInputs current_gate_inputs();
// The context when a check may run now (the stamp says it is due), else none.
std::optional<AutoUpdateContext> auto_update_gate(const GateInputs& inputs, const stdfs::path& stamp_path,
                                                  std::uint64_t now);
std::optional<AutoUpdateContext> auto_update_gate();

// The session loop calls this once when an interactive session begins (not
// under --quiet or --json). Returns at once; the work runs detached.
void spawn_background_update_check();

// One background check with the given plan: version query and checksum
// comparison on `quick`, download on `download`. Silent; leaves a notice when
// it installed something or found a newer release it could not put in place.
void run_background_update(const UpdatePlan& plan, std::uint64_t now, const http::ClientOptions& quick,
                           const http::ClientOptions& download, std::stop_token stop = {});

// The notice slot the line loop reads after each input line.
void set_pending_update_notice(std::string text);
std::optional<std::string> take_pending_update_notice();
std::string background_install_notice(std::string_view latest);

}  // namespace brenwick::updater
