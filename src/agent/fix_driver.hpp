#pragma once
// The driver of one autonomous repair run: opens the run record, awaits the
// healing loop, turns its outcome into the proof-of-fix record (changed
// files, their audit and blast impact, a stored crystal for a verified fix,
// token savings, duration, receipt hash), keeps that record as the session's
// last one, hands a verified fix to delivery (branch, commit, pull request)
// and prints the receipt card. The one-shot run around it reports the
// outcome as text or one JSON object and gives the exit status.
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/healing.hpp"
#include "agent/receipt.hpp"

namespace brenwick::agent {

HealingOutcome run_fix_driver(const HealingInputs& in, const AgentContext& ctx, bool quiet);

// What delivery did, for the caller and the tests; the driver ignores it.
struct DeliveryReport {
    bool attempted = false;
    bool branch_created = false;
    bool committed = false;
    std::optional<std::string> failure;  // the first step that failed, with its reason
    std::vector<std::string> staged;
};

// Branch, commit and pull request as the settings ask (`--branch`,
// `--commit`, `--pr`). Only the files the fix changed since `snapshot` are
// staged (never sensitive files or caches); every git step's status is
// checked, a failed checkout stops the delivery.
DeliveryReport deliver_pull_request(const AgentContext& ctx, uint64_t round, const RemediationTelemetry* record,
                                    const std::optional<FileMap>& snapshot, bool quiet);

struct GithubRepository {
    std::string owner;
    std::string name;
};
// Owner and repository of a github.com remote URL (https or ssh form).
std::optional<GithubRepository> github_repository(std::string_view remote_url);
// POST <api>/repos/<owner>/<repo>/pulls with GITHUB_TOKEN (the API base is
// GITHUB_API_URL when set); the pull request's page, or none.
std::optional<std::string> open_pull_request_rest(const GithubRepository& repo, std::string_view base,
                                                  std::string_view head, std::string_view title,
                                                  std::string_view body, std::stop_token stop);

// The files to stage: text differs from the snapshot, or created since.
std::vector<std::string> files_changed_since(const std::filesystem::path& root, const FileMap& snapshot);

// The one-shot repair run: 0 (already passing or resolved), 1 (unresolved).
// `json` prints the result object on standard output.
int run_oneshot_fix(const AgentContext& ctx, const std::string& project_label);

// The JSON result object of a one-shot run (sorted keys).
std::string oneshot_fix_json(const HealingOutcome& outcome, const std::string& project_label, double duration_secs,
                             const telemetry::SharedTelemetry& telemetry);

}  // namespace brenwick::agent
