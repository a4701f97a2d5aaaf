/*
 * Merges the config file and the environment into the parsed command line, in place, to give the
 * settings a run uses. resolve_runtime_settings runs a fixed chain of steps, each of which fills
 * only what earlier steps left open and relies on the backend_explicit and model_explicit flags
 * set at the start. Several fields have no such flag, so a value equal to its built-in default is
 * taken as not chosen. The rest are small helpers that credentials.cpp also uses, and a strict
 * host test.
 */
#include "config/settings.hpp"

#include "cli/defaults.hpp"
#include "config/autonomy.hpp"
#include "config/credentials.hpp"
#include "config/credentials_probe.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

bool non_blank(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

// What a named provider stands for: where to send requests, and which variables hold its model and
// key.
struct Preset {
    const char* name;
    const char* base_url;
    const char* model_variable;
    const char* default_model;
    const char* key_variable;
};

constexpr Preset kPresets[] = {
    {"gemini", kGeminiBaseUrl, "GEMINI_MODEL", "gemini-2.5-flash", "GEMINI_API_KEY"},
    {"deepseek", kDeepSeekBaseUrl, "DEEPSEEK_MODEL", "deepseek-chat", "DEEPSEEK_API_KEY"},
    {"openrouter", kOpenRouterBaseUrl, "OPENROUTER_MODEL", "meta-llama/llama-3.3-70b-instruct", "OPENROUTER_API_KEY"},
};

const Preset* find_preset(std::string_view backend) {
    for (const auto& p : kPresets)
        if (backend == p.name) return &p;
    return nullptr;
}

// The key variable a base URL points at, by its host.
const char* key_variable_for_url(std::string_view url) {
    std::string lowered = text::ascii_lower(url);
    if (text::contains(lowered, kGeminiHost)) return "GEMINI_API_KEY";
    if (text::contains(lowered, kDeepSeekHost)) return "DEEPSEEK_API_KEY";
    if (text::contains(lowered, kOpenRouterHost)) return "OPENROUTER_API_KEY";
    return nullptr;
}

}  // namespace

// Ids that may be replaced by a provider's own default, as long as the user did not pick them on
// purpose. That second condition is the caller's to check.
bool is_default_model_id(std::string_view model) {
    return model == "gpt-4o-mini" || model == "brenwick-lumbra" || model == "brenwick-core";
}

std::optional<std::string> read_env_trimmed(const char* name) { return env::get_nonblank(name); }

// Only a default id is replaced; any other model, or an empty one, is returned as it is. For
// "gemini" with "brenwick-core" the order is BRENWICK_MODEL, GEMINI_MODEL, OPENAI_MODEL, then
// "gemini-2.5-flash".
std::string provider_model_from_env(const std::string& current, const char* model_variable,
                                    const char* default_model) {
    if (current.empty() || !is_default_model_id(current)) return current;
    for (const char* var : {"BRENWICK_MODEL", model_variable, "OPENAI_MODEL"}) {
        if (auto v = env::get(var)) return *v;
    }
    return default_model;
}

