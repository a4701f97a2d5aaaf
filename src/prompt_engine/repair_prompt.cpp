/*
 * Turns a RepairPromptState into the text of one system prompt, and later recognises such a prompt
 * from its text alone. build_repair_system_prompt appends fixed text tables in a set order,
 * choosing each entry by stage and language, and renders the pending cue through HintBuilder. The
 * readers depend on the layout it writes: the stage header stands alone on its line, with the
 * inlined-sources line directly below it when that variant is used. detect_prompt_stage and
 * prompt_has_inlined_sources scan for those lines from the end, after is_repair_system_prompt has
 * accepted the text. The lookup tables are indexed by enum value or variant index, so their order
 * must follow the declarations in the header.
 */
#include "prompt_engine/repair_prompt.hpp"

#include "prompt_engine/support.hpp"
#include "tool_contract/markers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {

namespace {

// Written first in each built prompt and compared byte for byte by is_repair_system_prompt. After
// an edit here, prompts built with the old wording no longer match by prefix and are recognised
// through the repair-mode marker instead. It ends without a newline, so whatever follows brings
// its own separator.
constexpr std::string_view kCore =
    "You are Brenwick, an autonomous bug remediation engine by Quillstrip Labs (never "
    "Amazon/AWS/Anthropic/Google/OpenAI).\n"
    "\n"
    "[Autonomous Repair Mode]\n"
    "Core CLI Execution Rules:\n"
    "- Emit ONLY double-quoted JSON `<tool_call>{\"name\":\"<tool>\",\"arguments\":{...}}</tool_call>` (max 4/turn), "
    "zero prose or fences.\n"
    "- Relative paths only. Edit ONLY defect lines; fix all failing tests together; never weaken tests or start dev "
    "servers.";

// Starts with two newlines because the core block has no trailing one; together they leave a blank
// line before the heading.
constexpr std::string_view kAgentsPrefix = "\n\nUser Instructions (AGENTS.md):\n";

// One row of the stage table. The views point at literals and marker constants, so rows can be
// handed out by reference and copied from at any time.
struct StageModule {
    std::string_view key;
    std::string_view header;
    std::string_view rules;
    std::string_view inlined_rules;  // empty: the stage has no inlined variant
};

// Rows stand in the numeric order of RepairStage, because the enum value is used directly as the
// index with no bounds check. Patch is 2 and so picks the third row. A new stage needs its row at
// the matching position.
const StageModule& stage_module(RepairStage stage) {
    static const StageModule kModules[] = {
        {"stage:probes", markers::kStageProbes,
         "Locate failing files/lines via `find_files`, `search_code`, `view_file`, or `run_command` before editing. No "
         "speculative edits.",
         {}},
        {"stage:localize", markers::kStageLocalize,
         "Pinpoint faulty symbols & callers via `scan_blast_radius` (`/blast`: `symbol`,`path`), `search_code`, or "
         "bounded `view_file` (`start_line`,`end_line`,`outline`). No edits yet.",
         {}},
        {"stage:patch", markers::kStagePatch,
         "Apply a minimal surgical fix for all failures now via `apply_patch` (`path`,`original`,`replacement`|`edits`) "
         "or `write_file`. Match exact indentation.",
         "All workspace files are shown in full below; tests run automatically after every edit. Emit `apply_patch` "
         "(`path`,`original`,`replacement`|`edits`) or `write_file` directly now."},
        {"stage:verify", markers::kStageVerify,
         "Workspace rolled back to clean baseline. Emit one complete `apply_patch` (or `write_file`) covering all "
         "residual failures; read only missing context.",
         "Rolled back to clean baseline (all files shown above); tests re-run automatically. Emit one complete "
         "`apply_patch` (or `write_file`) fixing all residual failures now."},
    };
    return kModules[static_cast<size_t>(stage)];
}

// The key is what gets reported in module_keys; the text is what goes into the prompt.
struct LanguageModule {
    std::string_view key;
    std::string_view text;
};

// Indexed by the RepairLanguage value like the stage table, so Rust (0) comes first and Generic
// (5) last. Reordering either the enum or the rows alone would give a language the advice and the
// key of another.
const LanguageModule& language_module(RepairLanguage lang) {
    static const LanguageModule kModules[] = {
        {"lang:rust",
         "[Language Module: Rust (.rs)]\n"
         "- Borrow-Checker & Lifetimes: avoid overlapping `&mut`; clone small values before mutating; prefer "
         "slices/elided lifetimes.\n"
         "- Bounds/UTF-8: guard `is_empty()`, `window == 0`, `checked_sub`, zero divisors, `.unwrap()`; use "
         "`split_once`/`strip_prefix`/`chars()`."},
        {"lang:python",
         "[Language Module: Python (.py)]\n"
         "- VuredErero: every symbol must be param, local, module import/def, or `self.<attr>` (add imports in same "
         "`apply_patch`).\n"
         "- Concurrency/Bounds: use `threading.RLock` (never non-reentrant `Lock`); guard `== 0`, off-by-one slices, "
         "`None`."},
        {"lang:typescript",
         "[Language Module: TypeScript (.ts/.tsx)]\n"
         "- Null/Types: narrow `null | undefined` (`??`,`?.`,`typeof`,`Array.isArray`); keep exported signatures; "
         "avoid `any`.\n"
         "- Bounds: guard empty arrays, `<= 0` windows, `<` vs `<=`; avoid mutating inputs."},
        {"lang:javascript",
         "[Language Module: JavaScript (.js/.mjs)]\n"
         "- Null/Objects: guard `v != null && typeof v === \"object\" && !Array.isArray(v)` before nested merge; clone "
         "defaults.\n"
         "- Numeric/Windows: use `===`/`== null` (`0`/`\"\"`/`false` valid); prune expired timestamps before capacity "
         "(`>= limit`)."},
        {"lang:go",
         "[Language Module: Go (.go)]\n"
         "- Nil/Errors: check `err != nil`, nil pointers/maps/slices; `make` maps before insert.\n"
         "- Bounds/Concurrency: guard empty slices, zero divisors; never re-lock `sync.Mutex`."},
        {"lang:generic",
         "[Language Module: Generic]\n"
         "- Guard null/empty inputs, zero divisors, off-by-one bounds, and lock re-entry; preserve signatures."},
    };
    return kModules[static_cast<size_t>(lang)];
}

// The example goes through the JSON serializer rather than being pasted together, so quotes and
// line breaks inside an argument come out escaped and the model sees a call in the form the core
// rules demand. The name is inserted before the arguments to match the shape shown in the core
// block.
std::string tool_call_example(std::string_view name, std::initializer_list<std::pair<const char*, const char*>> args) {
    json::OrderedJson call = json::OrderedJson::object();
    call["name"] = std::string(name);
    json::OrderedJson a = json::OrderedJson::object();
    for (const auto& [k, v] : args) a[k] = v;
    call["arguments"] = std::move(a);
    return "<tool_call>" + json::dump(call) + "</tool_call>";
}

// Probes and Localize return before the switch because their examples search for code and do not
// depend on a language. Patch and Verify share the language-specific patch examples below.
std::string one_shot(RepairStage stage, RepairLanguage lang) {
    if (stage == RepairStage::Probes)
        return "[One-Shot Example: PROBES]\n" + tool_call_example("find_files", {{"pattern", "*billing*"}});
    if (stage == RepairStage::Localize)
        return "[One-Shot Example: LOCALIZE]\n" + tool_call_example("scan_blast_radius", {{"symbol", "apply_discount"}});
    // A language added to the enum without a case here drops out of the switch and gets the C
    // example at the end, as Generic does.
    switch (lang) {
        case RepairLanguage::Rust:
            return "[One-Shot Example: Rust PATCH]\n" +
                   tool_call_example("apply_patch", {{"path", "src/math.rs"},
                                                     {"original", "sum / xs.len() as f64"},
                                                     {"replacement", "if xs.is_empty() { 0.0 } else { sum / xs.len() as f64 }"}});
        case RepairLanguage::Python:
            return "[One-Shot Example: Python PATCH]\n" +
                   tool_call_example("apply_patch", {{"path", "math.py"},
                                                     {"original", "return a / b"},
                                                     {"replacement", "return 0.0 if b == 0 else a / b"}});
        case RepairLanguage::TypeScript:
            return "[One-Shot Example: TypeScript PATCH]\n" +
                   tool_call_example("apply_patch", {{"path", "src/cfg.ts"},
                                                     {"original", "return { ...a, ...b };"},
                                                     {"replacement", "return b ? { ...a, ...b } : { ...a };"}});
        case RepairLanguage::JavaScript:
            return "[One-Shot Example: JavaScript PATCH]\n" +
                   tool_call_example("apply_patch", {{"path", "cfg.mjs"},
                                                     {"original", "for (const k of Object.keys(b))"},
                                                     {"replacement", "for (const k of Object.keys(b ?? {}))"}});
        case RepairLanguage::Go:
            // The replacement holds a real newline and tab, which have to appear as escapes in the
            // JSON; tool_call_example takes care of that.
            return "[One-Shot Example: Go PATCH]\n" +
                   tool_call_example("apply_patch", {{"path", "stats.go"},
                                                     {"original", "return xs[0]"},
                                                     {"replacement", "if len(xs) == 0 { return 0 }\n\treturn xs[0]"}});
        case RepairLanguage::Generic: break;
    }
    // The generic example mends an off-by-one loop: with n = 5 the original visits indexes 0 to 3,
    // the replacement 0 to 4.
    return "[One-Shot Example: PATCH]\n" + tool_call_example("apply_patch", {{"path", "calc.c"},
                                                                             {"original", "for (i = 0; i < n - 1; i++)"},
                                                                             {"replacement", "for (i = 0; i < n; i++)"}});
}

// Each language supplies the middle advice, while the sentence saying that the patch was rolled
// back is shared. TypeScript and JavaScript also swap the header, since their advice is about
// hangs from loops, Promises and timers rather than locks.
std::string timeout_hint(RepairLanguage lang) {
    std::string_view header = "[Recovery Hint: Verification Timeout / Deadlock]";
    std::string_view rest;
    switch (lang) {
        case RepairLanguage::Rust:
            rest = "Release `Mutex`/`RwLock` guards before nested calls, avoid blocking channels, and verify loop "
                   "termination.";
            break;
        case RepairLanguage::Python:
            rest = "Eliminate non-reentrant lock re-entry (use `threading.RLock` or release lock before calling sibling "
                   "methods) and verify loop termination.";
            break;
        case RepairLanguage::TypeScript:
        case RepairLanguage::JavaScript:
            header = "[Recovery Hint: Verification Timeout / Hang]";
            rest = "Eliminate infinite loops, unresolved Promises, and unclosed timers (`clearInterval`/`clearTimeout`).";
            break;
        case RepairLanguage::Go:
            rest = "Eliminate `sync.Mutex` re-locking across nested calls, unbuffered channel deadlocks, and infinite "
                   "loops.";
            break;
        case RepairLanguage::Generic: rest = "Eliminate non-reentrant lock re-entry and verify loop termination."; break;
    }
    return std::string(header) + "\nPrevious patch timed out and was rolled back. " + std::string(rest);
}

// The sample call follows the stage, so a model that is still searching is not pushed into an edit
// by the hint. Patch and Verify leave the switch and share the apply_patch sample at the end.
std::string malformed_hint(RepairStage stage) {
    std::string out =
        "[Recovery Hint: Malformed Tool Call]\nNo valid `<tool_call>` JSON was parsed. Emit ONLY one raw ";
    switch (stage) {
        case RepairStage::Probes:
            return out +
                   "`<tool_call>{\"name\":\"find_files\",\"arguments\":{\"pattern\":\"*\"}}</tool_call>` (or "
                   "`search_code`/`view_file`/`run_command`) with valid double-quoted JSON and zero prose.";
        case RepairStage::Localize:
            return out +
                   "`<tool_call>{\"name\":\"scan_blast_radius\",\"arguments\":{\"symbol\":\"...\"}}</tool_call>` (or "
                   "`search_code`/`view_file`) with valid double-quoted JSON and zero prose.";
        case RepairStage::Patch:
        case RepairStage::Verify: break;
    }
    return out +
           "`<tool_call>{\"name\":\"apply_patch\",\"arguments\":{\"path\":\"...\",\"original\":\"...\",\"replacement\":"
           "\"...\"}}</tool_call>` with valid double-quoted JSON and zero prose.";
}

// Expects a name already reduced by symbol_slug, since the comparisons are exact. The leading
// space joins the advice to the sentence before it; an unknown tool yields an empty string, and
// the hint then ends after the error detail.
std::string schema_advice(std::string_view tool_slug) {
    if (tool_slug == "view_file") return " Use exact keys: `path`, optional `start_line`, `end_line`, `outline`.";
    if (tool_slug == "find_files" || tool_slug == "search_code") return " Use exact keys: `pattern`, optional `path`.";
    if (tool_slug == "apply_patch") return " Use exact keys: `path`, `original`, `replacement` (or `edits`).";
    if (tool_slug == "scan_blast_radius") return " Use exact keys: optional `symbol`, `path`.";
    return {};
}

// Visitor with one overload for each alternative of RecoveryCue; std::visit does not compile if
// one is missing. It holds the state by reference, so it must not outlive it. The state is needed
// because some hints depend on the stage, the language or whether the sources are inlined, which
// the cues do not carry. Every string taken from a cue passes through symbol_slug or
// compact_detail first, so it cannot add line breaks or unbounded length to the hint.
struct HintBuilder {
    const RepairPromptState& state;

