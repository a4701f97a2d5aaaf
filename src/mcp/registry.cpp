/*
 * Keeps MCP clients alive between uses and serves three kinds of caller with them: the
 * dispatcher's registry, the parallel connect, and the prompt builders that render what the
 * connect gave. The registry and the connect load the server configuration afresh, ask the shared
 * cache for a client by workspace and server name, and hold that client's lock while they list or
 * call tools. The cache compares the stored entry with the one just loaded, so a changed
 * configuration takes effect at the next lookup that finds the client idle.
 */
#include "mcp/registry.hpp"

#include <fmt/format.h>

#include <thread>

#include "config/trust.hpp"
#include "prompt_engine/session_prompt.hpp"
#include "quillstrip/redact.hpp"
#include "util/utf8.hpp"

namespace brenwick::mcp {

namespace stdfs = std::filesystem;
using platform::Clock;

namespace {

// The mutex guards the map alone, not the clients in it. A handle copied out under the lock stays
// valid after the entry is replaced or the cache is cleared.
struct McpClientCache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, McpClientHandle> clients;
};

McpClientCache& cache() {
    static auto* c = new McpClientCache;
    return *c;
}

// Keeps the cached client unless it is idle and holds another entry. The
// caller holds the cache lock; the client's lock is only tried.
McpClientHandle keep_or_replace(McpClientCache& c, const std::pair<std::string, std::string>& key,
                                const McpServerConfig& entry) {
    auto it = c.clients.find(key);
    if (it != c.clients.end()) {
        // A busy client is returned as it is, even if its entry is out of date, since waiting here
        // would stall other lookups behind the cache lock. A later lookup that gets the client's
        // lock picks up the change.
        std::unique_lock client_lock(it->second->mutex, std::try_to_lock);
        if (!client_lock.owns_lock() || mcp_server_config_equals(it->second->server_config, entry))
            return it->second;
    }
    // The try-lock ended with the block above, as it must: the assignment below may drop the last
    // reference to the old client, and its mutex would go with it. Whoever still holds the old
    // handle keeps using the old client.
    auto fresh = std::make_shared<McpClient>(key.second, entry);
    c.clients[key] = fresh;
    return fresh;
}

McpConnectOutcome connect_one(const McpClientHandle& client, const stdfs::path& workspace,
                              std::chrono::milliseconds limit) {
    std::lock_guard lock(client->mutex);
    // The limit starts only once the client is ours.
    OperationLimits limits{Clock::now() + limit, {}};
    auto tools = list_mcp_tools(*client, workspace, limits);
    if (tools) return {std::move(*tools), std::nullopt};
    // An error that comes back after the deadline is reported as the timeout, whatever its own
    // text; an earlier one keeps its chain of causes. A success that arrives late still counts,
    // because it is checked first.
    if (Clock::now() >= *limits.limit) return {{}, std::string(kConnectTimedOut)};
    return {{}, error_chain_text(tools.error())};
}

std::optional<McpServerConfig> configured_entry(const stdfs::path& workspace, std::string_view server) {
    auto servers = load_mcp_servers(workspace, is_workspace_trusted(workspace));
    auto it = servers.find(std::string(server));
    if (it == servers.end()) return std::nullopt;
    return it->second;
}

std::vector<dispatcher::McpToolInfo> tool_infos(const std::vector<McpTool>& tools) {
    std::vector<dispatcher::McpToolInfo> out;
    out.reserve(tools.size());
    for (const auto& t : tools) out.push_back({t.name, t.description});
    return out;
}

// Holds no state of its own: instances share the process-wide cache and so see the same
// connections and tool lists. The methods that use a client keep its lock until they return, so
// two calls to one server of one workspace run one after the other.
class Registry final : public dispatcher::McpClientRegistry {
public:
    std::vector<dispatcher::McpServerEntry> configured_servers(const stdfs::path& workspace, bool trusted) override {
        std::vector<dispatcher::McpServerEntry> out;
        for (const auto& [name, entry] : load_mcp_servers(workspace, trusted)) out.push_back({name, entry.disabled});
        return out;
    }

