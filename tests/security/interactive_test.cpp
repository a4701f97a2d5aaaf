// Interactive-terminal detection over a small workspace of scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "security/interactive.hpp"

namespace brenwick::security {
namespace {

namespace stdfs = std::filesystem;

// Checks how a shell command line is judged to need a terminal, and how source text is judged to
// read standard input. The fixture builds a fresh tree of small scripts for each test, and the
// tables pair a command with its expected verdict. The tests pass commands as plain text together
// with root_ and run none of them, so a verdict rests on the words of the command and, for script
// rows, on the contents written in SetUp. Editing one of those scripts can therefore flip rows in
// the tables.
class InteractiveTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test processes running at once, and the test name separates
        // tests within one process.
        root_ = stdfs::temp_directory_path() /
                ("brenwick_interactive_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left; a missing folder is
        // no error here.
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        write("manage.py", "name = input('Name? ')\n");
        write("quiet.py", "print('hi')\n");
        write("mytool.py", "import sys\nfor l in sys.stdin: pass\n");
        // Found through `python -m pkg.cli`: the dotted name stands for the folder pkg/cli, and
        // __main__.py is what Python runs for a package.
        write("pkg/cli/__main__.py", "x = getpass('pw')\n");
        write("frontend/app.js", "const rl = readline.createInterface({input: process.stdin});\n");
        // Empty on purpose: writing it creates folder a, which has no run.py, so `cd a && python
        // run.py` expects false.
        write("a/x.txt", "");
        // The only run.py in the tree. No a/b folder is made, yet `cd a && cd b && python run.py`
        // expects true.
        write("b/run.py", "input()\n");
        // The indented read must count. Its pair, commented.sh, has a read only behind a comment
        // sign and must not.
        write("deploy.sh", "#!/bin/sh\n# read skipped in comments\n    read -p 'Sure? ' ok\n");
        write("commented.sh", "#!/bin/sh\n# read -p 'x' y\necho done\n");
        write("rust/src/main.rs", "fn main() { std::io::stdin().read_line(&mut s); }\n");
        write("gosrc/main.go", "package main\nfunc main() { fmt.Scan(&x) }\n");
        write("gosrc/sub/inner.go", "os.Stdin\n");
        write("gonone/main.go", "package main\n");
        // The only Go input call under gonone sits one folder down, so `cd gonone && go run .`
        // expects false: subfolders are not part of the package being run.
        write("gonone/sub/x.go", "fmt.Scan(&x)\n");
        // Upper case shows that the marker is matched without regard to case.
        write("ps.ps1", "$a = READ-HOST 'x'\n");
        // Nine bytes: two that are not valid UTF-8, a space and the six of `input(`. The marker is
        // there, yet the row for binary.py expects false.
        write("binary.py", std::string("\xff\xfe input(", 9));
    }
    void TearDown() override { stdfs::remove_all(root_); }

    void write(const std::string& rel, const std::string& content) {
        stdfs::path p = root_ / rel;
        stdfs::create_directories(p.parent_path());
        // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
        // statement, so the content is on disk before a test reads it.
        std::ofstream(p, std::ios::binary) << content;
    }

