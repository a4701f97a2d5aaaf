/*
 * Drives one user prompt through repeated model calls until a reply closes it, the call limit or a
 * breaker halts it, or an error or cancellation ends it. `run` prepares the turn, then on each
 * pass compacts the history, requests a reply and parses it for tool calls. A reply without calls
 * is either answered with a cue or accepted as final; a reply with calls must pass the guards
 * before `execute_batch` runs it and appends the results as a user message. The steps share
 * `TurnState` and the caller's message list. Endings that keep the conversation usable decide on
 * rollback first and do the bookkeeping after it.
 */
#include "agent/turn.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "agent/call_args.hpp"
#include "agent/command_kinds.hpp"
#include "agent/final_reply.hpp"
#include "agent/grounding_link.hpp"
#include "agent/history_pruning.hpp"
#include "agent/intent.hpp"
#include "agent/model_dispatch.hpp"
#include "agent/notices.hpp"
#include "agent/reply_text.hpp"
#include "agent/step_lines.hpp"
#include "agent/run_evidence.hpp"
#include "agent/turn_outcome.hpp"
#include "config/autonomy.hpp"
#include "config/model_view.hpp"
#include "doctor/project.hpp"
#include "doctor/runner_command.hpp"
#include "fix_crystal/fix_match.hpp"
#include "patch_engine/checkpoint.hpp"
#include "quillstrip/redact.hpp"
#include "security/command_class.hpp"
#include "security/command_policy.hpp"
#include "security/command_reading.hpp"
#include "security/interactive.hpp"
#include "security/mutating.hpp"
#include "security/path_policy.hpp"
#include "security/privilege.hpp"
#include "security/suite_run.hpp"
#include "tools/command_prep.hpp"
#include "streaming/compaction.hpp"
#include "streaming/markup_strip.hpp"
#include "streaming/routes.hpp"
#include "tool_contract/runner_report.hpp"
#include "tool_parser/parser.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/fs.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "verification/suite_check.hpp"
#include "verification/suite_record.hpp"
#include "workspace/mentions.hpp"

namespace brenwick::agent {
namespace {

// The limit is inclusive: a file of 600 lines is attached whole, while one of 650 keeps its first
// 600 lines and ends with a marker that 50 were truncated.
constexpr size_t kAttachLineLimit = 600;
// This comes to 4,194,304 bytes and is handed to the file read itself, so it applies before the
// text is split and the line limit is looked at.
constexpr uint64_t kAttachByteCap = 4 * 1024 * 1024;

// `execute_batch` searches the results for the phrase "Mutating and command tools for this turn
// are now locked" to add this notice once per batch. A change of that wording here has to be made
// there too, or the notice repeats for every further failure in the batch.
constexpr std::string_view kRepeatedFailureLock =
    "[CIRCUIT BREAKER ACTIVATED]: The same tool/command failed 2 times in this session. Mutating and command tools "
    "for this turn are now locked \xE2\x80\x94 do NOT emit `write_file`, `apply_patch`, or `run_command`. You may "
    "only use read-only inspection (`view_file`, `search_code`, `list_files`, `find_files`, `scan_blast_radius`), or "
    "summarize the verified state and exact blocker in plain text.";

namespace instruction {
// Used while the lock is on and fewer than three locked replies have been spent. Like the other
// texts in this namespace it opens with `[Instruction:`, the prefix by which
// `compact_web_search_results` sees that an older search result has ended, so the prefix has to
// stay.
constexpr std::string_view kLocked =
    "[Instruction: Mutating and command tools are locked by the circuit breaker. Synthesize your final grounded "
    "plain-text summary now in the user's language (or use at most one read-only inspection tool if an essential "
    "fact is still needed).]";
// Takes over from `kLocked` once `locked_replies` has reached 3, the point from which
// `handle_reply_with_calls` halts on the next reply that still holds a call.
constexpr std::string_view kLockedExhausted =
    "[Instruction: Mutating, command, and recovery tool budget are now exhausted for this turn. Do NOT emit any "
    "tool_call. Synthesize your final grounded plain-text summary now in the user's language.]";
constexpr std::string_view kPrivilege =
    "[Instruction: Privilege escalation was blocked or declined by the operator. Do NOT retry sudo/doas/su/pkexec "
    "and NEVER search for or guess local passwords. Summarize what checks already completed and give the exact "
    "manual commands for the user to run in their terminal, in the user's language.]";
// Chosen from the third consecutive batch with a web search on; the second one gets the milder
// `kWebRepeated`.
constexpr std::string_view kWebHardLimit =
    "[Instruction: Hard Limit: Multiple consecutive web searches reached. Do NOT execute another 'web_search'. "
    "Synthesize your response now using the facts and URLs gathered above, or inspect a specific target URL using "
    "'fetch_web_page'. Answer in the user's language.]";
constexpr std::string_view kWebRepeated =
    "[Instruction: Consecutive web searches detected. Do NOT formulate more search queries. Either use "
    "'fetch_web_page' to read the full content of one of the URLs discovered above, or answer directly with the "
    "facts already found.]";
constexpr std::string_view kFailed =
    "[Instruction: The tool call above failed. Diagnose the error in [System Runtime Output] and recover "
    "immediately by emitting ONLY the corrective <tool_call> block(s) (e.g. use 'write_file' directly which "
    "auto-creates parent directories, or adjust the command for the host OS) with zero preceding prose. Only stop "
    "calling tools if blocked by missing system privileges/hardware \xE2\x80\x94 never tell the user to manually "
    "run a command that just failed with a syntax error.]";
constexpr std::string_view kInteractiveWithheld =
    "[Instruction: Interactive script execution was withheld because the user only asked to create/modify the code "
    "without requesting interactive execution. Summarize the created/updated file and the exact run command "
    "concisely in the exact language of the human user without calling any tools.]";
constexpr std::string_view kLight =
    "[Instruction: All requested workspace actions and zero-LLM syntax checks succeeded. Summarize the completed "
    "changes and verified status concisely in 1-3 plain sentences (plus at most 1 verification command if "
    "relevant, with zero generic filler) IN THE EXACT SAME LANGUAGE AS THE HUMAN USER'S ORIGINAL PROMPT unless "
    "another requested step remains. Do not paste the entire file again in chat.]";
constexpr std::string_view kOtherwise =
    "[Instruction: If another tool step is required, emit ONLY the <tool_call> block(s) immediately with zero "
    "preceding prose or predicted output. Otherwise, state the verified result concisely from the actual [System "
    "Runtime Output] above in the user's language with at most 1-2 actionable next commands \xE2\x80\x94 never "
    "fabricate outputs, never repeat failed commands, and never claim a command succeeded if it exited non-zero.]";
}  // namespace instruction

constexpr tui::Rgb kGrey = tui::palette::kMutedText;

// Callers that index `arguments` by key test this first, so the lookup happens only on an object
// that holds the key. It says nothing about the type of the value, which callers that read it as
// text check separately.
bool has_arg(const ParsedToolCall& call, std::string_view key) {
    return call.arguments.is_object() && call.arguments.contains(std::string(key));
}

// An action that is absent or not a string counts as not read-only, so doubt leads to the stricter
// handling: such a call makes the batch mutating, gets a checkpoint and is refused under the lock.
// Case does not matter: `Status` is read-only, `commit` is not.
bool read_only_git_action(const ParsedToolCall& call) {
    if (!has_arg(call, "action") || !call.arguments["action"].is_string()) return false;
    std::string action = text::ascii_lower(call.arguments["action"].get<std::string>());
    return action == "status" || action == "diff";
}

// Options that name a report file a test runner writes (jest and vitest,
// pytest and its plugins).
constexpr std::string_view kReportFileOptions[] = {"--outputFile", "--junitxml", "--junit-xml", "--report-log",
                                                   "--json-report-file"};

// Whether the interpreter `program` (node, python) runs a file of its own
// in the line instead of a runner (`node --test`, `python3 -m pytest`).
bool runs_a_script_itself(const security::CommandReading& reading, std::string_view program) {
    // `nodejs` takes the same flags as `node`, so both share the `--test` check below; Python
    // programs are checked for `-m` instead. A program that is neither cannot count as running a
    // script here.
    const bool node = program == "node" || program == "nodejs";
    if (!node && !security::is_python_program(program)) return false;
    for (const auto& words : security::command_words(reading)) {
        // The first word is compared by its file name, so `/usr/bin/python3` matches the program
        // `python3`. The test for an empty command also has to come first, because the search
        // below starts at the second word.
        if (words.empty() || std::filesystem::path(words.front()).filename() != program) continue;
        const bool runner = std::any_of(words.begin() + 1, words.end(), [&](const std::string& w) {
            return node ? (w == "--test" || w.starts_with("--test=")) : (w == "-m" || w.starts_with("-m"));
        });
        // One matching command without a runner flag settles it, even next to one that has the
        // flag: `node --test && node tools/a.js` yields true because of its second half. `python3
        // -mpytest` counts as a runner through the prefix check.
        if (!runner) return true;
    }
    return false;
}

// Everything the steps of one turn tell each other. It is built fresh with each `Turn` and not
// reset in between, so counters and flags cover exactly one prompt; only the message list and the
// telemetry carry on to the next.
struct TurnState {
    GroundingState tracker;
    size_t attachment_count = 0;
    std::optional<WorkspaceCheckpoint> turn_checkpoint;
    // Keeps the turn checkpoint open to the tools' writes for the turn.
    std::optional<OpenCheckpoints::Scope> turn_checkpoint_scope;
    std::optional<ReusedCrystal> reused_crystal;
    // Raised just before a request is sent, so a request in flight is already counted. With a
    // limit of 3, the handler of the third reply sees 3 < 3 as false and can no longer ask for
    // another try.
    uint64_t model_calls = 0;
    uint64_t model_call_limit = 1;
    std::optional<std::string> step_class;
    std::string reply;
    std::vector<ParsedToolCall> calls;
    // Names the last test run that still speaks for the files as they are. A successful edit, a
    // successful mutating command that is no test run, or a mutating git action clears it, since
    // the result was obtained on an earlier state.
    std::optional<std::string> last_test_command;
    bool last_test_ok = false;
    // Why the last test run, which showed no failure, still certifies
    // nothing (a narrowed or unproven run); set with `last_test_command`.
    std::optional<std::string> last_test_note;
    // The program that decides the last test line (pytest, cargo, make ...).
    std::string last_test_program;
    // Report files the turn's test runs were told to write (`--outputFile`,
    // `--junitxml`): the runner's output, not a change of the turn.
    std::set<std::string> runner_reports;
    // What the runners read besides the tests, as it stood at the turn's start.
    std::optional<RunnerFileStamps> runner_files;
    // The tests themselves as they stood at the turn's start.
    std::optional<verification::SuiteRecord> suite_record;
    // Option settings earlier calls left (`go env -w`, `export`, …).
    std::vector<std::string> option_settings;
    std::optional<std::string> last_failure_output;
    std::optional<std::string> failure_summary;
    // Narration cues stop after two in a turn. `execution_cues` and `grounding_retries` below are
    // tested as `<= 1` before they are raised, so they too allow two each.
    uint32_t narration_cues = 0;
    uint32_t execution_cues = 0;
    uint32_t grounding_retries = 0;
    // Counts the replies with allowed read-only calls that were accepted while the lock was on. It
    // decides both when the turn halts and which of the two lock instructions the model gets.
    uint32_t locked_replies = 0;
    // Goes back to zero as soon as a batch passes all guards, and also when the blast guard steps
    // in, so it measures trips in a row and not trips per turn.
    uint32_t consecutive_breaker_trips = 0;
    uint32_t consecutive_web_search_batches = 0;
    bool tools_locked = false;
    bool command_ran = false;
    bool files_edited = false;
    // This flag and `tests_failed` are written only while `files_edited` is false. They therefore
    // describe the suite as it stood before a lasting edit of the turn, and both can be true when
    // several runs differed.
    bool tests_passed = false;
    bool tests_failed = false;
    bool mutating_command_seen = false;
    bool risky_command_seen = false;
    bool privilege_blocked = false;
    // Set when a batch failed while changes of the turn are still in place, with no command having
    // failed; `rollback_pending_after_command` is its counterpart for a failed command. They are
    // kept apart because a successful batch of edits alone clears only this one, while a
    // successful batch with a command clears both.
    bool rollback_pending = false;
    bool rollback_pending_after_command = false;
    bool bookkeeping_done = false;
    bool newline_pending = false;
    bool asks_to_run = false;
    bool forbids_edits = false;
    bool asks_for_plan_execution = false;
    // Tells the reply handler that the text was held back while it was being received and still
    // has to be printed. `run` sets it anew for every model call, before the request goes out.
    bool answer_deferred = false;
    bool rolled_back = false;
    // Workspace-relative files the turn's own edit calls wrote.
    std::set<std::string> written_files;
    // Tool names that ran this turn, for the limit report.
    std::vector<std::string> actions;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // The workspace's file clock as the turn began (a marker's change time).
    std::optional<int64_t> began_file_ns;
    // The program's own detected test command, looked for once, when a
    // test line short of the whole suite may be it.
    std::optional<std::optional<std::string>> detected_test_cmd;
};

// Carries out a single turn. It keeps references to the arguments and the context, so both must
// outlive it, and it appends to the caller's conversation in place. `run` is meant for one call
// per object, because nothing clears `st_` for a second one.
class Turn {
public:
    Turn(const AgentTurnArgs& args, const AgentContext& ctx)
        : args_(args), ctx_(ctx), s_(ctx.settings), messages_(args.conversation), quiet_(ctx.settings.quiet) {}

