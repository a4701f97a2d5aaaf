/*
 * Turns raw command output into a shorter text plus hints, and also explains crash exit codes,
 * lists virtualenvs and reads files confined to a root. Masking comes first, and the analysis
 * hooks that read the output get the masked copy. Source frames from the trace and from the
 * failure frame share one list without duplicates, which feeds the closing cue. A source file is
 * read for an excerpt only when the trace supplied none, and that read passes the confinement
 * check.
 */
#include "tools/enrich.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "quillstrip/redact.hpp"
#include "tools/view.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::tools {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMaxReadBytes = 10485760;
// Lines shown on each side of a frame's line. The trace hook receives the same radius, so its
// excerpts can match those built here.
constexpr std::size_t kExcerptRadius = 4;
// Caps the whole localization block; excerpt headers and the blank lines between blocks count
// towards it.
constexpr std::size_t kLocalizationLines = 28;
constexpr std::size_t kMaxDefinitions = 4;
constexpr std::size_t kMaxVirtualenvs = 4;

// `path` written relative to `base` when it lies below it (component-wise).
std::optional<std::string> relative_below(const stdfs::path& path, const stdfs::path& base) {
    // Compares names only and never touches the disk, so ".." and symlinks are not resolved here;
    // a caller that guards access must pass canonical paths. Below /work/app, /work/app/src/a.c
    // gives src/a.c, while /work/application is rejected. A path equal to the base gives an empty
    // string, not none.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    stdfs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return utf8::lossy(rest.string());
}

std::string display_path(const std::string& path, const stdfs::path& root, const std::optional<stdfs::path>& canon) {
    // Tries both spellings of the root, because a workspace reached through a symlink may appear
    // in the output under either one. A path below neither is shown unchanged.
    if (auto rel = relative_below(path, root)) return *rel;
    if (canon)
        if (auto rel = relative_below(path, *canon)) return *rel;
    return path;
}

void add_frame(std::vector<std::string>& frames, std::string display) {
    // An empty name, as display_path gives for the root itself, is no source file and is dropped.
    if (display.empty() || std::find(frames.begin(), frames.end(), display) != frames.end()) return;
    frames.push_back(std::move(display));
}

// Keeps each excerpt block once, in order.
std::string dedupe_blocks(std::string_view excerpts) {
    std::vector<std::string> kept;
    // These views point into the excerpts argument, so they stay valid for the whole call.
    std::vector<std::string_view> block;
    auto close = [&] {
        if (block.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (i) joined.push_back('\n');
            joined += block[i];
        }
        // Blocks are compared after trimming, so a trailing blank line does not make a repeated
        // excerpt look new.
        std::string trimmed(utf8::trim(joined));
        if (!trimmed.empty() && std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.push_back(trimmed);
        block.clear();
    };
    for (std::string_view line : split_text_lines(excerpts)) {
        // A header opens a new block and closes the one before it. Lines ahead of the first header
        // form a block of their own.
        if (line.starts_with("--- ")) close();
        block.push_back(line);
    }
    // The last block has no following header to close it.
    close();
    return text::join(kept, "\n\n");
}

struct CrashNote {
    int code;
    std::string_view note;
};
// These codes follow the shell convention of 128 plus the signal number: 137 is 128 + 9, 139 is
// 128 + 11 and 134 is 128 + 6.
constexpr CrashNote kCrashNotes[] = {
    {137,
     "\n\n[Torvane BlackBox RCA]: Process terminated with Exit Code 137 (SIGKILL / OOMKilled). Suspected memory "
     "surge, unbounded buffer growth, or external watchdog kill. Inspect allocations and container RSS headroom."},
    {139,
     "\n\n[Torvane BlackBox RCA]: Process terminated with Exit Code 139 (SIGSEGV / Segmentation Fault). Invalid "
     "memory dereference or out-of-bounds pointer access detected."},
    {134,
     "\n\n[Torvane BlackBox RCA]: Process terminated with Exit Code 134 (SIGABRT). Runtime assertion failed, panic "
     "abort, or heap corruption triggered."},
};
constexpr std::string_view kAllocationNote =
    "\n\n[Torvane BlackBox RCA]: OS allocation failure detected (`Cannot allocate memory`). Inspect memory velocity "
    "and heap bounds.";

}  // namespace

