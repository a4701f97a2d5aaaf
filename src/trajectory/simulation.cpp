/*
 * Plans a repair for one target file in memory and judges it before reporting. A request built
 * from tool arguments has its path checked, then the file text, snippet and domain feed one script
 * run and a repair search that starts from that run's result. The patch found by the search goes
 * through static checks, and the test command runs on it only if those raised no reason. One list
 * of rejection reasons ties the steps together: it must be empty for the tests to start and again
 * for the verdict to pass. Learning a seed and storing a crystal come last, because both depend on
 * that verdict.
 */
#include "trajectory/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "ast_parser/syntax_check.hpp"
#include "blast_scanner/blast_tool.hpp"
#include "crystal/crystal_table.hpp"
#include "kernel/candidate_expansion.hpp"
#include "security/command_policy.hpp"
#include "security/path_policy.hpp"
#include "session_store/state.hpp"
#include "trajectory/crucible.hpp"
#include "trajectory/helpers.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "verifier/redos_guard.hpp"
#include "verifier/structure.hpp"

namespace brenwick::trajectory {
namespace {

namespace sfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The candidate gate in the search and the final checks share this depth, so both measure nesting
// against the same limit.
constexpr uint32_t kMaxStructureDepth = 64;
// Patched text above 128 KiB skips the syntax audit and gets no rejection reason for it; the
// structure checks still run on it.
constexpr size_t kSyntaxAuditMaxBytes = 131072;
// 250 ms, handed to the syntax check as its time budget.
constexpr uint32_t kSyntaxBudgetNanos = 250'000'000;
constexpr size_t kSnippetLines = 10;
constexpr size_t kMaxTargetBytes = 8u << 20;
constexpr std::string_view kCrystalTopic = "trajectory_simulation";

// A negative difference becomes 0, since the cast to an unsigned type would turn it into a huge
// duration.
uint64_t nanos_since(SteadyClock::time_point start) {
    const auto d = SteadyClock::now() - start;
    return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The target's text; empty for anything that is not a readable UTF-8 regular file.
std::string read_current_text(const sfs::path& resolved) {
    // Both filesystem calls report through ec instead of throwing, so a missing file ends as an
    // empty string. Callers can't tell that from a file that is really empty, and treat both as
    // "no current text".
    std::error_code ec;
    if (!sfs::is_regular_file(resolved, ec)) return {};
    auto text = fs::read_regular_file(sfs::canonical(resolved, ec), kMaxTargetBytes);
    if (!text || !utf8::is_valid(*text)) return {};
    return std::move(*text);
}

// Stands in for a missing fault snippet: the first ten lines of the file joined without a final
// newline, or a one-line comment in the target's own comment syntax when there is no text. The
// result is therefore not empty unless the file's leading lines are.
std::string default_snippet(const std::string& current, LanguageClass language) {
    if (current.empty())
        return language == LanguageClass::Python ? "# Speculative verification target"
                                                 : "// Speculative verification target";
    const auto lines = text::split_lines(current);
    std::string out;
    for (size_t n = 0; n < kSnippetLines && n < lines.size(); ++n) {
        if (n) out += '\n';
        out += lines[n];
    }
    return out;
}

// Turns an unset runner into a failed run with a message, so callers need no check of their own
// before using the VM.
ScriptRun run_embedded(const ScriptEngines& engines, std::string_view script, const VmLimits& limits) {
    if (!engines.embedded) return {false, "Embedded Selkra VM is not available in this build"};
    return engines.embedded(script, limits);
}

// Without a script from the request, the default script for the domain is run in the embedded VM.
// A script that is present but blank fails at once and does not fall back to that default.
bool tier1_verdict(const SimulationRequest& req, const ScriptEngines& engines, ProceduralDomain domain,
                   const VmLimits& limits) {
    if (!req.selkra_code) return run_embedded(engines, default_speculation_script(domain), limits).success;
    if (utf8::trim(*req.selkra_code).empty()) return false;
    // Only an error from the external runner leads on to the embedded VM. A run that took place
    // and failed is final, so a script can't fail in one engine and then pass in the other.
    if (engines.external) {
        if (auto run = engines.external(*req.selkra_code, req.workspace_root, limits)) return run->success;
    }
    return run_embedded(engines, *req.selkra_code, limits).success;
}

// The closure holds its own copies of the engines and limits because it is stored in the search
// and called from there. It answers true for a passed script and the failure text otherwise; false
// itself is not returned.
kernel::ScriptVerifierFn make_verifier(const ScriptEngines& engines, VmLimits limits) {
    return [engines, limits](const std::string& script) -> std::variant<bool, std::string> {
        std::string_view trimmed = utf8::trim(script);
        if (trimmed.empty()) return std::string("Empty Selkra script");
        ScriptRun run = run_embedded(engines, trimmed, limits);
        if (run.success) return true;
        return run.message;
    };
}

// Reduces each check to the plain bool the kernel's gate expects. The mode argument is the numeric
// LanguageClass value, the same one the final checks use, so a candidate is read as the same
// language in both places.
kernel::GateChecks gate_checks() {
    kernel::GateChecks g;
    g.is_test_harness_path = [](std::string_view p) { return is_test_harness_path(p); };
    g.validate_ast = [](std::string_view t, uint32_t mode) {
        return verifier::validate_ast({kMaxStructureDepth, mode}, t).valid;
    };
    g.check_redos = [](std::string_view t, uint32_t mode) { return verifier::check_redos(t, mode).safe; };
    g.free_of_test_tampering = [](std::string_view t) { return verifier::detect_test_tampering(t).clean; };
    return g;
}

// Adapters that give the kernel this module's text helpers under the kernel's own field names.
// Note that find_division_operands is bound to guard_division_by_zero.
kernel::SnippetHelpers snippet_helpers() {
    kernel::SnippetHelpers h;
    h.wrap_subscript_with_get = [](std::string_view s) { return wrap_subscript_with_get(s); };
    h.find_division_operands = [](std::string_view s) { return guard_division_by_zero(s); };
    h.snippet_line_indent = [](std::string_view t, std::string_view s) { return snippet_line_indent(t, s); };
    h.append_inline_annotation = [](std::string_view c, std::string_view t, bool block, std::string_view n) {
        return append_inline_annotation(c, t, block, n);
    };
    return h;
}

// Only these three outcomes count against a patch. With any other status the audit adds no reason,
// and the verdict rests on the remaining checks.
bool syntax_outcome_is_reason(int32_t status) {
    using S = ast::SyntaxCheckStatus;
    return status == int32_t(S::InvalidInput) || status == int32_t(S::SyntaxError) ||
           status == int32_t(S::LazyPlaceholder);
}

// A failed check without a message adds nothing here, but it still blocks the verdict through its
// own valid, safe or clean flag.
void add_reason(std::vector<std::string>& reasons, const std::optional<std::string>& message, std::string_view prefix) {
    if (message) reasons.push_back(std::string(prefix) + *message);
}

// Tries the default state database first and the workspace's missions.db only if that can't be
// opened. A failure gives false, which shows up in the report as crystal_persisted and leaves the
// verdict alone.
bool persist_crystal(const sfs::path& root, const CrystalSeed& seed, const InvariantPayload& payload) {
    auto store = open_state_db();
    if (!store) store = open_state_db_at(root / ".brenwick" / "missions.db");
    if (!store) return false;
    return upsert_crystal(*store, seed, payload).has_value();
}

}  // namespace

// Looks for telltale substrings in the code with comment lines removed, so words in a comment line
// don't decide the domain. The tests run in a fixed order and the first hit wins: "a.unwrap() / b"
// gives DefensiveGuard, and "n = a / b; n >= 1" gives NumericalStability although it also has a
// comparison.
ProceduralDomain infer_domain(std::string_view snippet, bool python) {
    using D = ProceduralDomain;
    const auto lines = non_comment_lines(snippet, python ? LanguageClass::Python : LanguageClass::CLike);
    std::string t;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) t += '\n';
        t += lines[i];
    }
    auto has = [&](std::initializer_list<std::string_view> needles) {
        return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text::contains(t, n); });
    };
    if (has({".unwrap()", ".expect("})) return D::DefensiveGuard;
    // " // " counts only for Python, where it is floor division; in C-like code it starts a
    // comment.
    if (has({" / ", "/=", "denominator", "div_by_zero"}) || (python && has({" // "}))) return D::NumericalStability;
    // The single signs need a space on both sides, so generics such as Vec<T> don't look like
    // comparisons.
    if (has({"<=", ">=", " < ", " > "})) return D::BoundaryCondition;
    if (has({"Mutex", "Arc<", "RwLock", "spawn("})) return D::ConcurrencyHazard;
    if (has({"async ", ".await"})) return D::AsyncConcurrency;
    if (has({"Regex::new", "re.compile", "re.match", "re.search"})) return D::ReDosSanitization;
    return D::DefensiveGuard;
}

