/*
 * Runs the init command on small temporary projects and then tests its parts on their own.
 * run_init_agents reads a workspace and returns a report, whose markdown is written to AGENTS.md
 * unless the options ask for a preview. The print functions turn that report into JSON, markdown
 * or a card, and the slash handler goes from a typed line to a note for the session. An existing
 * output file blocks a plain second run, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "doctor/runner_command.hpp"
#include "doctor/workspace_fixture.hpp"
#include "init_agents/command.hpp"
#include "init_agents/report.hpp"
#include "init_agents/summaries.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"

namespace brenwick::init_agents {
namespace {

using testing_support::TempWorkspace;

// Meant for files the test has just made or expects to exist, since the result is dereferenced
// without a check.
std::string read(const std::filesystem::path& p) { return *fs::read_regular_file(p, 1 << 20); }

// Without a newline, find returns npos and substr then gives back the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

bool has_hub(const InitReport& r, std::string_view name) {
    return std::any_of(r.high_blast_symbols.begin(), r.high_blast_symbols.end(),
                       [&](const auto& h) { return h.name == name; });
}

// GoogleTest builds a new fixture object for each test, so the workspace starts out empty every
// time. The colour mode is pinned to keep the printed text the same from one machine to the next.
class InitProjects : public ::testing::Test {
protected:
    void SetUp() override { tui::set_color_mode_for_tests(tui::ColorMode{}); }
    void TearDown() override { tui::set_color_mode_for_tests(std::nullopt); }
    TempWorkspace ws;
};

TEST_F(InitProjects, RustCrate) {
    ws.put("Cargo.toml", "[package]\nname = \"ledger\"\nversion = \"0.1.0\"\n");
    ws.put("src/engine.rs", "pub struct Engine { pub n: u32 }\npub fn make_engine() -> Engine { Engine { n: 1 } }\n");
    ws.put("src/main.rs", "mod engine;\nuse engine::Engine;\nfn main() { let e: Engine = engine::make_engine(); }\n");
    ws.put("tests/it.rs", "#[test]\nfn t() { let _e: ledger::Engine; }\n");
    auto r = run_init_agents(ws.root(), {});
    ASSERT_TRUE(r) << r.error().message();
    const std::string md = read(ws.root() / "AGENTS.md");
    EXPECT_EQ(first_line(md), kGeneratedMarker);
    // The report carries exactly the bytes that were written, so later checks can use either one.
    EXPECT_EQ(md, r->markdown);
    EXPECT_TRUE(r->written);
    EXPECT_EQ(r->project_name, "ledger");
    EXPECT_EQ(r->test_runner, "cargo test");
    EXPECT_EQ(r->verify_commands, (std::vector<std::string>{"cargo test", "cargo check"}));
    EXPECT_NE(md.find("- **Verification Commands:** `cargo test`, `cargo check`\n"), std::string::npos);
    EXPECT_EQ(r->entry_points, (std::vector<std::string>{"src/main.rs"}));
    EXPECT_TRUE(has_hub(*r, "Engine")) << md;
    // The two files are engine.rs, which defines the type, and main.rs. The use in tests/it.rs is
    // not counted.
    EXPECT_NE(md.find("| `Engine` (struct) | **MEDIUM** | `src/engine.rs` | 2 files /"), std::string::npos) << md;
    EXPECT_EQ(r->files_scanned, 4u);  // Cargo.toml counts as a TOML source
    // Tests count in the languages but never as modules or entry points.
    for (const auto& m : r->modules) EXPECT_NE(m.module_path, "tests/");

    // The first run left AGENTS.md behind, so the same options now fail, and the message has to
    // name the full path and both ways out.
    auto again = run_init_agents(ws.root(), {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "`" + (ws.root() / "AGENTS.md").string() +
                  "` already exists. Pass `--force` to regenerate or `--stdout` to preview without overwriting.");
    InitOptions force;
    force.force = true;
    // Force is the one option changed, which shows that the existing file was what stopped the run
    // before.
    EXPECT_TRUE(run_init_agents(ws.root(), force));
}

TEST_F(InitProjects, PythonPackage) {
    ws.put("pyproject.toml", "[project]\nname = \"  weather-kit \"\n");
    ws.put("weather/__init__.py", "");
    ws.put("weather/core.py", "class Forecast:\n    pass\n\ndef fetch_forecast(city):\n    return Forecast()\n");
    ws.put("weather/cli.py",
           "from weather.core import Forecast, fetch_forecast\n\nif __name__ == '__main__':\n    "
           "print(fetch_forecast('x'))\n");
    ws.put("tests/test_core.py", "from weather.core import Forecast\n\ndef test_x():\n    assert Forecast()\n");
    auto r = run_init_agents(ws.root(), {});
    ASSERT_TRUE(r) << r.error().message();
    // The spaces around the name in pyproject.toml are trimmed.
    EXPECT_EQ(r->project_name, "weather-kit");
    EXPECT_EQ(r->project_type, "Python (PEP 517 / Poetry / Hatch)");
    // Stops the test here when no runner was found, because the value is dereferenced below.
    ASSERT_TRUE(r->test_runner);
    // The expectation comes from the same detection function that doctor offers, so the test holds
    // for whichever Python runner that function picks.
    EXPECT_EQ(r->test_runner, doctor::detect_test_command(ws.root(), r->project_type, std::nullopt));
    EXPECT_NE(r->markdown.find("- **Primary Test Runner:** `" + *r->test_runner + "`\n"), std::string::npos);
    // cli.py carries the __main__ guard; core.py and the package's __init__.py do not and are left
    // out.
    EXPECT_EQ(r->entry_points, (std::vector<std::string>{"weather/cli.py"}));
    EXPECT_TRUE(has_hub(*r, "Forecast"));
    EXPECT_TRUE(has_hub(*r, "fetch_forecast"));
    EXPECT_EQ(r->languages.front().language, "Python");
}

TEST_F(InitProjects, NodeTypeScriptPackage) {
    ws.put("package.json",
           R"({"name":"@acme/board","scripts":{"test":"vitest","typecheck":" ","lint":"eslint .","build":"tsc"}})");
    // The lock file is what turns the package scripts into yarn commands in the expectations
    // below.
    ws.put("yarn.lock");
    ws.put("src/board.ts", "export class Board { size = 3 }\nexport function createBoard(): Board { return new Board(); }\n");
    ws.put("src/index.ts", "import { Board, createBoard } from './board';\nexport const b: Board = createBoard();\n");
    ws.put("src/view/render.ts", "import { Board } from '../board';\nexport function drawBoard(b: Board) {}\n");
    auto r = run_init_agents(ws.root(), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->project_name, "@acme/board");
    EXPECT_EQ(r->test_runner, "yarn test");
    // The typecheck script is a single space, so it counts as absent and yields no command. The
    // other three keep the order test, lint, build.
    EXPECT_EQ(r->verify_commands, (std::vector<std::string>{"yarn test", "yarn lint", "yarn build"}));
    EXPECT_EQ(r->entry_points, (std::vector<std::string>{"src/index.ts"}));
    ASSERT_FALSE(r->high_blast_symbols.empty());
    EXPECT_EQ(r->high_blast_symbols.front().name, "Board");
    // Board is named in board.ts, which defines it, and in index.ts and view/render.ts.
    EXPECT_EQ(r->high_blast_symbols.front().affected_files, 3u);
    EXPECT_NE(r->markdown.find("| `src/` |"), std::string::npos);
}

TEST_F(InitProjects, GoModuleAndJsonPreview) {
    ws.put("go.mod", "module corp/acme/tool\n\ngo 1.21\n");
    ws.put("main.go", "package main\n\nimport \"corp/acme/tool/store\"\n\nfunc main() { store.OpenStore() }\n");
    ws.put("store/store.go", "package store\n\ntype Store struct{}\n\nfunc OpenStore() *Store { return &Store{} }\n");
    // A file is already there and force is not set, yet the run below succeeds because a preview
    // has nothing to overwrite.
    ws.put("AGENTS.md", "mine\n");
    InitOptions o;
    o.stdout = true;
    o.json = true;
    auto r = run_init_agents(ws.root(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read(ws.root() / "AGENTS.md"), "mine\n");  // a preview writes nothing
    // The name is the last part of the module path, so corp/acme/tool gives "tool".
    EXPECT_EQ(r->project_name, "tool");
    EXPECT_EQ(r->test_runner, "go test ./...");
    EXPECT_EQ(r->verify_commands, (std::vector<std::string>{"go test ./...", "go vet ./..."}));
    EXPECT_EQ(r->entry_points, (std::vector<std::string>{"main.go"}));
    EXPECT_TRUE(has_hub(*r, "OpenStore"));

    ::testing::internal::CaptureStdout();
    print_init_outcome(*r, o);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The ordered parser keeps the keys as they were printed, which lets the list below check
    // their order as well as their names.
    auto doc = json::parse_ordered(out);
    ASSERT_TRUE(doc) << out;
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "project_type", "workspace", "output_path", "written",
                                              "bytes", "duration_ms", "files_scanned", "languages", "test_runner",
                                              "verify_commands", "entry_points", "modules", "high_blast_symbols",
                                              "markdown"}));
    EXPECT_EQ((*doc)["written"], false);
    // The size is that of the markdown, even though nothing was written.
    EXPECT_EQ((*doc)["bytes"], r->markdown.size());

    // The same report is printed again without JSON, and the output must then be the markdown
    // alone, byte for byte.
    o.json = false;
    ::testing::internal::CaptureStdout();
    print_init_outcome(*r, o);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), r->markdown);
}

TEST_F(InitProjects, OutputPathsAreGuarded) {
    InitOptions nested;
    nested.output = "docs/agents/AGENTS.md";
    auto r = run_init_agents(ws.root(), nested);
    ASSERT_TRUE(r) << r.error().message();
    // Neither docs nor docs/agents existed, so the run creates the missing directories itself.
    EXPECT_EQ(r->output_path, (ws.root() / "docs/agents/AGENTS.md").string());
    EXPECT_EQ(first_line(read(ws.root() / "docs/agents/AGENTS.md")), kGeneratedMarker);

    // One path climbs out of the workspace, one is absolute and one names an .env file. Each is
    // refused with the path repeated as it was given.
    for (const char* bad : {"../AGENTS.md", "/tmp/AGENTS.md", ".env"}) {
        InitOptions o;
        o.output = bad;
        auto refused = run_init_agents(ws.root(), o);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().message().starts_with(std::string("Invalid output path `") + bad + "`: Security Block:"))
            << refused.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(ws.root().parent_path() / "AGENTS.md.never"));
}

TEST_F(InitProjects, EmptyWorkspaceDocumentAndCardWithoutHubs) {
    InitOptions o;
    o.stdout = true;
    auto r = run_init_agents(ws.root(), o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files_scanned, 0u);
    // The runner line is followed directly by the rules heading, so this one string also proves
    // that no empty section was put between them.
    const std::string expected_tail =
        "- **Primary Test Runner:** Not auto-detected (configure via `.brenwick.toml` or `--test-cmd`)\n\n"
        "## Engineering Rules\n\n- Run `brenwick guard`";
    EXPECT_NE(r->markdown.find(expected_tail), std::string::npos) << r->markdown;
    EXPECT_EQ(r->markdown.find("Languages"), std::string::npos);
    EXPECT_EQ(r->markdown.find("## Entry Points"), std::string::npos);

    ::testing::internal::CaptureStdout();
    print_init_report(*r);
    std::string card = ::testing::internal::GetCapturedStdout();
    // A report that was not written is marked as a preview in the card, and the hubs heading is
    // dropped when there are no hubs.
    EXPECT_NE(card.find("bytes · preview)"), std::string::npos) << card;
    EXPECT_EQ(card.find("TOP ARCHITECTURAL HUBS"), std::string::npos);
    EXPECT_NE(init_ui_event_note(*r).find("written=false) | Files: 0 | Modules: 0 | Entry Points: 0 | High-Blast Hubs: 0 | Duration: "), std::string::npos);
}

TEST_F(InitProjects, SlashHandlerGivesTheNoteOrAFailLine) {
    ws.put("main.py", "print('hi')\n");
    ::testing::internal::CaptureStdout();
    // The preview leaves no file behind, which is what lets the plain /init further down succeed.
    auto note = run_init_slash_command(ws.root(), "/init --stdout");
    std::string shown = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("[Local UI Event: User ran /init]\nOutput: "));
    EXPECT_NE(note->find("written=false"), std::string::npos);
    // The markdown goes to stdout after one blank line, while the returned note carries only a
    // summary.
    EXPECT_TRUE(shown.starts_with("\n<!-- Generated by")) << shown;

    ::testing::internal::CaptureStdout();
    // This call writes AGENTS.md and so sets up the refusal that follows.
    ASSERT_TRUE(run_init_slash_command(ws.root(), "/init"));
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStderr();
    // A refused run returns no note and reports its reason on stderr instead.
    EXPECT_FALSE(run_init_slash_command(ws.root(), "/init"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("  [FAIL] `")) << err;
    // The command has to match as a whole word, so a longer word that merely begins with /init
    // gets no note either.
    EXPECT_FALSE(run_init_slash_command(ws.root(), "/initx"));
}

TEST(InitMarkdown, BudgetCutsAtALineEnd) {
    std::string text;
    while (text.size() < 9000) text += "- a line of éléments that goes on\n";
    std::string cut = apply_markdown_budget(text);
    EXPECT_LE(cut.size(), kMarkdownBudget);
    EXPECT_TRUE(cut.ends_with("\n<!-- truncated to 6000-byte prompt budget -->\n"));
    // The marker is 47 bytes long: 45 for the comment and two for the newlines around it. What
    // remains must end with a full line, so no accented letter was cut in half either.
    std::string kept = cut.substr(0, cut.size() - 47);
    EXPECT_TRUE(kept.ends_with("goes on")) << kept.substr(kept.size() - 20);
    // Text within the budget comes back unchanged and without a marker.
    EXPECT_EQ(apply_markdown_budget("short\n"), "short\n");
}

TEST(InitMarkdown, EntryPointRules) {
    auto summary = [](std::string path, std::string content = "", std::vector<SymbolRecord> syms = {}) {
        FileSummary f;
        f.path = std::move(path);
        f.content = std::move(content);
        f.symbols = std::move(syms);
        return f;
    };
    FileSummary test_main = summary("tests/main.rs");
    test_main.is_test = true;
    std::vector<FileSummary> files{
        summary("crates/core/src/main.rs"),
        summary("crates/core/src/index.ts"),
        summary("crates/web/src/index.ts", "", {{"main", "fn", true, false}}),
        summary("src/app.py"),
        summary("scripts/run.py", "if __name__ == \"__main__\":\n"),
        summary("scripts/other.py", "def helper(): pass\n", {{"main", "fn", true, true}}),
        test_main,
    };
    // The result is in path order, not input order: scripts/run.py moves ahead of src/app.py. Of
    // the two index.ts files only the one with a main symbol is listed, run.py gets in through its
    // guard, and the main.rs marked as a test stays out.
    EXPECT_EQ(find_entry_points(files), (std::vector<std::string>{"crates/core/src/main.rs", "crates/web/src/index.ts",
                                                                  "scripts/run.py", "src/app.py"}));
}

TEST(InitMarkdown, DetectProjectNameFallbacks) {
    TempWorkspace ws;
    ws.put("go.mod", "module corp/acme/\nmodule other/name\n");
    // The module path ends in a slash, so its last part is empty. The second module line is not
    // tried, and the directory name is used instead.
    EXPECT_EQ(detect_project_name(ws.root()), ws.root().filename().string());
    ws.put("package.json", R"({"name":"  "})");
    ws.put("Cargo.toml", "not [valid toml");
    ws.put("pyproject.toml", "[project]\nname = \"py-name\"\n");
    // The blank name in package.json and the unreadable Cargo.toml are passed over without ending
    // the search, so pyproject.toml still gets its turn.
    EXPECT_EQ(detect_project_name(ws.root()), "py-name");
}

TEST(InitSlash, LineWords) {
    auto both = parse_init_line("/init --stdout --force");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->stdout && both->force);
    // Options are case-sensitive. An unknown word does not spoil the line; it simply sets nothing.
    auto none = parse_init_line("/init --Force");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->force);
    EXPECT_FALSE(parse_init_line("/initx"));
    EXPECT_TRUE(parse_init_line("/init"));
}

TEST(Summaries, LanguageLinesAndTests) {
    TempWorkspace ws;
    ws.put("FOO.KT", "fun a() {}\n");
    ws.put(".sk", "x");
    ws.put("Makefile", "all:\n");
    ws.put("Cargo.toml", "[package]\n");
    // The length is given because the bytes include a NUL, at which a plain C string would end.
    ws.put("bad.rs", std::string("\xff\xfe\x00\x01", 4));
    ws.put("tests/helper.py", "def test_x():\n    pass\n");
    ws.put("src/broken.rs", "pub fn ok_fn() {}\npub struct Thing {\n");
    // FOO.KT shows that case is ignored in extensions. std::filesystem sees .sk as a name without
    // an extension, so it ends up as Other, like Makefile.
    const std::vector<std::string> names{"FOO.KT", ".sk", "Makefile", "Cargo.toml"};
    const std::vector<std::string> langs{"Kotlin", "Other", "Other", "TOML"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(language_display_name(ws.root() / names[i]), langs[i]);
    EXPECT_EQ(count_lines(""), 0u);
    EXPECT_EQ(count_lines("\n"), 1u);
    EXPECT_EQ(count_lines("a\r\nb"), 2u);
    // A final newline closes the last line without starting another, so this is two lines, and so
    // is the text above that has no final newline.
    EXPECT_EQ(count_lines("a\nb\n"), 2u);

    // The bytes are not valid UTF-8, so the file gives no summary at all.
    EXPECT_FALSE(summarize_source_file(ws.root(), ws.root(), ws.root() / "bad.rs"));
    auto test_file = summarize_source_file(ws.root(), ws.root(), ws.root() / "tests/helper.py");
    ASSERT_TRUE(test_file);
    EXPECT_TRUE(test_file->is_test);
    // The helper does define test_x, but a test file is summarised without symbols or an
    // identifier table. Its line count and relative path are still filled in.
    EXPECT_TRUE(test_file->symbols.empty());
    EXPECT_FALSE(test_file->identifier_counts);
    EXPECT_EQ(test_file->line_count, 2u);
    EXPECT_EQ(test_file->path, "tests/helper.py");
}

TEST(Summaries, ParallelKeepsOrderAndThreadChoice) {
    TempWorkspace ws;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 9; ++i) {
        std::string name = "m" + std::to_string(i) + ".py";
        ws.put(name, "def f" + std::to_string(i) + "_fn():\n    pass\n");
        files.push_back(ws.root() / name);
    }
    ws.put("bad.py", std::string("\xff", 1));
    // The unreadable file goes in the middle, at index 4, so dropping it would expose any result
    // that is stored by input position and not closed up afterwards.
    files.insert(files.begin() + 4, ws.root() / "bad.py");
    auto serial = summarize_source_files(ws.root(), ws.root(), files);
    auto parallel = summarize_files_in_parallel(ws.root(), ws.root(), files, 3);
    ASSERT_EQ(serial.size(), 9u);
    // The sizes are settled first because the loop below indexes both lists. Ten paths went in and
    // nine summaries come out.
    ASSERT_EQ(parallel.size(), serial.size());
    // Three threads may finish in any order, yet the summaries have to match the serial run
    // position by position.
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(parallel[i].path, serial[i].path);
    EXPECT_TRUE(summarize_files_in_parallel(ws.root(), ws.root(), {}, 4).empty());
    EXPECT_EQ(summary_thread_count(9, 4), 4u);
    EXPECT_EQ(summary_thread_count(7, 16), 0u);
    EXPECT_EQ(summary_thread_count(100, 1), 0u);
    // With 100 files and 32 as the second argument the answer is 8, not 32, whereas nine files
    // with 4 get all four.
    EXPECT_EQ(summary_thread_count(100, 32), 8u);
}

}  // namespace
}  // namespace brenwick::init_agents
