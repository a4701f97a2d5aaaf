// Command lines that parse: each case states the whole expected record, so a
// field filled wrongly anywhere shows up.
#include <gtest/gtest.h>

#include <functional>

#include "cli/cli.hpp"
#include "cli/defaults.hpp"
#include "cli_test_support.hpp"

namespace brenwick {
namespace {

using testing::EnvGuard;
using testing::joined;
using testing::parse_ok;

Cli defaults() {
    Cli c;
    c.backend = "cloudflare";
    c.ollama_model = "qwen2.5-coder:7b";
    c.ollama_host = kDefaultOllamaHost;
    c.openai_url = kDefaultOpenAiUrl;
    c.openai_model = "brenwick-core";
    c.timeout = 120;
    c.max_iterations = 25;
    c.workspace = ".";
    c.mode = "auto";
    return c;
}

struct Case {
    std::vector<std::string> words;
    std::function<void(Cli&)> expect;  // applied to the defaults
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Cli expected = defaults();
        c.expect(expected);
        EXPECT_EQ(parse_ok(c.words), expected) << "brenwick " << joined(c.words);
    }
}

TEST(CliParse, NoArgumentsGiveTheDefaults) {
    EnvGuard env;
    Cli cli = parse_ok({});
    EXPECT_EQ(cli, defaults());
    EXPECT_FALSE(cli.command.has_value());
    EXPECT_FALSE(cli.blast.has_value());
    EXPECT_FALSE(cli.backend_explicit);
    EXPECT_FALSE(cli.model_explicit);
    EXPECT_EQ(std::string(kDefaultOllamaHost), "http://localhost:11434");
    EXPECT_EQ(std::string(kDefaultOpenAiUrl), "https://api.openai.com/v1");
}

TEST(CliParse, TopLevelOptions) {
    EnvGuard env;
    run_cases({
        {{"fix the login bug"}, [](Cli& c) { c.prompt = "fix the login bug"; }},
        {{"--cf-url", "https://gw"}, [](Cli& c) { c.cf_url = "https://gw"; }},
        {{"--gateway-url=https://gw"}, [](Cli& c) { c.cf_url = "https://gw"; }},
        {{"--cf-key", "k1", "--aws-url", "https://aws"},
         [](Cli& c) {
             c.cf_key = "k1";
             c.aws_url = "https://aws";
         }},
        {{"--openai-model", "gpt-x"}, [](Cli& c) { c.openai_model = "gpt-x"; c.model_given = true; }},
        {{"--model=gpt-x"}, [](Cli& c) { c.openai_model = "gpt-x"; c.model_given = true; }},
        {{"-m", "gpt-x"}, [](Cli& c) { c.openai_model = "gpt-x"; c.model_given = true; }},
        {{"-mgpt-x"}, [](Cli& c) { c.openai_model = "gpt-x"; c.model_given = true; }},
        {{"-m=gpt-x"}, [](Cli& c) { c.openai_model = "gpt-x"; c.model_given = true; }},
        {{"--model", ""}, [](Cli& c) { c.openai_model = ""; c.model_given = true; }},
        {{"--openai-url", "http://h/v1", "--openai-key", "sk"},
         [](Cli& c) {
             c.openai_url = "http://h/v1";
             c.openai_key = "sk";
             c.openai_key_given = true;
         }},
        {{"--ollama-model", "llama3", "--ollama-host", "http://box:1"},
         [](Cli& c) {
             c.ollama_model = "llama3";
             c.ollama_host = "http://box:1";
         }},
        {{"--backend", "openrouter", "--mode", "plan_first"},
         [](Cli& c) {
             c.backend = "openrouter";
             c.backend_given = true;
             c.mode = "plan_first";
         }},
        {{"-qv"},
         [](Cli& c) {
             c.quiet = true;
             c.verbose = true;
         }},
        {{"-lqmgpt"},
         [](Cli& c) {
             c.loop = true;
             c.quiet = true;
             c.openai_model = "gpt";
             c.model_given = true;
         }},
        {{"--timeout", "+30"}, [](Cli& c) { c.timeout = 30; }},
        {{"--timeout=0"}, [](Cli& c) { c.timeout = 0; }},
        {{"--max-iterations", "18446744073709551615"},
         [](Cli& c) { c.max_iterations = 18446744073709551615ULL; }},
        {{"--workspace", "/src/app", "-t", "make check"},
         [](Cli& c) {
             c.workspace = "/src/app";
             c.test_cmd = "make check";
         }},
        {{"--fix", "--auto-rollback", "--dry-run", "--commit", "--branch", "fix/x", "--pr", "--no-symbolic"},
         [](Cli& c) {
             c.fix = c.auto_rollback = c.dry_run = c.commit = c.pr = c.no_symbolic = true;
             c.branch = "fix/x";
         }},
        {{"--doctor", "--hunt", "--json", "--procedural-stats"},
         [](Cli& c) { c.doctor = c.hunt = c.json = c.procedural_stats = true; }},
        {{"--harvest-diff", "changes.diff"}, [](Cli& c) { c.harvest_diff = "changes.diff"; }},
        // A path is taken as the system gives it, valid UTF-8 or not.
        {{"--harvest-diff", "bad\xff.diff"}, [](Cli& c) { c.harvest_diff = std::filesystem::path("bad\xff.diff"); }},
        {{"--", "--help"}, [](Cli& c) { c.prompt = "--help"; }},
        {{"--", "fix"}, [](Cli& c) { c.prompt = "fix"; }},
        {{"-q", "--", "-x"},
         [](Cli& c) {
             c.quiet = true;
             c.prompt = "-x";
         }},
        {{"-"}, [](Cli& c) { c.prompt = "-"; }},
    });
}

TEST(CliParse, BlastTakesZeroOrOneValue) {
    EnvGuard env;
    run_cases({
        {{"--blast"}, [](Cli& c) { c.blast = ""; }},
        {{"--blast", "parse_config"}, [](Cli& c) { c.blast = "parse_config"; }},
        {{"--blast=parse_config"}, [](Cli& c) { c.blast = "parse_config"; }},
        {{"--blast", "--json"},
         [](Cli& c) {
             c.blast = "";
             c.json = true;
         }},
        // A subcommand word is never taken as the symbol.
        {{"--blast", "doctor"},
         [](Cli& c) {
             c.blast = "";
             c.command = cmd::Doctor{};
         }},
        // A prompt right after --blast becomes the symbol.
        {{"--blast", "hello", "world"},
         [](Cli& c) {
             c.blast = "hello";
             c.prompt = "world";
         }},
    });
}

TEST(CliParse, SubcommandWordSelectsTheSubcommand) {
    EnvGuard env;
    run_cases({
        {{"doctor"}, [](Cli& c) { c.command = cmd::Doctor{}; }},
        {{"setup"}, [](Cli& c) { c.command = cmd::Setup{}; }},
        {{"whoami"}, [](Cli& c) { c.command = cmd::Whoami{}; }},
        {{"--quiet", "hunt"},
         [](Cli& c) {
             c.quiet = true;
             c.command = cmd::Hunt{};
         }},
        // The same --json before and after the word are different arguments.
        {{"--json", "hunt"},
         [](Cli& c) {
             c.json = true;
             c.command = cmd::Hunt{std::nullopt, false};
         }},
        {{"hunt", "--json"}, [](Cli& c) { c.command = cmd::Hunt{std::nullopt, true}; }},
        {{"hunt", "src/"}, [](Cli& c) { c.command = cmd::Hunt{"src/", false}; }},
        // A subcommand may follow the prompt, as the usage line shows.
        {{"hello", "doctor"},
         [](Cli& c) {
             c.prompt = "hello";
             c.command = cmd::Doctor{};
         }},
        // Inside a subcommand, a subcommand word of the top level is plain text.
        {{"fix", "doctor"}, [](Cli& c) { c.command = cmd::Fix{"doctor", std::nullopt, false, std::nullopt}; }},
    });
}

TEST(CliParse, SubcommandArguments) {
    EnvGuard env;
    run_cases({
        {{"fix"}, [](Cli& c) { c.command = cmd::Fix{}; }},
        {{"--max-iterations", "7", "fix"},
         [](Cli& c) {
             c.max_iterations = 7;
             c.command = cmd::Fix{};
         }},
        {{"fix", "-n", "5", "-t", "cargo test"},
         [](Cli& c) { c.command = cmd::Fix{std::nullopt, "cargo test", false, 5}; }},
        {{"fix", "tests/auth", "--dry-run", "--max-iterations=3"},
         [](Cli& c) { c.command = cmd::Fix{"tests/auth", std::nullopt, true, 3}; }},
        {{"fix", "--dry-run", "tests/auth"},
         [](Cli& c) { c.command = cmd::Fix{"tests/auth", std::nullopt, true, std::nullopt}; }},
        {{"fix", "-tpytest"}, [](Cli& c) { c.command = cmd::Fix{std::nullopt, "pytest", false, std::nullopt}; }},
        {{"audit", "src", "--json"}, [](Cli& c) { c.command = cmd::Audit{"src", true}; }},
        {{"blast", "Parser::run"}, [](Cli& c) { c.command = cmd::Blast{"Parser::run", false}; }},
        {{"login"}, [](Cli& c) { c.command = cmd::Login{}; }},
        {{"login", "--gateway", "https://gw"}, [](Cli& c) { c.command = cmd::Login{"https://gw"}; }},
        {{"logout", "-y"}, [](Cli& c) { c.command = cmd::Logout{false, true}; }},
        {{"logout", "--all", "--yes"}, [](Cli& c) { c.command = cmd::Logout{true, true}; }},
        {{"update", "--check", "--force"}, [](Cli& c) { c.command = cmd::Update{true, true}; }},
        {{"guard", "--all", "--install", "--strict", "--warn-only", "--json"},
         [](Cli& c) { c.command = cmd::Guard{true, true, true, true, true}; }},
        {{"guard"}, [](Cli& c) { c.command = cmd::Guard{}; }},
        {{"prune"}, [](Cli& c) { c.command = cmd::Prune{150, false, false, false, false}; }},
        {{"prune", "-n", "0", "--no-redact", "--stats", "--keep-ansi", "--json"},
         [](Cli& c) { c.command = cmd::Prune{0, true, true, true, true}; }},
        {{"watch"}, [](Cli& c) { c.command = cmd::Watch{std::nullopt, 400, 250, false, false, false}; }},
        {{"watch", "--interval-ms", "0", "--debounce-ms", "+10", "--once", "--offline", "-y", "-t", "npm test"},
         [](Cli& c) { c.command = cmd::Watch{"npm test", 0, 10, true, true, true}; }},
        {{"init"}, [](Cli& c) { c.command = cmd::Init{}; }},
        {{"init", "-o", "docs/AGENTS.md", "--force", "--stdout", "--json"},
         [](Cli& c) { c.command = cmd::Init{true, true, "docs/AGENTS.md", true}; }},
        {{"review", "main", "--json"}, [](Cli& c) { c.command = cmd::Review{"main", false, true}; }},
        {{"review", "--fail-on-high"}, [](Cli& c) { c.command = cmd::Review{std::nullopt, true, false}; }},
    });
}

TEST(CliParse, KnowledgeSubcommands) {
    EnvGuard env;
    auto knowledge = [](KnowledgeCommand k) { return CliCommand(cmd::Knowledge{std::move(k)}); };
    run_cases({
        {{"knowledge", "export", "--out", "seeds.kpack"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Export{"seeds.kpack", std::nullopt, 500}); }},
        {{"knowledge", "export", "--out", "s.kpack", "--topic", "auth", "--limit", "0"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Export{"s.kpack", "auth", 0}); }},
        {{"knowledge", "export", "--limit=3", "--out=s.kpack"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Export{"s.kpack", std::nullopt, 3}); }},
        {{"knowledge", "import", "--in", "s.kpack"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Import{"s.kpack"}); }},
        {{"knowledge", "search", "null deref"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Search{"null deref", 10}); }},
        {{"knowledge", "search", "--limit", "3", "deref"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Search{"deref", 3}); }},
        {{"knowledge", "sync"}, [&](Cli& c) { c.command = knowledge(knowledge_cmd::Sync{kDefaultGatewayUrl}); }},
        {{"knowledge", "sync", "--gateway", "https://gw"},
         [&](Cli& c) { c.command = knowledge(knowledge_cmd::Sync{"https://gw"}); }},
    });
}

