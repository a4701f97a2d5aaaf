/*
 * Finds a newer release, downloads it and replaces the installed binary, either as a command that
 * prints a card or on a detached thread that prints nothing. Both paths work from an UpdatePlan:
 * the version comes from the gateway or else the npm registry, download_release verifies the
 * bytes, and install_update gets check_candidate as the callback that can still refuse them. The
 * thread starts only when a gate on terminals, environment, executable and stamp file lets it. It
 * leaves its outcome in a mutex-guarded slot for take_pending_update_notice. The command ignores
 * the stamp when it starts and renews it after a successful install.
 */
#include "updater/update.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/defaults.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "session_store/state.hpp"
#include "tui/box_helper.hpp"
#include "tui/style.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"
#include "util/version.hpp"

namespace brenwick::updater {

namespace {

constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
constexpr std::string_view kStampName = "last_auto_update_check";
// Longer text counts as no version, so the lookup moves on to the next source.
constexpr size_t kMaxVersionText = 64;
constexpr size_t kCandidateOutputCap = 64u << 10;

const tui::Style kBright = tui::fg(tui::palette::kBrightWhite);
const tui::Style kBrightBold = tui::bold(tui::palette::kBrightWhite);
const tui::Style kAlert = tui::bold(tui::palette::kAlertRed);
const tui::Style kMutedBold = tui::bold(tui::palette::kMutedText);

bool ok_status(int status) { return status >= 200 && status <= 299; }

// The usable version in one source's JSON document, or none.
std::optional<std::string> version_in(const http::HttpClient& client, const std::string& url, bool gateway,
                                      std::stop_token stop) {
    // A body above kMetadataCap comes back as an error and ends as "no version", just like a
    // failed request or a non-2xx status.
    auto reply = get_capped(client, url, kMetadataCap, std::move(stop));
    if (!reply || !ok_status(reply->status)) return std::nullopt;
    auto doc = json::parse(reply->body);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A gateway's cli_version wins whenever it is present, even with an unusable value:
    // {"cli_version": null, "version": "2.1.0"} yields none, not 2.1.0.
    const char* field = gateway && doc->contains("cli_version") ? "cli_version" : "version";
    auto it = doc->find(field);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty() || text.size() > kMaxVersionText || !parse_version(text)) return std::nullopt;
    // A gateway that does not know the release answers with its placeholder.
    if (gateway && text == "1.0.0") return std::nullopt;
    // Returned as the server wrote it, so callers pass it through terminal_safe before showing it.
    return text;
}

// Takes the options by value: the user agent is overwritten in the copy and the caller's options
// stay as they were.
http::HttpClient make_client(http::ClientOptions options) {
    options.user_agent = update_user_agent();
    return http::HttpClient(std::move(options));
}

std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0; the cast alone would turn -1 into 18446744073709551615.
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// The target's checksum differs from the one published for this version: a
// rebuilt release under an unchanged number. Unknown counts as no difference.
bool published_build_differs(const http::HttpClient& client, const UpdatePlan& plan, std::stop_token stop) {
    // The error_code overload does not throw on a file system error; a missing or unreadable
    // target ends as "no difference".
    std::error_code ec;
    if (!stdfs::is_regular_file(plan.install_target, ec)) return false;
    auto bytes = fs::read_regular_file(plan.install_target, kPayloadCap);
    if (!bytes) return false;
    // At most three mirrors are asked; the min keeps the end iterator inside a shorter list.
    std::vector<std::string> first_three(plan.mirror_urls.begin(),
                                         plan.mirror_urls.begin() + std::min<size_t>(3, plan.mirror_urls.size()));
    auto published = fetch_release_checksum(client, first_three, std::move(stop));
    // An exact text comparison: the published checksum arrives lower-cased, so sha256_hex has to
    // give lower-case digits as well. A stopped fetch also ends as false, which is why the caller
    // looks at the stop token afterwards.
    return published && *published != hash::sha256_hex(*bytes);
}

// A key in the plan takes precedence; the environment variable is then not consulted at all.
Result<std::string> plan_key(const UpdatePlan& plan) {
    if (plan.public_key) return *plan.public_key;
    return release_public_key();
}

// Our own source tree as the current folder: a local build is the way to a
// newer binary there.
bool in_own_source_tree() {
    std::error_code ec;
    // Relative paths, so the answer depends on the current folder. It only adds a hint after a
    // failed download.
    return stdfs::exists("src/updater/update.hpp", ec) && stdfs::exists("CMakeLists.txt", ec);
}

// The width is measured once per run, so rows and rules line up even if the terminal is resized
// meanwhile.
struct Card {
    size_t width;
    void row(std::string_view label, std::string_view value) const {
        tui::print_card_field(width, tui::paint(label, tui::dimmed()), value);
    }
    void close() const {
        tui::print_card_rule(width);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
};

Status cancelled_status() { return fail(ErrorKind::Cancelled, "Update cancelled by user."); }

// Hands one notice from the background thread to whoever takes it; the mutex guards text on both
// sides.
struct NoticeSlot {
    std::mutex mutex;
    std::optional<std::string> text;
};
NoticeSlot& notice_slot() {
    static auto* slot = new NoticeSlot;  // leaked: the detached check may outlive main
    return *slot;
}

}  // namespace

VersionSources default_version_sources() {
    return {fmt::format("{}/health", kDefaultGatewayUrl), fmt::format("https://{}/brenwick/latest", kNpmRegistryHost)};
}

std::string update_user_agent() { return fmt::format("brenwick-updater/{}", kVersion); }

// Sources are asked in order and the first usable answer wins; the registry is not asked for a
// higher number once the gateway has answered.
Result<std::string> fetch_latest_version(const http::HttpClient& client, const VersionSources& sources,
                                         std::stop_token stop) {
    if (auto v = version_in(client, sources.gateway_health_url, true, stop)) return *v;
    // version_in reports a stopped request as none, like an unreachable server. Asking the token
    // tells the two apart and saves the second request.
    if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Update cancelled by user.");
    if (auto v = version_in(client, sources.npm_latest_url, false, stop)) return *v;
    if (stop.stop_requested()) return fail(ErrorKind::Cancelled, "Update cancelled by user.");
    return fail(ErrorKind::NotFound, std::string(kNoVersionText));
}

UpdatePlan default_update_plan() {
    UpdatePlan plan;
    plan.current_version = kVersion;
    plan.platform_key = update_platform().key();
    plan.sources = default_version_sources();
    // The URLs are built from platform_key, which must be set before this.
    plan.mirror_urls = release_asset_urls(plan.platform_key).urls;
    plan.install_target = resolve_install_target();
    if (auto profile = platform::profile_dir()) plan.profile = *profile;
    plan.stamp_path = update_stamp_path();
    return plan;
}

UpdateFlags update_flags_from_line(std::string_view line) {
    if (line == "/update") return {};
    // Flags are found by substring, so their order and the words around them do not matter.
    return {line.find("--check") != std::string_view::npos, line.find("--force") != std::string_view::npos};
}

Status check_candidate(const stdfs::path& candidate, std::string_view latest, std::string_view current, bool force,
                       std::chrono::milliseconds timeout, std::stop_token stop) {
    platform::SpawnOptions spawn;
    spawn.argv = {candidate.string(), "--version"};
    // The candidate must not start an update of its own while we test it.
    spawn.env = {{"BRENWICK_AUTO_UPDATED", "1"}, {"BRENWICK_NO_AUTO_UPDATE", "1"}};
    spawn.std_out = platform::Stdio::pipe();
    spawn.std_err = platform::Stdio::pipe();
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(timeout);
    capture.stop = stop;
    capture.max_bytes = kCandidateOutputCap;
    auto ran = platform::run_capture(std::move(spawn), capture);
    if (!ran) return fail(ErrorKind::Refused, fmt::format("The downloaded release does not run: {}", ran.error().message()));
    // Cancellation and timeout are looked at before the exit code, since a process that was cut
    // short has not given an answer of its own.
    if (ran->cancelled) return cancelled_status();
    if (ran->timed_out) return fail(ErrorKind::Refused, "The downloaded release did not answer --version in time");
    if (ran->exit_code != 0) {
        return fail(ErrorKind::Refused,
                    fmt::format("The downloaded release failed its --version check (exit status {})", ran->exit_code));
    }
    // Force skips the version tests but not the run: the file must still start and exit with 0.
    // This is what lets a reinstall or a downgrade through.
    if (force) return {};
    auto reported = version_from_output(ran->stdout_text);
    if (!reported) return fail(ErrorKind::Refused, "The downloaded release reports no version");
    std::string shown = text::terminal_safe(*reported);
    // The signature proves who made the payload, not which version it is. An older release signed
    // with the same key passes the download checks and is stopped here.
    if (!same_release(*reported, latest)) {
        return fail(ErrorKind::Refused, fmt::format("The downloaded release reports v{}, not the announced v{}; refusing it",
                                                    shown, text::terminal_safe(latest)));
    }
    if (!is_newer_version(*reported, current)) {
        return fail(ErrorKind::Refused,
                    fmt::format("The downloaded release v{} is not newer than the running v{}; refusing a downgrade "
                                "(use --force to install it anyway)",
                                shown, current));
    }
    return {};
}

Status run_update_command(UpdateFlags flags, std::stop_token stop) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(60);
    options.total_timeout = std::chrono::seconds(300);
    return run_update_command(default_update_plan(), flags, options, std::move(stop));
}

