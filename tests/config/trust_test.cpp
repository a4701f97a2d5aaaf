// The trust store, state-folder preparation, the stored-login probe and the
// start-up sequence that ties them to the settings.
#include "config/trust.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/credentials_probe.hpp"
#include "config/env_fixture.hpp"
#include "config/startup.hpp"
#include "config/state_prep.hpp"
#include "util/hash.hpp"

namespace brenwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SettingsEnvTest;

// The workspace is a sibling of the state folder, so writing the store never changes the files
// being fingerprinted.
class TrustTest : public SettingsEnvTest {
protected:
    void SetUp() override {
        // root() is an empty path until the base SetUp has run, so this call must come first.
        SettingsEnvTest::SetUp();
        ws_ = root() / "ws";
        std::filesystem::create_directories(ws_);
    }
    const std::filesystem::path& ws() const { return ws_; }
    void put(const std::string& rel, const std::string& content = "x") const { write(ws_ / rel, content); }
    // Follows the BRENWICK_STATE_DIR value set by the base fixture.
    std::filesystem::path store() const { return state_path() / "trusted_workspaces.json"; }

private:
    std::filesystem::path ws_;
};

TEST_F(TrustTest, FirstTrustReportsAddedFilesInKeyOrder) {
    put("AGENTS.md");
    put(".brenwick/config.toml");
    EXPECT_FALSE(is_workspace_trusted(ws()));
    // The result separates failure from success: it tests false when the store cannot be saved,
    // and an empty list means that nothing changed.
    auto lines = trust_workspace(ws());
    ASSERT_TRUE(lines);
    // Keys sort by byte value, so the leading "." comes before "A".
    EXPECT_THAT(*lines, ElementsAre("Added: .brenwick/config.toml", "Added: AGENTS.md"));
    EXPECT_TRUE(is_workspace_trusted(ws()));
    auto again = trust_workspace(ws());
    ASSERT_TRUE(again);
    // Trusting again with the same files compares equal to the recorded map and reports nothing.
    EXPECT_THAT(*again, IsEmpty());
}

TEST_F(TrustTest, DriftAndChangeLines) {
    put("AGENTS.md", "v1");
    put("CLAUDE.md", "c");
    ASSERT_TRUE(trust_workspace(ws()));
    put("AGENTS.md", "v2");
    std::filesystem::remove(ws() / "CLAUDE.md");
    put("docs/AGENTS.md", "d");
    // One edit, one removal and one new file are all pending here; trust is lost until the
    // workspace is trusted again.
    EXPECT_FALSE(is_workspace_trusted(ws()));
    auto lines = trust_workspace(ws());
    ASSERT_TRUE(lines);
    // Modified and added files share one pass in key order, and removed files follow in a second.
    // CLAUDE.md would sort before docs/AGENTS.md but still comes last.
    EXPECT_THAT(*lines, ElementsAre("Modified: AGENTS.md", "Added: docs/AGENTS.md", "Removed: CLAUDE.md"));
    EXPECT_TRUE(is_workspace_trusted(ws()));

    // line endings alone change a digest
    put("AGENTS.md", "v2\r\n");
    EXPECT_FALSE(is_workspace_trusted(ws()));
    put("AGENTS.md", "v2");
    EXPECT_TRUE(is_workspace_trusted(ws()));  // restoring the recorded contents trusts again
}

TEST_F(TrustTest, FileMapMembership) {
    put("AGENTS.md");
    // Three folders deep is still included; the file one level further down is left out of the
    // expected keys.
    put("a/b/c/AGENTS.md");
    put("a/b/c/d/AGENTS.md");
    // Dependency, build and hidden folders are skipped, with .brenwick the one hidden folder here
    // that is entered.
    put("node_modules/x/AGENTS.md");
    put("target/CLAUDE.md");
    put(".git/AGENTS.md");
    put(".cargo/AGENTS.md");
    put(".brenwick/AGENTS.md");
    put(".brenwick/mcp.json");
    put(".brenwick.toml");
    // In the commands folder only files directly inside count, and the name needs a stem and a
    // lower-case ".md". That keeps deploy.md and drops the next four.
    put(".brenwick/commands/deploy.md");
    put(".brenwick/commands/notes.txt");
    put(".brenwick/commands/.md");
    put(".brenwick/commands/README.MD");
    put(".brenwick/commands/sub/inner.md");
    // Names are matched by case, so this is not taken for AGENTS.md. The test needs a
    // case-sensitive file system, or this write would land in the same file.
    put("agents.md");
    std::vector<std::string> keys;
    // The check below depends on the map handing out its keys in sorted order.
    for (const auto& [k, v] : build_trust_file_map(ws())) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre(".brenwick.toml", ".brenwick/AGENTS.md", ".brenwick/commands/deploy.md",
                                  ".brenwick/mcp.json", "AGENTS.md", "a/b/c/AGENTS.md"));
    // Map values are SHA-256 digests of the file contents in hex; "x" is what put writes by
    // default.
    EXPECT_EQ(build_trust_file_map(ws()).at("AGENTS.md"), hash::sha256_hex("x"));
}