    Status run();

private:
    // Console.
    void line(std::string_view tag, const tui::Style& style, std::string_view rest) {
        // Quiet runs are filtered here, so callers need no check of their own. JSON output is not
        // considered at this point; a caller that wants silence there has to test it before
        // calling.
        if (quiet_) return;
        ctx_.console.out(fmt::format("  {}{}", tui::paint(tag, style), rest));
    }
    // Standard output carries only the JSON document under --json.
    StepView step_view() const {
        // The lambda holds `this` and asks the stop token when it is called, not when the view is
        // built. That way a stop that arrives while the tool is running is seen once the tool
        // returns.
        return {ctx_.workspace, quiet_ || s_.json, [this] { return ctx_.client_env.stop.stop_requested(); }};
    }
    // Prints the one blank line that separates tool steps from the text after them. A batch only
    // marks it as due, so several batches in a row do not leave gaps between their steps.
    void pending_newline() {
        if (st_.newline_pending) {
            ctx_.console.out("");
            st_.newline_pending = false;
        }
    }

    void start();
    void attach_mentions(std::string& attachments);
    void reuse_crystal(std::string_view text, std::string* attachments, std::string* output);
    bool grounding_needed() const;
    bool build_request() const;

    // Returns true when the turn is over.
    bool handle_reply_without_calls();
    bool handle_reply_with_calls();
    void execute_batch();
    void end_turn();
    void bookkeeping();
    // The project's own test command: the configured one, else the one
    // detected for the workspace (looked for once per turn).
    std::optional<std::string> project_test_command();
    std::string not_verified_notice(std::string_view note);
    void rollback(bool decision);
    // The failed batch's rollback, and what it tells the user and the model.
    void roll_back_batch(const WorkspaceCheckpoint& cp, std::vector<std::string>& results);
    // What a rollback left as it was: detail lines, and the text the model
    // gets (", except these files...").
    // `moved`: what the rollback moved aside (describe_moved_aside).
    void print_rollback_gaps(const RollbackGaps& gaps, const std::vector<std::string>& moved);
    static std::string rollback_gaps_text(const RollbackGaps& gaps, const std::vector<std::string>& moved);
    // The error text of a rollback that failed or was not complete.
    static std::optional<std::string> rollback_failure(const Result<RollbackReport>& done);
    // For a turn that ends with an answer: changes go back only if auto-rollback is on, something
    // was changed, and a failed batch left a pending flag that no later success cleared.
    void rollback_final() {
        rollback(s_.auto_rollback && (st_.files_edited || st_.mutating_command_seen) &&
                 (st_.rollback_pending || st_.rollback_pending_after_command));
    }
    // For a turn that is halted: the pending flags are not consulted, since a stopped turn has not
    // vouched for its changes. An edit or a mutating command is enough even with auto-rollback
    // off; `rollback` itself returns when there is nothing to put back.
    void rollback_stop() { rollback(st_.files_edited || st_.mutating_command_seen || s_.auto_rollback); }
    void halt_with_summary(uint64_t shown);
    void count_breaker_trip() { note_breaker_trip(st_.consecutive_breaker_trips, st_.tools_locked, messages_); }
    void compact_web_search_results();

    TurnFlags flags() const {
        // The values are matched to `TurnFlags` by position and all four are bools, so a swapped
        // pair would still compile and quietly change which cues the model receives.
        return {st_.privilege_blocked, st_.tools_locked, st_.command_ran, st_.files_edited};
    }
    ToolRunOptions run_options() const {
        // A mode text that cannot be parsed falls back to Supervised here, so a bad setting does
        // not end up as the mode that asks nothing.
        auto mode = parse_autonomy_mode(s_.mode);
        return tool_run_options(s_, ctx_.workspace_text(), s_.timeout, mode ? *mode : AutonomyMode::Supervised,
                                args_.approval);
    }

