// Recovery cues, stage movement and language detection of the repair state.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "prompt_engine/recovery.hpp"
#include "tool_contract/markers.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

// A small stand-in for the step tree's success rule: enough for these tests.
RepairServices services() {
    RepairServices s;
    s.output_succeeded = [](std::string_view tool, std::string_view out) {
        // Silence counts as success for tools other than run_command, whose output must show its
        // exit code.
        if (out.empty()) return tool != "run_command";
        for (std::string_view p : {"error", "Error:", "Security Block:", "Scope Error:"})
            if (out.starts_with(p)) return false;
        // For the two edit tools these texts mean failure wherever they stand in the output, not
        // just at its start.
        if ((tool == "apply_patch" || tool == "write_file") &&
            (out.find("Scope Error:") != std::string_view::npos ||
             out.find("SYNTAX VERIFICATION FAILED") != std::string_view::npos))
            return false;
        if (tool == "run_command") return out.starts_with("exit_code: 0");
        return true;
    };
    return s;
}

// The default gives a call without arguments, for cases decided by the tool name and its output.
ParsedToolCall call(const char* name, const char* args = "{}") { return {name, Json::parse(args)}; }

TEST(DeriveRecoveryCue, StageMovesWithProgress) {
    RepairPromptState s;
    // A leftover cue is planted first, to show that a round without failures clears it.
    s.pending_cue = TimeoutDeadlockCue{};
    derive_recovery_cue(s, {}, {}, false, 0, services());
    EXPECT_EQ(s.stage, RepairStage::Probes);
    EXPECT_FALSE(s.pending_cue);
    // With no calls, the numbers 0, 1, 1, 2 lead to Probes, Localize, Localize, Patch. Repeating 1
    // does not advance the stage, so it follows the number and not how often the function is
    // called.
    derive_recovery_cue(s, {}, {}, false, 1, services());
    EXPECT_EQ(s.stage, RepairStage::Localize);
    derive_recovery_cue(s, {}, {}, false, 1, services());
    EXPECT_EQ(s.stage, RepairStage::Localize);
    derive_recovery_cue(s, {}, {}, false, 2, services());
    EXPECT_EQ(s.stage, RepairStage::Patch);

    RepairPromptState v;
    v.stage = RepairStage::Verify;
    // A successful read takes the state from Verify back to Patch even though the number is 0. The
    // language comes from the path in the call's arguments.
    derive_recovery_cue(v, {call("view_file", R"({"path":"a.py"})")}, {"1 | x = 1"}, false, 0, services());
    EXPECT_EQ(v.stage, RepairStage::Patch);
    EXPECT_EQ(v.language, RepairLanguage::Python);
}

