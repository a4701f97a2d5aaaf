#pragma once
// What a failed command's output becomes before the model sees it: secrets
// masked, runtime noise pruned, cut to its last lines behind a one-line
// header, and short bracketed blocks that point at the failing source lines,
// upstream definitions, workspace virtualenvs and the next tools to use; plus
// the crash note for a killed process.
//
// The trace and definition analysis comes from the failure-analysis and
// source-analysis modules; it is passed in as `FailureAnalysis` so this module
// does not depend on them (an unset function contributes nothing). Every
// function is synchronous, keeps no state and never fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace brenwick::tools {

inline constexpr std::size_t kFailedOutputLines = 60;
inline constexpr std::size_t kFailedTestOutputLines = 120;

struct PruneOutcome {
    std::string text;
    std::uint64_t removed = 0;  // noise items removed
};
struct TraceLocations {
    std::string excerpts;             // "--- path (Lines a-b) ---" blocks
    std::vector<std::string> paths;   // distinct source files, in order found
};
struct FailureFrame {
    std::string path;
    std::uint64_t line = 0;
    std::optional<std::string> function;
};
struct DefinitionHit {
    std::string name;
    std::string path;
    std::uint64_t line = 0;
};

struct FailureAnalysis {
    std::function<PruneOutcome(std::string_view text)> prune_noise;
    std::function<TraceLocations(std::string_view text, std::size_t radius,
                                 const std::optional<std::filesystem::path>& root)>
        trace_locations;
    std::function<std::optional<FailureFrame>(std::string_view text, const std::filesystem::path& root)> failure_frame;
    std::function<std::vector<DefinitionHit>(const std::filesystem::path& root, const std::string& path,
                                             std::uint64_t line, const std::string& name)>
        find_definitions;
};

struct EnrichedCommandOutput {
    std::string text;
    std::vector<std::string> frames;
    std::string hints;
    std::uint64_t pruned_lines = 0;
};

// `dropped_before` counts lines a bounded capture already left out ahead of
// `output`; they are reported in the header like lines cut here.
EnrichedCommandOutput enrich_command_output(const std::filesystem::path& workspace, std::string_view output,
                                            std::size_t line_limit, const FailureAnalysis& analysis = {},
                                            std::uint64_t dropped_before = 0);

std::string diagnose_process_crash(std::optional<std::int32_t> exit_code, std::string_view output);

std::vector<std::string> find_workspace_virtualenvs(const std::filesystem::path& workspace);

// The text of a file inside `root` (canonical), at most 10 MiB, valid UTF-8.
Result<std::string> resolve_user_path(const std::filesystem::path& root, std::string_view path);

}  // namespace brenwick::tools
