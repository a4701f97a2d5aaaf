// run_command under a dry run: only what the reading shows to read runs;
// every other line comes back as the dry-run notice and the tree is left
// byte for byte as it was.
#include <cstdlib>
#include <map>

#include "dispatcher/fixture.hpp"
#include "support/interpreters.hpp"
#include "util/text.hpp"

namespace brenwick::dispatcher::testing {
namespace {

using ::brenwick::testing::kSystemPython;

// Every file below the workspace but the repository's own folder (a `git
// status` may refresh its index), with its bytes.
std::map<std::string, std::string> tree_of(const Workspace& ws) {
    std::map<std::string, std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(ws.root()); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), ws.root()).generic_string();
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        files[rel] = it->is_regular_file() ? ws.read(rel) : std::string("<folder>");
    }
    return files;
}

std::string run_cmd_text(const Harness& h, const std::string& command) {
    return h.run("run_command", args({{"command", command}}));
}

std::string skipped(const std::string& line) {
    return "[DRY-RUN] Command '" + line + "' was skipped because dry-run mode is enabled.";
}

// A small project: scripts that write when run, text to view, a tarball,
// a Makefile, a passing test, all committed.
void make_project(Harness& h) {
    h.ws.write("script.sh", "#!/bin/sh\necho ran > ran.txt\n");
    ::chmod(h.ws.path("script.sh").c_str(), 0755);
    h.ws.write("script.py", "open('ran.txt', 'w').write('ran')\n");
    h.ws.write("a.txt", "b\na\na\n");
    h.ws.write("x.c", "int  main( ){return 0;}\n");
    h.ws.write("main.go", "package main\nfunc main(){}\n");
    h.ws.write("Makefile", "all:\n\techo built > built.txt\n");
    h.ws.write("sub/inner.txt", "inner\n");
    h.ws.write("test_ok.py", "def test_ok():\n    assert True\n");
    h.ws.write("cmd.txt", "touch ran.txt\n");
    const std::string setup =
        "tar cf arch.tar a.txt && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init";
    ASSERT_TRUE(h.run("run_command", args({{"command", setup}})).starts_with("exit_code: 0")) << setup;
}

TEST(DryRun, LinesThatMayWriteAreSkipped) {
    Harness h;
    make_project(h);
    h.ctx.dry_run = true;
    const auto before = tree_of(h.ws);
    const char* const lines[] = {
        // Editors and tools told to write in place or to an output file.
        "ed -s a.txt <<< $'1d\\nw'",
        "ex -sc '1d|x' a.txt",
        "vim -es -c '1d' -c 'wq' a.txt",
        "sort -o a.txt a.txt",
        "sort -uo out.txt a.txt",
        "uniq a.txt b.txt",
        "sed --in-place s/a/b/ a.txt",
        "sed -Ei s/a/b/ a.txt",
        "sed 's/a/b/w out.txt' a.txt",
        "sed -n '1e touch ran.txt' a.txt",
        "awk '{ print > \"out.txt\" }' a.txt",
        "awk 'BEGIN { system(\"touch ran.txt\") }'",
        "find . -name a.txt -exec sed -i s/a/b/ {} +",
        "find . -name a.txt -delete",
        "find . -fprint out.txt",
        "split -l 1 a.txt part_",
        "shuf -o a.txt a.txt",
        "iconv -f utf-8 -t ascii -o out.txt a.txt",
        "curl -s -o out.html http://127.0.0.1:9/",
        "gofmt -w main.go",
        "clang-format -i x.c",
        "tar xf arch.tar",
        "tree -o out.txt",
        // Programs whose effect lies in a file or in text the line does not show.
        "make",
        "bash script.sh",
        "./script.sh",
        ". ./script.sh",
        "source script.sh",
        "cd sub && ../script.sh",
        "timeout 5 ./script.sh",
        "env A=1 ./script.sh",
        "python3 script.py",
        "python3 -m venv .venv",
        "python3 -c 'open(\"ran.txt\", \"w\")'",
        "perl -pi -e s/a/b/ a.txt",
        "$(cat cmd.txt)",
        "f() { touch ran.txt; }; f",
        "ls > out.txt",
        // git that writes: a worktree, a branch or tag, an output file, or a
        // configuration that runs a program.
        "git worktree add ../wt2",
        "git branch newb",
        "git tag v1",
        "git diff --output=out.txt",
        "git -c core.fsmonitor='touch ran.txt' status",
        "git stash",
    };
    for (const char* line : lines) EXPECT_EQ(run_cmd_text(h, line), skipped(line)) << line;
    EXPECT_EQ(tree_of(h.ws), before);
}

TEST(DryRun, ReadOnlyLinesAndTestRunnersRun) {
    Harness h;
    make_project(h);
    h.ctx.dry_run = true;
    const auto before = tree_of(h.ws);
    const struct {
        std::string line;
        std::string output;  // the start of the result
    } cases[] = {
        {"ls sub", "exit_code: 0\ninner.txt"},
        {"cat a.txt | sort | uniq", "exit_code: 0\na\nb"},
        {"sed -n 2p a.txt", "exit_code: 0\na"},
        {"sed 's/a/c/' a.txt | head -n 2", "exit_code: 0\nb\nc"},
        {"awk '{ print $1 }' a.txt | wc -l", "exit_code: 0\n3"},
        {"find . -name inner.txt", "exit_code: 0\n./sub/inner.txt"},
        {"find . -name '*.txt' | xargs grep -l inner", "exit_code: 0\n./sub/inner.txt"},
        {"cd sub && cat inner.txt", "exit_code: 0\ninner"},
        {"X=a.txt; wc -l < $X", "exit_code: 0\n3"},
        {"sh -c 'cat sub/inner.txt'", "exit_code: 0\ninner"},
        {"env LC_ALL=C grep -c a a.txt", "exit_code: 0\n2"},
        {"command -v ls", "exit_code: 0\n"},
        {"tar tf arch.tar", "exit_code: 0\na.txt"},
        {"git status --short", "exit_code: 0\n"},
        {"git log --oneline -1 | cut -c9-", "exit_code: 0\ninit"},
        {"git branch", "exit_code: 0\n* "},
        {"git --version", "exit_code: 0\ngit version"},
        {std::string(kSystemPython) + " -m pytest -q -p no:cacheprovider test_ok.py", "exit_code: 0\n"},
    };
    for (const auto& c : cases) {
        const std::string out = run_cmd_text(h, c.line);
        EXPECT_TRUE(out.starts_with(c.output)) << c.line << "\n" << out;
    }
    EXPECT_TRUE(text::contains(run_cmd_text(h, cases[std::size(cases) - 1].line), "1 passed"));
    EXPECT_EQ(tree_of(h.ws), before);
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
