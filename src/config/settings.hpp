#pragma once
// The settings in force for a run: the command-line record after the
// configuration file and the environment have been folded into it, in the
// order command line > parser's environment fallbacks > config files >
// environment read here > built-in defaults. A command-line value equal to
// its option's default counts as not given, except for the back end, the
// model and the OpenAI-compatible key, where the record says whether the
// command line itself gave them.
//
// Thread-safety: resolution works on the caller's record and reads the
// environment; run it once at start-up, before other threads change the
// environment. The constants and the pure helpers may be used from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/config_file.hpp"

namespace brenwick {

// Provider presets and the host fragments that recognise them in a base URL.
inline constexpr const char* kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai/";
inline constexpr const char* kDeepSeekBaseUrl = "https://api.deepseek.com/v1";
inline constexpr const char* kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr const char* kGeminiHost = "generativelanguage.googleapis.com";
inline constexpr const char* kDeepSeekHost = "deepseek.com";
inline constexpr const char* kOpenRouterHost = "openrouter.ai";
inline constexpr const char* kOpenAiHost = "api.openai.com";

// Whether `base_url` is OpenAI's own address: its host (after any scheme and
// `user@`, before any port or path) is OpenAI's API host, in any case, with
// or without a final dot. A key taken from OPENAI_API_KEY goes only there.
bool is_openai_address(std::string_view base_url);

// The built-in local models that count as "no local model chosen".
inline constexpr const char* kDefaultOllamaModel = "qwen2.5-coder:7b";
inline constexpr const char* kBuiltinGgufModel = "hf.co/brenwick/brenwick-coder-7b-GGUF:Q4_K_M";

// "gpt-4o-mini", "brenwick-lumbra" and "brenwick-core": no model chosen yet.
bool is_default_model_id(std::string_view model);

// Folds `config` and the environment into `settings` in place. Never fails.
void resolve_runtime_settings(Cli& settings, ConfigFile config);

// The variable's value trimmed, when set, valid UTF-8 and not blank.
std::optional<std::string> read_env_trimmed(const char* name);

// The current model unless it is empty or a default id; then the first set
// of BRENWICK_MODEL, the provider's variable and OPENAI_MODEL (untrimmed),
// else the provider's default.
std::string provider_model_from_env(const std::string& current, const char* model_variable,
                                    const char* default_model);

}  // namespace brenwick
