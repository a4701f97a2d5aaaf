// Autonomy mode, provider choices, the model/route/label views and the
// context-window table.
#include <gtest/gtest.h>

#include "config/autonomy.hpp"
#include "telemetry/context_window.hpp"
#include "config/env_fixture.hpp"
#include "config/model_view.hpp"
#include "config/provider.hpp"

namespace brenwick {
namespace {

using testing::SettingsEnvTest;

// Input is trimmed and lowercased before matching, and the error quotes that cleaned form: "FAST"
// is reported as 'fast' and three spaces as ''. Plan-first may be spelled with a hyphen or an
// underscore, but not with a space.
TEST(AutonomyMode, ParseTable) {
    struct Case {
        const char* text;
        std::optional<AutonomyMode> mode;
        const char* quoted;  // what the error names
    };
    const Case cases[] = {
        {"  AUTONOMOUS \t", AutonomyMode::Auto, nullptr},
        {"auto", AutonomyMode::Auto, nullptr},
        {"Supervised", AutonomyMode::Supervised, nullptr},
        {"PLAN", AutonomyMode::PlanFirst, nullptr},
        {"Plan-First", AutonomyMode::PlanFirst, nullptr},
        {"plan_first", AutonomyMode::PlanFirst, nullptr},
        {"manual", AutonomyMode::Manual, nullptr},
        {"plan first", std::nullopt, "plan first"},
        {"FAST", std::nullopt, "fast"},
        {"   ", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_autonomy_mode(c.text);
        // quoted is null in the accepted rows, so only the failure branch may read it; a new
        // rejected row must fill it in.
        if (c.mode) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.mode) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), std::string("Invalid autonomy mode '") + c.quoted +
                                     "'. Expected one of: auto, supervised, plan_first, manual");
        }
    }
    EXPECT_STREQ(autonomy_mode_text(AutonomyMode::PlanFirst), "plan_first");
    EXPECT_STREQ(autonomy_mode_label(AutonomyMode::PlanFirst), "PLAN");
    Cli s;
    s.mode = "warp";
    // An unknown mode in the settings falls back to Supervised without an error.
    EXPECT_EQ(effective_autonomy_mode(s), AutonomyMode::Supervised);
    s.mode = "manual";
    EXPECT_EQ(effective_autonomy_mode(s), AutonomyMode::Manual);
}

TEST(ProviderChoices, BuildersTrim) {
    // Outer spaces have to go before the slashes are cut, or the final space would shield all
    // three.
    auto ollama = ollama_provider_choice("  http://localhost:11434/// ", " qwen ", true);
    EXPECT_EQ(ollama.base_url, "http://localhost:11434");
    EXPECT_EQ(ollama.model, "qwen");
    EXPECT_EQ(ollama.kind, ProviderKind::Ollama);
    EXPECT_EQ(ollama.label, "Ollama (Local Offline)");
    EXPECT_FALSE(ollama.api_key);

    // A key of two blanks becomes an empty string but stays present, so a set api_key need not be
    // a usable one.
    auto custom = openai_compatible_provider_choice(ProviderKind::Custom, "Custom", " http://x ", " m ", "  ", false);
    EXPECT_EQ(custom.backend, "openai");
    EXPECT_EQ(custom.base_url, "http://x");
    EXPECT_EQ(custom.api_key, "");  // present, empty

    auto cloud = cloud_provider_choice(false);
    EXPECT_EQ(cloud.label, "Brenwick Cloud");
    EXPECT_EQ(cloud.model, "brenwick-core");
    // Pins the enumerator's number, so inserting or reordering kinds ahead of it fails here.
    EXPECT_EQ(static_cast<int>(cloud.kind), 6);
}

TEST(ProviderChoices, ApplyNeverClearsWithBlanks) {
    Cli s;
    s.openai_key = "sk-old";
    s.openai_url = "https://old";
    // The empty URL and key leave the old values alone, while the model is written and marked
    // explicit.
    apply_provider_choice(openai_compatible_provider_choice(ProviderKind::OpenAi, "OpenAI", "", "gpt-x", "", false), s);
    EXPECT_EQ(s.backend, "openai");
    EXPECT_TRUE(s.backend_explicit);
    EXPECT_EQ(s.openai_key, "sk-old");
    EXPECT_EQ(s.openai_url, "https://old");
    EXPECT_EQ(s.openai_model, "gpt-x");
    EXPECT_TRUE(s.model_explicit);

    apply_provider_choice(cloud_provider_choice(false), s);
    EXPECT_EQ(s.backend, "cloudflare");
    EXPECT_EQ(s.openai_model, "brenwick-core");
    // The cloud choice writes its model yet clears the explicit flag that the choice before it had
    // set.
    EXPECT_FALSE(s.model_explicit);
    EXPECT_EQ(s.openai_key, "sk-old");

    s.ollama_model = "old-local";
    // A model of blanks leaves old-local in place, but the host is still replaced, without its
    // trailing slash.
    apply_provider_choice(ollama_provider_choice("http://h/", "  ", false), s);
    EXPECT_EQ(s.backend, "ollama");
    EXPECT_EQ(s.ollama_host, "http://h");
    EXPECT_EQ(s.ollama_model, "old-local");
    EXPECT_FALSE(s.model_explicit);
}