    // Starts no listing; it hands out what the client already holds. An empty result can also mean
    // that the server is not configured.
    std::vector<dispatcher::McpToolInfo> cached_tools(const stdfs::path& workspace, std::string_view server) override {
        auto client = client_for(workspace, server);
        if (!client) return {};
        std::lock_guard lock(client->mutex);
        return tool_infos(client->tools);
    }

    Result<std::vector<dispatcher::McpToolInfo>> refresh_tools(const stdfs::path& workspace, std::string_view server,
                                                               std::optional<std::chrono::milliseconds> timeout,
                                                               std::stop_token stop) override {
        auto client = client_for(workspace, server);
        if (!client) return fail(ErrorKind::NotFound, fmt::format("MCP Error: Server '{}' is not configured", server));
        std::lock_guard lock(client->mutex);
        OperationLimits limits{timeout ? platform::Deadline(Clock::now() + *timeout) : std::nullopt, std::move(stop)};
        // Listing afresh: the old list stays when the new listing fails.
        std::vector<McpTool> previous = std::move(client->tools);
        client->tools.clear();
        auto tools = list_mcp_tools(*client, workspace, limits);
        if (!tools) {
            client->tools = std::move(previous);
            return fail(std::move(tools.error()));
        }
        return tool_infos(*tools);
    }

    Result<std::string> call_tool(const stdfs::path& workspace, std::string_view server, std::string_view tool,
                                  const json::Json& arguments, std::chrono::seconds timeout,
                                  std::stop_token stop) override {
        auto client = client_for(workspace, server);
        if (!client) return fail(ErrorKind::NotFound, fmt::format("MCP Error: Server '{}' is not configured", server));
        std::lock_guard lock(client->mutex);
        // The timeout does not become a deadline here; it travels as a count of whole seconds in
        // its own argument.
        OperationLimits limits{std::nullopt, std::move(stop)};
        return call_mcp_tool(*client, tool, arguments, workspace, static_cast<uint64_t>(timeout.count()), limits);
    }

private:
    static McpClientHandle client_for(const stdfs::path& workspace, std::string_view server) {
        auto entry = configured_entry(workspace, server);
        if (!entry) return nullptr;
        return get_or_create_mcp_client(workspace, std::string(server), *entry);
    }
};

}  // namespace

// Lets different spellings of one directory share a cache key: if /w/a and /w/b are directories
// with no symbolic links on the way, /w/a/../b and /w/b both give /w/b. A path that cannot be
// resolved is no error; its trimmed text is returned, so then the spelling counts.
std::string canonical_path_string(std::string_view path) {
    std::string_view t = utf8::trim(path);
    if (t.empty()) return {};
    std::error_code ec;
    auto canonical = stdfs::canonical(stdfs::path(std::string(t)), ec);
    if (ec) return utf8::lossy(t);
    return utf8::lossy(canonical.string());
}

McpClientHandle get_or_create_mcp_client(const stdfs::path& workspace, const std::string& server,
                                         const McpServerConfig& entry) {
    auto& c = cache();
    std::pair<std::string, std::string> key{canonical_path_string(workspace.string()), server};
    std::lock_guard lock(c.mu);
    return keep_or_replace(c, key, entry);
}

void clear_mcp_client_cache() {
    auto& c = cache();
    std::map<std::pair<std::string, std::string>, McpClientHandle> dropped;
    {
        std::lock_guard lock(c.mu);
        dropped.swap(c.clients);
    }
    // Clients whose last reference was the cache's end here, outside the lock.
}

std::map<std::string, McpConnectOutcome> connect_all_mcp_servers(const stdfs::path& workspace, bool include_project) {
    return connect_all_mcp_servers(workspace, include_project, kConnectLimit);
}

