// run_command under a dry run: where the kernel holds the view, every line
// the command table does not call mutating runs there (test runs over
// throwaway layers) and writes nothing; what it calls mutating comes back
// as the dry-run notice. Without the view only what the reading shows to
// read runs. Either way the tree is left byte for byte as it was.
#include <cstdlib>
#include <map>

#include "dispatcher/fixture.hpp"
#include "platform/process.hpp"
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

// A skipped line's result: the skip text, and on the line after it why.
std::string skip_line_of(const std::string& out) { return out.substr(0, out.find('\n')); }
std::string reason_of(const std::string& out) {
    const size_t end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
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
    h.ws.write("package.json", "{\"name\": \"demo\", \"version\": \"1.2.3\", \"scripts\": {\"hi\": \"echo hi\"}}\n");
    h.ws.write(".venv/bin/activate", "VIRTUAL_ENV=\"$PWD/.venv\"; export VIRTUAL_ENV\n");
    const std::string setup =
        "tar cf arch.tar a.txt && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init";
    ASSERT_TRUE(h.run("run_command", args({{"command", setup}})).starts_with("exit_code: 0")) << setup;
}

TEST(DryRun, LinesThatMayWriteWriteNothing) {
    Harness h;
    make_project(h);
    h.ctx.dry_run = true;
    const bool held = platform::read_only_view_available();
    const auto before = tree_of(h.ws);
    // The lines the command table calls mutating: skipped wherever.
    const char* const mutating[] = {
        "ls > out.txt",
        "sed -i s/a/b/ a.txt",
        "find . -name a.txt -exec sed -i s/a/b/ {} +",
        "f() { touch ran.txt; }; f",
        "git tag v1",
        "git stash",
        "env A=1 rm a.txt",
        "cd sub && touch x",
        "npm install left-pad",
    };
    for (const char* line : mutating) {
        const std::string out = run_cmd_text(h, line);
        EXPECT_EQ(skip_line_of(out), skipped(line)) << line;
        EXPECT_FALSE(reason_of(out).empty()) << line;
    }
    // The line after names what was not known and what would run.
    const struct {
        std::string line, reason;
    } reasons[] = {
        {"ls > out.txt", "An output redirection writes a file (only output thrown away, such as 2>/dev/null, runs)"},
        {"git tag v1", "`git` may change files (the command table calls it mutating); run it without --dry-run."},
        {"env A=1 rm a.txt", "`rm` may change files"},
        {"GIT_EXTERNAL_DIFF='touch ran.txt' git diff", "The line hands bash or git a program to run"},
        {"sudo ls", "It would run outside the read-only view"},
    };
    for (const auto& r : reasons) {
        const std::string out = run_cmd_text(h, r.line);
        if (held) EXPECT_TRUE(reason_of(out).starts_with(r.reason)) << out;
        else EXPECT_TRUE(reason_of(out).starts_with("No read-only view can be made here")) << out;
    }
    // Lines that may write though the table says nothing of them: run in
    // the view, whose kernel refuses the write; skipped without it.
    const char* const writing[] = {
        "./script.sh",
        "bash script.sh",
        "cd sub && ../script.sh",
        "timeout 5 ./script.sh",
        "python3 script.py",
        "python3 -c 'open(\"ran.txt\", \"w\")'",
        "make",
        "$(cat cmd.txt)",
        "sort -o a.txt a.txt",
        "sed --in-place s/a/b/ a.txt",
        "awk '{ print > \"out.txt\" }' a.txt",
        "find . -name a.txt -delete",
        "tar xf arch.tar",
        "perl -pi -e s/a/b/ a.txt",
        "python3 -m venv .venv",
        "git branch newb",
        "git worktree add ../wt2",
        "git -c core.fsmonitor='touch ran.txt' status",
    };
    for (const char* line : writing) {
        const std::string out = run_cmd_text(h, line);
        if (held) EXPECT_NE(skip_line_of(out), skipped(line)) << line;
        else EXPECT_EQ(skip_line_of(out), skipped(line)) << line;
    }
    if (held) {
        for (const char* line : {"./script.sh", "python3 script.py", "make"})
            EXPECT_TRUE(text::contains(run_cmd_text(h, line), "Read-only file system")) << line;
    }
    // Handing bash or git a program to run is skipped even in the view.
    for (const char* line : {"BASH_ENV=cmd.txt ls", "GIT_EXTERNAL_DIFF='touch ran.txt' git diff"})
        EXPECT_EQ(skip_line_of(run_cmd_text(h, line)), skipped(line)) << line;
    EXPECT_EQ(tree_of(h.ws), before);
    EXPECT_FALSE(stdfs::exists(h.ws.root().parent_path() / "wt2"));
}

// Read-only lines run, in the view where the kernel holds it (and lines
// whose reading proves nothing run there too), and test runs run over
// throwaway layers whatever surrounds them. Without the view a line runs
// only where its reading shows it reads, and a test run is skipped.
TEST(DryRun, ReadOnlyLinesAndTestRunnersRun) {
    Harness h;
    make_project(h);
    h.ctx.dry_run = true;
    const bool held = platform::read_only_view_available();
    const auto before = tree_of(h.ws);
    const std::string pytest = std::string(kSystemPython) + " -m pytest";
    const struct {
        std::string line;
        std::string output;  // the start of the result, or text it holds (`held_only`)
        bool held_only = false;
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
        {pytest + " -q -p no:cacheprovider test_ok.py", "1 passed", true},
        // What the reading cannot prove reads, run in the view.
        {"git reflog -3", "exit_code: 0\n", true},
        {"git ls-files -o --exclude-standard | head", "exit_code: 0\n", true},
        {"base64 a.txt", "exit_code: 0\nYgphCmEK", true},
        {"xxd a.txt | head -2", "exit_code: 0\n00000000: 620a", true},
        {"make -n", "exit_code: 0\necho built > built.txt", true},
        {"cmake -E echo hi", "exit_code: 0\nhi", true},
        {"node -p 'require(\"./package.json\").version'", "exit_code: 0\n1.2.3", true},
        {"python3 -c 'import json; print(json.load(open(\"package.json\"))[\"name\"])'", "exit_code: 0\ndemo", true},
        {"npm run", "hi", true},
        // Test runs whatever surrounds them, over the layers: pytest writes
        // its cache and temp files there.
        {pytest + " -q 2>&1 | tail -5", "1 passed", true},
        {"source .venv/bin/activate && " + pytest + " -q", "1 passed", true},
        {pytest + " -q --collect-only | tail -1", "test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run_cmd_text(h, c.line);
        if (!c.held_only) EXPECT_TRUE(out.starts_with(c.output)) << out;
        else if (!held) EXPECT_EQ(skip_line_of(out), skipped(c.line));
        else if (c.output.starts_with("exit_code:")) EXPECT_TRUE(out.starts_with(c.output)) << out;
        else EXPECT_TRUE(text::contains(out, c.output)) << out;
        EXPECT_FALSE(text::contains(out, "No usable temporary directory")) << out;
    }
    EXPECT_EQ(tree_of(h.ws), before);
    EXPECT_FALSE(h.ws.exists(".pytest_cache"));
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
