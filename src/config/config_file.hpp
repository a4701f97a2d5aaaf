#pragma once
// config.toml (per user) and .brenwick.toml (per workspace, trusted only):
// one format, read whole or not at all, merged into one ConfigFile that is
// the lowest layer of the run's settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brenwick {

struct ProviderChoice;

// The [autonomy] table.
struct AutonomyConfig {
    std::optional<std::string> test_command;
    std::optional<std::string> mode;
    bool operator==(const AutonomyConfig&) const = default;
};

// Every key is optional; an absent key is "not set". Declaration order is
// the order keys are written in.
struct ConfigFile {
    std::optional<std::string> backend;
    std::optional<std::string> cf_url;
    std::optional<std::string> cf_key;
    std::optional<std::string> aws_url;
    std::optional<std::string> ollama_model;
    std::optional<std::string> ollama_host;
    std::optional<std::string> openai_url;
    std::optional<std::string> openai_key;
    std::optional<std::string> openai_model;
    std::optional<std::string> model;
    std::optional<uint64_t> timeout;
    std::optional<uint64_t> max_iterations;
    std::optional<bool> auto_rollback;
    std::optional<bool> commit;
    std::optional<std::string> branch;
    std::optional<std::string> test_cmd;
    std::optional<std::string> mode;
    std::optional<AutonomyConfig> autonomy;
    bool operator==(const ConfigFile&) const = default;
};

// The header line every save writes first.
inline constexpr std::string_view kConfigHeader = "# Brenwick CLI Configuration (auto-managed by `brenwick setup`)";

// <per-user configuration folder>/brenwick/config.toml, or nothing when that
// folder cannot be worked out. Creates nothing.
std::optional<std::filesystem::path> config_file_path();

// config.toml, with the workspace's .brenwick.toml over it only when
// `trusted`. Never fails: an unusable file counts as absent, and why it was
// unusable (not a regular file, too large, not TOML, too deeply nested, a key
// of the wrong type) is added to `problems` when given, naming the file.
// Messages that quote the file's content are redacted.
ConfigFile load_merged_config_file(std::string_view workspace, bool trusted, std::vector<Error>* problems = nullptr);

// Writes the choice into config.toml (mode 0600, replaced through a temporary
// file) and returns the path written.
Result<std::filesystem::path> save_provider_choice(const ProviderChoice& choice);

// The document's keys, or why it is unusable: not UTF-8, nested deeper than
// the TOML reader may safely go, not TOML, or a value of the wrong type. No
// fill-in.
Result<ConfigFile> parse_config_document(std::string_view text);

// How deep the text's keys, tables, arrays and inline tables nest, by a
// linear scan that understands strings and comments (a dotted key counts one
// level per segment, on top of its table header). Used to refuse texts that
// would exhaust the TOML reader's stack.
int toml_nesting_depth(std::string_view text);

// The TOML text of a record: set keys in declaration order, then the
// [autonomy] table when present.
std::string config_to_toml(const ConfigFile& config);

}  // namespace brenwick
