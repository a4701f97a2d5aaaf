// The model-list probes against loopback servers, and the widgets' drawn
// lines and masks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/probes.hpp"
#include "setup/widgets.hpp"
#include "setup/wizard.hpp"
#include "support/fake_gateway.hpp"

namespace brenwick::setup {
namespace {

using testing::FakeGateway;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ProviderProbe, ReadsIdsAndSortsOutcomes) {
    FakeGateway gw;
    const http::HttpClient client;
    // Five entries leave two ids. The numeric id and the object without an id add nothing, and b
    // is listed once although it appears both as a bare string and as an object.
    gw.script("/v1/models", {{200, R"({"data":[{"id":"a"},{"id":3},{"x":1},"b",{"id":"b"}]})"}});
    // The padding and the extra slashes must go before the path is joined, or the request would
    // miss the scripted /v1/models. The key is trimmed too, giving "Bearer key".
    auto ok = probe_provider_models("  " + gw.base() + "/v1///", " key ", client);
    EXPECT_EQ(ok.kind, ModelProbeResult::Kind::Connected);
    EXPECT_THAT(ok.ids, ElementsAre("a", "b"));
    EXPECT_EQ(gw.requests_to("/v1/models").back().authorization, "Bearer key");

    gw.script("/v1/models", {{200, "not json"}});
    // A 200 answer means connected even when its body is not JSON. The caller then gets an empty
    // id list, not a failure.
    auto odd = probe_provider_models(gw.base() + "/v1", "   ", client);
    EXPECT_EQ(odd.kind, ModelProbeResult::Kind::Connected);
    EXPECT_TRUE(odd.ids.empty());
    EXPECT_EQ(gw.requests_to("/v1/models").back().authorization, "");  // a blank key sends none

    // 403 has a kind of its own, apart from the 404 below, so a caller can tell a refused key from
    // a wrong address without parsing the message.
    gw.script("/v1/models", {{403, "{}"}});
    auto rejected = probe_provider_models(gw.base() + "/v1", "k", client);
    EXPECT_EQ(rejected.kind, ModelProbeResult::Kind::Rejected);
    EXPECT_EQ(rejected.message, "HTTP 403 Unauthorized/Forbidden");

    gw.script("/v1/models", {{404, "{}"}});
    auto failed = probe_provider_models(gw.base() + "/v1", "k", client);
    EXPECT_EQ(failed.kind, ModelProbeResult::Kind::Failed);
    // The elapsed time differs from run to run, so only its shape is matched.
    EXPECT_THAT(failed.message, ::testing::MatchesRegex("GET /models returned HTTP 404 \\([0-9]+ms\\)"));

    // With no HTTP answer at all the kind is still Failed. Only the message separates this from a
    // bad status.
    auto down = probe_provider_models("http://127.0.0.1:1", "k", client);
    EXPECT_EQ(down.kind, ModelProbeResult::Kind::Failed);
    EXPECT_THAT(down.message, ::testing::StartsWith("Connection check failed: "));
}

TEST(OllamaProbe, ListsModelsWithSizeLabels) {
    FakeGateway ollama;
    const http::HttpClient client;
    // The sizes sit on the label's edges. Zero, negative and fractional sizes read "local", and
    // 500000 bytes is under one MB, so "0 MB". 1073741823 is one byte short of 2^30 and is cut
    // down to "1023 MB", while 2^30 itself gives "1.0 GB". 4683087332 / 2^30 is about 4.36,
    // rounded to "4.4 GB". The entry whose name is a number is dropped.
    ollama.script("/api/tags", {{200, R"({"models":[{"name":"a","size":0},{"name":"b","size":500000},
        {"name":7,"size":1},{"name":"c","size":1073741823},{"name":"d","size":1073741824},
        {"name":"e","size":4683087332},{"name":"f","size":-3},{"name":"g","size":2.5}]})"}});
    auto probe = probe_ollama_models(" " + ollama.base() + "// ", client);
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_THAT(probe->models, ElementsAre(OllamaModelInfo{"a", "local"}, OllamaModelInfo{"b", "0 MB"},
                                           OllamaModelInfo{"c", "1023 MB"}, OllamaModelInfo{"d", "1.0 GB"},
                                           OllamaModelInfo{"e", "4.4 GB"}, OllamaModelInfo{"f", "local"},
                                           OllamaModelInfo{"g", "local"}));
    EXPECT_EQ(ollama.requests().back().path, "/api/tags");

    // A missing or mistyped model list is a successful probe with no models, not an error.
    for (const char* empty : {"{}", R"({"models":"x"})"}) {
        ollama.script("/api/tags", {{200, empty}});
        auto none = probe_ollama_models(ollama.base(), client);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->models.empty());
    }
    // The body here is a valid list, which shows that the status decides first. Broken JSON under
    // a 200 is an error for this probe, unlike the provider probe, which still reports Connected.
    ollama.script("/api/tags", {{500, R"({"models":[{"name":"a"}]})"}});
    EXPECT_EQ(probe_ollama_models(ollama.base(), client).error().message(), "HTTP 500");
    ollama.script("/api/tags", {{200, "{"}});
    EXPECT_THAT(probe_ollama_models(ollama.base(), client).error().message(), ::testing::StartsWith("Invalid JSON: "));
}

