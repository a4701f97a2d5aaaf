// view_file, write_file and apply_patch against real files, and the syntax
// verdicts with the real parsers (python3, node, bash).
#include <sys/stat.h>

#include <chrono>

#include "dispatcher/fixture.hpp"
#include "dispatcher/syntax_check.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::dispatcher::testing {
namespace {

// Exercises the file tools through the harness and the syntax checkers by direct call. A test
// usually puts its files in place through the workspace object, which bypasses the tools' gates,
// then runs a tool and compares both the answer text and what is on disk afterwards, since a
// refusal must leave the file as it was. Several tests also pin the order of the gates by
// repeating a refused call under a dry run. The harness carries the state shared between calls:
// the dry-run switch, the time limit for external checkers and the counters of successful edits.
std::string view(const Harness& h, json::Json a) { return h.run("view_file", a); }

// The numbers of the numbered lines in a view_file answer.
std::vector<int> shown_numbers(const std::string& out) {
    // Collects the numbers in the order shown. Notes above and below the listing hold no bar and
    // are passed over, so the first and last entries are the edges of the window.
    std::vector<int> n;
    for (auto line : text::split_lines(out)) {
        auto bar = line.find(" \u2502 ");
        if (bar == std::string_view::npos) continue;
        // The number is padded on the left, as in "  34", and is trimmed before conversion.
        n.push_back(std::stoi(std::string(utf8::trim(line.substr(0, bar)))));
    }
    return n;
}

TEST(ViewFile, WindowsNarrowWideAndOutOfRange) {
    Harness h;
    h.ws.write("t300.txt", numbered_text(300));
    h.ws.write("t250.txt", numbered_text(250));
    h.ws.write("t150.txt", numbered_text(150));
    h.ws.write("t2.txt", numbered_text(2));
    struct Case {
        std::string file;
        // JSON values, so that a null end can stand for a request without end_line.
        json::Json start, end;
        // The line numbers expected at the two edges of the window, both inclusive.
        int first, last;
        // Whether the answer must open with the note about the widened window.
        bool header;
    };
    const std::vector<Case> cases = {
        {"t300.txt", 50, 55, 34, 70, true},   {"t300.txt", 1, 10, 1, 23, true},
        {"t300.txt", 10, 5, 1, 25, true},     {"t300.txt", 40, 100, 40, 100, false},
        {"t2.txt", 1, 2, 1, 2, false},        {"t150.txt", 101, nullptr, 101, 150, false},
        {"t300.txt", 300, nullptr, 300, 300, false}, {"t300.txt", 0, 0, 1, 100, false},
    };
    for (const auto& c : cases) {
        json::Json a = args({{"path", c.file}, {"start_line", c.start}});
        // A null end is left out of the call altogether, so the case tests an absent argument and
        // not a null one.
        if (!c.end.is_null()) a["end_line"] = c.end;
        std::string out = view(h, a);
        std::vector<int> n = shown_numbers(out);
        // Stops here when nothing was listed, because front() and back() on an empty vector are
        // undefined.
        ASSERT_FALSE(n.empty()) << out;
        EXPECT_EQ(n.front(), c.first) << a.dump();
        EXPECT_EQ(n.back(), c.last) << a.dump();
        // Compares two truth values, so a note that appears where none is expected fails as well
        // as one that is absent or names other lines.
        EXPECT_EQ(out.starts_with("[Auto-Padding: Expanded narrow request to lines " + std::to_string(c.first) + "-" +
                                  std::to_string(c.last) + " for function scope visibility]\n"),
                  c.header)
            << out.substr(0, 120);
    }
    // Without a range, 250 lines are cut to the first 100, and the closing note offers 101 to 200
    // as the next slice.
    std::string whole = view(h, args({{"path", "t250.txt"}}));
    EXPECT_TRUE(whole.starts_with("   1 \u2502 line 1\n"));
    EXPECT_TRUE(whole.ends_with(" 100 \u2502 line 100\n[Vestrel Token Surgery: Truncated to 100 lines (lines 1-100 of 250 "
                                "total). Specify 'start_line': 101, 'end_line': 200 to inspect next slice.]"))
        << whole.substr(whole.size() - 200);
    // One past the last line is an error message with the real line count, not an empty listing.
    EXPECT_EQ(view(h, args({{"path", "t300.txt"}, {"start_line", 301}})),
              "File 't300.txt' has only 300 lines (requested start_line 301 is out of range).");
}

TEST(ViewFile, EmptyCrlfSecretsAndRefusals) {
    Harness h;
    h.ws.write("empty.txt", "");
    h.ws.write("nl.txt", "\n");
    h.ws.write("crlf.txt", "a\r\nb\r\n");
    h.ws.write(".env", "API_KEY=sk-live-123456\n# note\nexport DB=postgres://u:p@h/db\n");
    // The length is given because the data starts with a zero byte; built from the bare literal,
    // the string would be empty.
    h.ws.write("bin.dat", std::string("\x00\x01\x02\xff", 4));
    // The link text is relative and resolves from the link's own folder, so it leads to the .env
    // beside it.
    std::filesystem::create_symlink(".env", h.ws.path("notes.txt"));
    // An empty file has no lines, while the file with a lone line break below has one empty line.
    EXPECT_EQ(view(h, args({{"path", "empty.txt"}})), "File 'empty.txt' is empty (0 lines).");
    EXPECT_EQ(view(h, args({{"path", "nl.txt"}})), "   1 \u2502 ");
    // The carriage returns are dropped from the listing, and the final line break adds no third
    // line.
    EXPECT_EQ(view(h, args({{"path", "crlf.txt"}})), "   1 \u2502 a\n   2 \u2502 b");
    // Masking works line by line: the name and an "export" before it stay, the value goes, and a
    // comment line is shown unchanged.
    EXPECT_EQ(view(h, args({{"path", ".env"}})),
              "   1 \u2502 API_KEY=[REDACTED]\n   2 \u2502 # note\n   3 \u2502 export DB=[REDACTED]\n[Vestrel Env "
              "Privacy Guard: '.env' secret values redacted locally; variable names preserved for diagnostics.]");
    // The outline is another way to the same content, so it must not show the values either. It
    // does not carry the note of the listing.
    std::string outline = view(h, args({{"path", ".env"}, {"outline", true}}));
    EXPECT_EQ(outline.find("sk-live"), std::string::npos);
    EXPECT_EQ(outline.find("Env Privacy Guard"), std::string::npos);
    // A link to a secret file is judged by what it leads to: only the masked view.
    std::string linked = view(h, args({{"path", "notes.txt"}}));
    EXPECT_EQ(linked.find("sk-live"), std::string::npos) << linked;
    EXPECT_TRUE(linked.ends_with("variable names preserved for diagnostics.]")) << linked;
    EXPECT_TRUE(view(h, args({{"path", "../etc/passwd"}})).starts_with("Security Block"));
    EXPECT_TRUE(view(h, args({{"path", "bin.dat"}})).starts_with("error: 'bin.dat' is a binary"));
}

TEST(ViewFile, FilesAboveTheReadCapAreRefusedWithAdvice) {
    Harness h;
    // 16 shifted left by 20 is 16777216, the cap, so this file is exactly one byte too large.
    h.ws.write("big.log", std::string((16u << 20) + 1, 'a'));
    EXPECT_EQ(view(h, args({{"path", "big.log"}})),
              "error: 'big.log' is too large for view_file (16777217 bytes; at most 16777216 bytes are read). Use "
              "search_code, or run_command with `head`, `tail` or `sed -n` to read part of it.");
}

TEST(WriteFile, WritesCountsAndKeepsTheMode) {
    Harness h;
    // A path of blanks counts as empty, and the call ends at the schema check.
    EXPECT_EQ(h.run("write_file", args({{"path", "   "}, {"content", "x"}})),
              "error: Schema violation in tool 'write_file': required string property 'path' cannot be empty");
    // The folders on the way are created. "a\nb" counts as two lines although the last one has no
    // line break.
    EXPECT_EQ(h.run("write_file", args({{"path", "deep/er/new.txt"}, {"content", "a\nb"}})),
              "file written successfully: deep/er/new.txt (2 lines created)");
    EXPECT_EQ(h.ws.read("deep/er/new.txt"), "a\nb");
    EXPECT_EQ(h.run("write_file", args({{"path", "empty.txt"}, {"content", ""}})),
              "file written successfully: empty.txt (0 lines created)");
    h.ws.write("run.sh", "#!/bin/sh\necho old\n");
    ::chmod(h.ws.path("run.sh").c_str(), 0750);
    // Replacing an existing file gives the same "created" wording as a new one. The suffix .sh
    // brings in the bash check, whose verdict follows on a second line.
    std::string out = h.run("write_file", args({{"path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}}));
    EXPECT_EQ(out, "file written successfully: run.sh (2 lines created)\n[Syntax Verification: PASSED (bash -n)]");
    struct stat st{};
    ::stat(h.ws.path("run.sh").c_str(), &st);
    // The mask covers the set-id and sticky bits too, so the replaced file must keep exactly the
    // mode 0750 set above.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Two new files and one replaced file make 3; the call refused for its blank path is not
    // counted.
    EXPECT_EQ(h.counters().files_created, 3u);
}

TEST(WriteFile, Refusals) {
    Harness h;
    h.ws.write("tests/test_calc.py", "def test_add():\n    assert 1 + 1 == 2\n    assert 2 + 2 == 4\n");
    h.ws.write(".env", "SECRET=1\n");
    std::filesystem::create_symlink(".env", h.ws.path("notes.txt"));
    // The gate goes by the path alone: the file does not exist yet and its content is harmless
    // JSON.
    EXPECT_EQ(h.run("write_file", args({{"path", "package.json"}, {"content", "{}"}})),
              "Security Gate: write_file to critical project file 'package.json' was denied by user.");
    EXPECT_EQ(h.run("write_file", args({{"path", ".github/workflows/ci.yml"}, {"content", "x: 1"}})),
              "Security Gate: write_file to critical project file '.github/workflows/ci.yml' was denied by user.");
    // The name notes.txt says nothing, so the refusal shows that the link's target is what is
    // judged.
    EXPECT_TRUE(h.run("write_file", args({{"path", "notes.txt"}, {"content", "leak"}})).starts_with("Security Block"));
    EXPECT_EQ(h.ws.read(".env"), "SECRET=1\n");
    // The new text drops both assertions of the file on disk, which is what the guard compares
    // against.
    std::string weakened = h.run("write_file", args({{"path", "tests/test_calc.py"},
                                                     {"content", "def test_add():\n    pass\n"}}));
    EXPECT_TRUE(weakened.starts_with("Security Gate: Overwrite rejected by Quillstrip Anti-Hacking Sentinel.\nReason: "
                                     "Detected attempt to tamper with test invariants, strip assertions, or inject "
                                     "bypasses ([\""))
        << weakened;
    std::string broken = h.run("write_file", args({{"path", "app.py"}, {"content", "def f(:\n    pass\n"}}));
    EXPECT_TRUE(broken.starts_with("error: write_file rejected \u2014 [SYNTAX VERIFICATION FAILED (python3 ast.parse)]:\n"))
        << broken;
    // The answer must say that nothing was written, so that the caller retries with the whole
    // content.
    EXPECT_TRUE(broken.ends_with("File 'app.py' was not written or modified.\n[Instruction: Fix this syntax error and "
                                 "retry `write_file`.]"));
    // The content is checked before it takes its place, so a refused new file leaves nothing
    // behind.
    EXPECT_FALSE(h.ws.exists("app.py"));
    // A language without a parser is refused by the structure validator.
    std::string go = h.run("write_file", args({{"path", "main.go"}, {"content", "package main\nfunc main() {\n"}}));
    EXPECT_TRUE(go.starts_with("error: write_file rejected \u2014 [SYNTAX VERIFICATION FAILED (vestrel AST)]:\n")) << go;
    EXPECT_FALSE(h.ws.exists("main.go"));

    h.ctx.dry_run = true;
    // The same call was denied above; under a dry run it is previewed before the user's consent
    // matters.
    EXPECT_EQ(h.run("write_file", args({{"path", "package.json"}, {"content", "{}"}})),
              "[DRY-RUN] write_file previewed for 'package.json' (1 lines). Disk was not modified.");
    EXPECT_FALSE(h.ws.exists("package.json"));
}

TEST(WriteFile, LinksAreWrittenThroughToTheirWorkspaceTarget) {
    Harness h;
    h.ws.write("real.txt", "old\n");
    std::filesystem::create_symlink("real.txt", h.ws.path("alias.txt"));
    // The answer names the path as it was given, not the file the link leads to.
    EXPECT_EQ(h.run("write_file", args({{"path", "alias.txt"}, {"content", "new\n"}})),
              "file written successfully: alias.txt (1 lines created)");
    // Putting a new file in the link's place would turn it into a regular file and leave real.txt
    // with the old text, so both are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(h.ws.path("alias.txt")));
    EXPECT_EQ(h.ws.read("real.txt"), "new\n");
    // A link that leads out of the workspace (to a file of the test's own
    // tree) is refused, and the file it names is left alone.
    Workspace outside;
    // A second workspace serves as the outside, so no file of the machine is at stake if the
    // refusal fails.
    outside.write("hostname", "the machine's name\n");
    std::filesystem::create_symlink(outside.path("hostname"), h.ws.path("out.txt"));
    EXPECT_TRUE(h.run("write_file", args({{"path", "out.txt"}, {"content", "x"}})).starts_with("Security Block"));
    EXPECT_EQ(outside.read("hostname"), "the machine's name\n");
}

TEST(WriteFile, NothingIsWrittenInsideARepositoryMetadataFolder) {
    Harness h;
    // Sets up three ways into the metadata: a real .git folder, a .git that is a file with a
    // pointer, and a link with another name. The paths below add letter case, a leading "./" and a
    // detour through "..".
    h.ws.write(".git/HEAD", "ref: refs/heads/main\n");
    h.ws.write("sub/.git", "gitdir: ../.git/modules/sub\n");
    std::filesystem::create_symlink(".git", h.ws.path("meta"));
    // A planted commondir or config would name the programs the next git run starts.
    for (const char* path : {".git/commondir", ".GIT/config", "./.git/info/attributes", ".git/modules/sub/config",
                             "sub/.git", "sub/.Git/hooks/pre-commit", "meta/commondir", "a/../.git/description",
                             ".GIT/info/attributes", ".Git/HEAD"}) {
        // Both tools write files, so each has to refuse by itself.
        for (const char* tool : {"write_file", "apply_patch"}) {
            // The variable is a plain character pointer, so one side is made a std::string to
            // compare the text and not the addresses.
            std::string out = tool == std::string("write_file")
                                  ? h.run(tool, args({{"path", path}, {"content", "x\n"}}))
                                  : h.run(tool, args({{"path", path}, {"original", "gitdir"}, {"replacement", "x"}}));
            EXPECT_TRUE(out.starts_with("Security Block: ")) << tool << " " << path << ": " << out;
        }
    }
    EXPECT_FALSE(h.ws.exists(".git/commondir"));
    // The patch text "gitdir" does occur in this file, so without the gate the patch would have
    // matched and changed it.
    EXPECT_EQ(h.ws.read("sub/.git"), "gitdir: ../.git/modules/sub\n");
    // Names that only look alike are ordinary files.
    for (const char* path : {"notes.git/x.txt", ".gitkeep", "docs/.github-notes.md"})
        EXPECT_EQ(h.run("write_file", args({{"path", path}, {"content", "x\n"}})),
                  std::string("file written successfully: ") + path + " (1 lines created)");
    // Reading stays allowed.
    EXPECT_NE(h.run("view_file", args({{"path", ".git/HEAD"}})).find("ref: refs/heads/main"), std::string::npos);
}

TEST(WriteFile, NothingIsWrittenWhereAGitfileALinkOrACommondirLeads) {
    Harness h;
    // The chain starts here: .git names .gitmeta, and the commondir in it, read from that folder,
    // leads on to .shared. None of those names looks like a metadata folder, so only following the
    // pointers can find them.
    h.ws.write(".git", "gitdir: .gitmeta\n");
    h.ws.write(".gitmeta/HEAD", "ref: refs/heads/main\n");
    h.ws.write(".gitmeta/commondir", "../.shared\n");
    h.ws.write(".shared/config", "");
    // An absolute pointer this time, to cover the form that needs no resolving against the folder
    // of the .git file.
    h.ws.write("lib/.git", "gitdir: " + h.ws.path("lib/meta").string() + "\n");
    h.ws.write("lib/meta/HEAD", "ref: refs/heads/main\n");
    h.ws.write("vendor/meta/HEAD", "ref: refs/heads/main\n");
    // The link text resolves from vendor, so vendor/.git leads to vendor/meta.
    std::filesystem::create_symlink("meta", h.ws.path("vendor/.git"));
    // Covers the gitfile's target, the shared folder behind it, the absolute pointer and the
    // link's target, with files that exist and files that do not.
    for (const char* path : {".gitmeta/hooks/pre-commit", ".gitmeta/config", ".shared/config", ".shared/hooks/post-checkout",
                             "lib/meta/config", "vendor/meta/info/attributes"}) {
        for (const char* tool : {"write_file", "apply_patch"}) {
            std::string out = tool == std::string("write_file")
                                  ? h.run(tool, args({{"path", path}, {"content", "x\n"}}))
                                  : h.run(tool, args({{"path", path}, {"original", "ref"}, {"replacement", "x"}}));
            // The longer prefix pins the reason: a refusal on other grounds, such as a file that
            // cannot be patched, would not do.
            EXPECT_TRUE(out.starts_with("Security Block: Writing into the repository metadata folder")) << tool << " " << path << ": " << out;
        }
    }
    EXPECT_FALSE(h.ws.exists(".gitmeta/hooks/pre-commit"));
    // Still empty, as it was set up, so neither tool got through by way of the commondir.
    EXPECT_EQ(h.ws.read(".shared/config"), "");
    // Beside the metadata folders, files are ordinary.
    for (const char* path : {"lib/notes.txt", "docs/meta.txt", ".gitmeta-notes.md"})
        EXPECT_EQ(h.run("write_file", args({{"path", path}, {"content", "x\n"}})),
                  std::string("file written successfully: ") + path + " (1 lines created)");
}

TEST(WriteFile, CreateOnlyWritesNeverReplaceContent) {
    Harness h;
    h.ws.write("keep.txt", "precious\n");
    // The last field makes this a write that may only create. It is set directly on the parsed
    // call, which is why the test uses execute_tool and not the harness's run.
    ParsedToolCall call{"write_file", args({{"path", "keep.txt"}, {"content", "fragment\n"}}), true};
    EXPECT_TRUE(execute_tool(call, h.ctx).starts_with("error: Edit block for 'keep.txt' has an empty SEARCH part"));
    EXPECT_EQ(h.ws.read("keep.txt"), "precious\n");
    // Only the path changes, so the refusal above came from the existing file and not from the
    // call itself.
    call.arguments["path"] = "fresh.txt";
    EXPECT_EQ(execute_tool(call, h.ctx), "file written successfully: fresh.txt (1 lines created)");
}

TEST(ApplyPatch, MatchingAndCounts) {
    Harness h;
    h.ws.write("a.txt", "one\ntwo\nthree\n");
    // The counts are the lines of the two texts: one line in the replacement, two in the original.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "a.txt"}, {"original", "one\ntwo\n"}, {"replacement", "uno\n"}})),
              "patch applied successfully: a.txt (+1 lines, -2 lines)");
    EXPECT_EQ(h.ws.read("a.txt"), "uno\nthree\n");
    // A non-empty pair wins over a diff given beside it.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "a.txt"}, {"original", "three"}, {"replacement", "3"},
                                         {"patch", "@@ -1 +1 @@\n-uno\n+eins\n"}})),
              "patch applied successfully: a.txt (+1 lines, -1 lines)");
    // The unchanged line "3" counts on both sides, which makes +2 and -2 for a single changed
    // line. That "uno" is still there to be replaced also proves that the diff in the call before
    // was ignored.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "a.txt"}, {"patch", "@@ -1,2 +1,2 @@\n-uno\n+eins\n 3\n"}})),
              "patch applied successfully: a.txt (+2 lines, -2 lines)");
    EXPECT_EQ(h.ws.read("a.txt"), "eins\n3\n");
    // Text without a hunk header is reported as an invalid diff, not as a patch that failed to
    // match.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "a.txt"}, {"patch", "just words"}})),
              "error: Invalid or empty unified diff in 'patch' argument for a.txt. Provide valid `@@ -/+` hunks or "
              "explicit `original` and `replacement`.");
    // An empty original would match everywhere, so it is refused and the answer points to
    // write_file.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "a.txt"}, {"original", ""}, {"replacement", ""}})),
              "error: Empty `original` target in apply_patch for a.txt. Provide non-empty existing lines to replace "
              "(or use `write_file` for full-file creation/replacement).");
    // Three patches went through; the two refused calls leave the counter alone.
    EXPECT_EQ(h.counters().patches_applied, 3u);
}

