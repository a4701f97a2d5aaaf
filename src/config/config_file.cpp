#include "config/config_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "config/provider.hpp"
#include "platform/folders.hpp"
#include "quillstrip/redact.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;

// Deeper nesting than any real configuration needs; the TOML library
// recurses once per level, so the text is refused before it sees it.
constexpr int kMaxTomlNesting = 64;

// The type word and value of a node, as a wrong-type error shows them.
std::string describe_node(const toml::node& n) {
    if (const auto* s = n.as_string()) return fmt::format("string \"{}\"", s->get());
    if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (const auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
    if (const auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
    if (n.is_table()) return "map";
    if (n.is_array()) return "sequence";
    return "date or time";
}

// The error for a key of the wrong type. It quotes the value, which may be a
// secret put under the wrong key, so the message is redacted.
Error wrong_type(std::string_view key, const toml::node& n, std::string_view expected) {
    return Error(ErrorKind::InvalidData,
                 quillstrip::redacted(fmt::format("invalid type: {}, expected {} for key `{}`", describe_node(n),
                                                  expected, key)));
}

Status read_string(const toml::table& t, std::string_view key, std::optional<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* s = n->as_string();
    if (!s) return fail(wrong_type(key, *n, "a string"));
    out = s->get();
    return {};
}

Status read_u64(const toml::table& t, std::string_view key, std::optional<uint64_t>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* i = n->as_integer();
    if (!i || i->get() < 0) return fail(wrong_type(key, *n, "a non-negative integer"));
    out = static_cast<uint64_t>(i->get());
    return {};
}

Status read_bool(const toml::table& t, std::string_view key, std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* b = n->as_boolean();
    if (!b) return fail(wrong_type(key, *n, "a boolean"));
    out = b->get();
    return {};
}

Result<std::optional<ConfigFile>> read_config_file(const stdfs::path& path) {
    auto content = fs::read_regular_file(path, fs::kSettingsFileCap);
    if (!content) {
        if (content.error().kind() == ErrorKind::NotFound) return std::optional<ConfigFile>();
        return fail(std::move(content.error()));
    }
    auto parsed = parse_config_document(*content);
    if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("Failed to read {}", path.string())));
    return std::optional<ConfigFile>(std::move(*parsed));
}

// Moves past the string that starts at `i` (a basic or literal string, on one
// line or over several); an unclosed string runs to its line's end, or to the
// end of the text when it spans lines.
size_t skip_toml_string(std::string_view text, size_t i) {
    const size_t n = text.size();
    const char quote = text[i];
    const bool basic = quote == '"';
    if (i + 2 < n && text[i + 1] == quote && text[i + 2] == quote) {
        const char close[] = {quote, quote, quote, '\0'};
        size_t at = i + 3;
        for (;;) {
            size_t end = text.find(close, at);
            if (end == std::string_view::npos) return n;
            // An odd run of backslashes before the quotes escapes the first one.
            size_t slashes = 0;
            while (basic && end - slashes > at && text[end - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 1) {
                at = end + 1;
                continue;
            }
            end += 3;
            // Up to two more quotes belong to the content before the close.
            while (end < n && text[end] == quote) ++end;
            return end;
        }
    }
    ++i;
    while (i < n && text[i] != quote && text[i] != '\n') i += (basic && text[i] == '\\') ? 2 : 1;
    return i < n && text[i] == quote ? i + 1 : std::min(i, n);
}

// Within one file, [autonomy] fills what the top level leaves unset.
void fill_in(ConfigFile& c, bool model_fills_openai_model) {
    if (c.autonomy) {
        if (!c.test_cmd && c.autonomy->test_command) c.test_cmd = c.autonomy->test_command;
        if (!c.mode && c.autonomy->mode) c.mode = c.autonomy->mode;
    }
    if (model_fills_openai_model && !c.openai_model && c.model) c.openai_model = c.model;
}

template <typename T>
void take_if_set(std::optional<T>& into, std::optional<T>& from) {
    if (from) into = std::move(from);
}

void merge_workspace(ConfigFile& merged, ConfigFile ws) {
    take_if_set(merged.backend, ws.backend);
    take_if_set(merged.cf_url, ws.cf_url);
    take_if_set(merged.cf_key, ws.cf_key);
    take_if_set(merged.aws_url, ws.aws_url);
    take_if_set(merged.ollama_model, ws.ollama_model);
    take_if_set(merged.ollama_host, ws.ollama_host);
    take_if_set(merged.openai_url, ws.openai_url);
    take_if_set(merged.openai_key, ws.openai_key);
    take_if_set(merged.timeout, ws.timeout);
    take_if_set(merged.max_iterations, ws.max_iterations);
    take_if_set(merged.auto_rollback, ws.auto_rollback);
    take_if_set(merged.commit, ws.commit);
    take_if_set(merged.branch, ws.branch);
    take_if_set(merged.test_cmd, ws.test_cmd);
    take_if_set(merged.mode, ws.mode);
    if (ws.model)
        merged.openai_model = std::move(ws.model);
    else
        take_if_set(merged.openai_model, ws.openai_model);
    // `model` and `autonomy` stay those of config.toml.
}

bool is_plain_basic(std::string_view s) {
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == 0x7F) return false;
        if (c < 0x20 && c != '\t') return false;
    }
    return true;
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    if (is_plain_basic(s)) {
        out += s;
    } else {
        for (unsigned char c : s) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                    else
                        out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

void line(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    if (v) out += fmt::format("{} = {}\n", key, toml_string(*v));
}
void line(std::string& out, std::string_view key, const std::optional<uint64_t>& v) {
    if (v) out += fmt::format("{} = {}\n", key, *v);
}
void line(std::string& out, std::string_view key, const std::optional<bool>& v) {
    if (v) out += fmt::format("{} = {}\n", key, *v ? "true" : "false");
}

}  // namespace

