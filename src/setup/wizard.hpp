#pragma once
// The setup wizard (`setup`, /setup, the automatic first setup): mode, then
// the bring-your-own-key step, the local Ollama step or the hosted gateway's
// sign-in, then the connection check. The choice is applied to the running
// session's settings and written to config.toml only at the last step of a
// branch, so a cancel (Esc, Ctrl+C) anywhere leaves both as they were.
// Provider keys are typed masked and are never shown whole afterwards.
//
// Also the model picker behind /model, which changes only the session's
// settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "config/provider.hpp"
#include "http/client.hpp"
#include "util/error.hpp"

namespace brenwick::setup {

struct SetupOutcome {
    enum class Kind { Configured, CloudSignedIn, NotConfigured };
    Kind kind = Kind::NotConfigured;
    std::optional<ProviderChoice> choice;  // Configured
};

Result<SetupOutcome> run_setup_wizard(Cli& settings, const http::HttpClient& client);
Result<SetupOutcome> run_byok_step(bool color, Cli& settings, const http::HttpClient& client);
Result<SetupOutcome> run_ollama_setup_step(bool color, Cli& settings, const http::HttpClient& client);

// One row of the bring-your-own-key provider table.
struct ByokProvider {
    std::string_view label;
    std::string_view short_name;
    std::string_view base_url;
    std::string_view default_model;
    const char* key_variable;
    std::vector<std::string> suggested_models;
};
const std::vector<ByokProvider>& byok_providers();
// The row a base URL belongs to (Custom, the last, when none).
size_t provider_index_for_url(std::string_view url);

// The new model id after a switch; none when nothing changed (cancel, or no
// terminal).
Result<std::optional<std::string>> run_model_picker(std::optional<std::string> account_tier, Cli& settings,
                                                    const http::HttpClient& client);

}  // namespace brenwick::setup
