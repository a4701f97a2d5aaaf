// Mutating-command classification and the run_command classifiers.
#include <gtest/gtest.h>

#include <string>

#include "security/command_class.hpp"
#include "security/mutating.hpp"

namespace brenwick::security {
namespace {

TEST(MutatingCommand, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"echo hi > out.txt", true},
        {"ls 2>/dev/null", true},
        {"make 2>&1", true},
        {"echo \"a > b\"", false},
        {"git status", false},
        {"git log", false},
        {"git commit -m 'x > y'", true},
        {"npm run build", false},
        {"yarn", false},
        {"npm i", true},
        {"npm ci", true},
        {"pnpm add left-pad", true},
        {"sudo rm -rf build", true},
        {"env FOO=1 git push", true},
        {"FOO=bar /usr/bin/rm x", true},
        {"C:\\Windows\\System32\\cmd.exe", false},
        {"git.exe push", false},
        {"ls && rm x", true},
        {"(cd sub; rm x)", true},
        {"cat a | tee b", true},
        {"'rm' x", false},
        {"echo $(rm x)", true},
        {"sed -n 5p file", false},
        {"sed -i.bak s/a/b/ file", true},
        {"sed s/a/b/ file -i", true},
        {"GIT PUSH", true},
        {"echo \"unclosed ; rm x", false},
        {"cargo build", true},
        {"cargo test", false},
        {"pip install requests", true},
        {"uv sync", true},
        // Leading options and wrappers never hide a mutating command.
        {"git -C repo commit -m x", true},
        {"git -c user.name=x --no-pager push", true},
        {"git -C repo log", false},
        {"sudo -u admin rm file", true},
        {"sudo -S rm file", true},
        {"doas -u root chmod 600 f", true},
        {"nice -n 10 rm x", true},
        {"timeout -s KILL 30 rm x", true},
        {"xargs -n 1 rm < list", true},
        {"env -u HOME touch f", true},
        {"npm --prefix web install", true},
        {"yarn --cwd web add x", true},
        {"pnpm -w add x", true},
        {"npm -w pkg run lint", false},
        {"cargo +nightly build", true},
        {"python3 -m pip install x", true},
        {"python3 -m pytest", false},
        // Command strings, eval and substitutions are looked into.
        {"bash -c 'rm -rf build'", true},
        {"sh -c \"git push\"", true},
        {"bash -c 'ls -la'", false},
        {"eval 'rm x'", true},
        {"echo \"$(touch x)\"", true},
        {"echo `rm x`", true},
        {"sudo bash -lc 'npm publish'", true},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_mutating_command(cmd), expected);
    }
}

TEST(MutatingCommand, StripQuotedSegments) {
    EXPECT_EQ(strip_quoted_segments("a \"b c\" d 'e \"f' g `h 'i` j"), "a  d  g  j");
    EXPECT_EQ(strip_quoted_segments("a 'unclosed b c"), "a ");
}

TEST(CommandClassifiers, TestCommands) {
    const std::pair<std::string, bool> cases[] = {
        {"FOO=1 cargo test -p core", true},
        {"npx jest", true},
        {"npm test", true},
        {"npm run test:unit", true},
        {"yarn run vitest", true},
        {"pnpm exec vitest run", true},
        {"python -m pytest -q", true},
        {"C:/Py/python.EXE -m unittest", true},
        {"timeout 60 go test ./...", true},
        {"cd x && go test -run 'A B' ./...", true},
        {"cargo build", false},
        {"npm run build", false},
        {"python -m pip install x", false},
        {"make -j4 test", false},
        {"nice -n 5 cargo test", false},
        {"go -C dir test", true},  // -c takes a value
        {"cargo -p core test", true},
        {"  Cargo Test --lib", true},
        {"node --test", true},
        {"npx mocha", true},
        {"tox -e py311", true},
        {"flutter test", true},
        {"dart test", true},
        // A test word that runs no test runner: the turn's receipt must not
        // take any of these for a passing test run.
        {"pip install pytest", false},
        {"mkdir test_data", false},
        {"rm -rf test_output", false},
        {"git commit -m \"fix jest config\"", false},
        {"cat tests/test_api.py", false},
        {"grep pytest setup.cfg", false},
        {"echo npm test", false},
        {"./scripts/test", false},
        {"test -f app.py", false},
        {"node app.js", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd), expected);
    }
}