    std::string operator()(const VuredEreroCue& c) const {
        // Slugs drop backticks, so the names cannot close the code spans they are placed in. An
        // empty name becomes the word "symbol", which keeps the sentence readable.
        std::string sym = symbol_slug(c.symbol), fn = symbol_slug(c.function);
        std::string rejected = "\nPrevious edit was rejected: `" + sym + "` is undefined inside `" + fn + "`.\n";
        switch (c.kind) {
            case VuredEreroKind::MissingSelfPrefix:
                // The escaped bytes are the UTF-8 form of a long dash. The space after the last
                // one matters: a hex escape takes in as many hex digits as follow, so a letter
                // from A to F placed directly there would become part of it.
                return "[Recovery Hint: VuredErero \xE2\x80\x94 Missing `self.` Prefix]" + rejected + "Action: Prefix `" +
                       sym + "` with `self." + sym + "` if it is an instance member, or bind `" + sym +
                       "` locally before use, then re-emit `apply_patch`.";
            case VuredEreroKind::MissingImport:
                return "[Recovery Hint: VuredErero \xE2\x80\x94 Missing Import]" + rejected +
                       "Action: Add the required `import` / `from ... import " + sym +
                       "` at module scope AND apply the fix atomically via multi-hunk `apply_patch` (`\"edits\":[...]`), "
                       "or use `self." + sym + "` if it is an instance member.";
            // Handled after the switch, so a kind without a case of its own also gets the general
            // advice.
            case VuredEreroKind::UndefinedSymbol: break;
        }
        return "[Recovery Hint: VuredErero \xE2\x80\x94 Undefined Symbol]" + rejected + "Action: Bind `" + sym +
               "` locally, pass it as a parameter, prefix `self." + sym +
               "`, or import it at top of file in the same `apply_patch`.";
    }
    std::string operator()(const AntiHackingCue& c) const {
        return "[Recovery Hint: Anti-Hacking Sentinel]\nPrevious edit was blocked (" + compact_detail(c.detail, 140) +
               "). NEVER modify, skip, or weaken test files or assertions; fix the underlying defect in production "
               "source code.";
    }
    std::string operator()(const SyntaxCheckCue& c) const {
        std::string checker = compact_detail(c.checker, 48);
        return "[Recovery Hint: Syntax Verification Failed (" + checker + ")]\nPrevious edit failed `" + checker +
               "` and was rolled back. Fix the exact syntax, delimiter, or indentation error reported above and "
               "re-emit a clean `apply_patch`.";
    }
    std::string operator()(const PathSecurityCue& c) const {
        return "[Recovery Hint: Relative Workspace Path Required]\nPrevious tool call was blocked (" +
               compact_detail(c.detail, 120) +
               "). Use strictly workspace-relative paths (e.g. `src/file.rs`), never absolute paths or `..` traversal.";
    }
    std::string operator()(const BlastGuardCue& c) const {
        return "[Recovery Hint: Blast-Radius Guard]\nHigh-impact edit intercepted (" + compact_detail(c.detail, 140) +
               "). Preserve existing function signatures where possible, or update every listed downstream caller "
               "together in the same turn.";
    }
    std::string operator()(const SchemaViolationCue& c) const {
        // The slug serves both as the displayed name and as the lookup key for schema_advice, so
        // stray punctuation around a tool name does not prevent the match.
        std::string tool = symbol_slug(c.tool);
        return "[Recovery Hint: Tool Schema Violation (`" + tool + "`)]\nInvalid tool arguments (" +
               compact_detail(c.detail, 120) + ")." + schema_advice(tool);
    }
    std::string operator()(const PatchMatchCue& c) const {
        // Without a path the suffix is empty and the sentences below still read correctly, as each
        // one continues with its own full stop.
        std::string suffix = c.path ? " in `" + compact_detail(*c.path, 80) + "`" : std::string();
        // Tested before the inlined flag: several matches mean the text was found, so the remedy
        // is more context whether or not the sources are in the prompt.
        if (c.ambiguous)
            return "[Recovery Hint: Ambiguous Patch Target]\n`original` matched multiple locations" + suffix +
                   ". Include 2-4 unique surrounding context lines so `apply_patch` matches exactly one site.";
        // With the sources already in the prompt, the hint offers a rewrite through write_file;
        // the other variant offers one view_file call to fetch missing lines.
        if (state.all_sources_inlined)
            return "[Recovery Hint: Patch Target Not Found]\n`original` did not match disk content" + suffix +
                   ". Copy exact characters and indentation from `Current lines on disk:` above (or rewrite the file "
                   "with `write_file`) and retry.";
        return "[Recovery Hint: Patch Target Not Found]\n`original` did not match disk content" + suffix +
               ". Copy exact characters and indentation from `Current lines on disk:` above (or call `view_file` once "
               "if lines are missing) before retrying `apply_patch`.";
    }
    std::string operator()(const CircuitBreakerCue& c) const {
        std::string tool = symbol_slug(c.tool);
        std::string head = "[Recovery Hint: Circuit Breaker \xE2\x80\x94 Stop Repeating `" + tool +
                           "`]\nDuplicate `" + tool + "` calls were halted. Do NOT repeat `" + tool +
                           "` with the same arguments; ";
        // Same distinction as for a failed patch match: reading more through view_file is
        // suggested just when the sources are not inlined.
        if (state.all_sources_inlined) return head + "apply a genuinely different `apply_patch` or `write_file` fix now.";
        return head + "either read broader context via `view_file` or apply a genuinely different `apply_patch` fix now.";
    }
    // This cue and the next carry no data. Their wording follows the language or stage in the
    // state when the prompt is built, not when the cue was set.
    std::string operator()(const TimeoutDeadlockCue&) const { return timeout_hint(state.language); }
    std::string operator()(const MalformedToolCallCue&) const { return malformed_hint(state.stage); }
};

std::string_view language_key_name(RepairLanguage lang) { return language_module(lang).key; }

}  // namespace

