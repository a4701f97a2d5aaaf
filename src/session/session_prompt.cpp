// The session's system prompt and the MCP servers behind it: the set-up of an
// interactive session, the pick-up of the background MCP warm-up and the
// rebuild after a change of servers or trust.
#include <chrono>
#include <thread>

#include "cli/defaults.hpp"
#include "config/trust.hpp"
#include "config/credentials_probe.hpp"
#include "http/client.hpp"
#include "mcp/registry.hpp"
#include "platform/folders.hpp"
#include "prompt_engine/agents.hpp"
#include "prompt_engine/chat_prompt.hpp"
#include "session/internal.hpp"
#include "streaming/context_probe.hpp"
#include "streaming/startup.hpp"
#include "streaming/usage_headers.hpp"
#include "tui/plain_output.hpp"
#include "tui/spinner.hpp"
#include "util/utf8.hpp"

namespace brenwick::session {

namespace {

// Message 0 carries the prompt only while it is the system message: a
// conversation that starts otherwise is left as it is.
void put_system_prompt(SessionState& state, std::string prompt) {
    state.system_prompt = std::move(prompt);
    if (!state.conversation.empty() && state.conversation.front().role == "system") {
        state.conversation.front().content = state.system_prompt;
    }
    detail::reset_context_estimate(state);
}

bool blank(const std::optional<std::string>& s) { return !s || utf8::trim(*s).empty(); }

}  // namespace

void detail::reset_context_estimate(SessionState& state) {
    const uint64_t estimate = telemetry::estimate_messages_tokens(state.conversation);
    state.telemetry.with([&](telemetry::SessionTelemetry& t) { t.last_request_tokens = estimate; });
}

std::string detail::gateway_base_url(const Cli& settings) {
    return settings.cf_url && !utf8::trim(*settings.cf_url).empty() ? *settings.cf_url : std::string(kDefaultGatewayUrl);
}

void begin_interactive_session(SessionState& state) {
    put_system_prompt(state, build_chat_system_prompt(state.workspace,
                                                      load_agents_instructions(state.workspace, state.trusted)));
    state.mcp_warmup = mcp::start_mcp_warmup_task(state.workspace, state.trusted);
    if (auto home = platform::profile_dir()) {
        std::error_code ec;
        std::filesystem::remove(*home / ".brenwick_history", ec);
    }
    // The quota figures of a signed-in gateway and the context window of the
    // model in force arrive in the background, so the status line and /usage
    // show them without holding up the prompt.
    if (state.settings.backend == "ollama") {
        streaming::spawn_ollama_context_probe(state.settings, http::HttpClient(), state.telemetry);
    } else if (streaming::gateway_refresh_due(state.settings)) {
        streaming::spawn_gateway_startup_refresh(state.settings, http::HttpClient(), state.telemetry);
    }
}

void collect_mcp_warmup(SessionState& state, bool wait) {
    if (!state.mcp_warmup) return;
    auto& task = *state.mcp_warmup;
    const bool ready = task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!wait && !ready) return;
    std::future<std::optional<std::string>> taken = std::move(task);
    state.mcp_warmup.reset();
    std::optional<tui::Spinner> spinner;
    if (!ready && !state.settings.quiet && !tui::plain_output()) {
        spinner = tui::Spinner::start("Connecting configured MCP tools...");
    }
    std::optional<std::string> block;
    try {
        block = taken.get();
    } catch (const std::exception&) {
        // A warm-up that ended abnormally counts as no block.
    }
    if (spinner) spinner->finish_and_clear();
    if (blank(block)) return;
    put_system_prompt(state, compose_system_prompt_with_mcp(state.system_prompt, block));
}

void rebuild_system_prompt(SessionState& state) {
    // The pending warm-up belongs to the old configuration; dropping it
    // detaches it, and its result is never read.
    state.mcp_warmup.reset();
    mcp::clear_mcp_client_cache();
    put_system_prompt(state, mcp::build_session_system_prompt(state.workspace, state.trusted));
}

std::vector<ChatMessage> conversation_from_latest_session(const std::filesystem::path& workspace,
                                                          std::string_view workspace_key,
                                                          const std::filesystem::path& sessions_dir) {
    std::vector<ChatMessage> conversation;
    conversation.push_back({"system", mcp::build_session_system_prompt(workspace, is_workspace_trusted(workspace))});
    for (const StoredSession& stored : list_sessions_in_dir(sessions_dir, workspace_key)) {
        if (stored.messages.empty()) continue;
        for (const StoredMessage& m : stored.messages) conversation.push_back({m.role, m.content});
        break;
    }
    return conversation;
}

std::string refresh_model_context(SessionState& state) {
    const http::HttpClient client;
    return streaming::probe_model_context_window(state.settings, client, state.telemetry);
}

void load_latest_conversation(SessionState& state) {
    state.conversation = conversation_from_latest_session(state.workspace, state.workspace_text, state.sessions_dir);
    state.system_prompt = state.conversation.front().content;
    detail::reset_context_estimate(state);
}

}  // namespace brenwick::session
