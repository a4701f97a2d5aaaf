#include "agent/fix_driver.hpp"

#include <array>

#include <re2/re2.h>

#include <fmt/format.h>

#include "agent/change_audit.hpp"
#include "fix_crystal/fix_hunks.hpp"
#include "http/client.hpp"
#include "util/env.hpp"
#include "fix_crystal/fix_record.hpp"
#include "platform/process.hpp"
#include "security/path_policy.hpp"
#include "tui/style.hpp"
#include "util/json.hpp"
#include "util/terminal_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::agent {
namespace {

using Kind = HealingOutcome::Kind;
constexpr tui::Rgb kGrey = tui::palette::kMutedText;

struct GitResult {
    bool started = false;
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return started && exit_code == 0 && !timed_out; }
    std::string reason() const {
        if (!started) return "git could not be started";
        if (timed_out) return "timed out";
        std::string why(utf8::trim(utf8::lossy(err.empty() ? out : err)));
        return why.empty() ? fmt::format("exit status {}", exit_code) : why;
    }
};

GitResult run_program(const std::filesystem::path& root, std::vector<std::string> argv, std::chrono::seconds limit,
                      std::stop_token stop) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.cwd = root;
    platform::CaptureOptions c;
    c.stop = stop;
    c.deadline = platform::deadline_after(limit);
    auto done = platform::run_capture(o, c);
    GitResult r;
    if (!done) return r;
    r.started = true;
    r.exit_code = done->exit_code;
    r.timed_out = done->timed_out;
    r.out = std::move(done->stdout_text);
    r.err = std::move(done->stderr_text);
    return r;
}

// Folders and files a fix never delivers: tool caches and dependencies.
bool is_cache_path(std::string_view rel) {
    static constexpr std::array<std::string_view, 12> kCacheParts = {
        "__pycache__", ".pytest_cache", "node_modules", ".mypy_cache", ".ruff_cache", ".tox",
        ".venv",       "venv",          ".cache",       "target",      ".next",       ".gradle",
    };
    const std::string parts = text::replace_all(std::string(rel), "/", "\n");
    for (std::string_view part : text::split_lines(parts))
        for (auto c : kCacheParts)
            if (part == c) return true;
    return rel.ends_with(".pyc") || rel.ends_with(".pyo") || rel.ends_with(".DS_Store");
}

std::string percent_encode(std::string_view piece) {
    std::string out;
    for (unsigned char c : piece) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The base branch of the pull request: GITHUB_BASE_REF, BRENWICK_PR_BASE,
// origin's default branch, else "main".
std::string pull_request_base(const std::filesystem::path& root, std::stop_token stop) {
    for (const char* var : {"GITHUB_BASE_REF", "BRENWICK_PR_BASE"})
        if (auto v = env::get(var)) return *v;
    GitResult head = run_program(root, {"git", "symbolic-ref", "--short", "refs/remotes/origin/HEAD"},
                                 std::chrono::seconds(30), stop);
    if (head.ok()) {
        std::string text(utf8::trim(head.out));
        if (size_t slash = text.find('/'); slash != std::string::npos) return text.substr(slash + 1);
    }
    return "main";
}

}  // namespace

std::optional<GithubRepository> github_repository(std::string_view remote_url) {
    static const RE2 kGithub(R"re(github\.com[:/]+([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+?)(?:\.git)?/?$)re");
    std::string owner, name;
    if (!RE2::PartialMatch(re2::StringPiece(remote_url.data(), remote_url.size()), kGithub, &owner, &name))
        return std::nullopt;
    return GithubRepository{owner, name};
}

std::optional<std::string> open_pull_request_rest(const GithubRepository& repo, std::string_view base,
                                                  std::string_view head, std::string_view title,
                                                  std::string_view body, std::stop_token stop) {
    auto token = env::get("GITHUB_TOKEN");
    if (!token) return std::nullopt;
    std::string api = env::get_nonblank("GITHUB_API_URL").value_or("https://api.github.com");
    while (!api.empty() && api.back() == '/') api.pop_back();
    // Each piece is encoded on its own, so a name can never change the path.
    const std::string url = api + "/repos/" + percent_encode(repo.owner) + "/" + percent_encode(repo.name) + "/pulls";
    json::Json payload = {{"base", base}, {"body", body}, {"head", head}, {"title", title}};
    // Redirects are not followed: the token goes to this host only.
    http::HttpClient client;
    auto reply = client.post(url,
                             {{"User-Agent", "Brenwick-Agent"},
                              {"Authorization", "Bearer " + *token},
                              {"Accept", "application/vnd.github+json"},
                              {"Content-Type", "application/json"}},
                             json::dump(payload), stop);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto doc = json::parse(reply->body);
    if (!doc || !doc->is_object() || !doc->contains("html_url") || !(*doc)["html_url"].is_string()) return std::nullopt;
    return (*doc)["html_url"].get<std::string>();
}

