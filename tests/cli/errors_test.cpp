// Usage errors: message, usage line of the command concerned, stream and exit
// code; and secrets that must never be echoed.
#include <gtest/gtest.h>


#include "cli/cli.hpp"
#include "cli_test_support.hpp"

namespace brenwick {
namespace {

using testing::EnvGuard;
using testing::joined;
using testing::parse_exit;

constexpr const char* kTopUsage = "brenwick [OPTIONS] [PROMPT] [COMMAND]";

struct ErrorCase {
    std::vector<std::string> words;
    std::string message;  // everything after "error: " up to the first blank line
    std::string usage;
};

void expect_usage_error(const ErrorCase& c) {
    CliExit exit = parse_exit(c.words);
    SCOPED_TRACE("brenwick " + joined(c.words) + "\n" + exit.text);
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::Stderr);
    EXPECT_TRUE(exit.text.starts_with("error: " + c.message + "\n\n"));
    EXPECT_TRUE(exit.text.ends_with("\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n"));
}

TEST(CliErrors, UsageErrorsNameTheProblemAndTheUsage) {
    EnvGuard env;
    const std::vector<ErrorCase> cases = {
        {{"two", "words"}, "unexpected argument 'words' found", kTopUsage},
        {{"--", "a", "b"}, "unexpected argument 'b' found", kTopUsage},
        {{"--quiet", "--quiet"}, "the argument '--quiet' cannot be used multiple times", kTopUsage},
        {{"-qq"}, "the argument '--quiet' cannot be used multiple times", kTopUsage},
        {{"-q", "-vq"}, "the argument '--quiet' cannot be used multiple times", kTopUsage},
        {{"--model", "a", "--openai-model", "b"},
         "the argument '--model <OPENAI_MODEL>' cannot be used multiple times", kTopUsage},
        {{"--blast", "--blast"}, "the argument '--blast [<BLAST>]' cannot be used multiple times", kTopUsage},
        {{"--timeout"}, "a value is required for '--timeout <TIMEOUT>' but none was supplied", kTopUsage},
        {{"-m"}, "a value is required for '--model <OPENAI_MODEL>' but none was supplied", kTopUsage},
        {{"--model", "--quiet"}, "a value is required for '--model <OPENAI_MODEL>' but none was supplied",
         kTopUsage},
        {{"--timeout", "abc"}, "invalid value 'abc' for '--timeout <TIMEOUT>': invalid digit found in string",
         kTopUsage},
        {{"--timeout=-1"}, "invalid value '-1' for '--timeout <TIMEOUT>': invalid digit found in string", kTopUsage},
        {{"--timeout="}, "invalid value '' for '--timeout <TIMEOUT>': cannot parse integer from empty string",
         kTopUsage},
        {{"--max-iterations", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--max-iterations <MAX_ITERATIONS>': number too large to fit in "
         "target type",
         kTopUsage},
        {{"--backend", "azure"},
         "invalid value 'azure' for '--backend <BACKEND>'\n"
         "  [possible values: cloudflare, aws, ollama, openai, deepseek, gemini, openrouter]",
         kTopUsage},
        {{"--quiet=yes"}, "unexpected value 'yes' for '--quiet' found; no more were expected", kTopUsage},
        {{"--help=1"}, "unexpected value '1' for '--help' found; no more were expected", kTopUsage},
        {{"hunt", "--quiet"}, "unexpected argument '--quiet' found", "brenwick hunt [OPTIONS] [TARGET]"},
        {{"fix", "--version"}, "unexpected argument '--version' found", "brenwick fix [OPTIONS] [TARGET]"},
        {{"fix", "a", "b"}, "unexpected argument 'b' found", "brenwick fix [OPTIONS] [TARGET]"},
        {{"fix", "-n", "-5"}, "a value is required for '--max-iterations <MAX_ITERATIONS>' but none was supplied",
         "brenwick fix [OPTIONS] [TARGET]"},
        {{"review", "--branch", "main"}, "unexpected argument '--branch' found", "brenwick review [OPTIONS] [BRANCH]"},
        {{"watch", "--interval-ms=-5"},
         "invalid value '-5' for '--interval-ms <INTERVAL_MS>': invalid digit found in string",
         "brenwick watch [OPTIONS]"},
        {{"watch", "--interval-ms", "soon"},
         "invalid value 'soon' for '--interval-ms <INTERVAL_MS>': invalid digit found in string",
         "brenwick watch [OPTIONS]"},
        {{"whoami", "extra"}, "unexpected argument 'extra' found", "brenwick whoami"},
        {{"knowledge", "purge"}, "unrecognized subcommand 'purge'", "brenwick knowledge <COMMAND>"},
        {{"knowledge", "--quiet"}, "unexpected argument '--quiet' found", "brenwick knowledge <COMMAND>"},
        {{"knowledge", "export"}, "the following required arguments were not provided:\n  --out <OUT>",
         "brenwick knowledge export [OPTIONS] --out <OUT>"},
        {{"knowledge", "import", "seeds.kpack"}, "unexpected argument 'seeds.kpack' found",
         "brenwick knowledge import --in <INPUT>"},
        {{"knowledge", "search"}, "the following required arguments were not provided:\n  <QUERY>",
         "brenwick knowledge search [OPTIONS] <QUERY>"},
        {{"knowledge", "search", "a", "b"}, "unexpected argument 'b' found",
         "brenwick knowledge search [OPTIONS] <QUERY>"},
        {{"knowledge", "export", "--out", "x", "--limit", "ten"},
         "invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string",
         "brenwick knowledge export [OPTIONS] --out <OUT>"},
        {{"knowledge", "--"},
         "'brenwick knowledge' requires a subcommand but one was not provided\n"
         "  [subcommands: export, import, search, sync, help]",
         "brenwick knowledge <COMMAND>"},
        {{"mcp", "add"}, "the following required arguments were not provided:\n  <NAME>",
         "brenwick mcp add [OPTIONS] <NAME> [-- <COMMAND>...]"},
        {{"mcp", "add", "--", "npx"}, "the following required arguments were not provided:\n  <NAME>",
         "brenwick mcp add [OPTIONS] <NAME> [-- <COMMAND>...]"},
        {{"mcp", "add", "pg", "npx"}, "unexpected argument 'npx' found",
         "brenwick mcp add [OPTIONS] <NAME> [-- <COMMAND>...]"},
        {{"mcp", "remove"}, "the following required arguments were not provided:\n  <NAME>",
         "brenwick mcp remove [OPTIONS] <NAME>"},
        {{"mcp", "bogus"}, "unrecognized subcommand 'bogus'", "brenwick mcp [COMMAND]"},
        {{"help", "bogus"}, "unrecognized subcommand 'bogus'", kTopUsage},
        {{"help", "fix", "extra"}, "unrecognized subcommand 'extra'", kTopUsage},
        {{"\xff"}, "invalid UTF-8 was detected in one or more arguments", kTopUsage},
        {{"--model", "bad\xff"}, "invalid UTF-8 was detected in one or more arguments", kTopUsage},
        {{"mcp", "add", "x", "--", "ok", "bad\xff"}, "invalid UTF-8 was detected in one or more arguments",
         "brenwick mcp add [OPTIONS] <NAME> [-- <COMMAND>...]"},
    };
    for (const auto& c : cases) expect_usage_error(c);
}

TEST(CliErrors, FirstRequestOrErrorFromTheLeftWins) {
    EnvGuard env;
    CliExit version = parse_exit({"--version", "--bogus"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.text, "brenwick 1.3.0\n");
    CliExit error = parse_exit({"--bogus", "--version"});
    EXPECT_EQ(error.exit_code, 2);
    EXPECT_TRUE(error.text.starts_with("error: unexpected argument '--bogus' found\n")) << error.text;
    // Missing required arguments are checked only after the words are read.
    EXPECT_EQ(parse_exit({"knowledge", "export", "--help"}).exit_code, 0);
}

TEST(CliErrors, ExactReportsWithTips) {
    EnvGuard env;
    EXPECT_EQ(parse_exit({"-x"}).text,
              "error: unexpected argument '-x' found\n"
              "\n"
              "  tip: to pass '-x' as a value, use '-- -x'\n"
              "\n"
              "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(parse_exit({"--quite"}).text,
              "error: unexpected argument '--quite' found\n"
              "\n"
              "  tip: a similar argument exists: '--quiet'\n"
              "\n"
              "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(parse_exit({"--mode", "Auto"}).text,
              "error: invalid value 'Auto' for '--mode <MODE>'\n"
              "  [possible values: auto, supervised, plan_first, manual]\n"
              "\n"
              "  tip: a similar value exists: 'auto'\n"
              "\n"
              "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
    // A top-level option after the subcommand word: say where it belongs.
    EXPECT_EQ(parse_exit({"fix", "--quiet"}).text,
              "error: unexpected argument '--quiet' found\n"
              "\n"
              "  tip: '--quiet' is an option of 'brenwick': give it before 'fix'\n"
              "\n"
              "Usage: brenwick fix [OPTIONS] [TARGET]\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(parse_exit({"--timeout", "-1"}).text,
              "error: a value is required for '--timeout <TIMEOUT>' but none was supplied\n"
              "\n"
              "  tip: to pass '-1' as a value, use '--timeout=-1'\n"
              "\n"
              "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(parse_exit({"knowledge", "exprot"}).text,
              "error: unrecognized subcommand 'exprot'\n"
              "\n"
              "  tip: a similar subcommand exists: 'export'\n"
              "\n"
              "Usage: brenwick knowledge <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(CliErrors, SecretsAreNeverEchoed) {
    EnvGuard env;
    env.set("OPENAI_API_KEY", "sk-live-ENVKEY");
    env.set("BRENWICK_CF_KEY", "cf-live-ENVKEY");

    // A key that begins with a dash is refused without repeating it.
    CliExit dash_key = parse_exit({"--cf-key", "-sk-live-CLIKEY"});
    EXPECT_EQ(dash_key.exit_code, 2);
    EXPECT_EQ(dash_key.text.find("CLIKEY"), std::string::npos) << dash_key.text;
    EXPECT_NE(dash_key.text.find("use '--cf-key=<CF_KEY>'"), std::string::npos) << dash_key.text;

    CliExit dash_openai = parse_exit({"--openai-key", "-sk-live-CLIKEY"});
    EXPECT_EQ(dash_openai.text.find("CLIKEY"), std::string::npos) << dash_openai.text;

    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--help"}, {"a", "b"}, {"--cf-key", "x", "--cf-key", "y"}, {"--openai-key"}, {"--mode", "x"}}) {
        CliExit exit = parse_exit(words);
        EXPECT_EQ(exit.text.find("ENVKEY"), std::string::npos) << joined(words) << "\n" << exit.text;
    }
}

TEST(CliErrors, MatchingErrorsAreUsageErrors) {
    // A definition whose `fix` lacks an argument the record needs: the
    // matching error is reported like a usage error.
    EnvGuard env;
    CommandDef def = build_cli_command();
    for (auto& sub : def.subcommands) {
        if (sub.name == "prune") std::erase_if(sub.args, [](const ArgDef& a) { return a.id == "max_lines"; });
    }
    ParseOutcome outcome = parse_args(def, {"brenwick", "prune"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const CliExit& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::Stderr);
    EXPECT_EQ(exit.text,
              "error: the following required argument was not provided: max_lines\n"
              "\n"
              "Usage: brenwick [OPTIONS] [PROMPT] [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(CliEntry, ParseCommandLineReturnsTheOutcomeWithoutEndingTheProcess) {
    EnvGuard env;
    std::string p = "brenwick", v = "--version", bad = "--bogus", prompt = "hello";
    char* version_argv[] = {p.data(), v.data(), nullptr};
    EXPECT_EQ(std::get<CliExit>(parse_command_line(2, version_argv)),
              (CliExit{"brenwick 1.3.0\n", CliExit::Stream::Stdout, 0}));

    char* bad_argv[] = {p.data(), bad.data(), nullptr};
    const CliExit refused = std::get<CliExit>(parse_command_line(2, bad_argv));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.text.starts_with("error: unexpected argument '--bogus' found")) << refused.text;

    char* ok_argv[] = {p.data(), prompt.data(), nullptr};
    EXPECT_EQ(std::get<Cli>(parse_command_line(2, ok_argv)).prompt, "hello");
}

}  // namespace
}  // namespace brenwick