// Failures shown on the card (no version, refused download, failed install) still return success;
// the only error this returns is Cancelled, so callers can't read the outcome from the status.
Status run_update_command(const UpdatePlan& plan, UpdateFlags flags, const http::ClientOptions& client_options,
                          std::stop_token stop) {
    http::HttpClient client = make_client(client_options);
    Card card{tui::card_width()};
    std::fputs("\n", stdout);
    tui::print_card_title(card.width, "BRENWICK · SELF-UPDATE ENGINE");
    card.row("Current Version:", tui::paint(fmt::format("v{}", plan.current_version), kBright));
    card.row("Target Platform:", tui::paint(plan.platform_key, tui::fg(tui::palette::kWhite)));
    card.row("Binary Location:", tui::paint(text::terminal_safe(plan.install_target.string()), tui::dimmed()));

    auto latest_found = fetch_latest_version(client, plan.sources, stop);
    if (!latest_found && latest_found.error().is(ErrorKind::Cancelled)) return cancelled_status();
    if (!latest_found) {
        card.row("Latest Version:",
                 tui::paint(fmt::format("▲ Check failed — {}", latest_found.error().message()), kAlert));
        card.close();
        return {};
    }
    // The raw text is kept for the comparisons; only latest_shown, with terminal controls made
    // harmless, is printed.
    const std::string latest = *latest_found;
    const std::string latest_shown = text::terminal_safe(latest);
    card.row("Latest Version:", tui::paint(fmt::format("v{}", latest_shown), kBrightBold));

    // Running 2.1.0: 2.2.0 is newer, 2.1.0 may be a rebuild, 2.0.0 is neither. The cheap
    // conditions come first because published_build_differs hashes the whole installed binary and
    // fetches a checksum.
    bool newer = is_newer_version(latest, plan.current_version);
    // A rebuild is only a rebuild of the running version: when the announced
    // release is older, the published file is that older release.
    bool differs = !newer && !flags.force && same_release(latest, plan.current_version) &&
                   published_build_differs(client, plan, stop);
    // A stop during the checksum fetch looks like "no difference" and would otherwise be reported
    // as up to date.
    if (stop.stop_requested()) return cancelled_status();

    // Also closes the card, so no row may follow a call to it.
    auto status = [&](std::string_view text) {
        card.row("Status:", tui::paint(text, kBrightBold));
        card.close();
    };
    // Tested before anything is downloaded, so --check wins over --force when both are given.
    if (newer && flags.check) {
        status(fmt::format("◆ Update available: v{} -> v{} (run `brenwick update` or `/update`)", plan.current_version,
                           latest_shown));
        return {};
    }
    if (differs) {
        // The same version rebuilt: installing it takes --force, since the
        // candidate check refuses anything that is not newer.
        status(fmt::format("◆ Newer SHA-256 build available for v{} (run `brenwick update --force` or `/update --force`)",
                           latest_shown));
        return {};
    }
    if (!newer && !flags.force) {
        status(fmt::format("✔ Brenwick is already up to date (v{})", plan.current_version));
        return {};
    }
    // Force is set here, as the branch above has returned without it: this is --check --force with
    // nothing newer. Past this point check is off, and the release is newer or forced.
    if (!newer && flags.check) {
        status(fmt::format("◆ Nothing newer than v{}; `brenwick update --force` reinstalls v{}", plan.current_version,
                           latest_shown));
        return {};
    }

    tui::print_card_heading(card.width, "DOWNLOADING RELEASE ARTIFACTS");
    auto failed_download = [&](const Error& error) {
        tui::print_card_paragraph(card.width, fmt::format("  {} {}", tui::paint("▲", kAlert), error.message()));
        if (in_own_source_tree()) {
            tui::print_card_paragraph(card.width,
                                      fmt::format("  {} Detected local source tree — run `make run` to compile locally.",
                                                  tui::paint("↳", tui::dimmed())));
        }
        card.close();
    };
    // The key is settled before the download, so an invalid key variable ends the run before a
    // payload is fetched.
    auto key = plan_key(plan);
    if (!key) {
        failed_download(key.error());
        return {};
    }
    auto release = download_release(client, plan.mirror_urls, *key, card.width, stop);
    if (!release && release.error().is(ErrorKind::Cancelled)) return cancelled_status();
    if (!release) {
        failed_download(release.error());
        return {};
    }
    // install_update takes no stop token; once it runs, a stop can reach it only through the check
    // callback.
    if (stop.stop_requested()) return cancelled_status();

    // Captures by reference, which holds because install_update uses it while these locals are
    // alive. A Cancelled from the candidate run comes back through the install result and is
    // sorted out below.
    auto check = [&](const stdfs::path& candidate) {
        return check_candidate(candidate, latest, plan.current_version, flags.force, plan.candidate_timeout, stop);
    };
    auto installed = install_update(release->bytes, plan.install_target, check, plan.profile);
    if (!installed && installed.error().is(ErrorKind::Cancelled)) return cancelled_status();
    if (!installed) {
        card.row("Installation:",
                 tui::paint(fmt::format("▲ Failed to replace binary: {}", text::terminal_safe(installed.error().message())),
                            kAlert));
        card.close();
        return {};
    }
    // Written only after a successful install, so a failed or declined update does not postpone
    // the next background check.
    write_update_stamp(plan.stamp_path, unix_now());
    status(fmt::format("✔ Brenwick successfully updated to v{}!", latest_shown));
    std::fputs(fmt::format("  {} Restart your terminal or rerun `brenwick` to use the updated binary.\n\n",
                           tui::paint("[NEXT STEP]", kMutedBold))
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return {};
}

// ---- stamp -------------------------------------------------------------------

stdfs::path update_stamp_path() { return state_dir() / kStampName; }

// Best effort: errors are dropped, and without a stamp the next check is simply due. The atomic
// write keeps a reader from seeing half a number.
void write_update_stamp(const stdfs::path& path, std::uint64_t now) {
    // A bare file name has no parent, hence no folder to create.
    if (path.has_parent_path()) (void)fs::create_dirs(path.parent_path(), 0700);
    (void)fs::atomic_write(path, std::to_string(now));
}

// Whatever can't be read as a plausible past time counts as due, so a damaged stamp costs one
// extra check instead of blocking updates.
bool update_check_due(const stdfs::path& stamp_path, std::uint64_t now) {
    auto text = fs::read_regular_file(stamp_path, 4096);
    if (!text) return true;
    std::string_view s = *text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars accepts no leading plus sign.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t last = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), last);
    // Comparing end with the end of the text rejects trailing characters, such as "1700x"; ec
    // covers negative and overflowing numbers.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return true;
    // A stamp in the future means the clock was set back. Treating it as due also keeps the
    // unsigned subtraction below from wrapping.
    if (last == 0 || last > now) return true;
    return now - last >= kCheckIntervalSeconds;
}