std::vector<std::string> files_changed_since(const std::filesystem::path& root, const FileMap& snapshot) {
    std::vector<std::string> changed;
    auto now = capture_workspace_files(root, CaptureOptions{std::nullopt});
    if (!now) return changed;
    for (const auto& [path, text] : *now) {
        auto it = snapshot.find(path);
        if (it == snapshot.end() || it->second != text) changed.push_back(path.generic_string());
    }
    for (const auto& [path, text] : snapshot)
        if (!now->count(path)) changed.push_back(path.generic_string());
    std::vector<std::string> kept;
    for (auto& f : changed)
        if (!security::is_sensitive_path(f) && !is_cache_path(f)) kept.push_back(std::move(f));
    std::sort(kept.begin(), kept.end());
    return kept;
}

DeliveryReport deliver_pull_request(const AgentContext& ctx, uint64_t round, const RemediationTelemetry* record,
                                    const std::optional<FileMap>& snapshot, bool quiet) {
    const Cli& s = ctx.settings;
    DeliveryReport report;
    auto say = [&](std::string_view l) {
        if (!quiet) ctx.console.out(l);
    };
    auto fail_line = [&](std::string why) {
        report.failure = why;
        ctx.console.err(fmt::format("  {} Delivery failed: {}", tui::paint("[FAIL]", tui::bold(tui::palette::kAlertRed)),
                                    text::terminal_safe(why)));
    };
    const bool asked = s.branch.has_value() || s.commit || s.pr;
    if (s.dry_run) {
        if (asked)
            say(fmt::format("  {} Skipped automated git branch/commit/PR delivery because dry-run mode is enabled.",
                            tui::paint("[DRY-RUN]", tui::bold(kGrey))));
        return report;
    }
    if (!asked) return report;
    report.attempted = true;
    const auto& root = ctx.workspace;
    const auto stop = ctx.client_env.stop;
    std::optional<std::string> branch = s.branch;
    if (!branch && s.pr) branch = fmt::format("fix/brenwick-remediation-round-{}", round);
    if (branch) {
        GitResult r = run_program(root, {"git", "checkout", "-b", *branch}, std::chrono::seconds(60), stop);
        if (!r.ok()) {
            // Never commit onto the current branch instead of the one asked for.
            fail_line(fmt::format("git checkout -b {}: {}", *branch, r.reason()));
            return report;
        }
        report.branch_created = true;
        say(fmt::format("  {} Switched to branch `{}`", tui::paint("[BRANCH]", tui::bold(tui::palette::kBrightWhite)),
                        tui::paint(*branch, tui::fg(tui::palette::kBrightWhite))));
    }
    if (!s.commit && !s.pr) return report;
    if (!snapshot) {
        fail_line("no pre-fix snapshot of the workspace to tell the fix's files apart");
        return report;
    }
    report.staged = files_changed_since(root, *snapshot);
    if (report.staged.empty()) {
        fail_line("the fix changed no file to commit");
        return report;
    }
    std::vector<std::string> add = {"git", "add", "--"};
    add.insert(add.end(), report.staged.begin(), report.staged.end());
    if (GitResult r = run_program(root, add, std::chrono::seconds(60), stop); !r.ok()) {
        fail_line("git add: " + r.reason());
        return report;
    }
    std::string subject;
    if (!record)
        subject = fmt::format("fix(remediation): verified tests green via Brenwick (round {})", round);
    else if (record->outcome == "VERIFIED" || record->outcome == "ALREADY_PASSING")
        subject = fmt::format("fix(remediation): verified tests green via Brenwick (round {}, {})", round,
                              record->receipt_hash);
    else
        subject = fmt::format("chore(brenwick): workspace updates (round {}, {}, {})", round, record->tests_after,
                              record->receipt_hash);
    // Only the staged files are committed, whatever else the index held.
    std::vector<std::string> commit = {"git", "commit", "-m", subject, "--"};
    commit.insert(commit.end(), report.staged.begin(), report.staged.end());
    if (GitResult r = run_program(root, commit, std::chrono::seconds(120), stop); !r.ok()) {
        fail_line("git commit: " + r.reason());
        return report;
    }
    report.committed = true;
    say(fmt::format("  {} Fix committed cleanly: `{}`", tui::paint("\xE2\x9C\x94", tui::bold(tui::palette::kBrightWhite)),
                    tui::paint(subject, tui::fg(tui::palette::kBrightWhite))));
    if (!s.pr) return report;
    say(fmt::format("  {} Engaging Automated Git Delivery to Pull Request...", tui::paint("\xE2\x97\x86", tui::bold(kGrey))));
    GitResult remote = run_program(root, {"git", "remote", "get-url", "origin"}, std::chrono::seconds(30), stop);
    if (!remote.ok() || utf8::trim(remote.out).empty()) {
        say(fmt::format("  {} No remote `origin` configured. Patch committed locally to `{}`.",
                        tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), *branch));
        return report;
    }
    GitResult push = run_program(root, {"git", "push", "-u", "origin", *branch}, std::chrono::seconds(30), stop);
    if (push.timed_out) {
        say(fmt::format("  {} Git push timed out after 30s. Branch committed locally to `{}`.",
                        tui::paint("\xE2\x96\xB2", tui::bold(kGrey)), *branch));
        fail_line("git push timed out");
        return report;
    }
    if (!push.ok()) {
        fail_line("git push: " + push.reason());
        return report;
    }
    say(fmt::format("  {} Pushed branch `{}` to `origin`", tui::paint("\xE2\x9C\x94", tui::bold(tui::palette::kBrightWhite)),
                    *branch));
    const std::string title = record && (record->outcome == "VERIFIED" || record->outcome == "ALREADY_PASSING")
                                  ? fmt::format("Brenwick verified fix (round {}, {})", round, record->receipt_hash)
                                  : fmt::format("WIP: Brenwick remediation (round {})", round);
    GitResult diff = run_program(root, {"git", "show", "--stat", "--format=", "HEAD"}, std::chrono::seconds(30), stop);
    const std::string body = record ? render_receipt_markdown(*record, diff.ok() ? utf8::lossy(diff.out) : "") : "";
    const std::string base = pull_request_base(root, stop);
    const auto repo = github_repository(utf8::trim(remote.out));
    if (repo) {
        if (auto url = open_pull_request_rest(*repo, base, *branch, title, body, stop)) {
            say(fmt::format("  {} Pull Request Created: {}", tui::paint("[SUCCESS]", tui::bold(tui::palette::kBrightWhite)),
                            text::terminal_safe(*url)));
            return report;
        }
    }
    GitResult gh = run_program(root,
                               {"gh", "pr", "create", "--title", title, "--body", body, "--head", *branch, "--base", base},
                               std::chrono::seconds(30), stop);
    if (gh.ok()) {
        say(fmt::format("  {} Pull Request Created via gh CLI: {}",
                        tui::paint("[SUCCESS]", tui::bold(tui::palette::kBrightWhite)), utf8::trim(gh.out)));
        return report;
    }
    if (repo)
        say(fmt::format("  {} 1-Click Pull Request: https://github.com/{}/{}/pull/new/{}...{}",
                        tui::paint("[LINK]", tui::bold(kGrey)), repo->owner, repo->name, base, *branch));
    fail_line("the pull request could not be opened (gh: " + gh.reason() + ")");
    return report;
}

