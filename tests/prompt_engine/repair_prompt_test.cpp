// The staged repair prompt: module texts, assembly, hints and the readers.
#include <string>

#include <gtest/gtest.h>

#include "prompt_engine/repair_prompt.hpp"

namespace brenwick {
namespace {

// Pins the repair prompt that build_repair_system_prompt assembles from a RepairPromptState, and
// the readers that recover the stage from finished text. Tests set fields of the state, build the
// prompt and compare its text, module keys and byte counts. The modules follow a fixed order: core
// text, AGENTS.md section, stage, inlined-sources context, language, example and, last, the
// recovery hint. This constant is the exact core text and the base of the byte counts, so a change
// to the core wording must be repeated here.
const std::string kCore =
    "You are Brenwick, an autonomous bug remediation engine by Quillstrip Labs (never Amazon/AWS/Anthropic/Google/OpenAI).\n"
    "\n"
    "[Autonomous Repair Mode]\n"
    "Core CLI Execution Rules:\n"
    "- Emit ONLY double-quoted JSON `<tool_call>{\"name\":\"<tool>\",\"arguments\":{...}}</tool_call>` (max 4/turn), zero prose or fences.\n"
    "- Relative paths only. Edit ONLY defect lines; fix all failing tests together; never weaken tests or start dev servers.";

using Keys = std::vector<std::string>;

TEST(RepairPrompt, ProbesWithoutSectionOrCueIsExact) {
    RepairPromptState s;
    auto p = build_repair_system_prompt(s);
    // Compares the whole prompt, so a stray blank line or an extra module fails too.
    EXPECT_EQ(p.text, kCore +
                          "\n\n[Stage Module: PROBES]\nLocate failing files/lines via `find_files`, `search_code`, "
                          "`view_file`, or `run_command` before editing. No speculative edits."
                          "\n\n[One-Shot Example: PROBES]\n<tool_call>{\"name\":\"find_files\",\"arguments\":{\"pattern\":"
                          "\"*billing*\"}}</tool_call>");
    EXPECT_EQ(p.module_keys, (Keys{"core_kernel", "stage:probes", "one_shot"}));
    EXPECT_EQ(p.core_bytes, kCore.size());
    // Without an AGENTS.md section, the prefix is the core text alone. What follows it counts as
    // dynamic, so the two token counts add up to the total.
    EXPECT_EQ(p.prefix_bytes, p.core_bytes);
    EXPECT_GT(p.total_tokens, p.prefix_tokens);
    EXPECT_EQ(p.dynamic_tokens, p.total_tokens - p.prefix_tokens);
}

TEST(RepairPrompt, SectionsStagesAndLanguages) {
    RepairPromptState s;
    // A blank section adds neither a heading nor a module key.
    s.agents_section = " \n\t ";
    EXPECT_EQ(build_repair_system_prompt(s).module_keys, (Keys{"core_kernel", "stage:probes", "one_shot"}));

    s.agents_section = "  Use tabs.  ";
    s.stage = RepairStage::Localize;
    // The flag has no effect at the Localize stage: neither the context key nor its line appears.
    // In the Verify stage below both do.
    s.all_sources_inlined = true;
    auto localize = build_repair_system_prompt(s);
    EXPECT_EQ(localize.module_keys, (Keys{"core_kernel", "agents_md", "stage:localize", "one_shot"}));
    // The prefix includes the section after trimming, here 42 bytes more than the core: the blank
    // line, the heading and "Use tabs.".
    EXPECT_EQ(localize.prefix_bytes, kCore.size() + std::string("\n\nUser Instructions (AGENTS.md):\nUse tabs.").size());
    EXPECT_EQ(localize.text.find("[Context: All Workspace Sources Inlined]"), std::string::npos);

    s.agents_section.reset();
    s.stage = RepairStage::Verify;
    s.language = RepairLanguage::Go;
    auto verify = build_repair_system_prompt(s);
    EXPECT_EQ(verify.module_keys,
              (Keys{"core_kernel", "stage:verify", "context:all_sources_inlined", "lang:go", "one_shot"}));
    // The context line stands directly under the stage heading, with no blank line between.
    // prompt_has_inlined_sources is checked against this layout further down.
    EXPECT_NE(verify.text.find("[Stage Module: VERIFY]\n[Context: All Workspace Sources Inlined]\nRolled back to clean "
                               "baseline (all files shown above); tests re-run automatically."),
              std::string::npos);
    // At the Verify stage the example is still a patch, written for the chosen language.
    EXPECT_TRUE(verify.text.ends_with(
        "[One-Shot Example: Go PATCH]\n<tool_call>{\"name\":\"apply_patch\",\"arguments\":{\"path\":\"stats.go\","
        "\"original\":\"return xs[0]\",\"replacement\":\"if len(xs) == 0 { return 0 }\\n\\treturn xs[0]\"}}</tool_call>"));
    EXPECT_NE(verify.text.find("\n\n[Language Module: Go (.go)]\n- Nil/Errors: check `err != nil`, nil "
                               "pointers/maps/slices; `make` maps before insert.\n- Bounds/Concurrency: guard empty "
                               "slices, zero divisors; never re-lock `sync.Mutex`.\n\n"),
              std::string::npos);
}

// Builds a full prompt for one cue and returns its hint, or an empty string if there is none. The
// defaults give the Patch stage with no language and no inlined sources, so a caller names only
// what changes the hint.
std::string hint_for(RecoveryCue cue, RepairStage stage = RepairStage::Patch, bool inlined = false,
                     RepairLanguage lang = RepairLanguage::Generic) {
    RepairPromptState s;
    s.stage = stage;
    s.all_sources_inlined = inlined;
    s.language = lang;
    s.pending_cue = std::move(cue);
    auto p = build_repair_system_prompt(s);
    // Takes the text from the last hint heading to the end of the prompt, so anything placed after
    // the hint breaks the exact comparisons. Adding 2 skips the blank line in front.
    size_t at = p.text.rfind("\n\n[Recovery Hint");
    return at == std::string::npos ? std::string() : p.text.substr(at + 2);
}

TEST(RepairPrompt, RecoveryHintsAreExact) {
    // The symbol has no ASCII characters, so nothing is left after filtering and the word "symbol"
    // takes its place.
    EXPECT_EQ(hint_for(VuredEreroCue{"\xC3\xA9\xC3\xA9", "run", VuredEreroKind::UndefinedSymbol}),
              "[Recovery Hint: VuredErero \xE2\x80\x94 Undefined Symbol]\nPrevious edit was rejected: `symbol` is "
              "undefined inside `run`.\nAction: Bind `symbol` locally, pass it as a parameter, prefix `self.symbol`, "
              "or import it at top of file in the same `apply_patch`.");
    // For view_file the hint adds the valid argument keys. For run_command, below, it ends after
    // the detail.
    EXPECT_EQ(hint_for(SchemaViolationCue{"view_file", "unknown property 'line'"}),
              "[Recovery Hint: Tool Schema Violation (`view_file`)]\nInvalid tool arguments (unknown property 'line'). "
              "Use exact keys: `path`, optional `start_line`, `end_line`, `outline`.");
    EXPECT_EQ(hint_for(SchemaViolationCue{"run_command", "bad"}),
              "[Recovery Hint: Tool Schema Violation (`run_command`)]\nInvalid tool arguments (bad).");
    // Without a path the text names no file. With the second field true, as below, it asks for
    // more context lines instead of an exact copy.
    EXPECT_EQ(hint_for(PatchMatchCue{std::nullopt, false}),
              "[Recovery Hint: Patch Target Not Found]\n`original` did not match disk content. Copy exact characters "
              "and indentation from `Current lines on disk:` above (or call `view_file` once if lines are missing) "
              "before retrying `apply_patch`.");
    EXPECT_EQ(hint_for(PatchMatchCue{"src/a.rs", true}),
              "[Recovery Hint: Ambiguous Patch Target]\n`original` matched multiple locations in `src/a.rs`. Include "
              "2-4 unique surrounding context lines so `apply_patch` matches exactly one site.");
    // The stage is Patch and the sources are inlined, so the hint calls for an edit and not for
    // another read.
    EXPECT_EQ(hint_for(CircuitBreakerCue{"view_file"}, RepairStage::Patch, true),
              "[Recovery Hint: Circuit Breaker \xE2\x80\x94 Stop Repeating `view_file`]\nDuplicate `view_file` calls "
              "were halted. Do NOT repeat `view_file` with the same arguments; apply a genuinely different "
              "`apply_patch` or `write_file` fix now.");
    // The language chooses the likely causes of a hang, here promises and timers.
    EXPECT_EQ(hint_for(TimeoutDeadlockCue{}, RepairStage::Patch, false, RepairLanguage::JavaScript),
              "[Recovery Hint: Verification Timeout / Hang]\nPrevious patch timed out and was rolled back. Eliminate "
              "infinite loops, unresolved Promises, and unclosed timers (`clearInterval`/`clearTimeout`).");
    // The sample call follows the stage: Localize shows scan_blast_radius and names search_code
    // and view_file as alternatives.
    EXPECT_EQ(hint_for(MalformedToolCallCue{}, RepairStage::Localize),
              "[Recovery Hint: Malformed Tool Call]\nNo valid `<tool_call>` JSON was parsed. Emit ONLY one raw "
              "`<tool_call>{\"name\":\"scan_blast_radius\",\"arguments\":{\"symbol\":\"...\"}}</tool_call>` (or "
              "`search_code`/`view_file`) with valid double-quoted JSON and zero prose.");
    EXPECT_EQ(hint_for(SyntaxCheckCue{"python3 -m py_compile"}),
              "[Recovery Hint: Syntax Verification Failed (python3 -m py_compile)]\nPrevious edit failed `python3 -m "
              "py_compile` and was rolled back. Fix the exact syntax, delimiter, or indentation error reported above "
              "and re-emit a clean `apply_patch`.");
}

TEST(RepairPrompt, HintPassesThroughTheRedactor) {
    RepairPromptState s;
    s.agents_section = "token ghp_SECRET";
    s.pending_cue = AntiHackingCue{"wrote ghp_SECRET into test"};
    auto p = build_repair_system_prompt(s, [](std::string_view t) {
        std::string out(t);
        // Replaces each occurrence of the ten-character token. The replacement does not contain
        // the token, so the loop ends.
        for (size_t at; (at = out.find("ghp_SECRET")) != std::string::npos;) out.replace(at, 10, "[REDACTED]");
        return out;
    });
    EXPECT_NE(p.text.find("Previous edit was blocked (wrote [REDACTED] into test)"), std::string::npos);
    // The hint's key comes last, matching its place in the text.
    EXPECT_EQ(p.module_keys.back(), "recovery:anti_hacking");
}

TEST(RepairPrompt, CompactDetailAndSlugs) {
    // Runs of whitespace become one space, and the space at the end is removed.
    EXPECT_EQ(compact_detail("a\tb\n\n c  d ", 100), "a b c d");
    EXPECT_EQ(compact_detail("abcdefghij", 10), "abcdefghij");
    // Eleven characters are one too many: seven are kept, and with the three dots the result is
    // back at 10.
    EXPECT_EQ(compact_detail("abcdefghijk", 10), "abcdefg...");
    // The limit counts characters, not bytes. Five two-byte characters exceed 4, so one is kept,
    // followed by three dots.
    EXPECT_EQ(compact_detail("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
    // Despite the function's name, hyphen and dot are kept. The space is dropped and does not use
    // up any of the five places.
    EXPECT_EQ(keep_ascii_alphanumerics("a b-c.d:e/f_g", 5), "ab-c.");
    // A slug with nothing left becomes "symbol", and a long one stops at 64 characters.
    EXPECT_EQ(symbol_slug("!!!"), "symbol");
    EXPECT_EQ(symbol_slug(std::string(70, 'x')), std::string(64, 'x'));
}

TEST(RepairPrompt, StageReadersUseTheLastStageLine) {
    RepairPromptState s;
    // The user's own instructions imitate a stage heading and its context line. They come before
    // the real stage module, so the readers have to go by the last heading.
    s.agents_section = "Notes\n[Stage Module: PATCH]\n[Context: All Workspace Sources Inlined]";
    s.stage = RepairStage::Localize;
    auto localize = build_repair_system_prompt(s).text;
    EXPECT_EQ(detect_prompt_stage(localize), RepairStage::Localize);
    EXPECT_FALSE(prompt_has_inlined_sources(localize));

    s.stage = RepairStage::Patch;
    s.all_sources_inlined = true;
    auto patch = build_repair_system_prompt(s).text;
    EXPECT_EQ(detect_prompt_stage(patch), RepairStage::Patch);
    EXPECT_TRUE(prompt_has_inlined_sources(patch));
    // The imitation still has its context line, but the real Patch heading after it does not, so
    // the answer is false.
    s.all_sources_inlined = false;
    EXPECT_FALSE(prompt_has_inlined_sources(build_repair_system_prompt(s).text));

    // The chat heading at the very start marks a chat prompt, even with repair headings after it,
    // and the other two readers then find nothing as well.
    const std::string chat = "Identity & Session Scope: x\n[Autonomous Repair Mode]\n[Stage Module: PATCH]\r\n";
    EXPECT_FALSE(is_repair_system_prompt(chat));
    EXPECT_EQ(detect_prompt_stage(chat), std::nullopt);
    EXPECT_FALSE(prompt_has_inlined_sources(chat));
    // The same heading further down does not matter, so user text that quotes it leaves a repair
    // prompt recognised.
    EXPECT_TRUE(is_repair_system_prompt(kCore + "\nIdentity & Session Scope:"));
    // Spaces around the heading and a carriage return at the end of its line are tolerated.
    EXPECT_EQ(detect_prompt_stage("[Autonomous Repair Mode]\n  [Stage Module: VERIFY]  \r\nrest"), RepairStage::Verify);
    EXPECT_EQ(detect_prompt_stage("[Autonomous Repair Mode] only"), std::nullopt);
}

TEST(RecoveryCue, PrioritiesAndKeys) {
    // The higher number wins when several failures match. With 70 against 50, an undefined symbol
    // beats a patch mismatch in the recovery tests.
    EXPECT_EQ(cue_priority(VuredEreroCue{}), 70);
    EXPECT_EQ(cue_priority(MalformedToolCallCue{}), 40);
    EXPECT_EQ(cue_priority(PatchMatchCue{}), 50);
    // The key is a name of its own and is not derived from the cue's type, so renaming the type
    // must leave it unchanged.
    EXPECT_EQ(cue_module_key(VuredEreroCue{}), "recovery:scope_guard");
    EXPECT_EQ(cue_module_key(TimeoutDeadlockCue{}), "recovery:timeout_deadlock");
}

}  // namespace
}  // namespace brenwick
