/*
 * Maps the approval mode to fixed texts and back; each text from autonomy_mode_text parses back to
 * the same mode, so the two must change together.
 */
#include "config/autonomy.hpp"

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "util/utf8.hpp"

namespace brenwick {

const char* autonomy_mode_text(AutonomyMode mode) {
    switch (mode) {
        case AutonomyMode::Auto: return "auto";
        case AutonomyMode::Supervised: return "supervised";
        case AutonomyMode::PlanFirst: return "plan_first";
        case AutonomyMode::Manual: return "manual";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "supervised";
}

const char* autonomy_mode_label(AutonomyMode mode) {
    switch (mode) {
        case AutonomyMode::Auto: return "AUTO";
        case AutonomyMode::Supervised: return "SUPERVISED";
        case AutonomyMode::PlanFirst: return "PLAN";
        case AutonomyMode::Manual: return "MANUAL";
    }
    return "SUPERVISED";
}

std::expected<AutonomyMode, std::string> parse_autonomy_mode(std::string_view text) {
    // Normalizing first lets the comparisons below stay exact: " Plan-First " becomes "plan-first"
    // and yields PlanFirst.
    const std::string s = utf8::to_lower(utf8::trim(text));
    if (s == "auto" || s == "autonomous") return AutonomyMode::Auto;
    if (s == "supervised") return AutonomyMode::Supervised;
    if (s == "plan_first" || s == "plan-first" || s == "plan") return AutonomyMode::PlanFirst;
    if (s == "manual") return AutonomyMode::Manual;
    return std::unexpected(
        fmt::format("Invalid autonomy mode '{}'. Expected one of: auto, supervised, plan_first, manual", s));
}

AutonomyMode effective_autonomy_mode(const Cli& settings) {
    // The parse error is dropped here, so a misspelt "manul" gives Supervised with no message;
    // callers needing the reason must call parse_autonomy_mode themselves.
    return parse_autonomy_mode(settings.mode).value_or(AutonomyMode::Supervised);
}

}  // namespace brenwick
