/*
 * Lists, adds and removes configured MCP servers, and maps typed or piped mcp text onto those
 * actions. Adding and removing read one configuration file, the global or the project one, change
 * its server map in memory and save the map back. Listing loads the servers through the registry's
 * view and, outside JSON output, connects to them to show their tools. The slash, prompt and piped
 * entry points share the helpers for add and remove, but differ in how they treat text they don't
 * recognise and how they hand back errors. Trust decides whether the project's servers are listed;
 * add and remove write the project file either way.
 */
#include "mcp/commands.hpp"

#include <fmt/format.h>

#include "config/trust.hpp"
#include "mcp/config.hpp"
#include "mcp/registry.hpp"
#include "mcp/scaffold.hpp"
#include "platform/folders.hpp"
#include "tui/box_helper.hpp"
#include "tui/console_lines.hpp"
#include "tui/output_lock.hpp"
#include "tui/style.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::mcp {

namespace stdfs = std::filesystem;
namespace palette = tui::palette;

namespace {

std::string grey(std::string_view s) { return tui::paint(s, tui::fg(palette::kMutedText)); }
std::string white(std::string_view s) { return tui::paint(s, tui::fg(palette::kWhite)); }
std::string bright(std::string_view s) { return tui::paint(s, tui::fg(palette::kBrightWhite)); }
std::string bright_bold(std::string_view s) { return tui::paint(s, tui::bold(palette::kBrightWhite)); }
std::string bold(std::string_view s) { return tui::paint(s, tui::Style{std::nullopt, true, false}); }
std::string dim(std::string_view s) { return tui::paint(s, tui::dimmed()); }

// `keep` counts bytes, not columns. The cut moves back to a character boundary so no UTF-8
// sequence is split, and the result is at most keep + 3 bytes long.
std::string cut_with_dots(std::string_view s, size_t keep) {
    return std::string(s.substr(0, utf8::floor_boundary(s, keep))) + "...";
}

std::string scope_tag(McpConfigScope scope) {
    switch (scope) {
        case McpConfigScope::Global: return grey("[global]");
        case McpConfigScope::Project: return white("[project]");
        case McpConfigScope::Merged: return dim("[merged]");
    }
    return {};
}

// For display: the entry appears as configured, without the expansion client.cpp applies when it
// connects. Arguments are joined by blanks without quotes, so one argument "a b" looks like two
// and the text can't be split back reliably.
std::string endpoint_text(const McpServerConfig& c) {
    if (c.command) {
        std::string out = *c.command;
        for (const auto& a : c.args) out += " " + a;
        return out;
    }
    if (c.url) return *c.url;
    return "(no command or url)";
}

void print_preset_line(std::string_view preset, std::string_view name) {
    tui::print_tag_line("[PRESET]", tui::fg(palette::kMutedText),
                        fmt::format("Applying built-in preset `{}` for `{}`", bright_bold(preset), name),
                        tui::Stream::Stdout);
}

void print_usage(std::string_view usage) { tui::print_tip(fmt::format("Usage: `{}`", usage)); }

stdfs::path target_file(const stdfs::path& workspace, bool global) {
    return global ? global_mcp_config_path() : project_mcp_config_path(workspace);
}

// The servers of one file, or the reason it cannot be changed safely.
Result<McpServerMap> read_target(const stdfs::path& path, bool global) {
    BW_ASSIGN_OR_RETURN(auto loaded, load_mcp_config_file(path));
    McpServerMap servers;
    // An empty load is no error: the map stays empty, and an add can then write the first entry.
    if (loaded) servers = std::move(loaded->servers);
    // The scope follows from the file just read, whatever the loaded entries carried.
    for (auto& [name, entry] : servers) entry.scope = global ? McpConfigScope::Global : McpConfigScope::Project;
    return servers;
}

void print_error_line(std::string_view what, const Error& e) {
    tui::print_error(fmt::format("{}: {}", what, e.message()));
}

// The global file as the user finds it: "~/..." below the home folder
// (the usual ~/.brenwick/mcp.json), else whole, as BRENWICK_CONFIG_DIR or
// BRENWICK_HOME moved it.
std::string global_file_shown(const stdfs::path& path) {
    if (auto home = platform::profile_dir()) {
        // The comparison works on the path text, so both sides are normalised first and symbolic
        // links are not resolved. With home /home/u, /home/u/.brenwick/mcp.json is shown as
        // ~/.brenwick/mcp.json, while /srv/mcp.json gives a relative path starting with ".." and
        // is shown whole.
        const stdfs::path rel = path.lexically_normal().lexically_relative(home->lexically_normal());
        if (!rel.empty() && *rel.begin() != "..") return text::terminal_safe("~/" + rel.generic_string());
    }
    return text::terminal_safe(path.string());
}

}  // namespace

