#pragma once
// The program's command line: the parsed record `Cli` with the chosen
// subcommand, the definition it is parsed against, and the parse entry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command_def.hpp"

namespace brenwick {

// Each subcommand record declares the word that names it on the command line
// (`kWord`). The definition, the matching and every caller that names a
// subcommand read that one constant, so a word is never spelled twice.

// ---- knowledge subcommands -------------------------------------------------
namespace knowledge_cmd {
struct Export {
    static constexpr std::string_view kWord = "export";
    std::string out;
    std::optional<std::string> topic;
    std::uint64_t limit = 500;
    bool operator==(const Export&) const = default;
};
struct Import {
    static constexpr std::string_view kWord = "import";
    std::string input;
    bool operator==(const Import&) const = default;
};
struct Search {
    static constexpr std::string_view kWord = "search";
    std::string query;
    std::uint64_t limit = 10;
    bool operator==(const Search&) const = default;
};
struct Sync {
    static constexpr std::string_view kWord = "sync";
    std::string gateway;
    bool operator==(const Sync&) const = default;
};
}  // namespace knowledge_cmd

using KnowledgeCommand =
    std::variant<knowledge_cmd::Export, knowledge_cmd::Import, knowledge_cmd::Search, knowledge_cmd::Sync>;

// ---- mcp subcommands ---------------------------------------------------------
namespace mcp_cmd {
struct List {
    static constexpr std::string_view kWord = "list";
    bool json = false;
    bool operator==(const List&) const = default;
};
struct Add {
    static constexpr std::string_view kWord = "add";
    std::string name;
    std::optional<std::string> preset;
    std::optional<std::string> url;
    bool global = false;
    std::vector<std::string> command;  // the words after "--", in order
    bool operator==(const Add&) const = default;
};
struct Remove {
    static constexpr std::string_view kWord = "remove";
    std::string name;
    bool global = false;
    bool operator==(const Remove&) const = default;
};
struct Create {
    static constexpr std::string_view kWord = "create";
    std::string name;
    std::string lang = "python";
    bool global = false;
    std::optional<std::string> dir;
    bool operator==(const Create&) const = default;
};
struct Serve {
    static constexpr std::string_view kWord = "serve";
    bool read_only = false;
    bool operator==(const Serve&) const = default;
};
}  // namespace mcp_cmd

using McpCommand = std::variant<mcp_cmd::List, mcp_cmd::Add, mcp_cmd::Remove, mcp_cmd::Create, mcp_cmd::Serve>;

// ---- the seventeen subcommands, in declared order -----------------------------
namespace cmd {
struct Setup {
    static constexpr std::string_view kWord = "setup";
    bool operator==(const Setup&) const = default;
};
struct Knowledge {
    static constexpr std::string_view kWord = "knowledge";
    KnowledgeCommand command;
    bool operator==(const Knowledge&) const = default;
};
struct Login {
    static constexpr std::string_view kWord = "login";
    std::optional<std::string> gateway;
    bool operator==(const Login&) const = default;
};
struct Logout {
    static constexpr std::string_view kWord = "logout";
    bool all = false;
    bool yes = false;
    bool operator==(const Logout&) const = default;
};
struct Whoami {
    static constexpr std::string_view kWord = "whoami";
    bool operator==(const Whoami&) const = default;
};
struct Hunt {
    static constexpr std::string_view kWord = "hunt";
    std::optional<std::string> target;
    bool json = false;
    bool operator==(const Hunt&) const = default;
};
struct Fix {
    static constexpr std::string_view kWord = "fix";
    std::optional<std::string> target;
    std::optional<std::string> test_cmd;
    bool dry_run = false;
    std::optional<std::uint64_t> max_iterations;
    bool operator==(const Fix&) const = default;
};
struct Audit {
    static constexpr std::string_view kWord = "audit";
    std::optional<std::string> target;
    bool json = false;
    bool operator==(const Audit&) const = default;
};
struct Blast {
    static constexpr std::string_view kWord = "blast";
    std::optional<std::string> symbol;
    bool json = false;
    bool operator==(const Blast&) const = default;
};
struct Doctor {
    static constexpr std::string_view kWord = "doctor";
    bool operator==(const Doctor&) const = default;
};
struct Update {
    static constexpr std::string_view kWord = "update";
    bool check = false;
    bool force = false;
    bool operator==(const Update&) const = default;
};
struct Mcp {
    static constexpr std::string_view kWord = "mcp";
    std::optional<McpCommand> command;  // empty for `mcp` alone
    bool operator==(const Mcp&) const = default;
};
struct Guard {
    static constexpr std::string_view kWord = "guard";
    bool all = false;
    bool install = false;
    bool strict = false;
    bool warn_only = false;
    bool json = false;
    bool operator==(const Guard&) const = default;
};
struct Prune {
    static constexpr std::string_view kWord = "prune";
    std::uint64_t max_lines = 150;
    bool no_redact = false;
    bool stats = false;
    bool keep_ansi = false;
    bool json = false;
    bool operator==(const Prune&) const = default;
};
struct Watch {
    static constexpr std::string_view kWord = "watch";
    std::optional<std::string> test_cmd;
    std::uint64_t interval_ms = 400;
    std::uint64_t debounce_ms = 250;
    bool once = false;
    bool offline = false;
    bool yes = false;
    bool operator==(const Watch&) const = default;
};
struct Init {
    static constexpr std::string_view kWord = "init";
    bool force = false;
    bool stdout = false;
    std::optional<std::string> output;
    bool json = false;
    bool operator==(const Init&) const = default;
};
struct Review {
    static constexpr std::string_view kWord = "review";
    std::optional<std::string> branch;
    bool fail_on_high = false;
    bool json = false;
    bool operator==(const Review&) const = default;
};
}  // namespace cmd

using CliCommand = std::variant<cmd::Setup, cmd::Knowledge, cmd::Login, cmd::Logout, cmd::Whoami, cmd::Hunt,
                                cmd::Fix, cmd::Audit, cmd::Blast, cmd::Doctor, cmd::Update, cmd::Mcp, cmd::Guard,
                                cmd::Prune, cmd::Watch, cmd::Init, cmd::Review>;

// ---- subcommand words ------------------------------------------------------------
namespace detail {
template <typename Variant, std::size_t... I>
constexpr auto command_words(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::kWord...};
}
}  // namespace detail