TEST(CliParse, McpSubcommands) {
    EnvGuard env;
    auto mcp = [](McpCommand m) { return CliCommand(cmd::Mcp{std::move(m)}); };
    run_cases({
        {{"mcp"}, [](Cli& c) { c.command = cmd::Mcp{}; }},
        {{"mcp", "list"}, [&](Cli& c) { c.command = mcp(mcp_cmd::List{false}); }},
        {{"mcp", "list", "--json"}, [&](Cli& c) { c.command = mcp(mcp_cmd::List{true}); }},
        {{"mcp", "add", "pg"}, [&](Cli& c) { c.command = mcp(mcp_cmd::Add{"pg", std::nullopt, std::nullopt, false, {}}); }},
        {{"mcp", "add", "pg", "--", "npx", "-y", "@scope/server-postgres"},
         [&](Cli& c) {
             c.command = mcp(mcp_cmd::Add{"pg", std::nullopt, std::nullopt, false, {"npx", "-y", "@scope/server-postgres"}});
         }},
        // After the double dash even the subcommand's own option names are command words.
        {{"mcp", "add", "x", "--global", "--", "srv", "--global", "--", "-h"},
         [&](Cli& c) {
             c.command = mcp(mcp_cmd::Add{"x", std::nullopt, std::nullopt, true, {"srv", "--global", "--", "-h"}});
         }},
        {{"mcp", "add", "--preset", "github", "gh", "--url", "https://mcp"},
         [&](Cli& c) { c.command = mcp(mcp_cmd::Add{"gh", "github", "https://mcp", false, {}}); }},
        {{"mcp", "remove", "pg", "--global"}, [&](Cli& c) { c.command = mcp(mcp_cmd::Remove{"pg", true}); }},
        {{"mcp", "create", "tools"},
         [&](Cli& c) { c.command = mcp(mcp_cmd::Create{"tools", "python", false, std::nullopt}); }},
        {{"mcp", "init", "tools"},
         [&](Cli& c) { c.command = mcp(mcp_cmd::Create{"tools", "python", false, std::nullopt}); }},
        {{"mcp", "init", "--lang", "rust", "tools", "--global", "--dir", "srv/"},
         [&](Cli& c) { c.command = mcp(mcp_cmd::Create{"tools", "rust", true, "srv/"}); }},
        {{"mcp", "serve"}, [&](Cli& c) { c.command = mcp(mcp_cmd::Serve{false}); }},
        {{"mcp", "serve", "--read-only"}, [&](Cli& c) { c.command = mcp(mcp_cmd::Serve{true}); }},
    });
}