TEST(CommandClassifiers, DevServers) {
    const std::pair<std::string, bool> cases[] = {
        {"cd web && npm run dev", true},
        {"npm run dev -- --help", false},
        {"vite build", false},
        {"vite --version", false},
        {"npm test", false},
        {"vite --port 3000", true},
        {"python3 -m http.server 8000", true},
        {"uvicorn app:app --reload", true},
        {"flask run", true},
        {"next build", false},
        {"bun run dev:api", true},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_dev_server_command(cmd), expected);
    }
}

TEST(CommandClassifiers, ReadOnlyPipelines) {
    const std::pair<std::string, bool> cases[] = {
        {"cat a.txt | grep foo", true},
        {"git log --oneline | head -n 5", true},
        {"tar -tzf x.tgz", true},
        {"tar --list -f x.tar", true},
        {"docker compose ps", true},
        {"unzip -l a.zip", true},
        {"/usr/bin/env", true},
        {"git push", false},
        {"tar -xzf x.tgz", false},
        {"tar -tf x.tar --extract", false},
        {"tar", false},
        {"sed -i s/a/b/ f", false},
        {"awk --in-place x f", false},
        {"sort x > y", false},
        {"echo $(id)", false},
        {"LS", false},
        {"env", false},
        {"a || b", false},
        {"ls |", false},
        {"cat f | sudo bash", false},
        {"ls 'a|b'", true},
        {"unzip a.zip", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_read_only_command(cmd), expected);
    }
}

TEST(CommandClassifiers, WordHelpers) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(tokenize_command_line("a 'b c' \"d\\\"e\" x\\ y && f | g; h\ni & j || k"),
              (std::vector<Words>{{"a", "b c", "d\"e", "x y"}, {"f"}, {"g"}, {"h"}, {"i", "&", "j"}, {"k"}}));
    EXPECT_EQ(tokenize_command_line("  ;; '' "), std::vector<Words>{});

    auto r = resolve_program_and_args({"A=1", "env", "npx", "pnpm", "dlx", "Vitest.CMD", "run"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "vitest");
    EXPECT_EQ(r->second, Words{"run"});
    EXPECT_FALSE(resolve_program_and_args({"sudo", "nohup"}));
    EXPECT_EQ(first_positional_argument({"--port", "3000", "-x", "Serve"}), std::optional<std::string>("serve"));
    EXPECT_EQ(first_positional_argument({"-p"}), std::nullopt);

    auto words = effective_command_words("env -i A=1 time -p make all");
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), (Words{"make", "all"}));
    EXPECT_TRUE(effective_command_words("env -i").empty());

    EXPECT_EQ(first_command_word("FOO=1 BAR=2 python x.py"), std::optional<std::string_view>("python"));
    EXPECT_EQ(first_command_word("--opt=1 run"), std::optional<std::string_view>("--opt=1"));
    EXPECT_EQ(first_command_word("\"a b\"=c d"), std::optional<std::string_view>("\"a b\"=c"));
    EXPECT_EQ(first_command_word("  A=1  "), std::nullopt);

    auto split = split_last_pipe("a | b | c");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "a | b");
    EXPECT_EQ(split->second, "c");
    EXPECT_FALSE(split_last_pipe("a |"));
    EXPECT_FALSE(split_last_pipe("echo \"|\""));
    EXPECT_FALSE(split_last_pipe("a && b | c"));

    for (const char* yes : {"ls; pwd", "echo \"$(date)\"", "echo `date`", "a > b", "echo \"open"}) {
        EXPECT_TRUE(has_command_substitution(yes)) << yes;
    }
    for (const char* no : {"echo '$(date)'", "a | b", "a & b", "a < b"}) {
        EXPECT_FALSE(has_command_substitution(no)) << no;
    }
}

}  // namespace
}  // namespace brenwick::security
