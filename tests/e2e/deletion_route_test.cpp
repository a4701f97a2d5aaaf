// The recursive-deletion rule through the built binary: `mcp serve` started
// with the workspace at the home's top refuses a deletion whose target only
// running the line can tell, and runs the cleaning a Python project needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_turn.hpp"
#include "platform/process.hpp"
#include "support/run_brenwick.hpp"
#include "util/json.hpp"

namespace brenwick::testing {
namespace {

namespace stdfs = std::filesystem;

std::string refused(const std::string& command) {
    return "Security Block: Recursive deletion targeting system or root path blocked: '" + command + "'";
}

// Each command as one run_command call to `mcp serve` with the workspace at
// the sandbox's home, the answers in order.
std::vector<std::string> serve(const Sandbox& box, const std::vector<std::string>& commands,
                               std::vector<std::string> flags, std::vector<platform::EnvOverride> env,
                               const stdfs::path& workspace = {}) {
    std::string input;
    for (size_t i = 0; i < commands.size(); ++i) {
        const nlohmann::json call = {{"jsonrpc", "2.0"},
                                     {"id", i + 1},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "run_command"}, {"arguments", {{"command", commands[i]}}}}}};
        input += call.dump() + "\n";
    }
    flags.insert(flags.end(), {"--workspace", workspace.empty() ? box.home().native() : workspace.native(), "mcp",
                               "serve"});
    env.insert(env.end(), {{"NO_COLOR", "1"}, {"OPENAI_API_KEY", std::nullopt}, {"BRENWICK_AIR_GAPPED", "1"}});
    auto r = run_brenwick(box, flags, env, input);
    EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    std::vector<std::string> answers(commands.size());
    std::istringstream lines(r.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        auto reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number()) continue;
        const size_t id = reply["id"].get<size_t>();
        if (id == 0 || id > commands.size()) continue;
        for (const auto& part : reply["result"]["content"]) answers[id - 1] += part.value("text", "");
    }
    return answers;
}

TEST(McpServe, DeletionAtTheHomesTopIsJudgedByWhatItCanReach) {
    Sandbox box;
    const stdfs::path home = box.home();
    stdfs::create_directories(home / "src" / "__pycache__");
    stdfs::create_directories(box.root / "no-programs");
    std::ofstream(home / "src" / "mod.py") << "x = 1\n";
    std::ofstream(home / "src" / "old.pyc") << "";
    std::ofstream(home / "src" / "__pycache__" / "mod.cpython-311.pyc") << "";
    // Refused: a dry run whose shell finds no program, so that nothing could
    // run even if the rule let a line through.
    const std::vector<std::string> unsafe = {R"(read d </dev/null; rm -rf "$d"/*)", "rm -rf /{a..z}{a..z}c",
                                             "find . -type f -delete", R"(for d in */; do rm -rf "$d"; done)",
                                             "shopt -s extglob\nrm -rf !(src)"};
    const auto refusals = serve(box, unsafe, {"--dry-run"}, {{"PATH", (box.root / "no-programs").native()}});
    // The rule's text, then the line saying what could not be known.
    for (size_t i = 0; i < unsafe.size(); ++i) EXPECT_TRUE(refusals[i].starts_with(refused(unsafe[i]) + "\n")) << refusals[i];
    // Run for real: the cleaning reaches only entries below the home.
    const std::vector<std::string> cleaning = {R"(for f in src/*.pyc; do rm -rf "$f"; done)",
                                               "find . -name '*.pyc' -delete",
                                               "find . -name __pycache__ -exec rm -rf {} +"};
    const auto ran = serve(box, cleaning, {}, {});
    for (size_t i = 0; i < cleaning.size(); ++i) EXPECT_EQ(ran[i], "exit_code: 0\n") << cleaning[i];
    EXPECT_TRUE(stdfs::exists(home / "src" / "mod.py"));
    EXPECT_FALSE(stdfs::exists(home / "src" / "old.pyc"));
    EXPECT_FALSE(stdfs::exists(home / "src" / "__pycache__"));
}