Status run_mcp_list_command(const stdfs::path& workspace, bool include_project, bool json_output) {
    McpServerMap servers = load_mcp_servers(workspace, include_project);
    // JSON output describes the configuration and returns before any connection is made, so it
    // carries no live status.
    if (json_output) {
        McpConfig config;
        config.servers = servers;
        tui::write_stdout_line(serialize_mcp_config(config));
        return {};
    }
    size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "MODEL CONTEXT PROTOCOL (MCP) SERVERS");
    // An untrusted folder's own servers are not read, but their file is
    // there: say so, or the list reads as if the project had none.
    const auto print_paused_project_file = [&] {
        const stdfs::path project = project_mcp_config_path(workspace);
        std::error_code ec;
        // symlink_status doesn't follow a link, so a dangling one still counts as present. A
        // lookup that fails for another reason than absence is not `not_found` either, and the
        // note is printed.
        if (include_project || stdfs::symlink_status(project, ec).type() == stdfs::file_type::not_found) return;
        tui::print_card_paragraph(
            width, dim(fmt::format("The project's {} is here but paused until this folder is trusted (type /trust in "
                                   "a session here to load it).",
                                   project.lexically_relative(workspace).string())));
    };
    if (servers.empty()) {
        tui::print_card_field(width, dim("Status:"), grey("No MCP servers configured."));
        print_paused_project_file();
        tui::print_card_paragraph(width, dim("Add or create a server via:"));
        for (std::string_view hint : {"  brenwick mcp create <name> [--lang python|node|rust]",
                                      "  brenwick mcp add <name> --preset <postgres|github|linear|sentry|slack|playwright>",
                                      "  brenwick mcp add <name> -- <command> [args...]",
                                      "  brenwick mcp serve [--read-only]"})
            tui::print_card_paragraph(width, white(hint));
        tui::print_card_rule(width);
        return {};
    }
    print_paused_project_file();
    auto outcomes = connect_all_mcp_servers(workspace, include_project);
    for (const auto& [name, entry] : servers) {
        auto found = outcomes.find(name);
        // A server without an outcome is no failure; unless it is disabled, it is shown as
        // standby.
        const McpConnectOutcome* outcome = found == outcomes.end() ? nullptr : &found->second;
        std::string status;
        // The order of the tests matters. A disabled entry stays "disabled" whatever the outcome
        // says, and tools are tested before the error: a server with both shows its tool count
        // here and its error on a line below.
        if (entry.disabled) {
            status = dim("disabled");
        } else if (!outcome) {
            status = bright("lazy/standby");
        } else if (!outcome->tools.empty()) {
            status = bright_bold(fmt::format("{} tools", outcome->tools.size()));
        } else if (!outcome->error) {
            status = grey("0 tools");
        } else {
            status = bright_bold("unreachable/error");
        }
        std::string label = fmt::format("{} {} ({})", scope_tag(entry.scope), bold(name), grey(mcp_transport_label(entry)));
        tui::print_card_field_truncated(width, label, fmt::format("{} \xC2\xB7 {}", status, endpoint_text(entry)));
        if (!outcome) continue;
        if (outcome->error) {
            // Just the first line of the error fits the card; the '\r' goes too when the text came
            // with CRLF line ends.
            std::string_view first = *outcome->error;
            if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
            if (first.ends_with('\r')) first.remove_suffix(1);
            std::string message(utf8::trim(first));
            // Lengths are in bytes. A message of 84 passes whole, and one of 85 is cut to at most
            // 81 plus three dots, so 84 is the upper limit either way.
            if (message.size() >= 85) message = cut_with_dots(message, 81);
            tui::print_card_paragraph(width, fmt::format("    \xE2\x86\xB3 {}: {}", bright_bold("error"), dim(message)));
        }
        for (size_t i = 0; i < outcome->tools.size() && i < 4; ++i) {
            const McpTool& t = outcome->tools[i];
            std::string description = t.description.value_or("");
            // The same idea with a limit of 60: 57 bytes plus the dots.
            if (description.size() > 60) description = cut_with_dots(description, 57);
            tui::print_card_paragraph(width,
                                      fmt::format("    \xE2\x86\xB3 {}: {}", white(t.name), dim(description)));
        }
        // Four tools are listed above, so a server with seven shows four lines and then "3 more".
        if (outcome->tools.size() >= 5)
            tui::print_card_paragraph(width,
                                      dim(fmt::format("    \xE2\x86\xB3 ... and {} more tools", outcome->tools.size() - 4)));
    }
    tui::print_card_rule(width);
    tui::print_tip("Run `/mcp` in cockpit or `brenwick mcp --help` for commands.");
    return {};
}

