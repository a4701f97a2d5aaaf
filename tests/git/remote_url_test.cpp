// Push URLs read the way git reads them: which land on this machine, which
// run a command, which reach another machine.
#include "git/remote_url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/fs.hpp"

namespace brenwick::git {
namespace {

TEST(PushUrlJudge, ReadsEachFormAsGitDoes) {
    constexpr UrlReach here = UrlReach::ThisMachine;
    constexpr UrlReach away = UrlReach::Elsewhere;
    constexpr UrlReach command = UrlReach::RunsCommand;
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
        {"file:///x", here},
        {"FILE:///x", here},
        {"file://localhost/x", here},
        {"up::stream.git", here},  // transport "up" given a path
        // Loopback, unspecified and the localhost names, in every form.
        {"ssh://127.0.0.1/r", here},
        {"ssh://localhost/r", here},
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
        {"ssh://127.0.0.1/x@[y]/r", here},
        {"https://example.com%2f@127.0.0.1/r", here},  // curl reads it undecoded
        // A command.
        {"ext::ssh -i key example.com %S 'r'", command},
        {"EXT::sh -c touch% /tmp/x", command},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_push_url(c.url), c.reach) << c.url;
}

// The judge's reading of the forms where a path and an ssh host look alike,
// checked against git itself: git starts its ssh program exactly for the
// URLs read as "host:path" or ssh://, with the host the judge weighed.
TEST(PushUrlJudge, AgreesWithGitOnWhichUrlsGoOverSsh) {
    auto dir = fs::make_private_temp_dir("push_url");
    ASSERT_TRUE(dir.has_value());
    const std::filesystem::path log = *dir / "ssh.log";
    const std::filesystem::path ssh = *dir / "ssh";
    std::ofstream(ssh) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << log.string() << "'\nexit 1\n";
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
    struct Case {
        std::string url;
        std::string ssh_host;  // empty: git runs no ssh
    };
    const std::vector<Case> cases = {
        {"./../up::stream.git", ""},      {"/abs/a::b/upstream.git", ""}, {"./x:y", ""},
        {"C:/x", "C"},                    {"file:x", "file"},             {"localhost:path", "localhost"},
        {"user@localhost:r.git", "user@localhost"}, {"[::1]:path", "::1"}, {"ssh://127.0.0.%31/r", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::filesystem::remove(log);
        platform::SpawnOptions o;
        o.argv = {"git", "ls-remote", c.url};
        o.cwd = *dir;
        o.env = {{"GIT_SSH_COMMAND", ssh.string()}, {"GIT_SSH_VARIANT", "simple"}};
        ASSERT_TRUE(platform::run_capture(std::move(o)).has_value());
        std::ifstream in(log);
        std::vector<std::string> argv;
        for (std::string line; std::getline(in, line);) argv.push_back(line);
        if (c.ssh_host.empty()) {
            EXPECT_TRUE(argv.empty());
            EXPECT_EQ(judge_push_url(c.url), UrlReach::ThisMachine);
        } else {
            ASSERT_FALSE(argv.empty());
            EXPECT_EQ(argv.front(), c.ssh_host);
        }
    }
    std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace brenwick::git
