// Chat system prompt, AGENTS.md loading, the workspace radar and the MCP
// block of the session prompt.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "prompt_engine/agents.hpp"
#include "prompt_engine/chat_prompt.hpp"
#include "prompt_engine/session_prompt.hpp"
#include "tool_contract/markers.hpp"
#include "util/text.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;

// Pins the chat and session prompts to exact wording, section order and byte limits. The PromptFs
// tests lay out real files through write() in a scratch folder, point HOME and the configuration
// folder into it, and run the AGENTS.md loader, the radar and the prompt builders on those paths.
// The ChatPrompt tests compare the fixed text with blocks kept in chat_prompt_exact.txt and try
// the truncation helpers at their limits. The McpBlock tests build server outcomes in memory and
// compare the rendered block. write() creates missing parent folders and replaces old content, so
// a test can call it again on one path.
void write(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A scratch folder with its own HOME and configuration folder, so no test
// ever reads the developer's own files.
class PromptFs : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep parallel test processes apart. The remove_all
        // below clears what an earlier run with the same id may have left.
        base_ = stdfs::temp_directory_path() /
                ("bw-prompt-" + std::to_string(::getpid()) + "-" + info->name());
        stdfs::remove_all(base_);
        stdfs::create_directories(base_ / "home");
        stdfs::create_directories(base_ / "cfg");
        // Read before the setenv below replaces the value. The null check is needed because a
        // std::string cannot be built from a null pointer.
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        ::setenv("HOME", (base_ / "home").c_str(), 1);
        ::setenv("BRENWICK_CONFIG_DIR", (base_ / "cfg").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("BRENWICK_CONFIG_DIR");
        // Deletes symbolic links themselves and not their targets, so links made by a test do not
        // widen what is removed.
        stdfs::remove_all(base_);
    }
    stdfs::path base_;
    std::string saved_home_;
};

TEST_F(PromptFs, WorkspaceWithNestedAgentsAndSecretsShowsScopesNeverSecrets) {
    const stdfs::path repo = base_ / "repo";
    const stdfs::path ws = repo / "pkg" / "svc";
    // The .git folder marks `repo` as the repository root. The loader is expected to collect
    // AGENTS.md files from there down to the workspace, so the one directly in base_ must stay
    // out.
    stdfs::create_directories(repo / ".git");
    // The padding must be gone from the loaded content, which is expected as "global rules".
    write(base_ / "cfg" / "AGENTS.md", "  global rules \n");
    write(base_ / "AGENTS.md", "ABOVE THE REPOSITORY");
    write(repo / "AGENTS.md", "root rules");
    write(repo / "pkg" / "AGENTS.md", "pkg rules");
    write(ws / "AGENTS.md", "svc rules");
    write(ws / "main.py", "print(1)");
    // From here to the keystore, each name must stay out of the radar. For .env the token name
    // inside the file is searched for as well.
    write(ws / ".env", "API_TOKEN=abc123");
    write(ws / "id_rsa", "KEY");
    write(ws / "my_secrets.txt", "x");
    write(ws / "server.pem", "x");
    write(ws / "release.keystore", "x");
    stdfs::create_directories(ws / "docs");
    // The target is an ordinary file that the radar does list, so leaving out link.py depends on
    // it being a link.
    stdfs::create_symlink(ws / "main.py", ws / "link.py");

    auto trusted = load_agents_instructions(ws, true);
    // An ASSERT, since the lines below index the result. The four entries are the global file, the
    // root, pkg and pkg/svc, in that order.
    ASSERT_EQ(trusted.size(), 4u);
    EXPECT_EQ(trusted[0].scope, AgentsScopeKind::Global);
    EXPECT_EQ(trusted[0].content, "global rules");
    EXPECT_EQ(trusted[1].scope, AgentsScopeKind::ProjectRoot);
    // nested_dir is relative to the repository root and not to the workspace, which is why the
    // next entry is "pkg/svc".
    EXPECT_EQ(trusted[2].nested_dir, "pkg");
    EXPECT_EQ(trusted[3].nested_dir, "pkg/svc");

    std::string prompt = build_session_system_prompt(ws, true, {});
    const std::string expected_agents =
        "\n\nUser Instructions (AGENTS.md):\n"
        "=== GLOBAL INSTRUCTIONS (~/.config/brenwick/AGENTS.md) ===\nglobal rules\n\n"
        "=== PROJECT INSTRUCTIONS (Repository Root AGENTS.md) ===\nroot rules\n\n"
        "=== NESTED INSTRUCTIONS (pkg/AGENTS.md) ===\npkg rules\n\n"
        "=== NESTED INSTRUCTIONS (pkg/svc/AGENTS.md) ===\nsvc rules";
    // Matching the end of the prompt makes the instructions its last section, running from the
    // global file to the deepest folder, so the most specific rules come last.
    EXPECT_TRUE(prompt.ends_with(expected_agents)) << prompt.substr(prompt.size() - 400);
    // The escaped bytes are a UTF-8 dash. Folders come before files, and because the expected text
    // runs on into "User Instructions", an extra entry after main.py would fail the match.
    EXPECT_NE(prompt.find("\n\n[Workspace Radar \xE2\x80\x94 project `svc` top-level entries]: docs/, AGENTS.md, "
                          "main.py\n\nUser Instructions"),
              std::string::npos);
    // The fixed text mentions `.env` itself, so the names are checked with
    // the separators the radar would write around them.
    for (const char* secret : {" .env", "API_TOKEN", "id_rsa", "my_secrets", "server.pem", "keystore", "link.py",
                               "ABOVE THE REPOSITORY"})
        EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;

    // The same tree with the trust argument false: the global file is still loaded, and ending on
    // it shows that no project section follows.
    std::string untrusted = build_session_system_prompt(ws, false, {});
    EXPECT_TRUE(untrusted.ends_with("=== GLOBAL INSTRUCTIONS (~/.config/brenwick/AGENTS.md) ===\nglobal rules"));
    EXPECT_EQ(untrusted.find("root rules"), std::string::npos);
}

