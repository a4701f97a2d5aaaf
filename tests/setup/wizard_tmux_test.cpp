// The setup wizard driven in a real terminal (tmux) through each branch
// against loopback services: what it writes to config.toml, that keys are
// never shown, and that Ctrl+C at any step leaves config.toml untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_gateway.hpp"
#include "support/tmux_pane.hpp"

namespace brenwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One exchange with the wizard. When text is set it wins and keys is ignored; when both are empty
// the step only checks that the screen shows the wait text.
struct Step {
    std::string wait;  // screen text to wait for first
    std::string keys;  // tmux key names, or
    std::string text;  // literal text to type (then Enter)
};

// Gives each test its own home folder and one loopback server that plays both the
// OpenAI-compatible endpoint and Ollama. Tests write config.toml if they need one, drive the
// wizard through its questions, then compare the file that is left.
class WizardTmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns before home_ is set, which is why TearDown checks for an empty path.
        if (!have_tmux() || !fs::exists(brenwick_binary())) GTEST_SKIP() << "needs tmux and the built binary";
        std::string tmpl = (fs::temp_directory_path() / "brenwick-wizard-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        // Made up front because write_config opens its file directly, and an ofstream does not
        // create missing folders.
        fs::create_directories(config_dir());
        models_.script("/v1/models", {{200, R"({"data":[{"id":"local-model"},{"id":"other"}]})"}});
        models_.script("/api/tags", {{200, R"({"models":[{"name":"qwen-fake:7b","size":4683087332}]})"}});
    }
    void TearDown() override {
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    fs::path config_dir() const { return home_ / ".config" / "brenwick"; }
    fs::path config_toml() const { return config_dir() / "config.toml"; }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // wizard starts. Opening it also truncates whatever an earlier run left.
    void write_config(const std::string& text) const { std::ofstream(config_toml()) << text; }

    // Runs the steps; every one must find its text.
    void drive(const TmuxPane& pane, const std::vector<Step>& steps) const {
        for (const auto& s : steps) {
            // A failed ASSERT_TRUE leaves only this helper, not the calling test, whose later
            // checks still run and may fail as well. The first "waiting for" message is the one to
            // read.
            ASSERT_TRUE(pane.wait_for(s.wait)) << "waiting for " << s.wait << "\n" << pane.screen();
            if (!s.text.empty()) {
                pane.type(s.text);
                pane.keys("Enter");
            } else if (!s.keys.empty()) {
                pane.keys(s.keys);
            }
        }
    }

    fs::path home_;
    FakeGateway models_;  // OpenAI-compatible /models and Ollama /api/tags
};

