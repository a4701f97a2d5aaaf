#pragma once
// One back-end pick of the setup wizard, and how it changes the running
// session's settings. Saving it to config.toml is config_file.hpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenwick {

struct Cli;

enum class ProviderKind : uint8_t {
    OpenAi = 0,
    Gemini = 1,
    DeepSeek = 2,
    OpenRouter = 3,
    Custom = 4,
    Ollama = 5,
    Gateway = 6,
};

struct ProviderChoice {
    std::string label;                    // shown to the user
    std::string backend;                  // "cloudflare", "ollama" or "openai"
    std::string model;                    // trimmed
    std::optional<std::string> base_url;  // Ollama host or OpenAI-compatible base URL
    std::optional<std::string> api_key;   // OpenAI-compatible providers only
    bool persist = false;                 // keep the key in config.toml
    ProviderKind kind = ProviderKind::Gateway;

    bool operator==(const ProviderChoice&) const = default;
};

// The hosted gateway: "Brenwick Cloud", model "brenwick-core".
ProviderChoice cloud_provider_choice(bool persist);
// A local Ollama server; the host is trimmed and loses every trailing "/".
ProviderChoice ollama_provider_choice(std::string_view host, std::string_view model, bool persist);
// An OpenAI-compatible service; URL, model and key are trimmed (and present
// even when empty).
ProviderChoice openai_compatible_provider_choice(ProviderKind kind, std::string_view label, std::string_view base_url,
                                                 std::string_view model, std::string_view api_key, bool persist);

// Puts the choice into the running settings. A blank field of the choice
// never clears the setting it would replace.
void apply_provider_choice(const ProviderChoice& choice, Cli& settings);

}  // namespace brenwick