TEST_F(PromptFs, AgentsLoaderEdgeCases) {
    const stdfs::path ws = base_ / "plain";
    // A file of nothing but whitespace counts as having no instructions, so no empty section is
    // produced.
    write(ws / "AGENTS.md", " \n\t ");
    EXPECT_TRUE(load_agents_instructions(ws, true).empty());
    write(ws / "AGENTS.md", "own rules");
    // This folder has no .git of its own, yet its file is still reported with the ProjectRoot
    // scope.
    auto own = load_agents_instructions(ws, true);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].scope, AgentsScopeKind::ProjectRoot);
    // The byte 0xFF cannot occur in valid UTF-8. The whole file is dropped, not just the bad byte.
    write(ws / "AGENTS.md", "bad \xFF utf8");
    EXPECT_TRUE(load_agents_instructions(ws, true).empty());
    stdfs::remove(ws / "AGENTS.md");
    // A folder may carry the name too. The file has to be removed first, because
    // create_directories cannot replace it.
    stdfs::create_directories(ws / "AGENTS.md");
    EXPECT_TRUE(load_agents_instructions(ws, true).empty());
    // A link named AGENTS.md is never followed (it could point at a secret).
    stdfs::remove(ws / "AGENTS.md");
    // The link target holds readable, valid text, so the empty result comes from the link and not
    // from the content.
    write(base_ / "outside.txt", "linked");
    stdfs::create_symlink(base_ / "outside.txt", ws / "AGENTS.md");
    EXPECT_TRUE(load_agents_instructions(ws, true).empty());
    // An empty override never turns the current folder into the global file.
    ::setenv("BRENWICK_CONFIG_DIR", "", 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "xdg").c_str(), 1);
    // With the override empty, the lookup moves on to the brenwick folder under XDG_CONFIG_HOME.
    write(base_ / "xdg" / "brenwick" / "AGENTS.md", "xdg rules");
    auto global = load_agents_instructions(ws, false);
    ::unsetenv("XDG_CONFIG_HOME");
    // Comes after XDG_CONFIG_HOME is unset, because a failing ASSERT leaves the test at once and
    // would carry the variable into later tests in this process.
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].content, "xdg rules");
}