HealingOutcome run_fix_driver(const HealingInputs& in, const AgentContext& ctx, bool quiet) {
    RemediationRun run = begin_remediation_run(ctx.client_env.telemetry);
    HealingOutcome outcome = run_healing_loop(in, ctx, run, quiet);
    const std::string test_cmd = run.test_cmd.value_or("");
    std::vector<FixHunkRecord> hunks;
    std::vector<std::string> changed;
    if (run.snapshot) std::tie(hunks, changed) = collect_fix_hunks(*run.snapshot, ctx.workspace);

    RemediationTelemetry r;
    r.mode = "fix";
    r.test_cmd = run.test_cmd;
    if (outcome.kind == Kind::AlreadyPassing) {
        r.outcome = "ALREADY_PASSING";
        r.tests_before = r.tests_after = "PASSING";
        r.ast_hazards = audit_changed_files(ctx.workspace, {}, run.vulnerable_before);
    } else {
        const bool verified = outcome.kind == Kind::Verified;
        r.outcome = verified ? "VERIFIED" : "UNRESOLVED";
        if (verified) {
            r.tests_before = run.baseline_passing ? "PASSING" : "FAILING";
            r.tests_after = "PASSING";
        } else {
            r.tests_before = !run.test_cmd ? "NOT_RUN" : (run.baseline_passing ? "PASSING" : "FAILING");
            r.tests_after = !run.test_cmd ? "NOT_RUN" : "FAILING";
        }
        if (verified && !ctx.settings.dry_run && !changed.empty() && !run.zero_llm_replay) {
            if (auto id = store_fix_crystal(ctx.workspace, run.error_text, hunks, changed, test_cmd, "fix")) {
                run.saved_seed_id = *id;
                ctx.client_env.telemetry.with([&](telemetry::SessionTelemetry& t) {
                    ++t.crystals_saved;
                    t.last_saved_crystal = *id;
                });
                if (!quiet)
                    ctx.console.out(fmt::format("  {} Crystal saved `{}` into cross-session repository memory.",
                                                tui::paint("\xE2\x97\x86", tui::bold(tui::palette::kBrightWhite)), *id));
            }
        }
        const std::optional<uint64_t> before = (!changed.empty() && run.snapshot)
                                                   ? std::optional<uint64_t>(audit_snapshot_files(changed, *run.snapshot))
                                                   : std::optional<uint64_t>(run.vulnerable_before);
        r.ast_hazards = audit_changed_files(ctx.workspace, changed, before);
        r.blast_impact = assess_change_blast_impact(changed, run.blast_notes);
        r.crystal.reused_seed_id = run.reused_seed_id;
        r.crystal.reused_label = run.reused_label;
        if (verified) {
            r.crystal.saved_seed_id = run.saved_seed_id;
            r.crystal.zero_llm_replay = run.zero_llm_replay;
        }
    }
    r.vestrel = token_savings_since(ctx.client_env.telemetry, run.at_start);
    r.duration_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
    compute_receipt_hash(r);
    store_last_remediation(ctx.client_env.telemetry, r);
    if (outcome.kind == Kind::Verified)
        (void)deliver_pull_request(ctx, std::max<uint64_t>(outcome.rounds, 1), &r, run.snapshot, quiet);
    const bool show = outcome.kind == Kind::Unresolved ? (!quiet && run.test_cmd.has_value()) : !quiet;
    if (show) print_verification_receipt(r, ctx.console.out);
    return outcome;
}

