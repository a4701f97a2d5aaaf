/*
 * Looks up the context window of the active model and publishes it in the shared session
 * telemetry, where other code can read it.
 */
#include "streaming/context_probe.hpp"

#include "config/model_view.hpp"
#include "streaming/stream_common.hpp"

namespace brenwick::streaming {

std::string probe_model_context_window(const Cli& settings, const http::HttpClient& client,
                                       const telemetry::SharedTelemetry& telemetry, std::chrono::milliseconds timeout) {
    const std::string model = active_model_name(settings);
    uint64_t window = 0;
    if (settings.backend == "ollama") {
        // An empty answer, for instance after the timeout, falls back to the figure used for the
        // other back ends.
        window = ask_ollama_context_window(client, settings.ollama_host, model, timeout)
                     .value_or(active_context_window(settings));
    } else {
        window = active_context_window(settings);
    }
    telemetry.with([&](telemetry::SessionTelemetry& t) { t.context_window = window; });
    return model;
}

}  // namespace brenwick::streaming