namespace {

void choose_backend(Cli& s, const ConfigFile& config) {
    // "cloudflare" without backend_given is the untouched default, the one case where the file may
    // choose. A file that names "cloudflare" still makes it explicit, and so turns off
    // zero-configuration.
    if (s.backend == "cloudflare" && !s.backend_given) {
        if (config.backend) {
            s.backend = *config.backend;
            s.backend_explicit = true;
        }
    } else {
        s.backend_explicit = true;
    }
}

// The model choice, and the file's model when none was chosen. A blank
// BRENWICK_MODEL that the parser copied in is no choice: it would leave the
// run without a model.
void choose_model(Cli& s, const ConfigFile& config) {
    if (!s.model_given) {
        auto env_model = env::get("BRENWICK_MODEL");
        if (env_model && utf8::trim(*env_model).empty() && s.openai_model == *env_model) s.openai_model = "brenwick-core";
    }
    // Any of three signs makes the model a choice: it differs from the built-in one,
    // BRENWICK_MODEL is not blank, or it was given. This has to be settled before the file's
    // openai_model is looked at, which then counts as a choice too.
    if (s.openai_model != "brenwick-core" || read_env_trimmed("BRENWICK_MODEL") || s.model_given)
        s.model_explicit = true;
    if (config.openai_model && !s.model_explicit) {
        s.openai_model = *config.openai_model;
        s.model_explicit = true;
    }
}

// Provider presets become "openai" with their URL, model and key.
void expand_provider_preset(Cli& s) {
    const Preset* p = find_preset(s.backend);
    if (!p) return;
    s.backend = "openai";
    s.openai_url = p->base_url;
    // The model may already be the file's, put there by choose_model; being no default id as a
    // rule, it survives, and only a default is swapped for the provider's.
    s.openai_model = provider_model_from_env(s.openai_model, p->model_variable, p->default_model);
    // This runs before the file's key is considered, so for a preset the provider's variable comes
    // ahead of the file's openai_key.
    if (!s.openai_key) {
        if (auto key = env::get(p->key_variable)) s.openai_key = *key;
    }
}

// Gateway URL, secret and backup endpoint.
void fill_gateway(Cli& s, const ConfigFile& config) {
    if (!s.cf_url) {
        // For the gateway URL the file comes before the environment variable.
        if (config.cf_url)
            s.cf_url = config.cf_url;
        else if (auto v = env::get("BRENWICK_CF_URL"))
            s.cf_url = *v;
    }
    if (!s.cf_key) s.cf_key = config.cf_key;
    if (!s.aws_url) s.aws_url = config.aws_url;
}

// Local model and host, when still the built-in ones.
void fill_local_model(Cli& s, const ConfigFile& config) {
    // Either built-in model name counts as not chosen, so the file's ollama_model replaces it.
    if (config.ollama_model && (s.ollama_model == kDefaultOllamaModel || s.ollama_model == kBuiltinGgufModel))
        s.ollama_model = *config.ollama_model;
    if (config.ollama_host && s.ollama_host == kDefaultOllamaHost) s.ollama_host = *config.ollama_host;
}

// The OpenAI-compatible key and URL from the file, then the provider's own
// key variable chosen by the base URL, then a model when none was chosen.
void fill_openai_endpoint(Cli& s, const ConfigFile& config) {
    // Remembered before the merge, because afterwards s.openai_key no longer tells whether the
    // file had a key; a file key switches off the variable lookup below.
    const bool file_has_key = config.openai_key.has_value();
    if (!s.openai_key) s.openai_key = config.openai_key;
    // The URL must be final before key_variable_for_url looks at it. A preset has already set its
    // own base URL, so the file's openai_url does not replace it unless that equals the default.
    if (config.openai_url && s.openai_url == kDefaultOpenAiUrl) s.openai_url = *config.openai_url;

    if (s.backend == "openai" && !file_has_key && !s.openai_key_given) {
        const char* var = key_variable_for_url(s.openai_url);
        std::optional<std::string> from_var = var ? read_env_trimmed(var) : std::nullopt;
        // The variable matching the URL's host replaces even a key already present, so that a
        // general OpenAI key is not sent to another provider. With an OpenRouter URL and both
        // variables set, OPENROUTER_API_KEY is used; OPENAI_API_KEY only fills a blank.
        if (from_var)
            s.openai_key = std::move(from_var);
        else if (!non_blank(s.openai_key))
            s.openai_key = read_env_trimmed("OPENAI_API_KEY");
    }
    if (s.backend == "openai" && s.openai_model == "brenwick-core" && !s.model_explicit)
        s.openai_model = provider_model_from_env(s.openai_model, "OPENAI_MODEL", "gpt-4o-mini");
}

// Zero-configuration, when nothing was chosen and no login is stored.
void configure_when_nothing_chosen(Cli& s) {
    // By now the file's back end and gateway secret are merged in, and either one stops the
    // switch. A stored login does too, unless an OpenAI key was given; in that case the login is
    // not even read.
    if (!s.cf_key && !s.backend_explicit && s.backend == "cloudflare") {
        if (s.openai_key_given || !load_access_token()) auto_configure_from_env(s);
    }
}

// Limits, flags, branch and test command, then the file's mode (canonical)
// when the command line left "auto".
void fill_run_limits_and_mode(Cli& s, const ConfigFile& config) {
    // 120 and 25 are taken as "not set": with timeout = 300 in the file, a run left at 120 gets
    // 300, while one at 60 keeps 60.
    if (config.timeout && s.timeout == 120) s.timeout = *config.timeout;
    if (config.max_iterations && s.max_iterations == 25) s.max_iterations = *config.max_iterations;
    // The file can only turn these two flags on; a false in it changes nothing.
    if (!s.auto_rollback && config.auto_rollback.value_or(false)) s.auto_rollback = true;
    if (!s.commit && config.commit.value_or(false)) s.commit = true;
    if (!s.branch) s.branch = config.branch;
    if (!s.test_cmd) s.test_cmd = config.test_cmd;
    if (s.mode == "auto" && config.mode) {
        // A mode text that does not parse is passed over, leaving "auto".
        if (auto mode = parse_autonomy_mode(*config.mode)) s.mode = autonomy_mode_text(*mode);
    }
}

}  // namespace

// The order matters. The choice flags come first because later steps test them, the preset is
// expanded before the endpoint is filled so that its URL picks the key, and zero-configuration
// waits until the file's keys are in.
void resolve_runtime_settings(Cli& s, ConfigFile config) {
    choose_backend(s, config);
    choose_model(s, config);
    expand_provider_preset(s);
    fill_gateway(s, config);
    fill_local_model(s, config);
    fill_openai_endpoint(s, config);
    configure_when_nothing_chosen(s);
    fill_run_limits_and_mode(s, config);
}

bool is_openai_address(std::string_view base_url) {
    std::string_view rest = utf8::trim(base_url);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The cut at "/", "?" or "#" has to come before the search for "@", or an "@" in the path
    // would be mistaken for the end of the user part.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.ends_with('.')) host.remove_suffix(1);
    return text::ascii_lower(host) == kOpenAiHost;
}

}  // namespace brenwick