int toml_nesting_depth(std::string_view text) {
    // Outside strings and comments: the open brackets and braces, plus the dots
    // of the key being read, on top of the segments of the last table header.
    // Together they bound how deep the document's tree can go.
    int deepest = 0;
    int brackets = 0;      // open [ and {
    int key_dots = 0;      // dots since the last key or value boundary
    int header_depth = 0;  // segments of the last [table] header
    bool in_header = false;
    bool line_start = true;  // only blanks so far on this line
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_toml_string(text, i);
            line_start = false;
            continue;
        }
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        switch (c) {
            case '.':
                ++key_dots;
                break;
            case '[':
                // A "[" first on a line, outside any value, opens a table header.
                if (brackets == 0 && line_start) {
                    in_header = true;
                    header_depth = 0;
                }
                ++brackets;
                key_dots = 0;
                break;
            case '{':
                ++brackets;
                key_dots = 0;
                break;
            case ']':
                if (brackets > 0) --brackets;
                if (in_header) {
                    // The dots of "[a.b]" or "[[a.b]]" stay counted until the
                    // header closes; its segments then carry over to its keys.
                    if (brackets > 0) break;
                    in_header = false;
                    header_depth = key_dots + 1;
                }
                key_dots = 0;
                break;
            case '}':
                if (brackets > 0) --brackets;
                key_dots = 0;
                break;
            case '=':
            case ',':
            case '\n':
                key_dots = 0;
                break;
            default:
                break;
        }
        if (c == '\n')
            line_start = true;
        else if (c != ' ' && c != '\t' && c != '\r' && !(c == '[' && in_header))
            line_start = false;
        deepest = std::max(deepest, header_depth + brackets + key_dots);
        ++i;
    }
    return deepest;
}

Result<ConfigFile> parse_config_document(std::string_view text) {
    if (!utf8::is_valid(text)) return fail(ErrorKind::InvalidData, "the file is not valid UTF-8 text");
    if (toml_nesting_depth(text) > kMaxTomlNesting)
        return fail(ErrorKind::InvalidData,
                    fmt::format("keys, tables or arrays are nested more than {} levels deep", kMaxTomlNesting));
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The library's description can quote the offending text.
        return fail(ErrorKind::InvalidData,
                    quillstrip::redacted(fmt::format("{} (line {}, column {})", e.description(),
                                                     e.source().begin.line, e.source().begin.column)));
    } catch (...) {
        return fail(ErrorKind::InvalidData, "the file is not valid TOML");
    }
    ConfigFile c;
    BW_TRY(read_string(doc, "backend", c.backend));
    BW_TRY(read_string(doc, "cf_url", c.cf_url));
    BW_TRY(read_string(doc, "cf_key", c.cf_key));
    BW_TRY(read_string(doc, "aws_url", c.aws_url));
    BW_TRY(read_string(doc, "ollama_model", c.ollama_model));
    BW_TRY(read_string(doc, "ollama_host", c.ollama_host));
    BW_TRY(read_string(doc, "openai_url", c.openai_url));
    BW_TRY(read_string(doc, "openai_key", c.openai_key));
    BW_TRY(read_string(doc, "openai_model", c.openai_model));
    BW_TRY(read_string(doc, "model", c.model));
    BW_TRY(read_u64(doc, "timeout", c.timeout));
    BW_TRY(read_u64(doc, "max_iterations", c.max_iterations));
    BW_TRY(read_bool(doc, "auto_rollback", c.auto_rollback));
    BW_TRY(read_bool(doc, "commit", c.commit));
    BW_TRY(read_string(doc, "branch", c.branch));
    BW_TRY(read_string(doc, "test_cmd", c.test_cmd));
    BW_TRY(read_string(doc, "mode", c.mode));
    if (const toml::node* n = doc.get("autonomy")) {
        const toml::table* t = n->as_table();
        if (!t) return fail(wrong_type("autonomy", *n, "a table"));
        AutonomyConfig a;
        BW_TRY(read_string(*t, "test_command", a.test_command));
        BW_TRY(read_string(*t, "mode", a.mode));
        c.autonomy = std::move(a);
    }
    return c;
}