    const AgentTurnArgs& args_;
    const AgentContext& ctx_;
    const Cli& s_;
    std::vector<ChatMessage>& messages_;
    const bool quiet_;
    TurnState st_;
    std::optional<SavingsBaseline> baseline_;
    std::optional<std::string> saved_crystal_;
    std::optional<RemediationTelemetry> receipt_;
    bool display_deferred_ = false;
    bool cancelled_ = false;
};

// Turns each `@` mention of the prompt into a fenced block of file text. A mention that cannot be
// resolved, read or decoded is passed over silently, so the prompt still goes out with the
// attachments that did work.
void Turn::attach_mentions(std::string& attachments) {
    for (const std::string& word : workspace::extract_at_mentions(args_.prompt)) {
        auto resolved = security::resolve_guarded_path(word, ctx_.workspace);
        if (!resolved) continue;
        std::error_code ec;
        // `symlink_status` does not follow links. If the resolved path is itself a link, it does
        // not count as a regular file and is not attached; folders and devices drop out by the
        // same test.
        auto status = std::filesystem::symlink_status(*resolved, ec);
        if (ec || !std::filesystem::is_regular_file(status)) continue;
        auto bytes = fs::read_regular_file(*resolved, kAttachByteCap);
        if (!bytes || !utf8::is_valid(*bytes)) continue;
        // Redaction comes before the split into lines, so the text counted, cut, recorded by the
        // tracker and sent to the model is the same redacted one. Moving it further down would let
        // the raw text into one of those places.
        std::string content = quillstrip::redacted(*bytes);
        auto lines = text::split_lines(content);
        const size_t n = lines.size();
        std::string attached;
        if (n > kAttachLineLimit) {
            for (size_t i = 0; i < kAttachLineLimit; ++i) {
                if (i) attached += "\n";
                attached += lines[i];
            }
            attached += fmt::format("\n[...truncated {} lines...]", n - kAttachLineLimit);
        } else {
            attached = content;
        }
        // The last argument is true only when the whole file was attached. For a file of 601 lines
        // it is false, so the tracker is told that the model has seen just a part.
        st_.tracker.record_inspected_file(word, attached, n <= kAttachLineLimit);
        ++st_.attachment_count;
        line("[ATTACH]", tui::bold(kGrey), fmt::format(" Inlined @{} ({} lines) into prompt context", word, n));
        attachments += fmt::format("\n\n[Attached File: {}]\n```\n{}\n```", word, attached);
    }
}

// Looks for a stored fix that matches the text and adds it to whichever target is given: the
// attachments of a new prompt, or the output of a failed command. Without a match nothing changes.
// A score of 0.87 is shown as `87% match`.
void Turn::reuse_crystal(std::string_view text_to_match, std::string* attachments, std::string* output) {
    auto match = find_matching_fix_crystal(ctx_.workspace, text_to_match);
    if (!match) return;
    std::string label = fmt::format("{} ({:.0f}% match)", match->record.error_kind, match->score * 100.0);
    st_.reused_crystal = ReusedCrystal{match->seed_id, label, match->record};
    ctx_.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) {
        ++t.crystals_reused;
        t.last_reused_crystal = match->seed_id;
    });
    if (!quiet_ && !s_.json)
        line("[CRYSTAL REUSED]", tui::bold(tui::palette::kBrightWhite),
             fmt::format(" Reusing verified Knowledge Crystal `{}` ({}) from cross-session repo memory.",
                         match->seed_id, label));
    std::string block = format_crystal_reuse_block(*match);
    if (attachments) *attachments += "\n\n" + block;
    // The append has to stay the last step. For a failed command `text_to_match` is a view of this
    // very string, and growing the string can leave the view dangling.
    if (output) *output += "\n" + block;
}

// Sets up the turn before the first model call. The checkpoint, the stamps of the runner files and
// the suite record must all be taken here, because they are the picture of the workspace that
// later changes are measured against; a tool run before them would already be part of it.
void Turn::start() {
    if (args_.turn_counter) {
        std::lock_guard lock(args_.turn_counter->mu);
        ++args_.turn_counter->turns;
    }
    ctx_.client_env.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.turns; });
    baseline_ = savings_baseline(ctx_.client_env.telemetry);
    // At this point the list holds earlier messages only, as this turn's prompt is pushed further
    // down. The rebuild also precedes the attachments, so what they record is added on top of the
    // evidence from the history.
    st_.tracker.rebuild_from_history(messages_);
    std::string attachments;
    attach_mentions(attachments);
    // The clock starts again once the attachments are read. The reported duration and the turn's
    // start time used in judging test runs are both derived from this value.
    st_.started = std::chrono::steady_clock::now();
    if (!s_.dry_run) st_.began_file_ns = security::stamp_file_clock(ctx_.workspace);
    // Prompts with fewer than 10 bytes after trimming are not matched: `fix it` has 6 and carries
    // too little to tell one stored fix from another.
    if (utf8::trim(args_.prompt).size() >= 10) reuse_crystal(args_.prompt, &attachments, nullptr);
    messages_.push_back({"user", std::string(args_.prompt) + attachments});
    if (!s_.dry_run) {
        auto cp = checkpoint_for_tools(ctx_.workspace);
        // When no checkpoint could be made the member stays empty and the turn goes on; `rollback`
        // then has nothing to work from and returns at once.
        if (cp) st_.turn_checkpoint = std::move(*cp);
        // The checkpoint must already sit in `st_` here, because the scope is opened on that
        // member. The scope is declared after it in `TurnState` and so is destroyed before it.
        if (ctx_.checkpoints) st_.turn_checkpoint_scope.emplace(ctx_.checkpoints->open(st_.turn_checkpoint));
        st_.runner_files = RunnerFileStamps::take(ctx_.workspace);
        st_.suite_record = verification::SuiteRecord::take(
            ctx_.workspace, [](std::string_view rel) { return is_runner_configuration(rel); });
    }
    st_.asks_to_run = has_execution_intent(args_.prompt);
    st_.forbids_edits = forbids_edits(args_.prompt);
    // Unlike the two tests above, this one also gets the history, which by now ends with the
    // prompt pushed a few lines earlier.
    st_.asks_for_plan_execution = wants_integration_work(args_.prompt, messages_);
}

// Decides whether the coming reply may make claims about the workspace that have to be checked
// before the user reads them; if so, `run` holds its display back. With tools locked or privileges
// blocked the model could not inspect more, so holding back would serve no purpose.
bool Turn::grounding_needed() const {
    if (st_.tools_locked || st_.privilege_blocked) return false;
    return st_.tracker.mentions_unverified_paths(args_.prompt) ||
           st_.tracker.question_needs_repo_evidence(args_.prompt) || st_.attachment_count > 0;
}

// Holds the reply back in two cases: an action request with edit intent, without attachments and
// before any command ran, where text alone may be replaced by a cue; and a prompt that forbids
// edits, as long as none was made.
bool Turn::build_request() const {
    if (st_.tools_locked || st_.privilege_blocked) return false;
    if (!st_.command_ran && st_.attachment_count == 0 && is_action_request(args_.prompt) &&
        has_edit_intent(args_.prompt, {}))
        return true;
    return st_.files_edited ? false : st_.forbids_edits;
}

// Undoes one failed batch and reports it twice, as a console line and as an entry in `results` for
// the model. The gaps are collected before the rollback, while the workspace still shows what the
// batch left behind.
void Turn::roll_back_batch(const WorkspaceCheckpoint& cp, std::vector<std::string>& results) {
    auto changed = changed_files_since_checkpoint(cp);
    const RollbackGaps gaps = rollback_gaps(cp);
    if ((!changed || changed->empty()) && gaps.files.empty()) return;
    auto done = roll_back(cp);
    if (auto failure = rollback_failure(done)) {
        if (!quiet_)
            ctx_.console.err(fmt::format("  {} Partial mutation batch failed; the pre-batch state could not be restored: {}",
                                         tui::paint("[ROLLBACK ERROR]", tui::bold(tui::palette::kBrightWhite)),
                                         text::terminal_safe(*failure)));
        // The model must learn that the files are not back in their earlier state, or it would
        // plan its next edits on content that is no longer there. It gets the plain text, while
        // the console copy goes through `terminal_safe`.
        results.push_back("[ROLLBACK ERROR]: Partial mutation batch failed; the workspace could not be restored to its "
                          "pre-batch state: " + *failure);
        return;
    }
    const std::vector<std::string> moved = describe_moved_aside(*done);
    if (gaps.empty() && moved.empty()) {
        line("[ROLLBACK]", tui::bold(kGrey),
             " Partial mutation batch failed; workspace rolled back to pre-batch state (0 dirty diff preserved).");
        results.emplace_back(
            "[ROLLBACK]: Partial mutation batch failed; workspace restored to pre-batch state (0 dirty diff).");
        return;
    }
    // Never the clean-state claim over what was not put back.
    line("[ROLLBACK]", tui::bold(kGrey), " Partial mutation batch failed; workspace rolled back to pre-batch state, except:");
    print_rollback_gaps(gaps, moved);
    results.push_back("[ROLLBACK]: Partial mutation batch failed; workspace restored to pre-batch state" +
                      rollback_gaps_text(gaps, moved));
}

