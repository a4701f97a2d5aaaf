#pragma once
// The slash-command vocabulary of the interactive session: the one ordered
// table of built-in commands (names and help texts, shared by the router, the
// help page, the palette and the custom-command loader), the aliases, and the
// pure decisions made on a typed or piped line. Nothing here does any work;
// the session runs what `route_line` names.
//
// All tests are byte-wise and case-sensitive.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::session {

struct SlashCommandSpec {
    std::string_view name;  // begins with "/"
    std::string_view description;
};

// In palette and suggestion order.
inline constexpr std::array<SlashCommandSpec, 38> kSlashCommands{{
    {"/setup", "Configure BYOK, Ollama, or Cloud provider"},
    {"/model", "Switch reasoning model or route (/m)"},
    {"/mode", "Set autonomy policy (auto/supervised/manual)"},
    {"/clear", "Clear conversation history and screen"},
    {"/compact", "Compress older chat turns to free context"},
    {"/resume", "Resume a previous workspace session"},
    {"/status", "Show session status, model, auth & telemetry"},
    {"/usage", "Show quota limits, refill timer & token stats"},
    {"/context", "Inspect active context window occupancy"},
    {"/fix", "[AI Loop] Autonomous test & repair loop"},
    {"/test", "[Local] Run workspace test suite"},
    {"/diff", "[Local] Show git & turn snapshot diff"},
    {"/undo", "[Local] Revert last turn checkpoint"},
    {"/bg", "[Local] Inspect or stop bg dev servers"},
    {"/pr", "[Git] Commit, push branch & open PR"},
    {"/audit", "[0-LLM] Audit diff for security bugs"},
    {"/guard", "[0-LLM] Pre-commit secrets & panic guard"},
    {"/review", "[0-LLM] Local pre-PR risk summary"},
    {"/init", "[0-LLM] Generate AGENTS.md from repo AST"},
    {"/hunt", "[0-LLM] Scan for boundary & panic bugs"},
    {"/apr", "[0-LLM] Run Symbolic APR auto-repair"},
    {"/blast", "[0-LLM] Analyze AST impact blast radius"},
    {"/sk", "[Local VM] Run code in Selkra sandbox"},
    {"/mcp", "List, add, or remove MCP servers"},
    {"/search", "Search web docs and technical references"},
    {"/doctor", "Check environment, tools & gateway health"},
    {"/config", "Show active runtime and workspace config"},
    {"/trust", "Trust workspace and enable project config"},
    {"/untrust", "Untrust workspace and disable project config"},
    {"/login", "Sign in via browser or API token"},
    {"/logout", "Clear stored credentials and sign out"},
    {"/whoami", "Show active account identity and tier"},
    {"/update", "Check for updates and upgrade CLI binary"},
    {"/stats", "Alias for /status (session telemetry)"},
    {"/loop", "Alias for /fix autonomous loop"},
    {"/logo", "Display Brenwick hourglass Braille mark"},
    {"/help", "Show command cockpit reference"},
    {"/exit", "Exit interactive session (or double Ctrl+C)"},
}};

// What a line asks for. `Prompt` goes to the sign-in gate and an agent turn.
enum class Action {
    Palette, Exit, Clear, Usage, Status, Compact, SessionsCard, Resume, ModelShow, ModelSet, ModeShow, ModeSet,
    Undo, Diff, Trust, Config, Untrust, Background, Test, Help, Fix, Hunt, Apr, Sandbox, Blast, Audit, Guard,
    Init, Review, Pr, Doctor, Update, Search, Setup, Login, Logout, Whoami, Mcp, Logo,
    Custom,   // args: the argument text; name: the custom command's name
    Unknown,  // a slash word nothing takes
    Prompt,
    Fix1Shot,  // piped "/fix" or "/loop" that start-up did not take
};

struct Route {
    Action action = Action::Prompt;
    std::string args;  // the text after the command's prefix, trimmed
    std::string name;  // Custom: the command name without "/"
};

// The first word of `text` (split at any white space).
std::string_view first_word(std::string_view text);

// A known command word: a table name or one of the aliases.
bool is_known_command_word(std::string_view word);

// A line that is never recorded as a user message: "/", "/?", a line whose
// first word is a known command word, or one of the bare words exit, quit,
// clear, cls.
bool is_command_line(std::string_view trimmed);

// Table names, in table order, that begin with `word` (its "/" included).
std::vector<std::string_view> suggest_commands(std::string_view word);

// The one decision on trimmed piped text: whether it is a command line that
// the piped-command route runs (as `route_piped` reads it), before any
// sign-in, instead of text for the agent. A command line is a single line: a
// line break of any kind or another control character (tab aside) makes the
// text a document.
bool is_local_command_line(std::string_view text);
// The single-line rule of `is_local_command_line` alone: no line break of
// any kind, no other control character (tab aside).
bool is_single_command_line(std::string_view text);

// The interactive router on a trimmed, non-empty line. `is_custom` says
// whether a custom command of that name (no "/") is loaded. A custom command
// whose name equals the whole first word wins over the built-in rules that
// match by prefix without a blank ("/update-deps" is not "/update", "/skill"
// is not "/sk", "/approve" is not "/apr"); built-in names and aliases still
// win over it.
Route route_line(std::string_view line, const std::function<bool(std::string_view)>& is_custom);

// The piped-command route on trimmed piped text; `Prompt` when the first word
// names no command there (the text then goes to a custom command of that
// name, when one is loaded, else to the piped agent turn). Built-in words
// are taken here first, so a custom command never shadows one.
Route route_piped(std::string_view text);

// The "Unknown command" reply line for an unrecognised slash word.
void print_unknown_command(std::string_view line);

}  // namespace brenwick::session