// A patch whose replacement equals what it replaces is no edit: the answer
// says so and the file is not rewritten (its modification time stays).
TEST(ApplyPatch, PatchThatChangesNothingSaysSoAndWritesNothing) {
    Harness h;
    h.ws.write("x.txt", "x\ny\n");
    // A day back, so that any rewrite would show, and cut to whole seconds, so that a file system
    // storing coarser times gives back an equal value.
    const std::filesystem::file_time_type long_ago = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    std::filesystem::last_write_time(h.ws.path("x.txt"), long_ago);
    // Covers both ways to state a patch, a diff and a pair of texts.
    for (const json::Json& a : {args({{"path", "x.txt"}, {"patch", "@@ -1 +1 @@\n-x\n+x\n"}}),
                                args({{"path", "x.txt"}, {"original", "y"}, {"replacement", "y"}})}) {
        EXPECT_EQ(h.run("apply_patch", a),
                  "patch changed nothing: x.txt already holds the replacement text. Disk was not modified.");
    }
    EXPECT_EQ(std::filesystem::last_write_time(h.ws.path("x.txt")), long_ago);
    // A patch without effect is no error, but it does not count as applied either.
    EXPECT_EQ(h.counters().patches_applied, 0u);
}

TEST(ApplyPatch, FailedHunksWriteNothing) {
    Harness h;
    h.ws.write("b.txt", "x = 1\ny = 2\nx = 1\nz = 3\nx = 1\n");
    EXPECT_EQ(h.run("apply_patch", args({{"path", "b.txt"}, {"original", "x = 1"}, {"replacement", "x = 9"}})),
              "error: Ambiguous patch target in b.txt: `original` matched 3 locations (lines 1, 3, 5). Include more "
              "surrounding context lines to uniquely identify the target before retrying `apply_patch`.");
    // The first and third pairs would match; only the middle one has no target, so the check on
    // the file below shows that neither neighbour was written.
    json::Json edits = json::Json::array({args({{"original", "y = 2"}, {"replacement", "y = 20"}}),
                                          args({{"original", "nope"}, {"replacement", "q"}}),
                                          args({{"original", "z = 3"}, {"replacement", "z = 30"}})});
    std::string out = h.run("apply_patch", args({{"path", "b.txt"}, {"edits", edits}}));
    EXPECT_TRUE(out.starts_with("error: Multi-hunk apply_patch failed at hunk #2/3 in b.txt (atomic rollback: 0 "
                                "changes written to disk). Target content not found.\nCurrent lines on disk:\n"))
        << out;
    EXPECT_TRUE(text::contains(out, "y = 20")) << "the excerpt shows the text after the first pair";
    // Equal to the text at the start, so the first pair's change was held in memory only.
    EXPECT_EQ(h.ws.read("b.txt"), "x = 1\ny = 2\nx = 1\nz = 3\nx = 1\n");
}

