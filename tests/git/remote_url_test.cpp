// Push URLs read the way git reads them: which land on this machine, which
// run a command, which reach another machine, and which host a connection
// is opened to, held beside what git itself hands its ssh program.
#include "git/remote_url.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/run.hpp"
#include "platform/process.hpp"
#include "platform/resolver.hpp"
#include "support/fixture_git.hpp"
#include "support/private_network/name_server.hpp"
#include "support/private_network/private_network.hpp"
#include "util/fs.hpp"

namespace brenwick::git {
namespace {

constexpr UrlReach here = UrlReach::ThisMachine;
constexpr UrlReach away = UrlReach::Elsewhere;
constexpr UrlReach command = UrlReach::RunsCommand;

using testing::run_with_name_server;
using testing::TableNameServer;

TEST(PushUrlJudge, ReadsEachFormAsGitDoes) {
    struct Case {
        std::string url;
        UrlReach reach;
    };
    const std::vector<Case> cases = {
        // Another machine.
        {"git@github.com:o/r.git", away},
        {"https://github.com/o/r", away},
        {"ssh://git@example.com/r", away},
        {"ssh://git@example.com:2222/r", away},
        {"git://example.com/r.git", away},
        {"example.com:r.git", away},
        {"https://127.0.0.1.example.com/r", away},
        {"https://127.0.0.1@example.com/r", away},  // "127.0.0.1" is the user name
        {"https://10.1.2.3/r", away},
        {"https::https://example.com/r", away},  // a transport whose address is a URL
        // git on POSIX has no drive letters: "C" is an ssh host.
        {"C:/x", away},
        {"file:x", away},  // no "//": host "file" over ssh
        // Paths: no ':' before the first '/', or no ':' at all.
        {"./../up::stream.git", here},
        {"/abs/a::b/upstream.git", here},
        {"../remote.git", here},
        {"remote.git", here},
        {"./x:y", here},
        {"[a/b]:x", here},
        {"file:///x", here},
        {"FILE:///x", here},
        {"file://localhost/x", here},
        {"up::stream.git", here},  // transport "up" given a path
        // Loopback, unspecified and the localhost names, in every form.
        {"ssh://127.0.0.1/r", here},
        {"ssh://localhost/r", here},
        {"ssh://localhost./r", here},
        {"127.0.0.1.:r", here},
        {"ssh://[::1]/r", here},
        {"ssh://git@[::1]:22/r", here},
        {"ssh://0.0.0.0/r", here},
        {"ssh://127.0.0.%31/r", here},  // git decodes %XX first
        {"ssh://user@LocalHost:2222/r", here},
        {"localhost:path", here},
        {"user@localhost:r.git", here},
        {"[::1]:path", here},
        {"user@[::1]:path", here},
        {"[localhost:22]:r.git", here},
        {"[u@127.0.0.1]:x", here},
        {"[git@localhost]:x", here},
        {"ssh://[u@127.0.0.1]/x", here},
        {"ssh://[u@127.0.0.1]:22/x", here},
        {"ssh://example.com@[127.0.0.1]/x", here},
        {"127.1:r.git", here},
        {"http://127.1/r", here},
        {"https://2130706433/r", here},
        {"https://0x7f.1/r", here},
        {"http://0177.0.0.1/r", here},
        {"https://localhost./r", here},
        {"https://build.localhost/r", here},
        {"http://u:p@127.0.0.1:8080/r", here},
        {"https://example.com@127.0.0.1/r", here},
        {"git://[::ffff:127.0.0.1]/r", here},
        {"git://[::]/r", here},
        {"http://[0:0:0:0:0:0:0:1]:8080/r", here},
        {"http://[fe80::1%25lo]/r", away},
        {"https::http://127.0.0.1/r", here},
        {"https://127.0.0.1/x@[y]/r", here},  // a '[' in the path moves no host
        {"https://example.com%2f@127.0.0.1/r", here},  // curl reads it undecoded
        // git hands ssh "127.0.0.1/x@y", and ssh goes to "y".
        {"ssh://127.0.0.1/x@[y]/r", away},
        // A command.
        {"ext::ssh -i key example.com %S 'r'", command},
        {"EXT::sh -c touch% /tmp/x", command},
    };
    for (const auto& c : cases) EXPECT_EQ(read_push_url(c.url).reach, c.reach) << c.url;
}

// The first argument of a logged ssh command line that is no option: the
// destination. GIT_SSH_VARIANT=ssh has git pass "-o X" and "-p PORT".
std::string destination_of(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "-o" || argv[i] == "-p") {
            ++i;
            continue;
        }
        if (!argv[i].starts_with('-')) return argv[i];
    }
    return "";
}