TEST(DeriveRecoveryCue, EditFailuresPickTheStrongestFirstMatch) {
    RepairPromptState s;
    derive_recovery_cue(s, {call("apply_patch", R"({"path":"src/app.py"})")},
                        {"error: Target content not found in src/app.py: line 4 differs"}, true, 0, services());
    EXPECT_EQ(s.stage, RepairStage::Patch);
    ASSERT_TRUE(s.pending_cue);
    // The file name is carried into the cue, and `false` means not found as opposed to matched
    // more than once.
    EXPECT_EQ(*s.pending_cue, RecoveryCue(PatchMatchCue{"src/app.py", false}));

    // The first output matches two failure kinds, and the undefined symbol beats the patch
    // mismatch. The second output has the same kind again, and the earlier one is kept, so `json`
    // is reported and not `_cache`.
    derive_recovery_cue(s, {call("apply_patch"), call("write_file")},
                        {"Scope Error: undefined symbol `json` in function `load`. Target content not found",
                         "Scope Error: undefined symbol `_cache` in function `get`"},
                        true, 0, services());
    EXPECT_EQ(*s.pending_cue, RecoveryCue(VuredEreroCue{"json", "load", VuredEreroKind::MissingImport}));

    // The symbol's spelling picks the kind: `json` and `Path` are taken as missing imports, a
    // leading underscore as a missing self prefix, and `helper` as plainly undefined.
    derive_recovery_cue(s, {call("apply_patch")}, {"Scope Error: undefined symbol `Path` in function `x`"}, false, 0,
                        services());
    EXPECT_EQ(std::get<VuredEreroCue>(*s.pending_cue).kind, VuredEreroKind::MissingImport);
    // The message names no function, so the cue falls back to "target_function".
    derive_recovery_cue(s, {call("apply_patch")}, {"Scope Error: undefined symbol `_x`"}, false, 0, services());
    EXPECT_EQ(*s.pending_cue, RecoveryCue(VuredEreroCue{"_x", "target_function", VuredEreroKind::MissingSelfPrefix}));
    derive_recovery_cue(s, {call("apply_patch")}, {"Scope Error: undefined symbol `helper` in function `f`"}, false, 0,
                        services());
    EXPECT_EQ(std::get<VuredEreroCue>(*s.pending_cue).kind, VuredEreroKind::UndefinedSymbol);

    // The detail is the text behind "Reason:" up to the end of that line, without the surrounding
    // spaces.
    derive_recovery_cue(s, {call("write_file")}, {"error: Anti-Hacking Sentinel: blocked\n  Reason: removed an assert\n"},
                        false, 0, services());
    EXPECT_EQ(*s.pending_cue, RecoveryCue(AntiHackingCue{"removed an assert"}));
    // The name of the checker is taken from the parentheses and trimmed.
    derive_recovery_cue(s, {call("write_file")},
                        {"error: [SYNTAX VERIFICATION FAILED ( node --check )] unexpected token"}, false, 0, services());
    EXPECT_EQ(*s.pending_cue, RecoveryCue(SyntaxCheckCue{"node --check"}));
}

TEST(DeriveRecoveryCue, ProbeFailuresAndTheEditFlag) {
    RepairPromptState s;
    // The mixed capitals show that the timeout text is matched without regard to case.
    derive_recovery_cue(s, {call("run_command", R"({"command":"pytest"})")}, {"error: Command Timed Out after 60s"},
                        false, 0, services());
    EXPECT_EQ(*s.pending_cue, RecoveryCue(TimeoutDeadlockCue{}));
    // The same failure from view_file raises no cue, so the timeout cue depends on the tool. The
    // one from the call before is cleared as well.
    derive_recovery_cue(s, {call("view_file")}, {"error: command timed out"}, false, 0, services());
    EXPECT_FALSE(s.pending_cue);

    // The tool name comes from between the quotes and the detail from behind the colon.
    const std::string schema = "error: Schema violation in tool 'search_code': unknown property 'q'";
    RepairPromptState p;
    derive_recovery_cue(p, {call("search_code")}, {schema}, false, 0, services());
    EXPECT_EQ(*p.pending_cue, RecoveryCue(SchemaViolationCue{"search_code", "unknown property 'q'"}));
    // With the edit flag true, the same probe failure moves the stage to Patch and leaves no cue.
    // Failures of the edit tools do raise one with the flag set, as the test above shows.
    derive_recovery_cue(p, {call("search_code")}, {schema}, true, 0, services());
    EXPECT_EQ(p.stage, RepairStage::Patch);
    EXPECT_FALSE(p.pending_cue);

    RepairPromptState q;
    // The cue keeps the first line without its "Security Block:" prefix, so "more" is dropped.
    derive_recovery_cue(q, {call("view_file", R"({"path":"/etc/passwd"})")},
                        {"Security Block: Path traversal outside workspace: /etc/passwd\nmore"}, false, 0, services());
    EXPECT_EQ(*q.pending_cue, RecoveryCue(PathSecurityCue{"Path traversal outside workspace: /etc/passwd"}));
}