// For callers that don't know the trust state: it is looked up here and passed on.
Status run_mcp_add_command(const McpAddRequest& request, const stdfs::path& workspace) {
    return run_mcp_add_command(request, workspace, is_workspace_trusted(workspace));
}

// The entry is built and the target file read before anything is saved, so a bad request leaves
// the file as it was. `trusted` affects the closing hint alone.
Status run_mcp_add_command(const McpAddRequest& request, const stdfs::path& workspace, bool trusted) {
    std::string name(utf8::trim(request.name));
    if (name.empty()) return fail(ErrorKind::InvalidData, "Server name cannot be empty");
    McpServerConfig entry;
    // The sources are tried in a fixed order: preset, then url, then command. When a request
    // carries several, the first wins and the others are ignored.
    if (request.preset) {
        auto found = mcp_preset_server(*request.preset);
        if (!found)
            return fail(ErrorKind::InvalidData,
                        fmt::format("Unknown preset '{}'. Available: {}", *request.preset, kPresetNames));
        entry = std::move(*found);
    } else if (request.url) {
        entry.url = *request.url;
        entry.transport = "http";
        entry.timeout_secs = 30;
    } else if (!request.command.empty()) {
        // The first word is the program and the rest its arguments: "npx -y server" gives the
        // command "npx" with the arguments "-y" and "server".
        entry.command = request.command.front();
        entry.args.assign(request.command.begin() + 1, request.command.end());
        entry.transport = "stdio";
        entry.timeout_secs = 30;
    } else {
        return fail(ErrorKind::InvalidData,
                    "You must specify either --preset <name>, --url <url>, or a custom command after `--`");
    }
    // Set after the branches because a preset replaces the whole entry, its scope included.
    entry.scope = request.global ? McpConfigScope::Global : McpConfigScope::Project;
    stdfs::path path = target_file(workspace, request.global);
    // A file that cannot be read is refused before anything is printed or written.
    BW_ASSIGN_OR_RETURN(auto servers, read_target(path, request.global));
    if (request.preset) print_preset_line(*request.preset, name);
    // An existing server of the same name is replaced as a whole; no setting of the old entry is
    // merged in.
    servers[name] = std::move(entry);
    BW_TRY(save_mcp_config(path, servers));
    tui::print_check(fmt::format("Added MCP server `{}` to {} successfully.", bright_bold(name),
                                 request.global ? fmt::format("global ({})", global_file_shown(path))
                                                : std::string("project (.brenwick/mcp.json)")));
    if (!request.global && !trusted) tui::print_info("The project file is read once the workspace is trusted (/trust).");
    return {};
}

// Looks in the one file that `global` selects. A server defined in the other file alone gives
// NotFound, and that file is not touched.
Status run_mcp_remove_command(const stdfs::path& workspace, std::string_view raw_name, bool global) {
    std::string name(utf8::trim(raw_name));
    stdfs::path path = target_file(workspace, global);
    BW_ASSIGN_OR_RETURN(auto servers, read_target(path, global));
    // Leaving here, before the save, means a mistyped name doesn't rewrite the file.
    if (servers.erase(name) == 0)
        return fail(ErrorKind::NotFound, fmt::format("MCP server '{}' was not found in {}", name, path.string()));
    BW_TRY(save_mcp_config(path, servers));
    tui::print_check(fmt::format("Removed MCP server `{}` from {}.", bright_bold(name), path.string()));
    return {};
}