    stdfs::path root_;
};

TEST_F(InteractiveTerminal, CommandTable) {
    // Neighbouring rows differ in one detail. `< data.txt` replaces the keyboard and gives false,
    // `2< data.txt` redirects descriptor 2 and leaves input alone, and `< /dev/tty` is the
    // terminal again, so both give true.
    const std::pair<std::string, bool> cases[] = {
        {"python", false},
        {"node", false},
        {"bash", false},
        {"python manage.py", true},
        {"python quiet.py", false},
        {"python -c \"x = input()\"", true},
        {"python -m pip install requests", false},
        {"python3 -m http.server", false},
        {"python -m mytool", true},
        {"python -m pkg.cli", true},
        {"cd frontend && node app.js", true},
        {"node app.js", false},
        {"cd a && cd b && python run.py", true},
        {"cd a && python run.py", false},
        {"cd -P b && python run.py", false},
        {"bash -n deploy.sh", false},
        {"bash deploy.sh", true},
        {"sh commented.sh", false},
        {"cat data.txt | python", false},
        // Standard input the line hands over is read in place of the keyboard.
        {"cat data.txt | python manage.py", false},
        {"python manage.py < data.txt", false},
        {"python manage.py <<'EOF'\nyes\nEOF", false},
        {"python manage.py <<< yes", false},
        {"python manage.py < /dev/tty", true},
        {"python manage.py 2< data.txt", true},
        {"cat a.txt | python3 -c 'import sys; print(sys.stdin.read())'", false},
        {"python3 -c 'import sys; print(sys.stdin.read())'", true},
        {"cat a.txt | vim -", true},
        {"cat manage.py", false},
        {"cd rust && cargo run --release", true},
        {"cd rust && cargo test", false},
        {"cd gosrc && go run .", true},
        {"cd gonone && go run .", false},
        {"pwsh ps.ps1", true},
        {"x 'raw_input('", true},
        {"python binary.py", false},
        {"ls 'x; python manage.py' && ls", false},  // no separator inside quotes
        {"FOO=1 BAR=2", false},
        {"FOO=1 python manage.py", true},
        // Programs that move, make or print the names they are given run none of them.
        {"rm -f manage.py deploy.sh", false},
        {"cp manage.py b/ && mv deploy.sh old.sh", false},
        {"echo manage.py", false},
        {"rm -f old.txt && python manage.py", true},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(needs_interactive_terminal(cmd, root_), expected);
    }
}

// Programs that draw on the terminal, and git subcommands that open the
// editor or ask about each change, wait for a terminal whatever files they name.
TEST_F(InteractiveTerminal, EditorsAndGitEditorForms) {
    // A commit stops needing an editor once the message is supplied (-m, -am, -F), kept
    // (--no-edit), or the editor is replaced by `true`. Changing one flag in a row can flip its
    // verdict.
    const std::pair<std::string, bool> cases[] = {
        {"vim a.txt", true},
        {"cd a && nano x.txt", true},
        {"vim -es -c 'wq' a.txt", false},
        {"vim --version", false},
        {"emacs --batch -l x.el", false},
        {"top", true},
        {"git commit", true},
        {"git -C a commit --amend", true},
        {"git commit -m 'x'", false},
        {"git commit -am x", false},
        {"git commit --no-edit --amend", false},
        {"git commit -F msg.txt", false},
        {"GIT_EDITOR=true git commit", false},
        {"git -c core.editor=true commit", false},
        {"git rebase -i HEAD~2", true},
        {"git rebase main", false},
        {"git add -p", true},
        {"git add -A", false},
        {"git status", false},
    };
    for (const auto& [cmd, expected] : cases) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(needs_interactive_terminal(cmd, root_), expected);
    }
}

TEST_F(InteractiveTerminal, NeverInteractiveNamesCostNoFileReads) {
    // The never-interactive table is decided before any named file is read,
    // but a name with an extension is not in the table.
    write("notes.txt", "input(\n");
    EXPECT_FALSE(needs_interactive_terminal("cat notes.txt", root_));
    EXPECT_TRUE(needs_interactive_terminal("C:\\Tools\\cat.exe notes.txt", root_));
    // A command of blanks names no program, so there is nothing to wait for.
    EXPECT_FALSE(needs_interactive_terminal("  ", root_));
}

TEST(SourceReadsStdin, Markers) {
    for (const char* yes : {"input(", "sys.stdin.read()", "std::cin >> x", "Read-Host", "scanf(\"%d\")", "os.Stdin"}) {
        EXPECT_TRUE(source_reads_stdin(yes)) << yes;
    }
    // Near misses: `read host` lacks the hyphen of Read-Host, and empty text holds no marker.
    for (const char* no : {"print(x)", "cmd.cmd", "read host", ""}) {
        EXPECT_FALSE(source_reads_stdin(no)) << no;
    }
}

}  // namespace
}  // namespace brenwick::security
