#pragma once
// The interactive session and the piped-command route.
//
// Ownership: `SessionState` is owned by the caller (main) and borrowed by the
// line loop and every handler for the time they run; nothing here keeps a
// pointer to it. Everything runs on the calling thread; long work is raced
// against Ctrl+C with `platform::race_ctrl_c`, and an interrupt returns to the
// prompt in the interactive session.
//
// Two seams are filled by other parts of the program:
// - `LineReader`: where lines come from. The plain reader here reads standard
//   input line by line; the prompt box replaces it by implementing the same
//   interface (history recall and the command table come in through
//   `LineRequest`).
// - `AgentTurnFn`: one agent turn for a prompt or an expanded custom command.
//   Until the turn loop is plugged in with `set_agent_turn_handler`, a prompt
//   is answered with the "not available" line and nothing else happens.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "patch_engine/checkpoint.hpp"
#include "session/commands.hpp"
#include "session/custom_commands.hpp"
#include "session_store/session.hpp"
#include "telemetry/chat_message.hpp"
#include "telemetry/session_telemetry.hpp"
#include "util/error.hpp"

namespace brenwick::session {

// ---- line source -------------------------------------------------------------
struct LineRequest {
    bool continuation = false;                         // a multi-line block is pending
    const std::vector<std::string>* history = nullptr;  // for recall; may be null
};

struct LineRead {
    enum class Kind { Text, Interrupted, EndOfInput, Error };
    Kind kind = Kind::EndOfInput;
    std::string text;  // the line (Text) or the error (Error)
};

class LineReader {
public:
    virtual ~LineReader() = default;
    virtual LineRead read_line(const LineRequest& request) = 0;
};

// Reads lines from a file descriptor (standard input by default) with a small
// "> " prompt when it is a terminal. Ctrl+C while waiting reports Interrupted.
std::unique_ptr<LineReader> make_plain_line_reader(int fd = 0);

// ---- session state -------------------------------------------------------------
struct UndoEntry {
    std::string label;  // first 60 characters of the turn's prompt
    WorkspaceCheckpoint checkpoint;
};

inline constexpr std::size_t kUndoStackLimit = 10;

struct SessionState {
    Cli settings;       // in force; /model and /mode change it for this run
    Cli command_line;   // as parsed, before any configuration file was folded in
    std::filesystem::path workspace;
    std::string workspace_text;
    bool trusted = false;
    bool piped = false;  // the piped-command route: no conversation, no history
    std::vector<ChatMessage> conversation;
    // The system prompt in force: message 0 of the conversation holds a copy
    // while that message is the system message.
    std::string system_prompt;
    // The background connect of the configured MCP servers; its result (the
    // MCP block of the system prompt) is collected once, then the slot is
    // empty. Dropping it detaches the work.
    std::optional<std::future<std::optional<std::string>>> mcp_warmup;
    // Shared with every agent turn and repair run of the session: the status
    // line, /usage and the closing card read it.
    telemetry::SharedTelemetry telemetry;
    std::string project_label;
    StoredSession record;
    std::filesystem::path sessions_dir;  // where the session record is saved
    std::vector<std::string> history;
    std::optional<std::filesystem::path> history_path;
    std::deque<UndoEntry> undo_stack;    // newest at the back
    std::vector<CustomCommand> custom_commands;
    // Choices made in this session that a settings reload must keep.
    std::optional<std::string> chosen_mode;
    std::optional<std::string> chosen_model;
    std::string pending_block;
    bool block_open = false;
    bool anything_done = false;
    bool end_requested = false;  // a command (a declined sign-in after /logout) closes the session
    // The status of the newest /undo: 1 while it left files not restored, so
    // a session that ends on an incomplete undo does not exit as a success.
    int undo_status = 0;
};

// Writes the session record; a failure is reported on standard error (the
// session goes on).
void save_session_record(SessionState& state);

// Pushes a checkpoint for a finished turn, dropping the oldest beyond ten.
void push_undo(SessionState& state, std::string_view prompt, WorkspaceCheckpoint checkpoint);
// Pushes only when there is something for /undo to restore or to name as not
// restored.
void push_undo_if_changed(SessionState& state, std::string_view prompt, WorkspaceCheckpoint checkpoint);

// One conversation note per tag: removes earlier notes starting with `tag`
// (message 0, the system prompt, is kept) and appends a redacted "system" one.
void record_local_ui_event(SessionState& state, std::string_view tag, std::string_view text);

// ---- agent seam -----------------------------------------------------------------
struct AgentTurnRequest {
    std::string input;      // already redacted
    bool custom_command = false;
};
using AgentTurnFn = std::function<Status(SessionState&, const AgentTurnRequest&)>;
void set_agent_turn_handler(AgentTurnFn fn);

// ---- entry points ----------------------------------------------------------------
// Builds the state for an interactive session (custom commands, history, a
// fresh session record; the session file is written with the first line).
SessionState make_session_state(Cli settings, Cli command_line, const std::filesystem::path& workspace,
                                std::string workspace_text, bool trusted);

// The interactive set-up on top of `make_session_state`: the system prompt
// (without MCP tools yet), the background MCP warm-up, the prompt history's
// legacy file removed and, for a signed-in gateway, a background refresh of
// the usage figures.
void begin_interactive_session(SessionState& state);

// Takes the MCP warm-up's block when the task has finished (or, with `wait`,
// waits for it behind a spinner) and composes it onto the system prompt.
void collect_mcp_warmup(SessionState& state, bool wait);

// Drops a pending warm-up and rebuilds the system prompt from scratch with
// the MCP servers configured now (after /mcp changes and /trust, /untrust).
void rebuild_system_prompt(SessionState& state);

// Recomputes the prompt box's status line from the session state.
void refresh_status_line(const SessionState& state);

// The line loop; returns when the user leaves. Exit status 0, or 1 when the
// session's newest /undo left files not restored.
int run_line_loop(SessionState& state, LineReader& reader);

// Runs one already-trimmed, non-empty input line as the loop would (record,
// shell line, router, custom command or agent turn). Returns false when the
// line ends the session.
bool dispatch_line(SessionState& state, std::string_view input);

// The multi-line assembly of one read line: the whole input once complete.
std::optional<std::string> assemble_input(SessionState& state, std::string_view text);

// The piped-command route: runs `text` (trimmed, begins with "/") once. None
// when its first word is no piped command (the text then goes to the piped
// agent turn); else the exit status (1 for a refused or failed command).
std::optional<int> run_piped_command(SessionState& state, std::string_view text);

// Piped text that is one line naming a custom command ("/hello Ann"), as a
// session would run it typed: the prompt the command expands to (secrets
// redacted) and its name; none for anything else (a built-in command is the
// piped-command route's, other text the piped turn's). `state` holds the
// commands loaded for the workspace.
struct PipedCustomCommand {
    std::string name;
    std::string prompt;
};
std::optional<PipedCustomCommand> piped_custom_command(const SessionState& state, std::string_view text);
// The "[CUSTOM] Executing custom command `/name`..." line.
void print_custom_command_start(std::string_view name);

// Runs the web_search tool once for a query the user typed (a single tool
// run: no approval gate, no step line) and prints its "SEARCH: <query>" card.
// Ctrl+C prints the cancellation notice and gives a Cancelled error.
Status run_web_search(const SessionState& state, std::string_view query);

// Cards shared by both routes.
void print_config_card(const SessionState& state);
void print_sessions_card(const SessionState& state, bool show_tip);
std::string format_session_age(std::uint64_t updated_at, std::uint64_t now);
void print_help(const SessionState& state);
void print_status(const SessionState& state);
// The usage card (the gateway's figures fetched first on the hosted back end);
// in a live session it also leaves a note for the model.
void print_usage(SessionState& state);
void print_logo();

// A conversation for a command that arrives once, where no live one exists:
// the session system prompt, then the messages of the workspace's newest
// stored session that has any.
std::vector<ChatMessage> conversation_from_latest_session(const std::filesystem::path& workspace,
                                                          std::string_view workspace_key,
                                                          const std::filesystem::path& sessions_dir);
// Asks for the context window of the model in force (a local Ollama server
// is asked, every other back end answers from its table), stores it in the
// session telemetry and returns the active model id.
std::string refresh_model_context(SessionState& state);

// Puts that conversation in force and sets the context estimate from it.
void load_latest_conversation(SessionState& state);

// What /undo did: Partial when some changed files could not be restored or
// files created since were kept (they are named on standard error; the
// checkpoint stays on the stack when it could not write everything back).
enum class UndoOutcome { NothingToUndo, Reverted, Partial, Failed };
UndoOutcome undo_last_turn(SessionState& state);

}  // namespace brenwick::session