std::string oneshot_fix_json(const HealingOutcome& outcome, const std::string& project_label, double duration_secs,
                             const telemetry::SharedTelemetry& telemetry) {
    json::OrderedJson doc = json::OrderedJson::object();
    const auto last = telemetry.snapshot().repair_run;
    const bool passing = outcome.kind != Kind::Unresolved;
    if (outcome.kind == Kind::Verified) doc["diff_stat"] = outcome.text;
    doc["duration_seconds"] = std::round(duration_secs * 1000.0) / 1000.0;
    doc["iterations"] = outcome.kind == Kind::AlreadyPassing ? 0 : outcome.rounds;
    if (outcome.kind == Kind::Unresolved) doc["last_error"] = outcome.text;
    doc["project_type"] = project_label;
    doc["status"] = outcome.kind == Kind::AlreadyPassing ? "already_passing" : (passing ? "resolved" : "unresolved");
    doc["tests_passed"] = passing;
    doc["verification_receipt"] = last ? *last : json::OrderedJson(nullptr);
    return json::dump_pretty(doc);
}

int run_oneshot_fix(const AgentContext& ctx, const std::string& project_label) {
    const auto started = std::chrono::steady_clock::now();
    HealingInputs in{project_label, ctx.settings.max_iterations, ctx.settings.timeout};
    const bool quiet = ctx.settings.quiet || ctx.settings.json;
    HealingOutcome outcome = run_fix_driver(in, ctx, quiet);
    if (ctx.settings.json) {
        const double secs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
            1000.0;
        ctx.console.result(oneshot_fix_json(outcome, project_label, secs, ctx.client_env.telemetry));
    }
    return outcome.kind == Kind::Unresolved ? 1 : 0;
}

}  // namespace brenwick::agent