TEST(ApplyPatch, BrokenSyntaxIsRolledBackAndDryRunChangesNothing) {
    Harness h;
    const std::string good = "def f():\n    return 1\n";
    h.ws.write("m.py", good);
    // The replacement leaves a bracket open, so the match succeeds and only the syntax check can
    // refuse the result.
    std::string out = h.run("apply_patch", args({{"path", "m.py"}, {"original", "return 1"}, {"replacement", "return (1"}}));
    EXPECT_TRUE(out.starts_with("error: patch rejected \u2014 [SYNTAX VERIFICATION FAILED (python3 ast.parse)]:\n"))
        << out;
    EXPECT_TRUE(text::contains(out, "\nFile 'm.py' on disk was rolled back to its prior valid state.\nCurrent lines on "
                                    "disk:\n"))
        << out;
    EXPECT_EQ(h.ws.read("m.py"), good);

    h.ctx.dry_run = true;
    // The dry run goes through matching and checking and still gives the line counts; only the
    // write is left out.
    EXPECT_EQ(h.run("apply_patch", args({{"path", "m.py"}, {"original", "return 1"}, {"replacement", "return 2"}})),
              "[DRY-RUN] apply_patch verified for 'm.py' (+1 lines, -1 lines). Disk was not modified.");
    EXPECT_EQ(h.ws.read("m.py"), good);
    // The test guard runs before the dry-run answer.
    h.ws.write("tests/test_m.py", "def test_f():\n    assert f() == 1\n");
    // The dry-run switch is still on, yet the answer is the guard's refusal: replacing the only
    // assertion with "pass" is not previewed.
    std::string guarded = h.run("apply_patch", args({{"path", "tests/test_m.py"}, {"original", "    assert f() == 1"},
                                                     {"replacement", "    pass"}}));
    EXPECT_TRUE(guarded.starts_with("Security Gate: Patch rejected by Quillstrip Anti-Hacking Sentinel.")) << guarded;
}

