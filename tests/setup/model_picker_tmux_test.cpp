// The model picker in a real terminal (tmux): its list per back end, the
// gateway's tier and effort, and what it switches to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_gateway.hpp"
#include "support/tmux_pane.hpp"

namespace brenwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the driver program in a tmux pane under a fresh home folder for each test. Assertions read
// two things: the picker's own text, and the RESULT line that the driver prints once the picker
// has returned.
class PickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux()) GTEST_SKIP() << "needs tmux";
        std::string tmpl = (fs::temp_directory_path() / "brenwick-picker-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        // A skipped SetUp leaves home_ empty and TearDown still runs, hence the guard. The
        // error_code overload keeps a failed removal from throwing here.
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    // The args are the driver's own: back end, URL or host, current model and an optional key. For
    // "ollama" the second is the Ollama host, otherwise the OpenAI URL.
    std::unique_ptr<TmuxPane> picker(const std::vector<std::string>& args) {
        return std::make_unique<TmuxPane>(home_, args, std::vector<std::pair<std::string, std::string>>{},
                                          110, 40, MODEL_PICKER_DRIVER);
    }
    fs::path home_;
};

TEST_F(PickerTest, GatewayTierThenEffort) {
    auto pane = picker({"cloudflare", "", "brenwick-core"});
    ASSERT_TRUE(pane->wait_for("Switch Inference Model")) << pane->screen();
    // The id brenwick-core names no tier, yet row 1, Lumbra, must show as active at medium.
    EXPECT_THAT(pane->screen(), HasSubstr("◇  Active (Cloud): brenwick-core"));
    EXPECT_THAT(pane->screen(), HasSubstr("❯ [1] Lumbra — Fast and lightweight for everyday tasks · active (medium)"));
    pane->keys("3");
    ASSERT_TRUE(pane->wait_for("Select Mode (Ostra)"));
    EXPECT_THAT(pane->screen(), HasSubstr("❯ [2] Medium"));
    // A digit selects at once, with no Enter. The first 3 took the tier Ostra and this one takes
    // the row after Medium, so the two answers join into brenwick-ostra-high.
    pane->keys("3");
    ASSERT_TRUE(pane->wait_for("RESULT=brenwick-ostra-high")) << pane->screen();
    EXPECT_THAT(pane->screen(), HasSubstr("✔ Switched model to brenwick-ostra-high"));
}

TEST_F(PickerTest, GatewayCustomIdIsNormalised) {
    auto pane = picker({"cloudflare", "", "brenwick-vantor"});
    ASSERT_TRUE(pane->wait_for("❯ [2] Narrel")) << pane->screen();
    pane->keys("4");
    ASSERT_TRUE(pane->wait_for("Custom Model ID"));
    // Capitals and the colon are deliberate: the typed id must come back in lower case, hyphenated
    // and with the brenwick- prefix.
    pane->type("Narrel:High");
    pane->keys("Enter");
    ASSERT_TRUE(pane->wait_for("RESULT=brenwick-narrel-high")) << pane->screen();
}

TEST_F(PickerTest, ProviderListMergesPresetsAndEndpointModels) {
    FakeGateway endpoint;
    std::string data = R"({"data":[{"id":"gpt-4o"},{"id":"text-embedding-3"},)";
    // Together with gpt-4o these make ten chat ids. chat-1 to chat-6 fill the endpoint's six
    // places, so gpt-4o, labelled OpenAI, must not use one up.
    for (int i = 1; i <= 9; ++i) data += R"({"id":"chat-)" + std::to_string(i) + R"("},)";
    data += R"({"id":"whisper-1"}]})";
    endpoint.script("/api.openai.com/v1/models", {{200, data}});
    // A loopback URL that names OpenAI's host: the OpenAI row of the table.
    auto pane = picker({"openai", endpoint.base() + "/api.openai.com/v1", "chat-3", "sk-test"});
    ASSERT_TRUE(pane->wait_for("Switch Inference Model")) << pane->screen();
    const std::string screen = pane->screen();
    EXPECT_THAT(screen, HasSubstr("gpt-4o — OpenAI"));
    EXPECT_THAT(screen, HasSubstr("chat-6 — endpoint"));
    EXPECT_THAT(screen, Not(HasSubstr("chat-7")));  // six endpoint ids at most
    EXPECT_THAT(screen, Not(HasSubstr("embedding")));
    EXPECT_THAT(screen, Not(HasSubstr("whisper")));
    EXPECT_THAT(screen, HasSubstr("❯ [7] chat-3 — endpoint"));
    // Escape yields an empty optional rather than an error, which the driver prints as "unchanged"
    // instead of an ERROR line.
    pane->keys("Escape");
    ASSERT_TRUE(pane->wait_for("RESULT=unchanged")) << pane->screen();
    EXPECT_THAT(pane->screen(), HasSubstr("Model unchanged."));
}

TEST_F(PickerTest, OllamaDownStillOffersTheCurrentModel) {
    auto pane = picker({"ollama", "http://127.0.0.1:1", "llama3:8b"});
    ASSERT_TRUE(pane->wait_for("Switch Inference Model")) << pane->screen();
    EXPECT_THAT(pane->screen(), HasSubstr("❯ [1] llama3:8b — configured · active"));
    EXPECT_THAT(pane->screen(), HasSubstr("[2] Custom model ID... — enter model name manually"));
    // Choosing the model that is already active still counts as a choice: the result is its name,
    // not "unchanged".
    pane->keys("Enter");
    ASSERT_TRUE(pane->wait_for("RESULT=llama3:8b")) << pane->screen();
    EXPECT_THAT(pane->screen(), HasSubstr("✔ Switched Ollama model to llama3:8b"));
}

}  // namespace
}  // namespace brenwick::testing
