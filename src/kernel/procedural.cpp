/*
 * Turns repaired code into small hashed seeds and rewrites regular expressions whose quantifiers
 * can backtrack badly. Diff learning filters the added lines, picks a domain for each one it keeps
 * and hands it to the recording function, which maps that domain to a rule type and stores the
 * seed. The regex part shares nothing with the seeds: it copies the pattern in one forward pass,
 * tracking classes and open groups as it goes.
 */
#include "kernel/procedural.hpp"

#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace brenwick::kernel {

// There is no default label, so a compiler can warn when a new domain is left out. The three
// domains that break share the fallback after the switch.
ProceduralRuleType rule_type_for_domain(ProceduralDomain d) {
    switch (d) {
        case ProceduralDomain::BoundaryCondition: return ProceduralRuleType::BoundaryShiftStrictToInclusive;
        case ProceduralDomain::NumericalStability: return ProceduralRuleType::ZeroDivisionGuard;
        case ProceduralDomain::ResourceLifecycle: return ProceduralRuleType::ResourceDeferClose;
        case ProceduralDomain::FinancialInvariant: return ProceduralRuleType::ZeroTrappedBalanceInvariant;
        case ProceduralDomain::AsyncConcurrency: return ProceduralRuleType::AsyncAwaitInjection;
        case ProceduralDomain::ReDosSanitization: return ProceduralRuleType::ReDosQuantifierCap;
        case ProceduralDomain::DefensiveGuard:
        case ProceduralDomain::MemoryLifecycle:
        case ProceduralDomain::ConcurrencyHazard:
            break;
    }
    return ProceduralRuleType::DefensiveNullWrap;
}

// Identity is the hash of the untrimmed `after` alone, so the same code at another indentation is
// a new seed. For a known text the book keeps its first entry, yet the returned seed still carries
// the domain passed now.
std::optional<ProceduralSeed> record_procedural_seed(ProceduralRulebook& book, std::string_view before,
                                                     std::string_view after, std::optional<ProceduralDomain> domain) {
    if (utf8::trim(after).empty() || after == before) return std::nullopt;
    ProceduralSeed seed;
    seed.pattern_hash = hash::fnv1a64(after);
    const uint32_t low = static_cast<uint32_t>(seed.pattern_hash);
    // The id is the low half of the hash, with 0 raised to 1: a hash of 0x500000000 gives id 1.
    seed.seed_id = low <= 1 ? 1 : low;
    seed.domain = domain.value_or(ProceduralDomain::DefensiveGuard);
    seed.rule_type = rule_type_for_domain(seed.domain);
    seed.params = {0, 0, 1, 100};
    bool known = false;
    for (const auto& s : book.seeds) known = known || s.pattern_hash == seed.pattern_hash;
    if (!known && book.seeds.size() < book.max_capacity) book.seeds.push_back(seed);
    return seed;
}

// The count covers repeated lines and lines met when the book is full, because recording returns a
// seed in those cases too.
uint64_t learn_seeds_from_diff(ProceduralRulebook& book, std::string_view diff) {
    uint64_t count = 0;
    size_t start = 0;
    while (start < diff.size()) {
        size_t nl = diff.find('\n', start);
        std::string_view line = diff.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        start = nl == std::string_view::npos ? diff.size() : nl + 1;
        if (!line.starts_with('+') || line.starts_with("+++")) continue;
        std::string_view added = line.substr(1);
        // Very short lines say too little: "x <= 10" has 7 bytes and is passed over, "x <= 100"
        // has 8 and goes on.
        if (utf8::trim(added).size() <= 7) continue;
        const bool nonzero = text::contains(added, "!= 0"), inclusive = text::contains(added, "<=");
        if (!nonzero && !inclusive && !text::contains(added, "is None") && !text::contains(added, "is_some()")) continue;
        // A zero test outranks an inclusive bound, so "n != 0 && i <= n" is filed under
        // NumericalStability.
        auto domain = nonzero     ? ProceduralDomain::NumericalStability
                      : inclusive ? ProceduralDomain::BoundaryCondition
                                  : ProceduralDomain::DefensiveGuard;
        if (record_procedural_seed(book, "", added, domain)) ++count;
    }
    return count;
}

namespace {

size_t skip_blanks(std::string_view p, size_t i) {
    while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
    return i;
}

// Keeps the quantifier's own minimum, 0 for '*' and 1 for '+', and limits just the maximum.
std::string_view bounded(char quantifier) { return quantifier == '*' ? "{0,256}" : "{1,256}"; }

}  // namespace

std::optional<std::string> cap_regex_quantifiers(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false, changed = false;
    std::vector<bool> groups;  // per open group: holds a '|' of its own
    size_t i = 0;
    const size_t n = p.size();
    while (i < n) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Copying the escaped pair whole keeps `\(` or `\*` from being read as syntax. It runs
        // before the class check so that `\]` does not end a class.
        if (c == '\\' && i + 1 < n) {
            out.append(p.substr(i, 2));
            i += 2;
            continue;
        }
        if (in_class) {
            out.push_back(c);
            if (c == ']') in_class = false;
            ++i;
            continue;
        }
        if (c == '[') {
            out.push_back(c);
            in_class = true;
            ++i;
            continue;
        }
        if (c == '(') {
            groups.push_back(false);
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '|') {
            // Marks the innermost open group alone. In "((a|b)c)*" the outer group stays unmarked,
            // so its '*' is kept.
            if (!groups.empty()) groups.back() = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == ')') {
            out.push_back(c);
            ++i;
            if (groups.empty()) continue;
            bool alternation = groups.back();
            groups.pop_back();
            size_t q = skip_blanks(p, i);
            if (alternation && q < n && (p[q] == '*' || p[q] == '+')) {
                out += bounded(p[q]);
                i = q + 1;
                changed = true;
            }
            continue;
        }
        if (c == '*' || c == '+') {
            size_t close = skip_blanks(p, i + 1);
            // A quantifier right before the ')' of a group that is itself repeated: the inner one
            // is dropped and the outer one bounded, so "(a+)+" becomes "(a){1,256}". The ')' is
            // consumed here, hence the pop.
            if (close < n && p[close] == ')') {
                size_t outer = skip_blanks(p, close + 1);
                if (outer < n && (p[outer] == '*' || p[outer] == '+')) {
                    out.append(p.substr(i + 1, close + 1 - (i + 1)));
                    if (!groups.empty()) groups.pop_back();
                    out += bounded(p[outer]);
                    i = outer + 1;
                    changed = true;
                    continue;
                }
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (p.substr(i).starts_with(".*.*")) {
            i += 4;
            while (p.substr(i).starts_with(".*")) i += 2;
            // Neighbouring ".*" match what a single one does, so ".*.*.*" shrinks to ".*".
            out += ".*";
            changed = true;
            continue;
        }
        if (p.substr(i).starts_with(".+.*.+")) {
            i += 6;
            while (p.substr(i).starts_with(".*.+")) i += 4;
            out += ".+";
            changed = true;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace brenwick::kernel
