#pragma once
// What a trial run of a zero-model repair proves. The fix search, `/apr`,
// the healing loop's mutation pass and its crystal replay each keep their
// own test command and the baseline run they made with it before trying
// anything; there a candidate under which that same command exits with
// status 0, after it failed before, is a fix: the command's own verdict
// turned, with nothing else changed but the candidate. So a plain test
// program that prints "1 passed" (`make test` running `./test_sum`)
// verifies, though no runner summary the table knows says so.
//
// Still no pass: a run whose output shows a failed test under the status of
// 0, one that says no test ran, and any run while the baseline did not fail
// (then only the runner's own passing summary counts, as everywhere).
//
// Pure functions; any thread.
#include <string_view>

namespace brenwick::kernel {

// `baseline_failed`: the same command, run before the candidate, failed
// (a status that was not 0, or a failure the output showed).
bool repair_trial_passed(int exit_code, std::string_view output, bool baseline_failed);
// The same for a run_command output ("exit_code: N" and what the run printed).
bool repair_trial_passed(std::string_view run_output, bool baseline_failed);

}  // namespace brenwick::kernel