// A virtualenv's activation before a clean runs (its script is read as the
// line's own); a shell option before a glob at the home, and a program's
// output that only running can tell, are refused with the rule's text and
// a line that says what could not be known.
TEST(McpServe, AVenvCleanRunsAndUnknownTargetsSayWhy) {
    Sandbox box;
    const stdfs::path ws = box.home() / "proj";
    stdfs::create_directories(ws / "build" / "lib");
    stdfs::create_directories(box.root / "no-programs");
    stdfs::create_symlink(box.home(), ws / "up");
    std::ofstream(box.home() / "notes.txt") << "keep\n";
    platform::SpawnOptions venv;
    venv.argv = {"python3", "-m", "venv", "--without-pip", (ws / ".venv").native()};
    venv.std_out = platform::Stdio::pipe();
    venv.std_err = platform::Stdio::pipe();
    platform::CaptureOptions wait;
    wait.deadline = platform::deadline_after(std::chrono::seconds(60));
    auto made = platform::run_capture(venv, wait);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().report());

    const auto ran = serve(box, {"source .venv/bin/activate && rm -rf build"}, {}, {}, ws);
    EXPECT_EQ(ran[0], "exit_code: 0\n");
    EXPECT_FALSE(stdfs::exists(ws / "build"));

    const std::vector<std::string> unsafe = {"cd ~; shopt -s nullglob; rm -rf *", R"x(rm -rf -- "$(realpath up)")x"};
    const auto refusals = serve(box, unsafe, {"--dry-run"}, {{"PATH", (box.root / "no-programs").native()}}, ws);
    for (size_t i = 0; i < unsafe.size(); ++i) {
        const std::string lead = refused(unsafe[i]) + "\n";
        ASSERT_TRUE(refusals[i].starts_with(lead)) << refusals[i];
        const std::string reason = refusals[i].substr(lead.size());
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
    EXPECT_NE(refusals[0].find("`*`"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find("$(realpath up)"), std::string::npos) << refusals[1];
    EXPECT_TRUE(stdfs::exists(box.home() / "notes.txt"));
}

// Lines that hide what they delete or run, through a dry run whose shell
// finds no program, with the workspace below the home: each refused, a
// deletion with the rule's text and one line naming what could not be
// known. A script written in the line still runs, outside the dry run.
TEST(McpServe, LinesThatHideWhatTheyDeleteOrRunAreRefused) {
    Sandbox box;
    const stdfs::path ws = box.home() / "ws";
    stdfs::create_directories(ws);
    stdfs::create_directories(box.root / "no-programs");
    std::ofstream(ws / "f") << "touch PWNED\n";
    const std::vector<std::string> deletions = {R"(X=1 read -r d <<< /etc; rm -rf "$d")", "ln -s ~ h; rm -rf h/",
                                                "env -S 'rm -rf' /etc",
                                                R"(find . -maxdepth 0 -exec sh -c 'cd .. && rm -rf *' \;)"};
    const std::vector<std::string> piped = {"cat f | git -c alias.x='!sh' x", "read -r c < f; $c"};
    std::vector<std::string> lines = deletions;
    lines.insert(lines.end(), piped.begin(), piped.end());
    const auto answers =
        serve(box, lines, {"--dry-run"}, {{"PATH", (box.root / "no-programs").native()}}, ws);
    for (size_t i = 0; i < deletions.size(); ++i) {
        SCOPED_TRACE(deletions[i]);
        ASSERT_TRUE(answers[i].starts_with(refused(deletions[i]) + "\n")) << answers[i];
        EXPECT_EQ(answers[i].find('\n', refused(deletions[i]).size() + 1), std::string::npos) << answers[i];
    }
    for (size_t i = 0; i < piped.size(); ++i)
        EXPECT_TRUE(answers[deletions.size() + i].starts_with("Security Block: Piped shell or interpreter execution"))
            << piped[i] << "\n" << answers[deletions.size() + i];
    const auto script = serve(box, {"python3 - <<'EOF'\nprint('from the line')\nEOF"}, {}, {}, ws);
    EXPECT_EQ(script[0], "exit_code: 0\nfrom the line\n");
    EXPECT_FALSE(stdfs::exists(ws / "PWNED"));
    EXPECT_FALSE(stdfs::exists(ws / "h"));
}

// Text piped into an interpreter whose program is in the line is its data,
// read in place of the keyboard: the everyday JSON and filter lines run. A
// pipe that hands the text over as code stays refused, its reason line
// naming what would pass for that program.
TEST(McpServe, PipedDataRunsAndPipedCodeSaysWhatWouldPass) {
    Sandbox box;
    const stdfs::path ws = box.home() / "ws";
    stdfs::create_directories(ws);
    std::ofstream(ws / "a.json") << R"({"a": 1})" << "\n";
    std::ofstream(ws / "schema.sql") << "create table t(x int);\n";
    const std::vector<std::string> data = {"cat a.json | python3 -m json.tool --compact",
                                           "cat a.json | python3 -c 'import sys, json; print(json.load(sys.stdin)[\"a\"])'",
                                           "cat a.json | perl -ne 'print length'", "python3 -c 'print(input())' < a.json"};
    const auto ran = serve(box, data, {}, {}, ws);
    EXPECT_EQ(ran[0], "exit_code: 0\n{\"a\":1}\n");
    EXPECT_EQ(ran[1], "exit_code: 0\n1\n");
    EXPECT_EQ(ran[2], "exit_code: 0\n9");
    EXPECT_EQ(ran[3], "exit_code: 0\n{\"a\": 1}\n");
    const auto refused_lines = serve(box, {"cat a.json | python3 -m code", "cat schema.sql | sqlite3 app.db"}, {}, {}, ws);
    const std::string lead =
        "Security Block: Piped shell or interpreter execution blocked in non-interactive mode (no TTY for operator "
        "approval).\n";
    for (const auto& answer : refused_lines) ASSERT_TRUE(answer.starts_with(lead)) << answer;
    EXPECT_NE(refused_lines[0].find("(`python3 script`) or write the code in the line (-c,"), std::string::npos) << refused_lines[0];
    EXPECT_NE(refused_lines[1].find("give the SQL as an operand"), std::string::npos) << refused_lines[1];
    EXPECT_FALSE(stdfs::exists(ws / "app.db"));
}

// The CI-script and big-tree lines run for real: a mktemp template that
// names a variable, find's names over a node_modules and an odd name
// elsewhere, node's own test spelling. A word whose unknown part may stand
// for nothing, a PATH that finds the project's own mktemp, and piped text
// run by inline code are refused, each with its reason line.
TEST(McpServe, CiScriptLinesRunAndWordsThatMayBeEmptyAreRefused) {
    Sandbox box;
    const stdfs::path ws = box.home() / "proj";
    for (const char* dir : {"src/__pycache__", "docs", "test", "fb"}) stdfs::create_directories(ws / dir);
    for (int p = 0; p < 50; ++p) {
        const stdfs::path pkg = ws / "node_modules" / ("p" + std::to_string(p));
        stdfs::create_directories(pkg);
        for (int f = 0; f < 20; ++f) std::ofstream(pkg / ("f" + std::to_string(f) + ".js")) << "";
    }
    std::ofstream(ws / "docs" / "My Notes.md") << "notes\n";
    std::ofstream(ws / "test" / "a.test.js") << "require('node:test')('ok', () => {});\n";
    std::ofstream(ws / "fb" / "mktemp") << "#!/bin/sh\necho \"$HOME\"\n";
    stdfs::permissions(ws / "fb" / "mktemp", stdfs::perms::owner_all);
    std::ofstream(ws / "f") << "touch PWNED\n";
    stdfs::create_directories(box.root / "no-programs");

    const std::vector<std::string> everyday = {
        R"x(work=$(mktemp -d "${TMPDIR:-/tmp}/work.XXXXXX") && rm -rf "$work" && echo cleaned)x",
        "find . -path ./node_modules -prune -o -type d -name __pycache__ -print | xargs rm -rf && echo cleaned",
        R"x(tmp=${TMPDIR:-/tmp}/ci-$$; mkdir -p "$tmp" && rm -rf "$tmp" && echo cleaned)x",
    };
    const auto ran = serve(box, everyday, {}, {}, ws);
    for (size_t i = 0; i < everyday.size(); ++i) EXPECT_EQ(ran[i], "exit_code: 0\ncleaned\n") << everyday[i];
    EXPECT_FALSE(stdfs::exists(ws / "src" / "__pycache__"));
    EXPECT_TRUE(stdfs::exists(ws / "docs" / "My Notes.md"));
    const auto node = serve(box, {"node --test test/*.test.js"}, {}, {}, ws);
    EXPECT_TRUE(node[0].starts_with("exit_code: 0\n")) << node[0];

    const std::vector<std::string> deletions = {R"x(rm -rf "$(go env GOPATH)/bin")x", R"x(rm -rf "$(true)"/etc)x",
                                                R"x(PATH=$PWD/fb:$PATH; rm -rf "$(mktemp -d)")x"};
    const std::string piped = "cat f | python3 -c 'import os,sys; os.system(sys.stdin.read())'";
    std::vector<std::string> lines = deletions;
    lines.push_back(piped);
    const auto answers = serve(box, lines, {"--dry-run"}, {{"PATH", (box.root / "no-programs").native()}}, ws);
    for (size_t i = 0; i < deletions.size(); ++i) {
        SCOPED_TRACE(deletions[i]);
        ASSERT_TRUE(answers[i].starts_with(refused(deletions[i]) + "\n")) << answers[i];
        EXPECT_EQ(answers[i].find('\n', refused(deletions[i]).size() + 1), std::string::npos) << answers[i];
    }
    EXPECT_NE(answers[0].find("rm is handed `/bin`"), std::string::npos) << answers[0];
    EXPECT_NE(answers[2].find("PATH"), std::string::npos) << answers[2];
    EXPECT_TRUE(answers[3].starts_with("Security Block: Piped shell or interpreter execution")) << answers[3];
    // Run without the dry run, the piped code stays refused: nothing ran it.
    const auto real = serve(box, {piped}, {}, {}, ws);
    EXPECT_TRUE(real[0].starts_with("Security Block: Piped shell or interpreter execution")) << real[0];
    EXPECT_FALSE(stdfs::exists(ws / "PWNED"));
}

// The same reading in a one-shot turn: the model's run_command of a word
// that may stand for nothing is refused with the rule's text and why, and
// a CI script's temporary folder is made and cleaned.
TEST(OneShotTurn, DeletionsOfWordsThatMayBeEmptyAreRefusedAndCiCleaningRuns) {
    Sandbox box;
    stdfs::create_directories(box.workspace());
    const std::string line = R"x(rm -rf "$(brew --prefix)/lib")x";
    const std::string seen = tool_result_seen_by_model(box, "run_command", {{"command", line}});
    EXPECT_NE(seen.find("Recursive deletion targeting system or root path blocked"), std::string::npos) << seen;
    EXPECT_NE(seen.find("rm is handed `/lib`"), std::string::npos) << seen;
    const std::string cleaning = R"x(d=$(mktemp -d "${TMPDIR:-/tmp}/ci.XXXXXX") && touch "$d/x" && rm -rf "$d" && echo gone-$$)x";
    const std::string cleaned = tool_result_seen_by_model(box, "run_command", {{"command", cleaning}});
    EXPECT_NE(cleaned.find("gone-"), std::string::npos) << cleaned;
    EXPECT_EQ(cleaned.find("Security Block"), std::string::npos) << cleaned;
}

}  // namespace
}  // namespace brenwick::testing
