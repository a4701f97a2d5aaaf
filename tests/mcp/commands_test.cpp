// The mcp commands: argument parsing, the configuration round trip through
// the real binary, the list card, and `mcp create` whose starter servers are
// then started and called by the client.
#include "mcp/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mcp/client.hpp"
#include "mcp/registry.hpp"
#include "mcp/scaffold.hpp"
#include "mcp_test_support.hpp"
#include "util/fs.hpp"

namespace brenwick::mcp {
namespace {

using json::Json;
using testing::McpSandbox;
namespace stdfs = std::filesystem;

// The file must exist and be at most 1 MiB, since the result is used unchecked.
std::string slurp(const stdfs::path& p) { return *fs::read_regular_file(p, 1 << 20); }

TEST(McpCommands, WordsAndAddArguments) {
    using W = std::vector<std::string>;
    // Single quotes keep a backslash, while double quotes resolve \" and \\. Quoted and bare parts
    // that touch form one word, so p"q"r gives pqr. An empty pair of quotes adds no word, and an
    // unclosed quote runs to the end of the text.
    EXPECT_EQ(split_quoted_words(R"(a "b c" 'd\e' "x\"y\\z" '' p"q"r "open)"),
              (W{"a", "b c", "d\\e", "x\"y\\z", "pqr", "open"}));
    EXPECT_EQ(split_quoted_words("  \t "), W{});

    auto r = *parse_mcp_add_args("gh github --global");
    EXPECT_EQ(r.name, "gh");
    // A bare second word counts as the preset if it is a known one.
    EXPECT_EQ(r.preset, "github");
    EXPECT_TRUE(r.global);
    r = *parse_mcp_add_args("x --url=http://h --preset --global -- npx --url y");
    EXPECT_EQ(r.url, "http://h");
    // An option takes the next word as its value whatever it looks like, so --preset swallows
    // --global here and the global flag stays off.
    EXPECT_EQ(r.preset, "--global");
    EXPECT_FALSE(r.global);
    // Everything after the bare -- belongs to the server's command, even words that look like our
    // own options.
    EXPECT_EQ(r.command, (W{"npx", "--url", "y"}));
    r = *parse_mcp_add_args("x notapreset --url");
    // An unknown bare word is not taken as a preset, and --url at the end has no value to take.
    // Neither makes the parse fail; the command that uses the request decides whether enough was
    // given.
    EXPECT_FALSE(r.preset || r.url);
    EXPECT_FALSE(parse_mcp_add_args("   ").has_value());
    EXPECT_TRUE(has_global_flag(W{"--global"}));
    // The flag has to match exactly: other letter case or an added value does not count.
    EXPECT_FALSE(has_global_flag(W{"--GLOBAL", "--global=1"}));
}

TEST(McpCommands, AddRejectsBadRequestsWithoutWriting) {
    McpSandbox box;
    struct Case {
        McpAddRequest request;
        const char* error;
    };
    // Each row breaks a single rule. The first has a usable command, so only its blank name can be
    // the reason for the refusal.
    const Case cases[] = {
        {{"   ", {"x"}, {}, {}, true}, "Server name cannot be empty"},
        {{"x", {}, "gitlab", {}, true}, "Unknown preset 'gitlab'. Available: postgres, github, linear, sentry, slack, playwright"},
        {{"x", {}, {}, {}, true}, "You must specify either --preset <name>, --url <url>, or a custom command after `--`"},
    };
    for (const auto& c : cases) {
        auto done = run_mcp_add_command(c.request, box.workspace());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), c.error);
    }
    // All rows ask for the global scope, so this is the file that a write before the checks would
    // have left behind.
    EXPECT_FALSE(stdfs::exists(box.global_file()));
}

