/*
 * Builds the table of built-in tools that says, for each one, which arguments it takes and how a
 * call is classed and limited. build_table lists the rows, and make_spec turns a row's property
 * list into both a JSON schema and the list of allowed argument names, so the two cannot drift
 * apart. The table is built on first use and then shared unchanged, and find_tool_spec hands out
 * pointers into it.
 */
#include "tool_contract/tool_spec.hpp"

#include <optional>

namespace brenwick {

using json::Json;

std::string_view tool_kind_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::Read: return "read";
        case ToolKind::Write: return "write";
        case ToolKind::Execute: return "execute";
        case ToolKind::GitMutation: return "git_mutation";
        case ToolKind::Network: return "network";
        case ToolKind::Sandbox: return "sandbox";
    }
    // Reached by a value that matches no case, which is then named like a read.
    return "read";
}

namespace {

// One property of a schema as the table lists it.
struct Prop {
    // The text members are views, so a row must be written with string literals or other text that
    // outlives the table.
    std::string_view name;
    std::string_view type;
    std::string_view description = {};  // empty: no "description" member
    // When not empty, the only values the schema lets the argument take, as with the action of
    // git_action.
    std::vector<std::string_view> enum_values = {};
    // Optional rather than 0 for "no bound", because 0 is a real bound: end_line of view_file has
    // minimum 0 and that must reach the schema.
    std::optional<int64_t> minimum = std::nullopt;
    std::optional<int64_t> maximum = std::nullopt;
};

// Turns one row into a ToolSpec. Each property becomes a member of the schema's "properties" and
// an entry in allowed, while required is copied into the schema and also kept as a list. Nothing
// checks that a required name is among the props, so a misspelt one would demand an argument that
// additionalProperties then forbids.
ToolSpec make_spec(std::string_view name, ToolKind kind, bool idempotent, uint64_t timeout, uint64_t max_output,
                   std::vector<std::string_view> required, std::vector<Prop> props, std::string_view description) {
    Json properties = Json::object();
    std::vector<std::string_view> allowed;
    for (const auto& p : props) {
        Json member = Json::object();
        member["type"] = std::string(p.type);
        // Optional parts are left out instead of written empty: {"bg_id", "integer"} gives just
        // {"type": "integer"}.
        if (!p.description.empty()) member["description"] = std::string(p.description);
        if (!p.enum_values.empty()) {
            Json values = Json::array();
            for (auto v : p.enum_values) values.push_back(std::string(v));
            member["enum"] = std::move(values);
        }
        // Tests whether a bound is set, not its value, so a minimum of 0 is still written.
        if (p.minimum) member["minimum"] = *p.minimum;
        if (p.maximum) member["maximum"] = *p.maximum;
        properties[std::string(p.name)] = std::move(member);
        // Keeps the order of props and does not look for repeats; a name listed twice would stand
        // here twice.
        allowed.push_back(p.name);
    }
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // A tool with no mandatory argument gets no "required" member at all, rather than an empty
    // array.
    if (!required.empty()) {
        Json req = Json::array();
        for (auto r : required) req.push_back(std::string(r));
        schema["required"] = std::move(req);
    }
    // Closes the schema: an argument that is not among the props does not conform to it.
    schema["additionalProperties"] = false;
    // required may be moved only here, after the loop above has copied its names into the schema.
    // The initialisers are positional, so their order has to follow the members of ToolSpec.
    return ToolSpec{name,   description, std::move(schema), std::move(required), std::move(allowed),
                    timeout, max_output, kind,              idempotent};
}

std::vector<ToolSpec> build_table() {
    using K = ToolKind;
    // These local views can be used in the returned rows because the literals behind them live as
    // long as the program.
    constexpr std::string_view kRelPath = "Relative file path within workspace";
    constexpr std::string_view kMemoryOnly = "Query locally crystallized memory only without network access";
    std::vector<ToolSpec> t;
    // Matches the number of rows below, so the vector does not reallocate while it is filled; a
    // wrong number would cost only a reallocation.
    t.reserve(15);
    // command is not marked as required, so a call that gives only bg_action and bg_id still fits
    // the schema.
    t.push_back(make_spec("run_command", K::Execute, false, 120, 65536, {},
                          {{"command", "string", "Shell command to execute in the workspace"},
                           {"bg_action", "string", {}, {"status", "logs", "kill"}},
                           {"bg_id", "integer"}},
                          "Runs tests, build commands, diagnostics, or background dev-server actions."));
    // Values after the type are positional: description, enum, minimum, maximum. The two {} skip
    // the first pair, so the 1 is a minimum, for line numbers that start at 1.
    t.push_back(make_spec("view_file", K::Read, true, 10, 65536, {"path"},
                          {{"path", "string", kRelPath},
                           {"start_line", "integer", {}, {}, 1},
                           {"end_line", "integer", {}, {}, 0},
                           {"outline", "boolean"}},
                          "Inspects bounded source lines or symbol outline of a file inside the workspace."));
    t.push_back(make_spec("search_code", K::Read, true, 15, 65536, {"pattern"},
                          {{"pattern", "string", "Pattern or symbol to search"},
                           {"path", "string", "Optional relative subdirectory"},
                           {"subagent_query", "string"}},
                          "Searches workspace files for a text pattern or symbol."));
    t.push_back(make_spec(
        "find_files", K::Read, true, 15, 65536, {"pattern"},
        {{"pattern", "string", "Filename pattern or wildcard (e.g. '*.rs', '*config*', 'test_')"},
         {"path", "string", "Optional relative subdirectory to search within"}},
        "Finds files in workspace matching a pattern or extension (supports wildcards like '*.rs', '*config*', "
        "'main')."));
    // max_depth is the one argument here with both bounds: 1 to 5 conform, 0 and 6 do not.
    t.push_back(make_spec("list_files", K::Read, true, 10, 65536, {},
                          {{"path", "string", "Relative directory path"}, {"max_depth", "integer", {}, {}, 1, 5}},
                          "Lists directory structure inside the workspace up to max_depth."));
    t.push_back(make_spec("write_file", K::Write, true, 15, 16384, {"path", "content"},
                          {{"path", "string", kRelPath}, {"content", "string", "Complete file content to write"}},
                          "Creates or overwrites a file within the workspace with read-back verification."));
    // Only path is required because an edit can come in three forms: original with replacement, a
    // patch, or edits. The schema does not say that one of them must be there. Unlike write_file,
    // the row is not idempotent: a replacement can change the very text it has to match.
    t.push_back(make_spec("apply_patch", K::Write, false, 15, 16384, {"path"},
                          {{"path", "string", kRelPath},
                           {"original", "string", "Exact original lines to replace"},
                           {"replacement", "string", "Replacement lines"},
                           {"patch", "string", "Optional unified diff hunk"},
                           {"edits", "array"}},
                          "Applies a surgical replacement, multi-hunk edits, or unified diff hunk to a file in the "
                          "workspace."));
    // One kind covers all five actions, so status and diff are classed as a mutation here just
    // like push.
    t.push_back(make_spec("git_action", K::GitMutation, false, 30, 65536, {"action"},
                          {{"action", "string", {}, {"branch", "commit", "diff", "status", "push"}},
                           {"message", "string"},
                           {"branch", "string"}},
                          "Executes a structured Git action (status, diff, branch, commit, push)."));
    t.push_back(make_spec("send_email", K::Network, false, 25, 16384, {"to", "subject", "body"},
                          {{"to", "string"}, {"subject", "string"}, {"body", "string"}},
                          "Sends an incident notification or remediation summary via webhook or SMTP."));
    // max_instr has a floor of 1000 and no upper bound in the schema.
    t.push_back(make_spec("run_selkra", K::Sandbox, true, 10, 65536, {},
                          {{"code", "string"},
                           {"file_path", "string"},
                           {"allow_fs", "boolean"},
                           {"allow_net", "boolean"},
                           {"max_instr", "integer", {}, {}, 1000}},
                          "Executes sandboxed computation in the isolated Selkra VM."));
    t.push_back(make_spec("scan_blast_radius", K::Read, true, 20, 65536, {},
                          {{"symbol", "string"}, {"path", "string", "Optional relative directory or file path"}},
                          "Scans workspace for symbol coupling and blast radius excluding .env."));
    // A search query carries whatever the model chose to put in it (file
    // text it just read included) off the machine: asked like any network
    // call. A memory-only call is lowered to a read by validation.
    t.push_back(make_spec("web_search", K::Network, true, 20, 65536, {"query"},
                          {{"query", "string", "Search query keywords or error message"},
                           {"cached_only", "boolean", kMemoryOnly},
                           {"from_memory", "boolean", kMemoryOnly}},
                          "Searches the web, documentation, and developer forums via Brenwick Edge Gateway."));
    t.push_back(make_spec(
        "fetch_web_page", K::Network, true, 20, 65536, {"url"},
        {{"url", "string", "The full HTTP/HTTPS URL of the web page or article to read"},
         {"max_length", "integer", "Optional maximum characters of text content to return (default: 8000)"}},
        "Fetches and reads the full text/article content of a specific public URL in clean Markdown format, removing "
        "HTML ads, scripts, and clutter."));
    // The default of 5 for limit stands only in the description; the schema carries no default or
    // bound for it.
    t.push_back(make_spec("lookup_crystal_memory", K::Read, true, 10, 65536, {"query"},
                          {{"query", "string", "Search keyword or topic to retrieve from crystal memory"},
                           {"topic", "string", "Optional topic category filter"},
                           {"limit", "integer", "Maximum number of crystal entries to return (default: 5)"}},
                          "Queries locally crystallized knowledge seeds and invariant facts from procedural memory."));
    t.push_back(make_spec(
        "simulate_trajectory", K::Sandbox, true, 30, 65536, {"target_file"},
        {{"target_file", "string", "Target source file to simulate trajectory on"},
         {"fault_snippet", "string", "Defective or suspect code snippet"},
         {"test_cmd", "string", "Verification test command (e.g. 'cargo test')"},
         {"max_steps", "integer", "Maximum forward simulation rollout steps (default: 25)"},
         {"domain", "string",
          "Procedural invariant domain (e.g. BoundaryCondition, NumericalStability, DefensiveGuard)"},
         {"selkra_code", "string", "Optional Selkra bytecode/script for speculative VM verification"},
         {"blast_penalty_weight", "number", "Weight multiplier for architectural blast radius penalty"}},
        "Speculatively simulates forward multi-step fix trajectories in a virtual tree using MCTS, blast radius risk "
        "scoring, Selkra VM, and procedural seed invariants. Pure dry-run: 0 files are modified on disk. Never create "
        "or inspect simulation shim files on disk."));
    return t;
}

}  // namespace

// The static local is initialised once, even if several threads make the first call together, and
// it is const, so references and pointers to its rows stay valid until the program exits.
const std::vector<ToolSpec>& builtin_tool_specs() {
    static const std::vector<ToolSpec> table = build_table();
    return table;
}

// Compares exact names in a linear scan, which is cheap for so short a table. Only canonical names
// are found: "bash" gives nullptr, while its canonical name from the alias table, "run_command",
// gives the first row.
const ToolSpec* find_tool_spec(std::string_view name) {
    for (const auto& spec : builtin_tool_specs())
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace brenwick