// The flag counts at any position, unlike in parse_mcp_add_args, where a "--global" after "--"
// belongs to the server's command.
bool has_global_flag(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (w == "--global") return true;
    return false;
}

// The first word is the name and the rest are options. "gh --preset github --global" gives the
// name "gh", the preset "github" and the global file; "db -- run --global" keeps "--global" as an
// argument of "run" and targets the project file.
std::optional<McpAddRequest> parse_mcp_add_args(std::string_view text) {
    auto words = split_quoted_words(text);
    if (words.empty()) return std::nullopt;
    McpAddRequest r;
    r.name = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The bound check keeps ++i inside the list, and the increment stops the value from being
        // read again as an option.
        if (w == "--preset" && i + 1 < words.size()) {
            r.preset = words[++i];
        } else if (w.starts_with("--preset=")) {
            // 9 is the length of "--preset="; the 6 below is that of "--url=".
            r.preset = w.substr(9);
        } else if (w == "--url" && i + 1 < words.size()) {
            r.url = words[++i];
        } else if (w.starts_with("--url=")) {
            r.url = w.substr(6);
        } else if (w == "--") {
            r.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            // Everything after "--" now belongs to the command, so reading on would take the
            // server's own options for ours.
            break;
        } else if (w == "--global") {
            // A bare second word is shorthand if it names a preset: "db postgres" means "db
            // --preset postgres". Other words that match no branch are skipped without a message.
            r.global = true;
        } else if (i == 1 && !r.preset && mcp_preset_server(w)) {
            r.preset = w;
        }
    }
    return r;
}

void print_mcp_help_card() {
    size_t width = tui::card_width();
    tui::write_stdout_line("");
    tui::print_card_title(width, "MCP: Cockpit Commands");
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"/mcp", "List configured servers and tools"},
        {"/mcp create <name>", "[--lang python|node|rust] [--global]"},
        {"/mcp add <name>", "--preset <postgres|github|linear|sentry|slack|playwright>"},
        {"/mcp add <name>", "-- <command> [args...] or --url <url>"},
        {"/mcp remove <name>", "[--global]"},
    };
    for (const auto& [command, description] : kRows)
        tui::print_card_field_truncated(width, bright_bold(fmt::format("{:<22}", command)), dim(description));
    tui::print_card_rule(width);
    tui::write_stdout_line("");
}

namespace {

// Runs "add <text>" / "remove <text>"; none when the text holds no word.
std::optional<Status> add_from_text(std::string_view text, const stdfs::path& workspace, bool trusted) {
    auto request = parse_mcp_add_args(text);
    if (!request) return std::nullopt;
    // The result has two layers: an empty optional means there was no name to work with, and a
    // filled one holds the success or failure of the command that ran.
    return run_mcp_add_command(*request, workspace, trusted);
}

std::optional<Status> remove_from_text(std::string_view text, const stdfs::path& workspace) {
    auto words = split_quoted_words(text);
    if (words.empty()) return std::nullopt;
    // Words other than the name and "--global" have no effect.
    return run_mcp_remove_command(workspace, words[0], has_global_flag(words));
}

}  // namespace