// The words of a subcommand family in the order of its variant's alternatives.
template <typename Variant>
inline constexpr auto kCommandWords =
    detail::command_words<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

// The word of the subcommand a record holds ("fix", "knowledge", "export", ...).
template <typename Variant>
constexpr std::string_view command_word(const Variant& command) {
    return kCommandWords<Variant>[command.index()];
}

// ---- the command-line record --------------------------------------------------
// After start-up's settings resolution this same record is the run's settings.
struct Cli {
    std::optional<CliCommand> command;
    std::optional<std::string> prompt;
    std::string backend = "cloudflare";
    std::optional<std::string> cf_url;
    std::optional<std::string> cf_key;
    std::optional<std::string> aws_url;
    std::string ollama_model;
    std::string ollama_host;
    std::string openai_url;
    std::optional<std::string> openai_key;
    std::string openai_model;
    bool fix = false;
    bool loop = false;
    bool quiet = false;
    bool verbose = false;
    std::uint64_t timeout = 120;
    std::uint64_t max_iterations = 25;
    std::string workspace = ".";
    bool auto_rollback = false;
    bool dry_run = false;
    bool commit = false;
    std::optional<std::string> branch;
    bool pr = false;
    bool no_symbolic = false;
    std::optional<std::string> test_cmd;
    bool doctor = false;
    bool hunt = false;
    bool json = false;
    std::optional<std::filesystem::path> harvest_diff;
    bool procedural_stats = false;
    std::optional<std::string> blast;  // "" = given without a symbol; nullopt = absent
    std::string mode = "auto";

    // Whether the command line itself gave these values (not the
    // environment or a default); set by the parse for settings resolution.
    bool backend_given = false;
    bool model_given = false;
    bool openai_key_given = false;

    // Markers set by settings resolution, never by the parse.
    bool backend_explicit = false;
    bool model_explicit = false;

    bool operator==(const Cli&) const = default;
};

// ---- definition ---------------------------------------------------------------
// The whole definition: the seventeen subcommands, then the top-level
// arguments. Environment fallbacks are read afresh on every call.
CommandDef build_cli_command();
// Attaches the seventeen subcommands to a definition under construction.
CommandDef add_subcommand_definitions(CommandDef def);
// Attaches the five subcommands of `mcp`.
CommandDef add_mcp_subcommand_definitions(CommandDef def);
// The decimal text a numeric default is declared and shown with.
std::string default_text(std::uint64_t n);

// ---- matching -------------------------------------------------------------------
enum class MatchErrorKind { MissingRequiredArgument, MissingSubcommand, UnrecognizedSubcommand };
struct MatchError {
    MatchErrorKind kind;
    std::string message;
};

std::expected<Cli, MatchError> cli_from_matches(ArgMatches matches);
std::expected<McpCommand, MatchError> mcp_command_from_matches(ArgMatches matches);
// Whether `word` names one of the `mcp` subcommands (aliases excluded).
bool is_mcp_subcommand_name(std::string_view word);
std::vector<std::string> collect_argument_values(std::vector<std::string> values);

// ---- parse entry ----------------------------------------------------------------
// Either the record, or what to print and the exit code (help/version: stdout,
// 0; usage errors: stderr, 2). Pure apart from reading the environment
// fallbacks through build_cli_command. argv[0] names the program. Nothing here
// prints or ends the process: the program's entry does both.
using ParseOutcome = std::variant<Cli, CliExit>;
ParseOutcome parse_args(const std::vector<std::string>& argv);
ParseOutcome parse_args(const CommandDef& def, const std::vector<std::string>& argv);
// The same over the process's own argument vector.
ParseOutcome parse_command_line(int argc, char** argv);

}  // namespace brenwick