// Folds the two ways to fail into one answer: an error instead of a report gives its message, a
// report that is not complete gives its failure text. An empty result means the rollback went
// through, so callers may read the report after it.
std::optional<std::string> Turn::rollback_failure(const Result<RollbackReport>& done) {
    if (!done) return done.error().message();
    if (!done->complete()) return done->failure_text();
    return std::nullopt;
}

void Turn::print_rollback_gaps(const RollbackGaps& gaps, const std::vector<std::string>& moved) {
    if (quiet_) return;
    for (const NotRestored& f : gaps.files)
        ctx_.console.out(tui::detail_line(text::terminal_safe(describe_not_restored(f)) + " \u2014 not restored"));
    for (const std::string& m : moved) ctx_.console.out(tui::detail_line(text::terminal_safe(m)));
    if (gaps.commands_note) ctx_.console.out(tui::detail_line(*gaps.commands_note));
}

// Continues a sentence that has no full stop yet. Two kept files A and B give `, except these
// files, which were not restored: A; B.`; with no files only the full stop is added, followed by
// the moved files and the note on commands where there are any.
std::string Turn::rollback_gaps_text(const RollbackGaps& gaps, const std::vector<std::string>& moved) {
    std::vector<std::string> kept;
    for (const NotRestored& f : gaps.files) kept.push_back(describe_not_restored(f));
    std::string out;
    if (!kept.empty()) out += ", except these files, which were not restored: " + text::join(kept, "; ");
    out += ".";
    if (!moved.empty()) out += " " + text::join(moved, ". ") + ".";
    if (gaps.commands_note) out += " " + *gaps.commands_note;
    return out;
}

// Puts the workspace back to the start of the turn when the caller has decided so. It has to run
// before `bookkeeping`, which reads `rolled_back`, and before a summary is reported, since the
// outcome is added to `failure_summary`.
void Turn::rollback(bool decision) {
    if (!decision || !st_.turn_checkpoint) return;
    auto changed = changed_files_since_checkpoint(*st_.turn_checkpoint);
    const RollbackGaps gaps = rollback_gaps(*st_.turn_checkpoint);
    if ((!changed || changed->empty()) && gaps.files.empty()) return;
    // The checkpoint's files go back; of the files created since, only those
    // the turn itself wrote through its edit tools are removed, so a file the
    // user made meanwhile stays.
    RollbackOptions only_written;
    only_written.may_delete = [this](const std::filesystem::path& rel) {
        // The set holds generic paths relative to the workspace, so the path is brought into the
        // same form before the lookup; with another separator style a file the turn created would
        // not be found and would stay.
        return st_.written_files.count(rel.generic_string()) > 0;
    };
    auto done = roll_back(*st_.turn_checkpoint, only_written);
    // Set before the outcome is examined, so an attempt that failed halfway also counts: after it
    // the files can no longer be taken for what the turn produced.
    st_.rolled_back = true;
    if (auto failure = rollback_failure(done)) {
        if (!quiet_)
            ctx_.console.err(fmt::format("  {} Auto-rollback failed: {}",
                                         tui::paint("[ROLLBACK ERROR]", tui::bold(tui::palette::kBrightWhite)),
                                         text::terminal_safe(*failure)));
        return;
    }
    const std::vector<std::string> moved = describe_moved_aside(*done);
    std::string note;
    if (gaps.empty() && moved.empty()) {
        line("[ROLLBACK]", tui::bold(kGrey),
             " Auto-rollback: Unfinished or failed workspace changes reverted (0 dirty diff preserved).");
        note = "Unverified workspace mutations in this turn were rolled back to clean baseline (0 dirty diff).";
    } else {
        line("[ROLLBACK]", tui::bold(kGrey), " Auto-rollback: Unfinished or failed workspace changes reverted, except:");
        print_rollback_gaps(gaps, moved);
        note = "Unverified workspace mutations in this turn were rolled back" + rollback_gaps_text(gaps, moved);
    }
    st_.failure_summary = (st_.failure_summary && !utf8::trim(*st_.failure_summary).empty())
                              ? *st_.failure_summary + " | " + note
                              : note;
    // The note goes onto the newest user message, so the model reads on its next request that the
    // changes it remembers are gone. The search ends at that message either way, and the
    // `contains` test keeps the same note from being added twice.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->role != "user") continue;
        if (!text::contains(it->content, note)) it->content += "\n\n[ROLLBACK]: " + note;
        break;
    }
}

std::optional<std::string> Turn::project_test_command() {
    if (s_.test_cmd && !utf8::trim(*s_.test_cmd).empty()) return std::string(utf8::trim(*s_.test_cmd));
    // The outer optional tells whether the search was made, the inner one whether it found a
    // command. A search without a result is therefore remembered as well and not repeated for
    // every test line.
    if (!st_.detected_test_cmd)
        st_.detected_test_cmd =
            doctor::detect_test_command(ctx_.workspace, doctor::detect_project_label(ctx_.workspace), std::nullopt);
    return *st_.detected_test_cmd;
}

// Puts the reason next to a way out. With `cargo test` as the project's command, the reason R
// becomes "[Test Gate: not verified: R; `cargo test` runs the whole suite]"; without a command a
// fixed note takes the second half.
std::string Turn::not_verified_notice(std::string_view note) {
    const std::optional<std::string> command = project_test_command();
    if (!command) return fmt::format("[Test Gate: not verified: {}; {}]", note, verification::no_test_command_note());
    return fmt::format("[Test Gate: not verified: {}; `{}` runs the whole suite]", note, *command);
}

void Turn::bookkeeping() {
    // Paths that print an answer call this before printing and reach it again through `end_turn`.
    // The guard turns the second call into a no-op, so the outcome is judged and counted once.
    if (st_.bookkeeping_done) return;
    st_.bookkeeping_done = true;
    // Several fields point into `st_` and the callbacks capture `this`. They are valid while this
    // object lives, and the call that uses them is made further down in this same function.
    TurnOutcomeInputs in;
    in.workspace = ctx_.workspace;
    in.prompt = std::string(args_.prompt);
    in.dry_run = s_.dry_run;
    in.files_edited = st_.files_edited;
    in.tests_failed = st_.tests_failed;
    in.tests_passed = st_.tests_passed;
    in.last_test_command = st_.last_test_command;
    in.last_test_ok = st_.last_test_ok;
    in.last_test_note = st_.last_test_note;
    in.last_failure_output = st_.last_failure_output;
    in.reused_crystal = st_.reused_crystal;
    // A checkpoint without a walk holds only the tools' files: no picture of
    // the workspace to take fix hunks from.
    in.turn_checkpoint =
        st_.turn_checkpoint && !st_.turn_checkpoint->walk_error ? &*st_.turn_checkpoint : nullptr;
    // Passed even when the checkpoint's walk failed, unlike the checkpoint itself: the files it
    // does hold can still serve as the content from before.
    in.files_before = st_.turn_checkpoint ? &st_.turn_checkpoint->files : nullptr;
    in.rolled_back = st_.rolled_back;
    in.touched_files = st_.tracker.touched_files();
    for (const auto& report : st_.runner_reports) {
        // Normalizing makes the spellings comparable: `./out/junit.xml` becomes `out/junit.xml`,
        // the form used in `written_files`. A report path that an edit call of the turn wrote is
        // left out of the list and so remains a change of the turn.
        const std::string rel = std::filesystem::path(report).lexically_normal().generic_string();
        if (!st_.written_files.count(rel)) in.runner_reports.push_back(rel);
    }
    in.baseline = baseline_;
    in.blast_cache = st_.tracker.blast_cache();
    in.duration_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - st_.started).count();
    in.commands_ran = st_.command_ran;
    in.runner_files = st_.runner_files ? &*st_.runner_files : nullptr;
    in.test_program = st_.last_test_program;
    in.suite_record = st_.suite_record ? &*st_.suite_record : nullptr;
    in.project_test_command = [this] { return project_test_command(); };
    // Reads the command afresh and judges it with itself as the configured test command. The
    // subtraction turns the steady start time into wall-clock time: for a turn begun 90 seconds
    // ago it yields the system time minus 90 seconds, which can be set against file times.
    in.command_not_whole = [this](const std::string& command) {
        const security::CommandReading reading = tools::read_child_command_line(command, ctx_.workspace);
        return security::judge_suite_run(
                   reading, {ctx_.workspace,
                             {&st_.written_files,
                              std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - st_.started),
                              st_.began_file_ns},
                             st_.option_settings,
                             command})
            .not_verified;
    };
    in.announce = [this](std::string_view step) {
        if (quiet_ || s_.json) return;
        ctx_.console.out("  " + std::string(step));
        // The run that follows may take the suite's whole time: the line
        // shows now, also through a pipe.
        tui::flush_stdout();
    };
    in.test_timeout_secs = s_.timeout;
    in.stop = ctx_.client_env.stop;
    TurnOutcome out = finish_turn_bookkeeping(in, ctx_.client_env.telemetry);
    saved_crystal_ = out.saved_crystal;
    receipt_ = std::move(out.receipt);
}

