#include "config/settings.hpp"

#include <mutex>

#include "cli/defaults.hpp"
#include "config/autonomy.hpp"
#include "config/credentials.hpp"
#include "config/credentials_probe.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

std::mutex g_args_mutex;
std::optional<std::vector<std::string>> g_args;

bool non_blank(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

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

bool is_default_model_id(std::string_view model) {
    return model == "gpt-4o-mini" || model == "brenwick-lumbra" || model == "brenwick-core";
}

std::optional<std::string> read_env_trimmed(const char* name) { return env::get_nonblank(name); }

std::string provider_model_from_env(const std::string& current, const char* model_variable,
                                    const char* default_model) {
    if (current.empty() || !is_default_model_id(current)) return current;
    for (const char* var : {"BRENWICK_MODEL", model_variable, "OPENAI_MODEL"}) {
        if (auto v = env::get(var)) return *v;
    }
    return default_model;
}

void set_process_arguments(std::vector<std::string> argv) {
    std::lock_guard lock(g_args_mutex);
    g_args = std::move(argv);
}

std::vector<std::string> process_arguments() {
    {
        std::lock_guard lock(g_args_mutex);
        if (g_args) return *g_args;
    }
    std::vector<std::string> out;
    auto raw = fs::read_regular_file("/proc/self/cmdline", fs::kSettingsFileCap);
    if (!raw) return out;
    size_t pos = 0;
    while (pos < raw->size()) {
        size_t end = raw->find('\0', pos);
        if (end == std::string::npos) end = raw->size();
        out.push_back(raw->substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool option_given_on_command_line(const std::string& argument_id, std::string_view long_option) {
    auto argv = process_arguments();
    if (auto parsed = argument_from_command_line(argv, argument_id)) return *parsed;
    for (const auto& arg : argv) {
        if (arg == "--") break;
        if (arg == long_option) return true;
        if (arg.size() > long_option.size() && text::starts_with(arg, long_option) && arg[long_option.size()] == '=')
            return true;
    }
    return false;
}

bool openai_key_given_on_command_line() { return option_given_on_command_line("openai_key", "--openai-key"); }

bool model_given_on_command_line() {
    auto argv = process_arguments();
    if (auto parsed = argument_from_command_line(argv, "openai_model")) return *parsed;
    static constexpr std::string_view kValueOptions[] = {
        "-t",         "--mode",         "--cf-url",      "--cf-key",      "--branch",       "--backend",
        "--aws-url",  "--timeout",      "--gateway",     "--test-cmd",    "--workspace",    "--openai-url",
        "--openai-key", "--gateway-url", "--ollama-host", "--ollama-model", "--harvest-diff", "--max-iterations",
    };
    bool skip = false;
    for (const auto& arg : argv) {
        if (skip) {
            skip = false;
            continue;
        }
        if (arg == "--") return false;
        if (arg == "-m" || arg == "--model" || arg == "--openai-model") return true;
        if (text::starts_with(arg, "--model=") || text::starts_with(arg, "--openai-model=")) return true;
        if (arg.size() >= 3 && text::starts_with(arg, "-m")) return true;
        for (auto opt : kValueOptions) {
            if (arg == opt) {
                skip = true;
                break;
            }
        }
    }
    return false;
}

void resolve_runtime_settings(Cli& s, ConfigFile config) {
    // 1. Back end.
    if (s.backend == "cloudflare" && !option_given_on_command_line("backend", "--backend")) {
        if (config.backend) {
            s.backend = *config.backend;
            s.backend_explicit = true;
        }
    } else {
        s.backend_explicit = true;
    }

    // 2-3. Model choice, and the file's model when none was chosen. A blank
    // BRENWICK_MODEL that the parser copied in is no choice: it would leave
    // the run without a model.
    if (!model_given_on_command_line()) {
        auto env_model = env::get("BRENWICK_MODEL");
        if (env_model && utf8::trim(*env_model).empty() && s.openai_model == *env_model) s.openai_model = "brenwick-core";
    }
    if (s.openai_model != "brenwick-core" || read_env_trimmed("BRENWICK_MODEL") || model_given_on_command_line())
        s.model_explicit = true;
    if (config.openai_model && !s.model_explicit) {
        s.openai_model = *config.openai_model;
        s.model_explicit = true;
    }

    // 4. Provider presets become "openai" with their URL, model and key.
    if (const Preset* p = find_preset(s.backend)) {
        s.backend = "openai";
        s.openai_url = p->base_url;
        s.openai_model = provider_model_from_env(s.openai_model, p->model_variable, p->default_model);
        if (!s.openai_key) {
            if (auto key = env::get(p->key_variable)) s.openai_key = *key;
        }
    }

    // 5-6. Gateway URL, secret and backup endpoint.
    if (!s.cf_url) {
        if (config.cf_url)
            s.cf_url = config.cf_url;
        else if (auto v = env::get("BRENWICK_CF_URL"))
            s.cf_url = *v;
    }
    if (!s.cf_key) s.cf_key = config.cf_key;
    if (!s.aws_url) s.aws_url = config.aws_url;

    // 7-8. Local model and host, when still the built-in ones.
    if (config.ollama_model && (s.ollama_model == kDefaultOllamaModel || s.ollama_model == kBuiltinGgufModel))
        s.ollama_model = *config.ollama_model;
    if (config.ollama_host && s.ollama_host == kDefaultOllamaHost) s.ollama_host = *config.ollama_host;

    // 9-10. OpenAI-compatible key and URL from the file.
    const bool file_has_key = config.openai_key.has_value();
    if (!s.openai_key) s.openai_key = config.openai_key;
    if (config.openai_url && s.openai_url == kDefaultOpenAiUrl) s.openai_url = *config.openai_url;

    // 11. The provider's own key variable, chosen by the base URL.
    if (s.backend == "openai" && !file_has_key && !openai_key_given_on_command_line()) {
        const char* var = key_variable_for_url(s.openai_url);
        std::optional<std::string> from_var = var ? read_env_trimmed(var) : std::nullopt;
        if (from_var)
            s.openai_key = std::move(from_var);
        else if (!non_blank(s.openai_key))
            s.openai_key = read_env_trimmed("OPENAI_API_KEY");
    }

    // 12. An OpenAI back end without a chosen model.
    if (s.backend == "openai" && s.openai_model == "brenwick-core" && !s.model_explicit)
        s.openai_model = provider_model_from_env(s.openai_model, "OPENAI_MODEL", "gpt-4o-mini");

    // 13. Zero-configuration, when nothing was chosen and no login is stored.
    if (!s.cf_key && !s.backend_explicit && s.backend == "cloudflare") {
        if (openai_key_given_on_command_line() || !load_access_token()) auto_configure_from_env(s);
    }

    // 14-16. Limits, flags, branch and test command.
    if (config.timeout && s.timeout == 120) s.timeout = *config.timeout;
    if (config.max_iterations && s.max_iterations == 25) s.max_iterations = *config.max_iterations;
    if (!s.auto_rollback && config.auto_rollback.value_or(false)) s.auto_rollback = true;
    if (!s.commit && config.commit.value_or(false)) s.commit = true;
    if (!s.branch) s.branch = config.branch;
    if (!s.test_cmd) s.test_cmd = config.test_cmd;

    // 17. The file's mode, canonical, when the command line left "auto".
    if (s.mode == "auto" && config.mode) {
        if (auto mode = parse_autonomy_mode(*config.mode)) s.mode = autonomy_mode_text(*mode);
    }
}

}  // namespace brenwick
