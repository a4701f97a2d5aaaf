// The program's command-line definition: top-level arguments, the seventeen
// subcommands, and the nested subcommands of `knowledge` and `mcp`.
#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "cli/cli.hpp"
#include "cli/defaults.hpp"
#include "util/version.hpp"

namespace brenwick {
namespace {

}  // namespace

// The six numbers the definitions use are rendered once per process (thread-safe
// static initialisation) and shared by every build; any other number is
// rendered as it is.
std::string default_text(std::uint64_t n) {
    // A function-local static is initialised on the first call, and concurrent first callers wait
    // until it is ready. The count in the array type is tied to the list: a seventh row without
    // raising it fails to compile, while raising it without adding a row leaves a pair of 0 and an
    // empty string, so default_text(0) would return empty text instead of "0". Each number stands
    // twice in its row and the two must agree, or the lookup returns the text of another number.
    static const std::array<std::pair<std::uint64_t, std::string>, 6> kShared = {{
        {25, std::to_string(25)},
        {500, std::to_string(500)},
        {10, std::to_string(10)},
        {150, std::to_string(150)},
        {250, std::to_string(250)},
        {400, std::to_string(400)},
    }};
    // The rows are bound by const reference, so no string is copied during the search. The return
    // by value copies the matching one, so a caller may move from or change its result without
    // touching the shared table. For 250, four rows are passed over and the fifth returns "250".
    for (const auto& [number, text] : kShared) {
        if (number == n) return text;
    }
    // The default of the top-level timeout, 120, has no row in the table and is rendered here on
    // each build. The text is the same on either path, so the table only saves work, and a new
    // default needs no row to be correct.
    return std::to_string(n);
}

namespace {

// Starting point for the root, the subcommands and the nested ones. It fills in only the name and
// the description; arguments, aliases, the version and the subcommand settings keep the defaults
// of CommandDef until the caller changes them.
CommandDef command(std::string_view name, std::string about) {
    CommandDef c;
    // A string_view does not convert to std::string implicitly, hence the explicit construction.
    // The command owns its name afterwards, so the viewed text need not outlive this call.
    c.name = std::string(name);
    // The parameter is this function's own copy, so moving from it leaves the caller's string
    // alone.
    c.about = std::move(about);
    return c;
}

// Builds the whole knowledge tree except for two settings on its top node, which
// add_subcommand_definitions adds to the returned value. Code that calls this directly would get a
// command whose usage line does not mark the subcommand as required.
CommandDef knowledge_command() {
    // Import defines its argument as "input" but has the user type --in, so the name used in code
    // and the flag on the command line differ. Required options show outside [OPTIONS] in the
    // usage line: Export, which also has optional ones, gets [OPTIONS] followed by its required
    // option, while Import shows --in alone. The limits are passed as text although marked as_u64,
    // because defaults are kept as strings; they are 500 for Export and 10 for Search.
    return command(cmd::Knowledge::kWord, "Manage Brenwick Procedural Knowledge Bank (L1/L2/L3)")
        .with_subcommand(command(knowledge_cmd::Export::kWord,
                                 "Export L1 local crystallized seeds to a portable .kpack file")
                             .with_arg(ArgDef::option("out").as_required())
                             .with_arg(ArgDef::option("topic"))
                             .with_arg(ArgDef::option("limit").as_u64().with_default(default_text(500))))
        .with_subcommand(command(knowledge_cmd::Import::kWord, "Import a .kpack file into the L1 local knowledge bank")
                             .with_arg(ArgDef::option("input").with_long("in").as_required()))
        .with_subcommand(command(knowledge_cmd::Search::kWord, "Search L1 local knowledge bank")
                             .with_arg(ArgDef::positional("query").as_required())
                             .with_arg(ArgDef::option("limit").as_u64().with_default(default_text(10))))
        .with_subcommand(command(knowledge_cmd::Sync::kWord,
                                 "Sync L1 local knowledge bank with L3 Cloud Knowledge Bank")
                             .with_arg(ArgDef::option("gateway").with_default(kDefaultGatewayUrl)));
}

}  // namespace

// Takes the command by value, adds the five nested subcommands and hands it back, so the caller
// must use the return value: a command moved in here is not updated in place. The name and
// description of the parent are left as they arrive.
CommandDef add_mcp_subcommand_definitions(CommandDef def) {
    // Built ahead of the chain because the alias is pushed straight into a field, which needs a
    // named object. Its arguments are added later, at the point where it joins the chain.
    CommandDef create = command(mcp_cmd::Create::kWord,
                                "Create (scaffold) a new custom MCP server and auto-register it");
    // A visible alias is shown to the user: render_help appends " [aliases: init]" to the
    // description in the list of commands. It belongs to the nested list under mcp, apart from the
    // top-level Init command.
    create.visible_aliases.push_back("init");
    // A named parameter is an lvalue, so std::move is what lets the chain take over its contents.
    // For Add only the name is required; preset, url and the trailing command are each optional,
    // and nothing here demands one of them or rules out a combination. The trailing list takes
    // what follows `--`, so the server's own flags stay apart from those of Add. The help for lang
    // names three languages, but no possible_values are set for it, unlike backend at the top
    // level. create is moved from here and must not be used afterwards.
    return std::move(def)
        .with_subcommand(command(mcp_cmd::List::kWord, "List configured MCP servers and their discovered tools")
                             .with_arg(ArgDef::flag("json").with_help("Output results in structured JSON format")))
        .with_subcommand(
            command(mcp_cmd::Add::kWord, "Add an MCP server (preset, custom command, or remote URL)")
                .with_arg(ArgDef::positional("name").as_required().with_help(
                    "Server identifier name (e.g. postgres, github, sentry)"))
                .with_arg(ArgDef::option("preset").with_help(
                    "Built-in preset template: postgres, github, linear, sentry, slack, playwright"))
                .with_arg(ArgDef::option("url").with_help("Remote SSE or HTTP endpoint URL"))
                .with_arg(ArgDef::flag("global").with_help(
                    "Save to global config (~/.brenwick/mcp.json) instead of workspace project config"))
                .with_arg(ArgDef::trailing("command").with_help("Custom command and arguments (specified after `--`)")))
        .with_subcommand(command(mcp_cmd::Remove::kWord, "Remove a configured MCP server")
                             .with_arg(ArgDef::positional("name").as_required().with_help(
                                 "Server identifier name to remove"))
                             .with_arg(ArgDef::flag("global").with_help(
                                 "Remove from global config (~/.brenwick/mcp.json)")))
        .with_subcommand(
            std::move(create)
                .with_arg(ArgDef::positional("name").as_required().with_help(
                    "Server identifier name (e.g. my_tools, infra_ops)"))
                .with_arg(ArgDef::option("lang").with_default("python").with_help(
                    "Template language: python (default), node, or rust"))
                .with_arg(ArgDef::flag("global").with_help(
                    "Save and register globally (~/.brenwick/mcp.json) instead of workspace project config"))
                .with_arg(ArgDef::option("dir").with_help(
                    "Optional custom output directory for the scaffolded server files")))
        .with_subcommand(
            command(mcp_cmd::Serve::kWord,
                    "Run Brenwick itself as a native JSON-RPC 2.0 stdio MCP server exposing Vestrel tools")
                .with_arg(ArgDef::flag("read_only").with_help(
                    "Expose only read-only and virtual sandbox inspection tools (blocks "
                    "write_file/apply_patch/run_command)")));
}

// Attaches every subcommand to the given root and returns it; build_cli_command then chains the
// top-level arguments onto the result. The two commands with nested trees are finished first as
// locals, because some of their fields are set by assignment, and are then moved into place.
CommandDef add_subcommand_definitions(CommandDef def) {
    CommandDef knowledge = knowledge_command();
    // This setting makes render_usage end the line with " <COMMAND>" instead of " [COMMAND]".
    // Neither it nor help_when_empty is set for mcp, which keeps the defaults of CommandDef for
    // both.
    knowledge.subcommand_required = true;
    knowledge.help_when_empty = true;

    // The empty description is a placeholder that the next statement replaces. If it stayed empty,
    // the help screen of mcp would open directly with its usage line, and its row in the list of
    // commands would show the name alone.
    CommandDef mcp = add_mcp_subcommand_definitions(command(cmd::Mcp::kWord, ""));
    mcp.about = "Model Context Protocol (MCP) server integration & management";

    // Argument names and short letters are scoped to their command, so they may recur with other
    // meanings: -n is max_iterations in Fix but max_lines in Prune. Fix gives max_iterations no
    // default, while the top-level option of that name has 25. Login has an environment variable
    // but no default and names the URL only in its help, where the std::string is needed because
    // two char pointers cannot be added. Watch repeats 400 and 250 in its help texts, so a changed
    // default must be changed there too. knowledge and mcp are moved from here.
    return std::move(def)
        .with_subcommand(command(
            cmd::Setup::kWord, "Interactive setup wizard to configure BYOK API keys, local Ollama, or Brenwick Cloud"))
        .with_subcommand(std::move(knowledge))
        .with_subcommand(
            command(cmd::Login::kWord, "Authenticate with Brenwick platform via browser device flow or token")
                .with_arg(ArgDef::option("gateway").with_env("BRENWICK_GATEWAY_URL").with_help(
                    std::string("Custom API gateway URL (default: ") + kDefaultGatewayUrl +
                    " or configured gateway)")))
        .with_subcommand(
            command(cmd::Logout::kWord, "Log out and clear saved credentials from disk")
                .with_arg(ArgDef::flag("all").with_help("Revoke all devices associated with this account"))
                .with_arg(ArgDef::flag("yes").with_short('y').with_help("Skip confirmation prompt")))
        .with_subcommand(
            command(cmd::Whoami::kWord, "Display current authentication identity and masked token status"))
        .with_subcommand(
            command(cmd::Hunt::kWord,
                    "Autonomously hunt for boundary defects, FSM hazards, and panic hazards across workspace")
                .with_arg(ArgDef::positional("target").with_help(
                    "Target directory or file path to audit (default: current workspace)"))
                .with_arg(ArgDef::flag("json").with_help(
                    "Output results in structured JSON format (machine-to-machine / CI/CD)")))
        .with_subcommand(
            command(cmd::Fix::kWord,
                    "Non-interactive auto-fix: immediately run test suite and enter autonomous fix loop")
                .with_arg(ArgDef::positional("target").with_help("Target path or test scope"))
                .with_arg(ArgDef::option("test_cmd").with_short('t').with_help(
                    "Custom test command to execute for verification"))
                .with_arg(ArgDef::flag("dry_run").with_help(
                    "Preview proposed repairs without modifying physical workspace files"))
                .with_arg(ArgDef::option("max_iterations").with_short('n').as_u64().with_help(
                    "Override max autonomous fix iterations (default: unlimited until resolved)")))
        .with_subcommand(
            command(cmd::Audit::kWord, "Audit uncommitted git diff or symbol with Anti-Hacking Sentinel")
                .with_arg(ArgDef::positional("target").with_help(
                    "Target directory or file path (default: current workspace)"))
                .with_arg(ArgDef::flag("json").with_help("Output results in structured JSON format")))
        .with_subcommand(
            command(cmd::Blast::kWord, "Scan repository blast radius (uncommitted diff or specified symbol)")
                .with_arg(ArgDef::positional("symbol").with_help("Target symbol or file"))
                .with_arg(ArgDef::flag("json").with_help("Output results in structured JSON format")))
        .with_subcommand(command(
            cmd::Doctor::kWord,
            "Run diagnostic environment check (gateway connectivity, git status, compilers in PATH)"))
        .with_subcommand(
            command(cmd::Update::kWord, "Check for updates and self-update Brenwick CLI binary to latest release")
                .with_arg(ArgDef::flag("check").with_help(
                    "Check if an update is available without downloading or replacing binary"))
                .with_arg(ArgDef::flag("force").with_help(
                    "Force update/re-download even if current version is up to date")))
        .with_subcommand(std::move(mcp))
        .with_subcommand(
            command(cmd::Guard::kWord,
                    "Git pre-commit & CI safety hook: scan staged diff for secrets, new .unwrap() panics, and "
                    "untested high-blast edits (0-LLM)")
                .with_arg(ArgDef::flag("all").with_help(
                    "Scan unstaged + staged working-tree diff against HEAD instead of staged-only"))
                .with_arg(ArgDef::flag("install").with_help(
                    "Install `brenwick guard` into this repository's `.git/hooks/pre-commit`"))
                .with_arg(ArgDef::flag("strict").with_help(
                    "Treat all warnings (e.g. new .expect() or test-tampering notices) as blocking errors"))
                .with_arg(ArgDef::flag("warn_only").with_help("Report findings without exiting non-zero"))
                .with_arg(ArgDef::flag("json").with_help("Output structured JSON report (for CI/CD pipelines)")))
        .with_subcommand(
            command(cmd::Prune::kWord,
                    "Stdin log surgeon / pipe mode: compress stack-trace & test noise and redact secrets (0-LLM)")
                .with_arg(ArgDef::option("max_lines").with_short('n').as_u64().with_default(default_text(150))
                              .with_help("Maximum output lines to keep after pruning (0 = unlimited)"))
                .with_arg(ArgDef::flag("no_redact").with_help(
                    "Disable secret redaction (not recommended; secrets are redacted by default)"))
                .with_arg(ArgDef::flag("stats").with_help("Print compact compression statistics summary to stderr"))
                .with_arg(ArgDef::flag("keep_ansi").with_help(
                    "Preserve ANSI color escape sequences instead of stripping them"))
                .with_arg(ArgDef::flag("json").with_help(
                    "Output structured JSON envelope with pruned output and savings telemetry")))
        .with_subcommand(
            command(cmd::Watch::kWord,
                    "Auto-heal on save: watch workspace files, re-run tests, prune failures, and offer verified "
                    "inline-diff fixes [y/N]")
                .with_arg(ArgDef::option("test_cmd").with_short('t').with_help(
                    "Custom test command to execute on file save (auto-detected if omitted)"))
                .with_arg(ArgDef::option("interval_ms").as_u64().with_default(default_text(400)).with_help(
                    "File polling interval in milliseconds (default: 400ms)"))
                .with_arg(ArgDef::option("debounce_ms").as_u64().with_default(default_text(250)).with_help(
                    "Debounce delay in milliseconds after save before re-running tests (default: 250ms)"))
                .with_arg(ArgDef::flag("once").with_help("Execute a single test-and-heal verification cycle and exit"))
                .with_arg(ArgDef::flag("offline").with_help("Strictly offline 0-LLM local repair only"))
                .with_arg(ArgDef::flag("yes").with_short('y').with_help(
                    "Automatically apply verified fixes without [y/N] confirmation prompt")))
        .with_subcommand(
            command(cmd::Init::kWord, "Auto-generate a factual AGENTS.md from repository Tree-sitter AST (0-LLM, <1s)")
                .with_arg(ArgDef::flag("force").with_help("Overwrite an existing AGENTS.md file"))
                .with_arg(ArgDef::flag("stdout").with_help(
                    "Preview generated AGENTS.md to stdout without writing to disk"))
                .with_arg(ArgDef::option("output").with_short('o').with_help(
                    "Custom output file path relative to workspace (default: AGENTS.md)"))
                .with_arg(ArgDef::flag("json").with_help("Output structured JSON metadata and markdown")))
        .with_subcommand(
            command(cmd::Review::kWord,
                    "Local pre-PR risk review: blast radius + AST bug hunt + diff audit against base branch "
                    "(0-LLM, offline)")
                .with_arg(ArgDef::positional("branch").with_help(
                    "Base branch or git ref to diff against (default: auto-detect main/master)"))
                .with_arg(ArgDef::flag("fail_on_high").with_help(
                    "Exit with code 1 if overall PR risk is HIGH or CRITICAL"))
                .with_arg(ArgDef::flag("json").with_help("Output structured JSON review report")));
}

// Builds a fresh, independent tree on each call, and the one-argument parse_args makes one per
// parse. Subcommands go in first and top-level arguments after them; the usage line is unaffected,
// since render_usage puts the prompt before [COMMAND] in any case. backend and mode list their
// choices twice, in possible_values and in the help text, and both need the same edit. cf_url
// reads the same environment variable as the gateway option of Login. cf_key and openai_key are
// marked secret, which keeps their values out of the help screen.
CommandDef build_cli_command() {
    // Chained on the temporary: moving `def` into itself would empty it.
    CommandDef def = add_subcommand_definitions(command("brenwick", ""))
        .with_arg(ArgDef::positional("prompt").with_help(
            "Optional one-shot prompt or command to execute without entering REPL"))
        .with_arg(ArgDef::option("backend")
                      .with_possible_values({"cloudflare", "aws", "ollama", "openai", "deepseek", "gemini",
                                             "openrouter"})
                      .with_default("cloudflare")
                      .with_help("Inference backend: \"cloudflare\", \"aws\", \"ollama\", \"openai\", "
                                 "\"deepseek\", \"gemini\", or \"openrouter\""))
        .with_arg(ArgDef::option("cf_url")
                      .with_hidden_alias("gateway-url")
                      .with_env("BRENWICK_GATEWAY_URL")
                      .with_help("Cloudflare Worker gateway URL (or set BRENWICK_GATEWAY_URL / BRENWICK_CF_URL "
                                 "env var)"))
        .with_arg(ArgDef::option("cf_key").with_env("BRENWICK_CF_KEY").as_secret().with_help(
            "Cloudflare Worker API secret (optional, or set BRENWICK_CF_KEY env var)"))
        .with_arg(ArgDef::option("aws_url").with_env("BRENWICK_AWS_URL").with_help(
            "AWS redundant backup gateway URL (or set BRENWICK_AWS_URL env var)"))
        .with_arg(ArgDef::option("ollama_model").with_default("qwen2.5-coder:7b").with_help(
            "Ollama model name (default: qwen2.5-coder:7b)"))
        .with_arg(ArgDef::option("ollama_host").with_default(kDefaultOllamaHost).with_help(
            fmt::format("Ollama host (default: {})", kDefaultOllamaHost)))
        .with_arg(ArgDef::option("openai_url")
                      .with_env("OPENAI_BASE_URL")
                      .with_default(kDefaultOpenAiUrl)
                      .with_help("OpenAI-compatible API base URL"))
        .with_arg(ArgDef::option("openai_key").with_env("OPENAI_API_KEY").as_secret().with_help(
            "OpenAI-compatible API Key"))
        .with_arg(ArgDef::option("openai_model")
                      .with_short('m')
                      .with_long("model")
                      .with_hidden_alias("openai-model")
                      .with_env("BRENWICK_MODEL")
                      .with_default("brenwick-core")
                      .with_help("Model name for neural inference (Cloudflare, AWS, OpenAI, DeepSeek, Gemini, "
                                 "OpenRouter)"))
        .with_arg(ArgDef::flag("fix").with_help(
            "Non-interactive auto-fix: immediately run test suite and enter autonomous fix loop"))
        .with_arg(ArgDef::flag("loop").with_short('l').with_help(
            "Autonomous self-healing loop alias (test-diagnose-patch-verify until green)"))
        .with_arg(ArgDef::flag("quiet").with_short('q').with_help(
            "Suppress banner, progress spinners, and colors (clean piping for unix pipelines)"))
        .with_arg(ArgDef::flag("verbose").with_short('v').with_help("Verbose diagnostic output"))
        .with_arg(ArgDef::option("timeout").as_u64().with_default(default_text(120)).with_help(
            "Command execution timeout in seconds for tests and tools (default: 120s)"))
        .with_arg(ArgDef::option("max_iterations").as_u64().with_default(default_text(25)).with_help(
            "Max autonomous tool-call iterations before pausing or reporting failure"))
        .with_arg(ArgDef::option("workspace").with_default(".").with_help(
            "Target workspace directory (default: current directory)"))
        .with_arg(ArgDef::flag("auto_rollback").with_help(
            "Automatically rollback unsuccessful patches if tests remain failing (zero dirty diff)"))
        .with_arg(ArgDef::flag("dry_run").with_help(
            "Dry run mode: plan and preview repairs without modifying physical workspace files"))
        .with_arg(ArgDef::flag("commit").with_help("Automatically commit verified patch to git once tests pass"))
        .with_arg(ArgDef::option("branch").with_help(
            "Automatically create and switch to a new branch for the fix"))
        .with_arg(ArgDef::flag("pr").with_help(
            "Automatically deliver fix to GitHub: commit, push branch, and open Pull Request"))
        .with_arg(ArgDef::flag("no_symbolic").with_help(
            "Bypass Stage 1 Zero-LLM Symbolic APR and escalate straight to Kestrom"))
        .with_arg(ArgDef::option("test_cmd").with_short('t').with_help(
            "Custom test command to execute for verification (e.g. \"pytest tests/test_auth.py\" or \"cargo "
            "test --test integration\")"))
        .with_arg(ArgDef::flag("doctor").with_help(
            "Run diagnostic environment check (gateway connectivity, git status, compilers in PATH)"))
        .with_arg(ArgDef::flag("hunt").with_help(
            "Autonomously hunt for boundary defects, FSM hazards, and panic hazards across workspace"))
        .with_arg(ArgDef::flag("json").with_help(
            "Output results in structured JSON format (machine-to-machine / CI/CD)"))
        .with_arg(ArgDef::option("harvest_diff").with_value_name("DIFF_FILE").as_path().with_help(
            "Harvests unified diff streams from git patch files directly into Brenwick' persistent "
            "procedural brain"))
        .with_arg(ArgDef::flag("procedural_stats").with_help(
            "Displays procedural knowledge statistics (seed count, domains, memory footprint)"))
        .with_arg(ArgDef::optional_value("blast").with_help(
            "Scan repository blast radius (uncommitted diff or specified symbol), respecting .gitignore and "
            "excluding .env"))
        .with_arg(ArgDef::option("mode")
                      .with_possible_values({"auto", "supervised", "plan_first", "manual"})
                      .with_env("BRENWICK_MODE")
                      .with_default("auto")
                      .with_help("Autonomy execution policy: \"auto\", \"supervised\", \"plan_first\", or "
                                 "\"manual\""));
    def.about = "Brenwick \u2014 Autonomous Bug Remediation & SRE Agent";
    // Only the root is given a version. render_help adds the "-V, --version" row when this text is
    // not empty, so the help screens of the subcommands go without it.
    def.version = kVersion;
    // Returning the local by name lets it be moved or built in place; wrapping it in std::move
    // would only prevent the latter.
    return def;
}

}  // namespace brenwick
