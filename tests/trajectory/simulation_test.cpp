/*
 * Runs the trajectory simulation end to end, from a request through planning, the script check and
 * the gates to a test command in a sandbox. A path or command violation is returned as an error,
 * whereas a patch that fails a gate still gives a report, with its reasons listed in the verdict.
 * Tests that need pytest skip when it is not installed; the others use shell commands or no
 * command at all. Tests that run the simulation or the sandbox create an IsolatedUser first, so
 * that the rulebook, HOME and TMPDIR are private and an empty TMPDIR afterwards proves that the
 * sandbox was removed.
 */
#include "trajectory/simulation.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "trajectory/fixture.hpp"
#include "util/text.hpp"
#include "trajectory/crucible.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;
using testing::git;
using testing::IsolatedUser;
using testing::tree;
using testing::write;

// The script VM is another module; this stand-in accepts every script, so the
// tests below exercise the planning, the gates and the sandbox run.
ScriptEngines accepting_vm() {
    ScriptEngines e;
    // The script and its limits are ignored, so a failed script check in the tests below does not
    // come from this callback.
    e.embedded = [](std::string_view, const VmLimits&) { return ScriptRun{true, ""}; };
    return e;
}

// A Python interpreter with pytest, or none (the sandbox tests then skip).
std::optional<std::string> pytest_python() {
    for (const char* py : {"/usr/bin/python3", "python3"}) {
        platform::SpawnOptions o;
        // Asking for the version makes the interpreter load pytest, so one without the module
        // exits with an error and the next candidate is tried. The absolute path comes first, then
        // a lookup through PATH.
        o.argv = {py, "-m", "pytest", "--version"};
        auto run = platform::run_capture(o);
        if (run && run->exit_code == 0) return std::string(py);
    }
    return std::nullopt;
}


// The second line is also the fault snippet in `division_request`, indentation included, so the
// two have to change together.
constexpr const char* kCalc = "def ratio(a, b):\n    return a / b\n";

// A project whose tests expect `zero_result` for a division by zero.
sfs::path pytest_project(const IsolatedUser& user, const char* zero_test) {
    const sfs::path root = user.base / "project";
    write(root / "calc.py", kCalc);
    // `test_ratio` holds before and after the patch, so the outcome depends on the `zero_test`
    // passed in.
    write(root / "tests/test_calc.py",
          std::string("import pytest\nfrom calc import ratio\n\n\ndef test_ratio():\n    assert ratio(4, 2) == 2\n\n\n") +
              zero_test);
    // Even an empty conftest.py makes pytest put its folder on the import path, which `from calc
    // import ratio` relies on.
    write(root / "conftest.py", "");
    return root;
}

SimulationRequest division_request(const sfs::path& root, const std::string& python) {
    SimulationRequest req;
    req.workspace_root = root;
    req.target_file = "calc.py";
    req.fault_snippet = "    return a / b";
    // Turning the cache plugin off keeps pytest from writing a .pytest_cache folder where it runs.
    req.test_cmd = python + " -m pytest -q -p no:cacheprovider";
    return req;
}

// A bare request with neither snippet nor test command, so the simulation derives the snippet
// itself and stays at Tier 1.
SimulationRequest at(const sfs::path& root, std::string target) {
    SimulationRequest req;
    req.workspace_root = root;
    req.target_file = std::move(target);
    return req;
}

// This throws if the folder no longer exists, so removing TMPDIR itself would also fail the test.
bool empty_dir(const sfs::path& dir) { return sfs::is_empty(dir); }

