/*
 * Keeps one process-wide MCP registry pointer behind a mutex, and builds the server and tool names
 * used for MCP calls.
 */
#include <mutex>

#include "dispatcher/dispatch.hpp"

namespace brenwick::dispatcher {
namespace {

std::mutex& registry_mutex() {
    // Allocated once and never deleted, like the slot below, so both outlive static destructors at
    // exit.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::shared_ptr<McpClientRegistry>& registry_slot() {
    static auto* slot = new std::shared_ptr<McpClientRegistry>;
    return *slot;
}

}  // namespace

void set_mcp_client_registry(std::shared_ptr<McpClientRegistry> registry) {
    std::lock_guard lock(registry_mutex());
    // May drop the old registry's last reference under the lock, so its destructor must not call
    // back here.
    registry_slot() = std::move(registry);
}

std::shared_ptr<McpClientRegistry> mcp_client_registry() {
    std::lock_guard lock(registry_mutex());
    return registry_slot();
}

std::vector<std::string> enabled_mcp_server_names(const std::vector<McpServerEntry>& servers) {
    std::vector<std::string> names;
    for (const auto& s : servers)
        if (!s.disabled) names.push_back(s.name);
    return names;
}

std::vector<std::string> qualified_mcp_tool_names(std::string_view server, const std::vector<McpToolInfo>& tools) {
    std::vector<std::string> out;
    out.reserve(tools.size());
    for (const auto& t : tools) {
        // Server "demo" with tool "echo" gives "mcp__demo__echo".
        std::string name = "mcp__";
        name.append(server).append("__").append(t.name);
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace brenwick::dispatcher
