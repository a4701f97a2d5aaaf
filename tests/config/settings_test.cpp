/*
 * Checks how runtime settings are settled from command-line arguments, environment variables and
 * configuration text, and how a provider is picked when none was chosen. The resolve tests parse
 * arguments into a Cli record, parse the text into a ConfigFile and let resolve_runtime_settings
 * change the record in place. The credential tests edit a parsed record by hand and call the
 * credential functions directly. Environment changes last until the end of a test, so steps that
 * need a variable gone must unset it first.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "cli/defaults.hpp"
#include "config/credentials.hpp"
#include "config/env_fixture.hpp"

namespace brenwick {
namespace {

using testing::SettingsEnvTest;

class ResolveTest : public SettingsEnvTest {
protected:
    // Runs the parse and then the resolution, so variables have to be set before this call. The
    // configuration comes from the text argument, not from a file on disk.
    Cli resolve(std::vector<std::string> args, const std::string& config_text = "") {
        Cli cli = parse(std::move(args));
        auto config = parse_config_document(config_text);
        EXPECT_TRUE(config) << config_text;
        // Text that does not parse has already failed the test above; falling back to an empty
        // ConfigFile lets the remaining checks run without reading an empty result.
        resolve_runtime_settings(cli, config.value_or(ConfigFile{}));
        return cli;
    }
};

// A key from OPENAI_API_KEY goes only to OpenAI's own host: the host of the
// address, read as a URL, never a text anywhere in it.
TEST(OpenAiAddress, OnlyOpenAisOwnHostIsOpenAis) {
    // Letter case, a trailing dot, a port, a user name and a missing scheme all leave the host the
    // same, so each of these still matches.
    for (const char* url : {"https://api.openai.com/v1", "https://API.OpenAI.com./v1/", "https://api.openai.com:443/v1",
                            "api.openai.com/v1", "https://user@api.openai.com/v1"})
        EXPECT_TRUE(is_openai_address(url)) << url;
    // Several of these hold the right name in the wrong place: in the path, as the front of a
    // longer host, before the @, in the query, or as the tail of "xapi.openai.com". A plain
    // substring search would accept them.
    for (const char* url : {"http://127.0.0.1:8000/v1", "https://proxy.example/api.openai.com/v1",
                            "https://api.openai.com.evil.example/v1", "https://api.openai.com@evil.example/v1",
                            "https://evil.example/?to=api.openai.com", "https://xapi.openai.com/v1", ""})
        EXPECT_FALSE(is_openai_address(url)) << url;
}

TEST_F(ResolveTest, FreshSettings) {
    Cli s = resolve({});
    EXPECT_EQ(s.backend, "cloudflare");
    // Falling back to the default back end is not a choice, so the explicit flags stay false.
    EXPECT_FALSE(s.backend_explicit);
    EXPECT_FALSE(s.model_explicit);
    EXPECT_EQ(s.openai_model, "brenwick-core");
    EXPECT_EQ(s.openai_url, kDefaultOpenAiUrl);
    EXPECT_EQ(s.mode, "auto");
    EXPECT_FALSE(s.openai_key);
}

TEST_F(ResolveTest, BackEndChoice) {
    set("OPENAI_API_KEY", "sk-env");
    // explicit cloudflare beats the file and blocks zero-configuration
    Cli explicit_gateway = resolve({"--backend", "cloudflare"}, "backend = \"ollama\"\n");
    EXPECT_EQ(explicit_gateway.backend, "cloudflare");
    EXPECT_TRUE(explicit_gateway.backend_explicit);

    // A back end named in the file counts as chosen too, so the OPENAI_API_KEY set above does not
    // move this to openai.
    Cli from_file = resolve({}, "backend = \"ollama\"\n");
    EXPECT_EQ(from_file.backend, "ollama");
    EXPECT_TRUE(from_file.backend_explicit);

    // nothing chosen: zero-configuration finds the key
    Cli zero = resolve({});
    EXPECT_EQ(zero.backend, "openai");
    // The back end was found, not chosen, so the flag stays false even though the back end
    // changed.
    EXPECT_FALSE(zero.backend_explicit);
    EXPECT_EQ(zero.openai_key, "sk-env");
    EXPECT_EQ(zero.openai_model, "gpt-4o-mini");

    // a stored login keeps the gateway
    set("BRENWICK_TOKEN", "tok");
    // OPENAI_API_KEY is still set here, so the token alone is what holds back zero-configuration.
    EXPECT_EQ(resolve({}).backend, "cloudflare");
    unset("BRENWICK_TOKEN");
    unset("OPENAI_API_KEY");
    EXPECT_EQ(resolve({}).backend, "cloudflare");
}

TEST_F(ResolveTest, ProviderPresets) {
    Cli router = resolve({"--backend", "openrouter"});
    // The preset name does not survive: "openrouter" becomes back end "openai" with the provider's
    // base URL and default model filled in. Code that runs after resolution has to tell the
    // providers apart by URL.
    EXPECT_EQ(router.backend, "openai");
    EXPECT_TRUE(router.backend_explicit);
    EXPECT_EQ(router.openai_url, kOpenRouterBaseUrl);
    EXPECT_EQ(router.openai_model, "meta-llama/llama-3.3-70b-instruct");

    Cli deepseek = resolve({"--backend", "deepseek", "--openai-url", "https://elsewhere/v1"});
    // The preset's own URL wins even over an --openai-url given on the same command line.
    EXPECT_EQ(deepseek.openai_url, kDeepSeekBaseUrl);
    EXPECT_EQ(deepseek.openai_model, "deepseek-chat");

    set("OPENAI_API_KEY", "sk-openai");
    set("DEEPSEEK_API_KEY", "  dk-1  ");
    // With both keys set, the preset takes its own provider's variable and trims it, so "  dk-1  "
    // becomes "dk-1".
    EXPECT_EQ(resolve({"--backend", "deepseek"}).openai_key, "dk-1");
    unset("OPENAI_API_KEY");
    unset("DEEPSEEK_API_KEY");

    set("GEMINI_API_KEY", "gk");
    set("GEMINI_MODEL", "gemini-pro-x");
    Cli gemini = resolve({"--backend", "gemini"}, "openai_key = \"file-key\"\n");
    EXPECT_EQ(gemini.openai_key, "gk");  // filled by the preset before the file is looked at
    // The provider's model variable replaces the preset's built-in model.
    EXPECT_EQ(gemini.openai_model, "gemini-pro-x");
    // a model that is not a default id survives a preset, explicit or not
    EXPECT_EQ(resolve({"--backend", "gemini", "-m", "my-model"}).openai_model, "my-model");
}

TEST_F(ResolveTest, OpenAiKeySources) {
    // a key given on the command line stays, whatever the base URL says
    set("DEEPSEEK_API_KEY", "dk");
    // The URL points at the DeepSeek host and its variable is set, so the key would be "dk" if the
    // command line did not come first.
    Cli cli_key = resolve({"--backend", "openai", "--openai-key", "sk-cli", "--openai-url", "https://api.deepseek.com/v1"});
    EXPECT_EQ(cli_key.openai_key, "sk-cli");
    // without one, the base URL picks the provider's variable
    Cli by_url = resolve({"--backend", "openai"}, "openai_url = \"https://api.deepseek.com/v1\"\n");
    EXPECT_EQ(by_url.openai_url, "https://api.deepseek.com/v1");
    // The URL came from the file, so the file's URL has to be applied before the key is looked up
    // by host.
    EXPECT_EQ(by_url.openai_key, "dk");
    unset("DEEPSEEK_API_KEY");

    // a key in the file turns the URL rule off; the parser's OPENAI_API_KEY still wins
    set("OPENAI_API_KEY", "sk-env");
    Cli file_key = resolve({}, "backend = \"openai\"\nopenai_key = \"sk-file\"\n");
    EXPECT_EQ(file_key.openai_key, "sk-env");
    unset("OPENAI_API_KEY");
    // With the variable gone, the same file now supplies the key.
    EXPECT_EQ(resolve({}, "backend = \"openai\"\nopenai_key = \"sk-file\"\n").openai_key, "sk-file");
}

TEST_F(ResolveTest, ModelChoice) {
    // "brenwick-core" is also the default model, but giving it on the command line is a choice.
    // Neither the file's model nor the openai back end's "gpt-4o-mini" may replace it.
    Cli core = resolve({"--backend", "openai", "--model", "brenwick-core"}, "openai_model = \"file-model\"\n");
    EXPECT_TRUE(core.model_explicit);
    EXPECT_EQ(core.openai_model, "brenwick-core");

    Cli file = resolve({}, "openai_model = \"file-model\"\n");
    // A model from the file sets the explicit flag just as one from the command line does.
    EXPECT_TRUE(file.model_explicit);
    EXPECT_EQ(file.openai_model, "file-model");

    Cli openai_default = resolve({"--backend", "openai"});
    // With no model chosen, the openai back end swaps the general default for its own, and
    // OPENAI_MODEL, when set, goes ahead of that.
    EXPECT_EQ(openai_default.openai_model, "gpt-4o-mini");
    set("OPENAI_MODEL", "gpt-4.1");
    EXPECT_EQ(resolve({"--backend", "openai"}).openai_model, "gpt-4.1");
    unset("OPENAI_MODEL");

    // BRENWICK_MODEL of blanks is no model choice: the file's model applies
    set("BRENWICK_MODEL", "   ");
    Cli blank = resolve({}, "openai_model = \"file-model\"\n");
    EXPECT_EQ(blank.openai_model, "file-model");
    Cli blank_alone = resolve({});
    EXPECT_FALSE(blank_alone.model_explicit);
    EXPECT_EQ(blank_alone.openai_model, "brenwick-core");
    set("BRENWICK_MODEL", "env-model");
    Cli env_model = resolve({}, "openai_model = \"file-model\"\n");
    // A non-blank BRENWICK_MODEL is a choice and beats the file, so the order for models is
    // command line, environment, file.
    EXPECT_TRUE(env_model.model_explicit);
    EXPECT_EQ(env_model.openai_model, "env-model");
}

TEST_F(ResolveTest, ValuesEqualToTheDefaultCountAsNotGiven) {
    const std::string file =
        "timeout = 300\nmax_iterations = 9\nmode = \"Plan-First\"\nollama_model = \"llama3\"\n"
        "ollama_host = \"http://box:1\"\nopenai_url = \"https://mine/v1\"\nauto_rollback = true\ncommit = false\n"
        "branch = \"fix\"\ntest_cmd = \"make test\"\ncf_url = \"https://gw-file\"\ncf_key = \"ck\"\n"
        "aws_url = \"https://aws\"\n";
    // 120 and "auto" are the defaults, so the file's 300 and "Plan-First" replace them although
    // both were given. These settings are compared by value, unlike the back end, model and key,
    // for which the record remembers whether they were given.
    Cli s = resolve({"--timeout", "120", "--mode", "auto", "--commit"}, file);
    EXPECT_EQ(s.timeout, 300u);
    EXPECT_EQ(s.max_iterations, 9u);
    // Mode names are normalised: "Plan-First" is lower-cased and its hyphen becomes an underscore.
    EXPECT_EQ(s.mode, "plan_first");
    EXPECT_EQ(s.ollama_model, "llama3");
    EXPECT_EQ(s.ollama_host, "http://box:1");
    EXPECT_EQ(s.openai_url, "https://mine/v1");
    EXPECT_TRUE(s.auto_rollback);
    EXPECT_TRUE(s.commit);  // a false in the file never clears a flag
    EXPECT_EQ(s.branch, "fix");
    EXPECT_EQ(s.test_cmd, "make test");
    EXPECT_EQ(s.cf_url, "https://gw-file");
    EXPECT_EQ(s.cf_key, "ck");
    EXPECT_EQ(s.aws_url, "https://aws");

    // These values differ from the defaults, so the same file no longer overrides them: the
    // timeout stays 30, not 300.
    Cli given = resolve({"--timeout", "30", "--mode", "manual", "--ollama-model", "x", "-t", "cli-test"}, file);
    EXPECT_EQ(given.timeout, 30u);
    EXPECT_EQ(given.mode, "manual");
    EXPECT_EQ(given.ollama_model, "x");
    EXPECT_EQ(given.test_cmd, "cli-test");

    // An unknown mode name in the file leaves the default in place instead of failing.
    EXPECT_EQ(resolve({}, "mode = \"warp speed\"\n").mode, "auto");
    set("BRENWICK_CF_URL", "https://gw-env");
    EXPECT_EQ(resolve({}).cf_url, "https://gw-env");
    // BRENWICK_CF_URL is still set, yet the file wins. This is the reverse of the order for
    // BRENWICK_MODEL and OPENAI_API_KEY.
    EXPECT_EQ(resolve({}, "cf_url = \"https://gw-file\"\n").cf_url, "https://gw-file");
}

// Resolution asks the parsed record, not the raw arguments, whether the
// command line gave the back end, the model or the key: a value equal to the
// default still counts, one from the environment does not.
TEST_F(ResolveTest, CommandLineFactsComeFromTheRecord) {
    struct Case {
        std::vector<std::string> args;
        bool backend, model, key;
    };
    // Both "--name value" and "--name=value" count as given. After a bare "--", the text
    // "--backend" is a plain argument and sets nothing.
    const Case cases[] = {
        {{"--backend", "ollama", "-m", "x"}, true, true, false},
        {{"-m", "brenwick-core"}, false, true, false},
        {{"--model=x", "--openai-key", "k"}, false, true, true},
        {{"--", "--backend"}, false, false, false},
        {{"--backend=cloudflare"}, true, false, false},
    };
    for (const auto& c : cases) {
        Cli s = parse(c.args);
        // The first argument labels a failure, so each row needs at least one.
        EXPECT_EQ(s.backend_given, c.backend) << c.args[0];
        EXPECT_EQ(s.model_given, c.model) << c.args[0];
        EXPECT_EQ(s.openai_key_given, c.key) << c.args[0];
    }
    set("BRENWICK_MODEL", "from-env");
    EXPECT_FALSE(parse({}).model_given);
    // the default model given on the command line beats the file's
    EXPECT_EQ(resolve({"-m", "brenwick-core"}, "openai_model = \"file-model\"\n").openai_model, "brenwick-core");
    // The variable was still set for the check above, so -m beat both it and the file.
    unset("BRENWICK_MODEL");
    EXPECT_EQ(resolve({}, "openai_model = \"file-model\"\n").openai_model, "file-model");
}

// --- credentials and zero-configuration ---------------------------------------

class CredentialsTest : public SettingsEnvTest {
protected:
    // The record is parsed but not resolved, so tests that need an explicit flag set it by hand.
    Cli fresh() { return parse({}); }
};

TEST_F(CredentialsTest, QuickTest) {
    Cli s = fresh();
    s.cf_key = "   ";
    // A key of blanks counts as no key, both here and for openai below.
    EXPECT_FALSE(has_usable_credentials(s));
    s.cf_key = "k";
    EXPECT_TRUE(has_usable_credentials(s));
    s = fresh();
    s.backend = "ollama";
    // A local back end needs no key at all.
    EXPECT_TRUE(has_usable_credentials(s));
    s.backend = "openai";
    s.openai_key = " ";
    EXPECT_FALSE(has_usable_credentials(s));
}

// Unlike the quick test, these cases find credentials in the environment that the record does not
// hold.
TEST_F(CredentialsTest, FullTestByBackEnd) {
    struct Case {
        const char* backend;
        bool backend_explicit;
        std::vector<std::pair<const char*, const char*>> env;
        bool available;
    };
    // A gateway that was not chosen may count a Gemini key, since zero-configuration could switch
    // to it; a chosen gateway may not count an OpenAI key. The openai row with only
    // DEEPSEEK_API_KEY fails because the URL is still the default one.
    const Case cases[] = {
        {"cloudflare", false, {}, false},
        {"cloudflare", false, {{"BRENWICK_CF_KEY", "k"}}, true},
        {"cloudflare", false, {{"BRENWICK_TOKEN", "t"}}, true},
        {"cloudflare", false, {{"GEMINI_API_KEY", "g"}}, true},
        {"cloudflare", true, {{"OPENAI_API_KEY", "o"}}, false},
        {"gemini", true, {{"GEMINI_API_KEY", "  "}}, false},
        {"gemini", true, {{"GEMINI_API_KEY", "g"}}, true},
        {"openai", true, {{"OPENAI_API_KEY", "o"}}, true},
        {"openai", true, {{"DEEPSEEK_API_KEY", "d"}}, false},
        {"aws", true, {{"OPENAI_API_KEY", "o"}}, false},
        {"ollama", true, {}, true},
    };
    for (const auto& c : cases) {
        // Set before fresh so that both the parse and the check see the variables, and unset at
        // the end of the row so that they do not reach the next one.
        for (const auto& [k, v] : c.env) set(k, v);
        Cli s = fresh();
        s.backend = c.backend;
        s.backend_explicit = c.backend_explicit;
        EXPECT_EQ(backend_credentials_available(s), c.available) << c.backend << " " << c.env.size();
        for (const auto& [k, v] : c.env) unset(k);
    }
    Cli aws = fresh();
    aws.backend = "aws";
    // The aws back end is judged by its address; the table row with only an OpenAI key was not
    // enough.
    aws.aws_url = "https://backup";
    EXPECT_TRUE(backend_credentials_available(aws));
    Cli custom = fresh();
    custom.backend = "openai";
    // The host decides which variable counts, so the DeepSeek key that failed in the table is
    // accepted with this URL.
    custom.openai_url = "https://api.deepseek.com/v1";
    set("DEEPSEEK_API_KEY", "d");
    EXPECT_TRUE(backend_credentials_available(custom));
}

TEST_F(CredentialsTest, ZeroConfigurationPicksTheFirstProvider) {
    set("OPENAI_API_KEY", "sk-o");
    set("GEMINI_API_KEY", "g");
    Cli s = fresh();
    EXPECT_TRUE(auto_configure_from_env(s));
    // Both keys are set, so this shows that OpenAI is tried before Gemini.
    EXPECT_EQ(s.backend, "openai");
    EXPECT_EQ(s.openai_key, "sk-o");
    EXPECT_EQ(s.openai_model, "gpt-4o-mini");
    EXPECT_EQ(s.openai_url, kDefaultOpenAiUrl);
    EXPECT_FALSE(s.backend_explicit);

    set("OPENAI_BASE_URL", " https://proxy/v1 ");
    set("OPENAI_MODEL", "gpt-4.1");
    Cli with_url = fresh();
    ASSERT_TRUE(auto_configure_from_env(with_url));
    // The base URL is trimmed before it is stored.
    EXPECT_EQ(with_url.openai_url, "https://proxy/v1");
    EXPECT_EQ(with_url.openai_model, "gpt-4.1");

    // OpenAI and Gemini would be found first, so their keys have to go before OpenRouter can be
    // picked.
    unset("OPENAI_API_KEY");
    unset("GEMINI_API_KEY");
    unset("OPENAI_BASE_URL");
    unset("OPENAI_MODEL");
    set("OPENROUTER_API_KEY", "or");
    Cli router = fresh();
    ASSERT_TRUE(auto_configure_from_env(router));
    EXPECT_EQ(router.openai_url, kOpenRouterBaseUrl);
    EXPECT_EQ(router.openai_model, "meta-llama/llama-3.3-70b-instruct");

    Cli chosen_model = parse({"-m", "my-model"});
    // Without this flag the provider's default model could replace "my-model"; the key and URL
    // come from the provider either way.
    chosen_model.model_explicit = true;
    ASSERT_TRUE(auto_configure_from_env(chosen_model));
    EXPECT_EQ(chosen_model.openai_model, "my-model");
    EXPECT_EQ(chosen_model.openai_key, "or");
}

TEST_F(CredentialsTest, ZeroConfigurationLeavesChoicesAlone) {
    set("OPENAI_API_KEY", "sk-o");
    Cli gateway = parse({"--backend", "cloudflare"});
    gateway.backend_explicit = true;
    // An explicit back end returns false before the available key is used.
    EXPECT_FALSE(auto_configure_from_env(gateway));
    EXPECT_EQ(gateway.backend, "cloudflare");

    Cli with_secret = fresh();
    with_secret.cf_key = "k";
    // A gateway key already in the record makes the gateway usable, so the OpenAI key is not
    // taken.
    EXPECT_FALSE(auto_configure_from_env(with_secret));

    unset("OPENAI_API_KEY");
    Cli nothing = fresh();
    EXPECT_FALSE(auto_configure_from_env(nothing));
    // Comparing whole records shows that a false result leaves every compared field as the parse
    // set it.
    EXPECT_EQ(nothing, fresh());

    // a key given on the command line: that key, trimmed; OPENAI_BASE_URL unread
    Cli cli_key = parse({"--openai-key", "  sk-cli  "});
    set("OPENAI_BASE_URL", "https://proxy/v1");
    // The variable was set after the parse, so the default URL below shows that this call does not
    // read it when the key came from the command line.
    ASSERT_TRUE(auto_configure_from_env(cli_key));
    EXPECT_EQ(cli_key.backend, "openai");
    EXPECT_EQ(cli_key.openai_key, "sk-cli");
    EXPECT_EQ(cli_key.openai_url, kDefaultOpenAiUrl);
}

}  // namespace
}  // namespace brenwick