TEST(McpCommands, SlashAndPromptFormsDispatchLikeTheSession) {
    McpSandbox box;
    struct Case {
        const char* rest;
        McpSlashOutcome outcome;
        const char* shows;  // a piece of standard output
    };
    // The rows run in order and build on each other. gh is added to the global file, so removing
    // it without --global looks in the project file and fails, and the last removal finds it. A
    // bare add shows the help, but add '' has an argument that yields no name and so gets the
    // usage tip.
    const Case cases[] = {
        {"add", McpSlashOutcome::Shown, "Cockpit Commands]"},
        {"remove", McpSlashOutcome::Shown, "Cockpit Commands]"},
        {"help", McpSlashOutcome::Shown, "Cockpit Commands]"},
        {"add ''", McpSlashOutcome::Shown, "[TIP] Usage: `/mcp add <name>"},
        {"create  \"\"", McpSlashOutcome::Shown, "[TIP] Usage: `/mcp create <name>"},
        {"add gh github --global", McpSlashOutcome::Changed, "Added MCP server `gh` to global"},
        {"remove gh", McpSlashOutcome::Failed, ""},
        {"remove gh --global", McpSlashOutcome::Changed, "Removed MCP server `gh`"},
        {"init srv --lang node --dir OUT", McpSlashOutcome::Changed, "MCP SERVER CREATED & REGISTERED"},
    };
    for (const auto& c : cases) {
        std::string rest = c.rest;
        // The table cannot know the sandbox path, so OUT stands in for it until here.
        if (auto at = rest.find("OUT"); at != std::string::npos) rest.replace(at, 3, (box.root() / "out").string());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto outcome = run_mcp_slash_command(rest, box.workspace(), false);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        // Both streams were captured before this check, so a failing row can show what the command
        // printed.
        EXPECT_EQ(outcome, c.outcome) << c.rest << "\n" << out << err;
        // The failing row expects an empty piece, which is found in any output; its real check is
        // on standard error just below.
        EXPECT_NE(out.find(c.shows), std::string::npos) << c.rest << "\n[" << out << "]";
        if (c.outcome == McpSlashOutcome::Failed) {
            EXPECT_NE(err.find("[ERROR] Failed to remove MCP server: MCP server 'gh' was not found in"),
                      std::string::npos)
                << err;
        }
    }
    // The init form has to do the work of create: with node as the language, the starter file is
    // server.mjs.
    EXPECT_TRUE(stdfs::exists(box.root() / "out" / "server.mjs"));

    // No value means that the text was not taken as an mcp command. The slash is required, the
    // word must be exactly mcp, and an add without arguments is not taken either.
    EXPECT_FALSE(run_mcp_prompt_command("mcp create x", box.workspace(), false).has_value());
    EXPECT_FALSE(run_mcp_prompt_command("mcpx list", box.workspace(), false).has_value());
    EXPECT_FALSE(run_mcp_prompt_command("/mcp add  ", box.workspace(), false).has_value());
    ::testing::internal::CaptureStdout();
    auto listed = run_mcp_prompt_command(" /mcp  list ", box.workspace(), true);
    std::string json_out = ::testing::internal::GetCapturedStdout();
    // There are two layers: the outer one says whether the text was a command at all, the inner
    // one whether it succeeded.
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    EXPECT_TRUE(json::Json::parse(json_out)["mcpServers"].is_object());
    ::testing::internal::CaptureStdout();
    auto piped = run_mcp_piped_command("/mcp create x", box.workspace(), false);
    std::string help = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(piped.has_value() && piped->has_value());
    // In piped form, create is recognised but has to answer with the help text.
    EXPECT_NE(help.find("Cockpit Commands]"), std::string::npos);
}

