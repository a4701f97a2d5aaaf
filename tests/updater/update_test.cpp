/*
 * Checks the update command and the background check from version lookup to swapped file, with a
 * loopback server as the release world and a shell script as the installed program. An update asks
 * the version sources in order, compares the answer with the current version, downloads and
 * verifies a release, runs it with --version and then replaces the target. A stamp file records
 * when the last check took place, and the gate reads it to decide whether a background check is
 * due. Results of the background check travel through a single pending notice that is taken once.
 */
#include "updater/update.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/release_server/release_server.hpp"
#include "tui/style.hpp"
#include "updater/release.hpp"
#include "util/fs.hpp"

namespace brenwick::updater {
namespace {

using testing::FakeReleaseServer;
using testing::ReleaseReply;
using testing::ReleaseSigner;

// Gives the exact bytes, or an empty string when the file is missing.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mode is set explicitly so that the umask has no say. Installed scripts need 0755 to be
// runnable.
void put(const stdfs::path& p, const std::string& text, stdfs::perms mode = stdfs::perms(0644)) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    stdfs::permissions(p, mode);
}

// Ties the folder's life to a scope, so it is removed even when an assertion leaves the test
// early.
class TempDir {
public:
    TempDir() : path(*fs::make_private_temp_dir("bw-update-")) {}
    ~TempDir() { stdfs::remove_all(path); }
    stdfs::path path;
};

TEST(UpdateStamp, DueUnlessARecentPastTimeIsRecorded) {
    TempDir dir;
    stdfs::path stamp = dir.path / "state" / "last_auto_update_check";
    const std::uint64_t now = 1'700'000'060;
    EXPECT_TRUE(update_check_due(stamp, now)) << "no stamp";
    // The interval is 10,800 seconds: an age of exactly that is due, one second less is not. Text
    // that is no number, zero, a time in the future and a value too large for 64 bits are due as
    // well, so a damaged stamp cannot block checks for good. Blanks and a leading plus sign are
    // accepted.
    struct Case {
        std::string content;
        bool due;
    } cases[] = {
        {"1700000000\n", false},  // a minute old
        {"abc", true},
        {"0", true},
        {std::to_string(now + 3600), true},    // in the future
        {std::to_string(now - 10'800), true},  // exactly one interval
        {std::to_string(now - 10'799), false},
        {" +" + std::to_string(now - 5) + " ", false},
        {"99999999999999999999999", true},  // above 64 bits
    };
    for (const auto& c : cases) {
        // Overwrites the same file each time, so a row does not depend on those before it.
        put(stamp, c.content);
        EXPECT_EQ(update_check_due(stamp, now), c.due) << c.content;
    }
    // The missing folders are created on the way, and the number is written without a newline.
    write_update_stamp(dir.path / "fresh" / "deeper" / "stamp", 1234);
    EXPECT_EQ(slurp(dir.path / "fresh" / "deeper" / "stamp"), "1234");
}

TEST(UpdateGate, RunsOnlyForAnInteractiveInstalledBinaryWithNoSwitchSet) {
    TempDir dir;
    stdfs::path stamp = dir.path / "stamp";
    // Starts from inputs that pass each condition, so a refusal further down can come only from
    // the field changed there.
    GateInputs open;
    open.stdin_tty = open.stdout_tty = true;
    open.executable = dir.path / "opt" / "brenwick";
    // No stamp file exists yet, which counts as due.
    EXPECT_TRUE(auto_update_gate(open, stamp, 1'000'000).has_value());

    // Works on a copy, so changes do not add up from one check to the next.
    auto with = [&](auto change) {
        GateInputs in = open;
        change(in);
        return auto_update_gate(in, stamp, 1'000'000).has_value();
    };
    EXPECT_FALSE(with([](GateInputs& in) { in.stdin_tty = false; }));
    EXPECT_FALSE(with([](GateInputs& in) { in.stdout_tty = false; }));
    EXPECT_FALSE(with([](GateInputs& in) { in.no_auto_update = true; }));
    EXPECT_FALSE(with([](GateInputs& in) { in.auto_updated = true; }));
    EXPECT_FALSE(with([](GateInputs& in) { in.ci = true; }));
    // Without a known executable there is nothing to replace.
    EXPECT_FALSE(with([](GateInputs& in) { in.executable.reset(); }));
    // A build folder path is refused, so a developer's own binary is not overwritten in the
    // background.
    EXPECT_FALSE(with([](GateInputs& in) { in.executable = "/src/target/debug/brenwick"; }));
    // Written last, because from here on the stamp alone closes the gate for the unchanged inputs.
    write_update_stamp(stamp, 1'000'000 - 60);
    EXPECT_FALSE(auto_update_gate(open, stamp, 1'000'000).has_value()) << "checked a minute ago";
}

TEST(UpdateFlags, FromATypedLine) {
    auto flags = [](std::string_view line) {
        auto f = update_flags_from_line(line);
        return std::pair(f.check, f.force);
    };
    EXPECT_EQ(flags("/update"), std::pair(false, false));
    EXPECT_EQ(flags("/update --check"), std::pair(true, false));
    EXPECT_EQ(flags("/update --force --check"), std::pair(true, true));
    // The command word itself is not checked here; the caller has already decided that the line is
    // an update command.
    EXPECT_EQ(flags("/updates --check"), std::pair(true, false));
    // Unknown words are ignored and do not cause an error.
    EXPECT_EQ(flags("/update now"), std::pair(false, false));
}

// There is one slot, not a queue: a second notice replaces the first, and taking it empties the
// slot. The slot outlives a test, so tests that cause a notice also take it.
TEST(PendingNotice, IsTakenOnce) {
    set_pending_update_notice("first");
    set_pending_update_notice("second");
    EXPECT_EQ(take_pending_update_notice(), "second");
    EXPECT_EQ(take_pending_update_notice(), std::nullopt);
    EXPECT_EQ(background_install_notice("1.4.0"),
              "\nBrenwick v1.4.0 installed in background — restart session anytime to activate.");
}

// A release world on one loopback server: version documents, four mirrors,
// and an installed "brenwick" (a script) that reports 1.3.0.
class UpdateWorld : public ::testing::Test {
protected:
    // Builds a plan that points wholly at the loopback server and the temporary folder. Nothing is
    // announced or published yet, so each test states what the world offers.
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        // Fixes the colour mode so that the printed text does not depend on the terminal running
        // the tests. TearDown() gives the choice back.
        tui::set_color_mode_for_tests(tui::ColorMode{});
        plan.current_version = "1.3.0";
        plan.platform_key = "linux-amd64";
        // The order is the order of trust: the gateway is asked first, the npm document only when
        // the gateway gives no usable version.
        plan.sources = {server.base_url() + "/health", server.base_url() + "/npm/brenwick/latest"};
        for (int i = 1; i <= 4; ++i) plan.mirror_urls.push_back(server.base_url() + "/m" + std::to_string(i) + "/brenwick");
        plan.install_target = dir.path / "bin" / "brenwick";
        plan.stamp_path = dir.path / "state" / "last_auto_update_check";
        plan.public_key = signer.public_key_raw();
        // The target has to be a runnable program that reports 1.3.0, in line with
        // current_version.
        put(plan.install_target, old_binary, stdfs::perms(0755));
        options.connect_timeout = std::chrono::seconds(5);
        options.total_timeout = std::chrono::seconds(30);
    }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }

    // Serving the path again replaces the earlier reply, so a test can announce a new version
    // halfway through.
    void announce(const std::string& version) {
        server.serve("/health", {200, R"({"status":"ok","cli_version":")" + version + R"("})", "application/json"});
    }
    // Checksum and signature are made from `payload` itself, so a release published here can fail
    // only through its signer or its content.
    void publish(int i, const std::string& payload, const ReleaseSigner& by) {
        std::string path = "/m" + std::to_string(i) + "/brenwick";
        server.serve(path, {200, payload});
        server.serve(path + ".sha256", {200, testing::checksum_document(payload, "brenwick")});
        server.serve(path + ".sig", {200, by.sign_document(payload)});
    }
    // The command reports refusals in its output and still returns success, so callers must look
    // at the text to learn what happened.
    std::string run(UpdateFlags flags) {
        ::testing::internal::CaptureStdout();
        auto done = run_update_command(plan, flags, options);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done.has_value());
        return testing::flat_card(out);
    }
    // Only a request for the payload counts. A log line ending in "/m1/brenwick.sha256" does not
    // match, so reading the published checksum is not a download. The log grows over the test, so
    // the answer stays true after the first download.
    bool downloaded() const {
        for (const auto& r : server.requests())
            if (r.ends_with("/m1/brenwick")) return true;
        return false;
    }

    FakeReleaseServer server;
    TempDir dir;
    ReleaseSigner signer;
    UpdatePlan plan;
    http::ClientOptions options;
    const std::string old_binary = testing::script_release("1.3.0");
};

TEST_F(UpdateWorld, LatestVersionComesFromTheFirstUsableSource) {
    http::HttpClient client;
    // Neither source has been served yet, which gives the error for no version at all.
    EXPECT_EQ(fetch_latest_version(client, plan.sources).error().message(), kNoVersionText);

    // A gateway that only knows its placeholder is passed over as a whole.
    server.serve("/health", {200, R"({"cli_version":"1.0.0","version":"9.9.9"})"});
    server.serve("/npm/brenwick/latest", {200, R"({"version":"1.5.0"})"});
    EXPECT_EQ(fetch_latest_version(client, plan.sources), "1.5.0");
    // An empty cli_version still hides the "version" beside it, and the search moves on to the
    // next source.
    server.serve("/health", {200, R"({"cli_version":"","version":"9.9.9"})"});
    EXPECT_EQ(fetch_latest_version(client, plan.sources), "1.5.0") << "an unusable cli_version does not fall back to version";
    // The "version" field is used when cli_version is absent altogether.
    server.serve("/health", {200, R"({"version":"1.6.0"})"});
    EXPECT_EQ(fetch_latest_version(client, plan.sources), "1.6.0");
    // The body would parse, but the status rules the reply out before its content counts.
    server.serve("/health", {500, R"({"version":"1.7.0"})"});
    EXPECT_EQ(fetch_latest_version(client, plan.sources), "1.5.0");
    // Valid JSON that is not an object gives no version, and with the gateway failing too nothing
    // is left.
    server.serve("/npm/brenwick/latest", {200, "[\"1.5.0\"]"});
    EXPECT_FALSE(fetch_latest_version(client, plan.sources).has_value());
}

TEST_F(UpdateWorld, InstallsASignedNewerRelease) {
    announce("1.4.0");
    std::string fresh = testing::script_release("1.4.0");
    publish(1, fresh, signer);
    std::string out = run({});
    EXPECT_NE(out.find("✔ Brenwick successfully updated to v1.4.0!"), std::string::npos) << out;
    EXPECT_NE(out.find("[NEXT STEP] Restart your terminal"), std::string::npos) << out;
    EXPECT_EQ(slurp(plan.install_target), fresh);
    // A finished update also writes the stamp, so a background check does not follow right after
    // it.
    EXPECT_FALSE(update_check_due(plan.stamp_path, static_cast<std::uint64_t>(std::time(nullptr))));
}

TEST_F(UpdateWorld, RefusesAndKeepsTheOldBinary) {
    ReleaseSigner intruder;
    // The last case pads its script with 1,100,000 characters to get past the minimum payload
    // size. A shorter one would be refused as too small and never reach the --version check.
    struct Case {
        const char* name;
        std::string announced;
        std::function<void()> publish_release;
        std::string expect;
    } cases[] = {
        {"tampered", "1.4.0", [&] { publish(1, testing::script_release("6.6.6"), intruder); },
         std::string(kSignatureMismatchText)},
        {"unsigned", "1.4.0",
         [&] {
             std::string p = testing::script_release("1.4.0");
             server.serve("/m1/brenwick", {200, p});
             server.serve("/m1/brenwick.sha256", {200, testing::checksum_document(p, "brenwick")});
         },
         std::string(kSignatureMissingText)},
        // An old signed release replayed under a newer announcement.
        {"replayed", "1.4.0", [&] { publish(1, testing::script_release("1.2.0"), signer); },
         "not the announced v1.4.0"},
        {"does not run", "1.4.0", [&] { publish(1, "#!/bin/sh\nexit 3\n#" + std::string(1'100'000, 'x'), signer); },
         "failed its --version check"},
    };
    for (const auto& c : cases) {
        // Answers 404 for the three paths first, so "unsigned" does not find the .sig published by
        // "tampered".
        for (const char* suffix : {"", ".sha256", ".sig"}) server.serve(std::string("/m1/brenwick") + suffix, {404, ""});
        announce(c.announced);
        c.publish_release();
        std::string out = run({});
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find("successfully updated"), std::string::npos) << c.name;
        EXPECT_EQ(slurp(plan.install_target), old_binary) << c.name;
        // A refused update writes no stamp, so it does not delay the next check.
        EXPECT_FALSE(stdfs::exists(plan.stamp_path)) << c.name;
    }
}

// The announced 1.2.0 is below the installed 1.3.0, so a plain run stops after the comparison.
TEST_F(UpdateWorld, OlderOrEqualAnnouncementsDownloadNothingUnlessForced) {
    announce("1.2.0");
    publish(1, testing::script_release("1.2.0"), signer);
    EXPECT_NE(run({}).find("✔ Brenwick is already up to date (v1.3.0)"), std::string::npos);
    // When both flags are given, the check wins over the force and nothing is installed.
    EXPECT_NE(run({.check = true, .force = true}).find("Nothing newer than v1.3.0"), std::string::npos);
    // Has to come before the forced run, which puts the payload request in the log.
    EXPECT_FALSE(downloaded());

    // A deliberate downgrade.
    EXPECT_NE(run({.check = false, .force = true}).find("successfully updated to v1.2.0"), std::string::npos);
    // The forced downgrade passes the same checks: the file reports 1.2.0, which is the announced
    // version.
    EXPECT_EQ(slurp(plan.install_target), testing::script_release("1.2.0"));
}

TEST_F(UpdateWorld, CheckReportsWithoutDownloading) {
    announce("1.4.0");
    publish(1, testing::script_release("1.4.0"), signer);
    std::string out = run({.check = true});
    EXPECT_NE(out.find("◆ Update available: v1.3.0 -> v1.4.0"), std::string::npos) << out;
    EXPECT_FALSE(downloaded());

    // Same version, different published build: reported, installed only with --force.
    announce("1.3.0");
    // The added text changes the SHA-256 but not the reported version. The difference is found
    // from the published checksum alone, since the payload is not requested.
    publish(1, testing::script_release("1.3.0") + "rebuilt", signer);
    out = run({});
    EXPECT_NE(out.find("◆ Newer SHA-256 build available for v1.3.0"), std::string::npos) << out;
    EXPECT_FALSE(downloaded());
    EXPECT_EQ(slurp(plan.install_target), old_binary);
}

// Three runs in a row share one target and one stamp: no version found, a release with a foreign
// signature, then a valid one.
TEST_F(UpdateWorld, BackgroundCheckInstallsOnlyVerifiedNewerReleases) {
    http::ClientOptions quick = options;
    const std::uint64_t now = 2'000'000'000;

    run_background_update(plan, now, quick, options);  // no version anywhere
    // A failed lookup is stamped as if made kRetryBackdateSeconds earlier, so the next check comes
    // due that much sooner than after a full interval.
    EXPECT_EQ(slurp(plan.stamp_path), std::to_string(now - kRetryBackdateSeconds));
    EXPECT_EQ(take_pending_update_notice(), std::nullopt);

    announce("1.4.0");
    publish(1, testing::script_release("1.4.0"), ReleaseSigner());  // someone else's signature
    run_background_update(plan, now, quick, options);
    // Here the check did reach an announced version, so the full interval applies. The refused
    // release is kept quiet, with no notice for the user.
    EXPECT_EQ(slurp(plan.stamp_path), std::to_string(now));
    EXPECT_EQ(take_pending_update_notice(), std::nullopt);
    EXPECT_EQ(slurp(plan.install_target), old_binary);

    publish(1, testing::script_release("1.4.0"), signer);
    // Runs even though the stamp already equals `now`: the due check belongs to the gate, not to
    // this function.
    run_background_update(plan, now, quick, options);
    EXPECT_EQ(take_pending_update_notice(), background_install_notice("1.4.0"));
    EXPECT_EQ(slurp(plan.install_target), testing::script_release("1.4.0"));
}

// Unlike a refused signature, a verified release that cannot be put in place is worth telling the
// user about, as running /update by hand may succeed.
TEST_F(UpdateWorld, BackgroundSwapFailureLeavesANoticeNamingTheTarget) {
    announce("1.4.0");
    publish(1, testing::script_release("1.4.0"), signer);
    // Changed after SetUp(), so the script installed there plays no part in this test.
    plan.install_target = dir.path / "occupied";
    put(plan.install_target / "inside", "x");  // a folder: the rename cannot replace it
    run_background_update(plan, 2'000'000'000, options, options);
    auto notice = take_pending_update_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(*notice, "New Brenwick v1.4.0 available (could not auto-replace " + plan.install_target.string() +
                           " — run /update).");
}

}  // namespace
}  // namespace brenwick::updater
