#pragma once
// The approval policy of a session and its texts.
#include <expected>
#include <string>
#include <string_view>

namespace brenwick {

struct Cli;

enum class AutonomyMode { Auto, Supervised, PlanFirst, Manual };

// "auto", "supervised", "plan_first", "manual": what settings hold and status
// pages show.
const char* autonomy_mode_text(AutonomyMode mode);
// "AUTO", "SUPERVISED", "PLAN", "MANUAL": the badge of the mode.
const char* autonomy_mode_label(AutonomyMode mode);

// Reads a mode from text (trimmed, Unicode lower-cased; also "autonomous",
// "plan-first", "plan"). The error text names the lower-cased input.
std::expected<AutonomyMode, std::string> parse_autonomy_mode(std::string_view text);

// The mode in force for the settings; text that names no mode means
// Supervised, the careful choice.
AutonomyMode effective_autonomy_mode(const Cli& settings);

}  // namespace brenwick
