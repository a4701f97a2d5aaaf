/*
 * Builds the environment a chat client runs in by binding its callbacks to the real console,
 * policy scan and quota panel. The two helpers below it print and pause only through those
 * callbacks, so replacing one changes them too.
 */
#include "streaming/client_env.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/terminal.hpp"
#include "security/conversation_scan.hpp"
#include "tool_parser/parser.hpp"
#include "tui/output_lock.hpp"
#include "tui/plain_output.hpp"

namespace brenwick::streaming {

ClientEnv default_client_env(const ModelTransport& transport, telemetry::SharedTelemetry telemetry, bool quiet,
                             bool json_output) {
    ClientEnv env;
    // Only the address is kept, so the transport must outlive the environment and its copies.
    env.transport = &transport;
    env.telemetry = std::move(telemetry);
    env.quiet = quiet;
    env.json_output = json_output;
    env.sleep = [](std::chrono::milliseconds d, std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate never holds, so a spurious wakeup goes back to waiting and the pause ends
        // only at the time-out or on a stop request.
        cv.wait_for(lock, stop, d, [] { return false; });
    };
    env.console.out = [](std::string_view bytes) {
        const bool ok = tui::write_stdout(bytes);
        // The flush stands first so that it runs even after a failed write; success needs both.
        return std::fflush(stdout) == 0 && ok;
    };
    env.console.err_line = [](std::string_view line) { tui::write_stderr_line(line); };
    env.content_policy = [](std::span<const ChatMessage> m) {
        return security::check_conversation_content_policy(m, [](std::string_view assistant_text) {
            std::vector<std::string> names;
            for (auto& call : parse_tool_calls(assistant_text)) names.push_back(std::move(call.name));
            return names;
        });
    };
    env.credentials = default_credential_source();
    env.quota_panel = [](const telemetry::SessionTelemetry& t) { return telemetry::show_quota_panel(t); };
    // The flag is captured by value, so changing env.json_output later does not change this
    // answer.
    env.panel_allowed = [json_output] {
        return !json_output && !tui::plain_output() && platform::stdin_is_tty() && platform::stdout_is_tty();
    };
    return env;
}

void pause_for(const ClientEnv& env, std::chrono::milliseconds d) {
    if (env.sleep) env.sleep(d, env.stop);
}

void print_card_lines(const ClientEnv& env, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
        if (env.json_output)
            env.console.err_line(l);
        else
            env.console.out(l + "\n");
    }
}

}  // namespace brenwick::streaming