TEST(GatewayRoute, NormaliseAndResolve) {
    struct Case {
        const char* input;
        const char* route;
    };
    // Known family names match regardless of case, gain the brenwick- prefix and swap the colon
    // before the tier for a hyphen; maralith maps to the ostra route. Other ids are only trimmed,
    // so Brenwick-Core keeps its capitals and an empty id stays empty.
    const Case cases[] = {
        {"  Narrel:High ", "brenwick-narrel-high"}, {"Vantor", "brenwick-vantor"},
        {"core", "brenwick-core"},                  {"lumbra:low", "brenwick-lumbra-low"},
        {"MARALITH-high", "brenwick-ostra-high"},   {"Brenwick-Core", "Brenwick-Core"},
        {" my-model ", "my-model"},                 {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_gateway_model_id(c.input), c.route) << c.input;

    Cli s;
    s.backend = "cloudflare";
    s.openai_model = "brenwick-core";
    EXPECT_EQ(active_model_name(s), "brenwick-core");
    s.openai_model = "gpt-4o-mini";  // left over from another provider
    // A model name foreign to the gateway resolves to brenwick-core instead of being passed
    // through.
    EXPECT_EQ(resolve_gateway_model_route(s), "brenwick-core");
    s.model_explicit = true;
    s.openai_model = "brenwick-lumbra";
    EXPECT_EQ(resolve_gateway_model_route(s), "brenwick-core");
    s.backend = "aws";
    s.openai_model = "Vantor";
    // Outside the gateway the name is returned as typed; normalising it would have given
    // brenwick-vantor.
    EXPECT_EQ(active_model_name(s), "Vantor");
    s.backend = "ollama";
    s.ollama_model = "qwen2.5-coder:7b";
    // openai_model still holds Vantor here, so this shows that the ollama backend reads its own
    // field.
    EXPECT_EQ(active_model_name(s), "qwen2.5-coder:7b");
    EXPECT_EQ(active_context_window(s), 8'192u);
}

class LabelTest : public SettingsEnvTest {};

TEST_F(LabelTest, ProviderLabels) {
    Cli s;
    struct Case {
        const char* backend;
        const char* url;
        const char* label;
    };
    const Case cases[] = {
        {"aws", "", "Cloud · AWS"},
        {"ollama", "", "Local · Ollama"},
        {"gemini", "", "BYOK · Gemini"},
        {"deepseek", "", "BYOK · DeepSeek"},
        {"openrouter", "", "BYOK · OpenRouter"},
        {"openai", "HTTPS://OPENROUTER.AI/api/v1", "BYOK · OpenRouter"},
        {"openai", "https://generativelanguage.googleapis.com/v1beta/openai/", "BYOK · Gemini"},
        {"openai", "https://api.openai.com/v1", "BYOK · OpenAI"},
        {"openai", "http://127.0.0.1:8000/v1", "BYOK · Custom"},
        {"cloudflare", "", "Cloud · Core"},
    };
    // One settings object serves all rows, so both fields are overwritten each time. For the
    // openai backend the label comes from the URL, matched without regard to case, and a local
    // address reads Custom.
    for (const auto& c : cases) {
        s.backend = c.backend;
        s.openai_url = c.url;
        EXPECT_EQ(provider_display_label(s), c.label) << c.backend << " " << c.url;
    }
    s.backend = "cloudflare";
    EXPECT_EQ(provider_display_label(s, "VANTOR"), "Cloud · Vantor");
    set("BRENWICK_TOKEN", R"({"access_token":"a","token_type":"Bearer","expires_at":1,"plan":"  Maralith "})");
    // With no plan argument, the label comes from the plan inside the token, trimmed first.
    EXPECT_EQ(provider_display_label(s), "Cloud · Maralith");
    EXPECT_EQ(provider_display_label(s, "   "), "Cloud · Maralith");
    // An unknown plan gives Core; unlike the blank one above, it does not fall back to the token.
    EXPECT_EQ(provider_display_label(s, "pro"), "Cloud · Core");
}

TEST(ContextWindow, FamilyTable) {
    struct Case {
        const char* backend;
        const char* model;
        uint64_t tokens;
    };
    // Both arguments matter: brenwick-maralith gets 100,000 tokens on cloudflare but 16,384 on
    // ollama. Case, outer spaces and a vendor prefix such as openai/ do not hide the family. A
    // longer name can differ from its family: on cloudflare narrel gets 32,768 and
    // brenwick-narrel-33b 16,384.
    const Case cases[] = {
        {"ollama", "Qwen2.5-Coder:7B", 8'192},
        {"cloudflare", "narrel", 32'768},
        {"ollama", "narrel", 16'384},
        {"openai", "openai/gpt-4o-2024", 128'000},
        {"openai", "something-new", 32'768},
        {"cloudflare", "brenwick-narrel-33b", 16'384},
        {"ollama", "brenwick-maralith", 16'384},
        {"cloudflare", "brenwick-maralith", 100'000},
        {"ollama", "brenwick-core", 32'768},
        {"ollama", "brenwick-custom", 16'384},
        {"cloudflare", "brenwick-fallback", 8'192},
        {"openai", " Gemini-2.5-flash ", 1'048'576},
        {"openai", "anthropic/claude-sonnet-4", 200'000},
        {"openai", "o3-mini", 128'000},
        {"openai", "deepseek-chat", 65'536},
        {"ollama", "mistral", 32'768},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry::context_window_for_model(c.backend, c.model), c.tokens) << c.model;
}

}  // namespace
}  // namespace brenwick