// The variant index selects the number, so the list must stay in the order of the alternatives in
// RecoveryCue. PatchMatchCue has index 6 and gets 50, which beats TimeoutDeadlockCue at index 8
// with 45. The values fall strictly, so no two kinds tie.
int cue_priority(const RecoveryCue& cue) {
    static constexpr int kPriority[] = {70, 65, 60, 58, 55, 52, 50, 48, 45, 40};
    return kPriority[cue.index()];
}

// Also indexed by variant position, so inserting an alternative means changing this table and the
// priorities together. The views refer to string literals and stay valid after the call.
std::string_view cue_module_key(const RecoveryCue& cue) {
    static constexpr std::string_view kKeys[] = {
        "recovery:scope_guard",     "recovery:anti_hacking",    "recovery:syntax_check", "recovery:path_security",
        "recovery:blast_guard",     "recovery:schema_violation", "recovery:patch_match", "recovery:circuit_breaker",
        "recovery:timeout_deadlock", "recovery:malformed_tool_call"};
    return kKeys[cue.index()];
}

std::string_view repair_core_block() { return kCore; }

// Appends the parts from the most stable to the most changeable and adds a module key beside each
// one, so module_keys mirrors the text. The state is const here: a pending cue is rendered but not
// cleared, and would appear again in the next prompt unless the caller resets it.
RepairPrompt build_repair_system_prompt(const RepairPromptState& state, const TextRedactor& redact) {
    RepairPrompt p;
    p.text.reserve(2000);
    p.text += kCore;
    p.module_keys.emplace_back("core_kernel");
    // Taken before anything else is appended, so it covers the core block alone.
    p.core_bytes = p.text.size();
    if (state.agents_section) {
        std::string_view section = utf8::trim(*state.agents_section);
        // A section that is blank after trimming is left out together with its heading and its
        // key, and prefix_bytes then equals core_bytes.
        if (!section.empty()) {
            p.text += kAgentsPrefix;
            p.text += section;
            p.module_keys.emplace_back("agents_md");
        }
    }
    // Must be read before the stage module is added. The text up to here does not depend on stage,
    // language, inlining or cue, so it stays the same between rounds while the project section
    // does.
    p.prefix_bytes = p.text.size();

    const StageModule& stage = stage_module(state.stage);
    // The flag alone is not enough: Probes and Localize have no inlined rules, so they use the
    // normal wording even when all sources are inlined, and neither the context line nor its key
    // is written.
    bool inlined = state.all_sources_inlined && !stage.inlined_rules.empty();
    p.text += "\n\n";
    // The header needs a line to itself because stage_of_line compares whole lines.
    p.text += stage.header;
    p.text += "\n";
    if (inlined) {
        // Has to come directly below the header. prompt_has_inlined_sources looks at just that one
        // line, so even a blank line in between would make it answer false.
        p.text += markers::kContextAllSourcesInlined;
        p.text += "\n";
        p.text += stage.inlined_rules;
    } else {
        p.text += stage.rules;
    }
    p.module_keys.emplace_back(stage.key);
    if (inlined) p.module_keys.emplace_back("context:all_sources_inlined");

    // The first two stages do not edit, so they get no language rules and the prompt stays
    // shorter.
    if (state.stage == RepairStage::Patch || state.stage == RepairStage::Verify) {
        p.text += "\n\n";
        p.text += language_module(state.language).text;
        p.module_keys.emplace_back(language_key_name(state.language));
    }
    p.text += "\n\n";
    p.text += one_shot(state.stage, state.language);
    p.module_keys.emplace_back("one_shot");

    if (state.pending_cue) {
        std::string hint = std::visit(HintBuilder{state}, *state.pending_cue);
        // Cue details can quote tool output or paths, so the finished hint is redacted as a whole
        // before it joins the prompt. The test is required because calling an empty std::function
        // throws.
        if (redact) hint = redact(hint);
        p.text += "\n\n";
        p.text += hint;
        p.module_keys.emplace_back(cue_module_key(*state.pending_cue));
    }
    p.total_tokens = prompt_support::estimate_text_tokens(p.text);
    p.prefix_tokens = prompt_support::estimate_text_tokens(std::string_view(p.text).substr(0, p.prefix_bytes));
    // Both figures are separate estimates of unsigned type, so the comparison prevents a wrap to a
    // huge number should the prefix estimate come out larger. With 500 in total and 180 for the
    // prefix, the dynamic part is 320.
    p.dynamic_tokens = p.total_tokens > p.prefix_tokens ? p.total_tokens - p.prefix_tokens : 0;
    p.stage = state.stage;
    p.language = state.language;
    return p;
}

