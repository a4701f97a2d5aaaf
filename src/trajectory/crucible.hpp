#pragma once
// The sandbox test run of a planned repair: the user's test command runs on a
// disposable copy of the workspace that carries the patched target and the
// files the plan creates. The workspace itself is never written.
//
// Promises:
// - The sandbox is a detached git worktree of HEAD brought to the working
//   tree's state, or, when that is not possible, a copy inside a private
//   mkdtemp folder (0700). Either is removed on every exit path.
// - The command runs through the shell inside the sandbox, with the program's
//   own credentials scrubbed from its environment, in a process group of its
//   own; at the time limit (or a stop) its whole tree is killed.
// - Paths from the plan are checked before anything is written: unsafe or
//   test-harness paths end the run.
// Blocking; runs on the caller's thread. Distinct runs are independent.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/repair_search.hpp"

namespace brenwick::trajectory {

struct TierSelection {
    size_t tier = 1;
    std::vector<std::string> entries;  // texts appended to the tier progression
};

// Tier 2 for any non-blank command; Tier 3 as well for container and cloud
// commands or when BRENWICK_CLOUD_SANDBOX is true. Labels only.
TierSelection select_sandbox_tier(std::string_view test_cmd);
TierSelection select_sandbox_tier(std::string_view test_cmd, const std::optional<std::string>& cloud_env);

// "1" or "true" in any ASCII case; nothing else, no trimming.
bool env_value_truthy(const std::optional<std::string>& value);

struct CrucibleRequest {
    std::filesystem::path workspace_root;
    std::string target_file;
    std::string patched_text;
    bool has_patch = false;
    std::vector<kernel::TrajectoryAction> actions;
    std::string test_cmd;
    std::chrono::milliseconds time_limit{30'000};
    std::stop_token stop;
};

// None when the tests passed, else the reason text.
std::optional<std::string> run_crucible_sandbox(const CrucibleRequest& request);

}  // namespace brenwick::trajectory
