#pragma once
// The second run a turn that changed test code needs before it may say
// VERIFIED: the same test line, once more, in a scratch copy of the
// workspace (patch_engine ScratchCopy) whose test code is as it stood before
// the turn: changed and deleted test files put back from the turn's
// checkpoint (a source file holding tests beside the turn's fix gets its
// test ranges back, the fix kept), the turn's new test files removed. The code the turn changed
// stays as the turn left it, so a pass there is the old suite passing over
// the new code. The workspace itself is never written.
//
// Blocking; runs the line with the tool route's environment (CI=true) under
// `timeout`, killed as a group at the deadline or on `stop`. Any thread.
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/run_evidence.hpp"

namespace brenwick::agent {

struct PriorSuiteRun {
    enum class Result {
        Passed,    // the runner's own passing summary
        Failed,    // a failure seen
        NoResult,  // ran, but proved neither way
        NotRun,    // the scratch copy could not be made or the line not started
    };
    Result result = Result::NotRun;
    std::string why;  // for NotRun and NoResult: what went wrong, for the record
};

PriorSuiteRun run_suite_as_before(const std::filesystem::path& workspace, const std::string& command,
                                  const std::vector<TestCodeChange>& changes, std::chrono::seconds timeout,
                                  std::stop_token stop = {});

}  // namespace brenwick::agent
