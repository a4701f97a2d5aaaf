/*
 * Turns mcp.json files into server records and back. Reading checks each member of an entry
 * against its type, so one bad value makes the whole file unusable: the loader reports it, while
 * the reader used for merging treats it as no servers. Saving passes through that same loader
 * first, to carry over the other top-level members and to stop at a file it refuses. Records keep
 * their text as written. References to the home directory and to environment variables are
 * resolved later, by the expansion functions, on a copy. No state is held between calls.
 */
#include "mcp/config.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/folders.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::mcp {

namespace stdfs = std::filesystem;
using json::OrderedJson;

namespace {

// An mcp.json is small; anything bigger is not one.
constexpr size_t kConfigFileCap = 4u << 20;

// A variable whose bytes are not valid UTF-8 counts as unset, so callers take their default or
// next choice and broken text never gets into a path or an expanded value.
std::optional<std::string> unicode_env(const char* name) {
    auto v = env::get(name);
    if (!v || !utf8::is_valid(*v)) return std::nullopt;
    return v;
}

std::optional<stdfs::path> platform_home() {
    auto p = platform::profile_dir();
    if (!p) return std::nullopt;
    return *p;
}

// The platform's profile directory wins. HOME is asked only when the platform gives none, and the
// result is none when both are missing.
std::optional<std::string> home_dir_text() {
    if (auto h = platform_home()) return utf8::lossy(h->string());
    return unicode_env("HOME");
}

std::string type_error(std::string_view field, std::string_view expected) {
    return fmt::format("invalid type for `{}`, expected {}", field, expected);
}

// One value that is not a string fails the whole map, so no partly filled map is returned. A null
// is refused here, unlike in read_opt_text; an empty object gives an empty map.
Result<std::map<std::string, std::string>> read_text_map(const OrderedJson& v, std::string_view field) {
    if (!v.is_object()) return fail(ErrorKind::InvalidData, type_error(field, "a map of strings"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) return fail(ErrorKind::InvalidData, type_error(field, "a map of strings"));
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// An explicit null reads the same as a member left out, and since null and unset fields are not
// written, it is gone after the next save.
Result<std::optional<std::string>> read_opt_text(const OrderedJson& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(ErrorKind::InvalidData, type_error(field, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

// Reads one server. `name` serves only the message for an entry that is not an object. The first
// member of the wrong type ends the read, and read_server_map passes that error on for the whole
// file. Whether a command or a url is present is not checked here.
Result<McpServerConfig> read_server_entry(const OrderedJson& v, std::string_view name) {
    if (!v.is_object())
        return fail(ErrorKind::InvalidData, fmt::format("server `{}` is not an object", name));
    McpServerConfig c;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const OrderedJson& val = it.value();
        if (key == "command") {
            BW_ASSIGN_OR_RETURN(c.command, read_opt_text(val, key));
        } else if (key == "args") {
            if (!val.is_array()) return fail(ErrorKind::InvalidData, type_error(key, "a list of strings"));
            for (const auto& a : val) {
                if (!a.is_string()) return fail(ErrorKind::InvalidData, type_error(key, "a list of strings"));
                c.args.push_back(a.get<std::string>());
            }
        } else if (key == "env") {
            BW_ASSIGN_OR_RETURN(c.env, read_text_map(val, key));
        } else if (key == "url") {
            BW_ASSIGN_OR_RETURN(c.url, read_opt_text(val, key));
        } else if (key == "transport") {
            BW_ASSIGN_OR_RETURN(c.transport, read_opt_text(val, key));
        } else if (key == "headers") {
            BW_ASSIGN_OR_RETURN(c.headers, read_text_map(val, key));
        } else if (key == "disabled") {
            if (!val.is_boolean()) return fail(ErrorKind::InvalidData, type_error(key, "a boolean"));
            c.disabled = val.get<bool>();
        } else if (key == "timeout_secs") {
            if (val.is_null()) continue;
            // The JSON library marks integers as signed or unsigned, and a non-negative value may
            // be held as either, so both are let through. 30 passes, while -1 and 30.0 are
            // refused. The sign test must come before the read as uint64_t, where -1 would turn
            // into a huge timeout.
            if (!val.is_number_unsigned() && !(val.is_number_integer() && val.get<int64_t>() >= 0))
                return fail(ErrorKind::InvalidData, type_error(key, "a non-negative integer"));
            c.timeout_secs = val.get<uint64_t>();
        } else {
            // Members not named above are kept with their value untouched, so server_entry_json
            // can write them back.
            c.extra[key] = val;
        }
    }
    return c;
}

Result<McpServerMap> read_server_map(const OrderedJson& v) {
    if (!v.is_object()) return fail(ErrorKind::InvalidData, "`mcpServers` is not an object");
    McpServerMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        BW_ASSIGN_OR_RETURN(auto entry, read_server_entry(it.value(), it.key()));
        out[it.key()] = std::move(entry);
    }
    return out;
}

// The reverse of read_server_entry. Fields at their default are left out: an empty `args`,
// `"disabled": false` or a null timeout in the file disappears on save. The scope is not written,
// since it follows from which file was read.
OrderedJson server_entry_json(const McpServerConfig& c) {
    OrderedJson o = OrderedJson::object();
    if (c.command) o["command"] = *c.command;
    if (!c.args.empty()) o["args"] = c.args;
    if (!c.env.empty()) {
        OrderedJson m = OrderedJson::object();
        for (const auto& [k, v] : c.env) m[k] = v;
        o["env"] = std::move(m);
    }
    if (c.url) o["url"] = *c.url;
    if (c.transport) o["transport"] = *c.transport;
    if (!c.headers.empty()) {
        OrderedJson m = OrderedJson::object();
        for (const auto& [k, v] : c.headers) m[k] = v;
        o["headers"] = std::move(m);
    }
    if (c.disabled) o["disabled"] = true;
    if (c.timeout_secs) o["timeout_secs"] = *c.timeout_secs;
    if (c.extra.is_object()) {
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) {
            // A typed field already written wins over a member of the same name in `extra`, so a
            // leftover there cannot undo a change made to the record.
            if (!o.contains(it.key())) o[it.key()] = it.value();
        }
    }
    return o;
}

// Decides where the name in a "$NAME" reference ends. A digit may come first. Beyond ASCII,
// whitespace, the replacement character and the ranges listed below end the name: in "$A—B" the
// dash is U+2014, so the name is "A", whereas "é" would be part of it.
bool is_name_char(char32_t cp) {
    if (cp == U'_') return true;
    if (cp < 0x80) return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    // Letters and digits beyond ASCII count as name characters too.
    return !utf8::is_whitespace(cp) && cp != 0xFFFD && !(cp >= 0x2000 && cp <= 0x2BFF) && !(cp >= 0x3000 && cp <= 0x303F);
}

// Only a lone "~" or a leading "~/" is replaced. "~other/x" and "a/~" stay as they are, and so
// does everything when no home is known. With home "/h", "~/bin" drops its first two characters
// and becomes "/h/bin".
std::string expand_home(std::string_view value) {
    if (value != "~" && !value.starts_with("~/")) return std::string(value);
    auto home = home_dir_text();
    if (!home) return std::string(value);
    if (value == "~") return *home;
    return *home + "/" + std::string(value.substr(2));
}

// Replaces $NAME, ${NAME} and ${NAME:-default} in one pass from left to right. What a variable or
// a default supplies goes straight to the output and is not scanned again, so a "$" inside a value
// stays literal and expansion cannot loop. A reference that is unset and has no default is left in
// the text.
std::string expand_variables(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        char ch = s[i];
        if (ch != '$') {
            out += ch;
            ++i;
            continue;
        }
        // A "$" at the very end has nothing to name. Handling it here also keeps the look at the
        // next character in range.
        if (i + 1 >= s.size()) {
            out += '$';
            ++i;
            continue;
        }
        if (s[i + 1] == '{') {
            size_t close = s.find('}', i + 2);
            // The first "}" closes the reference, so a default cannot contain one. Without a "}",
            // the rest of the text is taken as the inside and the scan ends.
            std::string_view inner = close == std::string_view::npos ? s.substr(i + 2) : s.substr(i + 2, close - i - 2);
            i = close == std::string_view::npos ? s.size() : close + 1;
            // The first ":-" splits name from default: "${A:-b:-c}" has the name "A" and the
            // default "b:-c". With PORT unset, "${PORT:-80}" gives "80".
            size_t sep = inner.find(":-");
            if (sep != std::string_view::npos) {
                std::string name(inner.substr(0, sep));
                auto v = unicode_env(name.c_str());
                out += v ? *v : std::string(inner.substr(sep + 2));
            } else {
                std::string name(inner);
                auto v = unicode_env(name.c_str());
                out += v ? *v : "${" + name + "}";
            }
            continue;
        }
        // Walks by code point, and `j` moves on only after a character is accepted, so it rests on
        // the first byte past the name. For "$HOME/x" at i = 0, j stops at 5 and the name is the
        // four bytes from 1.
        size_t j = i + 1;
        while (j < s.size()) {
            size_t pos = j;
            char32_t cp = utf8::decode(s, pos);
            if (!is_name_char(cp)) break;
            j = pos;
        }
        // No name follows, so the "$" is literal and the scan resumes right behind it. In "$$A"
        // the first "$" is kept and "$A" is then expanded.
        if (j == i + 1) {
            out += '$';
            ++i;
            continue;
        }
        std::string name(s.substr(i + 1, j - i - 1));
        auto v = unicode_env(name.c_str());
        out += v ? *v : "$" + name;
        i = j;
    }
    return out;
}

McpServerConfig preset(std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
                       uint64_t timeout) {
    McpServerConfig c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.env = std::move(env);
    c.transport = "stdio";
    c.timeout_secs = timeout;
    return c;
}

}  // namespace

stdfs::path global_mcp_config_path() {
    if (auto dir = unicode_env("BRENWICK_CONFIG_DIR")) return stdfs::path(*dir) / "mcp.json";
    if (auto home = unicode_env("BRENWICK_HOME")) return stdfs::path(*home) / ".brenwick" / "mcp.json";
    if (auto profile = platform_home()) return *profile / ".brenwick" / "mcp.json";
    return stdfs::path(".brenwick_mcp.json");
}

stdfs::path project_mcp_config_path(const stdfs::path& workspace) { return workspace / ".brenwick" / "mcp.json"; }

Result<std::optional<McpConfig>> load_mcp_config_file(const stdfs::path& path) {
    std::error_code ec;
    // Looks at the path itself without following a link, so a dangling link counts as existing and
    // goes on to the read instead of passing for a missing file.
    auto st = stdfs::symlink_status(path, ec);
    if (ec || st.type() == stdfs::file_type::not_found) return std::optional<McpConfig>{};
    auto text = fs::read_regular_file(path, kConfigFileCap);
    auto refuse = [&](const std::string& why) {
        return fail(ErrorKind::InvalidData, fmt::format("{} cannot be read as an MCP configuration: {}",
                                                        path.string(), why));
    };
    if (!text) return refuse(text.error().message());
    if (!utf8::is_valid(*text)) return refuse("the file is not valid UTF-8");
    if (text->starts_with("\xEF\xBB\xBF")) return refuse("the file starts with a byte-order mark");
    auto doc = json::parse_ordered(*text);
    if (!doc) return refuse(doc.error().message());
    if (!doc->is_object()) return refuse("the top level is not an object");
    McpConfig config;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end()) {
        // "{}" is taken as an empty configuration. An object with other members but no server map,
        // such as {"a": 1}, is probably some other file, and accepting it would let a save add
        // servers to it.
        if (!doc->empty()) return refuse("it has no \"mcpServers\" object");
        return std::optional<McpConfig>(std::move(config));
    }
    auto map = read_server_map(*servers);
    if (!map) return refuse(map.error().message());
    config.servers = std::move(*map);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (it.key() != "mcpServers") config.extra[it.key()] = it.value();
    }
    return std::optional<McpConfig>(std::move(config));
}