TEST(DeriveRecoveryCue, LanguageFromOutputsOfProbes) {
    RepairPromptState s;
    // The pattern "*" says nothing about a language, so Rust has to come from the listed files.
    // The successful probe also moves the stage from Probes to Localize while the number is still
    // 0.
    derive_recovery_cue(s, {call("find_files", R"({"pattern":"*"})")}, {"src/lib.rs\nsrc/main.rs\nREADME.md"}, false, 0,
                        services());
    EXPECT_EQ(s.language, RepairLanguage::Rust);
    EXPECT_EQ(s.stage, RepairStage::Localize);
    RepairPromptState t;
    // The path must be freed from the tree-drawing characters in front and the ":12:" position
    // behind before its extension can be read.
    derive_recovery_cue(t, {call("search_code", R"({"pattern":"x"})")}, {"  \xE2\x94\x9C\xE2\x94\x80 web/app.ts:12: x()"},
                        false, 0, services());
    EXPECT_EQ(t.language, RepairLanguage::TypeScript);
}

TEST(RecoverySetters, MalformedBlastTimeoutBreakerVerify) {
    RepairPromptState s;
    s.stage = RepairStage::Localize;
    // With both flags false, the stage stays as it was and only the cue is set.
    set_malformed_tool_call_cue(s, "prose only", false, false);
    EXPECT_EQ(s.stage, RepairStage::Localize);
    EXPECT_EQ(*s.pending_cue, RecoveryCue(MalformedToolCallCue{}));
    // The first flag moves the stage to Verify. The tag is in capitals and its JSON is unfinished,
    // and the cue is still raised.
    set_malformed_tool_call_cue(s, "I tried <TOOL_CALL>{", true, false);
    EXPECT_EQ(s.stage, RepairStage::Verify);
    EXPECT_EQ(*s.pending_cue, RecoveryCue(MalformedToolCallCue{}));
    // With the second flag set and no tag in the text, a plain answer is accepted: the cue from
    // the call before is cleared and none is set.
    set_malformed_tool_call_cue(s, "all done", false, true);
    EXPECT_FALSE(s.pending_cue);

    // The first line with content becomes the detail, trimmed and with its runs of spaces reduced
    // to one. The call's path supplies the language.
    set_blast_guard_cue(s, "\n  BLAST-RADIUS GUARD:   3 callers\nmore", {call("apply_patch", R"({"path":"a.go"})")});
    EXPECT_EQ(s.stage, RepairStage::Patch);
    EXPECT_EQ(s.language, RepairLanguage::Go);
    EXPECT_EQ(*s.pending_cue, RecoveryCue(BlastGuardCue{"BLAST-RADIUS GUARD: 3 callers"}));
    // Text with no visible content gives a stock phrase, so the hint does not end up with an empty
    // detail.
    set_blast_guard_cue(s, " \n ", {});
    EXPECT_EQ(*s.pending_cue, RecoveryCue(BlastGuardCue{"un-audited high/critical downstream callers"}));

    // The stage goes to Verify and the language comes from the given paths. Only a text that
    // speaks of a timeout sets the cue, and another failure, as in the second call, clears it.
    set_timeout_cue(s, "Tests TIMED OUT", {"a.rs"});
    EXPECT_EQ(s.stage, RepairStage::Verify);
    EXPECT_EQ(s.language, RepairLanguage::Rust);
    EXPECT_EQ(*s.pending_cue, RecoveryCue(TimeoutDeadlockCue{}));
    set_timeout_cue(s, "assertion failed", {});
    EXPECT_FALSE(s.pending_cue);

    // Without a tool name the cue says "tool". The stage goes back from Verify to Patch, as a
    // different edit is now wanted.
    set_circuit_breaker_cue(s, std::nullopt);
    EXPECT_EQ(*s.pending_cue, RecoveryCue(CircuitBreakerCue{"tool"}));
    EXPECT_EQ(s.stage, RepairStage::Patch);
    // Entering Verify drops the breaker cue that is still pending from the call above.
    enter_verify_stage(s);
    EXPECT_EQ(s.stage, RepairStage::Verify);
    EXPECT_FALSE(s.pending_cue);
}