// ---- background --------------------------------------------------------------

GateInputs current_gate_inputs() {
    GateInputs in;
    in.stdin_tty = platform::stdin_is_tty();
    in.stdout_tty = platform::stdout_is_tty();
    in.no_auto_update = env::is_present("BRENWICK_NO_AUTO_UPDATE");
    in.auto_updated = env::is_present("BRENWICK_AUTO_UPDATED");
    in.ci = env::is_present("CI");
    in.executable = running_executable_path();
    return in;
}

// Works only from its arguments and the stamp file, which is read last, after the cheaper
// conditions. A result carries the path and time the decision was based on.
std::optional<AutoUpdateContext> auto_update_gate(const GateInputs& in, const stdfs::path& stamp_path,
                                                  std::uint64_t now) {
    if (!in.stdin_tty || !in.stdout_tty || in.no_auto_update || in.auto_updated || in.ci) return std::nullopt;
    if (!in.executable || is_development_build(*in.executable)) return std::nullopt;
    if (!update_check_due(stamp_path, now)) return std::nullopt;
    return AutoUpdateContext{update_platform().key(), stamp_path, now};
}

std::optional<AutoUpdateContext> auto_update_gate() {
    return auto_update_gate(current_gate_inputs(), update_stamp_path(), unix_now());
}