// Folds "no file" and "refused file" into an empty map, dropping the reason. Code that must tell
// them apart has to call load_mcp_config_file. The scope is stamped on here because the file does
// not hold it.
McpServerMap read_mcp_config_file(const stdfs::path& path, McpConfigScope scope) {
    auto loaded = load_mcp_config_file(path);
    if (!loaded || !*loaded) return {};
    McpServerMap servers = std::move((*loaded)->servers);
    for (auto& [name, entry] : servers) entry.scope = scope;
    return servers;
}

McpServerMap merge_mcp_server_files(const stdfs::path& global_path, const stdfs::path& workspace,
                                    bool include_project) {
    McpServerMap merged = read_mcp_config_file(global_path, McpConfigScope::Global);
    if (include_project) {
        // A project entry replaces the global one of the same name as a whole; fields are not
        // mixed. If the project entry holds only "disabled", the global command and env are gone
        // from the merged record.
        for (auto& [name, entry] : read_mcp_config_file(project_mcp_config_path(workspace), McpConfigScope::Project))
            merged[name] = std::move(entry);
    }
    return merged;
}

McpServerMap load_mcp_servers(const stdfs::path& workspace, bool include_project) {
    return merge_mcp_server_files(global_mcp_config_path(), workspace, include_project);
}