TEST_F(WizardTmuxTest, ByokCustomEndpointSavesItsChoiceAndNeverShowsTheKey) {
    TmuxPane pane(home_, {"setup"});
    // Enter takes the first mode, and 5 is the custom endpoint, which asks for a URL and a model
    // id. Waiting for EXIT=0 last means the file is read after setup has finished.
    drive(pane, {{"Mode Inference", "Enter", ""},
                 {"Provider BYOK", "5", ""},
                 {"OpenAI-Compatible Base URL", "", models_.base() + "/v1"},
                 {"Model ID", "", "local-model"},
                 {"Custom API Key", "", "sk-secret-123456"},
                 {"Credential Storage", "Enter", ""},
                 {"EXIT=0", "", ""}});
    const std::string screen = pane.screen();
    EXPECT_THAT(screen, HasSubstr("✔ Connected ("));
    EXPECT_THAT(screen, HasSubstr("(2 models listed)"));
    EXPECT_THAT(screen, HasSubstr("sk-****3456"));
    EXPECT_THAT(screen, Not(HasSubstr("sk-secret-123456")));
    // The whole file is compared, so a stray or reordered line fails too. The model is stored
    // under both openai_model and model, and the key appears here in full although the screen
    // shows only its mask.
    EXPECT_EQ(read_file(config_toml()),
              "# Brenwick CLI Configuration (auto-managed by `brenwick setup`)\n"
              "backend = \"openai\"\nopenai_url = \"" + models_.base() + "/v1\"\nopenai_key = \"sk-secret-123456\"\n"
              "openai_model = \"local-model\"\nmodel = \"local-model\"\n");
    // The file holds the key, so its permission bits must be exactly owner read and write (0600).
    EXPECT_EQ(fs::status(config_toml()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto probes = models_.requests_to("/v1/models");
    // Exactly one request, and it carries the key: the endpoint is not contacted while the earlier
    // questions are still open.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].authorization, "Bearer sk-secret-123456");
}

TEST_F(WizardTmuxTest, PlainHttpToAnotherHostNeedsAYesBeforeTheKeyIsSent) {
    write_config("backend = \"cloudflare\"\n");
    const std::string before = read_file(config_toml());
    TmuxPane pane(home_, {"setup"});
    // The loopback URL in the test above is plain HTTP as well and meets no such question, so it
    // is the other host that brings it up. Names under .invalid never resolve, so the test depends
    // on no real server.
    drive(pane, {{"Mode Inference", "Enter", ""},
                 {"Provider BYOK", "5", ""},
                 {"OpenAI-Compatible Base URL", "", "http://models.example.invalid/v1"},
                 {"Model ID", "Enter", ""},
                 {"Custom API Key", "", "sk-secret-123456"},
                 {"is plain HTTP", "", ""},
                 {"Unencrypted Endpoint", "Enter", ""},  // the cursor starts on "Cancel setup"
                 {"Setup cancelled.", "", ""},
                 {"EXIT=0", "", ""}});
    EXPECT_EQ(read_file(config_toml()), before);
}

TEST_F(WizardTmuxTest, OllamaBranchPicksAnInstalledModel) {
    // Two details are planted here: the slash after the host, which must be gone from the saved
    // file, and timeout, a setting the wizard does not ask about and must carry over.
    write_config("ollama_host = \"" + models_.base() + "/\"\ntimeout = 30\n");
    TmuxPane pane(home_, {"setup"});
    // No step asks for the host, as it comes from the config written above. The 4.4 GB label comes
    // from the size of 4683087332 bytes scripted in SetUp.
    drive(pane, {{"Mode Inference", "2", ""},
                 {"Select Local Model", "", ""},
                 {"qwen-fake:7b — 4.4 GB", "Enter", ""},
                 {"Save Default Backend (3/3)", "Enter", ""},
                 {"EXIT=0", "", ""}});
    EXPECT_THAT(pane.screen(), HasSubstr("✔ Ollama online ("));
    EXPECT_THAT(pane.screen(), HasSubstr("· 1 local model(s))"));
    EXPECT_EQ(read_file(config_toml()),
              "# Brenwick CLI Configuration (auto-managed by `brenwick setup`)\n"
              "backend = \"ollama\"\nollama_model = \"qwen-fake:7b\"\nollama_host = \"" + models_.base() +
                  "\"\ntimeout = 30\n");
}

TEST_F(WizardTmuxTest, CloudBranchSignsInThroughTheDeviceFlow) {
    FakeGateway gateway;
    // The verification_uri is a dummy "v". The link expected on screen is built from the gateway's
    // own address and the user code instead. An interval of 1 keeps the wait between polls to
    // about a second.
    gateway.script("/v1/device/start", {{200, R"({"device_code":"DEV","user_code":"WDJB-MJHT","verification_uri":"v",
                                                  "expires_in":600,"interval":1})"}});
    // The first poll is answered "pending" with a 400, so sign-in succeeds only if the wizard
    // takes that as a reason to ask again and not as a failure.
    gateway.script("/v1/device/token", {{400, R"({"error":"authorization_pending"})"},
                                        {200, R"({"access_token":"AT-1234567890","refresh_token":"RT","expires_in":3600,
                                                  "plan":"pro","user":{"email":"me@example.com"}})"}});
    // The model line is there to be dropped: the file expected at the end holds only the back end
    // and cf_url.
    write_config("cf_url = \"" + gateway.base() + "\"\nmodel = \"gpt-x\"\n");
    TmuxPane pane(home_, {"setup"});
    drive(pane, {{"Mode Inference", "3", ""},
                 {"Human Code:", "", ""},
                 {"✔ Brenwick Cloud active!", "", ""},
                 {"EXIT=0", "", ""}});
    const std::string screen = pane.screen();
    EXPECT_THAT(screen, HasSubstr("WDJB-MJHT"));
    EXPECT_THAT(screen, HasSubstr(gateway.base() + "/activate?code=WDJB-MJHT"));
    EXPECT_THAT(screen, HasSubstr("[SUCCESS] Authorization approved!"));
    EXPECT_THAT(screen, HasSubstr("me@example.com"));
    EXPECT_THAT(screen, Not(HasSubstr("AT-1234567890")));
    // The access token belongs in the credentials file. It must not reach the screen, and the
    // exact comparison below keeps it out of config.toml.
    EXPECT_THAT(read_file(config_dir() / "credentials"), HasSubstr("\"access_token\":\"AT-1234567890\""));
    EXPECT_EQ(read_file(config_toml()),
              "# Brenwick CLI Configuration (auto-managed by `brenwick setup`)\n"
              "backend = \"cloudflare\"\ncf_url = \"" + gateway.base() + "\"\n");
}

// Ctrl+C at each question of each branch: "Setup cancelled." (or the cloud
// branch's own line) and config.toml byte for byte as it was.
TEST_F(WizardTmuxTest, CtrlCAtAnyStepLeavesTheConfigAsItWas) {
    FakeGateway gateway;
    gateway.script("/v1/device/start", {{200, R"({"device_code":"D","user_code":"U-1","verification_uri":"v",
                                                  "expires_in":600,"interval":1})"}});
    // The sign-in has only a pending answer to read, so it cannot complete before Ctrl+C arrives.
    gateway.script("/v1/device/token", {{400, R"({"error":"authorization_pending"})"}});
    // The leading comment and the old key make any rewrite visible, since a saved file starts with
    // the auto-managed header instead.
    const std::string original = "# mine\nbackend = \"cloudflare\"\ncf_url = \"" + gateway.base() +
                                 "\"\nollama_host = \"" + models_.base() + "\"\nopenai_key = \"sk-old\"\n";
    const Step custom_url{"OpenAI-Compatible Base URL", "", models_.base() + "/v1"};
    // The steps in before lead up to the question named by stop_at, where Ctrl+C is pressed. Only
    // the cloud case overrides cancel_line, because that branch reports cancelling in its own
    // words.
    struct Case {
        const char* name;
        std::vector<Step> before;
        std::string stop_at;
        std::string cancel_line = "Setup cancelled.";
    } cases[] = {
        {"mode", {}, "Mode Inference"},
        {"provider", {{"Mode Inference", "Enter", ""}}, "Provider BYOK"},
        {"base url", {{"Mode Inference", "Enter", ""}, {"Provider BYOK", "5", ""}}, "OpenAI-Compatible Base URL"},
        {"model", {{"Mode Inference", "Enter", ""}, {"Provider BYOK", "Enter", ""}}, "Custom model ID..."},
        {"key", {{"Mode Inference", "Enter", ""}, {"Provider BYOK", "5", ""}, custom_url, {"Model ID", "Enter", ""}},
         "Custom API Key"},
        {"storage",
         {{"Mode Inference", "Enter", ""}, {"Provider BYOK", "5", ""}, custom_url, {"Model ID", "Enter", ""},
          {"Custom API Key", "", "sk-new-key-0000"}},
         "Credential Storage"},
        {"ollama model", {{"Mode Inference", "2", ""}}, "Select Local Model"},
        {"ollama save", {{"Mode Inference", "2", ""}, {"Select Local Model", "Enter", ""}}, "Save Default Backend"},
        {"cloud sign-in", {{"Mode Inference", "3", ""}}, "Human Code:", "Cloud authentication cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home folder, so the original text is put back each time and a change
        // made in one case cannot carry into the next.
        write_config(original);
        TmuxPane pane(home_, {"setup"});
        drive(pane, c.before);
        // Cancelling is a normal way out, so the exit status is still 0.
        drive(pane, {{c.stop_at, "C-c", ""}, {c.cancel_line, "", ""}, {"EXIT=0", "", ""}});
        EXPECT_EQ(read_file(config_toml()), original);
        // Matters most for the cloud case, where a cancelled sign-in must leave no credentials
        // behind.
        EXPECT_FALSE(fs::exists(config_dir() / "credentials"));
    }
}

// The command runs under env -i with only PATH, HOME and the state folder set, so nothing from the
// developer's environment can change the output.
TEST_F(WizardTmuxTest, WithoutATerminalItExplainsTheAlternatives) {
    // Standard input and output redirected: the help text only.
    const std::string out = run_command("env -i PATH=/usr/bin:/bin HOME=" + shell_quote(home_.string()) +
                                        " BRENWICK_STATE_DIR=" + shell_quote((home_ / "state").string()) + " " +
                                        shell_quote(brenwick_binary().string()) + " setup </dev/null");
    EXPECT_THAT(out, HasSubstr("Brenwick Setup requires an interactive terminal (TTY)."));
    EXPECT_THAT(out, HasSubstr("       brenwick login   (or export BRENWICK_TOKEN=\"<token>\")"));
    // --model fills the OpenAI model; Ollama's has an option of its own.
    EXPECT_THAT(out, HasSubstr("       brenwick --backend ollama --ollama-model qwen2.5-coder:7b\n"));
    // The config folder already exists from SetUp, so a missing file means that setup did not
    // write one.
    EXPECT_FALSE(fs::exists(config_toml()));
}

}  // namespace
}  // namespace brenwick::testing
