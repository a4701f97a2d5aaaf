#pragma once
// The diff audit: did the uncommitted changes of a git work tree weaken the
// tests (assertions stripped, skip markers or always-true assertions added)?
// Every tracked file whose working-tree text differs from HEAD (staged or
// not; before the first commit, every file in the index) is compared with
// its committed text through the test-weakening check, and the verdict is
// printed as a card. Untracked files are not audited. Nothing in the
// workspace changes.
//
// Paths come from git NUL-separated and unquoted and are joined to the
// repository's top level, so nested and non-ASCII paths are audited wherever
// the command runs. A changed file that cannot be read is reported as a
// violation, never counted clean; a deleted file has nothing left to audit.
// A directory outside a work tree, or a git that fails, gives the "[FAIL]"
// line and no verdict card.
//
// Blocking; a stop (Ctrl+C) kills the running git child and ends the audit
// without a card.
#include <filesystem>
#include <stop_token>
#include <variant>
#include <string>
#include <vector>

namespace brenwick::bug_hunter {

struct SentinelFinding {
    std::string file;     // as git listed it, relative to the top level
    std::string message;  // a violation text of the test-weakening check
};

struct SentinelResult {
    std::vector<std::string> changed_paths;
    std::vector<SentinelFinding> findings;
};

// The audit without output; an error when git cannot list the changes.
struct SentinelError {
    std::string text;
};
std::variant<SentinelResult, SentinelError> collect_sentinel_findings(const std::filesystem::path& dir,
                                                                       std::stop_token stop = {});

// The command: cards on standard output, the "[FAIL]" line on standard error.
void run_sentinel_audit(const std::string& dir, bool skip_opening_card, std::stop_token stop = {});

}  // namespace brenwick::bug_hunter