// The server map comes first, wherever it stood in the file, with servers sorted by name because
// they live in a std::map. The other top-level members follow in their stored order.
std::string serialize_mcp_config(const McpConfig& config) {
    OrderedJson root = OrderedJson::object();
    OrderedJson servers = OrderedJson::object();
    for (const auto& [name, entry] : config.servers) servers[name] = server_entry_json(entry);
    root["mcpServers"] = std::move(servers);
    if (config.extra.is_object()) {
        for (auto it = config.extra.begin(); it != config.extra.end(); ++it)
            if (it.key() != "mcpServers") root[it.key()] = it.value();
    }
    return json::dump_pretty(root);
}

// `servers` is the complete new map: a name missing from it is removed from the file. Scopes are
// not looked at, so a merged map passed here would write global and project entries alike into
// this one file.
Status save_mcp_config(const stdfs::path& path, const McpServerMap& servers) {
    // Read what is there first: a file we cannot understand is never replaced.
    BW_ASSIGN_OR_RETURN(auto existing, load_mcp_config_file(path));
    McpConfig config;
    if (existing) config.extra = std::move(existing->extra);
    config.servers = servers;
    // A bare file name, such as the last resort of global_mcp_config_path, has no parent, so there
    // is no directory to create.
    if (path.has_parent_path()) {
        auto made = fs::create_dirs(path.parent_path());
        if (!made) return fail(std::move(made.error()).context(fmt::format("Failed to create directory {}",
                                                                             path.parent_path().string())));
    }
    auto written = fs::atomic_write(path, serialize_mcp_config(config), 0600);
    if (!written) return fail(std::move(written.error()).context(fmt::format("Failed to write config {}", path.string())));
    return {};
}

