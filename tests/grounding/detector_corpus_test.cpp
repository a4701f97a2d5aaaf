// Model answers held against recorded tool histories: each case replays the
// tool results of a turn into a tracker and checks the detector's verdict and
// the exact texts it sends back. Symbol and module claims are judged against
// small real projects under fixtures/, viewed and listed the way the tools
// show them.
#include "grounding/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "grounding/recording.hpp"
#include "util/text.hpp"

namespace brenwick::grounding {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

// One tool call of a turn with its result. `ok` comes before `output`, so a row that gives an
// output has to spell out the flag even when it is true.
struct Step {
    std::string tool;
    Json args;
    bool ok = true;
    std::string output;
};

// Built from the source directory macro and not from the working directory of the test run.
const stdfs::path kFixtures = stdfs::path(BRENWICK_SOURCE_DIR) / "tests/grounding/fixtures";

// A file that cannot be opened reads as an empty string, so a misspelled fixture name shows up
// later as a wrong verdict and not as an error here. Binary mode keeps the line endings as they
// are on disk.
std::string read_fixture(const std::string& project, const std::string& rel) {
    std::ifstream in(kFixtures / project / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A full view_file of a fixture file, with the tool's line-number gutter.
Step view(const std::string& project, const std::string& rel) {
    const std::string text = read_fixture(project, rel);
    std::string out;
    size_t n = 0;
    for (std::string_view line : text::split_lines(text)) {
        std::string num = std::to_string(++n);
        // Numbers are padded to four columns, so 7 gets three blanks and 12 gets two. The size
        // comparison comes first because the subtraction is unsigned and would wrap for numbers of
        // five digits.
        out += std::string(num.size() < 4 ? 4 - num.size() : 0, ' ') + num + " \xE2\x94\x82 " + std::string(line) + "\n";
    }
    // Only `path` is passed. A `start_line` among the arguments would turn this into a partial
    // read, which counts for less when a claim says that something is absent.
    return Step{"view_file", Json{{"path", rel}}, true, out};
}

void list_tree(const stdfs::path& dir, int depth, std::string& out) {
    std::vector<stdfs::directory_entry> entries(stdfs::directory_iterator(dir), {});
    // The order of a directory_iterator is unspecified. Sorting by file name gives the same
    // listing on every run.
    std::ranges::sort(entries, {}, [](const auto& e) { return e.path().filename().string(); });
    for (const auto& e : entries) {
        out += std::string(depth * 4, ' ') + (e.is_directory() ? "[DIR] " : "[FILE] ") + e.path().filename().string() + "\n";
        // Children follow directly after their directory, one level deeper, so the indentation
        // alone tells where an entry belongs.
        if (e.is_directory()) list_tree(e.path(), depth + 1, out);
    }
}

// A complete recursive listing of a fixture directory, drawn as a tree.
Step listing(const std::string& project, const std::string& rel) {
    std::string out;
    // The project root is requested as ".", which is replaced by an empty path for reading the
    // disk. The recorded argument keeps the ".", so the tracker sees the root as the tool would
    // name it.
    list_tree(kFixtures / project / (rel == "." ? "" : rel), 0, out);
    return Step{"list_files", Json{{"path", rel}}, true, out};
}

// Results go in one by one in the order of the turn, through the same recording function for
// successes and failures, so the evidence is built up and never set by hand.
ToolCallTracker replay(const std::vector<Step>& steps) {
    ToolCallTracker t = new_tool_call_tracker();
    for (const auto& s : steps) record_tool_result(t, s.tool, s.args, s.ok, s.output);
    return t;
}

std::optional<std::string> detect(const std::string& prompt, const std::vector<Step>& steps, const std::string& answer) {
    // Every call replays its history into a new tracker, so cases cannot influence one another.
    // The empty call list and the two false flags keep the check switched on, and an empty result
    // means that the answer may stand.
    return detect_ungrounded_claims(prompt, answer, {}, replay(steps), false, false);
}

// The issue lines of an enforcement message ("- " lines), without the dash.
std::vector<std::string> issue_lines(const std::optional<std::string>& message) {
    std::vector<std::string> out;
    // No message and a message without "- " lines both give an empty list. Telling them apart
    // takes the separate any_message check in run_corpus.
    if (!message) return out;
    for (std::string_view line : text::split_lines(*message)) {
        if (line.starts_with("- ")) out.emplace_back(line.substr(2));
    }
    return out;
}

// The list is placed inside one pair of backticks. A caller with two paths writes the inner quotes
// itself: "README.md`, `src/main.rs" comes out as two quoted names. The helpers below work the
// same way.
std::string contradicted(const std::string& list) {
    return "Contradicted claim (you stated `" + list +
           "` does not exist / is missing, but [System Runtime Output] already showed it exists on disk \xE2\x80\x94 "
           "inspect via `view_file`/`list_files` or correct your claim)";
}
// The wording is compared in full, so a change to the detector's message has to be repeated in
// these helpers.
std::string unverified_paths(const std::string& list) {
    return "Unverified workspace path(s) `" + list +
           "` (not yet confirmed via `list_files`, `find_files`, `search_code`, or `view_file`; `[Workspace Radar]` "
           "only shows depth-1 root entries \xE2\x80\x94 inspect these paths directly or omit unverified path claims)";
}
// The list holds file paths even when the answer spoke only of a module or a symbol: a claim about
// `lexer::tokenize` is reported under src/lexer.rs.
std::string uninspected(const std::string& list) {
    return "Uninspected code file(s) `" + list +
           "` whose internal implementation or module gaps were described without reading their contents "
           "(entrypoint/barrel files and `list_files` only show module names \xE2\x80\x94 emit `view_file` or "
           "`search_code` on these files first, or avoid describing their internals)";
}
// Symbols are quoted with the qualifier and the letter case that the answer used.
std::string unverified_symbols(const std::string& list) {
    return "Unverified code symbol(s) `" + list +
           "` (never observed in non-import `view_file` or `search_code` outputs \xE2\x80\x94 inspect the target "
           "module with `view_file` or verify via `search_code`, and remove any invented symbol names)";
}

// One row of the corpus. Whenever `issues` is not empty, `any_message` has to be true, as the
// lines can only come from a message.
struct Case {
    const char* name;
    std::string prompt;
    std::vector<Step> history;
    std::string answer;
    std::vector<std::string> issues;  // empty: no issue list expected
    bool any_message;                 // a message is expected (issue list or a fallback)
};

void run_corpus(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto got = detect(c.prompt, c.history, c.answer);
        // Both checks are EXPECTs, so one failing row does not hide those after it. The first
        // catches a message that has no issue lines, the second compares the lines and their
        // order.
        EXPECT_EQ(got.has_value(), c.any_message) << c.name << "\n" << got.value_or("<none>");
        EXPECT_EQ(issue_lines(got), c.issues) << c.name << "\n" << got.value_or("<none>");
    }
}

// Several tests use this as evidence that has nothing to do with the claim. With an empty history
// the detector may answer with its general refusal instead of judging the path.
const Step kViewMain{"view_file", Json{{"path", "src/main.rs"}}, true, "   1 \xE2\x94\x82 fn main() {}\n"};
// The listing shows src/main.rs, so that file is known to exist, but only "." counts as completely
// listed. It therefore proves neither that something is absent from `src` nor that `tmp` is empty.
const Step kListRoot{"list_files", Json{{"path", "."}}, true, "[FILE] README.md\n[DIR] src\n    [FILE] main.rs\n[DIR] tmp\n"};

TEST(DetectorCorpus, PathClaimsAgainstTheEvidence) {
    // "Not implemented" is read according to the file. The known source file src/main.rs is taken
    // as described, so it has to be read first, while docs/guide.md is taken as claimed missing
    // and has to be verified. Describing a file always needs its contents here, since a listing
    // shows no more than the name.
    const std::vector<Case> cases = {
        {"missing claim about a listed file is contradicted", "does README.md exist?", {kListRoot},
         "README.md does not exist in this repo.", {contradicted("README.md")}, true},
        {"two contradicted paths share one issue line", "check the docs", {kListRoot},
         "README.md and src/main.rs are missing.", {contradicted("README.md`, `src/main.rs")}, true},
        {"missing claim backed by a find that matched nothing", "is there a config.toml?",
         {Step{"find_files", Json{{"pattern", "config.toml"}}, true, "No files matching 'config.toml'"}},
         "config.toml does not exist in this workspace.", {}, false},
        {"missing claim without any evidence about the path", "check src/b.rs", {kViewMain},
         "src/b.rs is missing.", {unverified_paths("src/b.rs")}, true},
        {"missing claim backed by a complete listing of its directory", "check src/b.rs",
         {kListRoot, Step{"list_files", Json{{"path", "src"}}, true, "[FILE] main.rs\n"}},
         "src/b.rs is missing.", {}, false},
        {"empty claim backed by an empty listing", "is tmp empty?",
         {Step{"list_files", Json{{"path", "tmp"}}, true, "Directory 'tmp' is empty or contained only ignored files."}},
         "The tmp/ directory is empty.", {}, false},
        {"empty claim about a directory that was only seen in a listing", "is tmp empty?", {kListRoot},
         "The tmp/ directory is empty.", {unverified_paths("tmp")}, true},
        {"a directory named as the place of something else is not claimed missing", "where is the config?",
         {Step{"list_files", Json{{"path", "src"}}, true, "[FILE] main.rs\n[DIR] conf\n"}},
         "The settings file is not found in src/conf, it lives in src/conf/app.toml", {unverified_paths("src/conf/app.toml")}, true},
        {"a known source file said to be unimplemented is described, not missing", "status of src/main.rs?",
         {kListRoot}, "src/main.rs is not implemented yet.", {uninspected("src/main.rs")}, true},
        {"a plain file said to be unimplemented is a missing claim", "status of docs/guide.md?", {kListRoot},
         "docs/guide.md is not implemented yet.", {unverified_paths("docs/guide.md")}, true},
        {"explaining a file the model never read", "explain src/main.rs", {kListRoot},
         "src/main.rs parses flags and dispatches commands.", {uninspected("src/main.rs")}, true},
        {"explaining a file the model read", "explain src/main.rs", {kListRoot, kViewMain},
         "src/main.rs parses flags and dispatches commands.", {}, false},
        {"a plain mention outside the repository context passes", "what is a makefile?", {},
         "A makefile such as build/Makefile holds rules.", {}, false},
        {"a path under tools/ is always checked", "hello", {kViewMain},
         "See tools/gen.py for the generator.", {unverified_paths("tools/gen.py")}, true},
        {"issue kinds are listed in their fixed order", "check src", {kListRoot},
         "README.md does not exist, src/extra.rs is missing and src/main.rs dispatches commands.",
         {contradicted("README.md"), unverified_paths("src/extra.rs"), uninspected("src/main.rs")}, true},
    };
    // The rows also cover when paths are checked at all. The Makefile example passes because the
    // prompt is a general question and nothing was inspected, whereas tools/gen.py is reported
    // even after a plain "hello".
    run_corpus(cases);
}

// `git diff | brenwick "review this"`: the diff names greet.py as a/greet.py
// and b/greet.py in its headers; reading greet.py grounds the review.
TEST(DetectorCorpus, APipedDiffNamesItsFilesWithoutGitsSides) {
    // The file appears only in the diff headers with their a/ and b/ prefixes, so the detector has
    // to reduce both spellings to greet.py before comparing them with the path that was viewed.
    const std::string prompt =
        "review this\n\nContext:\ndiff --git a/greet.py b/greet.py\nindex 1b2c3d4..5e6f7a8 100644\n--- a/greet.py\n"
        "+++ b/greet.py\n@@ -1,2 +1,2 @@\n def greet(name):\n-    return \"Hello, \" + name\n"
        "+    return \"Hello, \" + name + \"!\"\n";
    const Step view_greet{"view_file", Json{{"path", "greet.py"}}, true,
                          "   1 \xE2\x94\x82 def greet(name):\n   2 \xE2\x94\x82     return \"Hello, \" + name + \"!\"\n"};
    // In the last row the answer names no path at all. The issue comes from the prompt, and
    // greet.py is reported once, without a prefix.
    const std::vector<Case> cases = {
        {"the changed file read", prompt, {view_greet}, "greet.py now ends the greeting with an exclamation mark.", {},
         false},
        {"an answer quoting the diff's names", prompt, {view_greet},
         "In b/greet.py the greeting gains an exclamation mark; a/greet.py had none.", {}, false},
        {"the changed file never read", prompt, {kViewMain}, "The change looks fine.", {unverified_paths("greet.py")},
         true},
    };
    run_corpus(cases);
}

TEST(DetectorCorpus, FallbackMessagesQuoteTheFailingClause) {
    // No tool evidence at all and a prompt about an unconfirmed path: answer from memory is refused.
    const std::string no_evidence =
        "[Vestrel Grounding Enforcement]: STOP. Do NOT answer questions about this workspace, repository layout, "
        "existing/missing modules, or uninspected files from memory (depth-1 `[Workspace Radar]` is insufficient). "
        "Emit ONLY `<tool_call>` block(s) now using `list_files`, `find_files`, `search_code`, or `view_file` and wait "
        "for `[System Runtime Output]` before answering.";
    // The fixed length guards the long literal above, where a blank lost at the join of two pieces
    // is easy to overlook.
    EXPECT_EQ(no_evidence.size(), 367u);
    // The prompt names a nested path and the history is empty, so the answer is refused although
    // it makes no claim about a path.
    EXPECT_EQ(detect("what is in src/cli?", {}, "It has three commands."), no_evidence);
    // A repository question answered without looking.
    EXPECT_EQ(detect("what modules are in this repo?", {}, "There are three: core, cli and web."), no_evidence);
    // The same question in Indonesian has to lead to the same refusal.
    EXPECT_EQ(detect("apa saja modul di repo ini?", {}, "Ada tiga modul."), no_evidence);

    // A folder called empty with no empty listing recorded.
    EXPECT_EQ(detect("is the folder empty?", {kViewMain}, "The folder is empty."),
              "[Vestrel Grounding Enforcement]: STOP. Do NOT claim directories or modules are empty without running "
              "`list_files` directly on the target directory and confirming an empty `[System Runtime Output]`. "
              "Failing clause: `The folder is empty.`.\nAlready verified in this turn/session: verified existing: "
              "`src/main.rs`; verified source-read: `src/main.rs`.");
    // After some empty listing the step passes and the general prompt ends the check.
    const Step empty_tmp{"list_files", Json{{"path", "tmp"}}, true, "Directory 'tmp' is empty or contained only ignored files."};
    EXPECT_FALSE(detect("is the folder empty?", {kViewMain, empty_tmp}, "The folder is empty."));

    // A module called unimplemented: fine after a general prompt, refused when the prompt names a nested path.
    EXPECT_FALSE(detect("is auth done?", {kViewMain}, "The auth module is not implemented."));
    // The answer is the same as in the line above. Only the nested path in the prompt turns it
    // into a refusal, and the text now says "empty or missing".
    EXPECT_EQ(detect("is src/auth/mod.rs done?", {kViewMain}, "The auth module is not implemented."),
              "[Vestrel Grounding Enforcement]: STOP. Do NOT claim directories or modules are empty or missing without "
              "running workspace inspection tools directly on the target directory/path first. Failing clause: `The "
              "auth module is not implemented.`. Emit ONLY `<tool_call>` block(s) (`list_files`, `find_files`, "
              "`search_code`, or `view_file`) now and report only observed `[System Runtime Output]`.\nAlready "
              "verified in this turn/session: verified existing: `src/main.rs`; verified source-read: `src/main.rs`.");
    // "repo" alone is no directory word; "repo " with a blank is.
    EXPECT_FALSE(detect("is src/x/y done?", {kViewMain}, "Nothing missing in the repo."));
}

TEST(DetectorCorpus, SkipRulesAndTheFullMessageShape) {
    const std::vector<Step> listed{kListRoot};
    // The tracker is const and shared by all the calls below, so the skipped checks leave the
    // evidence for the last one as it was.
    const auto t = replay(listed);
    // This claim is contradicted by the listing. The last assertion shows that it is reported when
    // nothing is skipped, so the empty results before it come from the skip rules and not from an
    // acceptable answer.
    const std::string answer = "README.md does not exist.";
    ParsedToolCall call{"view_file", Json{{"path", "README.md"}}, false};
    // An answer that comes with a tool call is not judged, and neither is one with either flag set
    // or one made only of white space.
    EXPECT_FALSE(detect_ungrounded_claims("q", answer, {call}, t, false, false));
    EXPECT_FALSE(detect_ungrounded_claims("q", answer, {}, t, true, false));
    EXPECT_FALSE(detect_ungrounded_claims("q", answer, {}, t, false, true));
    EXPECT_FALSE(detect_ungrounded_claims("q", " \n\t ", {}, t, false, false));

    // The full message has four parts: the issues, what to do next, what is already verified, and
    // a hint that appears because no source file was read. The summary puts entries at the root
    // before nested ones. The hint suggests src/main.rs and not README.md, since it wants a source
    // file.
    EXPECT_EQ(detect_ungrounded_claims("q", answer, {}, t, false, false),
              "[Vestrel Grounding Enforcement]: STOP. Fix the following grounding issue(s) before answering:\n- " +
                  contradicted("README.md") +
                  "\nEmit ONLY `<tool_call>` block(s) to verify/read the unresolved path(s)/symbol(s) above, OR revise "
                  "your answer to rely strictly on verified observations.\nAlready verified in this turn/session: "
                  "verified existing: `README.md`, `src`, `tmp`, `src/main.rs`; verified complete directories: `.`."
                  "\nNo source files have been read yet. To analyze codebase architecture or behavior, call "
                  "`view_file` (using `start_line`/`end_line` for large files) on actual existing files observed in "
                  "`list_files` such as `src/main.rs` \xE2\x80\x94 OR revise your answer to strictly report only "
                  "observed filenames and verified absent paths without describing uninspected internals.");
}

TEST(DetectorCorpus, SymbolClaimsInARustProject) {
    const std::string p = "rust";
    // The whole tree is listed and two files are read in full, which leaves src/lexer.rs known by
    // name only. The `lexer::` cases rely on that.
    const std::vector<Step> seen = {listing(p, "."), view(p, "src/lib.rs"), view(p, "src/parser.rs")};
    Step part = view(p, "src/parser.rs");
    // Only the arguments change. The output still holds the full text, so it is `start_line` alone
    // that marks this as a read of part of the file.
    part.args["start_line"] = 5;
    const std::vector<Step> part_seen = {listing(p, "."), view(p, "src/lib.rs"), part};
    // A symbol said to exist must have been seen, while one said to be absent needs evidence that
    // covers the place where it would be. `parser::compile_all` may be called absent after a full
    // read of src/parser.rs but not after a partial one. In the row with repeated clauses the same
    // name is reported once, and `Compile_all` is listed beside it because case matters. Names
    // from the standard library are not checked, even behind `crate::`.
    const std::vector<Case> cases = {
        {"a function shown by a viewed file", "how does parsing work?", seen,
         "The entry point calls `parser::parse_expr` on the input.", {}, false},
        {"an invented function of a viewed file", "how does parsing work?", seen,
         "The entry point calls `parser::compile_all` on the input.", {unverified_symbols("parser::compile_all")}, true},
        {"a repeated clause is judged like its first occurrence, a clause differing in case on its own",
         "how does parsing work?", seen,
         "It calls `parser::compile_all`. It calls `parser::parse_expr`. It calls `parser::compile_all`. "
         "It calls `parser::Compile_all`.",
         {unverified_symbols("parser::compile_all`, `parser::Compile_all")}, true},
        {"a function of a file only listed", "how does tokenizing work?", seen,
         "Tokens come from `lexer::tokenize`.", {uninspected("src/lexer.rs"), unverified_symbols("lexer::tokenize")}, true},
        {"a crate-level name no module root declares", "what modules exist?", seen,
         "The crate exposes `crate::tokenizer` for callers.", {unverified_symbols("crate::tokenizer")}, true},
        {"a crate-level standard name is not checked", "what does run return?", seen,
         "It builds a `crate::Vec` of results.", {}, false},
        {"a standard-library path is skipped", "how is input split?", seen,
         "Input goes through `std::str::split_whitespace`.", {}, false},
        {"a crate-level module whose file was viewed", "what modules exist?", seen,
         "Expressions go through `crate::parser` first.", {}, false},
        {"an absent crate-level name after the root was read whole", "is there a tokenizer?", seen,
         "`crate::tokenizer` does not exist in this crate.", {}, false},
        {"an absent function of a file read whole", "is compile_all used?", seen,
         "`parser::compile_all` does not exist.", {}, false},
        {"an absent function of a file read in part", "is compile_all used?", part_seen,
         "`parser::compile_all` does not exist.", {unverified_symbols("parser::compile_all")}, true},
        {"an absent function after a search of its module's directory", "is compile_all used?",
         [&] {
             // The history is copied before it is extended, so the shared one stays usable for
             // other rows. A search of `src` without a match makes up for the partial read, and
             // the absence is accepted.
             auto s = part_seen;
             s.push_back(Step{"search_code", Json{{"pattern", "compile_all"}, {"path", "src"}}, true,
                              "No occurrences of 'compile_all' found."});
             return s;
         }(),
         "`parser::compile_all` does not exist.", {}, false},
        {"a function named in a symbol outline", "how does tokenizing work?",
         [&] {
             // An outline counts as seeing the names it lists, so `tokenize` is grounded without
             // reading the body of the file.
             auto s = seen;
             s.push_back(Step{"view_file", Json{{"path", "src/lexer.rs"}, {"outline", true}}, true,
                              "Symbol Outline for src/lexer.rs\n  fn tokenize (line 1)\n"});
             return s;
         }(),
         "Tokens come from `lexer::tokenize`.", {}, false},
        {"a function missing from a symbol outline", "how does tokenizing work?",
         [&] {
             // With the same outline `detokenize` is still unverified, but src/lexer.rs is no
             // longer reported as uninspected, as it was when the file had only been listed.
             auto s = seen;
             s.push_back(Step{"view_file", Json{{"path", "src/lexer.rs"}, {"outline", true}}, true,
                              "Symbol Outline for src/lexer.rs\n  fn tokenize (line 1)\n"});
             return s;
         }(),
         "Tokens come from `lexer::detokenize`.", {unverified_symbols("lexer::detokenize")}, true},
    };
    run_corpus(cases);
}

TEST(DetectorCorpus, SymbolAndModuleClaimsInAPythonProject) {
    const std::string p = "python";
    // app/storage.py is left unread on purpose. It appears in the listing and is imported, and
    // neither counts as seeing what it contains.
    const std::vector<Step> seen = {listing(p, "."), view(p, "app/main.py"), view(p, "app/config.py")};
    // A module that matches a listed file yields two issues, one for the unread file and one for
    // the symbol. `helpers` matches no file, so only the symbol can be reported. In the heading
    // row "It" stands for the module named in the heading, which is how the judgement reaches
    // app/storage.py.
    const std::vector<Case> cases = {
        {"a function of a viewed module", "how is config loaded?", seen,
         "The runner calls `config.load_config` first.", {}, false},
        {"an invented function of a viewed module", "how is config loaded?", seen,
         "The runner calls `config.read_settings` first.", {unverified_symbols("config.read_settings")}, true},
        {"a function of a module the evidence does not know", "how is config loaded?", seen,
         "The runner calls `helpers.parse_thing` first.", {unverified_symbols("helpers.parse_thing")}, true},
        {"a class of a module only imported", "how is data saved?", seen,
         "Records go to `storage.Store` at the end.", {uninspected("app/storage.py"), unverified_symbols("storage.Store")}, true},
        {"a module judged without reading it", "review the storage layer", seen,
         "The storage module lacks validation.", {uninspected("app/storage.py")}, true},
        {"a module judged after reading it", "review the storage layer", [&] {
             // The answer is the same as in the row before. Reading the file is all that separates
             // an accepted judgement from a reported one.
             auto s = seen;
             s.push_back(view(p, "app/storage.py"));
             return s;
         }(),
         "The storage module lacks validation.", {}, false},
        {"a heading naming a module, then a judgement of it", "review the code", seen,
         "## storage\nIt lacks validation of records.", {uninspected("app/storage.py")}, true},
    };
    run_corpus(cases);
}

TEST(DetectorCorpus, SymbolClaimsInAJavaScriptProject) {
    const std::string p = "js";
    // Only the entry file is read, so src/api.ts is known from the listing and from the import.
    const std::vector<Step> seen = {listing(p, "."), view(p, "src/index.ts")};
    const std::vector<Case> cases = {
        {"a method of a module only imported", "what does the client do?", seen,
         "The client calls `api.fetchUser` on start.", {uninspected("src/api.ts"), unverified_symbols("api.fetchUser")}, true},
        {"a method of a viewed module", "what does the client do?", [&] {
             // Reading src/api.ts settles both issues of the first row at once, since it shows the
             // file's contents and the method.
             auto s = seen;
             s.push_back(view(p, "src/api.ts"));
             return s;
         }(),
         "The client calls `api.fetchUser` on start.", {}, false},
        {"an invented method of a viewed module", "what does the client do?", [&] {
             // The file has been read, so the uninspected issue is gone, but the invented method
             // remains unverified.
             auto s = seen;
             s.push_back(view(p, "src/api.ts"));
             return s;
         }(),
         "The client calls `api.deleteUser` on start.", {unverified_symbols("api.deleteUser")}, true},
    };
    run_corpus(cases);
}

TEST(DetectorCorpus, SymbolClaimsInAGoProject) {
    const std::string p = "go";
    // Only the main file is read, so the `store` package is known through its import and the
    // listing.
    const std::vector<Step> seen = {listing(p, "."), view(p, "cmd/shop/main.go")};
    const std::vector<Case> cases = {
        {"a function of a package only imported", "how does the shop start?", seen,
         // Only "." was listed completely, so a file module internal/store.go is not ruled out either.
         "main calls `store.Open` before serving.",
         {uninspected("internal/store.go`, `internal/store/db.go"), unverified_symbols("store.Open")}, true},
        {"a function of a viewed package", "how does the shop start?", [&] {
             // A Go package is a directory, so reading one of its files is enough here. The
             // candidate internal/store.go from the row above is no longer reported either.
             auto s = seen;
             s.push_back(view(p, "internal/store/db.go"));
             return s;
         }(),
         "main calls `store.Open` before serving.", {}, false},
        {"an invented function of a viewed package", "how does the shop stop?", [&] {
             // Once the package has been read, a function it does not show is an issue of the
             // symbol alone.
             auto s = seen;
             s.push_back(view(p, "internal/store/db.go"));
             return s;
         }(),
         "main calls `store.Close` on exit.", {unverified_symbols("store.Close")}, true},
    };
    run_corpus(cases);
}

TEST(DetectorCorpus, SymbolClaimsInAJavaAndKotlinProject) {
    const std::string p = "jvm";
    const std::vector<Step> seen = {listing(p, "."), view(p, "src/main/java/com/acme/App.java")};
    // The path is used both for viewing the file and for the expected issue. The answers say only
    // `Invoice`, so the detector has to get from the class name to the file named after it.
    const std::string invoice = "src/main/java/com/acme/billing/Invoice.java";
    const std::vector<Case> cases = {
        {"a method of a class only imported", "how are totals computed?", seen,
         "App calls `Invoice.total` once.", {uninspected(invoice), unverified_symbols("Invoice.total")}, true},
        {"a method of a viewed class", "how are totals computed?", [&] {
             // Viewing the class file grounds the method, although the answer gives neither a
             // package nor a path.
             auto s = seen;
             s.push_back(view(p, invoice));
             return s;
         }(),
         "App calls `Invoice.total` once.", {}, false},
        {"an invented method of a viewed class, seen from Kotlin", "how are reports rendered?", [&] {
             // Reading the Kotlin caller does not ground `discount`. The class was viewed too, so
             // only the symbol is reported and not its file.
             auto s = seen;
             s.push_back(view(p, "src/main/kotlin/com/acme/report/Report.kt"));
             s.push_back(view(p, invoice));
             return s;
         }(),
         "The report calls `Invoice.discount` per line.", {unverified_symbols("Invoice.discount")}, true},
    };
    run_corpus(cases);
}

// The detector keeps its indexes of a tracker between calls: whatever
// changes the evidence after a detection must change the next verdict. The
// bare file names are judged through those indexes (a known path ending in
// the name).
TEST(DetectorCorpus, EvidenceRecordedAfterADetectionChangesTheNextVerdict) {
    auto issues_of = [](const ToolCallTracker& t, const std::string& name) {
        // The tracker is passed in directly. The `detect` helper would replay a new one each time,
        // and indexes kept from an earlier call would never be put to the test.
        return issue_lines(detect_ungrounded_claims("check " + name, name + " is missing.", {}, t, false, false));
    };
    using Lines = std::vector<std::string>;
    ToolCallTracker t = replay({kViewMain});
    // Besides checking the verdict, this call makes the detector build its indexes before the
    // evidence changes.
    EXPECT_EQ(issues_of(t, "b.rs"), Lines{unverified_paths("b.rs")});
    // The entries are joined with the listed directory, so b.rs becomes src/b.rs. The bare name in
    // the answer matches the end of that path, and the claim turns from unverified into
    // contradicted.
    record_tool_result(t, "list_files", Json{{"path", "src"}}, true, "[FILE] main.rs\n[FILE] b.rs\n");
    EXPECT_EQ(issues_of(t, "b.rs"), Lines{contradicted("b.rs")});
    // A direct edit of an evidence set, without a recording operation.
    EXPECT_EQ(issues_of(t, "c.rs"), Lines{unverified_paths("c.rs")});
    // Writing to the set bypasses record_tool_result, so an index refreshed only by that function
    // would still give the old verdict.
    t.known_paths.insert("lib/c.rs");
    EXPECT_EQ(issues_of(t, "c.rs"), Lines{contradicted("c.rs")});
    // A copy answers from its own evidence, not from the indexes of the
    // original, even when its sets keep their sizes.
    ToolCallTracker copy = t;
    // One path goes out and another comes in, so the copy has as many paths as the original and a
    // comparison of sizes would see no difference.
    copy.known_paths.erase("lib/c.rs");
    copy.known_paths.insert("lib/d.rs");
    EXPECT_EQ(issues_of(copy, "c.rs"), Lines{unverified_paths("c.rs")});
    // The original is asked again after its copy, which shows that a verdict on one does not spill
    // over into the other.
    EXPECT_EQ(issues_of(t, "c.rs"), Lines{contradicted("c.rs")});
}

// A path judged within a clause that names other paths: what the others
// are (a directory the evidence knows, one it knows nothing of) decides
// where the absence of the first must have been seen.
TEST(DetectorCorpus, OtherPathsOfAClauseScopeAnAbsenceClaim) {
    // This successful view makes src/util a known directory, although it was never listed.
    const Step view_util{"view_file", Json{{"path", "src/util/a.rs"}}, true, "   1 \xE2\x94\x82 fn a() {}\n"};
    // The failed view reports a helper.rs as absent, but under `other/`. The cases below turn on
    // how far that report reaches.
    const Step other_missing{"view_file", Json{{"path", "other/helper.rs"}}, false,
                             "Error: No such file or directory: other/helper.rs"};
    // Alone in its clause, the bare helper.rs is covered by the report for other/helper.rs. Adding
    // "in src/util" moves the search to that directory, where the report does not apply. With the
    // unknown docs/guide in the same clause, neither path is covered. A full stop in place of the
    // comma separates the two claims, so helper.rs is accepted again and only docs/guide is
    // reported.
    const std::vector<Case> cases = {
        {"missing beside nothing else: a report of the name anywhere counts", "where are the helpers?",
         {view_util, other_missing}, "helper.rs does not exist.", {}, false},
        {"missing in a known directory: only a report under that directory counts", "where are the helpers?",
         {view_util, other_missing}, "helper.rs does not exist in src/util.", {unverified_paths("helper.rs")}, true},
        {"missing beside an unknown directory: only exact evidence counts", "where are the helpers?",
         {view_util, other_missing}, "helper.rs does not exist, docs/guide is new.",
         {unverified_paths("helper.rs`, `docs/guide")}, true},
        {"the same claims in clauses of their own", "where are the helpers?", {view_util, other_missing},
         "helper.rs does not exist. docs/guide is new.", {unverified_paths("docs/guide")}, true},
    };
    run_corpus(cases);
}

// Direct edits that keep every set's size (a path swapped for another, the
// whole set assigned anew, a listing moved to another directory) after the
// indexes were built: the next verdict follows the edited evidence.
TEST(DetectorCorpus, SameSizeDirectEditsAfterADetectionChangeTheNextVerdict) {
    auto issues_of = [](const ToolCallTracker& t, const std::string& name) {
        return issue_lines(detect_ungrounded_claims("check " + name, name + " is missing.", {}, t, false, false));
    };
    using Lines = std::vector<std::string>;
    // `what` names the edit in a failure, and `apply` changes the tracker in place, after the
    // first detection has run.
    struct Edit {
        const char* what;
        std::function<void(ToolCallTracker&)> apply;
    };
    // Each edit leaves one known path before and after, so only the contents differ. The last one
    // also moves the listed directory from `src` to `lib`, again without changing the size of the
    // set.
    const std::vector<Edit> edits = {
        {"erase and insert", [](ToolCallTracker& t) { t.known_paths.erase("lib/d.rs"); t.known_paths.insert("lib/c.rs"); }},
        {"assign", [](ToolCallTracker& t) { t.known_paths = {"lib/c.rs"}; }},
        {"listing", [](ToolCallTracker& t) { t.listed_dirs = {"lib"}; t.known_paths = {"lib/c.rs"}; }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        // A new tracker for each edit keeps the indexes and changes of one round out of the next.
        ToolCallTracker t;
        t.known_paths = {"lib/d.rs"};
        t.listed_dirs = {"src"};
        // This detection has to come before the edit. Without it no index would exist yet, and the
        // second verdict would be right even if indexes were never refreshed.
        EXPECT_EQ(issues_of(t, "c.rs"), Lines{unverified_paths("c.rs")});
        e.apply(t);
        // lib/c.rs now ends in the name from the answer, so the claim that it is missing is
        // contradicted by the edited evidence.
        EXPECT_EQ(issues_of(t, "c.rs"), Lines{contradicted("c.rs")});
    }
}

}  // namespace
}  // namespace brenwick::grounding
