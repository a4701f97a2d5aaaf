#pragma once
// Replaying a stored verified fix onto the workspace without the model.
//
// Promises: all or nothing. Every hunk is resolved, matched and checked in
// memory first; only then is a checkpoint taken and the files written and
// read back; a failed write or read-back restores the checkpoint. Only
// records sealed on this machine are replayed: imported or pulled records
// never plant code. A hunk that changes test code (kernel/suite_code) is
// refused like one that weakens a test: a stored fix repairs code, never the
// test that judges it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fix_crystal/fix_record.hpp"
#include "util/error.hpp"

namespace brenwick {

// The checks a replayed hunk must pass, supplied by the security policy and
// the repair kernel. Unset members fall back to: the built-in workspace
// containment check for paths. The kernel's test-weakening check and the
// verifier's scope gate (on ".py" targets) run whatever the caller supplies:
// `weakens_test` and `introduces_scope_errors` only add to them.
struct ReplayGuards {
    // The resolved absolute path, or the refusal (its message is shown as the error).
    std::function<Result<std::filesystem::path>(std::string_view rel_path, const std::filesystem::path& workspace)>
        resolve_path;
    // An extra judgement on top of the kernel's: true when the change weakens a test.
    std::function<bool(std::string_view rel_path, std::string_view before, std::string_view after)> weakens_test;
    // An extra judgement on top of the scope gate: true when the new Python text introduces unbound names.
    std::function<bool(std::string_view before, std::string_view after)> introduces_scope_errors;
};

// The touched relative paths (first-seen order), or the error; its message is
// the text shown. Kinds: Refused (a guard or the seal said no), NotFound (a
// target is missing), InvalidData (a hunk does not apply), or the kind of the
// file operation that failed.
Result<std::vector<std::string>> replay_fix_crystal(const std::filesystem::path& workspace,
                                                    const VerifiedFixRecord& record, const ReplayGuards& guards = {});

// The built-in path check: relative, no "..", not inside .git, no credential
// files, and its real location (links resolved) inside the workspace.
// Refusals have kind Refused and start with "Security Block: ".
Result<std::filesystem::path> resolve_inside_workspace(std::string_view rel_path,
                                                       const std::filesystem::path& workspace);

}  // namespace brenwick