// Runs the real program like a function: each call starts a new process, so only what is in the
// files carries over from one to the next. It keeps a reference to the sandbox, which must outlive
// it.
class BinaryRun {
public:
    explicit BinaryRun(const McpSandbox& box) : box_(box) {}
    platform::CaptureResult operator()(std::vector<std::string> args) const {
        platform::SpawnOptions o;
        o.argv = {BRENWICK_EXE, "--workspace", box_.workspace().string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // Home, configuration and state all point into the sandbox, so a run neither sees nor
        // changes the settings of whoever runs the tests. NO_COLOR keeps the output comparable as
        // plain text.
        o.env = {{"HOME", (box_.root() / "home").string()},
                 {"BRENWICK_CONFIG_DIR", (box_.root() / "global").string()},
                 {"BRENWICK_STATE_DIR", (box_.root() / "state").string()},
                 {"NO_COLOR", "1"}};
        // The result is used unchecked, so the program has to start; a run gets at most 60
        // seconds.
        return *platform::run_capture(o, {platform::deadline_after(std::chrono::seconds(60)), {}, {}});
    }

private:
    const McpSandbox& box_;
};

TEST(McpCommands, AddListRemoveRoundTripThroughTheBinary) {
    McpSandbox box;
    BinaryRun brenwick(box);
    // The name is trimmed and the preset found regardless of letter case. The url given beside it
    // loses to the preset, as the missing url key below confirms.
    auto added = brenwick({"mcp", "add", " gh ", "--preset", "GitHub", "--url", "http://ignored", "--global"});
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
    EXPECT_NE(added.stdout_text.find("[PRESET] Applying built-in preset `GitHub` for `gh`"), std::string::npos)
        << added.stdout_text;
    // The file it wrote, in the folder BRENWICK_CONFIG_DIR names.
    EXPECT_NE(added.stdout_text.find("Added MCP server `gh` to global (" + (box.root() / "global/mcp.json").string() +
                                     ") successfully."),
              std::string::npos)
        << added.stdout_text;
    ASSERT_EQ(brenwick({"mcp", "add", "local", "--global", "--", "python3", "-m", "srv"}).exit_code, 0);

    auto listed = brenwick({"mcp", "list", "--json"});
    ASSERT_EQ(listed.exit_code, 0);
    auto doc = Json::parse(listed.stdout_text);
    // The placeholder goes into the file as written. Expanding it here would put the real token on
    // disk.
    EXPECT_EQ(doc["mcpServers"]["gh"]["env"]["GITHUB_PERSONAL_ACCESS_TOKEN"], "${GITHUB_TOKEN}");
    EXPECT_FALSE(doc["mcpServers"]["gh"].contains("url"));
    EXPECT_EQ(doc["mcpServers"]["local"]["args"], Json::parse(R"(["-m","srv"])"));
    // Only the global file exists at this point, and the listing has to print it byte for byte
    // plus one newline.
    EXPECT_EQ(listed.stdout_text, slurp(box.global_file()) + "\n");

    auto missing = brenwick({"mcp", "remove", "gh"});  // not in the project file
    // Removal does not fall back to the other scope. Without --global it looks only in the project
    // file and names that path in the error, although gh does exist globally.
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.stderr_text.find("MCP server 'gh' was not found in " +
                                       (box.workspace() / ".brenwick" / "mcp.json").string()),
              std::string::npos)
        << missing.stderr_text;
    ASSERT_EQ(brenwick({"mcp", "remove", "gh", "--global"}).exit_code, 0);
    doc = Json::parse(slurp(box.global_file()));
    EXPECT_FALSE(doc["mcpServers"].contains("gh"));
    // Removing one server must leave the others in the same file alone.
    EXPECT_TRUE(doc["mcpServers"].contains("local"));
}

// The project file waits for trust: adding to it in an untrusted workspace
// says so, right after the success line; the global file and a trusted
// workspace need no such word.
TEST(McpCommands, AddingToAnUntrustedProjectSaysWhenItIsRead) {
    McpSandbox box;
    BinaryRun brenwick(box);
    const std::string later = "  [INFO] The project file is read once the workspace is trusted (/trust).\n";
    auto project = brenwick({"mcp", "add", "echoer", "--", "echo"});
    ASSERT_EQ(project.exit_code, 0) << project.stderr_text;
    // Joining both texts in one search checks their order too: the hint must follow the success
    // line with nothing in between.
    EXPECT_NE(project.stdout_text.find("Added MCP server `echoer` to project (.brenwick/mcp.json) successfully.\n" +
                                       later),
              std::string::npos)
        << project.stdout_text;
    auto global = brenwick({"mcp", "add", "echoer", "--global", "--", "echo"});
    ASSERT_EQ(global.exit_code, 0) << global.stderr_text;
    EXPECT_EQ(global.stdout_text.find("[INFO]"), std::string::npos) << global.stdout_text;

    ::testing::internal::CaptureStdout();
    // This one runs in the test process, because the last argument lets it state directly that the
    // workspace is trusted.
    EXPECT_EQ(run_mcp_slash_command("add other -- echo", box.workspace(), true), McpSlashOutcome::Changed);
    std::string trusted = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(trusted.find("Added MCP server"), std::string::npos) << trusted;
    EXPECT_EQ(trusted.find("[INFO]"), std::string::npos) << trusted;
}

TEST(McpCommands, ACorruptConfigurationIsLeftByteIdentical) {
    McpSandbox box;
    BinaryRun brenwick(box);
    // A trailing comma, a comment and a missing closing brace: not valid JSON, but plainly
    // something a user wrote and would not want to lose.
    const std::string corrupt = "{\"mcpServers\": {\"keep\": {\"command\": \"x\",}}  // hand edited\n";
    {
        std::ofstream(box.global_file(), std::ios::binary) << corrupt;
    }
    // These are the three commands that rewrite the configuration. Each has to fail, name the file
    // and leave its bytes alone, because writing a fresh file would drop the server the user had
    // entered.
    for (auto args : {std::vector<std::string>{"mcp", "add", "y", "--global", "--", "echo"},
                      std::vector<std::string>{"mcp", "remove", "keep", "--global"},
                      std::vector<std::string>{"mcp", "create", "srv", "--global", "--dir", (box.root() / "srv").string()}}) {
        auto run = brenwick(args);
        EXPECT_NE(run.exit_code, 0) << args[1];
        EXPECT_NE(run.stderr_text.find(box.global_file().string()), std::string::npos) << run.stderr_text;
        EXPECT_EQ(slurp(box.global_file()), corrupt) << args[1];
    }
    // create has to notice the unreadable configuration before it writes the starter server, or a
    // folder would remain that no configuration mentions.
    EXPECT_FALSE(stdfs::exists(box.root() / "srv" / "server.py"));
}

