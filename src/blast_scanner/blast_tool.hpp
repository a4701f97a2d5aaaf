#pragma once
// The blast-radius report behind the `scan_blast_radius` tool, the `blast`
// command and `/blast`, and the blast score of the trajectory simulation.
//
// A target is a file (relative to the root, a file name, or a full path), a
// symbol, a qualified symbol ("Class.method", "path::name"), or nothing (the
// repository's most coupled symbols). The scans read the workspace, never
// write, and never fail: an unreadable workspace gives an empty report.
//
// Cancellation is per run: each call takes the stop token of its own run and
// returns what it has when it is stopped; nothing is left behind that could
// stop a later scan. Reads run on all cores (see set_scan_threads).
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "blast_scanner/report.hpp"
#include "util/json.hpp"

namespace brenwick::blast {

namespace stdfs = std::filesystem;

inline constexpr size_t kFileTargetSymbols = 25;
inline constexpr size_t kRepositoryCandidates = 20;

// Trimmed; "", "." and "./" mean no target; leading "./" removed.
std::optional<std::string> normalise_blast_target(std::optional<std::string_view> target);

BlastReport scan_blast_radius_for_target(const stdfs::path& root, std::optional<std::string_view> target,
                                         std::stop_token stop = {});

// A score in [0, 1]: from the top symbol of `symbol`, else of the first
// discovered symbol of `target_file`; 0.1 when nothing measurable is found.
double blast_radius_score(const stdfs::path& root, std::optional<std::string_view> symbol,
                          std::optional<std::string_view> target_file, std::stop_token stop = {});
double blast_score_of(const SymbolImpact& impact);

// The `scan_blast_radius` tool: arguments {"symbol"?: string, "path"?: string}
// against the session workspace. The result is the report as pretty JSON, or
// the path guard's refusal text unchanged. The dispatcher's common output
// step (redaction, output cap) applies afterwards.
std::string scan_blast_radius_tool(const json::Json& args, const stdfs::path& workspace_root,
                                   std::stop_token stop = {});

}  // namespace brenwick::blast