TEST_F(TrustTest, FingerprintAndEmptyWorkspace) {
    // The entries are given out of order on purpose: the fingerprint joins them sorted as
    // "a=1;b=2;" and hashes that text, so insertion order cannot change it.
    TrustFileMap m{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(trust_fingerprint(m), hash::sha256_hex("a=1;b=2;"));
    EXPECT_EQ(trust_fingerprint({}), hash::sha256_hex(""));

    auto lines = trust_workspace(ws());
    ASSERT_TRUE(lines);
    EXPECT_THAT(*lines, IsEmpty());
    TrustStore s = load_trust_store(store());
    std::string key = workspace_trust_key(ws());
    // A workspace with no files still gets a recorded fingerprint. An entry that was only listed
    // would stay trusted whatever files appeared later.
    EXPECT_EQ(s.path_hashes.at(key), hash::sha256_hex(""));
    EXPECT_TRUE(is_workspace_trusted(ws()));
}

TEST_F(TrustTest, EnvironmentForcesTrustOnly) {
    struct Case {
        const char* value;
        bool trusted;
    };
    // "TRUE" fails, so case matters, while "1nope" passes, so what follows the leading 1 is
    // ignored there.
    const Case cases[] = {{"true", true}, {"1", true}, {"1nope", true}, {"false", false},
                          {"0", false},   {"TRUE", false}, {"", false}, {"yes", false}};
    for (const auto& c : cases) {
        set("BRENWICK_TRUST_WORKSPACE", c.value);
        EXPECT_EQ(is_workspace_trusted(ws()), c.trusted) << c.value;
    }
    EXPECT_FALSE(std::filesystem::exists(store()));  // the override writes nothing
    // it never forces distrust
    unset("BRENWICK_TRUST_WORKSPACE");
    ASSERT_TRUE(trust_workspace(ws()));
    set("BRENWICK_TRUST_WORKSPACE", "false");
    // With the variable at "false" the stored entry still decides.
    EXPECT_TRUE(is_workspace_trusted(ws()));
}

TEST_F(TrustTest, StoreFileFormat) {
    put("AGENTS.md", "a");
    ASSERT_TRUE(trust_workspace(ws()));
    std::string key = workspace_trust_key(ws());
    std::string digest = hash::sha256_hex("a");
    // Built by hand from one file, so the expected text does not rely on what trust_workspace
    // computed.
    std::string fp = trust_fingerprint({{"AGENTS.md", digest}});
    // Pins the exact bytes: field order, two-space indents and no final newline. The key is pasted
    // in unescaped, so the temporary path must hold no character that JSON would escape.
    EXPECT_EQ(read(store()), "{\n  \"trusted_paths\": [\n    \"" + key + "\"\n  ],\n  \"path_hashes\": {\n    \"" + key +
                                 "\": \"" + fp + "\"\n  },\n  \"path_file_maps\": {\n    \"" + key +
                                 "\": {\n      \"AGENTS.md\": \"" + digest + "\"\n    }\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    // The mask drops the file-type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : std::filesystem::directory_iterator(state_path()))
        EXPECT_EQ(e.path().filename(), "trusted_workspaces.json");  // no temporary file left

    ASSERT_TRUE(untrust_workspace(ws()));
    // Removing the last workspace keeps the file and its three fields, now empty.
    EXPECT_EQ(read(store()), "{\n  \"trusted_paths\": [],\n  \"path_hashes\": {},\n  \"path_file_maps\": {}\n}");
}

TEST_F(TrustTest, StoreReading) {
    std::string key = workspace_trust_key(ws());
    struct Case {
        std::string text;
        bool trusted;
    };
    // A path listed twice and an unknown field are tolerated. A repeated field, a missing
    // trusted_paths, a null map, text after the object, a number among the paths and an invalid
    // UTF-8 byte each leave the workspace untrusted, even where its key is listed.
    const Case cases[] = {
        // listed without a fingerprint: trusted whatever the files hold
        {R"({"trusted_paths": [")" + key + R"(", ")" + key + R"("], "extra": 1})", true},
        {R"({"trusted_paths": [")" + key + R"("], "trusted_paths": []})", false},
        {R"({"path_hashes": {}})", false},
        {R"({"trusted_paths": [")" + key + R"("], "path_hashes": null})", false},
        {R"({"trusted_paths": [")" + key + R"("]} x)", false},
        {R"({"trusted_paths": [")" + key + R"(", 3]})", false},
        {"\xff", false},
    };
    // Gives the workspace a file that no row records, so the first row shows that a listing
    // without a fingerprint skips the comparison.
    put("AGENTS.md", "whatever");
    for (const auto& c : cases) {
        write(store(), c.text);
        EXPECT_EQ(is_workspace_trusted(ws()), c.trusted) << c.text;
    }
    // a malformed store is replaced by one holding only this workspace
    write(store(), R"({"trusted_paths": ["/other"], "trusted_paths": []})");
    ASSERT_TRUE(trust_workspace(ws()));
    TrustStore s = load_trust_store(store());
    // "/other" is gone: a store that fails to parse is treated as empty as a whole, with nothing
    // salvaged from it.
    EXPECT_THAT(s.trusted_paths, ElementsAre(key));
}

TEST_F(TrustTest, UntrustWritesEvenWhenNeverTrusted) {
    ASSERT_FALSE(std::filesystem::exists(store()));
    // Success here means that the store was written, not that an entry was found.
    ASSERT_TRUE(untrust_workspace(ws()));
    EXPECT_EQ(load_trust_store(store()), TrustStore{});
    EXPECT_TRUE(std::filesystem::exists(store()));
    put("AGENTS.md");
    ASSERT_TRUE(trust_workspace(ws()));
    ASSERT_TRUE(untrust_workspace(ws()));
    EXPECT_FALSE(is_workspace_trusted(ws()));
}

TEST_F(TrustTest, SaveFailureIsReported) {
    // A plain file at this path stops the state folder from being created, so both calls fail when
    // saving.
    write(state_path(), "a file where the state folder should be");
    EXPECT_FALSE(trust_workspace(ws()));
    EXPECT_FALSE(untrust_workspace(ws()));
}

// --- state folder ---------------------------------------------------------------

class StatePrepTest : public SettingsEnvTest {};

TEST_F(StatePrepTest, CreatesFoldersAndDeletesLeftovers) {
    // The first call starts with no state folder and has to create it along with sessions.
    ASSERT_TRUE(remove_stale_temp_files());
    EXPECT_TRUE(std::filesystem::is_directory(state_path() / "sessions"));
    struct stat st {};
    ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
    // Access is for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    struct Case {
        const char* name;
        bool deleted;
    };
    // The deleted names start with ".tmp", end with it or contain ".tmp." in the middle. "x.tmpl"
    // has other letters after it, "tmp.json" lacks the dot and "notes.TMP" differs in case, so
    // those stay.
    const Case cases[] = {{".tmp", true},      {".tmp_4_1", true}, {".tmpx", true},      {"draft.tmp", true},
                          {"a.tmp.json", true}, {"tmp.json", false}, {"x.tmpl", false},   {"notes.TMP", false},
                          {"abc.json", false}};
    auto sessions = state_path() / "sessions";
    for (const auto& c : cases) write(sessions / c.name, "x");
    // A folder with a matching name is kept along with its contents, so the sweep neither removes
    // folders nor descends into them.
    write(sessions / ".tmp_x" / "inner.tmp", "x");
    // This name contains ".tmp." but lies in the state folder itself, outside the swept sessions
    // folder.
    write(state_path() / "trusted_workspaces.tmp.1.0", "x");
    ASSERT_TRUE(remove_stale_temp_files());
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(sessions / c.name), c.deleted) << c.name;
    EXPECT_TRUE(std::filesystem::exists(sessions / ".tmp_x" / "inner.tmp"));
    EXPECT_TRUE(std::filesystem::exists(state_path() / "trusted_workspaces.tmp.1.0"));
}