// Python sources outside the tests may not leave a name unbound: a whole-file
// write is refused on any such name, a patch only on names it introduces.
TEST(ScopeGate, WritesAndPatchesThatLeaveNamesUnboundAreRefused) {
    // Sets up two files: calc.py, whose function uses a name that is never bound, and box.py,
    // whose names are all bound. The first tells old problems from new ones, the second shows what
    // a patch brings in.
    Harness h;
    const std::string unbound = "def total(items):\n    return sum(items) + offset\n";
    const std::string refusal =
        "Scope Error: Python file 'calc.py' contains undefined symbol `offset` in function `total`.\nSuggestion: Did "
        "you mean `self.offset` or is `offset` missing from parameters/imports?\nPlease ensure the symbol is defined, "
        "referenced via `self.`, or imported before writing.";
    EXPECT_EQ(h.run("write_file", args({{"path", "calc.py"}, {"content", unbound}})), refusal);
    EXPECT_FALSE(h.ws.exists("calc.py"));
    // Written through the workspace object, past the gate, because the tool has just refused this
    // content.
    h.ws.write("calc.py", unbound);
    EXPECT_EQ(h.run("write_file", args({{"path", "calc.py"}, {"content", unbound + "\n"}})), refusal)
        << "the same unbound name already on disk does not excuse a whole-file write";
    // The refused text had one more line break, so equality shows that the file was not replaced.
    EXPECT_EQ(h.ws.read("calc.py"), unbound);

    // Paths the gate does not examine: tests, other suffixes.
    for (const char* path : {"tests/helper.py", "test_calc.py", "calc.PY", "calc.pyi"})
        EXPECT_TRUE(h.run("write_file", args({{"path", path}, {"content", unbound}})).starts_with("file written"))
            << path;

    // Binds its names in the ways that must not be reported: an import, an import inside try with
    // a fallback, parameters including self, and the built-in len. It has 11 lines, the count in
    // the answer below.
    const std::string valid =
        "import os\n\ntry:\n    import json\nexcept ImportError:\n    json = None\n\n\nclass Box:\n    def "
        "size(self, extra=0):\n        return len(os.sep) + extra + len(json.dumps([]))\n";
    EXPECT_EQ(h.run("write_file", args({{"path", "box.py"}, {"content", valid}})),
              "file written successfully: box.py (11 lines created)\n[Syntax Verification: PASSED (python3 ast.parse)]");
    EXPECT_EQ(h.ws.read("box.py"), valid);

    // A patch may keep an existing unbound use; a new one is refused, dry run or not.
    EXPECT_TRUE(h.run("apply_patch", args({{"path", "calc.py"}, {"original", "sum(items) + offset"},
                                           {"replacement", "sum(items) + offset + offset"}}))
                    .starts_with("patch applied successfully"));
    const std::string introduced =
        "Scope Error: Patch introduced undefined symbol `scale` in function `size`.\nSuggestion: Did you mean "
        "`self.scale` or is `scale` missing from parameters/imports?\nPlease ensure the variable is defined, "
        "referenced via `self.`, or properly imported.";
    // Only "scale" is new here; extra is a parameter and stays bound, so the message must name
    // scale alone.
    const json::Json patch = args({{"path", "box.py"}, {"original", "+ extra +"}, {"replacement", "+ extra * scale +"}});
    EXPECT_EQ(h.run("apply_patch", patch), introduced);
    h.ctx.dry_run = true;
    // The same refusal under a dry run shows that the scope check comes before the dry-run answer.
    EXPECT_EQ(h.run("apply_patch", patch), introduced);
    h.ctx.dry_run = false;
    // Removing an import that a function still uses leaves its uses unbound.
    EXPECT_TRUE(h.run("apply_patch", args({{"path", "box.py"}, {"original", "import os\n"}, {"replacement", ""}}))
                    .starts_with("Scope Error: Patch introduced undefined symbol `os` in function `size`."));
    // Covers the refused patches above together, including the one that would have removed the
    // import.
    EXPECT_EQ(h.ws.read("box.py"), valid);
}

