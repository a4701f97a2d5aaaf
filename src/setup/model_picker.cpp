/*
 * Lets the user switch the inference model from an interactive terminal and records the choice in
 * the given settings. It works out the active model, builds a menu that depends on the backend,
 * and turns the picked row into a model id. The cloud backend needs a second menu for the effort,
 * and a last row accepts a typed id on any backend. Settings change only after the final answer,
 * so cancelling or failing on the way leaves them as they were.
 */
#include <fmt/format.h>

#include "config/model_view.hpp"
#include "platform/terminal.hpp"
#include "setup/probes.hpp"
#include "setup/widgets.hpp"
#include "setup/wizard.hpp"
#include "tui/output_lock.hpp"
#include "tui/term.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::setup {
namespace {

// Holds views only, so the text must outlive the row; the tables below use string literals.
struct Row {
    std::string_view value;
    std::string_view label;
    std::string_view description;
};

// The position matters: `family` in run_model_picker indexes this table, and the loops there
// expect exactly three rows, as they do for kEfforts.
constexpr Row kTiers[] = {
    {"lumbra", "Lumbra", "Fast and lightweight for everyday tasks"},
    {"narrel", "Narrel", "Deeper thinking for complex problems"},
    {"ostra", "Ostra", "Maximum capability for thorough analysis"},
};
constexpr Row kEfforts[] = {
    {"low", "Low", "Fast, brief, and straight to the point"},
    {"medium", "Medium", "Balanced speed and thoroughness (Default)"},
    {"high", "High", "Thinks longer for the most careful results"},
};

// Model ids that are not chat models.
bool is_auxiliary_model(std::string_view id) {
    // Matches anywhere in the id, ignoring case: "text-embedding-3-small" is skipped because it
    // contains "embed".
    const std::string lower = utf8::to_lower(id);
    for (const char* word : {"embed", "whisper", "tts", "dall-e"})
        if (text::contains(lower, word)) return true;
    return false;
}

}  // namespace

