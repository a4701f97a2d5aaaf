#pragma once
// The script runner: the one entry to the Script VM for the rest of the
// program. It runs a Selkra script, given as a file or as text, under a set
// of limits and returns one outcome record.
//
// It prefers the external programs (the compiler skc and the VM skvm) and
// falls back to the in-process engines when they cannot be found: compiled
// files with the bytecode magic run in the bytecode VM, script text in the
// embedded interpreter. Every run first applies the offline switch and a
// policy scan of the source or the compiled bytes; what the scan refuses
// never runs ("policy-guard" outcome). The external VM gets the permissions
// as flags.
//
// Blocking; several runs may go on at once (they share only the scratch
// directory counter). `stop` abandons a run: its child processes are killed
// and its scratch directory removed.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "selkra/records.hpp"
#include "util/error.hpp"

namespace brenwick::selkra {

// `path` is used as given (callers confine it to the workspace first). Errors
// carry the runner's texts ("Selkra file not found: {path}", ...).
Result<VmRunOutcome> run_selkra_file(const VmRunLimits& limits, const std::filesystem::path& path,
                                     const std::filesystem::path& workspace, std::stop_token stop = {});

Result<VmRunOutcome> run_selkra_code(const VmRunLimits& limits, std::string_view code,
                                     const std::filesystem::path& workspace, std::stop_token stop = {});

// A failure to start the VM as "Failed to execute Selkra VM (skvm): {error}".
Error vm_error_message(const Error& spawn_error, std::string_view program);

}  // namespace brenwick::selkra