// The seed depends only on the snippet and the domain, so the same input gives the same id. The id
// is the low 15 bits of the hash, with everything below 1002 folded onto 1001: low bits of 500
// give 1001, and low bits of 4096 stay 4096. Different snippets can share an id, while
// pattern_hash keeps all 64 bits.
ProceduralSeed simulation_seed(std::string_view snippet, ProceduralDomain domain) {
    ProceduralSeed s;
    s.pattern_hash = hash::fnv1a64(snippet);
    const uint32_t low = static_cast<uint32_t>(s.pattern_hash & 0x7FFF);
    s.seed_id = low >= 1002 ? low : 1001;
    s.domain = domain;
    s.rule_type = kernel::rule_type_for_domain(domain);
    s.flags = 0;
    // The first two values are placeholders until a patch is learned; the run then puts the
    // patched text's node count and depth there.
    s.params = {0, 0, 1, 100};
    return s;
}

Result<TrajectorySimulationReport> run_trajectory_simulation(const SimulationRequest& req,
                                                             const ScriptEngines& engines) {
    const auto started = SteadyClock::now();
    // The path must be resolved before anything is read. A refusal here is the one early return of
    // this function; later problems become rejection reasons.
    auto resolved = security::resolve_guarded_path(req.target_file, req.workspace_root);
    if (!resolved)
        return std::unexpected(Error(ErrorKind::Refused, "Target file security violation: " + resolved.error()));
    const std::string current = read_current_text(*resolved);
    const LanguageClass language = verifier_language_for_path(req.target_file);
    const uint32_t mode = static_cast<uint32_t>(language);
    const bool python = language == LanguageClass::Python;
    // A snippet given in the request is used as it is, even when empty; only an absent one is
    // replaced by the start of the file.
    const std::string snippet = req.fault_snippet ? *req.fault_snippet : default_snippet(current, language);

    TrajectorySimulationReport report;
    report.runtime_tier_progression.emplace_back(runtime_tier_text(0));

    // The word is lower-cased first because domain_from_word matches exact lower-case words. An
    // unknown word is not an error: the domain is then inferred as if none had been given.
    std::optional<ProceduralDomain> domain;
    if (req.domain) domain = domain_from_word(utf8::to_lower(*req.domain));
    if (!domain) domain = infer_domain(snippet, python);

    const double blast = blast::blast_radius_score(req.workspace_root, std::nullopt, req.target_file, req.stop);
    ProceduralSeed seed = simulation_seed(snippet, *domain);

    const VmLimits limits = kSimulationVmLimits;
    report.runtime_tier_progression.emplace_back(runtime_tier_text(1));
    const bool vm_verified = tier1_verdict(req, engines, *domain, limits);

    const std::string test_cmd = req.test_cmd.value_or("");
    const bool has_tests = !utf8::trim(test_cmd).empty();
    TierSelection tier = select_sandbox_tier(test_cmd);
    for (auto& e : tier.entries) report.runtime_tier_progression.push_back(std::move(e));

    // The repair search.
    kernel::RepairSearch search = kernel::new_repair_search(req.workspace_root.string());
    // The limit is capped before narrowing to 32 bits. Without the cap, a request for 4294967296
    // steps would wrap to 0.
    search.expansion_limit = static_cast<uint32_t>(std::min<uint64_t>(req.max_steps.value_or(25), UINT32_MAX));
    const double raw_weight = req.blast_penalty_weight.value_or(0.4);
    // NaN is handled first because clamp would return it unchanged and it would then spread into
    // the search's scores. Other values are pulled into range, so 1.7 becomes 1.0.
    search.blast_penalty_weight = std::isnan(raw_weight) ? 0.0 : std::clamp(raw_weight, 0.0, 1.0);
    // The root node gets its blast score and script result by hand, since both were worked out
    // before the search existed. This must happen before expansion starts from it.
    search.nodes[0].blast = blast;
    search.nodes[0].verification = vm_verified ? 1 : 0;
    search.verifier = make_verifier(engines, limits);

    kernel::CandidateContext ctx;
    ctx.snippet = snippet;
    ctx.target_path = req.target_file;
    ctx.file_text = current;
    ctx.script = req.selkra_code;
    ctx.seed_hash = seed.pattern_hash;
    ctx.language_code = mode;
    ctx.seed_id = seed.seed_id;
    ctx.domain = *domain;
    const kernel::SnippetHelpers helpers = snippet_helpers();
    const kernel::GateChecks gate = gate_checks();
    // The callback takes ctx, helpers and gate by reference, so all three have to outlive this
    // call. The rejection count and gate time collect in ctx's counters and are read further down,
    // once the search is over.
    const kernel::SearchResult won = kernel::expand_repair_search(
        search, [&](const kernel::SearchNode& node) { return kernel::expand_repair_candidates(ctx, node, helpers, gate); });

    // Taken here, so the duration covers the work up to the end of the search but not the final
    // checks or the test run.
    report.duration_ms = nanos_since(started) / 1'000'000;

    // With no current text the snippet plays the part of the whole file, both for the baseline and
    // as the text to patch.
    const std::string& base_text = current.empty() ? snippet : current;
    const auto baseline = verifier::validate_ast({kMaxStructureDepth, mode}, base_text);

    // Chunks are applied in order, each to the result of the one before, and candidate ends as the
    // last replacement. If a chunk's original text is found, every occurrence is replaced; if it
    // is empty or no longer there, the replacement becomes the whole patched text. Without any
    // chunk, both variables keep their starting values.
    std::string patched = base_text, candidate = snippet;
    bool has_patch_chunk = false;
    for (const auto& action : won.actions) {
        const auto* chunk = std::get_if<kernel::PatchChunk>(&action);
        if (!chunk) continue;
        has_patch_chunk = true;
        candidate = chunk->replacement;
        if (!chunk->original.empty() && text::contains(patched, chunk->original))
            patched = text::replace_all(patched, chunk->original, chunk->replacement);
        else
            patched = chunk->replacement;
    }

    // The full text and the candidate alone are both checked, as a fault can show in just one of
    // them: a replacement may be balanced by itself and still break the nesting around it.
    const auto gate_start = SteadyClock::now();
    const auto patched_ast = verifier::validate_ast({kMaxStructureDepth, mode}, patched);
    const auto candidate_ast = verifier::validate_ast({kMaxStructureDepth, mode}, candidate);
    const auto patched_redos = verifier::check_redos(patched, mode);
    const auto candidate_redos = verifier::check_redos(candidate, mode);
    const auto patched_tamper = verifier::detect_test_tampering(patched);
    const auto candidate_tamper = verifier::detect_test_tampering(candidate);
    ContractScan contracts = scan_test_contracts(req.workspace_root);
    const uint64_t rejected = ctx.rejected_count->load();

    // Moves out only the violations; contracts.files_audited stays usable for the verdict below.
    std::vector<std::string> reasons = std::move(contracts.violations);
    // The audit needs an existing file, because without one the patched text may be a mere
    // fragment that doesn't parse alone.
    if (!current.empty() && patched.size() <= kSyntaxAuditMaxBytes) {
        auto syntax = ast::check_syntax(req.target_file, patched, 0, kSyntaxBudgetNanos);
        if (syntax_outcome_is_reason(syntax.status))
            reasons.push_back("Tree-sitter AST audit failed: " + std::string(utf8::trim(utf8::lossy(syntax.message))));
    }
    // This reason alone is enough to fail the run: it stops the test command and makes
    // contract_compliant false, however good the patch is.
    if (is_test_harness_path(req.target_file))
        reasons.emplace_back(
            "Constitutional contract violation (Clause 1 — Immutable Test Harness): target_file is a test harness "
            "and cannot be mutated");
    // Given only when rejections left the winning path without a patch. Rejected branches beside
    // an accepted patch are normal and appear just as a count.
    if (rejected > 0 && !has_patch_chunk)
        reasons.emplace_back("All candidate PatchChunk branches were rejected by Vestrel gate");
    if (!patched_ast.valid) add_reason(reasons, patched_ast.message, "AST validation failed: ");
    if (!candidate_ast.valid) add_reason(reasons, candidate_ast.message, "Candidate snippet AST validation failed: ");
    if (!patched_redos.safe) add_reason(reasons, patched_redos.message, "ReDoS guard triggered: ");
    if (!candidate_redos.safe) add_reason(reasons, candidate_redos.message, "Candidate snippet ReDoS guard triggered: ");
    if (!patched_tamper.clean) add_reason(reasons, patched_tamper.message, "Constitutional contract violation: ");
    if (!candidate_tamper.clean) add_reason(reasons, candidate_tamper.message, "Candidate snippet contract violation: ");
    if (!vm_verified) reasons.emplace_back("Embedded Selkra VM speculative verification failed");

    const bool ast_valid = patched_ast.valid && candidate_ast.valid;
    const bool redos_safe = patched_redos.safe && candidate_redos.safe;
    const bool depth_ok = patched_ast.max_depth <= kMaxStructureDepth && candidate_ast.max_depth <= kMaxStructureDepth;
    const bool tamper_ok = patched_tamper.clean && candidate_tamper.clean;
    // Must be computed before the block below, which adds reasons of its own. The empty list also
    // covers contract violations, the syntax audit and rejected candidates, which have no flag
    // here.
    const bool prechecks_ok = ast_valid && redos_safe && depth_ok && tamper_ok && reasons.empty() && vm_verified;

    bool crucible_passed = false;
    if (has_tests) {
        if (!prechecks_ok) {
            reasons.emplace_back("Skipped Tier 2 Crucible command because Vestrel or contract prechecks failed");
        } else if (req.dry_run) {
            reasons.emplace_back("Skipped Tier 2 Crucible command under --dry-run");
        } else {
            // Runs the test command on the patched text with a 30 second limit. The result is the
            // failure text; an empty optional means the tests passed.
            CrucibleRequest crucible{req.workspace_root, req.target_file, patched, has_patch_chunk, won.actions,
                                     test_cmd, std::chrono::milliseconds(30'000), req.stop};
            if (auto failed = run_crucible_sandbox(crucible))
                reasons.push_back(std::move(*failed));
            else
                crucible_passed = true;
        }
    }
    // Adds the gate time collected during the search to the time since gate_start, a span that
    // includes the sandbox run if there was one.
    const uint64_t latency = ctx.gate_latency_ns->load() + nanos_since(gate_start);

    GateVerdict& v = report.crucible_verdict;
    // A run without tests can pass on the static checks and the script alone. With tests, a
    // skipped run counts like a failed one, because crucible_passed stays false.
    v.non_regression_verified = ast_valid && redos_safe && depth_ok && vm_verified && (!has_tests || crucible_passed);
    // The reason list is read after the test step, so a failed or skipped test command makes this
    // false too.
    v.contract_compliant = tamper_ok && reasons.empty();
    v.passed = v.non_regression_verified && v.contract_compliant && redos_safe && ast_valid;
    v.ast_valid = ast_valid;
    v.redos_safe = redos_safe;
    v.test_tampering_checked = true;
    v.test_files_audited = contracts.files_audited;
    v.vestrel_latency_ns = latency;
    v.baseline_ast_nodes = baseline.ast_nodes;
    // Despite the name, these two figures describe the whole patched text, which makes them
    // comparable with the baseline count; the snippet's own figures are not reported.
    v.candidate_ast_nodes = patched_ast.ast_nodes;
    v.candidate_max_depth = patched_ast.max_depth;
    v.rejection_reasons = reasons;

    if (has_patch_chunk && v.passed) {
        // Only a passed patch is learned. The book is loaded just before the change and saved
        // right after it. The seed takes over the learned flags, domain and rule type but keeps
        // its own id and hash; if nothing is recorded, it stays as first built.
        ProceduralRulebook book = load_procedural_rulebook();
        if (auto learned = kernel::record_procedural_seed(book, snippet, candidate, *domain)) {
            seed.params = {static_cast<int32_t>(v.candidate_ast_nodes), static_cast<int32_t>(v.candidate_max_depth),
                           1, 100};
            seed.flags = learned->flags;
            seed.domain = learned->domain;
            seed.rule_type = learned->rule_type;
            (void)save_procedural_rulebook(book);  // a refused or failed save keeps the learned values in the report
        }
    }
    // Built after the learning step, so that the crystal carries the learned values and not the
    // initial ones.
    const CrystalSeed crystal_seed = crystal_seed_from_procedural_seed(seed, kCrystalTopic);
    const std::string_view tier_text = runtime_tier_text(tier.tier);

    // A verdict can pass with an empty action list, for instance when the search found nothing to
    // do on a sound file. That is not reported as success.
    report.success = v.passed && !won.actions.empty() && (!has_tests || crucible_passed);
    if (report.success && has_patch_chunk) {
        InvariantPayload payload;
        payload.title = fmt::format("Trajectory simulation fix for {} ({})", req.target_file, kernel::domain_name(*domain));
        payload.topic = std::string(kCrystalTopic);
        payload.content = candidate;
        payload.verified_facts = verified_facts(*domain, tier_text, latency, blast, won.score);
        payload.raw_size_bytes = snippet.size();
        payload.crystallized_size_bytes = candidate.size() + payload.title.size() + 21;
        report.crystal_persisted = persist_crystal(req.workspace_root, crystal_seed, payload);
    }

    report.target_file = req.target_file;
    report.domain = std::string(kernel::domain_name(*domain));
    report.runtime_tier = std::string(tier_text);
    // Reflects only the structure and ReDoS checks, so it can be true while the verdict fails, for
    // example on a failed test.
    report.vestrel_verified = ast_valid && redos_safe;
    report.vestrel_latency_ns = latency;
    report.vestrel_rejected_candidates = rejected;
    // Includes the root node, which is there before the first expansion.
    report.total_nodes_evaluated = search.nodes.size();
    report.winning_steps = won.steps;
    trajectory_action_to_json(won.actions, report.winning_actions);
    report.terminal_score = won.score;
    report.blast_radius_score = blast;
    report.blast_penalty_applied = raw_weight * blast;
    report.procedural_seed = seed;
    report.crystal_seed_id = crystal_seed.seed_id;
    report.selkra_verified = vm_verified;
    report.state_invariants = state_invariants(*domain, seed, blast, tier_text, latency, v.passed);
    return report;
}

std::expected<SimulationRequest, std::string> simulation_request_from_args(const json::Json& args,
                                                                           const sfs::path& workspace_root) {
    // A missing key, a value that isn't a string and arguments that aren't an object all count as
    // "not given", so a wrongly typed optional field is dropped without an error.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    SimulationRequest req;
    req.workspace_root = workspace_root;
    // Trimmed before the test, so a target of blanks is refused like a missing one. Arguments that
    // aren't an object end here too, which means the lookups below work on an object.
    req.target_file = std::string(utf8::trim(text_arg("target_file").value_or("")));
    if (req.target_file.empty()) return std::unexpected("error: 'target_file' argument is required for simulate_trajectory");
    req.fault_snippet = text_arg("fault_snippet");
    req.test_cmd = text_arg("test_cmd");
    req.domain = text_arg("domain");
    req.selkra_code = text_arg("selkra_code");
    // A JSON integer may be stored as unsigned or signed, so both forms are read. A negative or
    // fractional value leaves the field unset and the run uses its default of 25.
    if (auto it = args.find("max_steps"); it != args.end()) {
        if (it->is_number_unsigned())
            req.max_steps = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            req.max_steps = static_cast<uint64_t>(it->get<int64_t>());
    }
    if (auto it = args.find("blast_penalty_weight"); it != args.end() && it->is_number())
        req.blast_penalty_weight = it->get<double>();
    return req;
}

// Every failure comes back as plain text in place of a report, so the caller has a single string
// to pass on in either case.
std::string simulate_trajectory_tool(const json::Json& args, const sfs::path& workspace_root,
                                     const ToolRunOptions& options) {
    auto req = simulation_request_from_args(args, workspace_root);
    if (!req) return req.error();
    if (req->test_cmd && !utf8::trim(*req->test_cmd).empty()) {
        // The test command is model-supplied code: the same policy as run_command.
        auto verdict = security::check_command_policy(*req->test_cmd, true);
        if (verdict.is_blocked()) return "error simulating trajectory: " + verdict.message();
    }
    // Dry run and the stop token come from the caller's options and are not read from the
    // arguments, so a tool call can't switch dry run off.
    req->dry_run = options.dry_run;
    req->stop = options.stop;
    auto report = run_trajectory_simulation(*req, options.engines);
    if (!report) return "error simulating trajectory: " + report.error().message();
    const std::string body = serialize_trajectory_report(*report);
    return fmt::format(
        "[VIRTUAL SIMULATION ONLY - 0 physical workspace files were touched. DO NOT read or write simulated shim "
        "files to disk unless the user asks to apply the patch]\n[AGI Crucible: {} | Runtime: {} | Vestrel: {}ns | "
        "Crystal: {} (persisted={})]\n{}",
        crucible_verdict_word(report->crucible_verdict.passed), report->runtime_tier, report->vestrel_latency_ns,
        report->crystal_seed_id.value_or("none"), report->crystal_persisted ? "true" : "false", body);
}

}  // namespace brenwick::trajectory