// Ends silently when the lookup, key or download fails; a notice is set only once install_update
// has been tried.
void run_background_update(const UpdatePlan& plan, std::uint64_t now, const http::ClientOptions& quick,
                           const http::ClientOptions& download, std::stop_token stop) {
    http::HttpClient client = make_client(quick);
    auto latest = fetch_latest_version(client, plan.sources, stop);
    if (!latest) {
        // A failed lookup stores a time in the past, so the next check is due after the interval
        // minus the backdate instead of a full interval. When now is too small to subtract from, 0
        // is stored, which update_check_due treats as due.
        write_update_stamp(plan.stamp_path, now > kRetryBackdateSeconds ? now - kRetryBackdateSeconds : 0);
        return;
    }
    // Written before the download: other sessions then see a fresh stamp, and a failed download
    // waits the full interval.
    write_update_stamp(plan.stamp_path, now);
    // Only a newer release: a rebuild of the running version would be refused
    // by the candidate check, so there is nothing to fetch for it.
    if (!is_newer_version(*latest, plan.current_version)) return;
    auto key = plan_key(plan);
    if (!key) return;
    // A second client, since the short limits that suit a version lookup would cut off a large
    // payload.
    http::HttpClient fetcher = make_client(download);
    auto release = download_release(fetcher, plan.mirror_urls, *key, std::nullopt, stop);
    if (!release) return;
    auto check = [&](const stdfs::path& candidate) {
        return check_candidate(candidate, *latest, plan.current_version, false, plan.candidate_timeout, stop);
    };
    std::string shown = text::terminal_safe(*latest);
    // Any failure here, including a candidate that was refused, leads to the notice that points to
    // /update.
    if (install_update(release->bytes, plan.install_target, check, plan.profile)) {
        set_pending_update_notice(background_install_notice(shown));
    } else {
        set_pending_update_notice(fmt::format("New Brenwick v{} available (could not auto-replace {} — run /update).",
                                              shown, text::terminal_safe(plan.install_target.string())));
    }
}