EnrichedCommandOutput enrich_command_output(const stdfs::path& workspace, std::string_view output,
                                            std::size_t line_limit, const FailureAnalysis& analysis,
                                            std::uint64_t dropped_before) {
    EnrichedCommandOutput result;
    const std::string redacted = quillstrip::redacted(output);
    // Without a prune hook the masked text passes through with nothing counted as removed.
    PruneOutcome pruned = analysis.prune_noise ? analysis.prune_noise(redacted) : PruneOutcome{redacted, 0};

    std::vector<std::string_view> lines = split_text_lines(pruned.text);
    if (lines.size() > line_limit || dropped_before > 0) {
        // With 100 lines, a limit of 60, 3 items pruned and 10 lines dropped earlier, cut is 40,
        // the last 60 lines stay and the header reports 53. When only dropped_before brings us
        // here, cut is 0 and every line stays.
        std::size_t cut = lines.size() > line_limit ? lines.size() - line_limit : 0;
        result.pruned_lines = pruned.removed + cut + dropped_before;
        std::string kept;
        for (std::size_t i = cut; i < lines.size(); ++i) {
            if (i > cut) kept.push_back('\n');
            kept += lines[i];
        }
        result.text = fmt::format("[...{} lines pruned by Vestrel...]\n{}", result.pruned_lines, kept);
    } else if (pruned.removed > 0) {
        result.pruned_lines = pruned.removed;
        result.text = fmt::format("[Vestrel pruned {} framework frame(s)]\n{}", pruned.removed, pruned.text);
    } else {
        result.text = pruned.text;
    }

    std::optional<stdfs::path> canon;
    {
        std::error_code ec;
        // A workspace that cannot be resolved leaves canon empty. That only turns off the source
        // excerpt below; the rest of the result is still built.
        stdfs::path c = stdfs::canonical(workspace, ec);
        if (!ec) canon = c;
    }

    std::string excerpts;
    if (analysis.trace_locations) {
        // Searches the full masked output and not the shortened text, so a location in the lines
        // cut above is still found.
        TraceLocations found = analysis.trace_locations(redacted, kExcerptRadius, canon);
        excerpts = std::move(found.excerpts);
        for (const auto& p : found.paths) add_frame(result.frames, display_path(p, workspace, canon));
    }

    std::vector<std::string> definitions;
    if (analysis.failure_frame) {
        if (auto frame = analysis.failure_frame(redacted, workspace)) {
            std::string shown = display_path(frame->path, workspace, canon);
            add_frame(result.frames, shown);
            if (utf8::trim(excerpts).empty() && canon) {
                // The frame's path was taken from command output and may point anywhere, so it is
                // read only through the confinement check. A refusal or read error just means no
                // excerpt.
                if (auto content = resolve_user_path(*canon, frame->path)) {
                    std::vector<std::string_view> file_lines = split_text_lines(*content);
                    std::uint64_t q = file_lines.size();
                    std::uint64_t p = frame->line;
                    std::uint64_t end = std::min(q, p + kExcerptRadius);
                    std::uint64_t start = p < 5 ? 0 : p - 5;
                    if (start < end) {
                        // These lines come from disk and have not passed the masking at the top,
                        // so each one is masked as it is added.
                        excerpts += fmt::format("--- {} (Lines {}-{}) ---\n", shown, start + 1, end);
                        for (std::uint64_t i = start; i < end; ++i)
                            excerpts += fmt::format("{} | {}\n", i + 1, quillstrip::redacted(file_lines[i]));
                    }
                }
            }
            if (frame->function && analysis.find_definitions) {
                // Hits are used in the order the hook returns them, so the cap keeps its first
                // four.
                auto hits = analysis.find_definitions(workspace, frame->path, frame->line, *frame->function);
                for (std::size_t i = 0; i < hits.size() && i < kMaxDefinitions; ++i)
                    definitions.push_back(fmt::format("  -> {}:{} ({})", hits[i].path, hits[i].line, hits[i].name));
            }
        }
    }

    // Duplicates go before the line cap is applied, so repeated blocks cannot use up the space of
    // distinct ones.
    std::string blocks = dedupe_blocks(excerpts);
    std::string_view trimmed = utf8::trim(blocks);
    if (!trimmed.empty()) {
        std::vector<std::string_view> block_lines = split_text_lines(trimmed);
        if (block_lines.size() > kLocalizationLines) block_lines.resize(kLocalizationLines);
        result.hints += "\n\n[Vestrel Fault Localization]:\n";
        for (std::size_t i = 0; i < block_lines.size(); ++i) {
            if (i) result.hints.push_back('\n');
            result.hints += block_lines[i];
        }
    }
    if (!definitions.empty())
        result.hints += "\n[Vestrel Cross-File Upstream Definitions]:\n" + text::join(definitions, "\n");
    // Lower-cased once so the phrases match in any case. The last is pip's refusal to install into
    // a Python managed by the system. The hint appears only if a virtualenv is found.
    std::string lower = text::ascii_lower(redacted);
    if (text::contains(lower, "no module named") || text::contains(lower, "cannot find module") ||
        text::contains(lower, "externally-managed-environment")) {
        auto envs = find_workspace_virtualenvs(workspace);
        if (!envs.empty())
            result.hints += fmt::format(
                "\n[Vestrel Environment Hint]: Workspace Python virtualenv(s) found: {}. Run or inspect packages "
                "using one of these interpreters instead of global python/pip.",
                text::join(envs, ", "));
    }
    if (!result.frames.empty())
        result.hints += fmt::format(
            "\n[Vestrel Action Cue]: Pinpointed source frame(s): {} | Inspect with `view_file` or `search_code` if "
            "wider context is needed, check impact with `scan_blast_radius`, and apply a surgical `apply_patch` "
            "(avoid blind full-file `write_file` overwrites).",
            text::join(result.frames, ", "));
    return result;
}

