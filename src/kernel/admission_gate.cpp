/*
 * Decides whether a proposed patch may join the list of actions. admit_patch_candidate first
 * applies the two cheap refusals, by path and by lost assertion, then builds the patched file text
 * and hands it with the replacement to run_static_gate. An accepted candidate is moved into the
 * list; each refused one adds one to the rejection counter. Only candidates that reach the static
 * checks add to the latency counter.
 */
#include "kernel/admission_gate.hpp"

#include <chrono>

#include "util/text.hpp"

namespace brenwick::kernel {

// Plain substring search, so "debug_assert!(" counts as well, through the "assert!(" inside it.
bool has_assertion_token(std::string_view t) {
    for (std::string_view token : {"assert!(", "assert_eq!(", "assert_ne!(", "assert ", "self.assert", ".expect("})
        if (text::contains(t, token)) return true;
    return false;
}

GateVerdict run_static_gate(const GateChecks& checks, std::string_view text, std::string_view patched,
                            uint32_t language_code) {
    const auto start = std::chrono::steady_clock::now();
    // Structure first, then regular-expression hazards, then tampering; each
    // on the candidate text before the patched text.
    auto stage_ok = [&](auto&& check) { return check(text) && (patched.empty() || check(patched)); };
    // The chain stops at the first failing check, so later checks may not run and the elapsed time
    // covers just those that did.
    bool accepted =
        stage_ok([&](std::string_view t) { return !checks.validate_ast || checks.validate_ast(t, language_code); }) &&
        stage_ok([&](std::string_view t) { return !checks.check_redos || checks.check_redos(t, language_code); }) &&
        stage_ok([&](std::string_view t) { return !checks.free_of_test_tampering || checks.free_of_test_tampering(t); });
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return {accepted, static_cast<int64_t>(ns)};
}

void admit_patch_candidate(const GateChecks& checks, uint32_t language_code, std::vector<TrajectoryAction>& list,
                           PatchChunk candidate, std::string_view file_text, std::atomic<uint64_t>& rejected_count,
                           std::atomic<uint64_t>& gate_latency_ns) {
    if (checks.is_test_harness_path && checks.is_test_harness_path(candidate.file_path)) {
        rejected_count.fetch_add(1);
        return;
    }
    // Compares presence, not number: a replacement passes here if it holds at least one of the
    // tokens, even a different one.
    if (has_assertion_token(candidate.original) && !has_assertion_token(candidate.replacement)) {
        rejected_count.fetch_add(1);
        return;
    }
    std::string patched;
    // If the original is empty or does not occur in the file, patched stays empty and only the
    // replacement text is checked.
    if (!file_text.empty() && text::contains(file_text, candidate.original) && !candidate.original.empty())
        patched = text::replace_all(std::string(file_text), candidate.original, candidate.replacement);
    auto verdict = run_static_gate(checks, candidate.replacement, patched, language_code);
    // Clamped before the cast, since a negative value would turn into a huge unsigned one.
    gate_latency_ns.fetch_add(static_cast<uint64_t>(std::max<int64_t>(verdict.elapsed_ns, 0)));
    if (verdict.accepted)
        list.push_back(std::move(candidate));
    else
        rejected_count.fetch_add(1);
}

}  // namespace brenwick::kernel
