/*
 * Guides the user from a choice of inference mode to a working provider configuration.
 * run_setup_wizard hands over to the own-key step, the Ollama step or the cloud login. The first
 * two ask their questions, probe the server, and only then build a ProviderChoice, apply it to the
 * live settings and optionally save it. Until that point nothing in the settings changes, so
 * cancelling at a question leaves them as they were. Cancelling is a normal outcome holding a
 * default SetupOutcome; a returned error means that a widget itself failed.
 */
#include "setup/wizard.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "cli/defaults.hpp"
#include "config/config_file.hpp"
#include "config/settings.hpp"
#include "login/credential_store.hpp"
#include "login/device_flow.hpp"
#include "login/login_command.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "setup/probes.hpp"
#include "setup/widgets.hpp"
#include "tui/box_helper.hpp"
#include "tui/output_lock.hpp"
#include "tui/term.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::setup {
namespace {

using Kind = SetupOutcome::Kind;

std::string accent(bool c, std::string_view t) { return styled(c, WizardStyle::Accent, t); }
std::string dim(bool c, std::string_view t) { return styled(c, WizardStyle::Dim, t); }
std::string error_style(bool c, std::string_view t) { return styled(c, WizardStyle::Error, t); }
std::string light(bool c, std::string_view t) { return styled(c, WizardStyle::Light, t); }
std::string bold_light(bool c, std::string_view t) { return styled(c, WizardStyle::BoldLight, t); }

// Shared ending for a cancel inside the wizard: prints the closing line and returns a default
// outcome, which callers receive as a success value and not as an error.
SetupOutcome cancelled(bool color) {
    print_two_part(dim(color, "└"), dim(color, "Setup cancelled."));
    return SetupOutcome{};
}

// Plain http to a host other than this machine: a key sent there crosses the
// network in the clear.
bool plain_http_off_machine(std::string_view url) {
    const std::string origin = login::url_origin(url);
    if (!origin.starts_with("http://")) return false;
    std::string host = origin.substr(7);
    // Brackets are handled first because an IPv6 host contains colons, and cutting at the last one
    // would damage it. In "[::1]:8000" the closing bracket is at index 4, so 3 characters are
    // taken and "::1" remains. Other hosts lose their port at the last colon: "localhost:8000"
    // becomes "localhost", which counts as this machine.
    if (host.starts_with("[")) {
        host = host.substr(1, host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    return !(host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1");
}

// ---- Bring your own key -----------------------------------------------------

std::optional<std::string> env_key(const char* variable) { return read_env_trimmed(variable); }

}  // namespace

// Row order is a contract. provider_index_for_url returns these positions, run_byok_step compares
// with 4 for the custom endpoint and casts the index to ProviderKind, so a new or moved row must
// be matched in all three. In a non-empty model list the first entry equals the row's default
// model, because model_id_items labels the first one "default". The table is built on the first
// call and lives until exit, so references to its rows stay valid.
const std::vector<ByokProvider>& byok_providers() {
    static const std::vector<ByokProvider> rows = {
        {"OpenAI (api.openai.com)", "OpenAI", kDefaultOpenAiUrl, "gpt-4o-mini", "OPENAI_API_KEY",
         {"gpt-4o-mini", "gpt-4o", "gpt-4.1", "o3-mini"}},
        {"Google Gemini (OpenAI-compatible)", "Gemini", kGeminiBaseUrl, "gemini-2.5-flash", "GEMINI_API_KEY",
         {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash"}},
        {"DeepSeek (api.deepseek.com)", "DeepSeek", kDeepSeekBaseUrl, "deepseek-chat", "DEEPSEEK_API_KEY",
         {"deepseek-chat", "deepseek-reasoner"}},
        {"OpenRouter (openrouter.ai)", "OpenRouter", kOpenRouterBaseUrl, "meta-llama/llama-3.3-70b-instruct",
         "OPENROUTER_API_KEY",
         {"meta-llama/llama-3.3-70b-instruct", "anthropic/claude-sonnet-4", "google/gemini-2.5-flash",
          "deepseek/deepseek-chat-v3-0324"}},
        {"Custom OpenAI-Compatible Endpoint", "Custom", "http://localhost:8000/v1", "gpt-4o-mini", "OPENAI_API_KEY",
         {}},
    };
    return rows;
}

// Finds the row of byok_providers() whose host occurs anywhere in the URL, ignoring ASCII case.
// The tests run in order and the first hit wins; a URL matching none, an empty one included, gives
// 4, the custom row.
size_t provider_index_for_url(std::string_view url) {
    const std::string u = text::ascii_lower(url);
    if (text::contains(u, kGeminiHost)) return 1;
    if (text::contains(u, kDeepSeekHost)) return 2;
    if (text::contains(u, kOpenRouterHost)) return 3;
    if (text::contains(u, kOpenAiHost)) return 0;
    return 4;
}

// Asks for provider, base URL (custom row only), model and key, then probes the endpoint and asks
// where to store the result. Each answer is kept in a local variable until the choice is applied
// near the end, so the early returns have nothing to undo.
Result<SetupOutcome> run_byok_step(bool color, Cli& settings, const http::HttpClient& client) {
    const auto& rows = byok_providers();
    std::vector<SelectItem> items;
    for (const auto& r : rows) items.push_back(SelectItem::make(r.label, r.default_model));
    // The configured URL says something about the current provider only when one of these backends
    // is active; otherwise the list opens on the first row.
    const bool openai_family = settings.backend == "openai" || settings.backend == "gemini" ||
                               settings.backend == "deepseek" || settings.backend == "openrouter";
    BW_ASSIGN_OR_RETURN(auto picked, run_select_list(color, "Provider BYOK", "(2/3)", items,
                                                     openai_family ? provider_index_for_url(settings.openai_url) : 0));
    if (!picked) return cancelled(color);
    const ByokProvider& row = rows[*picked];

    std::string base_url(row.base_url);
    if (*picked == 4) {
        // A URL still at the OpenAI default would be a poor suggestion for a custom endpoint, so
        // the row's localhost address is offered instead. Any other configured URL is offered
        // again, and an empty one gives no default, which makes the prompt wait for text.
        std::string def = settings.openai_url == kDefaultOpenAiUrl ? std::string(row.base_url) : settings.openai_url;
        std::optional<std::string> def_opt;
        if (!def.empty()) def_opt = def;
        BW_ASSIGN_OR_RETURN(auto typed, run_text_input(color, "OpenAI-Compatible Base URL",
                                                       "(e.g. https://api.groq.com/openai/v1)", def_opt, false));
        if (!typed) return cancelled(color);
        base_url = *typed;
    }

    std::string model;
    if (!row.suggested_models.empty()) {
        auto model_items = model_id_items(row.suggested_models);
        model_items.push_back(SelectItem::make("Custom model ID...", "type any provider model"));
        BW_ASSIGN_OR_RETURN(auto m, run_select_list(color, "Model", std::nullopt, model_items, 0));
        if (!m) return cancelled(color);
        // The custom entry was appended after the suggestions, so its index equals their count:
        // with four suggested models, 0 to 3 pick one and 4 asks for an ID.
        if (*m < row.suggested_models.size()) {
            model = row.suggested_models[*m];
        } else {
            BW_ASSIGN_OR_RETURN(auto typed, run_text_input(color, "Custom Model ID", "",
                                                           std::string(row.default_model), false));
            if (!typed) return cancelled(color);
            model = *typed;
        }
    } else {
        BW_ASSIGN_OR_RETURN(auto typed, run_text_input(color, "Model ID", "", std::string(row.default_model), false));
        if (!typed) return cancelled(color);
        model = *typed;
    }

    // The provider's environment variable wins. The key from the settings is offered only if the
    // configured URL maps to the row just picked, so that a key kept for one provider is not
    // suggested for another.
    std::optional<std::string> prefilled = env_key(row.key_variable);
    if (!prefilled && provider_index_for_url(settings.openai_url) == *picked && settings.openai_key &&
        !utf8::trim(*settings.openai_key).empty())
        prefilled = std::string(utf8::trim(*settings.openai_key));
    const std::string key_title = std::string(row.short_name) + " API Key";
    BW_ASSIGN_OR_RETURN(auto key, run_text_input(color, key_title, fmt::format("(env: {})", row.key_variable),
                                                 prefilled, true));
    if (!key) return cancelled(color);
    std::string api_key = *key;

    // Nothing secret leaves this machine in the clear without a yes.
    if (plain_http_off_machine(base_url) && !utf8::trim(api_key).empty()) {
        print_two_part(accent(color, "│"),
                       bold_light(color, fmt::format("! {} is plain HTTP: the API key would cross the network "
                                                     "unencrypted.",
                                                     login::trim_trailing_slashes(base_url))));
        std::vector<SelectItem> confirm{SelectItem::make("Send the key over plain HTTP", "only on a network you trust"),
                                        SelectItem::make("Cancel setup", "exit without saving")};
        // The preselected row is 1, "Cancel setup", so a hasty Enter does not send the key. This
        // has to come before the loop below, since the probe already carries the key. The URL does
        // not change inside the loop, so the answer also covers keys entered again there.
        BW_ASSIGN_OR_RETURN(auto ok, run_select_list(color, "Unencrypted Endpoint", std::nullopt, confirm, 1));
        if (!ok || *ok != 0) return cancelled(color);
    }

    // One round per key: probe, report, then leave the loop, cancel, or read a new key and probe
    // again.
    for (;;) {
        print_three_part(accent(color, "◆"), accent(color, "Connection Check (3/3)"),
                         dim(color, fmt::format("probing {}/models ...", login::trim_trailing_slashes(base_url))));
        // Ctrl+C during the request ends the step like a cancel at a question.
        const std::stop_token interrupt = platform::CtrlC::token();
        ModelProbeResult probe = probe_provider_models(base_url, api_key, client, interrupt);
        // Tested before the result is read, because an interrupted request can come back as an
        // ordinary failure and would otherwise open the "Proceed Anyway?" menu.
        if (interrupt.stop_requested()) return cancelled(color);
        bool reenter = false;
        if (probe.kind == ModelProbeResult::Kind::Connected) {
            std::string text = fmt::format("✔ Connected ({}ms)", probe.latency_ms);
            // The count is information only; an endpoint that answers 2xx without a readable list
            // is accepted too.
            if (!probe.ids.empty()) text += fmt::format(" ({} models listed)", probe.ids.size());
            print_two_part(accent(color, "│"), accent(color, text));
            print_bar_line(color);
            break;
        }
        std::vector<SelectItem> menu;
        std::string title;
        if (probe.kind == ModelProbeResult::Kind::Rejected) {
            print_two_part(accent(color, "│"),
                           error_style(color, fmt::format("✖ Auth failed ({}: {})", probe.status, probe.message)));
            title = "Retry or Continue?";
            menu = {SelectItem::make("Re-enter API key", "paste a different key"),
                    SelectItem::make("Save configuration anyway", "keep key without probe pass"),
                    SelectItem::make("Cancel setup", "exit without saving")};
        } else {
            print_two_part(accent(color, "│"), bold_light(color, "! " + probe.message));
            title = "Proceed Anyway?";
            menu = {SelectItem::make("Continue & save configuration", "endpoint may not expose /models"),
                    SelectItem::make("Re-enter API key", "try a different key"),
                    SelectItem::make("Cancel setup", "exit without saving")};
        }
        // The first row is preselected, so a plain Enter asks for a new key after a rejection but
        // continues after other failures, where the key may be fine. Row 2 is the cancel in both
        // menus, which lets one test serve them.
        BW_ASSIGN_OR_RETURN(auto action, run_select_list(color, title, std::nullopt, menu, 0));
        if (!action || *action == 2) return cancelled(color);
        // The re-enter row is 0 in the rejected menu and 1 in the other, so this line must change
        // together with the rows above.
        reenter = probe.kind == ModelProbeResult::Kind::Rejected ? *action == 0 : *action == 1;
        if (!reenter) break;
        // No default is passed, so Enter on an empty prompt cannot resubmit the key that was just
        // tried.
        BW_ASSIGN_OR_RETURN(auto again, run_text_input(color, key_title, "(paste updated key)", std::nullopt, true));
        if (!again) return cancelled(color);
        api_key = *again;
    }

    std::vector<SelectItem> storage{
        SelectItem::make("Save to ~/.config/brenwick/config.toml", "chmod 0600 (recommended)"),
        SelectItem::make("This session only (do not write API key)",
                         std::string("prefer env ") + row.key_variable)};
    BW_ASSIGN_OR_RETURN(auto where, run_select_list(color, "Credential Storage", std::nullopt, storage, 0));
    if (!where) return cancelled(color);
    const bool save = *where == 0;
    // The cast takes the row index as the enumerator's value, so ProviderKind and the table must
    // keep the same order.
    ProviderChoice choice = openai_compatible_provider_choice(static_cast<ProviderKind>(*picked), row.short_name,
                                                              base_url, model, api_key, save);
    // Applied before saving, so the session uses the new provider even if the file cannot be
    // written. A failed write is reported below, but the outcome is still Configured.
    apply_provider_choice(choice, settings);
    if (save) {
        auto written = save_provider_choice(choice);
        if (written) {
            print_three_part(accent(color, "└"), accent(color, "✔ Ready!"),
                             light(color, fmt::format("Saved {} · {} to {} (0600)", row.short_name, choice.model,
                                                      written->string())));
        } else {
            print_three_part(accent(color, "└"),
                             bold_light(color, "! Configured for current session; failed to write config.toml:"),
                             dim(color, written.error().message()));
        }
    } else {
        // The key appears masked here, so the printed line shows which variable to set and is not
        // meant to be pasted as it stands.
        print_three_part(accent(color, "└"), accent(color, "✔ Ready for current session!"),
                         dim(color, fmt::format("Export {}=\"{}\" in your shell to persist.", row.key_variable,
                                                mask_api_key(api_key))));
    }
    tui::write_stdout_line("");
    return SetupOutcome{Kind::Configured, choice};
}

// ---- Local Ollama -------------------------------------------------------------

Result<SetupOutcome> run_ollama_setup_step(bool color, Cli& settings, const http::HttpClient& client) {
    // A blank host falls back to the default. A blank model becomes no value at all, so the tag
    // prompt then has no default and waits for text.
    std::string host = utf8::trim(settings.ollama_host).empty() ? std::string(kDefaultOllamaHost) : settings.ollama_host;
    const std::optional<std::string> configured_model =
        utf8::trim(settings.ollama_model).empty() ? std::nullopt : std::optional<std::string>(settings.ollama_model);
    auto ask_tag = [&]() { return run_text_input(color, "Ollama Model Tag", "", configured_model, false); };
    // Captures `host` by reference, so after a change of host the prompt offers the latest one and
    // not the configured one.
    auto ask_host = [&]() { return run_text_input(color, "Ollama Host URL", "", host, false); };

    std::string tag;
    // Repeats the probe until a tag is known. Picking a listed model or typing a tag sets it; a
    // retry or a new host leaves it empty, so the next round checks again with the current host.
    while (tag.empty()) {
        print_three_part(accent(color, "◆"), accent(color, "Local Ollama Probe (2/3)"),
                         dim(color, fmt::format("checking {} ...", host)));
        const std::stop_token interrupt = platform::CtrlC::token();
        auto probe = probe_ollama_models(host, client, interrupt);
        if (interrupt.stop_requested()) return cancelled(color);
        // Starting at Cancel means that a menu left with Esc, which yields no index, needs no
        // branch of its own.
        enum class Next { Retry, Host, Tag, Pick, Cancel } next = Next::Cancel;
        size_t picked_model = 0;
        // Reached for each kind of probe error, so also for a non-2xx status or a body that is not
        // JSON; the reason is shown in parentheses. Typing a tag from this menu accepts it without
        // another probe.
        if (!probe) {
            print_two_part(accent(color, "│"),
                           bold_light(color, fmt::format("! Could not connect to {} ({})", host, probe.error().message())));
            std::vector<SelectItem> menu{
                SelectItem::make("Retry probe", "start `ollama serve` first if needed"),
                SelectItem::make("Use custom Ollama host URL", "e.g. http://127.0.0.1:11434"),
                SelectItem::make("Enter model tag anyway", settings.ollama_model),
                SelectItem::make("Cancel setup", "exit")};
            BW_ASSIGN_OR_RETURN(auto a, run_select_list(color, "Connection Check (3/3)", std::nullopt, menu, 0));
            // The array lists the actions in the order of the menu rows, so the two have to be
            // changed together. The same holds for the shorter menu below.
            if (a) next = std::array{Next::Retry, Next::Host, Next::Tag, Next::Cancel}[*a];
        } else if (probe->models.empty()) {
            print_two_part(accent(color, "│"),
                           bold_light(color, fmt::format("! Ollama reachable ({}ms) but no models pulled yet (run "
                                                         "`ollama pull qwen2.5-coder:7b`)",
                                                         probe->latency_ms)));
            std::vector<SelectItem> menu{SelectItem::make("Enter model tag manually", settings.ollama_model),
                                         SelectItem::make("Change Ollama host URL", host),
                                         SelectItem::make("Cancel setup", "exit")};
            BW_ASSIGN_OR_RETURN(auto a, run_select_list(color, "Ollama Action", std::nullopt, menu, 0));
            if (a) next = std::array{Next::Tag, Next::Host, Next::Cancel}[*a];
        } else {
            print_two_part(accent(color, "│"),
                           accent(color, fmt::format("✔ Ollama online ({}ms · {} local model(s))", probe->latency_ms,
                                                     probe->models.size())));
            std::vector<SelectItem> menu;
            for (const auto& m : probe->models) menu.push_back(SelectItem::make(m.name, m.size_label));
            menu.push_back(SelectItem::make("Enter custom model tag...", "e.g. qwen2.5-coder:7b"));
            menu.push_back(SelectItem::make("Change Ollama host URL...", host));
            BW_ASSIGN_OR_RETURN(auto a, run_select_list(color, "Select Local Model", std::nullopt, menu, 0));
            if (a) {
                const size_t n = probe->models.size();
                // The two extra rows follow the models: with three models, 0 to 2 pick one, 3 asks
                // for a tag and 4 for a host.
                next = *a < n ? Next::Pick : *a == n ? Next::Tag : Next::Host;
                picked_model = *a;
            }
            if (next == Next::Pick) tag = probe->models[picked_model].name;
        }
        if (next == Next::Cancel) return cancelled(color);
        if (next == Next::Host) {
            BW_ASSIGN_OR_RETURN(auto h, ask_host());
            if (!h) return cancelled(color);
            host = *h;
        } else if (next == Next::Tag) {
            BW_ASSIGN_OR_RETURN(auto t, ask_tag());
            if (!t) return cancelled(color);
            tag = *t;
        }
    }

    std::vector<SelectItem> save_menu{
        SelectItem::make("Save to ~/.config/brenwick/config.toml", "default to local Ollama on next launch"),
        SelectItem::make("Use for this session only", "do not overwrite config.toml")};
    BW_ASSIGN_OR_RETURN(auto where, run_select_list(color, "Save Default Backend (3/3)", std::nullopt, save_menu, 0));
    if (!where) return cancelled(color);
    const bool save = *where == 0;
    ProviderChoice choice = ollama_provider_choice(host, tag, save);
    // As in the own-key step, the live settings change first and a failed save does not take that
    // back.
    apply_provider_choice(choice, settings);
    if (!save) {
        print_three_part(accent(color, "└"), accent(color, "✔ Local Ollama active for this session!"),
                         dim(color, choice.model));
    } else if (auto written = save_provider_choice(choice)) {
        print_three_part(accent(color, "└"), accent(color, "✔ Local Ollama ready!"),
                         light(color, fmt::format("Saved `{}` to {}", choice.model, written->string())));
    } else {
        // `written` was declared in the condition above and is still in scope in this branch,
        // where it holds the error.
        print_three_part(accent(color, "└"),
                         bold_light(color, "! Active for current session; failed to write config.toml:"),
                         dim(color, written.error().message()));
    }
    tui::write_stdout_line("");
    return SetupOutcome{Kind::Configured, choice};
}

// ---- The wizard -----------------------------------------------------------------

Result<SetupOutcome> run_setup_wizard(Cli& settings, const http::HttpClient& client) {
    // Both streams matter, as keys are read from one and the widgets draw on the other. Without a
    // terminal the help text is printed and a default outcome returned, before any question is
    // asked.
    if (!platform::stdin_is_tty() || !platform::stdout_is_tty()) {
        print_setup_requires_tty();
        return SetupOutcome{};
    }
    const bool color = tui::stdout_color_enabled();
    const size_t width = tui::terminal_columns();
    tui::write_stdout_line("");
    print_three_part(accent(color, "⧗"), accent(color, "BRENWICK"), styled(color, WizardStyle::Muted, "· Setup Wizard"));
    tui::write_stdout_line(tui::truncate_to_width(
        fmt::format("  {}  {}", accent(color, "│"), dim(color, "BYOK, local Ollama, or Brenwick Cloud")),
        width > 1 ? width - 1 : 1));
    print_bar_line(color);

    std::vector<SelectItem> modes{
        SelectItem::make("BYOK — Bring Your Own API Key", "OpenAI, Gemini, DeepSeek, OpenRouter, Custom (Recommended)"),
        SelectItem::make("Local Offline — Ollama", std::string("Private on-device models via ") + kDefaultOllamaHost),
        SelectItem::make("Brenwick Cloud", "Managed Core 32B / 5x Vantor / 20x Maralith")};
    // Opens the list on the mode in use. The cloud row is preselected only when the cloudflare
    // backend also has an access token or a non-blank key; without either the list opens on the
    // own-key row, as it does for the remaining backends. Ollama gives row 1.
    size_t preselected = 0;
    if (settings.backend == "cloudflare") {
        const bool key_set = settings.cf_key && !utf8::trim(*settings.cf_key).empty();
        preselected = (load_access_token() || key_set) ? 2 : 0;
    } else if (settings.backend == "ollama") {
        preselected = 1;
    }
    BW_ASSIGN_OR_RETURN(auto mode, run_select_list(color, "Mode Inference", "(1/3)", modes, preselected));
    if (!mode) return cancelled(color);
    if (*mode == 0) return run_byok_step(color, settings, client);
    if (*mode == 1) return run_ollama_setup_step(color, settings, client);

    const std::string gateway = settings.cf_url ? *settings.cf_url : std::string(kDefaultGatewayUrl);
    print_three_part(accent(color, "◆"), accent(color, "Brenwick Cloud Auth (2/3)"), dim(color, gateway));
    print_bar_line(color);
    auto signed_in = login::run_login_command(gateway, true);
    // A login error is shown here and then turned into a default outcome. Returning it as an error
    // would make run_setup_slash report the same failure a second time.
    if (!signed_in) {
        print_three_part(accent(color, "└"), error_style(color, "✖ Cloud authentication failed:"),
                         dim(color, signed_in.error().message()));
        tui::write_stdout_line("");
        return SetupOutcome{};
    }
    if (!signed_in->signed_in) {
        print_two_part(dim(color, "└"), dim(color, "Cloud authentication cancelled."));
        tui::write_stdout_line("");
        return SetupOutcome{};
    }
    // Dropped only after a completed sign-in; on the two returns above a configured key stays in
    // place.
    settings.cf_key.reset();
    ProviderChoice choice = cloud_provider_choice(true);
    apply_provider_choice(choice, settings);
    // Only an existing config.toml is brought in line; none is created.
    if (auto path = config_file_path()) {
        // With an error code, exists() reports a failed check as false instead of throwing, and
        // the file is then left alone. The result of the save is discarded on purpose: the sign-in
        // already stands, and a failed write does not change the outcome.
        std::error_code ec;
        if (std::filesystem::exists(*path, ec)) (void)save_provider_choice(choice);
    }
    print_three_part(accent(color, "└"), accent(color, "✔ Brenwick Cloud active!"), dim(color, "Managed routing enabled"));
    tui::write_stdout_line("");
    // This outcome carries no ProviderChoice, unlike Configured, so callers must check the kind
    // before they read one.
    return SetupOutcome{Kind::CloudSignedIn, std::nullopt};
}

}  // namespace brenwick::setup