TEST(CliParse, EnvironmentFallbacks) {
    EnvGuard env;
    env.set("BRENWICK_MODEL", "gpt-4o");
    env.set("BRENWICK_MODE", "plan_first");
    env.set("BRENWICK_GATEWAY_URL", "https://env-gw");
    env.set("BRENWICK_CF_KEY", "cf-secret");
    env.set("BRENWICK_AWS_URL", "https://env-aws");
    env.set("OPENAI_BASE_URL", "https://env-openai/v1");
    env.set("OPENAI_API_KEY", "sk-env");
    run_cases({
        {{},
         [](Cli& c) {
             c.openai_model = "gpt-4o";
             c.mode = "plan_first";
             c.cf_url = "https://env-gw";
             c.cf_key = "cf-secret";
             c.aws_url = "https://env-aws";
             c.openai_url = "https://env-openai/v1";
             c.openai_key = "sk-env";
         }},
        // The command line wins over the variable.
        {{"-m", "cli-model", "--mode", "manual", "--cf-url", "https://cli-gw"},
         [](Cli& c) {
             c.openai_model = "cli-model";
             c.model_given = true;
             c.mode = "manual";
             c.cf_url = "https://cli-gw";
             c.cf_key = "cf-secret";
             c.aws_url = "https://env-aws";
             c.openai_url = "https://env-openai/v1";
             c.openai_key = "sk-env";
         }},
    });
}

