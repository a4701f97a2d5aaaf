/*
 * Sets up a back end from the environment when nothing else provides one, and starts background
 * work that refreshes usage figures and the context window. announce_zero_config is a chain of
 * early returns in which each test guards the ones below it. The spawn functions return at once;
 * their threads discard the call results and share the telemetry handle they were given.
 */
#include "streaming/startup.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "config/credentials.hpp"
#include "config/model_view.hpp"
#include "streaming/context_probe.hpp"
#include "streaming/gateway_client.hpp"
#include "streaming/usage_headers.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {

void announce_zero_config(Cli& settings) {
    if (settings.backend_explicit || settings.cf_key) return;
    const std::string& b = settings.backend;
    if (b == "aws" || b == "gemini" || b == "ollama" || b == "deepseek" || b == "openrouter") return;
    // "openai" stops here only with a key; without one it goes on to the stored login and then the
    // environment.
    if (b == "openai" && settings.openai_key) return;
    if (load_access_token()) return;
    // Called before the verbosity test, so that quiet and non-verbose sessions are configured too
    // and only the notice is left out.
    if (!auto_configure_from_env(settings)) return;
    if (!settings.verbose || settings.quiet) return;
    const std::string notice = fmt::format("[ZERO-CONFIG]: Auto-configured inference endpoint via {} ({}).",
                                           provider_display_label(settings, std::nullopt), settings.openai_model);
    // The model name comes from the environment: shown, never obeyed.
    tui::write_stdout_line("  " + tui::paint(text::terminal_safe(notice), tui::bold(tui::palette::kBrightWhite)));
    std::fflush(stdout);
}

std::string gateway_base_url(const Cli& settings) {
    return settings.cf_url ? *settings.cf_url : std::string(brenwick::kDefaultGatewayUrl);
}

bool gateway_refresh_due(const Cli& settings, const CredentialSource& credentials) {
    if (settings.backend != "cloudflare") return false;
    // A key that is set decides alone: a blank one gives false even when a login is stored.
    if (settings.cf_key) return !utf8::trim(*settings.cf_key).empty();
    // The loader may be unset, and calling an empty function object would throw, so that case
    // counts as no login.
    const auto login = credentials.load_auth_tokens ? credentials.load_auth_tokens() : std::nullopt;
    return login && !utf8::trim(login->access_token).empty();
}

void spawn_gateway_startup_refresh(Cli settings, http::HttpClient client, telemetry::SharedTelemetry telemetry,
                                   CredentialSource credentials) {
    // The thread is detached and may outlive the caller's scope, so the closure takes over its
    // arguments and must not capture references to locals. The two calls run one after the other
    // on the same thread, so a slow usage report delays the context probe.
    std::thread([settings = std::move(settings), client = std::move(client), telemetry = std::move(telemetry),
                 credentials = std::move(credentials)] {
        (void)fetch_gateway_usage(gateway_base_url(settings), settings.cf_key, client, telemetry, credentials);
        (void)probe_model_context_window(settings, client, telemetry);
    }).detach();
}

void spawn_ollama_context_probe(Cli settings, http::HttpClient client, telemetry::SharedTelemetry telemetry) {
    // The closure owns its arguments for the same reason, but this task asks for no usage report.
    std::thread([settings = std::move(settings), client = std::move(client), telemetry = std::move(telemetry)] {
        (void)probe_model_context_window(settings, client, telemetry);
    }).detach();
}

void spawn_usage_refresh_after_login(std::string base_url, http::HttpClient client,
                                     telemetry::SharedTelemetry telemetry, CredentialSource credentials) {
    // Passes no gateway key, unlike the start-up task, which hands over cf_key; the credential
    // source is left to supply the login.
    std::thread([base_url = std::move(base_url), client = std::move(client), telemetry = std::move(telemetry),
                 credentials = std::move(credentials)] {
        (void)fetch_gateway_usage(base_url, std::nullopt, client, telemetry, credentials);
    }).detach();
}

}  // namespace brenwick::streaming