// The bookkeeping is done in every output mode; only the lines about it are dropped for quiet and
// JSON runs.
void Turn::end_turn() {
    bookkeeping();
    if (quiet_ || s_.json) return;
    if (saved_crystal_)
        ctx_.console.out(fmt::format("  {} Crystal saved `{}` for future sessions.", "\xE2\x97\x86", *saved_crystal_));
    if (receipt_) print_verification_receipt(*receipt_, ctx_.console.out);
}

// The order matters: the rollback adds its note to `failure_summary`, which the report then
// quotes, and the bookkeeping in `end_turn` has to know whether files were put back. `shown` is
// the number of model calls named to the user.
void Turn::halt_with_summary(uint64_t shown) {
    rollback_stop();
    report_tool_turn_limit(messages_, ctx_, shown, st_.actions,
                           st_.failure_summary ? std::optional<std::string_view>(*st_.failure_summary) : std::nullopt,
                           quiet_);
    end_turn();
}

// Either accepts the reply as the final answer and returns true, or returns false after adding a
// cue for another model call. In the second case a short placeholder is stored instead of the
// reply, so the model does not find its unfounded text in the history and build on it.
bool Turn::handle_reply_without_calls() {
    const std::string& reply = st_.reply;
    // A cue is worth sending only if another call is left to answer it. On the last call the reply
    // goes straight on to the grounding check and is then shown or blocked.
    if (st_.model_calls < st_.model_call_limit) {
        std::optional<std::string> cue;
        std::string_view placeholder;
        if (st_.narration_cues < 2) {
            cue = recovery_notice(args_.prompt, reply, 0, flags());
            if (cue) {
                ++st_.narration_cues;
                placeholder = "[Executing workspace action...]";
            }
        }
        if (!cue) {
            // This check has no counter of its own; the limit on model calls is what bounds it. It
            // runs only when the narration check gave no cue, as one reply gets one cue at most.
            cue = fabrication_notice(reply, st_.calls, st_.privilege_blocked, st_.risky_command_seen, st_.command_ran,
                                      ctx_.workspace);
            if (cue) placeholder = "[Executing tool calls...]";
        }
        if (!cue && st_.execution_cues <= 1) {
            cue = action_enforcement_notice(args_.prompt, messages_, reply, 0, flags());
            if (cue) {
                ++st_.execution_cues;
                placeholder = "[Executing requested workspace action...]";
            }
        }
        if (cue) {
            messages_.push_back({"assistant", std::string(placeholder)});
            messages_.push_back({"user", *cue});
            st_.step_class = std::string(streaming::kStepToolContinuation);
            return false;
        }
    }
    auto enforcement =
        st_.tracker.detect_ungrounded_claims(args_.prompt, reply, st_.calls, st_.privilege_blocked, st_.tools_locked);
    if (enforcement && st_.model_calls < st_.model_call_limit && st_.grounding_retries <= 1) {
        ++st_.grounding_retries;
        if (s_.verbose)
            line("[GROUNDING GUARD]", tui::bold(kGrey),
                 " Vestrel Grounding Guard: enforcing workspace inspection before answering unverified repo/path "
                 "claims.");
        messages_.push_back({"assistant", "[Inspecting workspace files before answering...]"});
        messages_.push_back({"user", *enforcement});
        st_.step_class = std::string(streaming::kStepToolContinuation);
        return false;
    }
    // Reached when both retries are used up or no model call is left. The user gets the notice
    // instead of the reply, and the notice is also what enters the history, so the unverified
    // claims do not come back as established facts.
    if (enforcement) {
        std::string notice = st_.tracker.unverified_claims_notice(args_.prompt, *enforcement);
        rollback_final();
        bookkeeping();
        if (quiet_) {
            if (auto out = final_reply_output(notice, s_.json, ctx_.client_env.telemetry, false))
                ctx_.console.result(*out);
        } else {
            pending_newline();
            line("[GROUNDING GUARD]", tui::bold(tui::palette::kBrightWhite),
                 " Vestrel Grounding Guard: blocked unverified workspace response after reaching inspection retry "
                 "limit.");
            ctx_.console.out(notice);
            end_turn();
        }
        messages_.push_back({"assistant", notice});
        st_.tracker.reset_consecutive_identical_calls();
        return true;
    }
    const std::string clean = streaming::strip_model_markup(reply);
    // Emptiness is tested on both stages, because a reply can still hold text after the markup is
    // stripped and lose all of it in the display filter.
    const std::string shown = filter_display_text(clean);
    const bool empty = utf8::trim(clean).empty() || utf8::trim(shown).empty();
    const bool malformed = has_tool_call_syntax(reply);
    rollback_final();
    bookkeeping();
    // An empty or malformed reply is reported as such only if the turn ran no command and edited
    // no file. After real work it is not called a turn without action.
    const bool nothing_done = (empty || malformed) && !st_.command_ran && !st_.files_edited;
    if (!quiet_) {
        // Only a reply that was held back is printed here; for one that was not deferred, printing
        // it again would show the answer twice.
        if (st_.answer_deferred && !malformed && !utf8::trim(shown).empty()) {
            pending_newline();
            ctx_.console.out(utf8::trim(shown));
        } else if (nothing_done) {
            pending_newline();
            line("[!]", tui::bold(tui::palette::kBrightWhite),
                 " Model returned an empty or malformed tool call without executing any action. Rephrase or switch "
                 "models via /model or /setup.");
        }
        end_turn();
    } else if (!malformed) {
        if (auto out = final_reply_output(reply, s_.json, ctx_.client_env.telemetry, true)) ctx_.console.result(*out);
    }
    messages_.push_back(
        {"assistant", nothing_done ? std::string("[No tool executed: model returned empty or malformed tool syntax.]")
                                   : reply});
    st_.tracker.reset_consecutive_identical_calls();
    return true;
}

// Puts the calls through the guards and runs them only if none objects. A guard blocks the batch
// as a whole, so no call of it has run when its note is added. The result is true only when the
// turn was halted.
bool Turn::handle_reply_with_calls() {
    if (st_.tools_locked) {
        const bool all_allowed = std::all_of(st_.calls.begin(), st_.calls.end(), is_lock_allowed_call);
        // Three replies pass here, with the counter at 0, 1 and 2; the fourth halts the turn. A
        // single call outside the read-only set halts it at once, whatever the count.
        if (all_allowed && st_.locked_replies <= 2) {
            ++st_.locked_replies;
        } else {
            line("[CIRCUIT BREAKER]", tui::bold(tui::palette::kBrightWhite),
                 " Halting repeated tool loop after consecutive breaker trips.");
            halt_with_summary(st_.model_calls);
            return true;
        }
    }
    StoredToolReply stored = record_tool_reply(st_.reply, st_.calls);
    if (stored.tokens_saved > 0)
        ctx_.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) { t.pruned_tokens += stored.tokens_saved; });
    // Stored before the guards run, so that a guard's note or the tool results follow the
    // assistant message they answer.
    messages_.push_back({"assistant", stored.text});

    const std::string root = ctx_.workspace_text();
    if (auto note = st_.tracker.check_edit_failure_breaker(st_.calls)) {
        line("[CIRCUIT BREAKER]", tui::bold(tui::palette::kBrightWhite),
             " Circuit Breaker tripped: repeated edit failures without inspecting target file.");
        append_user_note(messages_, *note);
        count_breaker_trip();
        return false;
    }
    if (auto note = st_.tracker.check_edit_inspection_gate(st_.calls, root)) {
        line("[INSPECTION GUARD]", tui::bold(kGrey),
             " Vestrel Inspection Guard: blocked blind edit/overwrite on uninspected file.");
        append_user_note(messages_, *note);
        count_breaker_trip();
        return false;
    }
    if (auto note = st_.tracker.build_source_frame_cue(st_.calls, root)) {
        line("\xE2\x96\xB2", tui::fg(tui::palette::kAlertRed),
             " Blast Guard: intercepted un-audited HIGH/CRITICAL edit \xE2\x80\x94 injected downstream caller list.");
        append_user_note(messages_, *note);
        // This cue supplies facts for a better second attempt, so it clears the count of trips
        // where the other guards raise it.
        st_.consecutive_breaker_trips = 0;
        return false;
    }
    if (auto note = st_.tracker.check_batch_circuit_breaker(st_.calls)) {
        std::string label = st_.calls.size() == 1 ? st_.calls[0].name : fmt::format("batch({})", st_.calls.size());
        line("[CIRCUIT BREAKER]", tui::bold(tui::palette::kBrightWhite),
             fmt::format(" Circuit Breaker tripped for `{}`: {}", label, *note));
        inject_circuit_breaker_notice(messages_, *note);
        // With the lock already on, a further trip ends the turn, as the model has ignored the
        // notice. Otherwise the trip is counted and the model gets another call.
        if (st_.tools_locked) {
            halt_with_summary(st_.model_calls);
            return true;
        }
        count_breaker_trip();
        return false;
    }
    st_.consecutive_breaker_trips = 0;
    execute_batch();
    return false;
}

