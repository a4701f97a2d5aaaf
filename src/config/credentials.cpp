/*
 * Answers whether the back end in force has something to authenticate with, and can move the
 * settings to an OpenAI-compatible provider whose key turns up in the environment. The two tests
 * only read their argument; auto_configure_from_env rewrites it, and resolve_runtime_settings
 * calls it late, once the config file's values have been merged in.
 */
#include "config/credentials.hpp"

#include "config/credentials_probe.hpp"
#include "config/settings.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

bool non_blank(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }
bool env_set(const char* name) { return read_env_trimmed(name).has_value(); }

// The general variable outranks the provider's own. With BRENWICK_MODEL unset and GEMINI_MODEL=x
// the result is x; with both unset or blank it is the fallback.
std::string first_model(const char* provider_variable, const char* fallback) {
    if (auto m = read_env_trimmed("BRENWICK_MODEL")) return *m;
    if (auto m = read_env_trimmed(provider_variable)) return *m;
    return fallback;
}

}  // namespace

// Reads neither the environment nor the stored login, so false is not final: "aws" with an aws_url
// but no cf_key fails here and passes backend_credentials_available.
bool has_usable_credentials(const Cli& s) {
    return s.backend == "ollama" || non_blank(s.cf_key) || (s.backend == "openai" && non_blank(s.openai_key));
}

bool backend_credentials_available(const Cli& s) {
    const bool stored_token = load_access_token().has_value();
    if (s.backend == "aws") return non_blank(s.aws_url);
    if (s.backend == "ollama") return true;
    if (s.backend == "gemini") return non_blank(s.openai_key) || env_set("GEMINI_API_KEY");
    if (s.backend == "deepseek") return non_blank(s.openai_key) || env_set("DEEPSEEK_API_KEY");
    if (s.backend == "openrouter") return non_blank(s.openai_key) || env_set("OPENROUTER_API_KEY");
    if (s.backend == "openai") {
        if (non_blank(s.openai_key)) return true;
        std::string url = text::ascii_lower(s.openai_url);
        const char* var = text::contains(url, kGeminiHost)       ? "GEMINI_API_KEY"
                          : text::contains(url, kDeepSeekHost)   ? "DEEPSEEK_API_KEY"
                          : text::contains(url, kOpenRouterHost) ? "OPENROUTER_API_KEY"
                                                                 : nullptr;
        // An unset host-specific variable does not settle the matter: OPENAI_API_KEY is still
        // tried, the same fallback fill_openai_endpoint uses when it picks the key.
        if (var && env_set(var)) return true;
        return env_set("OPENAI_API_KEY");
    }
    if (non_blank(s.cf_key) || stored_token || env_set("BRENWICK_TOKEN") || env_set("BRENWICK_CF_KEY")) return true;
    // Provider keys count here only while no back end was chosen, because auto_configure_from_env
    // refuses to switch away from an explicit one.
    if (!s.backend_explicit) {
        for (const char* var : {"OPENAI_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY"})
            if (env_set(var)) return true;
    }
    return false;
}

bool auto_configure_from_env(Cli& s) {
    if (s.backend_explicit || non_blank(s.cf_key)) return false;

    // A key flagged as given beats the environment's keys, and openai_url stays as it was, so the
    // key goes with the URL already in the settings.
    if (non_blank(s.openai_key) && s.openai_key_given) {
        s.backend = "openai";
        s.openai_key = std::string(utf8::trim(*s.openai_key));
        if (!s.model_explicit && is_default_model_id(s.openai_model))
            s.openai_model = first_model("OPENAI_MODEL", "gpt-4o-mini");
        return true;
    }

    struct Found {
        std::string key;
        std::string base_url;
        std::string model;
    };
    std::optional<Found> found;
    std::optional<std::string> key = read_env_trimmed("OPENAI_API_KEY");
    if (!key && non_blank(s.openai_key)) key = std::string(utf8::trim(*s.openai_key));
    // OPENAI_API_KEY comes first, then a key already in the settings, which may have come from the
    // config file. Both keep the current openai_url unless OPENAI_BASE_URL is set; the other
    // providers bring their own base URL.
    if (key) {
        found = Found{*key, read_env_trimmed("OPENAI_BASE_URL").value_or(s.openai_url),
                      first_model("OPENAI_MODEL", "gpt-4o-mini")};
    } else if (auto k = read_env_trimmed("GEMINI_API_KEY")) {
        found = Found{*k, kGeminiBaseUrl, first_model("GEMINI_MODEL", "gemini-2.5-flash")};
    } else if (auto k = read_env_trimmed("DEEPSEEK_API_KEY")) {
        found = Found{*k, kDeepSeekBaseUrl, first_model("DEEPSEEK_MODEL", "deepseek-chat")};
    } else if (auto k = read_env_trimmed("OPENROUTER_API_KEY")) {
        found = Found{*k, kOpenRouterBaseUrl, first_model("OPENROUTER_MODEL", "meta-llama/llama-3.3-70b-instruct")};
    }
    // Nothing has been written to the settings up to here, so a false return leaves them
    // untouched.
    if (!found) return false;
    s.backend = "openai";
    s.openai_url = found->base_url;
    s.openai_key = found->key;
    if (!s.model_explicit && is_default_model_id(s.openai_model)) s.openai_model = found->model;
    return true;
}

}  // namespace brenwick
