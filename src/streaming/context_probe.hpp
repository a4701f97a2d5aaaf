#pragma once
// The context window of the model in force, stored in the session telemetry:
// a local Ollama server is asked (/api/show, 400 ms at most); every other
// back end answers from the model-family table.
#include <chrono>
#include <string>

#include "cli/cli.hpp"
#include "http/client.hpp"
#include "telemetry/session_telemetry.hpp"

namespace brenwick::streaming {

// Stores the window and returns the active model id. Never fails.
std::string probe_model_context_window(const Cli& settings, const http::HttpClient& client,
                                       const telemetry::SharedTelemetry& telemetry,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(400));

}  // namespace brenwick::streaming