// Shrinks earlier search results to their headings and URLs. It runs before the current batch's
// message is appended, so the newest results stay whole. Of the numbered entries only the lines
// starting `[1] ` and `[2] ` are kept; snippets and later headings go, while lines starting `URL:
// http` stay for every entry.
void Turn::compact_web_search_results() {
    constexpr std::string_view kQuotedHeader = "[System Runtime Output: Tool 'web_search' executed]:";
    constexpr std::string_view kBareHeader = "[System Runtime Output: Tool web_search executed]:";
    for (auto& m : messages_) {
        if (m.role != "user") continue;
        if (!text::contains(m.content, kQuotedHeader) && !text::contains(m.content, kBareHeader)) continue;
        std::string out;
        bool inside = false;
        bool first = true;
        auto keep = [&](std::string_view l) {
            if (!first) out += "\n";
            out += l;
            first = false;
        };
        for (std::string_view l : text::split_lines(m.content)) {
            if (text::contains(l, kQuotedHeader) || text::contains(l, kBareHeader)) {
                // The new header has text between `executed` and the closing bracket, so it
                // matches neither search string. A message compacted once is thus left alone on
                // later passes.
                keep("[System Runtime Output: Tool web_search executed (Older query compacted to conserve tokens)]:");
                inside = true;
                continue;
            }
            if (!inside) {
                keep(l);
                continue;
            }
            // Another tool's header or an instruction ends the search block, and lines after it
            // are kept word for word. Search headers were handled above, so two searches in one
            // message are both shortened.
            if (l.starts_with("[Instruction:") || l.starts_with("[System Runtime Output: Tool ")) {
                keep(l);
                inside = false;
            } else if (l.starts_with("Web Search Results for") || l.starts_with("URL: http") || l.starts_with("[1] ") ||
                       l.starts_with("[2] ")) {
                keep(l);
            }
        }
        m.content = out;
    }
}

