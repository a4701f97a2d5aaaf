#pragma once
// Start-up pieces of the model back-end client: the zero-configuration
// notice, and the detached background tasks that refresh the quota figures
// and the context window while a session goes on.
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "http/client.hpp"
#include "streaming/credentials.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::streaming {

// Runs zero-configuration when nothing else provides a back end; under
// --verbose (without --quiet) tells the user which provider it chose.
void announce_zero_config(Cli& settings);

// The gateway base URL in force: cf_url, else the built-in endpoint.
std::string gateway_base_url(const Cli& settings);

// Whether the interactive session starts the gateway refresh task: back end
// "cloudflare" with a non-blank gateway key or a stored login.
bool gateway_refresh_due(const Cli& settings, const CredentialSource& credentials = default_credential_source());

// Detached tasks; each owns copies of what it uses and reports nothing.
// Usage report, then the context window.
void spawn_gateway_startup_refresh(Cli settings, http::HttpClient client, telemetry::SharedTelemetry telemetry,
                                   CredentialSource credentials = default_credential_source());
// The context window of a local Ollama model.
void spawn_ollama_context_probe(Cli settings, http::HttpClient client, telemetry::SharedTelemetry telemetry);
// The usage report after a sign-in (also after signing in again following a
// logout), with the new stored login.
void spawn_usage_refresh_after_login(std::string base_url, http::HttpClient client,
                                     telemetry::SharedTelemetry telemetry,
                                     CredentialSource credentials = default_credential_source());

}  // namespace brenwick::streaming
