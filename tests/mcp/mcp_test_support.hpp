#pragma once
// Shared pieces of the mcp tests: where the peers live, a private config
// folder per test, and a skip when node is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "util/fs.hpp"
#include "support/interpreters.hpp"
#include "support/scoped_env.hpp"

namespace brenwick::mcp::testing {

inline std::filesystem::path mcp_test_dir() { return std::filesystem::path(BRENWICK_SOURCE_DIR) / "tests" / "mcp"; }
inline std::filesystem::path npm_dir() { return mcp_test_dir() / "npm"; }
inline std::string fake_server() { return (mcp_test_dir() / "fixtures" / "fake_server.py").string(); }
inline std::string everything_server() {
    return (npm_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string filesystem_server() {
    return (npm_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string();
}
inline std::string sdk_peer(const char* name) { return (npm_dir() / "peers" / name).string(); }

// Skips the calling test when node or the pinned packages are missing.
#define BW_REQUIRE_NODE_PEERS()                                                                          \
    do {                                                                                                 \
        if (!::brenwick::platform::find_program("node"))                                                 \
            GTEST_SKIP() << "node is not installed; run scripts/bootstrap";                              \
        if (!std::filesystem::exists(::brenwick::mcp::testing::npm_dir() / "node_modules"))              \
            GTEST_SKIP() << "tests/mcp/npm/node_modules is missing; run scripts/bootstrap";              \
    } while (0)

using ::brenwick::testing::ScopedEnv;

// A private folder with a workspace and a global config folder that
// BRENWICK_CONFIG_DIR points at, and no trust for the workspace unless asked.
class McpSandbox {
public:
    McpSandbox()
        : root_(*fs::make_private_temp_dir("mcp-test")),
          config_env_("BRENWICK_CONFIG_DIR", (root_ / "global").string()),
          trust_env_("BRENWICK_TRUST_WORKSPACE", std::nullopt) {
        std::filesystem::create_directories(workspace());
        std::filesystem::create_directories(root_ / "global");
    }
    ~McpSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root() const { return root_; }
    std::filesystem::path workspace() const { return root_ / "ws"; }
    std::filesystem::path global_file() const { return root_ / "global" / "mcp.json"; }

private:
    std::filesystem::path root_;
    ScopedEnv config_env_;
    ScopedEnv trust_env_;
};

}  // namespace brenwick::mcp::testing