TEST(Widgets, SelectListLines) {
    // A description of spaces counts as none, so row 2 is drawn without a dash.
    std::vector<SelectItem> three{SelectItem::make("One", "first"), SelectItem::make("Two", "  "),
                                  SelectItem::make("Three", "")};
    // The selected index counts from 0 while the rows are numbered from 1, so index 1 puts the
    // cursor on [2].
    EXPECT_THAT(render_select_list(false, "Mode Inference", "(1/3)", three, 1, 100),
                ElementsAre("  ◆  Mode Inference (1/3)", "  │    [1] One — first", "  │  ❯ [2] Two",
                            "  │    [3] Three", "  └  ↑/↓ or 1-3 · Enter select · Esc cancel"));
    std::vector<SelectItem> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(SelectItem::make("m" + std::to_string(i), ""));
    auto lines = render_select_list(false, "T", std::nullopt, twelve, 0, 100);
    EXPECT_EQ(lines[9], "  │    [9] m8");
    EXPECT_EQ(lines[10], "  │     •  m9");
    EXPECT_EQ(lines.back(), "  └  ↑/↓ · Enter select · Esc cancel");
    // Colour: every piece wrapped on its own.
    auto coloured = render_select_list(true, "T", std::nullopt, three, 0, 100);
    EXPECT_EQ(coloured[0], "  \x1b[1;38;2;245;244;240m◆\x1b[0m  \x1b[1;38;2;245;244;240mT\x1b[0m");
}

TEST(Widgets, TextInputValueDisplay) {
    auto value_line = [](bool masked, const std::optional<std::string>& def, std::string_view value, size_t cols) {
        return render_text_input(false, "Key", "(env: X)", def, masked, value, cols)[1];
    };
    EXPECT_EQ(value_line(false, std::nullopt, "", 100), "  │  ❯ Type or paste, then Enter (Esc to cancel)");
    EXPECT_EQ(value_line(false, "gpt-4o-mini", "", 100), "  │  ❯ Enter for [gpt-4o-mini]");
    // A stored key offered as the default is masked as well, keeping its first three and last four
    // characters.
    EXPECT_EQ(value_line(true, "sk-abcdefghijkl", "", 100), "  │  ❯ Enter for existing (sk-****ijkl)");
    EXPECT_EQ(value_line(true, std::nullopt, std::string(20, 'k'), 100), "  │  ❯ " + std::string(20, '*'));
    // 30 columns leave room for 15: a longer masked key shows stars only.
    EXPECT_THAT(value_line(true, std::nullopt, std::string(20, 'k'), 30),
                ::testing::StartsWith("  │  ❯ " + std::string(15, '*') + " (20"));
    EXPECT_THAT(value_line(true, std::nullopt, std::string(20, 'k'), 30), ::testing::Not(HasSubstr("k")));
    // Unmasked text that is too long keeps its end, where typing goes on: "..." and the last 12
    // letters fill the 15 columns.
    EXPECT_EQ(value_line(false, std::nullopt, "abcdefghijklmnopqrstuvwxyz", 30), "  │  ❯ ...opqrstuvwxyz");
    EXPECT_EQ(render_text_input(false, "Model ID", "", std::nullopt, false, "", 80)[0], "  ◆  Model ID ");
}

TEST(Widgets, MaskApiKey) {
    EXPECT_EQ(mask_api_key(""), "");
    // At eight characters nothing is revealed, since three leading and four trailing ones would
    // leave a single character hidden.
    EXPECT_EQ(mask_api_key("12345678"), "********");
    // Spaces are trimmed before the ends are picked. Four stars stand for the five hidden
    // characters here, so the mask does not give the length away.
    EXPECT_EQ(mask_api_key(" sk-123456789 "), "sk-****6789");
}

// Host matching ignores case, and a host that no other row claims falls to row 4. The wizard tests
// press 5 for that row, so reordering the table breaks them too.
TEST(Providers, IndexForUrl) {
    struct Case {
        const char* url;
        size_t row;
    } cases[] = {{"https://generativelanguage.googleapis.com/v1beta/openai/", 1},
                 {"https://API.DeepSeek.com/v1", 2},
                 {"https://openrouter.ai/api/v1", 3},
                 {"https://api.openai.com/v1", 0},
                 {"http://localhost:8000/v1", 4}};
    for (const auto& c : cases) EXPECT_EQ(provider_index_for_url(c.url), c.row) << c.url;
    ASSERT_EQ(byok_providers().size(), 5u);
    for (const auto& row : byok_providers())
        if (!row.suggested_models.empty()) {
            // The first suggestion has to be the row's default model. Rows without suggestions are
            // passed over, as they have no element 0.
            EXPECT_EQ(row.suggested_models[0], row.default_model);
        }
}

}  // namespace
}  // namespace brenwick::setup
