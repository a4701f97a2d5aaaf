#pragma once
// The file list every blast-radius scan works on, and the small path helpers
// the scans share.
//
// `collect_source_files` walks a workspace depth-first and returns its source
// files sorted: it honours the workspace ignore rules, never enters hidden or
// system folders, never lists secret files and never leaves the workspace
// through a link. It never fails; whatever cannot be read is skipped.
//
// The list of each workspace (up to a few, keyed by the path as given) is
// kept between calls in one process-wide index behind its own lock, so the
// edit guard, the source-frame cue and the end-of-turn impact share it: a
// call stats the walked folders (and the listed files' sizes, and the
// ignore file) and lists again only what changed, whoever changed it, and
// answers as a fresh walk would. A walk that reached the file limit or was
// stopped is not kept; the next call walks afresh.
//
// Cancellation is per run: every scan takes the stop token of its own run and
// returns what it has when the token is triggered. There is no process-wide
// flag, so an interrupted scan never silently disables the next one.
//
// Thread-safety: all functions may run on any thread; apart from the kept
// lists they are pure but for reading the file system.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::blast {

namespace stdfs = std::filesystem;

// Limits of one walk.
inline constexpr size_t kMaxCollectedFiles = 2000;
inline constexpr uint64_t kMaxSourceFileBytes = 1'000'000;

// Lower-cased extensions of the files the scans read.
bool is_source_extension(std::string_view lower_extension);

// The extension of a file name (after its last '.'; none when the name has
// no '.' or its only '.' is the first character), lower-cased; "" for none.
std::string lower_file_extension(std::string_view file_name);

// Sorted (component by component) source files below `workspace`, each the
// workspace path as given joined with the file's relative components. At
// most kMaxCollectedFiles; a stopped walk returns what it found, sorted.
std::vector<stdfs::path> collect_source_files(const stdfs::path& workspace, std::stop_token stop = {});

// The root as a scan compares it: canonical when possible (the root itself
// otherwise), without a verbatim prefix.
stdfs::path canonical_scan_root(const stdfs::path& root);

// The path as every report shows it: relative to `root` (or, failing that,
// to `canonical_root`), "/"-separated, without a leading "./"; the path
// itself when it lies under neither.
std::string relative_display_path(const stdfs::path& root, const stdfs::path& canonical_root, const stdfs::path& path);

// Order key of symbol discovery: 0 ordinary sources, 1 platform runner,
// generated and C/C++ files, 2 tests.
int source_file_rank(const stdfs::path& path);

// False for credential and secret files, which no scan reads or reports.
bool is_scannable_path(const stdfs::path& path);

// `path` without the leading components of `prefix` (empty names and inner
// "." ignored); none when `prefix` is not a component prefix of `path`.
std::optional<stdfs::path> strip_component_prefix(const stdfs::path& path, const stdfs::path& prefix);

// The path as text (invalid UTF-8 replaced).
std::string path_text(const stdfs::path& path);

}  // namespace brenwick::blast