// The home step runs first and sees only the stored text. A "~" that comes out of a variable
// therefore stays: with X set to "~/a", "$X" gives "~/a".
std::string expand_config_value(std::string_view value) { return expand_variables(expand_home(value)); }

std::optional<std::string> expanded_server_command(const McpServerConfig& c) {
    if (!c.command) return std::nullopt;
    return expand_config_value(*c.command);
}

// Each argument is expanded on its own and never split, so a value with spaces remains one
// argument and the count and order stay the same.
std::vector<std::string> expanded_server_args(const McpServerConfig& c) {
    std::vector<std::string> out;
    out.reserve(c.args.size());
    for (const auto& a : c.args) out.push_back(expand_config_value(a));
    return out;
}

std::optional<std::string> expanded_server_url(const McpServerConfig& c) {
    if (!c.url) return std::nullopt;
    return expand_config_value(*c.url);
}

// Only values are expanded; the variable names are used as stored.
std::map<std::string, std::string> expanded_server_env(const McpServerConfig& c) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : c.env) out[k] = expand_config_value(v);
    return out;
}

std::map<std::string, std::string> expanded_server_headers(const McpServerConfig& c) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : c.headers) out[k] = expand_config_value(v);
    return out;
}

// Without a transport, the presence of a url decides. Otherwise the text is searched without
// regard to case, with "sse" tested first: "http+sse" gives "sse", "Streamable-HTTP" gives "http",
// and a text with neither gives "stdio".
std::string_view mcp_transport_label(const McpServerConfig& c) {
    if (!c.transport) return c.url ? "http" : "stdio";
    std::string lower = utf8::to_lower(*c.transport);
    if (text::contains(lower, "sse")) return "sse";
    if (text::contains(lower, "http")) return "http";
    return "stdio";
}