std::map<std::string, McpConnectOutcome> connect_all_mcp_servers(const stdfs::path& workspace, bool include_project,
                                                                 std::chrono::milliseconds limit) {
    auto servers = load_mcp_servers(workspace, include_project);
    struct Task {
        std::string name;
        McpClientHandle client;
        McpConnectOutcome outcome;
    };
    std::vector<std::unique_ptr<Task>> tasks;
    std::vector<std::thread> threads;
    for (const auto& [name, entry] : servers) {
        if (entry.disabled) continue;
        auto task = std::make_unique<Task>(Task{name, get_or_create_mcp_client(workspace, name, entry), {}});
        // The thread gets the address of the heap object, which stays put when the vector of
        // owners grows. It writes its own outcome and no other, and that is read after the join,
        // so no lock is needed.
        Task* raw = task.get();
        tasks.push_back(std::move(task));
        threads.emplace_back([raw, workspace, limit] { raw->outcome = connect_one(raw->client, workspace, limit); });
    }
    std::map<std::string, McpConnectOutcome> out;
    for (size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        out[tasks[i]->name] = std::move(tasks[i]->outcome);
    }
    return out;
}

namespace {

// What connecting the configured servers gave, as the prompt block shows it.
std::vector<McpServerOutcome> prompt_outcomes(const stdfs::path& workspace, bool include_project) {
    auto servers = load_mcp_servers(workspace, include_project);
    if (servers.empty()) return {};
    std::vector<McpServerOutcome> block;
    for (auto& [name, outcome] : connect_all_mcp_servers(workspace, include_project)) {
        McpServerOutcome s;
        s.server = name;
        // The connect loaded the configuration a second time, so it may name a server the first
        // load did not have; that one gets the label stdio.
        auto entry = servers.find(name);
        s.transport_label = entry == servers.end() ? "stdio" : std::string(mcp_transport_label(entry->second));
        if (outcome.error) {
            s.result = quillstrip::redacted(*outcome.error);
        } else {
            std::vector<McpToolInfo> tools;
            for (auto& t : outcome.tools) tools.push_back({t.name, t.description, t.input_schema});
            s.result = std::move(tools);
        }
        block.push_back(std::move(s));
    }
    return block;
}

}  // namespace

std::optional<std::string> build_mcp_tools_prompt(const stdfs::path& workspace, bool include_project) {
    return render_mcp_tools_block(prompt_outcomes(workspace, include_project));
}

std::string build_session_system_prompt(const stdfs::path& workspace, bool trusted) {
    return brenwick::build_session_system_prompt(workspace, trusted, prompt_outcomes(workspace, trusted));
}

// There are two levels of none: the outer says no work was started, the inner that the work ended
// without a block to show.
std::optional<std::future<std::optional<std::string>>> start_mcp_warmup_task(const stdfs::path& workspace,
                                                                             bool trusted) {
    bool any_enabled = false;
    for (const auto& [name, entry] : load_mcp_servers(workspace, trusted)) any_enabled = any_enabled || !entry.disabled;
    if (!any_enabled) return std::nullopt;
    std::promise<std::optional<std::string>> promise;
    auto future = promise.get_future();
    // The promise is filled by a detached thread because a future from std::async would wait for
    // the work in its destructor. The path is copied, as the thread may outlive the caller's.
    std::thread([workspace, trusted, p = std::move(promise)]() mutable {
        p.set_value(build_mcp_tools_prompt(workspace, trusted));
    }).detach();
    return future;
}

// Message "a" with causes "b" and "c" gives "a: b: c".
std::string error_chain_text(const Error& e) {
    std::string out = e.message();
    for (const auto& cause : e.causes()) out += ": " + cause;
    return out;
}

std::shared_ptr<dispatcher::McpClientRegistry> make_mcp_client_registry() { return std::make_shared<Registry>(); }

void install_mcp_client_registry() { dispatcher::set_mcp_client_registry(make_mcp_client_registry()); }

}  // namespace brenwick::mcp