TEST(SimulationSandbox, GoodPatchPassesTheRealTestsAndLeavesTheWorkspaceAlone) {
    auto python = pytest_python();
    if (!python) GTEST_SKIP() << "pytest is not installed";
    IsolatedUser user;
    const sfs::path root = pytest_project(user, "def test_zero():\n    assert ratio(1, 0) == 0\n");
    // A git workspace: the sandbox is a worktree of HEAD plus the uncommitted state.
    git(root, {"init", "-q"});
    git(root, {"add", "."});
    git(root, {"commit", "-qm", "init"});
    write(root / "notes.txt", "uncommitted\n");
    // Taken after the commit and the uncommitted note, so both are part of the comparison. `tree`
    // skips .git, where git keeps its own worktree records.
    const auto before = tree(root);

    auto report = run_trajectory_simulation(division_request(root, *python), accepting_vm());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    const GateVerdict& v = report->crucible_verdict;
    EXPECT_TRUE(v.passed) << ::testing::PrintToString(v.rejection_reasons);
    EXPECT_TRUE(report->success);
    EXPECT_EQ(report->domain, "NumericalStability");
    EXPECT_EQ(report->runtime_tier, runtime_tier_text(2));
    // The test command adds a stage: three entries here, against two for a request without one.
    EXPECT_EQ(report->runtime_tier_progression.size(), 3u);
    ASSERT_FALSE(report->winning_actions.empty());
    // With this line `ratio(1, 0)` returns 0 and `ratio(4, 2)` still gives 2, so both project
    // tests pass.
    EXPECT_EQ(report->winning_actions[0]["replacement"], "    return (0 if b == 0 else a / b)");
    // The count covers tests/test_calc.py only; conftest.py is not audited.
    EXPECT_EQ(v.test_files_audited, 1u);
    EXPECT_EQ(report->state_invariants.back(), "CrucibleVerdict::PASS");

    // Learned and remembered, never written into the workspace.
    EXPECT_EQ(load_procedural_rulebook().seeds.size(), 1u);
    EXPECT_TRUE(report->crystal_persisted);
    // The first seed parameter carries the node count of the candidate, narrowed to 32 bits, so
    // the stored seed and the verdict must agree.
    EXPECT_EQ(report->procedural_seed->params[0], static_cast<int32_t>(v.candidate_ast_nodes));
    EXPECT_EQ(tree(root), before);
    EXPECT_TRUE(empty_dir(user.tmp));
}

TEST(SimulationSandbox, BreakingPatchIsRejectedWithTheTestOutput) {
    auto python = pytest_python();
    if (!python) GTEST_SKIP() << "pytest is not installed";
    IsolatedUser user;
    // Not a git workspace: the sandbox is a private copy.
    const sfs::path root = pytest_project(
        user, "def test_zero():\n    with pytest.raises(ZeroDivisionError):\n        ratio(1, 0)\n");
    const auto before = tree(root);

    // The plan is the same zero guard as in the passing case, but this project expects
    // ZeroDivisionError. The patched function returns 0, so pytest exits with 1.
    auto report = run_trajectory_simulation(division_request(root, *python), accepting_vm());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    const GateVerdict& v = report->crucible_verdict;
    EXPECT_FALSE(v.passed);
    EXPECT_FALSE(report->success);
    EXPECT_FALSE(v.non_regression_verified);
    ASSERT_EQ(v.rejection_reasons.size(), 1u);
    EXPECT_TRUE(v.rejection_reasons[0].starts_with("Tier 2 Crucible test command failed (exit 1): "))
        << v.rejection_reasons[0];
    // The quoted output is limited to 240 characters, which can take 4 bytes each in UTF-8; the
    // other 60 bytes leave room for the fixed prefix. The bound is therefore 1020 bytes.
    EXPECT_LE(v.rejection_reasons[0].size(), 60u + 240u * 4);
    EXPECT_EQ(report->state_invariants.back(), "CrucibleVerdict::REJECTED");
    EXPECT_FALSE(report->crystal_persisted);
    // A rejected patch teaches nothing: no seed is stored and no crystal is kept.
    EXPECT_TRUE(load_procedural_rulebook().seeds.empty());
    EXPECT_EQ(tree(root), before);
    EXPECT_TRUE(empty_dir(user.tmp));
}