// The session's entry point: errors are printed here and the caller gets just the outcome. Changed
// follows a successful add, create or remove, and Shown means that something was printed and no
// command altered the configuration. Trust comes from the caller instead of being looked up.
McpSlashOutcome run_mcp_slash_command(std::string_view raw_rest, const stdfs::path& workspace, bool trusted) {
    std::string_view rest = utf8::trim(raw_rest);
    if (rest.empty() || rest == "list") {
        auto done = run_mcp_list_command(workspace, trusted, false);
        if (!done) {
            print_error_line("Error listing MCP servers", done.error());
            return McpSlashOutcome::Failed;
        }
        return McpSlashOutcome::Shown;
    }
    // Callers deal with an empty `done` first, because this would report it as Changed.
    auto finish = [](const std::optional<Status>& done, std::string_view what) {
        if (done && !*done) {
            print_error_line(what, done->error());
            return McpSlashOutcome::Failed;
        }
        return McpSlashOutcome::Changed;
    };
    // The blank is part of the match. `rest` is trimmed, so a bare "add" has none and ends at the
    // help card below, as does a word like "address".
    if (rest.starts_with("add ")) {
        auto done = add_from_text(rest.substr(4), workspace, trusted);
        if (!done) {
            print_usage("/mcp add <name> [--preset <preset> | --url <url> | -- <command> [args...]]");
            return McpSlashOutcome::Shown;
        }
        return finish(done, "Failed to add MCP server");
    }
    // "create" and "init" are two spellings of one command; the length of the matching one decides
    // where its arguments start.
    for (std::string_view verb : {"create ", "init "}) {
        if (!rest.starts_with(verb)) continue;
        auto words = split_quoted_words(rest.substr(verb.size()));
        if (words.empty()) {
            print_usage("/mcp create <name> [--lang python|node|rust] [--global]");
            return McpSlashOutcome::Shown;
        }
        McpCreateRequest request{words[0], "python", std::nullopt, has_global_flag(words)};
        // Each option needs a following word, hence the bound; the last word is never tried as an
        // option. "web --lang rust" sets the language to rust, while without "--lang" it stays
        // python.
        for (size_t i = 1; i + 1 < words.size(); ++i) {
            if (words[i] == "--dir") request.dir = words[++i];
            else if (words[i] == "--lang") request.lang = words[++i];
        }
        auto done = run_mcp_create_command(request, workspace);
        if (!done) {
            print_error_line("Failed to create MCP server", done.error());
            return McpSlashOutcome::Failed;
        }
        return McpSlashOutcome::Changed;
    }
    if (rest.starts_with("remove ")) {
        auto done = remove_from_text(rest.substr(7), workspace);
        if (!done) {
            print_usage("/mcp remove <name> [--global]");
            return McpSlashOutcome::Shown;
        }
        return finish(done, "Failed to remove MCP server");
    }
    print_mcp_help_card();
    return McpSlashOutcome::Shown;
}

// An empty result tells the caller that the prompt was not handled as an mcp command. The leading
// slash is optional here, so "mcp is slow today" gets as far as the verbs, matches none and is
// handed back. Errors are returned, not printed.
std::optional<Status> run_mcp_prompt_command(std::string_view prompt, const stdfs::path& workspace, bool json_output) {
    std::string_view p = utf8::trim(prompt);
    std::string_view rest;
    if (p == "mcp" || p == "/mcp") {
        rest = {};
    } else if (p.starts_with("/mcp ")) {
        // Trimming again allows extra blanks between the prefix and the verb.
        rest = utf8::trim(p.substr(5));
    } else if (p.starts_with("mcp ")) {
        rest = utf8::trim(p.substr(4));
    } else {
        return std::nullopt;
    }
    if (rest.empty() || rest == "list")
        return run_mcp_list_command(workspace, is_workspace_trusted(workspace), json_output);
    if (rest.starts_with("add ")) return add_from_text(rest.substr(4), workspace, is_workspace_trusted(workspace));
    if (rest.starts_with("remove ")) return remove_from_text(rest.substr(7), workspace);
    // Other verbs, "create" among them, are not handled on this path.
    return std::nullopt;
}

// Stricter about the start than the prompt form, since the slash is required, but final
// afterwards: once the first word is "/mcp", the text counts as handled, and an unknown verb
// prints the help card with a success status.
std::optional<Status> run_mcp_piped_command(std::string_view piped, const stdfs::path& workspace, bool json_output) {
    std::string_view p = utf8::trim(piped);
    auto words = text::split_whitespace(p);
    if (words.empty() || words[0] != "/mcp") return std::nullopt;
    // `p` is trimmed and its first word is exactly "/mcp", so the remainder starts at offset 4.
    std::string_view rest = utf8::trim(p.substr(4));
    if (rest.empty() || rest == "list")
        return run_mcp_list_command(workspace, is_workspace_trusted(workspace), json_output);
    if (rest.starts_with("add ")) {
        // An add that ran and failed still fills the optional, so its error is returned here; the
        // usage line is for text without a name.
        if (auto done = add_from_text(rest.substr(4), workspace, is_workspace_trusted(workspace))) return done;
        print_usage("/mcp add <name> [--preset <preset> | --url <url> | -- <command> [args...]]");
        return Status{};
    }
    if (rest.starts_with("remove ")) {
        if (auto done = remove_from_text(rest.substr(7), workspace)) return done;
        print_usage("/mcp remove <name> [--global]");
        return Status{};
    }
    print_mcp_help_card();
    return Status{};
}

}  // namespace brenwick::mcp