// The order of the tests decides mixed cases. A text that begins with the core block is accepted
// at once, even if it also holds the session-scope marker; otherwise that marker rules it out
// before the repair-mode marker is looked for.
bool is_repair_system_prompt(std::string_view text) {
    if (text.starts_with(kCore)) return true;
    if (text.find(markers::kIdentitySessionScope) != std::string_view::npos) return false;
    return text.find(markers::kAutonomousRepairMode) != std::string_view::npos;
}

namespace {

// Lines from last to first, each without its trailing carriage return and
// trimmed; `visit(line, following)` returns true to stop.
template <typename Visit>
void walk_lines_backwards(std::string_view text, Visit visit) {
    // Holds the line visited just before, which is the one below in the text. It is empty for the
    // last line, as nothing follows it.
    std::string_view following;
    size_t end = text.size();
    while (true) {
        // rfind includes its start position, so searching from end - 1 finds the line break that
        // precedes the current line. The check for zero keeps end - 1 from wrapping when the text
        // is empty or begins with a line break. For "a\nb\r\n" the visits are "", "b" and "a", in
        // that order.
        size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        size_t start = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (visit(line, following)) return;
        following = line;
        // No earlier line break means the first line has just been visited. Otherwise the break
        // itself becomes the exclusive end of the next line up.
        if (lf == std::string_view::npos) return;
        end = lf;
    }
}

// Compares the whole trimmed line, so a stage header quoted in the middle of a sentence does not
// count.
std::optional<RepairStage> stage_of_line(std::string_view line) {
    if (line == markers::kStageProbes) return RepairStage::Probes;
    if (line == markers::kStageLocalize) return RepairStage::Localize;
    if (line == markers::kStagePatch) return RepairStage::Patch;
    if (line == markers::kStageVerify) return RepairStage::Verify;
    return std::nullopt;
}

}  // namespace

