// Turns a parse result into the typed record. Fields are read in declaration
// order; the first error ends the matching and nothing partial is returned.
#include <string>
#include <utility>

#include "cli/cli.hpp"

namespace brenwick {
namespace {

using std::unexpected;

// Shared by the Reader methods that insist on a value. The message carries the id as the
// definition spells it, such as "dry_run", not the "--dry-run" a user types.
MatchError missing_argument(const std::string& id) {
    return {MatchErrorKind::MissingRequiredArgument, "the following required argument was not provided: " + id};
}
// Covers a level that needs a nested command and has none recorded, as for Knowledge and in
// mcp_command_from_matches.
MatchError missing_subcommand() {
    return {MatchErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
// Ends the word chains below: reached when a word equals none of the kWord constants compared
// before it.
MatchError unrecognized_subcommand(const std::string& name) {
    return {MatchErrorKind::UnrecognizedSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}

// The four field kinds that must hold a value, and the optional ones.
class Reader {
public:
    // Keeps a reference, so the ArgMatches must outlive the Reader. Reading takes the value out of
    // it, so each id can be read once.
    explicit Reader(ArgMatches& m) : m_(m) {}

    // The opt_ readers pass an absent value on as nullopt, so a field that may be left out can't
    // end the matching. A second read of the same id would also give nullopt, because the first
    // one erased the record.
    std::optional<std::string> opt_text(const std::string& id) { return m_.take_text(id); }
    std::optional<std::uint64_t> opt_number(const std::string& id) { return m_.take_u64(id); }
    std::optional<std::filesystem::path> opt_path(const std::string& id) { return m_.take_path(id); }

    // Turns absence into an error naming the id. The string is moved out of the local optional,
    // since nothing else needs it.
    std::expected<std::string, MatchError> text(const std::string& id) {
        auto v = m_.take_text(id);
        if (!v) return unexpected(missing_argument(id));
        return std::move(*v);
    }
    // A number recorded by the parser has already passed its range and digit checks, so absence is
    // the one failure reported here.
    std::expected<std::uint64_t, MatchError> number(const std::string& id) {
        auto v = m_.take_u64(id);
        if (!v) return unexpected(missing_argument(id));
        return *v;
    }
    // An absent flag is an error, not false. The parser records false for each flag of a level
    // that wasn't given, so this error means that the level defines no flag with this id, or that
    // it was read before.
    std::expected<bool, MatchError> flag(const std::string& id) {
        auto v = m_.take_flag(id);
        if (!v) return unexpected(missing_argument(id));
        return *v;
    }
    // An absent list becomes an empty vector, so callers can't tell "not given" from "given
    // without words", and no error is possible.
    std::vector<std::string> list(const std::string& id) {
        auto v = m_.take_all(id);
        if (!v) return {};
        return collect_argument_values(std::move(*v));
    }

private:
    // Not owned. In the functions below it refers to a by-value parameter or a local, which lives
    // until they return.
    ArgMatches& m_;
};

// Assigns a read value to a field, or returns its error from the caller.
#define BW_READ(field, expr)                                     \
    do {                                                         \
        auto bw_value_ = (expr);                                 \
        if (!bw_value_) return unexpected(std::move(bw_value_.error())); \
        (field) = std::move(*bw_value_);                         \
    } while (0)

// Takes the nested level's matches by value, so the values read can be moved into the record. The
// word decides which ids are read; reading one that this level doesn't define gives a missing
// argument error.
std::expected<KnowledgeCommand, MatchError> knowledge_from(const std::string& name, ArgMatches m) {
    Reader r(m);
    if (name == knowledge_cmd::Export::kWord) {
        knowledge_cmd::Export v;
        BW_READ(v.out, r.text("out"));
        v.topic = r.opt_text("topic");
        // A plain number field has no empty state, so the value must come from the words, the
        // environment or a default in the definition.
        BW_READ(v.limit, r.number("limit"));
        return v;
    }
    if (name == knowledge_cmd::Import::kWord) {
        knowledge_cmd::Import v;
        BW_READ(v.input, r.text("input"));
        return v;
    }
    if (name == knowledge_cmd::Search::kWord) {
        knowledge_cmd::Search v;
        BW_READ(v.query, r.text("query"));
        BW_READ(v.limit, r.number("limit"));
        return v;
    }
    if (name == knowledge_cmd::Sync::kWord) {
        knowledge_cmd::Sync v;
        BW_READ(v.gateway, r.text("gateway"));
        return v;
    }
    return unexpected(unrecognized_subcommand(name));
}

// Exact, case-sensitive comparison with the word table of the given variant. Aliases match here if
// the table lists them, but the parser stores the canonical name anyway.
template <typename Variant>
bool is_word_of(std::string_view name) {
    for (std::string_view w : kCommandWords<Variant>) {
        if (name == w) return true;
    }
    return false;
}

// Maps one subcommand word and its matches to the command record. A new command needs a branch
// here and its word in the kCommandWords table, since cli_from_matches checks that table before
// calling.
std::expected<CliCommand, MatchError> command_from(const std::string& name, ArgMatches m) {
    Reader r(m);
    if (name == cmd::Setup::kWord) return cmd::Setup{};
    if (name == cmd::Knowledge::kWord) {
        // Takes the second level out of m, so that knowledge_from can own it. An error from there
        // is returned unchanged by BW_READ.
        auto nested = m.take_subcommand();
        if (!nested) return unexpected(missing_subcommand());
        cmd::Knowledge v;
        BW_READ(v.command, knowledge_from(nested->first, std::move(nested->second)));
        return v;
    }
    // The one field is optional, so this branch can't fail and needs no BW_READ.
    if (name == cmd::Login::kWord) return cmd::Login{r.opt_text("gateway")};
    if (name == cmd::Logout::kWord) {
        cmd::Logout v;
        BW_READ(v.all, r.flag("all"));
        BW_READ(v.yes, r.flag("yes"));
        return v;
    }
    if (name == cmd::Whoami::kWord) return cmd::Whoami{};
    // Both commands have the same two arguments, so they are read once and the word then picks the
    // record type.
    if (name == cmd::Hunt::kWord || name == cmd::Audit::kWord) {
        std::optional<std::string> target = r.opt_text("target");
        // BW_READ assigns to an existing variable and can't declare one, hence the separate
        // declaration.
        bool json = false;
        BW_READ(json, r.flag("json"));
        if (name == cmd::Hunt::kWord) return cmd::Hunt{std::move(target), json};
        return cmd::Audit{std::move(target), json};
    }
    if (name == cmd::Fix::kWord) {
        cmd::Fix v;
        v.target = r.opt_text("target");
        v.test_cmd = r.opt_text("test_cmd");
        BW_READ(v.dry_run, r.flag("dry_run"));
        // Optional here: an unset limit stays visible as nullopt, unlike the top-level field of
        // the same id, which must hold a number.
        v.max_iterations = r.opt_number("max_iterations");
        return v;
    }
    if (name == cmd::Blast::kWord) {
        cmd::Blast v;
        v.symbol = r.opt_text("symbol");
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    if (name == cmd::Doctor::kWord) return cmd::Doctor{};
    if (name == cmd::Update::kWord) {
        cmd::Update v;
        BW_READ(v.check, r.flag("check"));
        BW_READ(v.force, r.flag("force"));
        return v;
    }
    if (name == cmd::Mcp::kWord) {
        cmd::Mcp v;
        // Looks at the name without taking the subcommand, because mcp_command_from_matches takes
        // it itself. Without a nested word, or with one outside the table, v.command keeps its
        // initial value and no error is raised.
        auto nested = m.subcommand_name();
        if (nested && is_mcp_subcommand_name(*nested)) {
            // Hands over the whole of m. The Reader above still refers to it, so nothing may be
            // read through r after this.
            BW_READ(v.command, mcp_command_from_matches(std::move(m)));
        }
        return v;
    }
    if (name == cmd::Guard::kWord) {
        cmd::Guard v;
        BW_READ(v.all, r.flag("all"));
        BW_READ(v.install, r.flag("install"));
        BW_READ(v.strict, r.flag("strict"));
        BW_READ(v.warn_only, r.flag("warn_only"));
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    if (name == cmd::Prune::kWord) {
        cmd::Prune v;
        BW_READ(v.max_lines, r.number("max_lines"));
        BW_READ(v.no_redact, r.flag("no_redact"));
        BW_READ(v.stats, r.flag("stats"));
        BW_READ(v.keep_ansi, r.flag("keep_ansi"));
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    if (name == cmd::Watch::kWord) {
        cmd::Watch v;
        v.test_cmd = r.opt_text("test_cmd");
        BW_READ(v.interval_ms, r.number("interval_ms"));
        BW_READ(v.debounce_ms, r.number("debounce_ms"));
        BW_READ(v.once, r.flag("once"));
        BW_READ(v.offline, r.flag("offline"));
        BW_READ(v.yes, r.flag("yes"));
        return v;
    }
    if (name == cmd::Init::kWord) {
        cmd::Init v;
        BW_READ(v.force, r.flag("force"));
        BW_READ(v.stdout, r.flag("stdout"));
        v.output = r.opt_text("output");
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    if (name == cmd::Review::kWord) {
        cmd::Review v;
        v.branch = r.opt_text("branch");
        BW_READ(v.fail_on_high, r.flag("fail_on_high"));
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    return unexpected(unrecognized_subcommand(name));
}

}  // namespace

// Lets other code ask the same question that the Mcp branch asks before it matches a nested
// command.
bool is_mcp_subcommand_name(std::string_view word) { return is_word_of<McpCommand>(word); }

// Returns the words as they came, in order; nothing is split, trimmed or dropped.
std::vector<std::string> collect_argument_values(std::vector<std::string> values) { return values; }

// Expects the matches of the level that holds the nested command, not those of the nested command
// itself, and takes the subcommand out here.
std::expected<McpCommand, MatchError> mcp_command_from_matches(ArgMatches matches) {
    auto nested = matches.take_subcommand();
    if (!nested) return unexpected(missing_subcommand());
    // Refers into nested, which stays alive to the end of the function.
    const std::string& name = nested->first;
    Reader r(nested->second);
    if (name == mcp_cmd::List::kWord) {
        mcp_cmd::List v;
        BW_READ(v.json, r.flag("json"));
        return v;
    }
    if (name == mcp_cmd::Add::kWord) {
        mcp_cmd::Add v;
        BW_READ(v.name, r.text("name"));
        v.preset = r.opt_text("preset");
        v.url = r.opt_text("url");
        BW_READ(v.global, r.flag("global"));
        // No word count is enforced: an empty command list passes and reaches the record as an
        // empty vector.
        v.command = r.list("command");
        return v;
    }
    if (name == mcp_cmd::Remove::kWord) {
        mcp_cmd::Remove v;
        BW_READ(v.name, r.text("name"));
        BW_READ(v.global, r.flag("global"));
        return v;
    }
    if (name == mcp_cmd::Create::kWord) {
        mcp_cmd::Create v;
        BW_READ(v.name, r.text("name"));
        BW_READ(v.lang, r.text("lang"));
        BW_READ(v.global, r.flag("global"));
        v.dir = r.opt_text("dir");
        return v;
    }
    if (name == mcp_cmd::Serve::kWord) {
        mcp_cmd::Serve v;
        BW_READ(v.read_only, r.flag("read_only"));
        return v;
    }
    return unexpected(unrecognized_subcommand(name));
}

// Consumes the whole result. A top-level word outside the command table leaves cli.command at its
// initial value instead of failing.
std::expected<Cli, MatchError> cli_from_matches(ArgMatches matches) {
    Cli cli;
    // The subcommand is matched first, so its errors come before any
    // top-level field is read.
    if (auto name = matches.subcommand_name(); name && is_word_of<CliCommand>(*name)) {
        // Dereferencing sub below is valid because subcommand_name and take_subcommand test the
        // same pointer, and the name was just found.
        auto sub = matches.take_subcommand();
        BW_READ(cli.command, command_from(sub->first, std::move(sub->second)));
    }
    // Must run before the reads below: taking a value erases its record together with its source,
    // and the answer would then be false for each id. An absent id also compares as false.
    auto from_command_line = [&](const char* id) { return matches.value_source(id) == ValueSource::CommandLine; };
    // These three tell a typed value from one filled in by the environment or a default, which the
    // plain fields can't show.
    cli.backend_given = from_command_line("backend");
    cli.model_given = from_command_line("openai_model");
    cli.openai_key_given = from_command_line("openai_key");
    Reader r(matches);
    cli.prompt = r.opt_text("prompt");
    BW_READ(cli.backend, r.text("backend"));
    cli.cf_url = r.opt_text("cf_url");
    cli.cf_key = r.opt_text("cf_key");
    cli.aws_url = r.opt_text("aws_url");
    BW_READ(cli.ollama_model, r.text("ollama_model"));
    BW_READ(cli.ollama_host, r.text("ollama_host"));
    BW_READ(cli.openai_url, r.text("openai_url"));
    cli.openai_key = r.opt_text("openai_key");
    BW_READ(cli.openai_model, r.text("openai_model"));
    BW_READ(cli.fix, r.flag("fix"));
    BW_READ(cli.loop, r.flag("loop"));
    BW_READ(cli.quiet, r.flag("quiet"));
    BW_READ(cli.verbose, r.flag("verbose"));
    BW_READ(cli.timeout, r.number("timeout"));
    BW_READ(cli.max_iterations, r.number("max_iterations"));
    BW_READ(cli.workspace, r.text("workspace"));
    BW_READ(cli.auto_rollback, r.flag("auto_rollback"));
    BW_READ(cli.dry_run, r.flag("dry_run"));
    BW_READ(cli.commit, r.flag("commit"));
    cli.branch = r.opt_text("branch");
    BW_READ(cli.pr, r.flag("pr"));
    BW_READ(cli.no_symbolic, r.flag("no_symbolic"));
    cli.test_cmd = r.opt_text("test_cmd");
    BW_READ(cli.doctor, r.flag("doctor"));
    BW_READ(cli.hunt, r.flag("hunt"));
    BW_READ(cli.json, r.flag("json"));
    // Needs an argument defined with as_path; take_path aborts the program on another value type.
    cli.harvest_diff = r.opt_path("harvest_diff");
    BW_READ(cli.procedural_stats, r.flag("procedural_stats"));
    cli.blast = r.opt_text("blast");
    BW_READ(cli.mode, r.text("mode"));
    // Both stay false on return from here; the *_given fields above carry what the command line
    // said.
    cli.backend_explicit = false;
    cli.model_explicit = false;
    return cli;
}

#undef BW_READ

}  // namespace brenwick