TEST_F(PromptFs, RadarOrderLimitsAndHome) {
    const stdfs::path ws = base_ / "radar";
    stdfs::create_directories(ws / "zeta");
    stdfs::create_directories(ws / "Documents");
    stdfs::create_directories(ws / "Alpha");
    write(ws / "B.txt", "");
    write(ws / "a.md", "");
    write(ws / "C", "");
    // Shows three ordering rules: folders come before files, Documents goes behind the other
    // folders although D sorts before z, and case is ignored. A byte order would put B.txt and C
    // ahead of a.md.
    EXPECT_EQ(workspace_radar_line(ws), "[Workspace Radar \xE2\x80\x94 project `radar` top-level entries]: Alpha/, "
                                        "zeta/, Documents/, a.md, B.txt, C");

    const stdfs::path big = base_ / "big";
    // Counting from 100 gives each name three digits, so alphabetical and numeric order agree and
    // the expected index can be worked out.
    for (int i = 0; i < 30; ++i) stdfs::create_directories(big / ("d" + std::to_string(100 + i)));
    for (int i = 0; i < 20; ++i) write(big / ("f" + std::to_string(100 + i)), "");
    auto line = workspace_radar_line(big);
    ASSERT_TRUE(line);
    // Adding 3 skips the "]: " itself. Splitting at the comma leaves the following space on each
    // later entry, hence the leading space in " d124/".
    auto entries = text::split(line->substr(line->find("]: ") + 3), ',');
    // 50 items on disk shrink to 36 entries. Index 24 being d124 means that 25 of the 30 folders,
    // d100 to d124, were kept, and the files begin at index 25.
    ASSERT_EQ(entries.size(), 36u);
    EXPECT_EQ(entries[24], " d124/");
    EXPECT_EQ(entries[25], " f100");

    const stdfs::path hidden = base_ / "hidden";
    // All four entries are left out of the radar, and then the function returns no value instead
    // of a line with an empty list.
    stdfs::create_directories(hidden / ".git");
    write(hidden / ".env", "x");
    write(hidden / "id_rsa.pub", "x");
    write(hidden / "my_secrets.txt", "x");
    EXPECT_FALSE(workspace_radar_line(hidden));
    EXPECT_FALSE(workspace_radar_line(base_ / "missing"));

    // The home folder, also spelled differently, gets no radar line.
    write(base_ / "home" / "notes.txt", "");
    // The path goes through `..` and so differs from HOME as text. The home check has to compare
    // the resolved folder, or notes.txt would be listed.
    std::string home_prompt = build_chat_system_prompt(base_ / "home" / ".." / "home", {});
    EXPECT_EQ(home_prompt.find("[Workspace Radar \xE2\x80\x94"), std::string::npos);
    // Counter-check with the same search text on an ordinary folder, so the absence above cannot
    // come from a mistyped string.
    EXPECT_NE(build_chat_system_prompt(ws, {}).find("[Workspace Radar \xE2\x80\x94"), std::string::npos);
    EXPECT_TRUE(is_home_directory(base_ / "home"));
    EXPECT_FALSE(is_home_directory(base_));
}

// Reads the expected blocks from the source tree. A file that cannot be opened leaves the stream
// empty, and the caller's check for three parts then fails.
std::vector<std::string> exact_parts() {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/prompt_engine/chat_prompt_exact.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> parts;
    // Blocks are separated by the ASCII record separator, so they may contain blank lines. Line
    // breaks at either end of a block are cut, and those inside it are kept.
    for (auto& p : text::split(ss.str(), '\x1e')) {
        std::string_view v = p;
        while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
        while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
        // Copies the trimmed view into a string of its own, because the view points into the split
        // result, which is gone after the loop.
        parts.emplace_back(v);
    }
    return parts;
}