void spawn_background_update_check() {
    // Asked first on the caller's thread, so that no thread is started when nothing is due.
    if (!auto_update_gate()) return;
    std::thread([] {
        // Asked again because another session may have written the stamp since; this answer
        // supplies the time and path used below.
        auto ctx = auto_update_gate();
        if (!ctx) return;
        http::ClientOptions quick;
        quick.connect_timeout = std::chrono::milliseconds(1500);
        quick.read_timeout = std::chrono::milliseconds(2500);
        quick.total_timeout = std::chrono::milliseconds(2500);
        http::ClientOptions download;
        download.connect_timeout = std::chrono::seconds(5);
        download.read_timeout = std::chrono::seconds(30);
        download.total_timeout = std::chrono::seconds(90);
        UpdatePlan plan = default_update_plan();
        plan.stamp_path = ctx->stamp_path;
        // No stop token is passed, and the thread is detached: nothing waits for it, and the end
        // of the process ends it at whatever step it has reached.
        run_background_update(plan, ctx->now, quick, download);
    }).detach();
}

void set_pending_update_notice(std::string text) {
    auto& slot = notice_slot();
    std::lock_guard lock(slot.mutex);
    // Replaces a notice nobody has taken yet; only the latest is kept.
    slot.text = std::move(text);
}

std::optional<std::string> take_pending_update_notice() {
    auto& slot = notice_slot();
    std::lock_guard lock(slot.mutex);
    // The exchange empties the slot, so a notice is delivered once. Moving out of the optional
    // alone would leave it engaged, with a moved-from string.
    return std::exchange(slot.text, std::nullopt);
}

// Inserts the version as it is, so the caller must pass text already made fit for a terminal.
std::string background_install_notice(std::string_view latest) {
    return fmt::format("\nBrenwick v{} installed in background — restart session anytime to activate.", latest);
}

}  // namespace brenwick::updater
