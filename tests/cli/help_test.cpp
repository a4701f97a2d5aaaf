// Help and version texts: exact screens for the main entry points, the frozen
// top-level help, and every subcommand's about text and argument lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/defaults.hpp"
#include "cli_test_support.hpp"

namespace brenwick {
namespace {

using testing::EnvGuard;
using testing::joined;
using testing::parse_exit;

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(BRENWICK_SOURCE_DIR) + "/tests/cli/golden/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CliExit help_of(const std::vector<std::string>& words) {
    CliExit exit = parse_exit(words);
    EXPECT_EQ(exit.exit_code, 0) << joined(words) << "\n" << exit.text;
    EXPECT_EQ(exit.stream, CliExit::Stream::Stdout) << joined(words);
    return exit;
}

constexpr const char* kFixHelp =
    "Non-interactive auto-fix: immediately run test suite and enter autonomous fix loop\n"
    "\n"
    "Usage: brenwick fix [OPTIONS] [TARGET]\n"
    "\n"
    "Arguments:\n"
    "  [TARGET]  Target path or test scope\n"
    "\n"
    "Options:\n"
    "  -t, --test-cmd <TEST_CMD>              Custom test command to execute for verification\n"
    "      --dry-run                          Preview proposed repairs without modifying physical workspace files\n"
    "  -n, --max-iterations <MAX_ITERATIONS>  Override max autonomous fix iterations (default: unlimited until "
    "resolved)\n"
    "  -h, --help                             Print help\n";

constexpr const char* kMcpHelp =
    "Model Context Protocol (MCP) server integration & management\n"
    "\n"
    "Usage: brenwick mcp [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  list    List configured MCP servers and their discovered tools\n"
    "  add     Add an MCP server (preset, custom command, or remote URL)\n"
    "  remove  Remove a configured MCP server\n"
    "  create  Create (scaffold) a new custom MCP server and auto-register it [aliases: init]\n"
    "  serve   Run Brenwick itself as a native JSON-RPC 2.0 stdio MCP server exposing Vestrel tools\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr const char* kKnowledgeHelp =
    "Manage Brenwick Procedural Knowledge Bank (L1/L2/L3)\n"
    "\n"
    "Usage: brenwick knowledge <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  export  Export L1 local crystallized seeds to a portable .kpack file\n"
    "  import  Import a .kpack file into the L1 local knowledge bank\n"
    "  search  Search L1 local knowledge bank\n"
    "  sync    Sync L1 local knowledge bank with L3 Cloud Knowledge Bank\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr const char* kExportHelp =
    "Export L1 local crystallized seeds to a portable .kpack file\n"
    "\n"
    "Usage: brenwick knowledge export [OPTIONS] --out <OUT>\n"
    "\n"
    "Options:\n"
    "      --out <OUT>\n"
    "      --topic <TOPIC>\n"
    "      --limit <LIMIT>  [default: 500]\n"
    "  -h, --help           Print help\n";

TEST(CliHelp, TopLevelHelpMatchesTheFrozenText) {
    EnvGuard env;
    std::string golden = read_golden("help.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(help_of({"--help"}).text, golden);
    EXPECT_EQ(help_of({"-h"}).text, golden);
    EXPECT_EQ(help_of({"help"}).text, golden);
    EXPECT_EQ(help_of({"-q", "--help"}).text, golden);
    // Hidden aliases stay hidden.
    EXPECT_EQ(golden.find("gateway-url"), std::string::npos);
    EXPECT_EQ(golden.find("openai-model"), std::string::npos);
}

TEST(CliHelp, VersionLine) {
    EnvGuard env;
    EXPECT_EQ(help_of({"--version"}).text, "brenwick 1.3.0\n");
    EXPECT_EQ(help_of({"-V"}).text, "brenwick 1.3.0\n");
    EXPECT_EQ(help_of({"-qV"}).text, "brenwick 1.3.0\n");
}

TEST(CliHelp, SubcommandHelpScreens) {
    EnvGuard env;
    EXPECT_EQ(help_of({"help", "fix"}).text, kFixHelp);
    EXPECT_EQ(help_of({"fix", "--help"}).text, kFixHelp);
    EXPECT_EQ(help_of({"fix", "-h"}).text, kFixHelp);
    EXPECT_EQ(help_of({"fix", "target", "-t", "x", "-h"}).text, kFixHelp);
    EXPECT_EQ(help_of({"mcp", "--help"}).text, kMcpHelp);
    EXPECT_EQ(help_of({"mcp", "help"}).text, kMcpHelp);
    EXPECT_EQ(help_of({"help", "mcp"}).text, kMcpHelp);
    EXPECT_EQ(help_of({"knowledge", "--help"}).text, kKnowledgeHelp);
    EXPECT_EQ(help_of({"knowledge", "help"}).text, kKnowledgeHelp);
    EXPECT_EQ(help_of({"knowledge", "help", "export"}).text, kExportHelp);
    EXPECT_EQ(help_of({"knowledge", "export", "-h"}).text, kExportHelp);
    EXPECT_EQ(help_of({"help", "knowledge", "export"}).text, kExportHelp);
    // The alias resolves to the subcommand's own help.
    EXPECT_EQ(help_of({"help", "mcp", "init"}).text, help_of({"mcp", "create", "--help"}).text);
    EXPECT_EQ(help_of({"help", "help"}).text,
              "Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Usage: brenwick help [COMMAND]...\n"
              "\n"
              "Arguments:\n"
              "  [COMMAND]...  Print help for the subcommand(s)\n");
}

TEST(CliHelp, KnowledgeAloneShowsItsHelpAsAnError) {
    EnvGuard env;
    CliExit exit = parse_exit({"knowledge"});
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::Stderr);
    EXPECT_EQ(exit.text, kKnowledgeHelp);
}

struct SubcommandHelp {
    std::vector<std::string> words;
    std::string usage;
    std::string about;
    std::vector<std::string> lines;  // argument lines, padding collapsed to two blanks
};

// Collapses the padding between the two columns so a line can be compared
// without restating the column width.
std::string collapse_padding(const std::string& line) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return line;
    size_t gap = line.find("  ", start);
    if (gap == std::string::npos) return line;
    size_t rest = line.find_first_not_of(' ', gap);
    return line.substr(0, gap) + "  " + line.substr(rest);
}