TEST(CliParse, EnvironmentFallbackForLoginButNotForSync) {
    EnvGuard env;
    env.set("BRENWICK_GATEWAY_URL", "https://env-gw");
    EXPECT_EQ(parse_ok({"login"}).command, CliCommand(cmd::Login{"https://env-gw"}));
    EXPECT_EQ(parse_ok({"login", "--gateway", "https://cli"}).command, CliCommand(cmd::Login{"https://cli"}));
    EXPECT_EQ(parse_ok({"knowledge", "sync"}).command,
              CliCommand(cmd::Knowledge{knowledge_cmd::Sync{kDefaultGatewayUrl}}));
}

TEST(CliParse, EmptyEnvironmentValueCountsAsSet) {
    EnvGuard env;
    env.set("BRENWICK_MODEL", "");
    EXPECT_EQ(parse_ok({}).openai_model, "");
}

TEST(CliParse, InvalidEnvironmentModeIsCheckedOnlyWhenTheOptionIsAbsent) {
    EnvGuard env;
    env.set("BRENWICK_MODE", "yolo");
    CliExit exit = testing::parse_exit({});
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::Stderr);
    EXPECT_TRUE(exit.text.starts_with("error: invalid value 'yolo' for '--mode <MODE>'\n"
                                      "  [possible values: auto, supervised, plan_first, manual]\n"))
        << exit.text;
    EXPECT_EQ(testing::parse_exit({"doctor"}).exit_code, 2);
    EXPECT_EQ(parse_ok({"--mode", "supervised"}).mode, "supervised");
    // Help is answered before the fallbacks are applied.
    EXPECT_EQ(testing::parse_exit({"--help"}).exit_code, 0);
}