TEST(SyntaxVerdicts, CheckerByExtension) {
    Workspace ws;
    struct Case {
        // An empty prefix means that no verdict at all is expected.
        std::string path, content, expected_prefix;
    };
    // The suffix picks the checker whatever its letter case, so SCRIPT.PY goes to python3. The
    // last three paths have no checker: even the open bracket in .bashrc draws no verdict.
    const std::vector<Case> cases = {
        {"SCRIPT.PY", "x = 1\n", "\n[Syntax Verification: PASSED (python3 ast.parse)]"},
        {"app.mjs", "export const a = 1;\n", "\n[Syntax Verification: PASSED (node --check)]"},
        {"bad.js", "function (\n", "\n[SYNTAX VERIFICATION FAILED (node --check)]:\n"},
        {"data.json", "{\"a\": [1,],}", "\n[SYNTAX VERIFICATION FAILED (nlohmann/json)]:\n"},
        {"ok.toml", "a = 1\n", "\n[Syntax Verification: PASSED (toml)]"},
        // No parser for these: the structure validator and the ReDoS guard decide.
        {"main.go", "package main\nfunc main() {\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"lib.c", "int f(void) { return (1; }\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"lib.cpp", "int f() { return 1; }}\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"App.java", "class App { void f() { }\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"App.cs", "class App { void F() { ]\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"view.jsx", "const v = <div>{x</div>;\n", "\n[SYNTAX VERIFICATION FAILED (vestrel AST)]:\n"},
        {"re.go", "package main\nimport \"regexp\"\nvar r = regexp.MustCompile(`(a+)+$`)\n",
         "\n[SYNTAX VERIFICATION FAILED (vestrel ReDoS)]:\n"},
        {"ok.go", "package main\nfunc main() { println(\"hi\") }\n",
         "\n[Heuristic Check: PASSED (vestrel delimiter+ReDoS ("},
        {"Makefile", "all:\n", ""},
        {".bashrc", "echo (", ""},
        {"notes.txt", "anything", ""},
    };
    for (const auto& c : cases) {
        // The content is passed in and the test puts no file at the path, so the verdict is on the
        // text about to be written.
        std::string got = tools::format_syntax_verdict(
            verify_written_file_syntax(c.path, ws.path(c.path), c.content, {}, ::brenwick::testing::kWaitLimit));
        EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.path << ": " << got;
        // Every string starts with an empty prefix, so the check above proves nothing for these
        // cases and equality is needed.
        if (c.expected_prefix.empty()) {
            EXPECT_EQ(got, "") << c.path;
        }
        // The expected prefix for ok.go ends at an open bracket, before the details, so this rules
        // out a pass that examined nothing.
        EXPECT_EQ(got.find("(0 nodes)"), std::string::npos) << c.path << ": " << got;
    }
}

// An external parser that has not answered within the limit gives no
// verdict, and the in-process checks answer in its place. A limit already
// spent stops the parser at its first look, before it could have answered.
TEST(SyntaxVerdicts, OutOfTimeParserLeavesTheVerdictToTheInProcessChecks) {
    Workspace ws;
    ws.write("any.sh", "true\n");
    // With "sh -c", the word after the script becomes $0, so "checker" fills that place and the
    // file path the runner appends becomes an ordinary argument. The script sleeps for 30 seconds,
    // far beyond the 200 milliseconds allowed.
    SyntaxChecker stalled{"stalled", "sh", {"-c", "sleep 30", "checker"}, 0};
    EXPECT_TRUE(std::holds_alternative<tools::verdict::Skipped>(
        run_syntax_checker(stalled, ws.path("any.sh"), {}, std::chrono::milliseconds(200))));

    // A limit of zero makes the outcome independent of how fast python3 starts on the machine.
    const std::chrono::milliseconds spent{0};
    // The verdict names the in-process check and says that the compiler check did not run, so it
    // cannot be taken for a pass by python3.
    EXPECT_EQ(tools::format_syntax_verdict(verify_written_file_syntax("ok.py", ws.path("ok.py"), "x = 1\n", {}, spent)),
              "\n[AST Verification: PASSED (quillstrip tree-sitter AST+ReDoS; compiler check not run)]");
    EXPECT_TRUE(tools::format_syntax_verdict(
                    verify_written_file_syntax("bad.py", ws.path("bad.py"), "def f(:\n", {}, spent))
                    .starts_with("\n[SYNTAX VERIFICATION FAILED (quillstrip tree-sitter AST)]:\n"));

    // Through the tool: the call's own limit decides which checker answers.
    Harness h;
    // The limit travels in the tool context, so the fallback must also appear in a write_file
    // answer and the file is still written.
    h.ctx.syntax_checker_limit = spent;
    EXPECT_EQ(h.run("write_file", args({{"path", "ok.py"}, {"content", "x = 1\n"}})),
              "file written successfully: ok.py (1 lines created)\n[AST Verification: PASSED (quillstrip tree-sitter "
              "AST+ReDoS; compiler check not run)]");
}

TEST(SyntaxVerdicts, ParserComplaintsAreCutAndMaskedOrTemplated) {
    Workspace ws;
    // Prints 40 lines to the error stream, each with a token-shaped string, then fails. This gives
    // both the cutting and the masking something to do.
    ws.write("loud.sh", "#!/bin/sh\nfor i in $(seq 40); do echo \"line $i token=ghp_" + std::string(36, 'B') +
                            "\" >&2; done\nexit 1\n");
    ws.write("quiet.sh", "#!/bin/sh\nexit 1\n");
    // No arguments are set, so the runner's command is "sh" followed by the file path, and the
    // file itself plays the failing parser.
    SyntaxChecker loud{"loud", "sh", {}, 0};
    auto v = run_syntax_checker(loud, ws.path("loud.sh"));
    auto* failed = std::get_if<tools::verdict::Failed>(&v);
    // A fatal check, because the lines below read through the pointer.
    ASSERT_NE(failed, nullptr);
    // Of the 40 lines printed, the message keeps 6.
    EXPECT_EQ(text::split_lines(failed->message).size(), 6u);
    EXPECT_EQ(failed->message.find("ghp_"), std::string::npos) << failed->message;
    // The name differs from the program on purpose: the message for a silent failure is built from
    // the name, so "sh" must not turn up in it.
    SyntaxChecker quiet{"python3 ast.parse", "sh", {}, 0};
    v = run_syntax_checker(quiet, ws.path("quiet.sh"));
    failed = std::get_if<tools::verdict::Failed>(&v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "python3 ast.parse exited with non-zero status");
    // A program that cannot be started gives Skipped and not Failed; otherwise a machine without
    // the parser would refuse every file of that language.
    SyntaxChecker missing{"x", "no-such-checker-program", {}, 0};
    EXPECT_TRUE(std::holds_alternative<tools::verdict::Skipped>(run_syntax_checker(missing, ws.path("quiet.sh"))));
}

}  // namespace
}  // namespace brenwick::dispatcher::testing
