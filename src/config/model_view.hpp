#pragma once
// Read-only views of the resolved settings: the model in force, the route
// asked of the hosted gateway, the provider's on-screen label and the
// model's context window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace brenwick {

// "cloudflare": the gateway route; "ollama": ollama_model; else openai_model.
std::string active_model_name(const Cli& settings);

// The route id for the hosted gateway: "brenwick-core" while no model was
// chosen and the model is a default id, else the normalised model.
std::string resolve_gateway_model_route(const Cli& settings);

// A hosted model name a user may type ("core", "Narrel:High", ...) as its
// route id; anything else comes back trimmed with its case kept.
std::string normalize_gateway_model_id(std::string_view model);

// "Cloud · Core", "Local · Ollama", "BYOK · OpenRouter", ... The tier text,
// when present and not blank, decides the gateway's tier; else the stored
// login's plan.
std::string provider_display_label(const Cli& settings, std::optional<std::string_view> tier = std::nullopt);

// The context window of the model in force, from the family table.
uint64_t active_context_window(const Cli& settings);

}  // namespace brenwick