TEST(McpCommands, ListCardShowsStatusToolsAndErrors) {
    McpSandbox box;
    const std::string python = ::brenwick::testing::kSystemPython;
    // One server for each state on the card: one that works, one disabled, one that ends during
    // the handshake and one with nothing to start. The failing ones must not keep the others from
    // being listed.
    std::ofstream(box.global_file()) << R"({"mcpServers":{
        "fake":{"command":")" + python + R"(","args":[")" + testing::fake_server() + R"(","normal"]},
        "off":{"command":"nothing","disabled":true},
        "broken":{"command":")" + python + R"(","args":[")" + testing::fake_server() + R"(","exit"]},
        "void":{}}})";
    // The listing runs in this process, where clients from earlier tests could still be cached, so
    // the cache is emptied first. It is emptied again at the end to let go of the servers started
    // here.
    clear_mcp_client_cache();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_mcp_list_command(box.workspace(), false, false).has_value());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[MODEL CONTEXT PROTOCOL (MCP) SERVERS]"), std::string::npos) << out;
    EXPECT_NE(out.find("[global] fake (stdio)"), std::string::npos) << out;
    EXPECT_NE(out.find("2 tools"), std::string::npos) << out;
    // The three bytes are the arrow that stands before each tool, followed by the tool's name and
    // the start of its description.
    EXPECT_NE(out.find("\xE2\x86\xB3 echo: Echoes"), std::string::npos) << out;
    EXPECT_NE(out.find("disabled"), std::string::npos);
    EXPECT_NE(out.find("unreachable/error"), std::string::npos);
    EXPECT_NE(out.find("error: Failed initialize handshake with MCP server 'broken'"),
              std::string::npos)
        << out;
    // An entry without command or url is shown with this note and does not make the whole listing
    // fail.
    EXPECT_NE(out.find("(no command or url)"), std::string::npos);
    EXPECT_NE(out.find("[TIP] Run `/mcp` in cockpit"), std::string::npos);
    clear_mcp_client_cache();
}

// Connects a client to a registered starter server and calls its tools.
std::vector<std::string> call_starter(const stdfs::path& workspace, const McpServerConfig& entry,
                                      const std::string& prefix) {
    McpClient client("starter", entry);
    std::vector<std::string> out;
    auto tools = list_mcp_tools(client, workspace);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and the next line returns an empty list, which then fails the caller's comparison too.
    EXPECT_TRUE(tools.has_value()) << (tools ? "" : tools.error().report());
    if (!tools) return out;
    // The result holds the tool names in the server's order, then the echo's answer, then the
    // answer for an unknown tool, so callers can compare everything at once.
    for (const auto& t : *tools) out.push_back(t.name);
    auto echoed = call_mcp_tool(client, prefix + "_echo", Json{{"message", "ping"}}, workspace, 30);
    // A failed call adds its error report in place of the answer, so the comparison shows the
    // reason.
    out.push_back(echoed ? *echoed : echoed.error().report());
    auto unknown = call_mcp_tool(client, "nope", Json::object(), workspace, 30);
    out.push_back(unknown ? *unknown : unknown.error().report());
    return out;
}