TEST(SimulationSandbox, RunRulesTimeLimitEnvironmentAndPaths) {
    IsolatedUser user;
    const sfs::path root = user.base / "ws";
    write(root / "lib.rs", "fn f() {}\n");
    // One sleep goes to the background and the shell waits on the other, so the time limit has a
    // child process to deal with as well as the shell.
    CrucibleRequest req{root, "lib.rs", "fn f() { }\n", true, {}, "sleep 30 & sleep 30", std::chrono::milliseconds(300),
                        {}};
    auto failed = run_crucible_sandbox(req);
    // The result is an optional text: a value is the reason for rejection, and nullopt means the
    // run passed.
    ASSERT_TRUE(failed.has_value());
    // The limit is shown in whole seconds, so 300 ms appears as 0s.
    EXPECT_EQ(*failed, "Tier 2 Crucible test command timed out after 0s");
    EXPECT_TRUE(empty_dir(user.tmp));

    // The command runs inside the sandbox, sees the patched target and the
    // planned files, and none of the program's own credentials.
    testing::ScopedEnv token{"BRENWICK_TOKEN", "secret-token"};
    req.actions = {kernel::CreateFile{"src/shims/7_bridge.rs", "// shim\n"}};
    // The checks are chained with `&&`, so a single failure gives a nonzero exit. The final echo
    // imitates a pytest summary, because an exit status of 0 is not accepted without a test result
    // in the output.
    req.test_cmd = "test -z \"$BRENWICK_TOKEN\" && grep -q 'fn f() { }' lib.rs && test -f src/shims/7_bridge.rs && "
                   "echo '1 passed in 0.01s'";
    // The 300 ms used for the timeout case could cut off an ordinary command, so the remaining
    // runs get 30 seconds.
    req.time_limit = std::chrono::milliseconds(30'000);
    EXPECT_EQ(run_crucible_sandbox(req), std::nullopt);
    // A status of 0 is no pass over a run that failed a test or ran none.
    req.test_cmd = "echo '1 failed, 1 passed in 0.01s'";
    EXPECT_EQ(run_crucible_sandbox(req),
              "Tier 2 Crucible test command exited 0 but a test failed: 1 failed, 1 passed in 0.01s");
    req.test_cmd = "true";
    EXPECT_EQ(run_crucible_sandbox(req), "Tier 2 Crucible test command exited 0 but the run printed nothing");
    // Words alone are not a result; without a count of tests, the text is quoted back as the
    // reason.
    req.test_cmd = "echo all tests passed";
    EXPECT_EQ(run_crucible_sandbox(req), "Tier 2 Crucible test command exited 0 but the run printed no test result: all tests passed");
    req.test_cmd = "echo 'no tests ran in 0.01s'";
    EXPECT_EQ(run_crucible_sandbox(req), "Tier 2 Crucible test command exited 0 but no test ran: no tests ran in 0.01s");
    // Both streams carry text, and the reason quotes standard error, not "out". The token variable
    // is empty in the sandbox and the text is trimmed on both sides, which leaves just "broken:".
    req.test_cmd = "echo out; echo \"  broken: $BRENWICK_TOKEN\" >&2; exit 3";
    EXPECT_EQ(run_crucible_sandbox(req), "Tier 2 Crucible test command failed (exit 3): broken:");
    // The patched target and the planned file existed only in the sandbox, so the workspace keeps
    // its old text and gains no src folder.
    EXPECT_EQ(testing::read(root / "lib.rs"), "fn f() {}\n");
    EXPECT_FALSE(sfs::exists(root / "src"));

    req.actions = {kernel::CreateFile{"../escape.rs", "x"}};
    // Had this command run, the reason would be that it printed nothing. Getting the path message
    // shows that planned files are checked before the command starts.
    req.test_cmd = "true";
    EXPECT_EQ(run_crucible_sandbox(req), "Sandbox rejected unsafe or test-harness CreateFile path: ../escape.rs");
    EXPECT_FALSE(sfs::exists(user.base / "escape.rs"));
    EXPECT_TRUE(empty_dir(user.tmp));
}

// The copy made where no worktree can be is the crucible's own: its folder
// carries the crucible's name, its failures the crucible's texts, and it is
// gone afterwards either way.
TEST(SimulationSandbox, ACopyOfTheWorkspaceKeepsTheCruciblesNameAndTexts) {
    IsolatedUser user;
    const sfs::path root = user.base / "ws";
    write(root / "lib.rs", "fn f() {}\n");
    CrucibleRequest req{root, "lib.rs", "fn f() { }\n", true, {}, "", std::chrono::milliseconds(30'000), {}};
    // The command checks its own working folder. If the name does not match, it prints the folder
    // and exits with 1, so the failure reason shows where it ran.
    req.test_cmd = "case \"$PWD\" in */brenwick_tier2_crucible_*) echo '1 passed in 0.01s' ;; *) pwd; exit 1 ;; esac";
    EXPECT_EQ(run_crucible_sandbox(req), std::nullopt);
    EXPECT_TRUE(empty_dir(user.tmp));

    // HOME points to `user.home` during the test, so using that folder as the workspace triggers
    // the home directory refusal without involving the real one.
    write(user.home / "lib.rs", "fn f() {}\n");
    req.workspace_root = user.home;
    EXPECT_EQ(run_crucible_sandbox(req),
              "Failed to snapshot workspace for Tier 2 sandbox: Skipping snapshot on user home directory");
    EXPECT_TRUE(empty_dir(user.tmp));
}

TEST(Simulation, RefusalsAndRejectionsWithoutASandbox) {
    IsolatedUser user;
    const sfs::path root = user.base / "ws";
    sfs::create_directories(root);
    const ScriptEngines vm = accepting_vm();

    SimulationRequest escape = at(root, "../outside.py");
    // A target outside the workspace gives an error and no report, unlike the rejections further
    // down, which return a report with a failed gate.
    auto refused = run_trajectory_simulation(escape, vm);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("Target file security violation: Security Block: "));

    // A missing target: the default snippet, its seed and the Tier 1 labels.
    auto missing = run_trajectory_simulation(at(root, "src/missing.rs"), vm);
    // A target that does not exist is not an error; planning goes on with a placeholder snippet,
    // and the seed id compared below proves which one.
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->domain, "DefensiveGuard");
    EXPECT_EQ(missing->runtime_tier, runtime_tier_text(1));
    EXPECT_EQ(missing->runtime_tier_progression.size(), 2u);
    EXPECT_EQ(missing->procedural_seed->seed_id, simulation_seed("// Speculative verification target",
                                                                 ProceduralDomain::DefensiveGuard).seed_id);

    // An existing file without a snippet: its first ten lines, "\r\n" dropped.
    std::string fifteen, ten;
    // `ten` is joined with "\n" and has no newline at its end. The pattern hash depends on the
    // exact text, so a stray "\r" or final newline would give another value.
    for (int i = 0; i < 15; ++i) {
        fifteen += "x" + std::to_string(i) + " = 1\r\n";
        if (i < 10) ten += (i ? "\n" : "") + ("x" + std::to_string(i) + " = 1");
    }
    write(root / "long.py", fifteen);
    auto derived = run_trajectory_simulation(at(root, "long.py"), vm);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(derived->procedural_seed->pattern_hash, simulation_seed(ten, ProceduralDomain::DefensiveGuard).pattern_hash);

    // Blank script: nothing runs and the VM verdict fails the gate.
    SimulationRequest blank = at(root, "a.py");
    // Spaces count as no script, so the accepting VM is not asked and its approval cannot count.
    blank.selkra_code = "   ";
    auto no_vm = run_trajectory_simulation(blank, vm);
    ASSERT_TRUE(no_vm.has_value());
    EXPECT_EQ(no_vm->selkra_verified, false);
    EXPECT_FALSE(no_vm->crucible_verdict.passed);
    EXPECT_NE(std::ranges::find(no_vm->crucible_verdict.rejection_reasons,
                                "Embedded Selkra VM speculative verification failed"),
              no_vm->crucible_verdict.rejection_reasons.end());

    // A test file can never pass; with a container test command the labels
    // say Tier 3 but no sandbox is made when a precheck failed.
    SimulationRequest harness = at(root, "tests/test_a.py");
    harness.test_cmd = "docker compose run tests";
    auto h = run_trajectory_simulation(harness, vm);
    ASSERT_TRUE(h.has_value());
    const auto& reasons = h->crucible_verdict.rejection_reasons;
    // Other reasons may stand between these two, so only the first and the last are pinned: the
    // contract violation leads, and the note about the skipped command closes the list.
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_TRUE(reasons.front().starts_with("Constitutional contract violation (Clause 1 — Immutable Test Harness)"));
    EXPECT_EQ(reasons.back(), "Skipped Tier 2 Crucible command because Vestrel or contract prechecks failed");
    // A container command adds a fourth stage to the labels even though nothing was run.
    EXPECT_EQ(h->runtime_tier_progression.size(), 4u);
    EXPECT_EQ(h->runtime_tier, runtime_tier_text(3));
    EXPECT_TRUE(empty_dir(user.tmp));

    // Without a VM in the build nothing is ever verified.
    auto unwired = run_trajectory_simulation(at(root, "a.py"), ScriptEngines{});
    // The report is still produced; the absent engine counts as a failed check, not as an error.
    ASSERT_TRUE(unwired.has_value());
    EXPECT_EQ(unwired->selkra_verified, false);
    EXPECT_FALSE(unwired->success);
}

TEST(Simulation, DomainWordsAndInference) {
    // The flag says whether the text is read as Python. With it, "//" is floor division and "#"
    // starts a comment; without it, "//" starts a comment, so `a // b` holds no division.
    EXPECT_EQ(infer_domain("x = a / b", false), ProceduralDomain::NumericalStability);
    EXPECT_EQ(infer_domain("x = a // b", false), ProceduralDomain::DefensiveGuard);
    EXPECT_EQ(infer_domain("x = a // b", true), ProceduralDomain::NumericalStability);
    EXPECT_EQ(infer_domain("if i <= n:", true), ProceduralDomain::BoundaryCondition);
    // `unwrap` takes precedence over the division on the same line.
    EXPECT_EQ(infer_domain("let q = v.unwrap() / d;", false), ProceduralDomain::DefensiveGuard);
    EXPECT_EQ(infer_domain("# x = a / b\ny = 1", true), ProceduralDomain::DefensiveGuard);
    EXPECT_EQ(domain_from_word("resource"), ProceduralDomain::ResourceLifecycle);
    // Only the short word is known; the longer hyphenated form gives nullopt, not a guess.
    EXPECT_EQ(domain_from_word("resource-lifecycle"), std::nullopt);
    // Fixes one derived id as a number. The seed comparisons in the test above compute both sides
    // with the same function, so they would not notice a change in the derivation.
    EXPECT_EQ(simulation_seed("abc", ProceduralDomain::DefensiveGuard).seed_id, 22347u);
}

TEST(SimulationTool, ArgumentsBannerAndErrors) {
    IsolatedUser user;
    const sfs::path root = user.base / "ws";
    write(root / "calc.py", kCalc);
    ToolRunOptions options;
    options.engines = accepting_vm();

    // The tool reports failure as text starting with "error", not through a status. A name made of
    // spaces is treated like a missing one.
    EXPECT_EQ(simulate_trajectory_tool(json::Json{{"target_file", "  "}}, root, options),
              "error: 'target_file' argument is required for simulate_trajectory");
    EXPECT_TRUE(simulate_trajectory_tool(json::Json{{"target_file", "../x.py"}}, root, options)
                    .starts_with("error simulating trajectory: Target file security violation: "));
    // A test command that wipes the home folder (the test's own: HOME points
    // into its tree) is refused before anything runs.
    write(user.home / "notes.txt", "keep\n");
    EXPECT_TRUE(simulate_trajectory_tool(json::Json{{"target_file", "calc.py"}, {"test_cmd", "rm -rf ~"}}, root, options)
                    .starts_with("error simulating trajectory: Security Block: "));
    EXPECT_TRUE(sfs::exists(user.home / "notes.txt"));

    // Optional arguments that do not fit are dropped, not reported: the negative step count and
    // the numeric domain both become nullopt. The integer weight 1 is accepted as 1.0, and the
    // target name is trimmed.
    auto req = simulation_request_from_args(
        json::Json{{"target_file", " calc.py "}, {"max_steps", -1}, {"blast_penalty_weight", 1}, {"domain", 3}}, root);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->target_file, "calc.py");
    EXPECT_EQ(req->max_steps, std::nullopt);
    EXPECT_EQ(req->blast_penalty_weight, 1.0);
    EXPECT_EQ(req->domain, std::nullopt);

    // No test command is given, so the run ends at Tier 1 and needs no pytest.
    const std::string out = simulate_trajectory_tool(
        json::Json{{"target_file", "calc.py"}, {"fault_snippet", "    return a / b"}, {"blast_penalty_weight", 3.0}},
        root, options);
    const auto lines = text::split_lines(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[VIRTUAL SIMULATION ONLY - 0 physical workspace files were touched."));
    EXPECT_TRUE(lines[1].starts_with("[AGI Crucible: PASS | Runtime: Tier 1: ")) << lines[1];
    // The JSON starts at the first "{" after the banner lines, so those lines must not contain a
    // brace.
    auto body = json::parse(out.substr(out.find('{')));
    ASSERT_TRUE(body.has_value());
    // The penalty is the weight times the risk score. Both values are read from the output, so the
    // check holds whatever score the planner arrives at.
    EXPECT_DOUBLE_EQ((*body)["blast_penalty_applied"].get<double>(), 3.0 * (*body)["blast_radius_score"].get<double>());
    EXPECT_EQ(testing::read(root / "calc.py"), kCalc);
}

}  // namespace
}  // namespace brenwick::trajectory
