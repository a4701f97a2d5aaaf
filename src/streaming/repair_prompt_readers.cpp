/*
 * Decides from the text of a system prompt alone whether it is a repair prompt and what its stage
 * line says. is_repair_system_prompt is the gate: the other two readers give their negative answer
 * when it says no. Past the gate they split the prompt into trimmed lines and walk them from the
 * end, so the last stage line in the text decides.
 */
#include "streaming/repair_prompt_readers.hpp"

#include <vector>

#include "tool_contract/markers.hpp"
#include "util/utf8.hpp"

namespace brenwick::streaming {
namespace {

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The <= gives a text that ends in a newline one last empty line: "a\n" yields "a" and "". The
    // returned views point into text, which must outlive them.
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(utf8::trim(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::optional<RepairStage> stage_of(std::string_view line) {
    if (line == markers::kStageProbes) return RepairStage::Probes;
    if (line == markers::kStageLocalize) return RepairStage::Localize;
    if (line == markers::kStagePatch) return RepairStage::Patch;
    if (line == markers::kStageVerify) return RepairStage::Verify;
    return std::nullopt;
}

}  // namespace

bool is_repair_system_prompt(std::string_view text) {
    // Tested before the session-scope marker, so a prompt that opens with the core block counts as
    // repair even if that marker appears further down.
    if (text.starts_with(kRepairCoreBlock)) return true;
    if (text.find(markers::kIdentitySessionScope) != std::string_view::npos) return false;
    return text.find(markers::kAutonomousRepairMode) != std::string_view::npos;
}

std::optional<RepairStage> detect_prompt_stage(std::string_view text) {
    if (!is_repair_system_prompt(text)) return std::nullopt;
    const auto lines = trimmed_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto s = stage_of(*it)) return s;
    return std::nullopt;
}

bool prompt_has_inlined_sources(std::string_view text) {
    if (!is_repair_system_prompt(text)) return false;
    const auto lines = trimmed_lines(text);
    std::string_view following;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (auto s = stage_of(*it)) {
            if (*s == RepairStage::Probes || *s == RepairStage::Localize) return false;
            // The walk runs backwards, so following holds the line directly below the stage line;
            // even a blank line between the two makes this false.
            return following == markers::kContextAllSourcesInlined;
        }
        following = *it;
    }
    return false;
}

}  // namespace brenwick::streaming