TEST_F(StatePrepTest, StateFolderThatIsAFile) {
    write(state_path(), "x");
    // The failure is returned to the caller; the folder cannot be created over a file.
    EXPECT_FALSE(remove_stale_temp_files());
}

// --- stored login probe ---------------------------------------------------------

class CredentialProbeTest : public SettingsEnvTest {};

TEST_F(CredentialProbeTest, SourcesAndForms) {
    EXPECT_FALSE(load_access_token());
    EXPECT_FALSE(load_auth_tokens());

    set("BRENWICK_TOKEN", "   ");
    // The blank token set above counts as unset, so the lookup goes on to this file.
    auto file = root() / "xdg" / "brenwick" / "credentials";
    write(file, R"(  {"access_token":" a1 ","token_type":"Bearer","expires_at":5,"plan":null}  )");
    EXPECT_EQ(credentials_file_path(), file);
    // Blanks are trimmed twice: around the JSON text and inside the token, where " a1 " becomes
    // "a1".
    EXPECT_EQ(load_access_token(), "a1");
    auto tokens = load_auth_tokens();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->expires_at, 5u);
    // A null plan reads the same as an absent one.
    EXPECT_FALSE(tokens->plan);

    set("BRENWICK_TOKEN", "  tok  ");
    // A non-blank variable wins over the credentials file, which still exists.
    EXPECT_EQ(load_access_token(), "tok");
    tokens = load_auth_tokens();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access_token, "tok");
    EXPECT_EQ(tokens->token_type, "Bearer");
    // A bare token carries no expiry, so the largest value stands for one that does not run out.
    EXPECT_EQ(tokens->expires_at, UINT64_MAX);

    unset("BRENWICK_TOKEN");
    auto dir = root() / "cfgdir";
    set("BRENWICK_CONFIG_DIR", dir.string());
    // BRENWICK_CONFIG_DIR replaces the XDG location instead of adding to it, so the earlier file
    // is no longer found.
    EXPECT_FALSE(load_access_token());
    write(dir / "credentials", R"({"access_token":"x","token_type":"Bearer"})");  // no expiry: a bare token
    // JSON without a required field is not an error: the whole text is taken as the token.
    EXPECT_EQ(load_access_token(), R"({"access_token":"x","token_type":"Bearer"})");
    write(dir / "credentials", R"({"access_token":"  ","token_type":"Bearer","expires_at":1})");
    EXPECT_FALSE(load_access_token());
    // The two loaders differ on a blank token: this one still returns the record, while
    // load_access_token reports none.
    EXPECT_TRUE(load_auth_tokens());
}

