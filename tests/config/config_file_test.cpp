/*
 * Checks reading, merging and writing the settings file. Text goes through parse_config_document,
 * which yields a whole record or an error; load_merged_config_file then lays a trusted workspace's
 * file over the user's, and save_provider_choice writes a changed record back. The first tests
 * work on strings alone. The others use a fixture with its own directory tree, where each test
 * writes its files before it loads or saves. The rules that recur are that a file is used whole or
 * not at all, and that a failed read or save leaves the rest as it was.
 */
#include "config/config_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/env_fixture.hpp"
#include "config/provider.hpp"

namespace brenwick {
namespace {

using testing::SettingsEnvTest;

TEST(ConfigParse, WholeFileOrNothing) {
    struct Case {
        const char* text;
        bool usable;
    };
    // One known key with a wrong type rejects the whole document, so no half-read settings come
    // into force. Unknown keys may hold any value, and keys are matched by exact case, which is
    // why "Backend = 1" does no harm beside a valid "backend".
    const Case cases[] = {
        {"", true},
        {"# only a comment\n", true},
        {"backend = \"ollama\"\nBackend = 1\ncolor = [1, 2]\ntest-cmd = true\n", true},
        {"[autonomy]\nmode = \"manual\"\nextra = 5\n", true},
        {"autonomy = { test_command = \"make\" }\n", true},
        {"timeout = -1\n", false},
        {"timeout = \"5\"\n", false},
        {"max_iterations = 1.5\n", false},
        {"commit = \"yes\"\n", false},
        {"backend = 3\n", false},
        {"autonomy = \"x\"\n", false},
        {"[autonomy]\ntest_command = 3\n", false},
        {"backend = \"a\"\nbackend = \"b\"\n", false},
        {"backend = \n", false},
        {"backend = \"\xff\"\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_config_document(c.text).has_value(), c.usable) << c.text;

    auto c = parse_config_document(
        "backend = \"ollama\"\nmodel = \"\"\ntimeout = 300\ncommit = false\n[autonomy]\nmode = \"Plan\"\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->backend, "ollama");
    EXPECT_EQ(c->model, "");  // the empty string is a set value
    EXPECT_EQ(c->timeout, 300u);
    EXPECT_EQ(c->commit, false);
    ASSERT_TRUE(c->autonomy);
    EXPECT_EQ(c->autonomy->mode, "Plan");
    // Parsing reports just what the text says. Deriving the top-level mode from [autonomy] is left
    // to the merge step, which has to know which values were really set.
    EXPECT_FALSE(c->mode);  // no fill-in when only parsing
}

TEST(ConfigWriter, KeyOrderAndStringForms) {
    ConfigFile c;
    c.mode = "manual";
    c.backend = "openai";
    c.timeout = 30;
    c.commit = true;
    // Quotes, a backslash, a line break, a tab and a control byte all need escaping in a TOML
    // string. The round trip below fails if the writer gets one of them wrong.
    c.test_cmd = "pytest -k \"a b\"\\x\n\ty\x01";
    c.autonomy = AutonomyConfig{};
    std::string text = config_to_toml(c);
    // The keys come out in the writer's fixed order, not in the order of assignment above, where
    // mode was set first.
    EXPECT_EQ(text.substr(0, text.find("test_cmd")), "backend = \"openai\"\ntimeout = 30\ncommit = true\n");
    // In TOML each key after a table header belongs to that table, so top-level keys must all come
    // before [autonomy]. The empty table is still written, because a table that is present differs
    // from one that is absent when the records are compared.
    EXPECT_TRUE(text.ends_with("mode = \"manual\"\n\n[autonomy]\n")) << text;
    auto back = parse_config_document(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

// The TOML reader recurses once per nesting level; texts nested too deep are
// refused before it sees them, whatever form the nesting takes.
TEST(ConfigParse, RefusesOverDeepNestingBeforeTheTomlReader) {
    auto repeat = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Each text passes the limit of 64 in another way, so a check of only one form would let some
    // through. The last one needs the sum: 41 header parts and 41 key parts stay below 64 alone
    // but make 82 together.
    const std::string deep_cases[] = {
        repeat("a.", 50'000) + "b = 1\n",                            // the crashing dotted key
        "[" + repeat("t.", 80) + "x]\nk = 1\n",                      // a table header
        "[[" + repeat("t.", 80) + "x]]\nk = 1\n",                    // an array of tables
        "v = " + repeat("[", 100'000) + repeat("]", 100'000) + "\n",  // arrays
        "v = " + repeat("{a=", 5'000) + "1" + repeat("}", 5'000) + "\n",  // inline tables
        "[" + repeat("t.", 40) + "x]\n" + repeat("k.", 40) + "y = 1\n",  // header and key together
    };
    for (const auto& text : deep_cases) {
        auto parsed = parse_config_document(text);
        ASSERT_FALSE(parsed) << text.substr(0, 40);
        // The exact message matters, because several of these texts could also fail later for
        // another reason; it shows that the depth check refused them.
        EXPECT_EQ(parsed.error().message(), "keys, tables or arrays are nested more than 64 levels deep");
    }
    // Dots and brackets inside strings and comments are no nesting, and
    // shallow documents still read.
    const std::string shallow_cases[] = {
        "backend = \"" + repeat("a.[{", 1'000) + "\"\n",
        "backend = '" + repeat(".[", 1'000) + "'\n",
        "backend = \"\"\"\n" + repeat("a.b.[\n", 1'000) + "\\\"\"\"\"\n",
        "# " + repeat("[a.", 1'000) + "\nbackend = \"x\"\n",
        "[" + repeat("t.", 30) + "x]\n" + repeat("k.", 30) + "y = 1.5\nbackend = 2\n",
    };
    // The multi-line text ends with an escaped quote followed by the closing three, which the
    // count must tell apart. The last text has 31 header parts and 31 key parts, 62 together, and
    // so stays just under the limit.
    for (const auto& text : shallow_cases) EXPECT_LT(toml_nesting_depth(text), 64) << text.substr(0, 40);
    EXPECT_TRUE(parse_config_document(shallow_cases[0]));
    EXPECT_TRUE(parse_config_document(shallow_cases[3]));
}

// A wrong-type error quotes the value; a secret put under the wrong key must
// not reach the terminal through it.
TEST(ConfigParse, ErrorsSayWhatIsWrongWithSecretsMasked) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"timeout = \"5\"\n", "invalid type: string \"5\", expected a non-negative integer for key `timeout`"},
        {"commit = 3\n", "invalid type: integer `3`, expected a boolean for key `commit`"},
        {"autonomy = [1]\n", "invalid type: sequence, expected a table for key `autonomy`"},
        {"backend = \"\xff\"\n", "the file is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_document(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
    // The token is put in twice, because two kinds of message could repeat it: quoted under
    // timeout it is a wrong type, and unquoted after backend it is a syntax error. Masking must
    // cover both.
    const std::string token = "ghp_" + std::string(36, 'A');
    auto wrong = parse_config_document("timeout = \"" + token + "\"\n");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message().find(token), std::string::npos) << wrong.error().message();
    // Masking hides the value only; the key and the expected type must still be there for the user
    // to correct the file.
    EXPECT_NE(wrong.error().message().find("expected a non-negative integer for key `timeout`"), std::string::npos);
    auto broken = parse_config_document("backend = " + token + "\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().find(token), std::string::npos) << broken.error().message();
}

// Places a workspace beside the user's settings inside the fixture's own tree. The two writers
// replace the text of one file each, so a test can change one side and load again.
class ConfigFileTest : public SettingsEnvTest {
protected:
    std::filesystem::path workspace() const { return root() / "ws"; }
    void user_config(const std::string& text) const { write(config_path(), text); }
    void workspace_config(const std::string& text) const { write(workspace() / ".brenwick.toml", text); }
    ConfigFile load(bool trusted) const { return load_merged_config_file(workspace().string(), trusted); }
};

TEST_F(ConfigFileTest, NothingPresentGivesNothingSet) {
    EXPECT_EQ(load(true), ConfigFile{});
    // The path the program computes must equal the one the fixture writes to. Otherwise the tests
    // below would write one file and load another.
    EXPECT_EQ(config_file_path(), config_path());
}

TEST_F(ConfigFileTest, ModelFillsOpenAiModelInConfigTomlOnly) {
    user_config("model = \"m1\"\n");
    auto c = load(false);
    EXPECT_EQ(c.model, "m1");
    // A model set in config.toml also serves as openai_model when that key is absent; the second
    // half shows that an explicit openai_model wins over it.
    EXPECT_EQ(c.openai_model, "m1");

    user_config("model = \"m1\"\nopenai_model = \"m2\"\n");
    EXPECT_EQ(load(false).openai_model, "m2");
}

TEST_F(ConfigFileTest, WorkspaceFileOnlyWhenTrusted) {
    user_config("backend = \"ollama\"\ncf_url = \"https://a\"\n");
    workspace_config("backend = \"openai\"\nmodel = \"ws-model\"\nopenai_model = \"ignored\"\n");
    write(workspace() / ".brenwick/config.toml", "timeout = 9\n");

    auto untrusted = load(false);
    EXPECT_EQ(untrusted.backend, "ollama");
    EXPECT_FALSE(untrusted.openai_model);

    // Trusted values are laid over the user's key by key, so backend changes while cf_url, which
    // the workspace does not set, stays. The workspace's model arrives as openai_model, even ahead
    // of the openai_model in the same file.
    auto trusted = load(true);
    EXPECT_EQ(trusted.backend, "openai");
    EXPECT_EQ(trusted.cf_url, "https://a");
    EXPECT_EQ(trusted.openai_model, "ws-model");
    EXPECT_FALSE(trusted.model);  // never taken from the workspace
    EXPECT_FALSE(trusted.timeout);  // .brenwick/config.toml is not a settings file
}

TEST_F(ConfigFileTest, TestCommandAndModePrecedence) {
    struct Case {
        const char* user;
        const char* ws;
        const char* test_cmd;
        const char* mode;
    };
    // For the test command the order is workspace test_cmd, workspace [autonomy], user test_cmd,
    // user [autonomy]. In the third row "w-auto" therefore beats "u-top", although it stands in
    // the table and the other at top level. A null pointer means that the merged value must be
    // unset.
    const Case cases[] = {
        {"[autonomy]\ntest_command = \"u-auto\"\nmode = \"manual\"\n", "", "u-auto", "manual"},
        {"test_cmd = \"u-top\"\nmode = \"plan\"\n[autonomy]\ntest_command = \"u-auto\"\nmode = \"manual\"\n", "",
         "u-top", "plan"},
        {"test_cmd = \"u-top\"\n", "[autonomy]\ntest_command = \"w-auto\"\nmode = \"auto\"\n", "w-auto", "auto"},
        {"test_cmd = \"u-top\"\n", "test_cmd = \"w-top\"\n[autonomy]\ntest_command = \"w-auto\"\n", "w-top", nullptr},
        // a workspace file that does not read leaves config.toml in force
        {"test_cmd = \"u-top\"\nmode = \"manual\"\n", "test_cmd = \"w\"\ntimeout = \"x\"\n", "u-top", "manual"},
    };
    for (const auto& c : cases) {
        user_config(c.user);
        workspace_config(c.ws);
        auto merged = load(true);
        EXPECT_EQ(merged.test_cmd, c.test_cmd ? std::optional<std::string>(c.test_cmd) : std::nullopt) << c.ws;
        EXPECT_EQ(merged.mode, c.mode ? std::optional<std::string>(c.mode) : std::nullopt) << c.ws;
    }
    // the merged [autonomy] table is always config.toml's
    user_config("[autonomy]\nmode = \"manual\"\n");
    // The workspace's table only feeds the top-level test_cmd. The table in the result keeps the
    // user's mode and does not take over the command.
    workspace_config("[autonomy]\ntest_command = \"w\"\n");
    auto merged = load(true);
    ASSERT_TRUE(merged.autonomy);
    EXPECT_EQ(merged.autonomy->mode, "manual");
    EXPECT_FALSE(merged.autonomy->test_command);
    EXPECT_EQ(merged.test_cmd, "w");
}

// A trusted repository controls .brenwick.toml: a link to a FIFO, or a FIFO
// must give a clear reason and leave the rest of the configuration in force,
// not hang or exhaust memory.
TEST_F(ConfigFileTest, SpecialFilesAreRefusedWithAReason) {
    user_config("test_cmd = \"u-top\"\n");
    std::filesystem::create_directories(workspace());
    // A link to a FIFO of the test's own tree, outside the workspace.
    ASSERT_EQ(::mkfifo((root() / "outside.fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(root() / "outside.fifo", workspace() / ".brenwick.toml");
    std::vector<Error> problems;
    auto merged = load_merged_config_file(workspace().string(), true, &problems);
    EXPECT_EQ(merged.test_cmd, "u-top");
    // Exactly one problem is expected: the user's file reads well, so only the workspace file may
    // be reported.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message().find("is not a regular file"), std::string::npos) << problems[0].message();

    std::filesystem::remove(workspace() / ".brenwick.toml");
    ASSERT_EQ(::mkfifo((workspace() / ".brenwick.toml").c_str(), 0600), 0);
    // Emptied so that the size check below counts the problems of this load alone.
    problems.clear();
    merged = load_merged_config_file(workspace().string(), true, &problems);
    EXPECT_EQ(merged.test_cmd, "u-top");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message().find("is not a regular file"), std::string::npos) << problems[0].message();

    // an unusable config.toml is named in the reason; an absent file is no problem
    std::filesystem::remove(workspace() / ".brenwick.toml");
    user_config("timeout = \"x\"\n");
    problems.clear();
    EXPECT_EQ(load_merged_config_file(workspace().string(), true, &problems), ConfigFile{});
    ASSERT_EQ(problems.size(), 1u);
    // The message names the file and the first cause holds the parse error, so a caller that
    // prints only the message does not show what was wrong inside.
    EXPECT_EQ(problems[0].message(), "Failed to read " + config_path().string());
    EXPECT_EQ(problems[0].causes().at(0), "invalid type: string \"x\", expected a non-negative integer for key `timeout`");
}

TEST_F(ConfigFileTest, SaveOllamaChoiceOnAFreshMachine) {
    ProviderChoice choice;
    choice.backend = "ollama";
    choice.model = "qwen2.5-coder:7b";
    auto saved = save_provider_choice(choice);
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(*saved, config_path());
    EXPECT_EQ(read(config_path()),
              "# Brenwick CLI Configuration (auto-managed by `brenwick setup`)\n"
              "backend = \"ollama\"\nollama_model = \"qwen2.5-coder:7b\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // Only the owner may read or write the file, since it can hold API keys. The mask removes the
    // file type bits that stat returns in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, SaveRulesByBackEnd) {
    // Starts with every group of keys filled, plus a comment and an unknown key. Neither of those
    // two is part of the record, so they are missing from each expected body, while the empty
    // [autonomy] table survives.
    const std::string existing =
        "# my comment\nbackend = \"openai\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nopenai_url = \"https://old\"\n"
        "openai_key = \"sk-old\"\nmodel = \"m\"\nopenai_model = \"m\"\nunknown = 1\n[autonomy]\n";
    struct Case {
        ProviderChoice choice;
        const char* expected_body;
    };
    auto openai = [](std::optional<std::string> url, std::optional<std::string> key, bool persist) {
        ProviderChoice c;
        c.backend = "openai";
        c.model = "gpt-x";
        c.base_url = std::move(url);
        c.api_key = std::move(key);
        c.persist = persist;
        return c;
    };
    // Each choice rewrites its own keys and keeps the gateway's. The cloud and ollama choices drop
    // both model keys but keep the stored OpenAI address and key. The openai choice replaces that
    // pair: an address or key not given is removed, a new key is written only if persist is set,
    // and a blank one counts as none. A written key keeps its surrounding blanks, whereas the
    // ollama host loses its blanks and trailing slashes.
    const Case cases[] = {
        {cloud_provider_choice(false),
         "backend = \"cloudflare\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nopenai_url = \"https://old\"\n"
         "openai_key = \"sk-old\"\n\n[autonomy]\n"},
        {openai(std::nullopt, "sk-new", false),
         "backend = \"openai\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nopenai_model = \"gpt-x\"\n"
         "model = \"gpt-x\"\n\n[autonomy]\n"},
        {openai("https://new", "   ", true),
         "backend = \"openai\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nopenai_url = \"https://new\"\n"
         "openai_model = \"gpt-x\"\nmodel = \"gpt-x\"\n\n[autonomy]\n"},
        {openai("https://new", " sk-new ", true),
         "backend = \"openai\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nopenai_url = \"https://new\"\n"
         "openai_key = \" sk-new \"\nopenai_model = \"gpt-x\"\nmodel = \"gpt-x\"\n\n[autonomy]\n"},
        {ollama_provider_choice(" http://box:11434// ", "llama3", false),
         "backend = \"ollama\"\ncf_url = \"https://gw\"\ncf_key = \"k\"\nollama_model = \"llama3\"\n"
         "ollama_host = \"http://box:11434\"\nopenai_url = \"https://old\"\nopenai_key = \"sk-old\"\n\n[autonomy]\n"},
    };
    for (const auto& c : cases) {
        // Written again for each case, because the save before it has replaced the content.
        user_config(existing);
        ::chmod(config_path().c_str(), 0644);
        ASSERT_TRUE(save_provider_choice(c.choice));
        EXPECT_EQ(read(config_path()), std::string(kConfigHeader) + "\n" + c.expected_body) << c.choice.backend;
        struct stat st {};
        ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // an older, wider file is narrowed
    }
}

TEST_F(ConfigFileTest, SaveKeepsOneHeaderAcrossSaves) {
    ASSERT_TRUE(save_provider_choice(cloud_provider_choice(false)));
    ASSERT_TRUE(save_provider_choice(cloud_provider_choice(false)));
    // The header is a comment, which reading drops and writing adds again, so a second save must
    // not leave two.
    EXPECT_EQ(read(config_path()), std::string(kConfigHeader) + "\nbackend = \"cloudflare\"\n");
}

TEST_F(ConfigFileTest, SaveRefusesToReplaceAFileThatDoesNotRead) {
    // The broken file still holds the user's gateway key: a save from an empty
    // record would lose it.
    const std::string broken = "cf_key = \"k\"\nthis is = = not toml";
    user_config(broken);
    auto saved = save_provider_choice(cloud_provider_choice(false));
    ASSERT_FALSE(saved);
    // The error kind lets a caller tell an unreadable file from a failed write, and the comparison
    // of the whole text below shows that not a byte was changed.
    EXPECT_TRUE(saved.error().is(ErrorKind::InvalidData));
    EXPECT_TRUE(saved.error().message().starts_with(config_path().string() + " was left unchanged because it does not read ("))
        << saved.error().message();
    EXPECT_EQ(read(config_path()), broken);
}

TEST_F(ConfigFileTest, SaveThroughALinkUpdatesTheLinkedFile) {
    auto real = root() / "dotfiles" / "config.toml";
    write(real, "cf_key = \"k\"\n");
    std::filesystem::create_directories(config_path().parent_path());
    std::filesystem::create_symlink(real, config_path());
    ASSERT_TRUE(save_provider_choice(cloud_provider_choice(false)));
    // Replacing the link itself with a new file would leave the linked file out of date, so the
    // link must still be there and the new text must be found at its target.
    EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
    EXPECT_EQ(read(real), std::string(kConfigHeader) + "\nbackend = \"cloudflare\"\ncf_key = \"k\"\n");
}

}  // namespace
}  // namespace brenwick
