#pragma once
// Procedural seeds: compact, hashed traces of repairs that worked, kept in an
// in-memory rulebook (loading and saving it is the caller's work), and the
// quantifier cap that defuses catastrophic backtracking in a regular
// expression. Pure functions over caller-owned values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenwick::kernel {

enum class ProceduralDomain {
    DefensiveGuard,
    BoundaryCondition,
    NumericalStability,
    ResourceLifecycle,
    MemoryLifecycle,
    FinancialInvariant,
    ConcurrencyHazard,
    AsyncConcurrency,
    ReDosSanitization,
};

enum class ProceduralRuleType {
    DefensiveNullWrap,
    BoundaryShiftStrictToInclusive,
    ZeroDivisionGuard,
    ResourceDeferClose,
    ZeroTrappedBalanceInvariant,
    ReDosQuantifierCap,
    AsyncAwaitInjection,
};

struct ProceduralSeed {
    uint32_t seed_id = 0;
    ProceduralDomain domain = ProceduralDomain::DefensiveGuard;
    ProceduralRuleType rule_type = ProceduralRuleType::DefensiveNullWrap;
    uint16_t flags = 0;
    uint64_t pattern_hash = 0;
    std::array<int32_t, 4> params{};
    bool operator==(const ProceduralSeed&) const = default;
};

struct ProceduralRulebook {
    std::vector<ProceduralSeed> seeds;
    uint64_t max_capacity = 4096;
};

ProceduralRuleType rule_type_for_domain(ProceduralDomain domain);

// The seed describing `after`, appended unless known or the book is full;
// none when `after` is blank or equal to `before`.
std::optional<ProceduralSeed> record_procedural_seed(ProceduralRulebook& book, std::string_view before,
                                                     std::string_view after,
                                                     std::optional<ProceduralDomain> domain = std::nullopt);

// Seeds from the added lines of a unified diff; returns how many lines yielded one.
uint64_t learn_seeds_from_diff(ProceduralRulebook& book, std::string_view diff);

// The pattern with its catastrophic quantifiers bounded, or none when nothing
// needed rewriting.
std::optional<std::string> cap_regex_quantifiers(std::string_view pattern);

}  // namespace brenwick::kernel