TEST(RecoveryHelpers, PathsAndMessages) {
    std::vector<std::string> list;
    // Backticks, spaces and the comma are stripped before the path is stored, so the plain
    // "src/a.py" added last counts as a duplicate. The web address and the Markdown file are
    // refused.
    add_candidate_path(list, " `src/a.py`, ");
    add_candidate_path(list, "https://x.dev/a.py");
    add_candidate_path(list, "README.md");
    add_candidate_path(list, "src/a.py");
    EXPECT_EQ(list, (std::vector<std::string>{"src/a.py"}));

    EXPECT_EQ(extract_patch_target_path("Multi-hunk apply_patch failed at hunk #2 in src/a.rs (atomic rollback: "
                                        "restored)."),
              "src/a.rs");
    // The colon after the drive letter must not end the path. The one followed by a space does.
    EXPECT_EQ(extract_patch_target_path("Ambiguous patch target in C:\\w\\a.rs: 2 matches"), "C:\\w\\a.rs");
    // The full stop that ends the sentence is dropped, while the dot inside "x.ts" stays.
    EXPECT_EQ(extract_patch_target_path("Empty `original` target in apply_patch for lib/x.ts. Provide text"),
              "lib/x.ts");
    EXPECT_EQ(extract_patch_target_path("nothing here"), std::nullopt);
    // Without a detail the stock text is used. Without the closing quote the tool name cannot be
    // delimited, so nothing is returned.
    EXPECT_EQ(parse_schema_violation("Schema violation in tool 'x'"), (SchemaViolationCue{"x", "invalid arguments"}));
    EXPECT_EQ(parse_schema_violation("Schema violation in tool 'x"), std::nullopt);
    // The value is trimmed inside its backticks, and one that is blank after trimming counts as
    // absent.
    EXPECT_EQ(backtick_value_after("in function ` f ` ok", "in function "), "f");
    EXPECT_EQ(backtick_value_after("in function `  `", "in function "), std::nullopt);
    // Three argument keys are read: path, file and file_path. Values are trimmed, and the second
    // "x" is dropped although it comes from another call under another key.
    EXPECT_EQ(collect_call_paths({call("a", R"({"path":" x ","file":"y"})"), call("b", R"({"file_path":"x"})")}),
              (std::vector<std::string>{"x", "y"}));
}