// An empty optional means nothing was changed, either because input or output is not a terminal or
// because the user cancelled. `tier` influences only the provider label, not the preselected row.
Result<std::optional<std::string>> run_model_picker(std::optional<std::string> tier, Cli& settings,
                                                    const http::HttpClient& client) {
    if (!platform::stdin_is_tty() || !platform::stdout_is_tty()) return std::optional<std::string>();
    const bool c = tui::stdout_color_enabled();
    auto accent = [&](std::string_view t) { return styled(c, WizardStyle::Accent, t); };
    auto dim = [&](std::string_view t) { return styled(c, WizardStyle::Dim, t); };
    auto muted = [&](std::string_view t) { return styled(c, WizardStyle::Muted, t); };

    const std::string current = active_model_name(settings);
    const bool gateway = settings.backend == "cloudflare";
    const std::string label = gateway ? "Cloud" : provider_display_label(settings, tier);
    const std::string lower = utf8::to_lower(current);
    // Guesses the menu rows from the model name. "narrel-high" gives family 1 and effort 2; a name
    // with no known word or suffix gives family 0 and effort 1, medium.
    size_t family = 0;
    if (text::contains(lower, "maralith") || text::contains(lower, "ostra")) family = 2;
    else if (text::contains(lower, "vantor") || text::contains(lower, "narrel")) family = 1;
    size_t effort = lower.ends_with("-low") ? 0 : lower.ends_with("-high") ? 2 : 1;

    tui::write_stdout_line("");
    print_three_part(accent("◇"), dim(fmt::format("Active ({}):", label)), muted(current));
    print_bar_line(c);

    // The two lists run in parallel: values[i] is the model id behind items[i]. Each insertion
    // must touch both, except for the custom row added last.
    std::vector<SelectItem> items;
    std::vector<std::string> values;
    auto add = [&](std::string_view l, std::string_view hint, std::string value) {
        items.push_back(SelectItem::make(l, hint));
        values.push_back(std::move(value));
    };
    if (settings.backend == "ollama") {
        if (auto probe = probe_ollama_models(settings.ollama_host, client)) {
            for (const auto& m : probe->models)
                add(m.name, m.name == current ? fmt::format("{} · active", m.size_label) : m.size_label, m.name);
        }
        // Keeps the active model selectable when the probe failed or did not list it.
        if (std::find(values.begin(), values.end(), current) == values.end())
            add(current, "configured · active", current);
    } else if (gateway) {
        for (size_t i = 0; i < 3; ++i) {
            const Row& t = kTiers[i];
            add(t.label,
                i == family ? fmt::format("{} · active ({})", t.description, kEfforts[effort].value) : std::string(t.description),
                std::string(t.value));
        }
    } else {
        const auto& rows = byok_providers();
        const size_t row = provider_index_for_url(settings.openai_url);
        // The table's last row contributes no suggestions, whether or not it has some.
        if (row != rows.size() - 1) {
            for (const auto& id : rows[row].suggested_models)
                add(id, id == current ? fmt::format("{} · active", rows[row].short_name) : std::string(rows[row].short_name),
                    id);
        }
        if (settings.openai_key && !utf8::trim(*settings.openai_key).empty()) {
            auto probe = probe_provider_models(settings.openai_url, *settings.openai_key, client);
            if (probe.kind == ModelProbeResult::Kind::Connected) {
                // Counts only ids that were really added, so auxiliary models and duplicates do
                // not use up the six places.
                size_t added = 0;
                for (const auto& id : probe.ids) {
                    if (added == 6) break;
                    if (is_auxiliary_model(id) || std::find(values.begin(), values.end(), id) != values.end()) continue;
                    add(id, "endpoint", id);
                    ++added;
                }
            }
        }
        if (std::find(values.begin(), values.end(), current) == values.end()) {
            items.insert(items.begin(), SelectItem::make(current, "active"));
            values.insert(values.begin(), current);
        }
    }
    // Has no entry in `values`, so its index equals values.size(), which is how the pick is
    // recognised below.
    items.push_back(SelectItem::make("Custom model ID...", "enter model name manually"));

    // Gateway rows hold bare tier names, which a full id such as "narrel-high" would not equal, so
    // the cursor uses `family` there. Other backends look for the active id and fall back to the
    // first row.
    size_t cursor = gateway ? family : 0;
    if (!gateway)
        if (auto it = std::find(values.begin(), values.end(), current); it != values.end()) cursor = it - values.begin();

    auto unchanged = [&] {
        print_two_part(dim("└"), dim("Model unchanged."));
        return std::optional<std::string>();
    };
    BW_ASSIGN_OR_RETURN(auto picked, run_select_list(c, "Switch Inference Model", std::nullopt, items, cursor));
    if (!picked) return unchanged();
    std::string chosen;
    if (*picked == values.size()) {
        BW_ASSIGN_OR_RETURN(auto typed, run_text_input(c, "Custom Model ID", "", current, false));
        if (!typed) return unchanged();
        chosen = gateway ? normalize_gateway_model_id(*typed) : *typed;
    } else if (gateway) {
        const Row& t = kTiers[*picked];
        print_bar_line(c);
        std::vector<SelectItem> efforts;
        // A row is marked active only if both tier and effort match the current model. The cursor
        // still starts on the current effort when another tier was picked.
        for (size_t i = 0; i < 3; ++i)
            efforts.push_back(SelectItem::make(
                kEfforts[i].label, (*picked == family && i == effort)
                                       ? fmt::format("{} · active", kEfforts[i].description)
                                       : std::string(kEfforts[i].description)));
        BW_ASSIGN_OR_RETURN(auto e, run_select_list(c, fmt::format("Select Mode ({})", t.label), std::nullopt, efforts,
                                                    effort));
        if (!e) return unchanged();
        // Picking Narrel and then High builds "narrel-high" before normalizing.
        chosen = normalize_gateway_model_id(fmt::format("{}-{}", t.value, kEfforts[*e].value));
    } else {
        chosen = values[*picked];
    }

    if (settings.backend == "ollama") {
        settings.ollama_model = chosen;
        print_three_part(accent("└"), accent("✔ Switched Ollama model to"), accent(chosen));
    } else {
        // The gateway backend also stores its choice here. `model_explicit` is set along with it,
        // which the Ollama branch does not do.
        settings.openai_model = chosen;
        settings.model_explicit = true;
        print_three_part(accent("└"), accent("✔ Switched model to"), accent(chosen));
    }
    return std::optional<std::string>(chosen);
}

}  // namespace brenwick::setup
