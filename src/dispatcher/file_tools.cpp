// view_file, write_file and apply_patch. Every path goes through the
// workspace path guard (which also judges the file a link leads to); every
// write goes through the one atomic write, which keeps an existing file's
// mode and never writes through a link, after the open checkpoints have
// taken their copy of the file.
#include <fmt/format.h>

#include <algorithm>

#include "blast_scanner/coupling.hpp"
#include "blast_scanner/edit_guard.hpp"
#include "dispatcher/arms.hpp"
#include "dispatcher/syntax_check.hpp"
#include "kernel/suite_weakening.hpp"
#include "patch_engine/patch_args.hpp"
#include "quillstrip/redact.hpp"
#include "security/approval.hpp"
#include "security/content_policy.hpp"
#include "security/path_policy.hpp"
#include "tool_contract/edit_guard.hpp"
#include "tool_contract/markers.hpp"
#include "tools/edit_apply.hpp"
#include "tools/view.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "verifier/scope_gate.hpp"

namespace brenwick::dispatcher {
namespace {

namespace stdfs = std::filesystem;

// view_file reads at most this much of a file.
constexpr std::size_t kViewFileCap = 16u << 20;
// write_file and apply_patch read an existing file up to this size.
constexpr std::size_t kEditFileCap = fs::kSourceFileCap;

// Compared with end - start, so a request of up to 24 lines counts as narrow: 10 to 33 differs by
// 23 and is widened, 10 to 34 is not.
constexpr std::size_t kNarrowRequest = 24;
// Lines shown on each side of the midpoint, which makes a widened window at most 18 + 1 + 18 = 37
// lines and keeps it under kMaxShownLines.
constexpr std::size_t kHalfWindow = 18;
// The hint for the next slice in view_file_arm spells out 101 and 200, which follow from this
// value, so change them together.
constexpr std::size_t kMaxShownLines = 100;

// lexically_relative compares text only, so the root has to be canonical like the resolved path.
// With a root /link that leads to /srv/app, the file /srv/app/src/a.cpp gives src/a.cpp, while the
// raw root would give ../srv/app/src/a.cpp. If the root cannot be canonicalised, it is used as
// given.
std::string relative_to_root(const stdfs::path& resolved, const stdfs::path& root) {
    std::error_code ec;
    stdfs::path canon_root = stdfs::weakly_canonical(root, ec);
    if (ec) canon_root = root;
    return resolved.lexically_relative(canon_root).generic_string();
}

// Judges both the path as the caller spelled it and the place it resolves to, so a link or a
// roundabout spelling that ends at a critical file still counts.
bool is_critical(std::string_view path_text, const stdfs::path& resolved, const stdfs::path& root) {
    return security::is_critical_project_file(path_text) ||
           security::is_critical_project_file(relative_to_root(resolved, root));
}

// Renders the findings as a bracketed, quoted list: none gives [], and a finding a"b gives
// ["a\"b"]. Only quotes and backslashes are escaped.
std::string findings_list(const std::vector<std::string>& findings) {
    std::string out = "[";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : findings[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The downstream-caller note an edit appends to its result ("" when the
// change touches no widely used symbol).
std::string blast_guard_note(const stdfs::path& root, const stdfs::path& target, const blast::ChangedLines& change,
                             std::stop_token stop) {
    std::error_code ec;
    stdfs::path canon_root = stdfs::weakly_canonical(root, ec);
    if (ec) canon_root = root;
    return blast::format_blast_guard_note(blast::scan_blast_radius_for_symbols(canon_root, target, change, stop));
}

// Python sources outside the tests must not leave names unbound.
bool scope_gated(std::string_view path) {
    return verifier::is_scope_gated_path(path) && !tools::is_test_source_path(path);
}

// The size of the regular file `p` leads to (links followed), or none.
std::optional<std::uint64_t> existing_size(const stdfs::path& p) {
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// Whether anything, a dangling link included, is at `p`.
bool exists_at(const stdfs::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself. Plain status would follow it and report a dangling
    // link as not found.
    return stdfs::exists(stdfs::symlink_status(p, ec));
}

}  // namespace

// ---- view_file -----------------------------------------------------------------

ArmOutput view_file_arm(const ArmInput& in) {
    const std::string path = json::string_member(in.args, "path").value_or("");
    std::uint64_t start = json::count_member(in.args, "start_line").value_or(1);
    // Line numbers are one-based, so 0 is read as 1; this also keeps start - 1 below from wrapping
    // around. An end of 0, or none given, means the end of the file.
    if (start == 0) start = 1;
    std::uint64_t end = json::count_member(in.args, "end_line").value_or(0);
    const bool outline = json::true_member(in.args, "outline");

    bool dotenv = false;
    auto resolved = security::resolve_guarded_path(path, in.ctx.workspace_root);
    stdfs::path location;
    if (resolved) {
        location = *resolved;
    } else {
        // Tried only after the ordinary guard has refused the path. If this is not an existing
        // regular dotenv file either, the caller gets the guard's own error, not one about dotenv
        // files.
        auto env = security::resolve_dotenv_path(path, in.ctx.workspace_root);
        std::error_code ec;
        if (!env || !stdfs::is_regular_file(*env, ec)) return ArmOutput::normal(resolved.error());
        location = *env;
        dotenv = true;
    }
    tools::ViewFileRead read;
    read.cap = kViewFileCap;
    // The precheck can refuse outright, or leave the text it has already read in read.content,
    // which is then used instead of reading the file a second time.
    if (auto refusal = tools::precheck_view_file(location, path, &read)) return ArmOutput::normal(std::move(*refusal));
    Result<std::string> content =
        read.content ? Result<std::string>(std::move(*read.content)) : fs::read_regular_file(location, kViewFileCap);
    if (!content) {
        // The size is asked for only after a failed read, to tell a file over the cap from other
        // errors and give advice that fits.
        if (auto size = existing_size(location); size && *size > kViewFileCap)
            return ArmOutput::normal(fmt::format(
                "error: '{}' is too large for view_file ({} bytes; at most {} bytes are read). Use search_code, "
                "or run_command with `head`, `tail` or `sed -n` to read part of it.",
                path, *size, kViewFileCap));
        return ArmOutput::normal(fmt::format("error reading file {}: {}", path, content.error().message()));
    }
    if (!utf8::is_valid(*content))
        return ArmOutput::normal(
            fmt::format("error: '{}' contains non-UTF-8 binary data and cannot be read with view_file.", path));
    // The whole text is masked before anything is cut from it, so the outline, the line count and
    // the numbered lines all come from the masked text. Dotenv files reached through the fallback
    // get their own masking.
    const std::string masked = dotenv ? security::redact_dotenv_text(*content) : quillstrip::redacted(*content);
    // An outline covers the whole file; start_line and end_line are ignored.
    if (outline) return ArmOutput::normal(tools::render_file_outline(masked, path));

    std::vector<std::string_view> lines = text::split_lines(masked);
    const std::uint64_t total = lines.size();
    if (total == 0) return ArmOutput::normal(fmt::format("File '{}' is empty (0 lines).", path));
    if (start - 1 >= total)
        return ArmOutput::normal(fmt::format(
            "File '{}' has only {} lines (requested start_line {} is out of range).", path, total, start));

    std::uint64_t first = start - 1;
    std::uint64_t last = 0;
    bool widened = false;
    // A reversed range also counts as narrow and is centred between its two ends. Asking for 100
    // to 104 of 500 lines gives mid = 102, a = 84 and b = 120, so first = 83, last = 120 and 37
    // lines are shown. Asking for 200 to 1 shows 82 to 118.
    if (end != 0 && (end < start || end - start < kNarrowRequest)) {
        std::uint64_t mid = (start + end) / 2;
        std::uint64_t a = std::max<std::uint64_t>(mid < kHalfWindow ? 0 : mid - kHalfWindow, 1);
        std::uint64_t b = std::min<std::uint64_t>(total, mid + kHalfWindow);
        if (a < start || b > end) {
            widened = true;
            first = a - 1;
            last = b;
        }
    }
    if (!widened) last = end == 0 ? total : std::min<std::uint64_t>(total, std::max(start, end));
    const std::uint64_t shown_end = std::min<std::uint64_t>(last, first + kMaxShownLines);
    // These views point into masked, which must stay alive and unchanged until the body has been
    // joined.
    std::vector<std::string_view> window(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                         lines.begin() + static_cast<std::ptrdiff_t>(shown_end));
    std::string body = text::join(number_lines(window, first), "\n");
    if (widened)
        body = fmt::format("[Auto-Padding: Expanded narrow request to lines {}-{} for function scope visibility]\n{}",
                           first + 1, shown_end, body);
    if (last > first + kMaxShownLines)
        body += fmt::format(
            "\n[Vestrel Token Surgery: Truncated to {} lines (lines {}-{} of {} total). Specify 'start_line': {}, "
            "'end_line': {} to inspect next slice.]",
            shown_end - first, first + 1, shown_end, total, first + 101, std::min<std::uint64_t>(total, first + 200));
    if (dotenv)
        body += "\n[Vestrel Env Privacy Guard: '.env' secret values redacted locally; variable names preserved for "
                "diagnostics.]";
    return ArmOutput::normal(std::move(body));
}

// ---- write_file ----------------------------------------------------------------

ArmOutput write_file_arm(const ArmInput& in) {
    const ToolCallContext& ctx = in.ctx;
    const std::string path = json::string_member(in.args, "path").value_or("");
    const std::string content = json::string_member(in.args, "content").value_or("");
    // Trimming serves only this test for a blank path; the path is used further on exactly as
    // given.
    if (utf8::trim(path).empty())
        return ArmOutput::normal("error: 'path' argument is required for write_file");
    auto resolved = security::resolve_guarded_write_path(path, ctx.workspace_root);
    if (!resolved) return ArmOutput::normal(resolved.error());
    const stdfs::path& target = *resolved;

    // A write meant as "create" must not replace an existing file's content.
    if (in.call.create_only)
        if (auto refusal = create_only_refusal(path, existing_size(target))) return ArmOutput::normal(*refusal);

    if (auto hit = security::detect_prohibited_content_pair(path, content))
        return ArmOutput::final(security::content_write_refusal(*hit));
    const std::size_t n = count_text_lines(content);
    // Returning here keeps a preview from ever prompting the user for approval.
    if (ctx.dry_run)
        return ArmOutput::final(fmt::format(
            "[DRY-RUN] write_file previewed for '{}' ({} lines). Disk was not modified.", path, n));
    if (is_critical(path, target, ctx.workspace_root) &&
        !security::confirm_modification_if_tty(path, "create/write", content, ctx.interactive_approval))
        return ArmOutput::final(markers::critical_write_denied(path));

    // Recorded before the write, since afterwards something would be at the target in any case.
    // The caller note below depends on it.
    const bool existed = exists_at(target);
    if (existed) {
        auto old = fs::read_regular_file(target, kEditFileCap);
        if (old && utf8::is_valid(*old)) {
            kernel::TestWeakeningReport report = kernel::detect_test_weakening(*old, content, path);
            if (!report.passed)
                return ArmOutput::final(fmt::format(
                    "Security Gate: Overwrite rejected by Quillstrip Anti-Hacking Sentinel.\nReason: Detected attempt "
                    "to tamper with test invariants, strip assertions, or inject bypasses ({}).\nAutonomous agents "
                    "must fix the underlying implementation defect without removing test assertions or skipping "
                    "tests.",
                    findings_list(report.violations)));
        }
    }

    if (scope_gated(path)) {
        // The complete new content is judged here, so one unbound name is enough to refuse the
        // write. apply_patch_arm instead refuses only findings that its edit introduces. The
        // message names just the first finding.
        std::vector<verifier::ScopeFinding> findings = verifier::scan_python_scope(content);
        if (!findings.empty()) return ArmOutput::normal(verifier::write_scope_refusal(path, findings.front()));
    }

    // Runs on the content while the target is still untouched, which is what lets the failure text
    // say that the file was not written. No rollback is needed here, unlike in apply_patch_arm,
    // which checks after writing.
    tools::SyntaxVerdict verdict =
        verify_written_file_syntax(path, target, content, ctx.stop, ctx.syntax_checker_limit);
    if (const auto* failed = std::get_if<tools::verdict::Failed>(&verdict))
        return ArmOutput::normal(fmt::format(
            "error: write_file rejected \u2014 [SYNTAX VERIFICATION FAILED ({})]:\n{}\nFile '{}' was not written or "
            "modified.\n[Instruction: Fix this syntax error and retry `write_file`.]",
            failed->validator, failed->message, path));

    // Left until the checks have passed, so that a refused write leaves no empty directories
    // behind.
    if (stdfs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        if (!stdfs::is_directory(parent, ec)) {
            if (auto made = fs::create_dirs(parent); !made)
                return ArmOutput::normal(
                    fmt::format("error creating directories for {}: {}", path, made.error().message()));
        }
    }
    // Worked out while the target still holds its old text. A new file gets no note.
    std::string note =
        existed ? blast_guard_note(ctx.workspace_root, target, blast::ChangedLines::other_text(content), ctx.stop)
                : std::string();
    if (ctx.checkpoints) ctx.checkpoints->before_write(target);
    if (auto written = fs::atomic_write(target, content); !written)
        return ArmOutput::normal(fmt::format("error writing file {}: {}", path, written.error().message()));
    // The cap leaves one byte of room beyond the expected size, so that a file of the right length
    // fits and one with an extra byte can still be read and found to differ.
    auto back = fs::read_regular_file(target, std::max<std::size_t>(content.size() + 1, 1));
    if (!back) return ArmOutput::normal(fmt::format("error verifying written file {}: {}", path, back.error().message()));
    if (*back != content)
        return ArmOutput::normal(
            fmt::format("error verifying written file {}: read-back verification mismatch", path));
    // Reached only once the read-back matches, so refused, previewed and failed writes are not
    // counted.
    ctx.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.files_created; });
    return ArmOutput::normal(fmt::format("file written successfully: {} ({} lines created){}{}", path, n,
                                         tools::format_syntax_verdict(verdict), note));
}

// ---- apply_patch ---------------------------------------------------------------

namespace {

// Here i is the one-based number of the failing hunk and n the number of hunks. A lone edit gets a
// plain message; with more, the text names the hunk and says that nothing was written, which holds
// because the caller writes only after all hunks have matched.
std::string match_failure_text(const EditMatchError& error, std::size_t i, std::size_t n, std::string_view path,
                               std::string_view working, std::string_view original) {
    std::vector<std::string> lines;
    for (std::size_t l : error.match_lines) lines.push_back(std::to_string(l));
    const std::string line_list = text::join(lines, ", ");
    switch (error.kind) {
        case EditMatchError::Kind::EmptyOriginal:
            if (n == 1)
                return fmt::format(
                    "error: Empty `original` target in apply_patch for {}. Provide non-empty existing lines to "
                    "replace (or use `write_file` for full-file creation/replacement).",
                    path);
            return fmt::format(
                "error: Multi-hunk apply_patch failed at hunk #{}/{} in {} (atomic rollback: 0 changes written to "
                "disk). Empty `original` target is not allowed; provide non-empty context lines.",
                i, n, path);
        case EditMatchError::Kind::NotFound: {
            std::string excerpt = tools::excerpt_around_target(working, original);
            if (n == 1)
                return fmt::format(
                    "error: Target content not found in {}. Ensure exact indentation and matching context.\nCurrent "
                    "lines on disk:\n{}\n[Instruction: Call `view_file` on '{}' if you need more lines before "
                    "retrying `apply_patch`.]",
                    path, excerpt, path);
            return fmt::format(
                "error: Multi-hunk apply_patch failed at hunk #{}/{} in {} (atomic rollback: 0 changes written to "
                "disk). Target content not found.\nCurrent lines on disk:\n{}\n[Instruction: Call `view_file` on "
                "'{}' if you need exact lines before retrying `apply_patch`.]",
                i, n, path, excerpt, path);
        }
        case EditMatchError::Kind::Ambiguous:
            if (n == 1)
                return fmt::format(
                    "error: Ambiguous patch target in {}: `original` matched {} locations (lines {}). Include more "
                    "surrounding context lines to uniquely identify the target before retrying `apply_patch`.",
                    path, error.match_count, line_list);
            return fmt::format(
                "error: Multi-hunk apply_patch failed at hunk #{}/{} in {} (atomic rollback: 0 changes written to "
                "disk). Ambiguous `original` target matched {} locations (lines {}). Include more surrounding "
                "context lines to uniquely identify this hunk.",
                i, n, path, error.match_count, line_list);
    }
    // Every case above returns, so this is reached only by a kind that has no case.
    return "error: apply_patch failed";
}

// Writes `text` and reads it back; an error text or none.
std::optional<std::string> write_and_verify(const stdfs::path& target, std::string_view path, std::string_view text) {
    if (auto written = fs::atomic_write(target, text); !written)
        return fmt::format("error writing file {}: {}", path, written.error().message());
    auto back = fs::read_regular_file(target, text.size() + 1);
    if (!back) return fmt::format("error verifying patched file {}: {}", path, back.error().message());
    if (*back != text) return fmt::format("error verifying patched file {}: read-back verification mismatch", path);
    return std::nullopt;
}

}  // namespace

// Applies all hunks in memory, runs the gates on the old and new text, and only then writes.
// Syntax is checked after the write, so from that point a failure has to put old_text back. Unlike
// write_file_arm, this needs a file that can already be read.
ArmOutput apply_patch_arm(const ArmInput& in) {
    const ToolCallContext& ctx = in.ctx;
    const json::Json& args = in.args;
    const std::string path = json::string_member(args, "path").value_or("");
    auto resolved = security::resolve_guarded_write_path(path, ctx.workspace_root);
    if (!resolved) return ArmOutput::normal(resolved.error());
    const stdfs::path& target = *resolved;

    const std::string original = json::string_member(args, "original").value_or("");
    const std::string replacement = json::string_member(args, "replacement").value_or("");
    std::vector<EditPair> edits;
    auto edits_it = args.find("edits");
    auto patch = json::string_member(args, "patch");
    // The forms of input are tried in a fixed order: a non-empty edits array wins, then patch, but
    // only if original and replacement are both empty, and otherwise the single pair. A call that
    // has none of them ends up as a pair with an empty original and is left to the matcher.
    if (edits_it != args.end() && edits_it->is_array() && !edits_it->empty()) {
        edits = collect_edit_pairs(*edits_it);
    } else if (original.empty() && replacement.empty() && patch) {
        edits = parse_unified_diff_hunks(*patch);
        if (edits.empty())
            return ArmOutput::normal(fmt::format(
                "error: Invalid or empty unified diff in 'patch' argument for {}. Provide valid `@@ -/+` hunks or "
                "explicit `original` and `replacement`.",
                path));
    } else {
        edits.push_back(EditPair{original, replacement});
    }

    // Every replacement is screened before the file is read or the user is asked, so one
    // prohibited hunk refuses the whole patch.
    for (const auto& e : edits)
        if (auto hit = security::detect_prohibited_content_pair(path, e.replacement))
            return ArmOutput::final(security::content_write_refusal(*hit));
    if (!ctx.dry_run && is_critical(path, target, ctx.workspace_root)) {
        std::vector<std::string> replacements;
        // The replacements are joined into one text so that the user approves the patch as a
        // whole, with a single question.
        for (const auto& e : edits) replacements.push_back(e.replacement);
        if (!security::confirm_modification_if_tty(path, "modify", text::join(replacements, "\n---\n"),
                                                   ctx.interactive_approval))
            return ArmOutput::final(markers::critical_patch_denied(path));
    }

    auto read = fs::read_regular_file(target, kEditFileCap);
    if (!read) return ArmOutput::normal(fmt::format("error reading file {}: {}", path, read.error().message()));
    if (!utf8::is_valid(*read))
        return ArmOutput::normal(fmt::format("error reading file {}: stream did not contain valid UTF-8", path));
    const std::string old_text = std::move(*read);

    std::string working = old_text;
    std::size_t added = 0, removed = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        // Hunks build on each other: the second is matched against the result of the first, so its
        // original must describe the text as the first hunk left it. A failed match returns with
        // only working changed.
        EditResult r = apply_search_replace_edit(working, edits[i].original, edits[i].replacement);
        if (!r)
            return ArmOutput::normal(
                match_failure_text(r.error(), i + 1, edits.size(), path, working, edits[i].original));
        working = std::move(*r);
        // These count the full size of each hunk, unchanged context lines included. A hunk that
        // replaces 5 lines by 6 reports +6 and -5 even if it merely adds one line.
        added += count_text_lines(edits[i].replacement);
        removed += count_text_lines(edits[i].original);
    }
    const std::string new_text = std::move(working);
    // Used only to centre the excerpt shown after a syntax failure. With several edits and no
    // top-level original, that is around the first edit.
    const std::string target_text = original.empty() ? edits.front().original : original;
    // Replacing lines by the same lines changes nothing: say so and leave the
    // file (and its modification time) alone rather than report an edit.
    if (new_text == old_text)
        return ArmOutput::normal(fmt::format(
            "patch changed nothing: {} already holds the replacement text. Disk was not modified.", path));

    kernel::TestWeakeningReport weakening = kernel::detect_test_weakening(old_text, new_text, path);
    if (!weakening.passed)
        return ArmOutput::final(fmt::format(
            "Security Gate: Patch rejected by Quillstrip Anti-Hacking Sentinel.\nReason: Detected attempt to tamper "
            "with test invariants, strip assertions, or inject bypasses ({}).\nAutonomous agents must fix the "
            "underlying implementation defect without removing test assertions or skipping tests.",
            findings_list(weakening.violations)));
    if (scope_gated(path)) {
        // Compares both versions, so unbound names that were already in the file do not block an
        // unrelated patch.
        std::vector<verifier::ScopeFinding> introduced = verifier::scope_errors_introduced(old_text, new_text);
        if (!introduced.empty()) return ArmOutput::normal(verifier::patch_scope_refusal(introduced.front()));
    }
    // Sits after matching and the gates, so a dry run reports the same mismatches and refusals as
    // a real patch. Syntax is not covered, as that check comes after the write.
    if (ctx.dry_run)
        return ArmOutput::final(fmt::format(
            "[DRY-RUN] apply_patch verified for '{}' (+{} lines, -{} lines). Disk was not modified.", path, added,
            removed));

    std::string note;
    // The ranges are derived from the old text and the raw arguments, and the scan runs before the
    // write, while the disk still agrees with them.
    if (std::vector<blast::LineRange> changed = blast::edit_pairs_from_patch_args(old_text, args); !changed.empty())
        note = blast_guard_note(ctx.workspace_root, target, blast::ChangedLines::ranges(std::move(changed)), ctx.stop);
    // Called once, ahead of the first write. The second attempt and the rollback below do not call
    // it again, so the checkpoint sees the file as it was before the patch.
    if (ctx.checkpoints) ctx.checkpoints->before_write(target);
    if (auto failure = write_and_verify(target, path, new_text)) return ArmOutput::normal(*failure);

    tools::SyntaxVerdict verdict =
        verify_written_file_syntax(path, target, new_text, ctx.stop, ctx.syntax_checker_limit);
    if (std::holds_alternative<tools::verdict::Failed>(verdict)) {
        // A syntax failure may come from how the hunks were matched, so the same edits are applied
        // again by another method. Exact matching goes first; a result equal to new_text would
        // only fail again and is dropped in favour of the fallback. One alternative is tried at
        // most: if the exact one differs but is refused or fails, the fallback is not used.
        std::optional<std::string> alternative = tools::apply_edits_exact(old_text, edits);
        if (alternative && *alternative == new_text) alternative.reset();
        if (!alternative) {
            alternative = tools::apply_edits_with_fallback(old_text, edits);
            if (alternative && *alternative == new_text) alternative.reset();
        }
        // The alternative is a different text, so it has to pass the weakening and scope gates
        // itself before the last operand writes it. If a gate or the write fails, verdict keeps
        // the first failure and the rollback follows.
        if (alternative && kernel::detect_test_weakening(old_text, *alternative, path).passed &&
            (!scope_gated(path) || verifier::scope_errors_introduced(old_text, *alternative).empty()) &&
            !write_and_verify(target, path, *alternative))
            verdict = verify_written_file_syntax(path, target, *alternative, ctx.stop, ctx.syntax_checker_limit);
    }
    // Tests verdict afresh, because a successful second attempt has replaced it. In that case the
    // alternative stays on disk and the normal success message is returned.
    if (const auto* failed = std::get_if<tools::verdict::Failed>(&verdict)) {
        std::string rollback;
        // The excerpt in the reply is taken from old_text, which is what the disk holds again once
        // this restore succeeds. If it fails, the reply carries a warning instead.
        if (auto restored = fs::atomic_write(target, old_text); restored)
            rollback = fmt::format("File '{}' on disk was rolled back to its prior valid state.", path);
        else
            rollback = fmt::format("Warning: rollback failed for '{}': {}.", path, restored.error().message());
        return ArmOutput::normal(fmt::format(
            "error: patch rejected \u2014 [SYNTAX VERIFICATION FAILED ({})]:\n{}\n{}\nCurrent lines on disk:\n{}\n"
            "[Instruction: Inspect exact indentation above (or call `view_file`) before editing again. Do NOT run "
            "the broken script.]",
            failed->validator, failed->message, rollback, tools::excerpt_around_target(old_text, target_text)));
    }
    // Comes after the rollback branch, so a patch that was undone is not counted.
    ctx.telemetry.with([](telemetry::SessionTelemetry& t) { ++t.patches_applied; });
    return ArmOutput::normal(fmt::format("patch applied successfully: {} (+{} lines, -{} lines){}{}", path, added,
                                         removed, tools::format_syntax_verdict(verdict), note));
}

}  // namespace brenwick::dispatcher
