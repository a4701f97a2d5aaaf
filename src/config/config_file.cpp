#include "config/config_file.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "config/provider.hpp"
#include "platform/folders.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace {

namespace stdfs = std::filesystem;

// Reads one typed key; false when the key is present with another type.
bool read_string(const toml::table& t, std::string_view key, std::optional<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    const auto* s = n->as_string();
    if (!s) return false;
    out = s->get();
    return true;
}

bool read_u64(const toml::table& t, std::string_view key, std::optional<uint64_t>& out) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    const auto* i = n->as_integer();
    if (!i || i->get() < 0) return false;
    out = static_cast<uint64_t>(i->get());
    return true;
}

bool read_bool(const toml::table& t, std::string_view key, std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (!n) return true;
    const auto* b = n->as_boolean();
    if (!b) return false;
    out = b->get();
    return true;
}

std::optional<ConfigFile> read_config_file(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return std::nullopt;
    auto content = fs::read_regular_file(path, fs::kSettingsFileCap);
    if (!content) return std::nullopt;
    return parse_config_text(*content);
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

std::optional<ConfigFile> parse_config_text(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (...) {
        return std::nullopt;
    }
    ConfigFile c;
    bool ok = read_string(doc, "backend", c.backend) && read_string(doc, "cf_url", c.cf_url) &&
              read_string(doc, "cf_key", c.cf_key) && read_string(doc, "aws_url", c.aws_url) &&
              read_string(doc, "ollama_model", c.ollama_model) && read_string(doc, "ollama_host", c.ollama_host) &&
              read_string(doc, "openai_url", c.openai_url) && read_string(doc, "openai_key", c.openai_key) &&
              read_string(doc, "openai_model", c.openai_model) && read_string(doc, "model", c.model) &&
              read_u64(doc, "timeout", c.timeout) && read_u64(doc, "max_iterations", c.max_iterations) &&
              read_bool(doc, "auto_rollback", c.auto_rollback) && read_bool(doc, "commit", c.commit) &&
              read_string(doc, "branch", c.branch) && read_string(doc, "test_cmd", c.test_cmd) &&
              read_string(doc, "mode", c.mode);
    if (!ok) return std::nullopt;
    if (const toml::node* n = doc.get("autonomy")) {
        const toml::table* t = n->as_table();
        if (!t) return std::nullopt;
        AutonomyConfig a;
        if (!read_string(*t, "test_command", a.test_command) || !read_string(*t, "mode", a.mode)) return std::nullopt;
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

ConfigFile load_merged_config_file(std::string_view workspace, bool trusted) {
    ConfigFile merged;
    if (auto path = config_file_path()) {
        if (auto user = read_config_file(*path)) {
            fill_in(*user, true);
            merged = std::move(*user);
        }
    }
    if (!trusted) return merged;
    if (auto ws = read_config_file(stdfs::path(std::string(workspace)) / ".brenwick.toml")) {
        fill_in(*ws, false);
        merge_workspace(merged, std::move(*ws));
    }
    return merged;
}

Result<stdfs::path> save_provider_choice(const ProviderChoice& choice) {
    auto path = config_file_path();
    if (!path) return fail("Unable to resolve OS config directory for brenwick/config.toml");
    ConfigFile c = read_config_file(*path).value_or(ConfigFile{});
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
