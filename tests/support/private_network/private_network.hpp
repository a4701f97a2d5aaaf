#pragma once
// Runs a group of tests inside a private network namespace, where loopback
// fakes can sit on public addresses (the URL gate refuses loopback ones) and a
// bind-mounted hosts file gives them public-looking names.
//
// Usage: an outer test calls `run_in_private_network(filter, addresses,
// hosts)`, which starts this test binary again under `unshare --net --mount`
// with only `filter` selected and the marker variable set; the inner tests
// begin with `if (!inside_private_network()) GTEST_SKIP()`. The outer test is
// skipped with a clear message where unshare is not permitted.
//
// Root makes the namespaces directly; a user who is not root makes a user
// namespace first (`unshare --user --map-root-user`), inside which it may
// set up the network and bind-mount files. `private_network_unshare` is the
// form that works here, probed once through the suite's one namespace probe
// (support/bash_sandbox.hpp).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/bash_sandbox.hpp"

namespace brenwick::testing {

inline constexpr const char* kPrivateNetworkMarker = "TOOLS_TEST_IN_PRIVATE_NETWORK";

inline bool inside_private_network() { return std::getenv(kPrivateNetworkMarker) != nullptr; }

// The hosts of the direct web search back ends, for a test CA and the hosts
// file of tests that fake them.
inline const std::vector<std::string>& search_service_hosts() {
    static const std::vector<std::string> hosts = {
        "news.google.com", "html.duckduckgo.com", "lite.duckduckgo.com", "api.duckduckgo.com", "api.stackexchange.com",
        "hn.algolia.com",  "api.github.com",      "en.wikipedia.org",    "id.wikipedia.org",
    };
    return hosts;
}

// The unshare words that give a private network and mount namespace here
// (run with a program after them), or none when neither form is permitted.
inline const std::optional<std::vector<std::string>>& private_network_unshare() {
    static const std::optional<std::vector<std::string>> words = []() -> std::optional<std::vector<std::string>> {
        for (std::vector<std::string> form : {std::vector<std::string>{"unshare", "--net", "--mount"},
                                              std::vector<std::string>{"unshare", "--user", "--map-root-user", "--net",
                                                                       "--mount"}}) {
            if (namespace_problem(form, "ip link set lo up").empty()) return form;
        }
        return std::nullopt;
    }();
    return words;
}

struct PrivateNetworkRun {
    bool permitted = false;  // false: unshare is not allowed here
    int exit_code = -1;
    std::string output;
};

// A throw-away certificate authority and one server certificate for `names`,
// made with the openssl command in `dir` (ca.pem, server.pem, server.key).
inline bool make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    std::string script =
        "set -e; cd \"$1\"; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=tools test CA' "
        "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign' 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=search fakes' 2>/dev/null; "
        "printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' \"$2\" > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext 2>/dev/null";
    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", script, "sh", dir.string(), san};
    auto run = platform::run_capture(spawn, {});
    return run && run->exit_code == 0;
}

// A file of the test's own mounted over a system file inside the namespace.
struct BindMount {
    std::filesystem::path source, target;
};

// `ca_file`, when given, is bind-mounted over the system CA bundle so that
// HTTPS clients trust exactly the test authority; `binds` mount further
// files of the test's own over system files (only inside the namespace).
inline PrivateNetworkRun run_in_private_network(const std::string& gtest_filter,
                                                const std::vector<std::string>& addresses,
                                                const std::vector<std::string>& hosts_lines,
                                                const std::optional<std::filesystem::path>& ca_file = std::nullopt,
                                                const std::vector<platform::EnvOverride>& env = {},
                                                const std::vector<BindMount>& binds = {}) {
    namespace fs = std::filesystem;
    PrivateNetworkRun result;
    const auto& unshare = private_network_unshare();
    if (!unshare) return result;
    result.permitted = true;

    fs::path hosts = fs::temp_directory_path() / ("tools_hosts_" + std::to_string(::getpid()));
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n";
        for (const auto& line : hosts_lines) out << line << "\n";
    }
    std::string script = "set -e; ip link set lo up;";
    for (const auto& a : addresses) script += " ip addr add " + a + "/32 dev lo;";
    script += " mount --bind \"$1\" /etc/hosts;";
    if (ca_file) script += " mount --bind \"$4\" /etc/ssl/certs/ca-certificates.crt;";
    for (std::size_t i = 0; i < binds.size(); ++i)
        script += " mount --bind \"${" + std::to_string(5 + 2 * i) + "}\" \"${" + std::to_string(6 + 2 * i) + "}\";";
    script += " exec \"$2\" --gtest_filter=\"$3\"";
    platform::SpawnOptions spawn;
    spawn.argv = *unshare;
    for (std::string word : {std::string("/bin/sh"), std::string("-c"), script, std::string("sh"), hosts.string(),
                             fs::read_symlink("/proc/self/exe").string(), gtest_filter,
                             ca_file ? ca_file->string() : std::string()})
        spawn.argv.push_back(std::move(word));
    for (const BindMount& b : binds) {
        spawn.argv.push_back(b.source.string());
        spawn.argv.push_back(b.target.string());
    }
    spawn.env = env;
    spawn.env.push_back({kPrivateNetworkMarker, "1"});
    // A sharded outer run would hand its share to the inner one, which then
    // selects none of the filtered tests.
    spawn.env.push_back({"GTEST_TOTAL_SHARDS", std::nullopt});
    spawn.env.push_back({"GTEST_SHARD_INDEX", std::nullopt});
    platform::CaptureOptions capture;
    capture.deadline = platform::deadline_after(std::chrono::minutes(5));
    auto run = platform::run_capture(spawn, capture);
    fs::remove(hosts);
    if (!run) {
        result.output = run.error().message();
        return result;
    }
    result.exit_code = run->exit_code;
    result.output = run->stdout_text + run->stderr_text;
    return result;
}

}  // namespace brenwick::testing