std::vector<std::string> logged_lines(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// For each URL git runs against a logging ssh program (and, for git://, a
// logging proxy command): the host our reading takes is the one git hands
// on, and no ssh runs for a URL read as a path.
TEST(PushUrlJudge, TakesTheHostGitHandsToSshAndToItsConnection) {
    auto dir = fs::make_private_temp_dir("push_url");
    ASSERT_TRUE(dir.has_value());
    const std::filesystem::path ssh_log = *dir / "ssh.log", proxy_log = *dir / "proxy.log";
    for (const auto& [name, log] : {std::pair{"ssh", ssh_log}, std::pair{"proxy", proxy_log}}) {
        std::ofstream(*dir / name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log.string() << "'\nexit 1\n";
        std::filesystem::permissions(*dir / name, std::filesystem::perms::owner_all);
    }
    struct Case {
        std::string url;
        UrlReach reach;
    };
    const std::vector<Case> cases = {
        // Paths: git runs no ssh.
        {"./../up::stream.git", here},
        {"/abs/a::b/upstream.git", here},
        {"./x:y", here},
        {"[a/b]:x", here},
        // scp form.
        {"C:/x", away},
        {"file:x", away},
        {"localhost:path", here},
        {"user@localhost:r.git", here},
        {"h:22:x", away},
        {"u:p@h:x", away},
        {"a@b@c:x", away},
        {"h[x]:y", away},
        {"[h:x", away},
        // Bracketed hosts, a user inside or outside, a port inside.
        {"[::1]:path", here},
        {"u@[::1]:x", here},
        {"[u@127.0.0.1]:x", here},
        {"[git@localhost]:x", here},
        {"[h]x:y", away},
        {"u@[h]x:y", away},
        {"[h:22]:x", away},
        {"[u@127.0.0.1:22]:x", here},
        {"[1:2]:x", here},  // host "1", read as 0.0.0.1
        {"a@[b]@[c]:x", away},
        // ssh:// and its spellings, decoded first.
        {"ssh://[u@127.0.0.1]/x", here},
        {"ssh://[u@127.0.0.1]:22/x", here},
        {"ssh://u@[::1]/x", here},
        {"ssh://[::1]:22/x", here},
        {"ssh://127.0.0.%31/r", here},
        {"ssh://%5bu@127.0.0.1%5d/x", here},
        {"git+ssh://localhost%2e/x", here},
        {"ssh+git://h/x", away},
        {"ssh://h:/x", away},
        {"ssh://h:abc/x", away},
        {"ssh://h:65536/x", away},
        {"ssh://[ab:22]/x", away},
        {"ssh://[a:22]:33/x", away},
        {"ssh://[a:b:22]/x", away},
        {"ssh://h/x@[y]/z", away},
        {"ssh://127.0.0.1/x@[y]/z", away},
        {"ssh://h%40i@j/x", away},
        {"ssh://a@[b]@[c]/x", away},
        // git:// connects by itself (here through the proxy command).
        {"git://h/x", away},
        {"git://[::1]/x", here},
        {"git://[u@h]/x", away},
        {"git://h%2e/x", away},
        {"git://[ab:22]/x", away},
        {"git://[a:22]:33/x", away},
        {"git://h/x@[127.0.0.1]/z", here},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::filesystem::remove(ssh_log);
        std::filesystem::remove(proxy_log);
        platform::SpawnOptions o;
        o.argv = {"git", "ls-remote", c.url};
        o.cwd = *dir;
        o.env = {{"HOME", dir->string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_SSH_COMMAND", (*dir / "ssh").string()},
                 {"GIT_SSH_VARIANT", "ssh"},
                 {"GIT_PROXY_COMMAND", (*dir / "proxy").string()}};
        ASSERT_TRUE(platform::run_capture(std::move(o)).has_value());
        const UrlReading reading = read_push_url(c.url);
        EXPECT_EQ(reading.reach, c.reach);
        const auto ssh_argv = logged_lines(ssh_log);
        const auto proxy_argv = logged_lines(proxy_log);
        if (c.reach == here && reading.hosts.empty()) {
            EXPECT_TRUE(ssh_argv.empty() && proxy_argv.empty()) << "git connected for a path";
            continue;
        }
        ASSERT_EQ(reading.hosts.size(), 1u);
        if (c.url.starts_with("git://")) {
            ASSERT_FALSE(proxy_argv.empty()) << "git made no connection";
            EXPECT_EQ(reading.hosts[0].name, proxy_argv.front());
            EXPECT_FALSE(reading.hosts[0].over_ssh);
        } else {
            ASSERT_FALSE(ssh_argv.empty()) << "git ran no ssh";
            EXPECT_EQ(reading.hosts[0].name, destination_of(ssh_argv));
            EXPECT_TRUE(reading.hosts[0].over_ssh);
        }
    }
    std::filesystem::remove_all(*dir);
}

// Hosts found through the resolver: a numeric address that is one of this
// machine's own interfaces is this machine (no name server is asked for a
// numeric address). Names are looked up behind the stand-in name server
// below: one that does not resolve is elsewhere (git cannot connect to it
// either).
TEST(PushUrlLocation, LooksHostsUpAsTheConnectionWill) {
    platform::WaitOptions wait;
    wait.deadline = platform::deadline_after(std::chrono::seconds(30));
    EXPECT_EQ(locate_push_url("ssh://[u@127.0.0.1]/x", wait).reach, here);
    auto own = platform::interface_addresses();
    ASSERT_TRUE(own.has_value());
    for (const auto& address : *own) {
        const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&address);
        if (v4 == nullptr || (*v4)[0] == 127) continue;
        const std::string dotted = fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
        EXPECT_EQ(read_push_url("https://" + dotted + "/r").reach, away) << "judged by text alone";
        const PushReach reach = locate_push_url("https://" + dotted + "/r", wait);
        EXPECT_EQ(reach.reach, here) << dotted;
        EXPECT_EQ(reach.host, dotted);
    }
}

// A name server that takes every question and never answers, as one can
// at will: the push is refused at its deadline, not let through because
// the look-up gave up.
TEST(PushUrlLocation, ANameServerThatNeverAnswersRefusesThePush) {
    if (testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    auto dir = fs::make_private_temp_dir("silent_dns");
    ASSERT_TRUE(dir.has_value());
    std::ofstream(*dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    auto run = testing::run_in_private_network("SilentNameServer.*", {}, {}, std::nullopt, {},
                                               {{*dir / "resolv.conf", "/etc/resolv.conf"}});
    std::filesystem::remove_all(*dir);
    if (!run.permitted) GTEST_SKIP() << "unshare --net --mount is not permitted here";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  PASSED  ] 0 tests"), std::string::npos) << run.output;
}

TEST(PushUrlLocation, NamesOfThisMachineAndUncertainAnswersRefuseThePush) {
    if (testing::inside_private_network()) GTEST_SKIP() << "outer half only";
    run_with_name_server("AnsweringNameServer.*", "timeout:1 attempts:1");
}

TEST(AnsweringNameServer, OnlyACertainAnswerOfAnotherMachineLetsAPushThrough) {
    if (!testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
    TableNameServer server({{"loop.example", {127, 0, 1, 1}},
                            {"zero.example", {0, 0, 0, 0}},
                            {"late.example", {127, 0, 0, 1}, true},
                            {"far.example", {192, 0, 2, 7}}});
    ASSERT_TRUE(server.bound());
    struct Case {
        std::string host;
        UrlReach reach;
        std::string why;
    };
    for (const auto& c : std::vector<Case>{{"loop.example", here, ""},
                                           {"zero.example", here, ""},
                                           // Past the resolver's own time-out: a temporary failure, not "no such name".
                                           {"late.example", UrlReach::Undecided, ::gai_strerror(EAI_AGAIN)},
                                           {"gone.example", away, ""},
                                           {"far.example", away, ""},
                                           {"nowhere.invalid", away, ""}}) {
        SCOPED_TRACE(c.host);
        platform::WaitOptions wait;
        wait.deadline = platform::deadline_after(std::chrono::seconds(30));
        const PushReach reach = locate_push_url("https://" + c.host + "/r.git", wait);
        EXPECT_EQ(reach.reach, c.reach);
        EXPECT_EQ(reach.why, c.why);
        if (c.reach == away) continue;
        auto dir = fs::make_private_temp_dir("answered_push");
        ASSERT_TRUE(dir.has_value());
        testing::fixture_git(*dir, {"init", "-q", "-b", "main"});
        testing::fixture_git(*dir, {"remote", "add", "origin", "https://" + c.host + "/r.git"});
        GitRun how{.mode = GitMode::Change, .trusted = false};
        how.deadline = platform::deadline_after(std::chrono::seconds(30));
        auto push = run_git(*dir, {"push", "-q", "origin", "main"}, how);
        ASSERT_FALSE(push.has_value());
        EXPECT_EQ(push.error().kind(), ErrorKind::Refused);
        EXPECT_NE(push.error().message().find("push refused in an untrusted workspace"), std::string::npos)
            << push.error().message();
        std::filesystem::remove_all(*dir);
    }
    // git:// connects by itself and is looked up the same way.
    platform::WaitOptions wait;
    wait.deadline = platform::deadline_after(std::chrono::seconds(30));
    EXPECT_EQ(locate_push_url("git://gone.example/r.git", wait).reach, away);
    EXPECT_EQ(locate_push_url("git://loop.example/r.git", wait).reach, here);
}

TEST(SilentNameServer, LeavesAPushUndecidedAndRefused) {
    if (!testing::inside_private_network()) GTEST_SKIP() << "runs only inside the private network";
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

    platform::WaitOptions wait;
    wait.deadline = platform::deadline_after(std::chrono::milliseconds(300));
    const PushReach reach = locate_push_url("https://slow.example/r.git", wait);
    EXPECT_EQ(reach.reach, UrlReach::Undecided);
    EXPECT_EQ(reach.host, "slow.example");

    auto dir = fs::make_private_temp_dir("silent_push");
    ASSERT_TRUE(dir.has_value());
    testing::fixture_git(*dir, {"init", "-q", "-b", "main"});
    testing::fixture_git(*dir, {"remote", "add", "origin", "https://slow.example/r.git"});
    GitRun how{.mode = GitMode::Change, .trusted = false};
    how.deadline = platform::deadline_after(std::chrono::milliseconds(300));
    auto push = run_git(*dir, {"push", "-q", "origin", "main"}, how);
    ASSERT_FALSE(push.has_value());
    EXPECT_EQ(push.error().kind(), ErrorKind::Refused);
    EXPECT_NE(push.error().message().find("could not tell whether remote 'origin'"), std::string::npos)
        << push.error().message();

    // A push allowed longer than the resolver's own 30 s: the judge still
    // ends at its own limit, before the resolver gives up and says only
    // "temporary failure".
    how.deadline = platform::deadline_after(std::chrono::seconds(45));
    auto patient = run_git(*dir, {"push", "-q", "origin", "main"}, how);
    ASSERT_FALSE(patient.has_value());
    EXPECT_EQ(patient.error().kind(), ErrorKind::Refused);
    EXPECT_NE(patient.error().message().find("looking up slow.example gave no answer within the time limit"),
              std::string::npos)
        << patient.error().message();
    std::filesystem::remove_all(*dir);
    ::close(silent);
}

}  // namespace
}  // namespace brenwick::git