std::vector<std::string> collapsed_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(collapse_padding(line));
    return out;
}

TEST(CliHelp, EverySubcommandShowsItsAboutAndArguments) {
    EnvGuard env;
    const std::string gw = kDefaultGatewayUrl;
    const std::vector<SubcommandHelp> cases = {
        {{"setup"}, "brenwick setup",
         "Interactive setup wizard to configure BYOK API keys, local Ollama, or Brenwick Cloud",
         {"  -h, --help  Print help"}},
        {{"login"}, "brenwick login [OPTIONS]", "Authenticate with Brenwick platform via browser device flow or token",
         {"      --gateway <GATEWAY>  Custom API gateway URL (default: " + gw +
          " or configured gateway) [env: BRENWICK_GATEWAY_URL=]"}},
        {{"logout"}, "brenwick logout [OPTIONS]", "Log out and clear saved credentials from disk",
         {"      --all  Revoke all devices associated with this account", "  -y, --yes  Skip confirmation prompt"}},
        {{"whoami"}, "brenwick whoami", "Display current authentication identity and masked token status", {}},
        {{"hunt"}, "brenwick hunt [OPTIONS] [TARGET]",
         "Autonomously hunt for boundary defects, FSM hazards, and panic hazards across workspace",
         {"  [TARGET]  Target directory or file path to audit (default: current workspace)",
          "      --json  Output results in structured JSON format (machine-to-machine / CI/CD)"}},
        {{"audit"}, "brenwick audit [OPTIONS] [TARGET]",
         "Audit uncommitted git diff or symbol with Anti-Hacking Sentinel",
         {"  [TARGET]  Target directory or file path (default: current workspace)",
          "      --json  Output results in structured JSON format"}},
        {{"blast"}, "brenwick blast [OPTIONS] [SYMBOL]",
         "Scan repository blast radius (uncommitted diff or specified symbol)",
         {"  [SYMBOL]  Target symbol or file", "      --json  Output results in structured JSON format"}},
        {{"doctor"}, "brenwick doctor",
         "Run diagnostic environment check (gateway connectivity, git status, compilers in PATH)", {}},
        {{"update"}, "brenwick update [OPTIONS]",
         "Check for updates and self-update Brenwick CLI binary to latest release",
         {"      --check  Check if an update is available without downloading or replacing binary",
          "      --force  Force update/re-download even if current version is up to date"}},
        {{"guard"}, "brenwick guard [OPTIONS]",
         "Git pre-commit & CI safety hook: scan staged diff for secrets, new .unwrap() panics, and untested "
         "high-blast edits (0-LLM)",
         {"      --all  Scan unstaged + staged working-tree diff against HEAD instead of staged-only",
          "      --install  Install `brenwick guard` into this repository's `.git/hooks/pre-commit`",
          "      --strict  Treat all warnings (e.g. new .expect() or test-tampering notices) as blocking errors",
          "      --warn-only  Report findings without exiting non-zero",
          "      --json  Output structured JSON report (for CI/CD pipelines)"}},
        {{"prune"}, "brenwick prune [OPTIONS]",
         "Stdin log surgeon / pipe mode: compress stack-trace & test noise and redact secrets (0-LLM)",
         {"  -n, --max-lines <MAX_LINES>  Maximum output lines to keep after pruning (0 = unlimited) [default: 150]",
          "      --no-redact  Disable secret redaction (not recommended; secrets are redacted by default)",
          "      --stats  Print compact compression statistics summary to stderr",
          "      --keep-ansi  Preserve ANSI color escape sequences instead of stripping them",
          "      --json  Output structured JSON envelope with pruned output and savings telemetry"}},
        {{"watch"}, "brenwick watch [OPTIONS]",
         "Auto-heal on save: watch workspace files, re-run tests, prune failures, and offer verified inline-diff "
         "fixes [y/N]",
         {"  -t, --test-cmd <TEST_CMD>  Custom test command to execute on file save (auto-detected if omitted)",
          "      --interval-ms <INTERVAL_MS>  File polling interval in milliseconds (default: 400ms) [default: 400]",
          "      --debounce-ms <DEBOUNCE_MS>  Debounce delay in milliseconds after save before re-running tests "
          "(default: 250ms) [default: 250]",
          "      --once  Execute a single test-and-heal verification cycle and exit",
          "      --offline  Strictly offline 0-LLM local repair only",
          "  -y, --yes  Automatically apply verified fixes without [y/N] confirmation prompt"}},
        {{"init"}, "brenwick init [OPTIONS]",
         "Auto-generate a factual AGENTS.md from repository Tree-sitter AST (0-LLM, <1s)",
         {"      --force  Overwrite an existing AGENTS.md file",
          "      --stdout  Preview generated AGENTS.md to stdout without writing to disk",
          "  -o, --output <OUTPUT>  Custom output file path relative to workspace (default: AGENTS.md)",
          "      --json  Output structured JSON metadata and markdown"}},
        {{"review"}, "brenwick review [OPTIONS] [BRANCH]",
         "Local pre-PR risk review: blast radius + AST bug hunt + diff audit against base branch (0-LLM, offline)",
         {"  [BRANCH]  Base branch or git ref to diff against (default: auto-detect main/master)",
          "      --fail-on-high  Exit with code 1 if overall PR risk is HIGH or CRITICAL",
          "      --json  Output structured JSON review report"}},
        {{"knowledge", "import"}, "brenwick knowledge import --in <INPUT>",
         "Import a .kpack file into the L1 local knowledge bank", {"      --in <INPUT>"}},
        {{"knowledge", "search"}, "brenwick knowledge search [OPTIONS] <QUERY>", "Search L1 local knowledge bank",
         {"  <QUERY>", "      --limit <LIMIT>  [default: 10]"}},
        {{"knowledge", "sync"}, "brenwick knowledge sync [OPTIONS]",
         "Sync L1 local knowledge bank with L3 Cloud Knowledge Bank",
         {"      --gateway <GATEWAY>  [default: " + gw + "]"}},
        {{"mcp", "list"}, "brenwick mcp list [OPTIONS]", "List configured MCP servers and their discovered tools",
         {"      --json  Output results in structured JSON format"}},
        {{"mcp", "add"}, "brenwick mcp add [OPTIONS] <NAME> [-- <COMMAND>...]",
         "Add an MCP server (preset, custom command, or remote URL)",
         {"  <NAME>  Server identifier name (e.g. postgres, github, sentry)",
          "  [COMMAND]...  Custom command and arguments (specified after `--`)",
          "      --preset <PRESET>  Built-in preset template: postgres, github, linear, sentry, slack, playwright",
          "      --url <URL>  Remote SSE or HTTP endpoint URL",
          "      --global  Save to global config (~/.brenwick/mcp.json) instead of workspace project config"}},
        {{"mcp", "remove"}, "brenwick mcp remove [OPTIONS] <NAME>", "Remove a configured MCP server",
         {"  <NAME>  Server identifier name to remove",
          "      --global  Remove from global config (~/.brenwick/mcp.json)"}},
        {{"mcp", "create"}, "brenwick mcp create [OPTIONS] <NAME>",
         "Create (scaffold) a new custom MCP server and auto-register it",
         {"  <NAME>  Server identifier name (e.g. my_tools, infra_ops)",
          "      --lang <LANG>  Template language: python (default), node, or rust [default: python]",
          "      --global  Save and register globally (~/.brenwick/mcp.json) instead of workspace project config",
          "      --dir <DIR>  Optional custom output directory for the scaffolded server files"}},
        {{"mcp", "serve"}, "brenwick mcp serve [OPTIONS]",
         "Run Brenwick itself as a native JSON-RPC 2.0 stdio MCP server exposing Vestrel tools",
         {"      --read-only  Expose only read-only and virtual sandbox inspection tools (blocks "
          "write_file/apply_patch/run_command)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        words.push_back("--help");
        std::string text = help_of(words).text;
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with(c.about + "\n\nUsage: " + c.usage + "\n\n")) << joined(c.words);
        auto lines = collapsed_lines(text);
        EXPECT_EQ(lines.back(), "  -h, --help  Print help") << joined(c.words);
        for (const auto& expected : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
                << joined(c.words) << ": missing line\n" << expected;
        }
    }
}

TEST(CliHelp, EnvironmentValuesShownExceptSecrets) {
    EnvGuard env;
    env.set("BRENWICK_MODEL", "gpt-4o-mini");
    env.set("BRENWICK_GATEWAY_URL", "https://env-gw");
    env.set("OPENAI_API_KEY", "sk-live-SECRET1");
    env.set("BRENWICK_CF_KEY", "cf-live-SECRET2");
    std::string text = help_of({"--help"}).text;
    EXPECT_NE(text.find("[env: BRENWICK_MODEL=gpt-4o-mini] [default: brenwick-core]"), std::string::npos) << text;
    EXPECT_NE(text.find("[env: BRENWICK_GATEWAY_URL=https://env-gw]"), std::string::npos);
    EXPECT_NE(text.find("OpenAI-compatible API Key [env: OPENAI_API_KEY]\n"), std::string::npos);
    EXPECT_NE(text.find("(optional, or set BRENWICK_CF_KEY env var) [env: BRENWICK_CF_KEY]\n"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_NE(help_of({"login", "--help"}).text.find("[env: BRENWICK_GATEWAY_URL=https://env-gw]"),
              std::string::npos);
}

TEST(CliHelp, UrlCredentialsFromTheEnvironmentAreMasked) {
    EnvGuard env;
    env.set("BRENWICK_GATEWAY_URL", "https://alice:ghp_tokenvalue@gw.example/v1?x=1");
    env.set("BRENWICK_AWS_URL", "https://ghp_onlytoken@backup.example");
    env.set("OPENAI_BASE_URL", "http://proxy.example:8080/v1/u@x");
    std::string text = help_of({"--help"}).text;
    EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_NE(text.find("[env: BRENWICK_GATEWAY_URL=https://***@gw.example/v1?x=1]"), std::string::npos);
    EXPECT_NE(text.find("[env: BRENWICK_AWS_URL=https://***@backup.example]"), std::string::npos);
    // An '@' after the host belongs to the path and stays.
    EXPECT_NE(text.find("[env: OPENAI_BASE_URL=http://proxy.example:8080/v1/u@x]"), std::string::npos);
    EXPECT_EQ(help_of({"login", "--help"}).text.find("ghp_"), std::string::npos);
}

TEST(CliHelp, ProgramNameIsTheLastPathComponent) {
    EnvGuard env;
    auto usage_line = [](const std::vector<std::string>& argv) {
        ParseOutcome outcome = parse_args(argv);
        const std::string& text = std::get<CliExit>(outcome).text;
        size_t at = text.find("Usage: ");
        return text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(usage_line({"/opt/tools/brenwick.exe", "--help"}), "Usage: brenwick.exe [OPTIONS] [PROMPT] [COMMAND]");
    EXPECT_EQ(usage_line({"./bw", "fix", "--help"}), "Usage: bw fix [OPTIONS] [TARGET]");
    EXPECT_EQ(usage_line({"/bin/bw", "a", "b"}), "Usage: bw [OPTIONS] [PROMPT] [COMMAND]");
    EXPECT_EQ(usage_line({"/bin/\xff", "--help"}), "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]");
    EXPECT_EQ(usage_line({"", "--help"}), "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]");
    // No arguments at all, not even the program path.
    EXPECT_TRUE(std::holds_alternative<Cli>(parse_args(std::vector<std::string>{})));
}

}  // namespace
}  // namespace brenwick