// Runs the calls of one reply, settles what a failure means for the changes made so far, and
// appends one user message with the results and the next instruction. The values it may have to
// restore are saved before the first call, since the loop overwrites them as it goes.
void Turn::execute_batch() {
    const auto& calls = st_.calls;
    const bool batch_has_edit = std::any_of(calls.begin(), calls.end(), [](auto& c) { return is_edit_call(c); });
    // Each command line is read once; every decision of the batch on it
    // reads that one reading.
    std::vector<std::optional<security::CommandReading>> readings(calls.size());
    // An entry is filled exactly for the `run_command` calls. The code below dereferences
    // `readings[i]` on the strength of that name check alone, so the two conditions have to stay
    // the same.
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "run_command")
            readings[i].emplace(tools::read_child_command_line(string_arg(calls[i], "command"), ctx_.workspace));
    bool mutating_found = false;
    for (size_t i = 0; i < calls.size(); ++i) {
        const ParsedToolCall& c = calls[i];
        if (c.name == "git_action" && !read_only_git_action(c)) {
            mutating_found = true;
            break;
        }
        if (c.name == "run_command" && has_arg(c, "command") && c.arguments["command"].is_string() &&
            security::is_mutating_command(*readings[i])) {
            mutating_found = true;
            break;
        }
    }
    // Saved before the flag is raised. If the batch is rolled back its changes no longer exist,
    // and the flags must again describe only what earlier batches left in the workspace.
    const bool saved_mutating = st_.mutating_command_seen;
    const bool saved_edited = st_.files_edited;
    if (mutating_found) st_.mutating_command_seen = true;
    const bool batch_mutates = batch_has_edit || mutating_found;
    auto saved_evidence = st_.tracker.save_evidence();
    auto saved_last_test = st_.last_test_command;
    const bool saved_last_test_ok = st_.last_test_ok;
    const auto saved_last_test_note = st_.last_test_note;
    // A test run of this batch that did not pass: its verdict outlives the
    // failed-batch restore (`pytest -q 2>&1` is mutating by its redirection).
    std::optional<std::string> batch_failing_test;
    std::optional<WorkspaceCheckpoint> batch_checkpoint;
    if (batch_mutates && !s_.dry_run) {
        auto cp = checkpoint_for_tools(ctx_.workspace);
        if (cp) batch_checkpoint = std::move(*cp);
    }
    // Declared after `batch_checkpoint`, so it is destroyed first and does not outlive the
    // checkpoint it was opened on.
    std::optional<OpenCheckpoints::Scope> batch_scope;
    if (ctx_.checkpoints) batch_scope.emplace(ctx_.checkpoints->open(batch_checkpoint));
    bool batch_failed = false, edit_failed = false, command_failed = false, skip_commands = false;
    bool privilege_instruction = false, interactive_withheld = false, all_verified = true;
    std::vector<std::string> results;

    const ToolRunOptions opts = run_options();
    // A read-only batch runs its calls together; the results are then shown
    // and recorded in call order like a sequential batch.
    std::vector<std::string> batch_outputs;
    // Three conditions must hold: more than one call, a mode other than Manual, and calls that are
    // all read-only probes. One edit or command in the batch sends it down the sequential path,
    // where each result can affect the calls after it.
    const bool concurrent = calls.size() > 1 && effective_autonomy_mode(s_) != AutonomyMode::Manual &&
                            is_read_only_probe_batch(calls, s_.mode);
    if (concurrent) {
        std::vector<std::future<std::string>> runs;
        runs.reserve(calls.size());
        for (const auto& c : calls) {
            ToolRunOptions o = opts;
            o.mode = effective_autonomy_mode(s_);
            // Calls running side by side cannot share the console for a
            // question: a step inside one that would ask (the crystal
            // memory's gateway query) is skipped instead.
            o.approval = false;
            // Options and call are copied into the task; the rest is reached by reference, which
            // holds because the futures are collected before this block is left.
            runs.push_back(std::async(std::launch::async, [&, o, c] { return ctx_.run_tool(c, o); }));
        }
        // `get` is called in the order the tasks were started, so `batch_outputs[i]` belongs to
        // `calls[i]` no matter which one finished first.
        for (auto& r : runs) batch_outputs.push_back(r.get());
    }

    for (size_t i = 0; i < calls.size(); ++i) {
        const ParsedToolCall& call = calls[i];
        const bool is_command = call.name == "run_command";
        const std::string command = is_command ? string_arg(call, "command") : std::string();
        const security::CommandReading* reading = is_command ? &*readings[i] : nullptr;
        // Once an edit has failed, commands are skipped because they would run on a half-changed
        // workspace. Further edits of the batch are still tried; the rollback after the loop
        // covers them too.
        if (is_command && edit_failed) {
            results.push_back(format_tool_result_block(
                call.name,
                "[Skipped: command execution skipped because a preceding edit/write in this batch failed "
                "verification.]"));
            continue;
        }
        if (is_command && skip_commands) {
            results.push_back(format_tool_result_block(
                call.name,
                "[Skipped: command execution skipped because a preceding privileged or mutating command in this batch "
                "failed or was interrupted.]"));
            continue;
        }
        if (is_command) {
            auto word = security::find_privilege_command(*reading);
            // After a blocked or declined escalation, a further one in the same turn is answered
            // without being run or asked about. The refusal still appears as a step and counts as
            // a failure of the batch, and `command_ran` stays as it was.
            if (st_.privilege_blocked && word) {
                std::string output = fmt::format(
                    "Privilege Gate: Privilege escalation (`{}`) was already blocked or declined earlier in this turn "
                    "(for '{}'). Do NOT retry `{}`; present the exact manual commands for the user to run "
                    "themselves.",
                    *word, command, *word);
                run_tool_step(call, step_view(), [&] { return output; });
                batch_failed = privilege_instruction = true;
                st_.failure_summary = summarize_failure_output(output);
                st_.tracker.record_tool_result(call.name, call.arguments, false, output);
                results.push_back(format_tool_result_block(call.name, output));
                continue;
            }
            // Withholding is not a failure: `batch_failed` stays unset, so the files written in
            // this batch are kept and the model is asked to name the command to the user instead.
            if (!st_.asks_to_run && security::needs_interactive_terminal(*reading, ctx_.workspace)) {
                interactive_withheld = true;
                std::string output = fmt::format(
                    " [Skipped interactive auto-run: '{}' requires interactive terminal stdin and the user did not ask "
                    "to execute it. Tell the user how to run it manually.]",
                    command);
                st_.tracker.record_tool_result(call.name, call.arguments, false, output);
                results.push_back(format_tool_result_block(call.name, output));
                continue;
            }
            if (word || security::is_piped_interpreter_command(*reading)) st_.risky_command_seen = true;
            // Set before the run and whatever its result, because it records that a command was
            // attempted, not that it worked. Skipped and withheld commands do not get this far.
            st_.command_ran = true;
        }
        std::string output = run_tool_step(
            call, step_view(), [&] { return concurrent ? batch_outputs[i] : ctx_.run_tool(call, opts); });
        // Ctrl+C ends the turn where it stands: nothing more runs and nothing
        // is rolled back, so /undo still sees what was written.
        if (ctx_.client_env.stop.stop_requested()) {
            cancelled_ = true;
            return;
        }
        const bool ok = tool_output_succeeded(call.name, output);
        st_.actions.push_back(call.name);
        if (output.starts_with("Privilege Gate:")) st_.privilege_blocked = privilege_instruction = true;
        st_.tracker.record_tool_result(call.name, call.arguments, ok, output);

        // The line read as the whole suite or not, with `configured` as the
        // test command the user gave (or the program detected).
        auto judge_suite = [&](const std::optional<std::string>& configured) {
            return security::judge_suite_run(
                *reading, {ctx_.workspace,
                           {&st_.written_files,
                            std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - st_.started),
                            st_.began_file_ns},
                           st_.option_settings,
                           configured});
        };
        // For calls that are no command the default value is used, so the suite checks below must
        // test `is_command` before they touch `reading`, which is null for such calls.
        security::SuiteRun suite = is_command ? judge_suite(s_.test_cmd) : security::SuiteRun{};
        if (is_command && st_.runner_files)
            st_.runner_files->after_command(runs_build_tools_only(*reading), st_.written_files);
        // The program's own detected command is the whole suite by
        // definition, as a configured one is (`(cd m1 && go test ./...) &&
        // (cd m2 && go test ./...)` from a monorepo's root).
        if (is_command && suite.decides && suite.not_verified && !s_.test_cmd) {
            const std::optional<std::string> detected = project_test_command();
            // Both sides are trimmed, so ` pytest ` equals `pytest`, but otherwise the line must
            // be the detected command exactly. A line with an extra filter keeps its earlier
            // verdict.
            if (detected && utf8::trim(*detected) == utf8::trim(command)) suite = judge_suite(*detected);
        }
        // Added only after this line has been judged, so the settings it leaves behind count for
        // the commands that follow it in the turn.
        if (is_command) {
            const auto settings = security::persistent_option_settings(*reading);
            st_.option_settings.insert(st_.option_settings.end(), settings.begin(), settings.end());
        }
        if (suite.runner_ran) {
            // The verdict rests on what the run showed, not on its status
            // alone. A failure seen fails the gate whatever the run covered;
            // a run short of the whole suite, or one whose output proves
            // neither way, is not verified, with its reason.
            const TestGate gate =
                judge_test_gate(suite, runner_report::judge_run_evidence(
                                           output, {suite.reporters, suite.lines_dropped, suite.filter_keeps}));
            const bool failing = gate.failing;
            const std::optional<std::string>& note = gate.note;
            const bool passed = gate.passed();
            // Runs after an edit do not touch these flags; they show up in the `last_test_` fields
            // instead. That keeps the state before the edits distinguishable from the state after
            // them.
            if (!st_.files_edited) {
                if (passed) st_.tests_passed = true;
                if (failing) st_.tests_failed = true;
            }
            if (!passed) st_.last_failure_output = output;
            st_.last_test_command = command;
            st_.last_test_ok = passed;
            st_.last_test_note = note;
            const auto deciding = security::deciding_test_run(*reading, ctx_.workspace, {&st_.written_files, {}});
            st_.last_test_program = deciding ? deciding->program : std::string();
            // An interpreter given a test file of its own runs that file
            // alone (`node test/mul.test.js`, `python3 tests/test_mul.py`):
            // like a wrapper, the line does not tell what the suite is.
            if (deciding && runs_a_script_itself(*reading, deciding->program)) st_.last_test_program.clear();
            for (const auto& words : security::command_words(*reading))
                for (size_t w = 0; w < words.size(); ++w)
                    for (std::string_view option : kReportFileOptions) {
                        std::string_view word = words[w];
                        // Covers both spellings: `--junitxml out.xml` takes the next word,
                        // `--junitxml=out.xml` the rest of this one. In the second form the option
                        // has 10 characters, so `=` sits at index 10 and the path starts at 11.
                        if (word == option && w + 1 < words.size()) st_.runner_reports.insert(words[w + 1]);
                        else if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=')
                            st_.runner_reports.insert(std::string(word.substr(option.size() + 1)));
                    }
            // The last test run of the batch decides: one that did not fail clears a failure noted
            // before it.
            if (failing) batch_failing_test = command;
            else batch_failing_test.reset();
            // The model hears why its run proves nothing and which line
            // would, so that it can run that itself instead of leaving the
            // program a run at the end of the turn.
            if (note) output += "\n" + not_verified_notice(*note);
        } else if (is_command) {
            if (!ok) st_.last_failure_output = output;
            // A command that changed files makes the earlier test result stale. A failed one does
            // not clear it here; if it was mutating, the batch is rolled back and the saved result
            // is restored.
            if (ok && security::is_mutating_command(*reading)) st_.last_test_command.reset();
        } else if (call.name == "git_action" && ok && !read_only_git_action(call)) {
            st_.last_test_command.reset();
        }
        // Done once per turn at most, as a reused fix blocks further lookups. It comes before the
        // result block is built, so the model reads the matching fix together with the error.
        if (is_command && !ok && !st_.reused_crystal) reuse_crystal(output, nullptr, &output);

        if (!ok) {
            // A count above 1 means the same call has come up before, and with this failure the
            // mutating tools are locked for the rest of the turn. Nothing in the turn takes the
            // lock off again.
            if (st_.tracker.repeat_count_of_call(call.name, call.arguments) > 1) {
                st_.tools_locked = true;
                const bool already = std::any_of(results.begin(), results.end(), [](const std::string& r) {
                    return text::contains(r, "Mutating and command tools for this turn are now locked");
                });
                if (!already) results.emplace_back(kRepeatedFailureLock);
            }
            if (is_command) {
                command_failed = true;
                st_.tracker.record_pinpointed_frames(output);
                // Decides which failures stop the later commands of the batch. A failing read-only
                // command or plain test run does not. A mutating, privileged or piped-interpreter
                // one does, and so does exit code 130, which shells report for an interrupt (128 +
                // signal 2).
                if (security::is_mutating_command(*reading) || security::find_privilege_command(*reading) ||
                    security::is_piped_interpreter_command(*reading) || text::contains(output, "exit_code: 130") ||
                    output.starts_with("Privilege Gate:") || output.starts_with("Security Block"))
                    skip_commands = true;
            }
            batch_failed = true;
            st_.failure_summary = summarize_failure_output(output);
            if (is_edit_call(call)) edit_failed = true;
        } else if (is_edit_call(call)) {
            // The tests ran against the content before this edit, so their result no longer
            // counts.
            st_.last_test_command.reset();
            const std::string target = target_path(call).value_or("");
            if (auto resolved = security::resolve_workspace_path(target, ctx_.workspace)) {
                std::error_code ec;
                auto root = std::filesystem::weakly_canonical(ctx_.workspace, ec);
                // Stored relative to the canonical root, because `rollback` looks files up by that
                // form to decide which created files it may delete.
                st_.written_files.insert(resolved->lexically_relative(root).generic_string());
            }
            output += st_.tracker.downstream_callers_notice(target);
            st_.files_edited = true;
        }
        if (!is_verified_action_call(call, output, reading)) all_verified = false;
        results.push_back(format_tool_result_block(call.name, output));
    }

    bool unverified = false;
    // Rolls back when an edit failed or a command failed in a way that stops the batch. An edit
    // followed by a failing plain test run is not rolled back here: the change stays so that the
    // model can repair it, and only a pending flag is set below.
    if (batch_mutates && (edit_failed || skip_commands)) {
        if (batch_checkpoint) roll_back_batch(*batch_checkpoint, results);
        st_.tracker.restore_evidence(saved_evidence);
        st_.last_test_command = saved_last_test;
        st_.last_test_ok = saved_last_test_ok;
        st_.last_test_note = saved_last_test_note;
        // Placed after the restore on purpose. A failing test run remains a fact even when its
        // batch is undone, so it replaces the saved result instead of being lost with it.
        if (batch_failing_test) {
            st_.last_test_command = batch_failing_test;
            st_.last_test_ok = false;
            st_.last_test_note.reset();
        }
        st_.files_edited = saved_edited;
        st_.mutating_command_seen = saved_mutating;
        // After the batch is undone, something is unverified only if earlier batches had left
        // changes of their own.
        unverified = st_.files_edited || st_.mutating_command_seen;
    } else if (!batch_failed) {
        // A successful edit clears only the flag for failures without a command. After a failed
        // command it takes a later batch with a command, without failures, to clear both flags.
        if (batch_has_edit) st_.rollback_pending = false;
        if (std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.name == "run_command"; }))
            st_.rollback_pending = st_.rollback_pending_after_command = false;
    } else {
        unverified = st_.files_edited || st_.mutating_command_seen;
    }
    // The conditional picks one of the two flags and sets it. The choice does not matter to
    // `rollback_final`, which accepts either, but it decides which later success can clear it.
    if (unverified) (command_failed ? st_.rollback_pending_after_command : st_.rollback_pending) = true;
    if (!quiet_) st_.newline_pending = true;

    const bool has_web = std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.name == "web_search"; });
    if (has_web) {
        // The test uses the count before it is raised. The first batch with a search sees 0 and
        // leaves the history alone; the second sees 1, compacts the earlier results and leaves the
        // count at 2.
        if (st_.consecutive_web_search_batches++ >= 1) compact_web_search_results();
    } else {
        st_.consecutive_web_search_batches = 0;
    }

    // True only if nothing failed, every call that ran was a verified action, and no requested
    // step seems open. A prompt that asked for a run needs a command, for instance, so a mere edit
    // does not qualify and the model is sent on as a continuation.
    const bool light = !batch_failed && all_verified && (!st_.forbids_edits || st_.files_edited) &&
                       !st_.asks_for_plan_execution && (!st_.asks_to_run || st_.command_ran);
    const std::string follow = light ? std::string(streaming::kStepLightweightFollowup)
                                     : std::string(streaming::kStepToolContinuation);
    std::string_view instr;
    if (st_.tools_locked && st_.locked_replies < 3) {
        instr = instruction::kLocked;
        st_.step_class = follow;
    } else if (st_.tools_locked) {
        instr = instruction::kLockedExhausted;
        st_.step_class = std::string(streaming::kStepLightweightFollowup);
    } else {
        // The first match wins, so the order is a ranking: a privilege block outweighs everything
        // else, and the search limits come before the general failure text. Below the lock
        // branches above, exactly one instruction is sent per batch.
        if (privilege_instruction)
            instr = instruction::kPrivilege;
        else if (st_.consecutive_web_search_batches > 2)
            instr = instruction::kWebHardLimit;
        else if (st_.consecutive_web_search_batches == 2)
            instr = instruction::kWebRepeated;
        else if (batch_failed)
            instr = instruction::kFailed;
        else if (interactive_withheld)
            instr = instruction::kInteractiveWithheld;
        else if (light)
            instr = instruction::kLight;
        else
            instr = instruction::kOtherwise;
        st_.step_class = (instr == instruction::kOtherwise) ? std::string(streaming::kStepToolContinuation) : follow;
    }
    if (auto cue = fabrication_notice(st_.reply, calls, st_.privilege_blocked, st_.risky_command_seen,
                                     st_.command_ran, ctx_.workspace)) {
        // A cue about fabricated output overrides the choice of a light follow-up, because the
        // model then has to correct itself and not just sum up.
        results.push_back(*cue);
        st_.step_class = std::string(streaming::kStepToolContinuation);
    }
    if (!batch_failed && messages_.size() > 1)
        collapse_failed_attempts(messages_, 0, messages_.size() - 1, ctx_.client_env.telemetry);
    // Old instructions are removed before the new message is appended; the other way round the one
    // just chosen would be open to removal as well.
    strip_stale_instructions(messages_, ctx_.client_env.telemetry);
    messages_.push_back({"user", text::join(results, "\n\n") + "\n" + std::string(instr)});
}

