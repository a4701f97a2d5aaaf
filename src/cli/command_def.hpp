#pragma once
// The table-driven command-line parser: a plain-data definition of a command
// (its arguments and nested subcommands), the parse result it yields, and the
// help, usage and error texts rendered from the definition.
//
// Parsing never prints and never exits: it yields either the parse result or a
// CliExit that says what to print, where, and with which exit code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenwick {

enum class ArgKind {
    Flag,           // no value; true when given
    Option,         // exactly one value
    OptionalValue,  // zero or one value ("--blast" or "--blast NAME")
    Positional,     // one free word
    TrailingList,   // every word after "--"
};

enum class ValueType { Text, U64, Path };

struct ArgDef {
    std::string id;         // argument identifier = record field name
    ArgKind kind = ArgKind::Flag;
    char short_name = 0;    // 0: none
    std::string long_name;  // without the dashes; empty for positionals
    std::vector<std::string> hidden_aliases;
    std::string value_name;
    ValueType value_type = ValueType::Text;
    std::vector<std::string> possible_values;  // empty: any value
    std::optional<std::string> default_value;
    std::optional<std::string> env_name;
    std::optional<std::string> env_value;  // read when the definition is built
    bool secret = false;    // value never shown in help or errors
    bool required = false;
    std::string help;

    // Long name is the id with '_' written as '-'; value name is the id upper-cased.
    static ArgDef flag(std::string id);
    static ArgDef option(std::string id);
    static ArgDef optional_value(std::string id);
    static ArgDef positional(std::string id);
    static ArgDef trailing(std::string id);

    ArgDef&& with_short(char c) &&;
    ArgDef&& with_long(std::string name) &&;
    ArgDef&& with_hidden_alias(std::string name) &&;
    ArgDef&& with_value_name(std::string name) &&;
    ArgDef&& with_help(std::string text) &&;
    ArgDef&& with_default(std::string text) &&;
    // Binds an environment fallback and reads it now (set means present and
    // valid UTF-8, the empty text included).
    ArgDef&& with_env(std::string name) &&;
    ArgDef&& with_possible_values(std::vector<std::string> words) &&;
    ArgDef&& as_u64() &&;
    ArgDef&& as_path() &&;
    ArgDef&& as_secret() &&;
    ArgDef&& as_required() &&;

    bool takes_value() const { return kind != ArgKind::Flag; }
    bool is_positional() const {
        return kind == ArgKind::Positional || kind == ArgKind::TrailingList;
    }
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;  // non-empty only where -V/--version exists
    std::vector<std::string> visible_aliases;
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;  // the built-in "help" is implied
    bool subcommand_required = false;
    bool help_when_empty = false;  // given with nothing after it: its help, as an error

    CommandDef&& with_arg(ArgDef arg) &&;
    CommandDef&& with_subcommand(CommandDef sub) &&;
    const CommandDef* find_subcommand(std::string_view word) const;  // names and aliases
};

// What the parse entry prints before ending the process.
struct CliExit {
    enum class Stream { Stdout, Stderr };
    std::string text;
    Stream stream = Stream::Stderr;
    int exit_code = 2;
    bool operator==(const CliExit&) const = default;
};

enum class ValueSource { CommandLine, Environment, Default };

// The parse result: what was recorded for every argument identifier of one
// command level, and at most one subcommand with its own result.
class ArgMatches {
public:
    ArgMatches();
    ~ArgMatches();
    ArgMatches(ArgMatches&&) noexcept;

    // The first recorded value, converted to the reader's kind; nullopt when
    // nothing was recorded. Reading an argument as a kind it was not defined
    // with is a program defect and aborts with a report.
    std::optional<std::string> take_text(const std::string& id);
    std::optional<std::uint64_t> take_u64(const std::string& id);
    std::optional<std::filesystem::path> take_path(const std::string& id);
    std::optional<bool> take_flag(const std::string& id);
    // Every recorded value in command-line order; nullopt when none recorded.
    std::optional<std::vector<std::string>> take_all(const std::string& id);

    std::optional<std::string> subcommand_name() const;
    // Takes the subcommand out: its canonical name and its parse result.
    std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

    // Where the argument's value came from; nullopt when nothing was recorded.
    std::optional<ValueSource> value_source(const std::string& id) const;
    bool contains(const std::string& id) const { return recorded_.count(id) != 0; }

    // Used by the parser.
    struct Recorded {
        ArgKind kind = ArgKind::Flag;
        ValueType type = ValueType::Text;
        ValueSource source = ValueSource::CommandLine;
        bool flag = false;
        std::vector<std::string> values;
        std::optional<std::uint64_t> number;  // the converted first value of a U64
    };
    void record(const std::string& id, Recorded r) { recorded_[id] = std::move(r); }
    Recorded* find(const std::string& id);
    void set_subcommand(std::string name, ArgMatches sub);

private:
    std::map<std::string, Recorded> recorded_;
    std::string sub_name_;
    std::unique_ptr<ArgMatches> sub_;
};

// Parses argv (argv[0] is the program's path and only names the program)
// against the definition. Help and version requests and usage errors come
// back as the CliExit to perform.
std::expected<ArgMatches, CliExit> parse_matches(const CommandDef& def,
                                                 const std::vector<std::string>& argv);

// The name shown in usage lines: the last path component of argv[0] when it
// is present and valid UTF-8, else "brenwick".
std::string program_name(const std::vector<std::string>& argv);

// The help screen of a command; `display_name` is the program name followed by
// the subcommand words ("brenwick knowledge export").
std::string render_help(const CommandDef& def, const std::string& display_name);
// "brenwick fix [OPTIONS] [TARGET]".
std::string render_usage(const CommandDef& def, const std::string& display_name);
// How an argument is named in messages: "--timeout <TIMEOUT>", "--quiet",
// "--blast [<BLAST>]", "<NAME>", "[PROMPT]", "[COMMAND]...".
std::string arg_display(const ArgDef& arg);
// A usage-error report: "error: ...", tips, the usage line and the pointer to --help.
std::string render_error(const std::string& message, const std::vector<std::string>& tips,
                         const std::string& usage_line);

}  // namespace brenwick