std::string config_to_toml(const ConfigFile& c) {
    std::string out;
    line(out, "backend", c.backend);
    line(out, "cf_url", c.cf_url);
    line(out, "cf_key", c.cf_key);
    line(out, "aws_url", c.aws_url);
    line(out, "ollama_model", c.ollama_model);
    line(out, "ollama_host", c.ollama_host);
    line(out, "openai_url", c.openai_url);
    line(out, "openai_key", c.openai_key);
    line(out, "openai_model", c.openai_model);
    line(out, "model", c.model);
    line(out, "timeout", c.timeout);
    line(out, "max_iterations", c.max_iterations);
    line(out, "auto_rollback", c.auto_rollback);
    line(out, "commit", c.commit);
    line(out, "branch", c.branch);
    line(out, "test_cmd", c.test_cmd);
    line(out, "mode", c.mode);
    if (c.autonomy) {
        out += "\n[autonomy]\n";
        line(out, "test_command", c.autonomy->test_command);
        line(out, "mode", c.autonomy->mode);
    }
    return out;
}

std::optional<stdfs::path> config_file_path() {
    auto dir = platform::roaming_app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "brenwick" / "config.toml";
}

ConfigFile load_merged_config_file(std::string_view workspace, bool trusted, std::vector<Error>* problems) {
    auto note = [&](Error e) {
        if (problems) problems->push_back(std::move(e));
    };
    ConfigFile merged;
    if (auto path = config_file_path()) {
        if (auto user = read_config_file(*path); !user) {
            note(std::move(user.error()));
        } else if (*user) {
            fill_in(**user, true);
            merged = std::move(**user);
        }
    }
    if (!trusted) return merged;
    if (auto ws = read_config_file(stdfs::path(std::string(workspace)) / ".brenwick.toml"); !ws) {
        note(std::move(ws.error()));
    } else if (*ws) {
        fill_in(**ws, false);
        merge_workspace(merged, std::move(**ws));
    }
    return merged;
}

Result<stdfs::path> save_provider_choice(const ProviderChoice& choice) {
    auto path = config_file_path();
    if (!path) return fail("Unable to resolve OS config directory for brenwick/config.toml");
    // A file that is there but does not read keeps the user's other settings
    // (keys, URLs) that a rewrite from an empty record would drop: it is left
    // alone and the save is refused with the reason, never replaced quietly.
    auto existing = read_config_file(*path);
    if (!existing) {
        const Error& why = existing.error();
        const std::string& reason = why.causes().empty() ? why.message() : why.causes().front();
        return fail(ErrorKind::InvalidData,
                    fmt::format("{} was left unchanged because it does not read ({}); fix or remove it and try again",
                                path->string(), reason));
    }
    ConfigFile c = *existing ? std::move(**existing) : ConfigFile{};
    c.backend = choice.backend;
    if (choice.backend == "cloudflare") {
        c.model.reset();
        c.openai_model.reset();
    } else if (choice.backend == "openai") {
        c.openai_url = choice.base_url;
        c.openai_model = choice.model;
        c.model = choice.model;
        if (choice.persist && choice.api_key && !utf8::trim(*choice.api_key).empty())
            c.openai_key = choice.api_key;
        else
            c.openai_key.reset();
    } else if (choice.backend == "ollama") {
        c.ollama_host = choice.base_url;
        c.ollama_model = choice.model;
        c.model.reset();
        c.openai_model.reset();
    }
    std::string content = std::string(kConfigHeader) + "\n" + config_to_toml(c);

    // The file can hold a key: its folder is private and the file is 0600,
    // also when an older file was readable by others.
    if (auto made = fs::create_dirs(path->parent_path(), 0700); !made) return fail(std::move(made.error()));
    stdfs::path target = *path;
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A linked config (a dotfiles checkout, say) is updated where it lives.
        std::error_code ec;
        auto resolved = stdfs::canonical(*path, ec);
        if (!ec) target = resolved;
    }
    if (auto written = fs::atomic_write(target, content, 0600); !written) return fail(std::move(written.error()));
    return *path;
}

}  // namespace brenwick