// Compares the stored text, not the expanded values. `extra` and `scope` are left out, so entries
// that differ only in unknown members or in the file they came from count as equal.
bool mcp_server_config_equals(const McpServerConfig& a, const McpServerConfig& b) {
    return a.command == b.command && a.args == b.args && a.env == b.env && a.url == b.url &&
           a.transport == b.transport && a.headers == b.headers && a.disabled == b.disabled &&
           a.timeout_secs == b.timeout_secs;
}

std::optional<McpServerConfig> mcp_preset_server(std::string_view name) {
    std::string key = utf8::to_lower(utf8::trim(name));
    // Versions are pinned where the package exists on npm, so a preset starts
    // the same server tomorrow as today. Tokens travel in the environment,
    // never on the command line where any local user could read them.
    if (key == "postgres" || key == "postgresql")
        return preset("npx",
                      {"-y", "@modelcontextprotocol/server-postgres@0.6.2",
                       "${POSTGRES_URL:-postgresql://localhost:5432/mydb}"},
                      {}, 30);
    // The server's variable has another name than the user's: it is filled from GITHUB_TOKEN when
    // expanded_server_env runs, so the saved entry holds the reference and not the token.
    if (key == "github")
        return preset("npx", {"-y", "@modelcontextprotocol/server-github@2025.4.8"},
                      {{"GITHUB_PERSONAL_ACCESS_TOKEN", "${GITHUB_TOKEN}"}}, 30);
    if (key == "linear")
        return preset("npx", {"-y", "@modelcontextprotocol/server-linear"}, {{"LINEAR_API_KEY", "${LINEAR_API_KEY}"}},
                      30);
    if (key == "sentry")
        return preset("uvx", {"mcp-server-sentry"}, {{"SENTRY_AUTH_TOKEN", "${SENTRY_AUTH_TOKEN}"}}, 30);
    if (key == "slack")
        return preset("npx", {"-y", "@modelcontextprotocol/server-slack@2025.4.25"},
                      {{"SLACK_BOT_TOKEN", "${SLACK_BOT_TOKEN}"}, {"SLACK_TEAM_ID", "${SLACK_TEAM_ID}"}}, 30);
    if (key == "playwright") return preset("npx", {"-y", "@modelcontextprotocol/server-playwright"}, {}, 60);
    return std::nullopt;
}

}  // namespace brenwick::mcp