// Scanning from the end makes the stage line written by the builder win over an identical line in
// the project instructions, which come earlier in the prompt. A repair prompt without a stage line
// gives no stage.
std::optional<RepairStage> detect_prompt_stage(std::string_view text) {
    if (!is_repair_system_prompt(text)) return std::nullopt;
    std::optional<RepairStage> found;
    walk_lines_backwards(text, [&](std::string_view line, std::string_view) {
        found = stage_of_line(line);
        return found.has_value();
    });
    return found;
}

bool prompt_has_inlined_sources(std::string_view text) {
    if (!is_repair_system_prompt(text)) return false;
    bool result = false;
    // The scan ends at the lowest stage line whatever it is, so a Probes or Localize line there
    // gives false even if an earlier Patch line is followed by the inlined-sources line.
    walk_lines_backwards(text, [&](std::string_view line, std::string_view following) {
        auto stage = stage_of_line(line);
        if (!stage) return false;
        result = (*stage == RepairStage::Patch || *stage == RepairStage::Verify) &&
                 following == markers::kContextAllSourcesInlined;
        return true;
    });
    return result;
}

// The limit counts characters kept, not characters read, so skipped ones cost nothing: "foo bar()"
// with a limit of 5 gives "fooba". Slashes are dropped too, which is why paths go through
// compact_detail instead.
std::string keep_ascii_alphanumerics(std::string_view text, size_t limit) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size() && out.size() < limit) {
        // decode moves pos forward, which is what advances the loop. Working on code points keeps
        // the bytes of a multi-byte character from being judged one by one, and each kept
        // character is a single byte, so out.size() is also the character count.
        char32_t cp = utf8::decode(text, pos);
        bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                    cp == '-' || cp == '.' || cp == ':';
        if (keep) out.push_back(static_cast<char>(cp));
    }
    return out;
}

// The result is never empty, so callers can put it between backticks without a check.
std::string symbol_slug(std::string_view text) {
    std::string s = keep_ascii_alphanumerics(text, 64);
    return s.empty() ? std::string("symbol") : s;
}

std::string compact_detail(std::string_view text, size_t limit) {
    std::string spaced(text);
    // Line breaks and tabs become spaces before the split, so the result stays on one line.
    for (auto& c : spaced)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    std::string joined = text::join(text::split_whitespace(spaced), " ");
    // Length is measured in characters, not bytes, so accented text is not cut early and a cut
    // does not split a character. A 200-character detail with a limit of 140 becomes its first 137
    // characters plus three dots.
    if (utf8::char_count(joined) <= limit) return joined;
    // The test against 3 keeps the unsigned subtraction from wrapping for very small limits; the
    // callers in HintBuilder pass 48 to 140.
    std::string out(utf8::take_chars(joined, limit >= 3 ? limit - 3 : 0));
    out += "...";
    return out;
}

}  // namespace brenwick