TEST(CliParse, MatchesTellTheValueSource) {
    EnvGuard env;
    env.set("BRENWICK_MODEL", "gpt-4o");
    auto argument_from_command_line = [](const std::vector<std::string>& argv,
                                         const std::string& id) -> std::optional<bool> {
        auto matches = parse_matches(build_cli_command(), argv);
        if (!matches) return std::nullopt;
        return matches->value_source(id) == ValueSource::CommandLine;
    };
    EXPECT_EQ(argument_from_command_line({"brenwick", "--backend", "aws"}, "backend"), true);
    EXPECT_EQ(argument_from_command_line({"brenwick", "--backend", "cloudflare"}, "backend"), true);
    EXPECT_EQ(argument_from_command_line({"brenwick"}, "backend"), false);
    EXPECT_EQ(argument_from_command_line({"brenwick"}, "openai_model"), false);
    EXPECT_EQ(argument_from_command_line({"brenwick", "--openai-model", "x"}, "openai_model"), true);
    EXPECT_EQ(argument_from_command_line({"brenwick", "--bogus"}, "backend"), std::nullopt);
}

TEST(CliMatching, SubcommandWordsFollowTheDefinition) {
    // The records name their words; the definition must declare the same
    // words in the same order, or help and matching drift apart.
    EnvGuard env;
    const CommandDef def = build_cli_command();
    auto names_of = [](const CommandDef& d) {
        std::vector<std::string_view> names;
        for (const auto& sub : d.subcommands) names.emplace_back(sub.name);
        return names;
    };
    auto words_of = [](const auto& words) { return std::vector<std::string_view>(words.begin(), words.end()); };
    EXPECT_EQ(names_of(def), words_of(kCommandWords<CliCommand>));
    EXPECT_EQ(names_of(*def.find_subcommand("knowledge")), words_of(kCommandWords<KnowledgeCommand>));
    EXPECT_EQ(names_of(*def.find_subcommand("mcp")), words_of(kCommandWords<McpCommand>));
    EXPECT_EQ(command_word(CliCommand{cmd::Review{}}), "review");
    EXPECT_EQ(command_word(CliCommand{cmd::Setup{}}), "setup");
}

TEST(CliDefinition, DefaultTextRendersEveryNumber) {
    for (std::uint64_t n : {0ULL, 10ULL, 25ULL, 120ULL, 400ULL, 401ULL, 18446744073709551615ULL}) {
        EXPECT_EQ(default_text(n), std::to_string(n));
    }
}

TEST(CliMatching, McpSubcommandNames) {
    for (const char* w : {"add", "list", "serve", "remove", "create"}) EXPECT_TRUE(is_mcp_subcommand_name(w)) << w;
    for (const char* w : {"", "init", "Add", "help", "add ", "lists"}) EXPECT_FALSE(is_mcp_subcommand_name(w)) << w;
}

TEST(CliMatching, MissingValuesAreReportedWithTheArgumentIdentifier) {
    // A parse result that lacks what the definition always supplies: the
    // matching must refuse it rather than invent a value.
    ArgMatches empty;
    auto r = cli_from_matches(std::move(empty));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, MatchErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message, "the following required argument was not provided: backend");
}

TEST(CliMatching, KnowledgeWithoutNestedSubcommandIsAnError) {
    ArgMatches top;
    top.set_subcommand("knowledge", ArgMatches{});
    auto r = cli_from_matches(std::move(top));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, MatchErrorKind::MissingSubcommand);
    EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

    ArgMatches knowledge;
    knowledge.set_subcommand("purge", ArgMatches{});
    ArgMatches top2;
    top2.set_subcommand("knowledge", std::move(knowledge));
    auto r2 = cli_from_matches(std::move(top2));
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind, MatchErrorKind::UnrecognizedSubcommand);
    EXPECT_EQ(r2.error().message, "the subcommand 'purge' wasn't recognized");
}

TEST(CliMatching, UnknownSubcommandNameLeavesCommandEmptyAndMcpAloneIsNoError) {
    EnvGuard env;
    auto matches = parse_matches(build_cli_command(), {"brenwick"});
    ASSERT_TRUE(matches.has_value());
    matches->set_subcommand("not-a-command", ArgMatches{});
    auto r = cli_from_matches(std::move(*matches));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->command.has_value());
}

}  // namespace
}  // namespace brenwick