TEST(DetectRepairLanguage, VotesHintsManifestsAndSources) {
    using L = RepairLanguage;
    // One file each, but the test file carries less weight, so the source file decides. Two lines
    // down, a test file alone is still enough.
    EXPECT_EQ(detect_repair_language({"tests/test_api.py", "src/app.ts"}, std::nullopt, std::nullopt), L::TypeScript);
    // Two files each, and the tie goes to Python, whose file is listed first.
    EXPECT_EQ(detect_repair_language({"a.py", "b.rs", "c.py", "d.rs"}, std::nullopt, std::nullopt), L::Python);
    EXPECT_EQ(detect_repair_language({"test_a.py"}, std::nullopt, std::nullopt), L::Python);
    // With no paths and no root, the hint decides. It is trimmed, matched without regard to case
    // and found inside longer text such as "golang 1.22". An unknown name gives Generic.
    EXPECT_EQ(detect_repair_language({}, std::nullopt, "Node.js project"), L::JavaScript);
    EXPECT_EQ(detect_repair_language({}, std::nullopt, " TS "), L::TypeScript);
    EXPECT_EQ(detect_repair_language({}, std::nullopt, "golang 1.22"), L::Go);
    EXPECT_EQ(detect_repair_language({}, std::nullopt, "cobol"), L::Generic);

    stdfs::path root = stdfs::temp_directory_path() / ("bw-lang-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "bin");
    // The file has no extension, so the language has to be read from its first line.
    std::ofstream(root / "bin" / "tool") << "#!/usr/bin/env python3\nprint(1)\n";
    EXPECT_EQ(detect_repair_language({"bin/tool"}, root, std::nullopt), L::Python);
    RepairServices svc;
    svc.source_files = [](const stdfs::path& r) {
        // The paths need not exist, as only their names count here. Go and Rust have two files
        // each, but the Go test file does not weigh as much as a source file, so Rust wins.
        return std::vector<stdfs::path>{r / "tests" / "x_test.go", r / "main.go", r / "util.rs", r / "lib.rs"};
    };
    EXPECT_EQ(detect_repair_language({}, root, std::nullopt, svc), L::Rust);
    // A manifest outranks the source listing, which still favours Rust. When go.mod is added next
    // to package.json, go.mod wins.
    std::ofstream(root / "package.json") << "{}";
    EXPECT_EQ(detect_repair_language({}, root, std::nullopt, svc), L::JavaScript);
    std::ofstream(root / "go.mod") << "module x";
    EXPECT_EQ(detect_repair_language({}, root, std::nullopt, svc), L::Go);
    // The hint outranks both manifests.
    EXPECT_EQ(detect_repair_language({}, root, "rust"), L::Rust);
    stdfs::remove_all(root);
}

TEST(LoadRepairAgentsSection, CutsRedactsAndPicksTheStage) {
    stdfs::path root = stdfs::temp_directory_path() / ("bw-ragents-" + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / ".git");
    // An empty configuration folder keeps global instructions out, so the byte counts below depend
    // on the project file alone.
    stdfs::create_directories(root / "cfg");
    ::setenv("BRENWICK_CONFIG_DIR", (root / "cfg").c_str(), 1);
    const std::string banner = "=== PROJECT INSTRUCTIONS (Repository Root AGENTS.md) ===\n";
    // The limit of 1200 bytes covers the banner too. The banner has 57 bytes, so 1143 letters fill
    // the section exactly and nothing is cut.
    std::ofstream(root / "AGENTS.md") << std::string(1200 - banner.size(), 'a');
    RepairServices svc;
    auto whole = load_repair_agents_section(root, true, {}, "", false, svc);
    ASSERT_TRUE(whole.agents_section);
    EXPECT_EQ(whole.agents_section->size(), 1200u);
    // With no paths and the last flag false, the repair starts at Probes.
    EXPECT_EQ(whole.stage, RepairStage::Probes);

    // One byte over the limit, so the section must be cut and the marker has to fit within the
    // 1200 bytes.
    std::ofstream(root / "AGENTS.md") << std::string(1201 - banner.size(), 'a');
    // Returns its input unchanged, so a redactor is in place without affecting the sizes.
    svc.redact = [](std::string_view t) { return std::string(t); };
    // A known path lets the repair skip the search: the stage starts at Localize, and the
    // extension sets the language.
    auto cut = load_repair_agents_section(root, true, {"src/a.py"}, "", false, svc);
    ASSERT_TRUE(cut.agents_section);
    EXPECT_EQ(cut.agents_section->size(), 1200u);
    EXPECT_TRUE(cut.agents_section->ends_with(markers::kAgentsTruncated));
    EXPECT_EQ(cut.stage, RepairStage::Localize);
    EXPECT_EQ(cut.language, RepairLanguage::Python);

    // Without trust there is no section at all. The last flag starts the repair at Patch even
    // though no path is given.
    EXPECT_FALSE(load_repair_agents_section(root, false, {}, "", true, svc).agents_section);
    EXPECT_EQ(load_repair_agents_section(root, false, {}, "", true, svc).stage, RepairStage::Patch);
    ::unsetenv("BRENWICK_CONFIG_DIR");
    stdfs::remove_all(root);
}

}  // namespace
}  // namespace brenwick