TEST(ChatPrompt, FixedTextHoldsTheExactBlocksAndHeadingsInOrder) {
    std::string_view text = chat_prompt_text();
    auto parts = exact_parts();
    ASSERT_EQ(parts.size(), 3u);
    // The blank lines on both sides require the block to stand as a paragraph of its own.
    EXPECT_NE(text.find("\n\n" + parts[0] + "\n\n"), std::string_view::npos) << "tool call protocol";
    EXPECT_NE(text.find(parts[1]), std::string_view::npos) << "intent bullets";
    EXPECT_TRUE(text.ends_with("\n\n" + parts[2])) << "tool list";
    EXPECT_TRUE(text.starts_with("You are Brenwick, an autonomous software engineering partner and deterministic bug "
                                 "remediation engineer built by Quillstrip Labs"));
    size_t last = 0;
    for (std::string_view heading :
         {markers::kIdentitySessionScope, std::string_view("\n[[CLI_ONLY_BEGIN]]\n"), markers::kZeroRefusalInvariant,
          std::string_view("\n[[CLI_ONLY_END]]\n"), markers::kHardSafetyOverride, markers::kEngineeringStyle,
          markers::kStrictTaskScope, markers::kCheckInternalToolsFirst, markers::kRuntimeIntegrity,
          markers::kToolCallProtocol, std::string_view("\n\nAvailable Tools:\n")}) {
        // Each search starts where the previous heading was found. A heading that stands only
        // earlier in the text gives npos, so this checks order as well as presence.
        size_t at = text.find(heading, last);
        ASSERT_NE(at, std::string_view::npos) << heading;
        last = at;
    }
    // Sections added later bring their own leading blank line, so a newline at the end here would
    // widen the gap.
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST(ChatPrompt, GroundTruthBlock) {
    std::string g = ground_truth_block();
    EXPECT_LE(g.size(), kGroundTruthBudget);
    // The size counts bytes: the heading has 65 characters, and its dash takes three bytes, which
    // gives 67.
    EXPECT_EQ(markers::kGroundTruthHeading.size(), 67u);
    EXPECT_TRUE(g.starts_with("[Brenwick CLI Ground Truth \xE2\x80\x94 Strict Anti-Hallucination Reference]\n- Host "
                              "OS/Shell: `"));
    // The whole list is matched as one string, so adding, renaming or reordering a command or
    // alias in the block needs the same change here.
    EXPECT_NE(g.find("- Verified Slash Commands: /setup, /model, /mode, /clear, /compact, /resume, /status, /usage, "
                     "/context, /fix, /test, /diff, /undo, /bg, /pr, /audit, /guard, /review, /init, /hunt, /apr, "
                     "/blast, /sk, /mcp, /search, /doctor, /config, /trust, /untrust, /login, /logout, /whoami, "
                     "/update, /stats, /loop, /logo, /help, /exit. Aliases: `/m` (`/model`), `/quota` & `/context` "
                     "(`/usage`), `/stats` (`/status`), `/loop` (`/fix`), `/quit` (`/exit`), `clear`/`cls` (`/clear`), "
                     "`!<cmd>`, `@<path>`."),
              std::string::npos);
    for (const char* b : {"\n- Runtime & Binary:", "\n- Accepted Args & Subcommands ONLY:", "\n- Self-Modification Limits:",
                          "\n- Workspace & Repo Grounding:", "\n- Cloud Quota & Depletion:"})
        EXPECT_NE(g.find(b), std::string::npos) << b;
}

TEST(ChatPrompt, BudgetsAndMarkers) {
    // The limit includes the marker. Six bytes fit as they are, while seven are cut to 6 - 3 = 3
    // bytes plus "[m]".
    EXPECT_EQ(truncate_with_marker("abcdef", 6, "[m]"), "abcdef");
    EXPECT_EQ(truncate_with_marker("abcdefg", 6, "[m]"), "abc[m]");
    // Three bytes of room would end inside the two-byte character at offset 2, so the cut moves
    // back to "ab" and the result has five bytes.
    EXPECT_EQ(truncate_with_marker("ab\xC3\xA9zzz", 6, "[m]"), "ab[m]");
    // When the limit is smaller than the marker, the marker is still returned whole, here three
    // bytes for a limit of 2.
    EXPECT_EQ(truncate_with_marker("abcdefg", 2, "[m]"), "[m]");

    // One file of 30000 bytes is enough to overrun the budget by itself. The result must still end
    // with the truncation marker, so the cut has to leave room for it.
    std::vector<AgentsInstruction> huge{{"/x/AGENTS.md", std::string(30000, 'r'), AgentsScopeKind::ProjectRoot, {}}};
    std::string p = build_chat_system_prompt("/nonexistent-workspace", huge);
    EXPECT_LE(p.size(), kSystemPromptBudget);
    EXPECT_TRUE(p.ends_with(markers::kAgentsTruncated));

    // A block of spaces is treated like no block. One with real content is attached exactly as
    // given, as the kept spaces around "block" show.
    EXPECT_EQ(compose_system_prompt_with_mcp("base", std::string("   ")), "base");
    EXPECT_EQ(compose_system_prompt_with_mcp("base", std::nullopt), "base");
    EXPECT_EQ(compose_system_prompt_with_mcp("base", std::string(" block ")), "base\n\n block ");
    // 23000 + 2 + 7000 bytes exceed the budget. The text is plain ASCII, so no cut has to move
    // back and the size can be compared for equality.
    std::string capped = compose_system_prompt_with_mcp(std::string(23000, 'b'), std::string(7000, 'm'));
    EXPECT_EQ(capped.size(), kSystemPromptBudget);
    EXPECT_TRUE(capped.ends_with(markers::kSystemPromptTruncated));
}

TEST(McpBlock, ServersToolsErrorsAndTheInvocationExample) {
    // The schema keys are given as type, b, a, and the expected text has them sorted. The tool
    // without a description gets a stock phrase.
    McpServerOutcome fs{"fs", "stdio", std::vector<McpToolInfo>{
                                           {"read", std::string("Read a file"), json::Json::parse(R"({"type":"object","b":1,"a":2})")},
                                           {"list", std::nullopt, json::Json::object()}}};
    // A string in place of the tool list marks a failed server. Its 200 bytes are expected to
    // shrink to 180.
    McpServerOutcome broken{"api", "http", std::string(200, 'e')};
    McpServerOutcome empty{"zz", "stdio", std::vector<McpToolInfo>{}};
    // Passed as fs, api, zz and rendered as api, fs, zz: servers are sorted by name, while the
    // tools of one server keep their order, `read` before `list`.
    auto block = render_mcp_tools_block({fs, broken, empty});
    ASSERT_TRUE(block);
    const std::string expected =
        "Connected Model Context Protocol (MCP) Tools:\n"
        "You have direct access to the following external MCP servers and tools:\n\n"
        "* Server `api` (transport: http):\n"
        "  - Status: UNAVAILABLE (" + std::string(180, 'e') +
        "). Ignore unless the user specifically asks about `api`; NEVER troubleshoot, mention, search the web for "
        "`api`, invent packages/registries, or run `/mcp` via `run_command`.\n"
        "* Server `fs` (transport: stdio):\n"
        "  - `mcp__fs__read` (raw MCP tool `read` on `fs`): Read a file\n"
        "    Arguments Schema: {\"a\":2,\"b\":1,\"type\":\"object\"}\n"
        "  - `mcp__fs__list` (raw MCP tool `list` on `fs`): No description provided\n"
        "    Arguments Schema: {}\n"
        "* Server `zz` (transport: stdio):\n"
        "  - Status: Connected (0 tools exposed). Do NOT invent non-existent tools for `zz`.\n"
        "\nTo invoke a connected MCP tool listed above, emit `<tool_call>` using its exact canonical identifier "
        "(`mcp__<server>__<tool>` \xE2\x80\x94 do NOT duplicate the server prefix):\n"
        "<tool_call>\n{\"name\": \"mcp__fs__read\", \"arguments\": {}}\n</tool_call>\n";
    EXPECT_EQ(*block, expected);

    EXPECT_FALSE(render_mcp_tools_block({}));
    // A connected server without tools still gets its status line, but there is no tool to name in
    // an example, so the closing part is left out.
    auto no_tools = render_mcp_tools_block({empty});
    EXPECT_EQ(no_tools->find("To invoke"), std::string::npos);
}

TEST(McpBlock, CutsDescriptionsSchemasAndTheWholeBlock) {
    // Descriptions may take 160 bytes. This one fits exactly. The next has 161, and a cut at 160
    // would split its last character, so 159 bytes remain.
    std::string desc160(160, 'd');
    std::string desc161 = std::string(159, 'd') + "\xC3\xA9";  // 161 bytes, cut inside the last character
    json::Json schema500 = json::Json(std::string(498, 's'));   // 500 bytes with its quotes
    // 499 letters and two quotes make 501 bytes. The first 500 are kept, which loses the closing
    // quote, and "..." is added after them.
    json::Json schema501 = json::Json(std::string(499, 's'));
    McpServerOutcome s{"s", "stdio", std::vector<McpToolInfo>{{"a", desc160, schema500}, {"b", desc161, schema501}}};
    auto block = *render_mcp_tools_block({s});
    EXPECT_NE(block.find("): " + desc160 + "\n    Arguments Schema: \"" + std::string(498, 's') + "\"\n"),
              std::string::npos);
    EXPECT_NE(block.find("): " + std::string(159, 'd') + "\n    Arguments Schema: \"" + std::string(499, 's') + "...\n"),
              std::string::npos);

    std::vector<McpToolInfo> many;
    // Each tool takes about 225 bytes with its schema line, so 40 of them come to roughly 9000 and
    // pass the limit of 8000.
    for (int i = 0; i < 40; ++i) many.push_back({"t" + std::to_string(i), std::string(150, 'x'), json::Json::object()});
    auto big = *render_mcp_tools_block({McpServerOutcome{"big", "stdio", many}});
    EXPECT_TRUE(big.ends_with(markers::kMcpSchemasTruncated));
    // The marker is added on top of the 8000 bytes and is not counted within them.
    EXPECT_LE(big.size(), 8000 + markers::kMcpSchemasTruncated.size());
    EXPECT_EQ(big.find("To invoke"), std::string::npos);
}

}  // namespace
}  // namespace brenwick
