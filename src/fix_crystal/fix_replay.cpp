#include "fix_crystal/fix_replay.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "kernel/suite_code.hpp"
#include "kernel/suite_weakening.hpp"
#include "patch_engine/checkpoint.hpp"
#include "patch_engine/edit_match.hpp"
#include "tool_contract/markers.hpp"
#include "verifier/scope_gate.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick {
namespace stdfs = std::filesystem;

namespace {

// A failure of an inner step under the replay's own text: the message is
// "<prefix><inner message>" and the kind stays the inner one.
Error prefixed(std::string_view prefix, const Error& inner) {
    return Error(inner.kind(), fmt::format("{}{}", prefix, inner.message()));
}

bool credential_name(const std::string& name) {
    auto ends = [&](std::string_view suf) {
        return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    return name == ".env" || name.rfind(".env.", 0) == 0 || ends(".pem") || ends(".key");
}

}  // namespace

Result<stdfs::path> resolve_inside_workspace(std::string_view rel_path_in, const stdfs::path& workspace) {
    std::string rel(utf8::trim(rel_path_in));
    auto refuse = [&](std::string_view why) {
        return fail(ErrorKind::Refused, fmt::format("{}{} ({})", markers::kSecurityBlockLead, why, rel));
    };
    if (rel.empty() || rel.find('\0') != std::string::npos) return refuse("empty or invalid path");
    stdfs::path p(rel);
    if (p.is_absolute()) return refuse("absolute paths are not allowed");
    for (const auto& part : p) {
        if (part == "..") return refuse("path traversal is not allowed");
        if (part == ".git") return refuse("version-control metadata is protected");
        if (credential_name(part.string())) return refuse("credential files are protected");
    }
    std::error_code ec;
    stdfs::path root = stdfs::canonical(workspace, ec);
    if (ec) return refuse("workspace cannot be resolved");
    stdfs::path resolved = stdfs::weakly_canonical(root / p, ec);
    if (ec) return refuse("path cannot be resolved");
    auto inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || inside == ".") return refuse("path escapes the workspace");
    for (const auto& part : inside)
        if (part == ".git" || credential_name(part.string())) return refuse("link to a protected file");
    return resolved;
}

Result<std::vector<std::string>> replay_fix_crystal(const stdfs::path& workspace, const VerifiedFixRecord& record,
                                                    const ReplayGuards& guards) {
    if (record.hunks.empty()) return fail(ErrorKind::InvalidData, "Stored crystal has no replayable hunks");
    if (!has_valid_local_seal(record))
        return fail(ErrorKind::Refused, "Stored crystal was not recorded on this machine; its code is not replayed");

    std::map<stdfs::path, std::string> pending;
    std::vector<std::string> touched;
    for (const auto& hunk : record.hunks) {
        auto resolved = guards.resolve_path ? guards.resolve_path(hunk.rel_path, workspace)
                                            : resolve_inside_workspace(hunk.rel_path, workspace);
        if (!resolved) return fail(resolved.error());
        const stdfs::path& path = *resolved;
        std::error_code ec;
        auto st = stdfs::status(path, ec);
        if (ec || !stdfs::exists(st))
            return fail(ErrorKind::NotFound, fmt::format("Crystal target file missing: {}", hunk.rel_path));
        std::string current;
        if (auto it = pending.find(path); it != pending.end()) {
            current = it->second;
        } else {
            auto text = fs::read_regular_file(path, fs::kStateFileCap);
            if (!text) return fail(prefixed(fmt::format("Failed reading {}: ", hunk.rel_path), text.error()));
            if (!utf8::is_valid(*text))
                return fail(ErrorKind::InvalidData,
                            fmt::format("Failed reading {}: stream did not contain valid UTF-8", hunk.rel_path));
            current = std::move(*text);
        }
        auto updated = apply_search_replace_edit(current, hunk.original, hunk.replacement);
        if (!updated)
            return fail(ErrorKind::InvalidData,
                        fmt::format("Crystal hunk did not match {}: {}", hunk.rel_path, updated.error().to_string()));
        // No replay changes test code, weakening or not; the kernel's
        // test-weakening check always runs; a caller's hook can only add to it.
        if (kernel::changes_test_code(hunk.rel_path, current, *updated) ||
            kernel::weakens_test(hunk.rel_path, current, *updated) ||
            (guards.weakens_test && guards.weakens_test(hunk.rel_path, current, *updated)))
            return fail(ErrorKind::Refused,
                        fmt::format("Crystal hunk blocked by Anti-Hacking Sentinel on {}", hunk.rel_path));
        // The scope gate always runs on Python hunks; a caller's hook can only add to it.
        if (text::ends_with(hunk.rel_path, ".py") &&
            (!verifier::scope_errors_introduced(current, *updated).empty() ||
             (guards.introduces_scope_errors && guards.introduces_scope_errors(current, *updated))))
            return fail(ErrorKind::Refused, fmt::format("Crystal hunk failed VuredErero check on {}", hunk.rel_path));
        pending[path] = std::move(*updated);
        if (std::find(touched.begin(), touched.end(), hunk.rel_path) == touched.end()) touched.push_back(hunk.rel_path);
    }

    auto checkpoint = checkpoint_workspace(workspace);
    if (!checkpoint)
        return fail(prefixed("Failed capturing pre-replay snapshot: ", checkpoint.error()));
    // Until every file is written and read back, leaving here puts the
    // workspace back as it was.
    RollbackGuard guard(std::move(*checkpoint));
    // A rollback that fails too is part of the error: the caller must not
    // believe the workspace is untouched when it is half replayed.
    auto undo_and_fail = [&guard](Error e) {
        if (auto undone = guard.rollback_now(); !undone)
            e = Error(e.kind(), fmt::format("{}; the workspace could not be restored: {}", e.message(),
                                            undone.error().message()));
        return fail(std::move(e));
    };
    for (const auto& [path, text] : pending) {
        // Never through a link: the path was resolved, so a link here was put
        // in its place after the checks.
        if (auto w = fs::write_file_nofollow(path, text); !w)
            return undo_and_fail(prefixed(fmt::format("Failed writing {}: ", path.string()), w.error()));
        auto back = fs::read_regular_file(path, fs::kStateFileCap);
        if (!back || *back != text)
            return undo_and_fail(
                Error(ErrorKind::Io, fmt::format("Read-back verification mismatch replaying {}", path.string())));
    }
    guard.commit();
    return touched;
}

}  // namespace brenwick