TEST(AccessTokenFromCredential, Forms) {
    EXPECT_EQ(access_token_from_credential("  abc "), "abc");
    EXPECT_EQ(access_token_from_credential(R"({"access_token":"t","token_type":"B","expires_at":1})"), "t");
    // A repeated field makes the JSON form invalid, and so does the negative expiry below. In both
    // cases the text comes back unchanged instead of "t".
    EXPECT_EQ(access_token_from_credential(R"({"access_token":"t","access_token":"u","token_type":"B","expires_at":1})"),
              R"({"access_token":"t","access_token":"u","token_type":"B","expires_at":1})");
    EXPECT_EQ(access_token_from_credential(R"({"access_token":"t","token_type":"B","expires_at":-1})"),
              R"({"access_token":"t","token_type":"B","expires_at":-1})");
    EXPECT_EQ(access_token_from_credential(""), "");
}

// --- start-up --------------------------------------------------------------------

class StartupTest : public SettingsEnvTest {};

TEST_F(StartupTest, WorkspaceSettingsApplyOnlyWhenTrusted) {
    auto ws = root() / "ws";
    // Both files set test_cmd, so its final value shows which of them was applied.
    write(ws / ".brenwick.toml", "test_cmd = \"ws-test\"\n");
    write(config_path(), "test_cmd = \"user-test\"\n");
    // Planted to show that start-up also sweeps leftovers from the sessions folder.
    write(state_path() / "sessions" / ".tmp_1", "x");

    // The trailing "/." must be gone from both the path and the text that start-up returns.
    Cli untrusted = parse({"--workspace", (ws / ".").string()});
    auto started = prepare_workspace_and_settings(untrusted);
    EXPECT_EQ(started.path, ws);
    EXPECT_EQ(started.text, ws.string());
    EXPECT_FALSE(started.trusted);
    // Untrusted means that the workspace file is skipped, while the user's own file still applies.
    EXPECT_EQ(untrusted.test_cmd, "user-test");
    EXPECT_FALSE(std::filesystem::exists(state_path() / "sessions" / ".tmp_1"));

    // Records the digest of the current .brenwick.toml, which is what the later rewrite breaks.
    ASSERT_TRUE(trust_workspace(ws));
    Cli trusted = parse({"--workspace", ws.string()});
    auto again = prepare_workspace_and_settings(trusted);
    EXPECT_TRUE(again.trusted);
    // Once trusted, the workspace file takes priority over the user's.
    EXPECT_EQ(trusted.test_cmd, "ws-test");

    // a changed settings file makes the workspace untrusted again
    write(ws / ".brenwick.toml", "test_cmd = \"sneaky\"\n");
    // A new record is parsed for each start because the call fills in the one it is given; reusing
    // the last would carry "ws-test" over.
    Cli drifted = parse({"--workspace", ws.string()});
    EXPECT_FALSE(prepare_workspace_and_settings(drifted).trusted);
    EXPECT_EQ(drifted.test_cmd, "user-test");

    // A path that does not exist is returned as given instead of raising an error.
    EXPECT_EQ(settle_workspace_path("/no/such/folder"), std::filesystem::path("/no/such/folder"));
}

}  // namespace
}  // namespace brenwick
