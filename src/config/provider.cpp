/*
 * Builds a ProviderChoice for each sort of back end and copies one into the running settings. The
 * three builders clean up what the user typed, and apply_provider_choice then decides by the
 * backend text which settings fields the choice touches. It marks the back end as explicit, which
 * keeps auto_configure_from_env from switching away from it later.
 */
#include "config/provider.hpp"

#include "cli/cli.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

bool non_blank(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }
bool non_blank(const std::string& s) { return !utf8::trim(s).empty(); }

}  // namespace

ProviderChoice cloud_provider_choice(bool persist) {
    ProviderChoice c;
    c.label = "Brenwick Cloud";
    c.backend = "cloudflare";
    c.model = "brenwick-core";
    c.persist = persist;
    c.kind = ProviderKind::Gateway;
    return c;
}

ProviderChoice ollama_provider_choice(std::string_view host, std::string_view model, bool persist) {
    ProviderChoice c;
    c.label = "Ollama (Local Offline)";
    c.backend = "ollama";
    c.kind = ProviderKind::Ollama;
    // Trimming comes first so that trailing slashes are really at the end: " host:1// " becomes
    // "host:1". A host of only slashes becomes empty, and applying it then leaves ollama_host
    // alone.
    std::string_view h = utf8::trim(host);
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    c.base_url = std::string(h);
    c.model = std::string(utf8::trim(model));
    c.persist = persist;
    return c;
}

ProviderChoice openai_compatible_provider_choice(ProviderKind kind, std::string_view label, std::string_view base_url,
                                                 std::string_view model, std::string_view api_key, bool persist) {
    ProviderChoice c;
    c.label = std::string(label);
    c.backend = "openai";
    c.kind = kind;
    // Unlike the Ollama host, the base URL keeps a trailing "/".
    c.base_url = std::string(utf8::trim(base_url));
    c.model = std::string(utf8::trim(model));
    c.api_key = std::string(utf8::trim(api_key));
    c.persist = persist;
    return c;
}

void apply_provider_choice(const ProviderChoice& choice, Cli& s) {
    s.backend = choice.backend;
    s.backend_explicit = true;
    if (choice.backend == "cloudflare") {
        s.openai_model = "brenwick-core";
        // The gateway's model counts as not chosen, so resolve_gateway_model_route answers
        // "brenwick-core". The other two branches mark the model as explicit, but only when the
        // choice names one.
        s.model_explicit = false;
    } else if (choice.backend == "ollama") {
        if (non_blank(choice.base_url)) s.ollama_host = *choice.base_url;
        if (non_blank(choice.model)) {
            s.ollama_model = choice.model;
            s.model_explicit = true;
        }
    } else if (choice.backend == "openai") {
        if (non_blank(choice.base_url)) s.openai_url = *choice.base_url;
        if (non_blank(choice.model)) {
            s.openai_model = choice.model;
            s.model_explicit = true;
        }
        // A choice without a key keeps the openai_key already in the settings, even when the URL
        // above has just changed.
        if (non_blank(choice.api_key)) s.openai_key = *choice.api_key;
    }
}

}  // namespace brenwick