// Loops over model calls until a handler reports the turn as over. Reaching the call limit also
// returns success, as the user has received a report; errors are kept for failed requests and
// cancellation.
Status Turn::run() {
    start();
    while (true) {
        st_.model_call_limit = tool_turn_budget(s_);
        uint64_t window = ctx_.client_env.telemetry.snapshot().context_window;
        // A window of 0 in the telemetry means no size has been recorded, so the configured
        // model's window is used; with 0 the history would be cut to the smaller message limit.
        if (window == 0) window = active_context_window(s_);
        streaming::compact_for_context_window(messages_, compaction_message_limit(window), window);
        // Checked before the counter is raised, so a limit of 5 allows five requests and the sixth
        // pass halts here.
        if (st_.model_calls >= st_.model_call_limit) {
            if (!quiet_) {
                pending_newline();
                ctx_.console.out(tui::paint(
                    fmt::format("[!] Reached the limit of {} model turns for this prompt. Stopping and reporting "
                                "status.",
                                st_.model_call_limit),
                    tui::bold(kGrey)));
            }
            halt_with_summary(st_.model_call_limit);
            return {};
        }
        ++st_.model_calls;
        const bool grounding = grounding_needed();
        const bool build = build_request();
        // Quiet runs count as deferred too, since their answer goes out through the final output.
        // The request below is told of a deferred display only when the run is not quiet, as it
        // receives the quiet flag separately.
        st_.answer_deferred = quiet_ || grounding || build;
        if (!st_.answer_deferred) pending_newline();
        ModelRequest request{st_.step_class, messages_, quiet_};
        request.display_deferred = !quiet_ && (grounding || build);
        auto reply = dispatch_model_request(request, ctx_);
        // A failed request ends the turn on the spot with its error; the history keeps the prompt
        // and the results gathered so far.
        if (!reply) return std::unexpected(std::move(reply.error()));
        st_.reply = std::move(*reply);
        st_.calls = parse_tool_calls(st_.reply);
        const bool over = st_.calls.empty() ? handle_reply_without_calls() : handle_reply_with_calls();
        // Tested before `over`, so a stop that arrives while the last reply is handled is still
        // reported as a cancellation and not as a finished turn.
        if (cancelled_ || ctx_.client_env.stop.stop_requested()) return fail(ErrorKind::Cancelled, "Generation cancelled by user.");
        if (over) return {};
    }
}

}  // namespace

size_t compaction_message_limit(uint64_t context_window) {
    // Windows from this size on hold twice as many messages.
    constexpr uint64_t kLargeWindow = 64'000;
    // The threshold belongs to the larger group: 64,000 gives 72 messages, 63,999 gives 36.
    return context_window < kLargeWindow ? 36 : 72;
}

// Tells which calls may still run under the lock. `run_command` qualifies only without a command
// text and with `logs` or `status` as `bg_action`, which reads from a background process and
// starts nothing.
bool is_lock_allowed_call(const ParsedToolCall& call) {
    // The same six names as `kProbe` below, but in a list of its own: a new read-only tool has to
    // be considered for both.
    static constexpr std::array<std::string_view, 6> kReadOnly = {"view_file", "find_files", "list_files",
                                                                  "search_code", "scan_blast_radius",
                                                                  "lookup_crystal_memory"};
    if (std::find(kReadOnly.begin(), kReadOnly.end(), call.name) != kReadOnly.end()) return true;
    if (call.name == "git_action") return read_only_git_action(call);
    if (call.name == "run_command") {
        if (!string_arg(call, "command").empty()) return false;
        std::string bg = text::ascii_lower(string_arg(call, "bg_action"));
        return bg == "logs" || bg == "status";
    }
    return false;
}

bool is_read_only_probe_batch(std::span<const ParsedToolCall> calls, std::string_view mode_text) {
    static constexpr std::array<std::string_view, 6> kProbe = {"view_file",   "find_files",        "list_files",
                                                               "search_code", "scan_blast_radius", "lookup_crystal_memory"};
    // Calls that send something off the machine are asked about one at a
    // time unless the mode asks nothing.
    static constexpr std::array<std::string_view, 2> kAutoOnly = {"web_search", "fetch_web_page"};
    // A mode text that cannot be parsed is not treated as Auto, so web calls then make the batch
    // sequential. An empty list of calls would yield true; the caller asks only for batches of
    // more than one.
    auto mode = parse_autonomy_mode(mode_text);
    const bool auto_mode = mode && *mode == AutonomyMode::Auto;
    return std::all_of(calls.begin(), calls.end(), [&](const ParsedToolCall& c) {
        if (std::find(kProbe.begin(), kProbe.end(), c.name) != kProbe.end()) return true;
        return auto_mode && std::find(kAutoOnly.begin(), kAutoOnly.end(), c.name) != kAutoOnly.end();
    });
}

// Feeds the light follow-up: one false answer in a batch rules it out. Reads and searches are not
// verified actions, nor are background calls, started dev servers and probe commands, because
// after them the model usually still has to act on what it saw. Without a reading the command text
// itself is examined.
bool is_verified_action_call(const ParsedToolCall& call, std::string_view output,
                             const security::CommandReading* reading) {
    if (is_edit_call(call) || call.name == "git_commit") return true;
    if (call.name != "run_command") return false;
    if (has_arg(call, "bg_action")) return false;
    if (text::contains(output, "[Dev Server Started") || text::contains(output, "[Dev Server Process Spawned"))
        return false;
    return !(reading != nullptr ? is_probe_command(*reading) : is_probe_command(string_arg(call, "command")));
}

// Builds a new `Turn` for each prompt, so locks, counters and checkpoints end with it, while the
// conversation in `args` keeps what was added.
Status run_agent_turn(const AgentTurnArgs& args, const AgentContext& ctx) {
    Turn turn(args, ctx);
    return turn.run();
}

}  // namespace brenwick::agent