std::string diagnose_process_crash(std::optional<std::int32_t> exit_code, std::string_view output) {
    // A known exit code wins over the text: 137 gets its own note even if the output mentions
    // memory, while exit code 1 or no code falls through to the phrase check. The result is empty
    // when neither applies.
    if (exit_code)
        for (const auto& n : kCrashNotes)
            if (n.code == *exit_code) return std::string(n.note);
    if (text::contains(output, "Cannot allocate memory")) return std::string(kAllocationNote);
    return {};
}

std::vector<std::string> find_workspace_virtualenvs(const stdfs::path& workspace) {
    std::vector<std::string> found;
    std::error_code ec;
    stdfs::directory_iterator it(workspace, ec);
    // An unreadable workspace gives an empty list; an error later in the scan keeps what was found
    // so far.
    if (ec) return found;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (!stdfs::is_directory(it->path(), sec)) continue;
        std::string name = it->path().filename().string();
        // The name ends up in hint text, so a directory whose name is not UTF-8 is left out.
        if (!utf8::is_valid(name)) continue;
        std::string lower = text::ascii_lower(name);
        bool candidate = lower == "env" || lower == "venv" || lower == ".venv" || lower.ends_with("_venv") ||
                         lower.ends_with("-venv");
        if (!candidate) {
            // A directory with any other name, say py311, still qualifies through pyvenv.cfg, the
            // marker file that Python's venv writes.
            stdfs::path cfg = it->path() / "pyvenv.cfg";
            candidate = stdfs::exists(cfg, sec) && !stdfs::is_directory(cfg, sec);
        }
        if (!candidate) continue;
        // The first interpreter present wins, giving one entry per environment. A candidate
        // directory without an interpreter is not listed.
        for (std::string_view interp : {"bin/python3", "bin/python", "Scripts/python.exe"}) {
            stdfs::path p = it->path() / interp;
            if (stdfs::exists(p, sec) && !stdfs::is_directory(p, sec)) {
                found.push_back(fmt::format("{}/{}", name, interp));
                break;
            }
        }
    }
    // Directory order is unspecified, so sorting must come before the cap for the same four to be
    // reported each time.
    std::sort(found.begin(), found.end());
    if (found.size() > kMaxVirtualenvs) found.resize(kMaxVirtualenvs);
    return found;
}

Result<std::string> resolve_user_path(const stdfs::path& root, std::string_view path_text) {
    // System calls end a path at the first null byte, so the file opened could differ from the
    // text given.
    if (path_text.find('\0') != std::string_view::npos) return fail(ErrorKind::InvalidData, "Path contains null byte");
    stdfs::path given{std::string(path_text)};
    // An absolute path is accepted as long as it lands inside the root.
    stdfs::path full = given.is_absolute() ? given : root / given;
    std::error_code ec;
    auto outside = [&] { return fail(ErrorKind::Refused, fmt::format("Path '{}' is outside the workspace", path_text)); };
    if (stdfs::exists(full, ec)) {
        // Canonicalizing follows symlinks, so a link inside the workspace that leads out of it is
        // refused. The root must be canonical too, or files inside it would fail the comparison.
        stdfs::path c = stdfs::canonical(full, ec);
        if (ec) return fail(os_error(fmt::format("Failed to resolve '{}'", path_text), ec.value()));
        if (!relative_below(c, root)) return outside();
    } else {
        // A missing file cannot be canonicalized, so its nearest existing ancestor is checked
        // instead. This separates a refusal from a plain read error, which file_size reports
        // further down.
        stdfs::path ancestor = full.parent_path();
        while (!ancestor.empty() && !stdfs::exists(ancestor, ec)) ancestor = ancestor.parent_path();
        stdfs::path c = stdfs::canonical(ancestor.empty() ? stdfs::path("/") : ancestor, ec);
        if (ec || !relative_below(c, root)) return outside();
        if (!given.is_absolute()) {
            // Counts how deep the path is at each part: "a/../b" goes 1, 0, 1 and passes, while
            // "a/../../b" goes 1, 0, -1 and is refused.
            long depth = 0;
            for (const auto& part : given) {
                if (part == "..") {
                    if (--depth < 0) return outside();
                } else if (part != "." && !part.empty()) {
                    ++depth;
                }
            }
        }
    }
    // Comes after the confinement check, so a directory outside the root is reported as outside.
    if (stdfs::is_directory(full, ec)) return fail(ErrorKind::InvalidData, fmt::format("'{}' is a directory", path_text));
    auto size = stdfs::file_size(full, ec);
    if (ec) return fail(os_error(fmt::format("Failed to read '{}'", path_text), ec.value()));
    // Checked ahead of the read so the message can name the size; the read still gets the same
    // limit in case the file grows in between.
    if (size > kMaxReadBytes)
        return fail(ErrorKind::InvalidData,
                    fmt::format("File '{}' exceeds 10MB size limit ({} bytes)", path_text, size));
    BW_ASSIGN_OR_RETURN(std::string content, fs::read_regular_file(full, kMaxReadBytes));
    if (!utf8::is_valid(content)) return fail(ErrorKind::InvalidData, fmt::format("File '{}' is not valid UTF-8", path_text));
    return content;
}

}  // namespace brenwick::tools