TEST(McpCommands, CreatedStarterServersRegisterAndAnswer) {
    McpSandbox box;
    ::testing::internal::CaptureStdout();
    // The name is trimmed but keeps its capitals and hyphen. No folder is given, so the command
    // picks one itself, and the call returns the path of the starter file.
    auto entry = run_mcp_create_command({"  My-Tools  ", "python", std::nullopt, false}, box.workspace());
    std::string card = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(entry.has_value()) << entry.error().report();
    // The server part keeps the name as given, while the tool's own prefix is lower case with
    // underscores: My-Tools becomes my_tools.
    EXPECT_NE(card.find("mcp__My-Tools__my_tools_echo"), std::string::npos) << card;
    auto servers = read_mcp_config_file(project_mcp_config_path(box.workspace()), McpConfigScope::Project);
    ASSERT_TRUE(servers.contains("My-Tools"));
    EXPECT_EQ(*servers["My-Tools"].command, "python3");
    // The registered entry must start exactly the file that was created, which is what lets the
    // next check run it straight from the configuration.
    EXPECT_EQ(servers["My-Tools"].args, std::vector<std::string>{*entry});
    EXPECT_EQ(call_starter(box.workspace(), servers["My-Tools"], "my_tools"),
              (std::vector<std::string>{"my_tools_status", "my_tools_echo", "[My-Tools] processed: ping",
                                        "MCP Tool Error: Unknown tool: nope"}));

    // The Node half runs only where node is installed; the Python half above always runs.
    if (platform::find_program("node")) {
        ::testing::internal::CaptureStdout();
        // The language is trimmed, compared without regard to case and may be an alias: "
        // JavaScript " selects node.
        auto node_entry = run_mcp_create_command({"nd", " JavaScript ", std::nullopt, false}, box.workspace());
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(node_entry.has_value()) << node_entry.error().report();
        EXPECT_TRUE(node_entry->ends_with("server.mjs"));
        servers = read_mcp_config_file(project_mcp_config_path(box.workspace()), McpConfigScope::Project);
        // Two entries: the second create added its own and kept My-Tools.
        EXPECT_EQ(servers.size(), 2u);
        EXPECT_EQ(call_starter(box.workspace(), servers["nd"], "nd"),
                  (std::vector<std::string>{"nd_status", "nd_echo", "[nd] processed: ping",
                                            "MCP Tool Error: Unknown tool: nope"}));
    }
}

TEST(McpCommands, CreateValidatesAndNeverOverwritesForeignFiles) {
    McpSandbox box;
    struct Case {
        std::string name, lang;
        const char* error;
    };
    // The length is checked after trimming, so the 65 letters are what breaks the limit of 64, not
    // the space behind them. The language is cleaned up before it is reported, so " Go " appears
    // as 'go'.
    const Case cases[] = {
        {"", "python", "MCP server name cannot be empty"},
        {std::string(65, 'a') + " ", "python", "exceeds 64 characters"},
        {"my.tools", "python", "Invalid MCP server name 'my.tools'"},
        {"ok", " Go ", "Unsupported MCP template language 'go'. Supported: python, node, rust"},
    };
    for (const auto& c : cases) {
        auto r = run_mcp_create_command({c.name, c.lang, std::nullopt, false}, box.workspace());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    // The other side of the limit: exactly 64 characters are accepted.
    EXPECT_TRUE(validate_mcp_server_name(std::string(64, 'a')).has_value());
    // None of the refused requests may leave even the configuration folder behind.
    EXPECT_FALSE(stdfs::exists(box.workspace() / ".brenwick"));

    // A Rust project of the user's own in the chosen folder stays untouched.
    stdfs::path project = box.root() / "proj";
    stdfs::create_directories(project / "src");
    std::ofstream(project / "Cargo.toml") << "[package]\nname = \"mine\"\n";
    std::ofstream(project / "src" / "main.rs") << "fn main() {}\n";
    // The folder already holds files with the names the Rust template uses, so the command has to
    // refuse instead of replacing them. Both files are compared whole to rule out a partial write.
    auto r = run_mcp_create_command({"Inventory_Ops", "rust", project.string(), false}, box.workspace());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(slurp(project / "Cargo.toml"), "[package]\nname = \"mine\"\n");
    EXPECT_EQ(slurp(project / "src" / "main.rs"), "fn main() {}\n");

    // Its own earlier output is replaced on a second run.
    stdfs::path fresh = box.root() / "fresh";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_mcp_create_command({"Inventory_Ops", "rust", fresh.string(), false}, box.workspace()).has_value());
    // rs is another name for rust. This run meets the files of the run before, and they must be
    // recognised as its own output for the command to succeed.
    ASSERT_TRUE(run_mcp_create_command({"Inventory_Ops", "rs", fresh.string(), false}, box.workspace()).has_value());
    ::testing::internal::GetCapturedStdout();
    // One name takes two forms: Inventory_Ops becomes inventory-ops for the Cargo package and
    // inventory_ops in front of the tool names.
    EXPECT_NE(slurp(fresh / "Cargo.toml").find("name = \"inventory-ops\""), std::string::npos);
    EXPECT_NE(slurp(fresh / "src" / "main.rs").find("\"inventory_ops_status\""), std::string::npos);
    auto servers = read_mcp_config_file(project_mcp_config_path(box.workspace()), McpConfigScope::Project);
    EXPECT_EQ(servers["Inventory_Ops"].args[0], "run");
    // The manifest path is stored with links resolved, so the expected path has to be made
    // canonical as well; a temporary folder may itself be reached through a link.
    EXPECT_EQ(servers["Inventory_Ops"].args[3], stdfs::canonical(fresh / "Cargo.toml").string());
}

}  // namespace
}  // namespace brenwick::mcp
