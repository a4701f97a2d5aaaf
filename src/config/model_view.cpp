/*
 * Derives what is shown and requested from settings that are already resolved, without changing
 * them. active_model_name picks the model field that belongs to the back end, and for the gateway
 * passes it through the alias table to get a route id; active_context_window builds on that name.
 * Only provider_display_label may go outside the settings, to the stored login for its plan.
 */
#include "config/model_view.hpp"

#include <array>
#include <utility>

#include "telemetry/context_window.hpp"
#include "config/credentials_probe.hpp"
#include "config/settings.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

// One route id and the spellings that lead to it. The array has a fixed size of six, so shorter
// lists are padded with "", which the lookup skips.
struct Alias {
    std::string_view route;
    std::array<std::string_view, 6> inputs;
};

// Inputs must be written in lower case, because they are compared with a lower-cased model.
// "lumbra" names map to core, "narrel" to vantor and "ostra" to maralith, while the low and high
// routes carry the former names: "core-high" gives "brenwick-lumbra-high".
constexpr Alias kAliases[] = {
    {"brenwick-core", {"core", "core-medium", "lumbra", "lumbra-medium", "lumbra:medium", "brenwick-lumbra"}},
    {"brenwick-vantor", {"vantor", "vantor-medium", "narrel", "narrel-medium", "narrel:medium", "brenwick-narrel"}},
    {"brenwick-maralith", {"maralith", "maralith-medium", "ostra", "ostra-medium", "ostra:medium", "brenwick-ostra"}},
    {"brenwick-lumbra-low", {"core-low", "lumbra-low", "lumbra:low", "brenwick-core-low", "brenwick-lumbra-low", ""}},
    {"brenwick-lumbra-high",
     {"core-high", "lumbra-high", "lumbra:high", "brenwick-core-high", "brenwick-lumbra-high", ""}},
    {"brenwick-narrel-low",
     {"vantor-low", "narrel-low", "narrel:low", "brenwick-vantor-low", "brenwick-narrel-low", ""}},
    {"brenwick-narrel-high",
     {"vantor-high", "narrel-high", "narrel:high", "brenwick-vantor-high", "brenwick-narrel-high", ""}},
    {"brenwick-ostra-low", {"ostra-low", "ostra:low", "maralith-low", "brenwick-ostra-low", "brenwick-maralith-low", ""}},
    {"brenwick-ostra-high",
     {"ostra-high", "ostra:high", "maralith-high", "brenwick-ostra-high", "brenwick-maralith-high", ""}},
};

// Any tier other than the two tested, a blank one included, shows as "Core". The text is not
// trimmed here; the caller does that.
std::string tier_display_name(std::string_view tier) {
    std::string t = text::ascii_lower(tier);
    if (t == "vantor") return "Vantor";
    if (t == "maralith") return "Maralith";
    return "Core";
}

}  // namespace

// " Narrel:High " is trimmed and lower-cased to "narrel:high" and gives "brenwick-narrel-high".
// "brenwick-core" is no input of the table, so it comes back unchanged, as does an unrelated name.
std::string normalize_gateway_model_id(std::string_view model) {
    std::string_view trimmed = utf8::trim(model);
    std::string lowered = text::ascii_lower(trimmed);
    if (!lowered.empty()) {
        for (const auto& a : kAliases)
            for (auto input : a.inputs)
                if (!input.empty() && input == lowered) return std::string(a.route);
    }
    return std::string(trimmed);
}

std::string resolve_gateway_model_route(const Cli& s) {
    // The default ids include "gpt-4o-mini", which is replaced by the gateway's route only while
    // it was not chosen; once model_explicit is set, it is passed on as it stands.
    if (!s.model_explicit && is_default_model_id(s.openai_model)) return "brenwick-core";
    return normalize_gateway_model_id(s.openai_model);
}

std::string active_model_name(const Cli& s) {
    if (s.backend == "cloudflare") return resolve_gateway_model_route(s);
    if (s.backend == "ollama") return s.ollama_model;
    return s.openai_model;
}

std::string provider_display_label(const Cli& s, std::optional<std::string_view> tier) {
    if (s.backend == "aws") return "Cloud · AWS";
    if (s.backend == "ollama") return "Local · Ollama";
    if (s.backend == "gemini") return "BYOK · Gemini";
    if (s.backend == "deepseek") return "BYOK · DeepSeek";
    if (s.backend == "openrouter") return "BYOK · OpenRouter";
    if (s.backend == "cloudflare") {
        std::string chosen;
        // A usable tier argument avoids loading the stored login, which would read the keyring or
        // the credentials file anew on each call.
        if (tier && !utf8::trim(*tier).empty()) {
            chosen = std::string(utf8::trim(*tier));
        } else if (auto tokens = load_auth_tokens(); tokens && tokens->plan) {
            chosen = std::string(utf8::trim(*tokens->plan));
        } else {
            chosen = "core";
        }
        return "Cloud · " + tier_display_name(chosen);
    }
    // Back ends not named above, "openai" among them, are labelled by the host found anywhere in
    // the lower-cased URL.
    std::string url = text::ascii_lower(s.openai_url);
    if (text::contains(url, kGeminiHost)) return "BYOK · Gemini";
    if (text::contains(url, kDeepSeekHost)) return "BYOK · DeepSeek";
    if (text::contains(url, kOpenRouterHost)) return "BYOK · OpenRouter";
    if (text::contains(url, kOpenAiHost)) return "BYOK · OpenAI";
    return "BYOK · Custom";
}

uint64_t active_context_window(const Cli& s) { return telemetry::context_window_for_model(s.backend, active_model_name(s)); }

}  // namespace brenwick
